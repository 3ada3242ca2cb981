#include "support/json_io.h"
#include "support/json_skim.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>
#include <system_error>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/error.h"
#include "support/fs.h"
#include "support/real_text.h"

namespace support {

namespace {

constexpr char HEX[] = "0123456789abcdef";

// Output buffer written through a raw pointer: callers reserve the most they may
// write, then store without bounds checks. Growing std::string by many tiny
// appends dominated the cost of large saves. It appends to a string it
// borrows and fills the room already reserved there: a reservation that does
// not fit is staged aside and only the bytes written are appended, so a string
// sized exactly beforehand is never reallocated (a worst-case reservation
// would otherwise double it near its end).
class Output {
  public:
    explicit Output(std::string& target) : buf(target), used(target.size()) { sync(); }
    char* reserve(size_t n) {
        if (used + n <= limit) [[likely]]
            return data + used;
        return reserve_slow(n);
    }
    void commit(char* end) {
        if (staged) [[unlikely]] {
            commit_staged(end);
            return;
        }
        used = static_cast<size_t>(end - data);
    }
    void put(std::string_view s) {
        if (used + s.size() > limit) [[unlikely]]
            make_room(s.size());
        std::memcpy(data + used, s.data(), s.size());
        used += s.size();
    }
    void put(char c) {
        if (used + 1 > limit) [[unlikely]]
            make_room(1);
        data[used++] = c;
    }
    void finish() {
        buf.resize(used);
        sync();
    }

  private:
    void sync() {
        data = buf.data();
        limit = buf.size();
    }
    // Room for n more bytes. Within the reserved capacity the string is
    // lengthened a step at a time, since resize() zero-fills what it adds.
    [[gnu::noinline]] void make_room(size_t n) {
        constexpr size_t STEP = 256 * 1024;
        const size_t need = used + n;
        buf.resize(need <= buf.capacity() ? std::min(buf.capacity(), need + STEP)
                                          : std::max(buf.size() * 2, need + 4096));
        sync();
    }
    [[gnu::noinline]] char* reserve_slow(size_t n) {
        if (used + n <= buf.capacity()) {
            make_room(n);
            return data + used;
        }
        if (staging.size() < n) staging.resize(n);
        staged = true;
        return staging.data();
    }
    [[gnu::noinline]] void commit_staged(char* end) {
        staged = false;
        const size_t n = static_cast<size_t>(end - staging.data());
        if (used + n > limit) make_room(n);
        std::memcpy(data + used, staging.data(), n);
        used += n;
    }

    std::string& buf;
    char* data = nullptr;
    size_t limit = 0;  // bytes of buf that may be written
    size_t used;
    std::string staging;
    bool staged = false;
};

// Same interface, but only counts: what is "written" lands in a scratch area.
class Counter {
  public:
    char* reserve(size_t n) {
        if (scratch.size() < n) [[unlikely]]
            scratch.resize(n);
        return scratch.data();
    }
    void commit(char* end) { count += static_cast<size_t>(end - scratch.data()); }
    void put(std::string_view s) { count += s.size(); }
    void put(char) { ++count; }

    size_t count = 0;

  private:
    std::string scratch;
};

// Compares instead of writing: what is "written" is checked against the
// expected text, from its front on.
class Checker {
  public:
    explicit Checker(std::string_view expected) : expected(expected) {}
    char* reserve(size_t n) {
        if (scratch.size() < n) [[unlikely]]
            scratch.resize(n);
        return scratch.data();
    }
    void commit(char* end) {
        compare(std::string_view(scratch.data(), static_cast<size_t>(end - scratch.data())));
    }
    void put(std::string_view s) { compare(s); }
    void put(char c) { compare(std::string_view(&c, 1)); }

    bool matched = true;
    size_t count = 0;

  private:
    void compare(std::string_view s) {
        if (matched && (count + s.size() > expected.size() ||
                        std::memcmp(expected.data() + count, s.data(), s.size()) != 0))
            matched = false;
        count += s.size();
    }

    std::string_view expected;
    std::string scratch;
};

inline char* put_u_escape(char* p, uint32_t unit) {
    p[0] = '\\';
    p[1] = 'u';
    p[2] = HEX[unit >> 12 & 15];
    p[3] = HEX[unit >> 8 & 15];
    p[4] = HEX[unit >> 4 & 15];
    p[5] = HEX[unit & 15];
    return p + 6;
}

inline char* put_code_point(char* p, uint32_t cp) {
    if (cp < 0x10000) return put_u_escape(p, cp);
    cp -= 0x10000;
    p = put_u_escape(p, 0xD800 + (cp >> 10));
    return put_u_escape(p, 0xDC00 + (cp & 0x3FF));
}

inline bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Decodes one UTF-8 sequence starting at s[i] (a non-ASCII byte). Invalid input
// yields U+FFFD for its longest valid-looking prefix, as Python's "replace"
// decoding does, and advances past that prefix only.
uint32_t decode_utf8(std::string_view s, size_t& i) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t need;
    uint32_t cp;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no encoded surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return 0xFFFD;
    }
    size_t j = i + 1;
    for (size_t k = 0; k < need; ++k, ++j) {
        if (j >= s.size()) {
            i = j;
            return 0xFFFD;
        }
        auto b = static_cast<unsigned char>(s[j]);
        if (k == 0 ? (b < lo || b > hi) : !is_continuation(b)) {
            i = j;
            return 0xFFFD;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    i = j;
    return cp;
}

// 0 = copy as is, 1 = needs an escape (controls, DEL, quote, backslash, non-ASCII).
constexpr std::array<uint8_t, 256> make_escape_table() {
    std::array<uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (c < 0x20 || c > 0x7E || c == '"' || c == '\\') ? 1 : 0;
    return t;
}
constexpr std::array<uint8_t, 256> NEEDS_ESCAPE = make_escape_table();

// The length of the front of s that is written as it is (no byte needs an
// escape), sixteen bytes at a time where the processor has SSE2, else eight.
size_t plain_prefix(std::string_view s) {
    constexpr uint64_t ONES = 0x0101010101010101ULL;
    constexpr uint64_t HIGH = 0x8080808080808080ULL;
    auto has_byte = [](uint64_t w, uint8_t b) {
        const uint64_t x = w ^ (ONES * b);
        return (x - ONES) & ~x & HIGH;
    };
    size_t i = 0;
#if defined(__SSE2__)
    {
        // Signed bytes: those from 0x80 up are below 0x20 too.
        const __m128i space = _mm_set1_epi8(0x20), del = _mm_set1_epi8(0x7F), quote = _mm_set1_epi8('"'),
                      backslash = _mm_set1_epi8('\\');
        while (i + 16 <= s.size()) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            const __m128i stop =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, del)),
                             _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
            const int mask = _mm_movemask_epi8(stop);
            if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
            i += 16;
        }
    }
#endif
    while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // A byte from 0x80 up; else one below 0x20, a DEL (0x7F + 1 carries
        // into the high bit), a quote or a backslash.
        if (w & HIGH) break;
        const uint64_t low = (w - ONES * 0x20) & ~w & HIGH;
        const uint64_t del = (w + ONES) & HIGH;
        if (low | del | has_byte(w, '"') | has_byte(w, '\\')) break;
        i += 8;
    }
    while (i < s.size() && !NEEDS_ESCAPE[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

// The escape of an ASCII byte that needs one: the short forms JSON has, else \u00XX.
inline char* put_ascii_escape(char* p, unsigned char c) {
    *p++ = '\\';
    switch (c) {
        case '"':
            *p++ = '"';
            break;
        case '\\':
            *p++ = '\\';
            break;
        case '\n':
            *p++ = 'n';
            break;
        case '\r':
            *p++ = 'r';
            break;
        case '\t':
            *p++ = 't';
            break;
        case '\b':
            *p++ = 'b';
            break;
        case '\f':
            *p++ = 'f';
            break;
        default:
            p = put_u_escape(p - 1, c);
            break;  // other controls and DEL
    }
    return p;
}

inline char* put_utf8(char* p, uint32_t cp) {
    if (cp < 0x800) {
        *p++ = static_cast<char>(0xC0 | cp >> 6);
    } else if (cp < 0x10000) {
        *p++ = static_cast<char>(0xE0 | cp >> 12);
        *p++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    } else {
        *p++ = static_cast<char>(0xF0 | cp >> 18);
        *p++ = static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        *p++ = static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    }
    *p++ = static_cast<char>(0x80 | (cp & 0x3F));
    return p;
}

// Each input byte becomes at most 6 output bytes (a 4-byte sequence gives 12);
// work in slices so one huge string does not reserve six times its size. With
// KEEP, non-ASCII is kept: valid sequences are copied, each invalid part becomes
// U+FFFD, and DEL stays as it is.
template <bool KEEP, class Sink>
void write_string_as(Sink& out, std::string_view s) {
    constexpr size_t SLICE = 16384;
    out.put('"');
    size_t i = 0;
    while (i < s.size()) {
        const size_t slice_end = std::min(s.size(), i + SLICE);
        char* p = out.reserve((slice_end - i + 4) * 6);
        while (i < slice_end) {
            auto c = static_cast<unsigned char>(s[i]);
            if (!NEEDS_ESCAPE[c]) {
                // A plain stretch (most of a prompt or an output) goes in one piece.
                const size_t plain = plain_prefix(s.substr(i, slice_end - i));
                std::memcpy(p, s.data() + i, plain);
                p += plain;
                i += plain;
                continue;
            }
            if (c >= 0x80) {
                // May read past slice_end to finish a sequence; the +4 in the reservation covers it.
                const uint32_t cp = decode_utf8(s, i);
                p = KEEP ? put_utf8(p, cp) : put_code_point(p, cp);
                continue;
            }
            ++i;
            if (KEEP && c == 0x7F) {
                *p++ = static_cast<char>(c);
                continue;
            }
            p = put_ascii_escape(p, c);
        }
        out.commit(p);
    }
    out.put('"');
}

template <class Sink>
void write_string(Sink& out, std::string_view s, JsonText mode = JsonText::EscapeNonAscii) {
    if (mode == JsonText::KeepNonAscii)
        write_string_as<true>(out, s);
    else
        write_string_as<false>(out, s);
}

// NaN and the infinities as Python's json writes them; the rest as its repr.
template <class Sink>
void write_real(Sink& out, double d) {
    if (std::isnan(d)) {
        out.put("NaN");
        return;
    }
    if (std::isinf(d)) {
        out.put(d < 0 ? "-Infinity" : "Infinity");
        return;
    }
    out.commit(write_shortest_real(out.reserve(SHORTEST_REAL_CHARS), d));
}

template <class Sink, typename T>
void write_integer(Sink& out, T v) {
    char* p = out.reserve(24);
    out.commit(std::to_chars(p, p + 24, v).ptr);
}

// The line break and indent in front of an element `depth` levels deep; nothing on one line.
template <class Sink>
void write_newline(Sink& out, int indent, size_t depth) {
    if (indent < 0) return;
    const size_t blanks = depth * static_cast<size_t>(indent);
    char* p = out.reserve(blanks + 1);
    *p++ = '\n';
    std::memset(p, ' ', blanks);
    out.commit(p + blanks);
}

// Writes one value; base_depth is the nesting level it sits at.
template <class Sink>
class Writer {
  public:
    Writer(Sink& out, int indent, size_t base_depth = 0, JsonText text = JsonText::EscapeNonAscii)
        : out(out), indent(indent), base_depth(base_depth), text(text) {}

    // Iterative so that deeply nested input cannot exhaust the stack.
    void write(const json& root) {
        open_or_write(root);
        while (!stack.empty()) {
            Frame& top = stack.back();
            if (top.it == top.end) {
                bool object = top.object;
                stack.pop_back();
                newline(stack.size());
                out.put(object ? '}' : ']');
                continue;
            }
            if (!top.first) out.put(indent >= 0 ? std::string_view(",") : std::string_view(", "));
            top.first = false;
            newline(stack.size());
            if (top.object) {
                write_string(out, top.it.key(), text);
                out.put(": ");
            }
            const json& child = *top.it;
            ++top.it;
            open_or_write(child);  // may grow the stack; top is not used after this
        }
    }

  private:
    struct Frame {
        json::const_iterator it;
        json::const_iterator end;
        bool object;
        bool first;
    };

    void newline(size_t depth) { write_newline(out, indent, base_depth + depth); }

    void open_or_write(const json& v) {
        switch (v.type()) {
            case json::value_t::object:
            case json::value_t::array: {
                bool object = v.is_object();
                if (v.empty()) {
                    out.put(object ? "{}" : "[]");
                    return;
                }
                out.put(object ? '{' : '[');
                stack.push_back(Frame{v.cbegin(), v.cend(), object, true});
                return;
            }
            case json::value_t::string:
                write_string(out, v.get_ref<const std::string&>(), text);
                return;
            case json::value_t::boolean:
                out.put(v.get<bool>() ? "true" : "false");
                return;
            case json::value_t::number_integer:
                write_integer(out, v.get<int64_t>());
                return;
            case json::value_t::number_unsigned:
                write_integer(out, v.get<uint64_t>());
                return;
            case json::value_t::number_float:
                write_real(out, v.get<double>());
                return;
            case json::value_t::binary: {
                // Not produced by the parser; written as a list of byte values.
                const auto& bytes = v.get_binary();
                out.put('[');
                for (size_t k = 0; k < bytes.size(); ++k) {
                    if (k) out.put(", ");
                    write_integer(out, static_cast<unsigned>(bytes[k]));
                }
                out.put(']');
                return;
            }
            case json::value_t::null:
            case json::value_t::discarded:
            default:
                out.put("null");
                return;
        }
    }

    Sink& out;
    int indent;
    size_t base_depth;
    JsonText text;
    std::vector<Frame> stack;
};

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

std::string dump_json(const json& value, int indent, JsonText text) {
    std::string out;
    append_json(out, value, indent, 0, text);
    return out;
}

void append_json(std::string& out, const json& value, int indent, int base_depth, JsonText text) {
    Output sink(out);
    Writer<Output>(sink, indent, static_cast<size_t>(std::max(0, base_depth)), text).write(value);
    sink.finish();
}

size_t json_plain_prefix(std::string_view text) {
    return plain_prefix(text);
}

void append_json_string(std::string& out, std::string_view text, JsonText mode) {
    Output sink(out);
    write_string(sink, text, mode);
    sink.finish();
}

// ---- JsonStream ---------------------------------------------------------------

struct JsonStream::Impl {
    Impl(std::string& target, int indent, size_t base_depth)
        : output(std::in_place, target), indent(indent), base_depth(base_depth) {}
    Impl(size_t& count, int indent, size_t base_depth)
        : counter(std::in_place), count_target(&count), indent(indent), base_depth(base_depth) {}
    Impl(std::string_view expected, bool& matched, size_t& length, int indent, size_t base_depth)
        : checker(std::in_place, expected),
          matched_target(&matched),
          count_target(&length),
          indent(indent),
          base_depth(base_depth) {}

    template <class F>
    void with_sink(F&& f) {
        if (output) {
            f(*output);
        } else if (counter) {
            f(*counter);
        } else {
            f(*checker);
        }
    }

    template <class Sink>
    void newline(Sink& sink, size_t depth) {
        write_newline(sink, indent, base_depth + depth);
    }

    // The separator and line break in front of a member; a value in an
    // object follows its key instead.
    template <class Sink>
    void before_member(Sink& sink) {
        if (open.empty()) return;
        Level& top = open.back();
        if (top.object && key_written) {
            key_written = false;
            return;
        }
        if (!top.empty) sink.put(indent >= 0 ? std::string_view(",") : std::string_view(", "));
        top.empty = false;
        newline(sink, open.size());
    }

    void begin(bool object) {
        with_sink([&](auto& sink) {
            before_member(sink);
            sink.put(object ? '{' : '[');
        });
        open.push_back(Level{object, true});
    }

    void end() {
        if (open.empty()) return;
        const Level top = open.back();
        open.pop_back();
        with_sink([&](auto& sink) {
            if (!top.empty) newline(sink, open.size());
            sink.put(top.object ? '}' : ']');
        });
    }

    void finish() {
        if (output) {
            output->finish();
            output.reset();
        }
        if (counter) {
            *count_target += counter->count;
            counter.reset();
        }
        if (checker) {
            *matched_target = checker->matched;
            *count_target = checker->count;
            checker.reset();
        }
    }

    struct Level {
        bool object;
        bool empty;
    };

    std::optional<Output> output;
    std::optional<Counter> counter;
    std::optional<Checker> checker;
    bool* matched_target = nullptr;
    size_t* count_target = nullptr;
    int indent;
    size_t base_depth;
    std::vector<Level> open;
    bool key_written = false;
};

JsonStream::JsonStream(std::string& out, int indent, int base_depth)
    : impl(std::make_unique<Impl>(out, indent, static_cast<size_t>(std::max(0, base_depth)))) {}

JsonStream::JsonStream(size_t& count, int indent, int base_depth)
    : impl(std::make_unique<Impl>(count, indent, static_cast<size_t>(std::max(0, base_depth)))) {}

JsonStream::JsonStream(std::string_view expected, bool& matched, size_t& length, int indent, int base_depth)
    : impl(std::make_unique<Impl>(expected, matched, length, indent,
                                  static_cast<size_t>(std::max(0, base_depth)))) {}

JsonStream::~JsonStream() {
    impl->finish();
}

void JsonStream::begin_object() {
    impl->begin(true);
}

void JsonStream::end_object() {
    impl->end();
}

void JsonStream::begin_array() {
    impl->begin(false);
}

void JsonStream::end_array() {
    impl->end();
}

void JsonStream::key(std::string_view name) {
    impl->with_sink([&](auto& sink) {
        impl->key_written = false;
        impl->before_member(sink);
        write_string(sink, name);
        sink.put(": ");
    });
    impl->key_written = true;
}

void JsonStream::value(const json& v) {
    impl->with_sink([&](auto& sink) {
        impl->before_member(sink);
        using Sink = std::remove_reference_t<decltype(sink)>;
        Writer<Sink>(sink, impl->indent, impl->base_depth + impl->open.size()).write(v);
    });
}

void JsonStream::value(std::string_view text) {
    impl->with_sink([&](auto& sink) {
        impl->before_member(sink);
        write_string(sink, text);
    });
}

void JsonStream::finish() {
    impl->finish();
}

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

// ---- skimming ----------------------------------------------------------------

namespace {

// Nesting the skim goes into; deeper values are left to parse_json, which
// knows the exact limit.
constexpr size_t SKIM_MAX_DEPTH = JSON_MAX_DEPTH / 2;

// A blank run the dump form wants: nothing, one space, or a new line and that many blanks.
constexpr long NOTHING = -1;
constexpr long ONE_SPACE = -2;

constexpr bool is_json_space(char c) {
    return c == ' ' || c == '\n' || c == '\t' || c == '\r';
}

constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// Per byte: its value as a hex digit, with UPPER_HEX added for 'A'..'F'; -1 for any other byte.
constexpr int UPPER_HEX = 16;
constexpr std::array<int8_t, 256> make_hex_table() {
    std::array<int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[c] = c >= '0' && c <= '9'   ? static_cast<int8_t>(c - '0')
               : c >= 'a' && c <= 'f' ? static_cast<int8_t>(c - 'a' + 10)
               : c >= 'A' && c <= 'F' ? static_cast<int8_t>(c - 'A' + 10 + UPPER_HEX)
                                      : int8_t{-1};
    }
    return t;
}
constexpr std::array<int8_t, 256> HEX_DIGIT = make_hex_table();

class Skimmer {
  public:
    Skimmer(std::string_view text, size_t at, int indent)
        : s(text.data()), n(text.size()), i(at), indent(indent) {}

    bool value(int depth) {
        if (i >= n) return false;
        switch (s[i]) {
            case '{':
                return object(depth);
            case '[':
                return array(depth);
            case '"':
                return string();
            case 't':
                return literal("true");
            case 'f':
                return literal("false");
            case 'n':
                return literal("null");
            default:
                return number();
        }
    }

    const char* s;
    size_t n, i;
    int indent;
    bool form = true;
    std::vector<SkimmedMember>* members = nullptr;

  private:
    bool uniform = true;
    size_t nesting = 0;
    std::vector<std::string_view> keys;

    std::string_view blanks() {
        const size_t from = i;
        while (i < n && is_json_space(s[i])) ++i;
        return {s + from, i - from};
    }

    void expect(std::string_view run, long want) {
        if (!form) return;
        if (want == NOTHING) {
            form = run.empty();
        } else if (want == ONE_SPACE) {
            form = run == " ";
        } else {
            form = run.size() == static_cast<size_t>(want) + 1 && run[0] == '\n' &&
                   run.find_first_not_of(' ', 1) == std::string_view::npos;
        }
    }

    // The blank runs of the dump form inside a container at depth.
    long opening(int depth) const { return indent >= 0 ? static_cast<long>(indent) * (depth + 1) : NOTHING; }
    long between(int depth) const {
        return indent >= 0 ? static_cast<long>(indent) * (depth + 1) : ONE_SPACE;
    }
    long closing(int depth) const { return indent >= 0 ? static_cast<long>(indent) * depth : NOTHING; }

    // The items of an object or an array after its opening bracket, up to and past `close`;
    // `item` reads one item. The blanks between them are checked against the dump form.
    template <class Item>
    bool items(int depth, char close, Item&& item) {
        std::string_view run = blanks();
        if (i < n && s[i] == close) {
            expect(run, NOTHING);
            ++i;
            return true;
        }
        expect(run, opening(depth));
        while (true) {
            if (!item()) return false;
            run = blanks();
            if (i >= n) return false;
            if (s[i] == ',') {
                expect(run, NOTHING);
                ++i;
                expect(blanks(), between(depth));
                continue;
            }
            if (s[i] != close) return false;
            expect(run, closing(depth));
            ++i;
            return true;
        }
    }

    bool object(int depth) {
        if (++nesting > SKIM_MAX_DEPTH) return false;
        const bool listed = members && nesting == 1;
        ++i;
        const size_t first_key = keys.size();
        // The value of a listed member: whether its members' values are strings.
        const bool watched = members && nesting == 2;
        const bool read = items(depth, '}', [&] {
            if (i >= n || s[i] != '"') return false;
            const size_t key_at = i;
            if (!string()) return false;
            const std::string_view key(s + key_at, i - key_at);
            keys.push_back(key);
            expect(blanks(), NOTHING);
            if (i >= n || s[i] != ':') return false;
            ++i;
            expect(blanks(), ONE_SPACE);
            if (watched && i < n && s[i] != '"') uniform = false;
            const size_t value_at = i;
            if (listed) uniform = true;
            if (!value(depth + 1)) return false;
            if (listed) members->push_back({key, std::string_view(s + value_at, i - value_at), uniform});
            return true;
        });
        if (!read) return false;
        // A member given twice is read once: the text is then not what a dump writes.
        if (form && keys.size() - first_key > 1) form = distinct(first_key);
        keys.resize(first_key);
        --nesting;
        return true;
    }

    bool distinct(size_t first) {
        const auto begin = keys.begin() + static_cast<std::ptrdiff_t>(first);
        const size_t count = keys.size() - first;
        if (count <= 8) {
            for (auto a = begin; a != keys.end(); ++a)
                for (auto b = a + 1; b != keys.end(); ++b)
                    if (*a == *b) return false;
            return true;
        }
        std::vector<std::string_view> sorted(begin, keys.end());
        std::sort(sorted.begin(), sorted.end());
        return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
    }

    bool array(int depth) {
        if (++nesting > SKIM_MAX_DEPTH) return false;
        ++i;
        // The value of a listed member: whether its elements are objects.
        const bool watched = members && nesting == 2;
        if (!items(depth, ']', [&] {
                if (watched && i < n && s[i] != '{') uniform = false;
                return value(depth + 1);
            }))
            return false;
        --nesting;
        return true;
    }

    bool literal(std::string_view word) {
        if (n - i < word.size() || std::memcmp(s + i, word.data(), word.size()) != 0) return false;
        i += word.size();
        return true;
    }

    // Past the bytes a string holds as they are: printable ASCII but the quote and the backslash.
    void plain_run() { i += plain_prefix(std::string_view(s + i, n - i)); }

    // One strict UTF-8 sequence at s[i] (no overlong forms, no surrogates, up to U+10FFFF).
    bool utf8() {
        const auto c = static_cast<unsigned char>(s[i]);
        size_t need;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i <= need) return false;
        for (size_t k = 1; k <= need; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) return false;
        }
        i += need + 1;
        return true;
    }

    // The code unit of the four hex digits at s[i]; -1 when they are not.
    long unit(bool& lower) {
        if (n - i < 4) return -1;
        const auto* p = reinterpret_cast<const unsigned char*>(s + i);
        const int a = HEX_DIGIT[p[0]], b = HEX_DIGIT[p[1]], c = HEX_DIGIT[p[2]], d = HEX_DIGIT[p[3]];
        const int all = a | b | c | d;
        if (all < 0) return -1;
        if (all & UPPER_HEX) lower = false;
        i += 4;
        return static_cast<long>((a & 15) << 12 | (b & 15) << 8 | (c & 15) << 4 | (d & 15));
    }

    bool escape() {
        ++i;  // the backslash
        if (i >= n) return false;
        const char e = s[i++];
        switch (e) {
            case '"':
            case '\\':
            case 'n':
            case 'r':
            case 't':
            case 'b':
            case 'f':
                return true;
            case '/':
                form = false;  // written as it is
                return true;
            case 'u':
                break;
            default:
                return false;
        }
        bool lower = true;
        const long u = unit(lower);
        if (u < 0) return false;
        if (u >= 0xDC00 && u <= 0xDFFF) return false;  // a low surrogate alone
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (n - i < 2 || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            const long low = unit(lower);
            if (low < 0xDC00 || low > 0xDFFF) return false;
        } else {
            // The dump writes the short forms, and printable ASCII as it is.
            const bool short_form = u == '\b' || u == '\t' || u == '\n' || u == '\f' || u == '\r';
            if (short_form || (u >= 0x20 && u <= 0x7E)) form = false;
        }
        if (!lower) form = false;
        return true;
    }

    bool string() {
        ++i;  // the opening quote
        while (true) {
            plain_run();
            if (i >= n) return false;
            const auto c = static_cast<unsigned char>(s[i]);
            if (c == '"') {
                ++i;
                return true;
            }
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x20) {
                return false;
            } else if (c == 0x7F) {
                form = false;  // the dump escapes it
                ++i;
            } else {
                form = false;  // non-ASCII is written as escapes
                if (!utf8()) return false;
            }
        }
    }

    bool number() {
        const size_t from = i;
        const bool negative = i < n && s[i] == '-';
        if (negative) ++i;
        if (i >= n) return false;
        if (s[i] == '0') {
            ++i;
        } else if (s[i] >= '1' && s[i] <= '9') {
            while (i < n && is_ascii_digit(s[i])) ++i;
        } else {
            return false;
        }
        bool real = false;
        if (i < n && s[i] == '.') {
            ++i;
            if (i >= n || !is_ascii_digit(s[i])) return false;
            while (i < n && is_ascii_digit(s[i])) ++i;
            real = true;
        }
        if (i < n && (s[i] == 'e' || s[i] == 'E')) {
            ++i;
            if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
            if (i >= n || !is_ascii_digit(s[i])) return false;
            while (i < n && is_ascii_digit(s[i])) ++i;
            real = true;
        }
        const std::string_view token(s + from, i - from);
        if (!real) {
            if (!form) return true;
            // Integers are written as read, but for -0 and those too long for 64 bits.
            const size_t digits = token.size() - (negative ? 1 : 0);
            if (token == "-0" || digits > 18) form = false;
            return true;
        }
        // A real out of range is refused by the parse (overflow) or left to it (underflow).
        double v = 0;
        const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
        if (ec != std::errc() || end != token.data() + token.size()) return false;
        if (!form) return true;
        // from_chars gives the value finite: its dump is write_shortest_real's.
        char shortest[SHORTEST_REAL_CHARS];
        form = std::string_view(shortest, static_cast<size_t>(write_shortest_real(shortest, v) - shortest)) ==
               token;
        return true;
    }
};

}  // namespace

size_t json_space(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && is_json_space(text[i])) ++i;
    return i;
}

bool skim_json_value(std::string_view text, size_t at, int indent, int depth, SkimmedValue& out,
                     std::vector<SkimmedMember>* members) {
    Skimmer skimmer(text, at, indent);
    skimmer.members = members;
    if (members) members->clear();
    if (!skimmer.value(depth)) return false;
    out.end = skimmer.i;
    out.in_dump_form = skimmer.form;
    return true;
}

}  // namespace support
