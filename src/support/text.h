#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 helpers. Every count, slice and offset here is in Unicode code points;
// nothing ever cuts inside a sequence. Invalid bytes count as one code point each
// (they are kept as they are) unless a function says otherwise.
namespace support::text {

inline constexpr size_t npos = static_cast<size_t>(-1);

size_t length(std::string_view s);
// The length of the front of s that is ASCII, eight bytes at a time.
size_t ascii_prefix(std::string_view s);

// Python s[start:start+count] on code points (start beyond the end gives "").
std::string slice(std::string_view s, size_t start, size_t count = npos);
// Python s[start:end] with Python's negative-index rules.
std::string py_slice(std::string_view s, long long start, long long end);

// Byte offset of code point index cp (clamped to the end).
size_t byte_offset(std::string_view s, size_t cp);
// Code point index of a byte offset (which should lie on a sequence start; one
// inside a sequence counts that sequence).
size_t cp_offset(std::string_view s, size_t byte);

// Python str.strip()/lstrip()/rstrip() without arguments: Unicode white space.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// strip() as a view into s, for a caller that only reads the stripped text.
std::string_view strip_view(std::string_view s);
// With an explicit set of characters (each a code point of chars).
std::string strip_chars(std::string_view s, std::string_view chars);

// Unicode case mapping like Python's lower()/upper(): utf8proc's per code point
// mapping plus the full mappings that give several code points (ß -> SS, İ -> i̇)
// and the final-sigma rule.
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// ASCII letters only, so byte offsets stay put (header names, markers).
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Python str.split(sep), and str.split() on white-space runs. An empty sep (an
// error in Python) splits on white space.
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);
std::vector<std::string> split_whitespace(std::string_view s);
// Python str.splitlines() (without keepends).
std::vector<std::string> splitlines(std::string_view s);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// A whole number with a comma between groups of three digits (Python's "{:,}").
std::string with_commas(unsigned long long n);

std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view part);
// Non-empty and only the ASCII digits 0-9 (no sign, no other decimal digits).
bool is_ascii_digits(std::string_view s);

bool is_valid_utf8(std::string_view s);
// The length of the valid UTF-8 sequence that starts at s[i] (strict: no
// overlongs, no surrogates, nothing above U+10FFFF; an ASCII byte is one);
// 0 when none starts there.
size_t utf8_sequence_length(std::string_view s, size_t i);
// Drops invalid sequences (the loader's "ignore" decoding).
std::string drop_invalid_utf8(std::string_view s);
// Replaces invalid sequences by U+FFFD, one per maximal ill-formed subpart as
// Python's "replace" decoding does.
std::string replace_invalid_utf8(std::string_view s);

// Text fit to stand in a document: invalid sequences as in replace_invalid_utf8,
// CR LF and a lone CR as LF, and every other control character (C0 but tab and
// line feed, DEL, C1) dropped.
std::string printable_text(std::string_view s);

// Code point conversion.
std::u32string to_u32(std::string_view s);  // invalid as in replace_invalid_utf8
// Surrogates and values above U+10FFFF are written as U+FFFD.
std::string from_u32(std::u32string_view s);
void append_utf8(std::string& out, char32_t cp);

bool is_space(char32_t cp);  // Python's str.isspace() for one code point

}  // namespace support::text
