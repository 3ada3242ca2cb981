#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace support {

// One member of a skimmed object: its key and its value as they stand in the
// text, the key with its quotes.
struct SkimmedMember {
    std::string_view key, value;
    // For a list value: whether every element is an object; for an object
    // value: whether every member's value is a string (true for others).
    bool uniform = true;
};

struct SkimmedValue {
    size_t end = 0;  // just past the value
    // Whether the text is byte for byte what append_json(parsed, indent,
    // depth) writes for the value it holds: the layout, the escapes, the
    // numbers' forms, no member given twice.
    bool in_dump_form = false;
};

// Skims the JSON value that starts at text[at] without building it: checks it
// as strictly as parse_json's strict reading does (UTF-8, escapes and
// surrogates, number grammar, nesting under JSON_MAX_DEPTH) and finds where it
// ends. Fails (false) on anything that reading would refuse and on some forms
// it would take (the Python extensions, a byte order mark): a caller falls
// back to parse_json then. With members, an object's direct members are
// listed (an other value lists none).
bool skim_json_value(std::string_view text, size_t at, int indent, int depth, SkimmedValue& out,
                     std::vector<SkimmedMember>* members = nullptr);

// The length of the JSON whitespace at the front of text.
size_t json_space(std::string_view text);

}  // namespace support
