/*
 * Keeps an insertion-ordered map from key to text behind one mutex: a vector holds the entries, a
 * map gives each key's position in it, and another map keeps digests worked out on demand. A
 * change of an entry updates all three under the lock, then sends `changed` once the lock is
 * released, because the mutex is not recursive and a listener may want to read the cabinet. Texts
 * are shared and immutable, so a replacement puts in a new text and leaves those already handed
 * out intact. An Editor works on the same state while edit holds the lock for it.
 */
#include "orvex_engine/cabinet/file_cabinet.h"

#include "orvex_engine/cabinet/media_elements.h"
#include "support/hash.h"

#include <exception>

namespace orvex {

std::optional<std::string> FileCabinet::get(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return *entries[it->second].second;
}

std::shared_ptr<const std::string> FileCabinet::shared(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return nullptr;
    return entries[it->second].second;
}

bool FileCabinet::contains(const std::string& key) const {
    std::lock_guard lock(mutex);
    return index.count(key) > 0;
}

void FileCabinet::set(const std::string& key, std::string content) {
    {
        std::lock_guard lock(mutex);
        // Dropped in the same locked step as the content change; a digest left behind would
        // describe the old text, and an index memo keyed by digest would keep answering from it.
        digests.erase(key);
        auto it = index.find(key);
        if (it != index.end()) {
            entries[it->second].second = text_of(std::move(content));
        } else {
            index[key] = entries.size();
            entries.emplace_back(key, text_of(std::move(content)));
        }
    }
    // Sent even when the new content equals the old, since the two are not compared.
    emit_changed({key});
}

bool FileCabinet::erase(const std::string& key) {
    {
        std::lock_guard lock(mutex);
        auto it = index.find(key);
        if (it == index.end()) return false;
        digests.erase(key);
        entries.erase(entries.begin() + static_cast<long>(it->second));
        // Removal shifts every later entry down one place, so positions are rebuilt: with a, b, c,
        // erasing b moves c from 2 to 1. This makes each erase linear in the number of entries;
        // edit does it once for many.
        index.clear();
        for (size_t i = 0; i < entries.size(); ++i) index[entries[i].first] = i;
    }
    emit_changed({key});
    return true;
}

bool FileCabinet::rename(const std::string& from, const std::string& to) {
    {
        std::lock_guard lock(mutex);
        auto it = index.find(from);
        if (it == index.end()) return false;
        // Has to come before the next test, which would find the entry's own key and refuse.
        // Nothing changed, so no signal is sent.
        if (from == to) return true;
        if (index.count(to)) return false;
        // Read before the index entry is erased, which invalidates the iterator. The entry keeps
        // its slot, so no other position needs updating.
        size_t position = it->second;
        index.erase(it);
        index[to] = position;
        entries[position].first = to;
        digests.erase(from);
    }
    emit_changed({from, to});
    return true;
}

// The Editor methods take no lock because edit already holds it for as long as fn runs; locking
// again here would deadlock.
bool FileCabinet::Editor::contains(const std::string& key) const {
    return cabinet.index.count(key) > 0;
}

const std::string* FileCabinet::Editor::find(const std::string& key) const {
    auto it = cabinet.index.find(key);
    if (it == cabinet.index.end()) return nullptr;
    return cabinet.entries[it->second].second.get();
}

void FileCabinet::Editor::set(const std::string& key, std::string content) {
    touched.push_back(key);
    cabinet.digests.erase(key);
    auto it = cabinet.index.find(key);
    if (it != cabinet.index.end()) {
        cabinet.entries[it->second].second = text_of(std::move(content));
        return;
    }
    // A key erased earlier in the same edit is no longer in the index and lands here as new: with
    // a, b, erasing and then setting a marks slot 0 and puts a in slot 2, so the final order is b,
    // a.
    cabinet.index[key] = cabinet.entries.size();
    cabinet.entries.emplace_back(key, text_of(std::move(content)));
    // Keeps one flag per slot, which erase, keys and the compaction in edit rely on when they
    // index by position.
    removed.push_back(false);
}

bool FileCabinet::Editor::erase(const std::string& key) {
    auto it = cabinet.index.find(key);
    if (it == cabinet.index.end()) return false;
    touched.push_back(key);
    cabinet.digests.erase(key);
    // Marked now and compacted once at the end: a move of many keys stays linear.
    removed[it->second] = true;
    any_removed = true;
    // Only the index forgets the key; its slot stays in the vector, so the positions of all other
    // keys hold until edit compacts.
    cabinet.index.erase(it);
    return true;
}

std::vector<std::string> FileCabinet::Editor::keys() const {
    std::vector<std::string> out;
    out.reserve(cabinet.entries.size());
    for (size_t i = 0; i < cabinet.entries.size(); ++i) {
        if (!removed[i]) out.push_back(cabinet.entries[i].first);
    }
    return out;
}

void FileCabinet::edit(const std::function<void(Editor&)>& fn) {
    Editor editor(*this);
    // Held back until the compaction and the signal are done. Leaving at once would keep erased
    // entries in the vector with no index entry, and listeners would miss the changes already
    // made.
    std::exception_ptr failure;
    {
        std::lock_guard lock(mutex);
        editor.removed.assign(entries.size(), false);
        try {
            fn(editor);
        } catch (...) {
            // What fn changed before it threw stays changed; the map stays whole.
            failure = std::current_exception();
        }
        if (editor.any_removed) {
            std::vector<std::pair<std::string, Text>> kept;
            kept.reserve(entries.size());
            for (size_t i = 0; i < entries.size(); ++i) {
                if (!editor.removed[i]) kept.push_back(std::move(entries[i]));
            }
            entries = std::move(kept);
            index.clear();
            for (size_t i = 0; i < entries.size(); ++i) index[entries[i].first] = i;
        }
    }
    if (!editor.touched.empty()) {
        std::vector<std::string> keys;
        std::set<std::string> seen;
        // fn may touch a key several times; each is reported once, in order of first touch. The
        // set takes its own copy before the key is moved.
        for (auto& key : editor.touched) {
            if (seen.insert(key).second) keys.push_back(std::move(key));
        }
        emit_changed(std::move(keys));
    }
    if (failure) std::rethrow_exception(failure);
}

void FileCabinet::replace_all(std::vector<std::pair<std::string, std::string>> new_entries) {
    // The new map is built before the lock is taken, so readers wait only for the key listing and
    // the swap.
    std::vector<std::pair<std::string, Text>> ordered;
    std::map<std::string, size_t> positions;
    ordered.reserve(new_entries.size());
    for (auto& [key, content] : new_entries) {
        // For a repeated key, emplace leaves the first position alone: (a, 1), (b, 2), (a, 3)
        // gives a with 3, then b with 2.
        auto [it, inserted] = positions.emplace(key, ordered.size());
        if (inserted)
            ordered.emplace_back(std::move(key), text_of(std::move(content)));
        else
            ordered[it->second].second = text_of(std::move(content));
    }
    std::vector<std::string> touched;
    {
        std::lock_guard lock(mutex);
        // Must run before the swap, while entries and index still describe the old map. Old a, b
        // and new b, c report a, b, c.
        for (const auto& [key, _] : entries) touched.push_back(key);
        for (const auto& [key, _] : ordered) {
            if (!index.count(key)) touched.push_back(key);
        }
        entries = std::move(ordered);
        index = std::move(positions);
        digests.clear();
    }
    emit_changed(std::move(touched));
}

void FileCabinet::clear() {
    std::vector<std::string> touched;
    {
        std::lock_guard lock(mutex);
        for (const auto& [key, _] : entries) touched.push_back(key);
        entries.clear();
        index.clear();
        refused_media.clear();
        digests.clear();
    }
    emit_changed(std::move(touched));
}

void FileCabinet::emit_changed(std::vector<std::string> keys) const {
    changed.emit(keys);
}

// The caller must hold the lock, as this may add to the digest map. The reference points into that
// map, so callers copy it before they unlock.
const std::string& FileCabinet::digest_locked(const std::string& key, const std::string& content) const {
    auto it = digests.find(key);
    if (it != digests.end()) return it->second;
    digest_count.fetch_add(1);
    return digests.emplace(key, support::sha256_hex(content)).first->second;
}

std::optional<size_t> FileCabinet::content_size(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return entries[it->second].second->size();
}

std::optional<std::string> FileCabinet::digest(const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    return digest_locked(key, *entries[it->second].second);
}

std::optional<std::pair<std::string, std::string>> FileCabinet::get_with_digest(
    const std::string& key) const {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return std::nullopt;
    const std::string& content = *entries[it->second].second;
    // Both are taken under one lock, so the digest belongs to this very content; separate calls
    // could have a change between them.
    return std::pair{content, digest_locked(key, content)};
}

size_t FileCabinet::size() const {
    std::lock_guard lock(mutex);
    return entries.size();
}

std::vector<std::string> FileCabinet::keys() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& [key, _] : entries) out.push_back(key);
    return out;
}

std::vector<std::pair<std::string, std::string>> FileCabinet::snapshot() const {
    std::lock_guard lock(mutex);
    std::vector<std::pair<std::string, std::string>> out;
    out.reserve(entries.size());
    for (const auto& [key, content] : entries) out.emplace_back(key, *content);
    return out;
}

void FileCabinet::read_each(
    const std::function<void(const std::string& key, const std::string& content)>& fn) const {
    std::lock_guard lock(mutex);
    for (const auto& [key, content] : entries) fn(key, *content);
}

bool FileCabinet::read(const std::string& key,
                       const std::function<void(const std::string& content)>& fn) const {
    std::lock_guard lock(mutex);
    auto it = index.find(key);
    if (it == index.end()) return false;
    fn(*entries[it->second].second);
    return true;
}

std::optional<std::string> FileCabinet::media_path_of(const std::string& content) {
    // Matches only at position 0, so text with anything before the tag, even a blank, is not
    // media, and long texts are not searched.
    if (content.rfind("<SourceMedia", 0) != 0) return std::nullopt;
    auto found = find_media_elements(content);
    if (found.empty()) return std::nullopt;
    return std::move(found.front().path);
}

bool FileCabinet::has_media_path(const std::string& path) const {
    std::lock_guard lock(mutex);
    if (refused_media.contains(path)) return false;
    for (const auto& [_, content] : entries) {
        // A non-media entry yields no value, which never equals a path. The scan parses each media
        // entry until one matches, so its cost grows with the cabinet.
        if (media_path_of(*content) == path) return true;
    }
    return false;
}

void FileCabinet::set_refused_media_paths(std::set<std::string> paths) {
    std::lock_guard lock(mutex);
    // Replaces the earlier set rather than adding to it, and sends no signal.
    refused_media = std::move(paths);
}

std::set<std::string> FileCabinet::refused_media_paths() const {
    std::lock_guard lock(mutex);
    return refused_media;
}

}  // namespace orvex
