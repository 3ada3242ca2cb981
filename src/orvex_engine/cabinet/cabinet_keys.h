#pragma once

#include <string>
#include <string_view>
#include <vector>

// The cabinet's key rule: " > " joins the levels of a key (folder and member,
// document and exploded section, table and subset).
namespace orvex {

inline constexpr const char* KEY_SEPARATOR = " > ";
inline constexpr size_t KEY_SEPARATOR_SIZE = 3;

// parent, " > ", level.
inline std::string child_key(std::string_view parent, std::string_view level) {
    std::string key(parent);
    key += KEY_SEPARATOR;
    key += level;
    return key;
}

// A label (a section title, a tool's child label) as a key level: blanks
// become "_" and every ">" goes, so that a label can never add a level.
inline std::string clean_key_level(std::string_view label) {
    std::string out;
    out.reserve(label.size());
    for (char c : label) {
        if (c == '>') continue;
        out.push_back(c == ' ' ? '_' : c);
    }
    return out;
}

// The key without its last level; "" for a root key.
inline std::string key_parent(const std::string& key) {
    const size_t at = key.rfind(KEY_SEPARATOR);
    return at == std::string::npos ? std::string() : key.substr(0, at);
}

// The last level (a card's title).
inline std::string key_title(const std::string& key) {
    const size_t at = key.rfind(KEY_SEPARATOR);
    return at == std::string::npos ? key : key.substr(at + KEY_SEPARATOR_SIZE);
}

// The first level (the whole key when it has one level).
inline std::string key_root(const std::string& key) {
    const size_t at = key.find(KEY_SEPARATOR);
    return at == std::string::npos ? key : key.substr(0, at);
}

// Whether the key has more than one level.
inline bool key_has_levels(std::string_view key) {
    return key.find(KEY_SEPARATOR) != std::string_view::npos;
}

// The levels of a key, first to last.
inline std::vector<std::string> key_levels(std::string_view key) {
    std::vector<std::string> levels;
    for (size_t from = 0;;) {
        const size_t at = key.find(KEY_SEPARATOR, from);
        levels.emplace_back(
            key.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos) return levels;
        from = at + KEY_SEPARATOR_SIZE;
    }
}

// The levels of a key below one of its ancestors (the whole key below the
// root, ancestor ""); key must be ancestor's or below it.
inline std::string key_below(std::string_view key, std::string_view ancestor) {
    return std::string(ancestor.empty() ? key : key.substr(ancestor.size() + KEY_SEPARATOR_SIZE));
}

// Whether key begins with ancestor followed by " > ".
inline bool key_is_below(std::string_view key, std::string_view ancestor) {
    return key.size() >= ancestor.size() + KEY_SEPARATOR_SIZE &&
           key.compare(0, ancestor.size(), ancestor) == 0 &&
           key.compare(ancestor.size(), KEY_SEPARATOR_SIZE, KEY_SEPARATOR) == 0;
}

}  // namespace orvex
