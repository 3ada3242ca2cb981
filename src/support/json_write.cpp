#include "support/json_escape.h"
#include "support/json_io.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/real_text.h"

// The writer: Python's json.dumps layout and escapes, into a string, a count
// or a comparison with a text (JsonStream).
namespace support {

namespace {

using json_text::NEEDS_ESCAPE;
using json_text::plain_prefix;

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

}  // namespace support
