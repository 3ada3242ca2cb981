#include "support/json_io.h"

#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/fs.h"

// The reader (strict, then Python's extensions) and the data files' load and
// save.
namespace support {

namespace {

// Python's json.loads reads NaN/Infinity/-Infinity (which dump_json writes) and
// lone surrogate escapes; nlohmann rejects both. Text that failed the strict parse
// is rewritten: the number tokens become marker strings turned back into reals by
// the parse callback, lone surrogates become U+FFFD as invalid UTF-8 does elsewhere.
constexpr std::string_view NAN_MARK = "\\u0000velmora:NaN\\u0000";
constexpr std::string_view INF_MARK = "\\u0000velmora:Infinity\\u0000";
constexpr std::string_view NEG_INF_MARK = "\\u0000velmora:-Infinity\\u0000";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Code unit of a "\uXXXX" escape at text[i], or -1.
long escape_unit(std::string_view text, size_t i) {
    if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
    long unit = 0;
    for (size_t k = i + 2; k < i + 6; ++k) {
        int h = hex_value(text[k]);
        if (h < 0) return -1;
        unit = unit << 4 | h;
    }
    return unit;
}

std::optional<std::string> python_compatible_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 64);
    bool changed = false;
    bool in_string = false;
    size_t i = 0;
    auto token = [&](std::string_view word) { return text.substr(i, word.size()) == word; };
    auto quoted = [&](std::string_view mark) {
        out += '"';
        out += mark;
        out += '"';
        changed = true;
    };
    while (i < text.size()) {
        char c = text[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
            } else if (token("NaN")) {
                quoted(NAN_MARK);
                i += 3;
                continue;
            } else if (token("Infinity")) {
                quoted(INF_MARK);
                i += 8;
                continue;
            } else if (token("-Infinity")) {
                quoted(NEG_INF_MARK);
                i += 9;
                continue;
            }
            out += c;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = false;
        } else if (c == '\\') {
            long unit = escape_unit(text, i);
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                long low = escape_unit(text, i + 6);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    out.append(text.substr(i, 12));
                    i += 12;
                } else {
                    out += "\\ufffd";
                    changed = true;
                    i += 6;
                }
                continue;
            }
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                out += "\\ufffd";
                changed = true;
                i += 6;
                continue;
            }
            if (i + 1 < text.size()) {
                out.append(text.substr(i, 2));
                i += 2;
                continue;
            }
        }
        out += c;
        ++i;
    }
    if (!changed) return std::nullopt;
    return out;
}

std::optional<json> parse_python_compatible(std::string_view text) {
    auto rewritten = python_compatible_text(text);
    if (!rewritten) return std::nullopt;
    auto decoded = [](std::string_view mark) {
        return json::parse("\"" + std::string(mark) + "\"").get<std::string>();
    };
    static const std::string nan_mark = decoded(NAN_MARK);
    static const std::string inf_mark = decoded(INF_MARK);
    static const std::string neg_inf_mark = decoded(NEG_INF_MARK);
    auto restore = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::value && parsed.is_string()) {
            const auto& s = parsed.get_ref<const std::string&>();
            if (s == nan_mark)
                parsed = std::numeric_limits<double>::quiet_NaN();
            else if (s == inf_mark)
                parsed = std::numeric_limits<double>::infinity();
            else if (s == neg_inf_mark)
                parsed = -std::numeric_limits<double>::infinity();
        }
        return true;
    };
    try {
        return json::parse(*rewritten, restore);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Offset of the first bracket that opens a level past `limit`, or npos. Brackets
// inside strings do not count; text that is not JSON at all may be miscounted,
// which only changes which error the parse reports.
size_t too_deep_at(std::string_view text, size_t limit) {
    size_t depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                if (++depth > limit) return i;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return std::string_view::npos;
}

std::mutex corrupt_mutex;
std::set<std::string>& corrupt_paths() {
    static std::set<std::string> paths;
    return paths;
}

std::string path_key(const std::string& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs.lexically_normal().string();
}

}  // namespace

namespace {

bool within_depth(std::string_view text, std::string* error) {
    const size_t at = too_deep_at(text, JSON_MAX_DEPTH);
    if (at == std::string_view::npos) return true;
    set_error(error, "JSON nested deeper than " + std::to_string(JSON_MAX_DEPTH) + " levels (at byte " +
                         std::to_string(at) + ")");
    return false;
}

// Builds the tree as json::parse does (a later duplicate member replaces the
// value in the first one's place), but finds members through an index once an
// object grows past a few members: ordered_json's own lookup is a linear
// search, which makes an object of 100,000 members take seconds to read.
class OrderedTreeBuilder : public nlohmann::json_sax<json> {
  public:
    bool null() override { return put(json(nullptr)); }
    bool boolean(bool v) override { return put(json(v)); }
    bool number_integer(number_integer_t v) override { return put(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
    bool string(string_t& v) override { return put(json(std::move(v))); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override {
        json* at = place(json::object());
        stack.push_back(Frame{at, {}});
        return true;
    }
    bool key(string_t& k) override {
        pending_key = std::move(k);
        return true;
    }
    bool end_object() override {
        stack.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        json* at = place(json::array());
        stack.push_back(Frame{at, {}});
        return true;
    }
    bool end_array() override {
        stack.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        message = e.what();
        return false;
    }

    json root;
    std::string message;

  private:
    static constexpr size_t INDEX_FROM = 16;
    struct Frame {
        json* value;
        std::unordered_map<std::string, size_t> index;  // filled once the object is large
    };

    bool put(json v) {
        place(std::move(v));
        return true;
    }

    json* place(json v) {
        if (stack.empty()) {
            root = std::move(v);
            return &root;
        }
        Frame& frame = stack.back();
        if (frame.value->is_array()) {
            auto& items = frame.value->get_ref<json::array_t&>();
            items.push_back(std::move(v));
            return &items.back();
        }
        auto& members = frame.value->get_ref<json::object_t&>();
        if (members.size() < INDEX_FROM) {
            for (auto& member : members)
                if (member.first == pending_key) return &(member.second = std::move(v));
        } else {
            if (frame.index.empty())
                for (size_t i = 0; i < members.size(); ++i)
                    frame.index.emplace((members.begin() + i)->first, i);
            auto [it, added] = frame.index.try_emplace(pending_key, members.size());
            if (!added) return &((members.begin() + it->second)->second = std::move(v));
        }
        members.emplace_back(std::move(pending_key), std::move(v));
        return &members.back().second;
    }

    std::vector<Frame> stack;
    std::string pending_key;
};

}  // namespace

std::optional<json> parse_json(std::string_view text, std::string* error) {
    if (!within_depth(text, error)) return std::nullopt;
    OrderedTreeBuilder builder;
    try {
        if (json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root);
    } catch (const std::exception& e) {
        builder.message = e.what();
    }
    if (auto relaxed = parse_python_compatible(text)) return relaxed;
    set_error(error, builder.message);
    return std::nullopt;
}

JsonLoad load_json_file(const std::string& path, bool keep_text) {
    JsonLoad result;
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (!std::filesystem::exists(status)) return result;
    result.status = LoadStatus::Corrupt;
    // A folder in the file's place holds no data of ours to keep; the save fails on it instead.
    if (std::filesystem::is_directory(status)) return result;
    // A file that cannot be read (rather than parsed) is kept aside as well: it
    // may hold good data that a save would otherwise replace.
    auto text = read_file(path);
    std::optional<json> parsed;
    if (text) parsed = parse_json(*text);
    std::lock_guard lock(corrupt_mutex);
    if (parsed) {
        corrupt_paths().erase(path_key(path));
        result.status = LoadStatus::Ok;
        result.value = std::move(*parsed);
        if (keep_text) result.text = std::make_shared<const std::string>(std::move(*text));
    } else {
        corrupt_paths().insert(path_key(path));
    }
    return result;
}

bool save_json_file(const std::string& path, const json& value, int indent, std::string* error) {
    return save_json_file(path, value, indent, JsonText::EscapeNonAscii, error);
}

// Only files this process saw fail to load are moved aside; checking every save
// target would mean reading and parsing each file before every write.
bool save_json_file(const std::string& path, const json& value, int indent, JsonText text,
                    std::string* error) {
    const std::string key = path_key(path);
    bool known_corrupt;
    {
        std::lock_guard lock(corrupt_mutex);
        known_corrupt = corrupt_paths().count(key) > 0;
    }
    if (known_corrupt) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            auto text = read_file(path);
            bool still_corrupt = !text || !parse_json(*text);
            if (still_corrupt && move_aside_corrupt(path).empty()) {
                return fail(error, "cannot write " + path + ": the unreadable file could not be moved aside");
            }
        }
    }
    if (!atomic_write_file(path, dump_json(value, indent, text), error)) return false;
    if (known_corrupt) {
        std::lock_guard lock(corrupt_mutex);
        corrupt_paths().erase(key);
    }
    return true;
}

}  // namespace support
