#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace support {

using json = nlohmann::ordered_json;

// How strings are written: every non-ASCII character as a \u escape (Python's
// ensure_ascii=True, the default), or kept as UTF-8 (ensure_ascii=False), where
// only the quote, the backslash and the controls below U+0020 are escaped.
enum class JsonText { EscapeNonAscii, KeepNonAscii };

// Serialises the way Python's json.dumps(obj, indent=..., ensure_ascii=True) does:
// indent < 0 means one line with ", " and ": " separators; indent >= 0 puts every
// element on its own line indented by that many blanks (0 gives bare new lines).
// Non-ASCII is written as \uXXXX (surrogate pairs above U+FFFF); invalid UTF-8 in
// strings is replaced by U+FFFD rather than failing. Reals use the shortest
// round-trip form with ".0" when integral; NaN and infinities as NaN/Infinity.
// With JsonText::KeepNonAscii, non-ASCII is written as UTF-8 (invalid UTF-8 again
// as U+FFFD) and DEL as it is, as Python does with ensure_ascii=False.
std::string dump_json(const json& value, int indent = -1, JsonText text = JsonText::EscapeNonAscii);

// Appends what dump_json(value, indent) writes, laid out as if the value sat
// base_depth levels deep in an indented document (its inner lines carry the
// extra indent; the first line none).
void append_json(std::string& out, const json& value, int indent = -1, int base_depth = 0,
                 JsonText text = JsonText::EscapeNonAscii);

// Appends the text as a quoted JSON string, escaped as dump_json escapes it.
void append_json_string(std::string& out, std::string_view text, JsonText mode = JsonText::EscapeNonAscii);

// Writes a document piece by piece, for records not held as a json tree: the
// text is what dump_json would write for the same tree, with the same escapes
// and layout. A counting stream writes nothing and only adds up the bytes, so
// that a large text can be given its exact buffer before it is written.
//
//   JsonStream s(out, 2);
//   s.begin_object(); s.key("a"); s.value("x"); s.end_object();
//
// The target string must not be used until the stream is finished (finish()
// or the destructor): it holds spare room meanwhile.
//
// A checking stream writes nothing either: it compares what it would write
// with the text at the front of `expected`. At the finish, *matched tells
// whether every byte equalled that text, and *length is how many it would
// have written (so the text after the value can be looked at).
class JsonStream {
  public:
    JsonStream(std::string& out, int indent = -1, int base_depth = 0);
    JsonStream(size_t& count, int indent = -1, int base_depth = 0);
    JsonStream(std::string_view expected, bool& matched, size_t& length, int indent = -1, int base_depth = 0);
    ~JsonStream();
    JsonStream(const JsonStream&) = delete;
    JsonStream& operator=(const JsonStream&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Names the next member of the innermost object; its value follows.
    void key(std::string_view name);
    void value(const json& v);
    void value(std::string_view text);
    void value(const char* text) { value(std::string_view(text)); }
    void value(const std::string& text) { value(std::string_view(text)); }
    void finish();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

// Deepest nesting of arrays and objects that parse_json accepts. nlohmann's
// copies and comparisons recurse once a level, so a hostile document thousands
// of levels deep would exhaust the stack long after it parsed; no file or reply
// of ours comes near this.
inline constexpr size_t JSON_MAX_DEPTH = 512;

// Parses JSON text; std::nullopt when it does not parse or nests deeper than
// JSON_MAX_DEPTH. Every JSON text the program reads goes through here.
std::optional<json> parse_json(std::string_view text, std::string* error = nullptr);

enum class LoadStatus { Missing, Ok, Corrupt };

struct JsonLoad {
    LoadStatus status = LoadStatus::Missing;
    json value;  // null unless Ok
    // The file's bytes, when asked for and Ok.
    std::shared_ptr<const std::string> text;
};

// Reads and parses a data file. A file that exists but does not parse is
// remembered as corrupt, so that the next save_json_file moves it aside
// (NAME.corrupt-YYYYMMDD-HHMMSS) instead of destroying it. With keep_text the
// bytes read come back too, for a store that reuses pieces of them.
JsonLoad load_json_file(const std::string& path, bool keep_text = false);

// Writes the value atomically (temporary file, flush, sync, rename) with
// dump_json(value, indent). False, with a description in *error, on failure;
// the old file is then untouched.
bool save_json_file(const std::string& path, const json& value, int indent, std::string* error = nullptr);
// The same, written with dump_json(value, indent, text).
bool save_json_file(const std::string& path, const json& value, int indent, JsonText text,
                    std::string* error = nullptr);

}  // namespace support
