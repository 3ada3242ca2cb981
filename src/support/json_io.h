#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace support {

using json = nlohmann::ordered_json;

// Serialises the way Python's json.dumps(obj, indent=..., ensure_ascii=True) does:
// indent < 0 means one line with ", " and ": " separators; indent >= 0 puts every
// element on its own line indented by that many blanks (0 gives bare new lines).
// Non-ASCII is written as \uXXXX (surrogate pairs above U+FFFF); invalid UTF-8 in
// strings is replaced by U+FFFD rather than failing. Reals use the shortest
// round-trip form with ".0" when integral; NaN and infinities as NaN/Infinity.
std::string dump_json(const json& value, int indent = -1);

// Parses JSON text; std::nullopt when it does not parse.
std::optional<json> parse_json(std::string_view text, std::string* error = nullptr);

enum class LoadStatus { Missing, Ok, Corrupt };

struct JsonLoad {
    LoadStatus status = LoadStatus::Missing;
    json value;  // null unless Ok
};

// Reads and parses a data file. A file that exists but does not parse is
// remembered as corrupt, so that the next save_json_file moves it aside
// (NAME.corrupt-YYYYMMDD-HHMMSS) instead of destroying it.
JsonLoad load_json_file(const std::string& path);

// Writes the value atomically (temporary file, flush, sync, rename) with
// dump_json(value, indent). False, with a description in *error, on failure;
// the old file is then untouched.
bool save_json_file(const std::string& path, const json& value, int indent, std::string* error = nullptr);

}  // namespace support
