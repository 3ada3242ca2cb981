#include "connectors/takeout_importer.h"

#include "support/base64.h"
#include "support/log.h"
#include "support/parallel.h"
#include "support/text.h"

#include <gmime/gmime.h>

#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace connectors {

namespace txt = support::text;

namespace {

constexpr size_t MIN_BODY_CHARS = 21;
constexpr int LABEL_SCAN_LAST_INDEX = 5000;
constexpr int PROGRESS_EVERY = 5000;
constexpr int DEBUG_MESSAGES = 10;
constexpr const char* LABELS_HEADER = "X-Gmail-Labels";

void ensure_gmime() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <typename T>
struct Ref {
    T* ptr = nullptr;
    explicit Ref(T* p) : ptr(p) {}
    ~Ref() {
        if (ptr) g_object_unref(ptr);
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* get() const { return ptr; }
    explicit operator bool() const { return ptr != nullptr; }
};

// Text as UTF-8 with invalid bytes dropped; plain ASCII (nearly every header) is taken as it is.
std::string clean_utf8(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) return txt::drop_invalid_utf8(s);
    }
    return std::string(s);
}

// Drops the line breaks of folded lines (RFC 5322 unfolding keeps the blank
// that follows) and the header's own leading blanks and final line break.
std::string unfold(std::string_view raw) {
    size_t start = 0;
    while (start < raw.size() && (raw[start] == ' ' || raw[start] == '\t')) ++start;
    std::string out;
    out.reserve(raw.size() - start);
    for (size_t i = start; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == '\r' || c == '\n') continue;
        out += c;
    }
    return out;
}

// The header's text as the message holds it, unfolded; nullopt when missing.
std::optional<std::string> raw_header(GMimeObject* object, const char* name) {
    GMimeHeaderList* list = g_mime_object_get_header_list(object);
    if (!list) return std::nullopt;
    GMimeHeader* header = g_mime_header_list_get_header(list, name);
    if (!header) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(header);
    return clean_utf8(unfold(raw ? raw : ""));
}

std::string drop_non_ascii(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x80) out += c;
    }
    return out;
}

// Bytes in the named character set as UTF-8, dropping what does not convert;
// nullopt when the character set is unknown here.
std::optional<std::string> to_utf8(std::string_view bytes, std::string_view charset) {
    const std::string name = txt::ascii_lower(txt::strip(charset));
    if (name.empty() || name == "utf-8" || name == "utf8") return clean_utf8(bytes);
    if (name == "us-ascii" || name == "ascii") return drop_non_ascii(bytes);
    if (bytes.empty()) {
        iconv_t probe = g_mime_iconv_open("UTF-8", name.c_str());
        if (probe == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
        g_mime_iconv_close(probe);
        return std::string();
    }
    iconv_t cd = g_mime_iconv_open("UTF-8", name.c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out(bytes.size() * 2 + 16, '\0');
    char* in = const_cast<char*>(bytes.data());
    size_t in_left = bytes.size();
    size_t used = 0;
    while (in_left > 0) {
        char* dst = out.data() + used;
        size_t dst_left = out.size() - used;
        const size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        used = out.size() - dst_left;
        if (rc != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
        } else if (errno == EILSEQ) {
            ++in;  // a byte that does not decode is dropped
            --in_left;
        } else {
            break;  // EINVAL: an incomplete sequence at the end
        }
    }
    char* dst = out.data() + used;
    size_t dst_left = out.size() - used;
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    used = out.size() - dst_left;
    g_mime_iconv_close(cd);
    out.resize(used);
    return clean_utf8(out);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decode_q(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

struct EncodedWord {
    size_t begin = 0, end = 0;  // the whole "=?...?=" in the header
    std::string charset;
    char encoding = 0;
    std::string_view text;
};

// The encoded word that starts at pos, if one does.
std::optional<EncodedWord> encoded_word_at(std::string_view h, size_t pos) {
    if (h.compare(pos, 2, "=?") != 0) return std::nullopt;
    const size_t q1 = h.find('?', pos + 2);
    if (q1 == std::string_view::npos || q1 + 2 >= h.size() || h[q1 + 2] != '?') return std::nullopt;
    const char enc = static_cast<char>(g_ascii_toupper(h[q1 + 1]));
    if (enc != 'B' && enc != 'Q') return std::nullopt;
    const size_t close = h.find("?=", q1 + 3);
    if (close == std::string_view::npos) return std::nullopt;
    EncodedWord w;
    w.begin = pos;
    w.end = close + 2;
    w.charset = txt::ascii_lower(h.substr(pos + 2, q1 - pos - 2));
    // RFC 2231 adds a language after "*".
    if (const size_t star = w.charset.find('*'); star != std::string::npos) w.charset.resize(star);
    w.encoding = enc;
    w.text = h.substr(q1 + 3, close - q1 - 3);
    return w;
}

bool all_blank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

std::optional<std::string> decode_header_pieces(std::string_view h) {
    struct Piece {
        std::string bytes;
        std::optional<std::string> charset;  // none: plain text
    };
    std::vector<Piece> pieces;
    auto add = [&](std::string bytes, std::optional<std::string> charset) {
        // Adjacent words of one character set decode together, so that a
        // character split across two words survives.
        if (!pieces.empty() && pieces.back().charset == charset) {
            pieces.back().bytes += bytes;
        } else {
            pieces.push_back({std::move(bytes), std::move(charset)});
        }
    };
    size_t pos = 0;
    size_t plain_start = 0;
    bool last_was_word = false;
    while (pos < h.size()) {
        const size_t at = h.find("=?", pos);
        if (at == std::string_view::npos) break;
        const std::optional<EncodedWord> w = encoded_word_at(h, at);
        if (!w) {
            pos = at + 1;
            continue;
        }
        const std::string_view plain = h.substr(plain_start, at - plain_start);
        if (!plain.empty() && !(last_was_word && all_blank(plain))) add(std::string(plain), std::nullopt);
        std::string bytes;
        if (w->encoding == 'B') {
            std::string b64(w->text);
            if (b64.size() % 4) b64.append(4 - b64.size() % 4, '=');
            std::optional<std::string> decoded = support::base64_decode(b64);
            if (!decoded) return std::nullopt;
            bytes = std::move(*decoded);
        } else {
            bytes = decode_q(w->text);
        }
        add(std::move(bytes), w->charset);
        last_was_word = true;
        pos = plain_start = w->end;
    }
    if (plain_start < h.size()) add(std::string(h.substr(plain_start)), std::nullopt);
    std::string out;
    for (const Piece& p : pieces) {
        std::optional<std::string> text;
        if (p.charset) text = to_utf8(p.bytes, *p.charset);
        if (!text) text = txt::drop_invalid_utf8(p.bytes);  // plain text, or a set unknown here
        out += *text;
    }
    return out;
}

// The length of the line break at i as Python's str.splitlines() sees them; 0 for none.
size_t line_break_at(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\v' || c == '\f' || c == 0x1c || c == 0x1d || c == 0x1e) return 1;
    if (c == '\r') return i + 1 < s.size() && s[i + 1] == '\n' ? 2 : 1;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;  // U+0085
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9))
        return 3;  // U+2028, U+2029
    return 0;
}

bool plain_edge(unsigned char c) {
    return c < 0x80 && c > ' ' && c != 0x7f;
}

// Every line trimmed, empty ones dropped, joined by line feeds. Lines with
// plain ASCII ends (nearly all) are copied without the Unicode strip.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto add = [&](std::string_view line) {
        if (line.empty()) return;
        if (plain_edge(line.front()) && plain_edge(line.back())) {
            if (!out.empty()) out += '\n';
            out += line;
            return;
        }
        const std::string trimmed = txt::strip(line);
        if (trimmed.empty()) return;
        if (!out.empty()) out += '\n';
        out += trimmed;
    };
    size_t start = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t n = line_break_at(text, i);
        if (n == 0) {
            ++i;
            continue;
        }
        add(text.substr(start, i - start));
        i += n;
        start = i;
    }
    add(text.substr(start));
    return out;
}

// A Content-Type whose type is not one "type/subtype" pair (a bare "text", as
// some mail programs write) is read as text/plain, as RFC 2045 says of a
// type that cannot be understood; its parameters stay.
std::string effective_content_type(std::string_view value) {
    const std::string_view media = value.substr(0, value.find(';'));
    if (std::count(media.begin(), media.end(), '/') == 1) return std::string(value);
    return "text/plain" + std::string(value.substr(media.size()));
}

// The character set a part names, or UTF-8; also from a Content-Type without
// a subtype, whose parameters the parser does not keep.
std::string part_charset(GMimeObject* object) {
    if (const char* charset = g_mime_object_get_content_type_parameter(object, "charset")) return charset;
    const auto declared = raw_header(object, "Content-Type");
    if (!declared || effective_content_type(*declared) == *declared) return "utf-8";
    GMimeContentType* type = g_mime_content_type_parse(nullptr, effective_content_type(*declared).c_str());
    if (!type) return "utf-8";
    Ref<GMimeContentType> owned(type);
    const char* charset = g_mime_content_type_get_parameter(type, "charset");
    return charset ? charset : "utf-8";
}

// The transfer-decoded text of a part in UTF-8; nullopt when it cannot be decoded.
std::optional<std::string> part_text(GMimePart* part) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    std::string bytes;
    if (content) {
        Ref<GMimeStream> sink(g_mime_stream_mem_new());
        if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return std::nullopt;
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(sink.get()));
        if (array) bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
    }
    return to_utf8(bytes, part_charset(GMIME_OBJECT(part)));
}

bool is_text_plain(GMimeObject* object) {
    if (const auto declared = raw_header(object, "Content-Type");
        declared && effective_content_type(*declared) != *declared)
        return true;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type && g_mime_content_type_is_type(type, "text", "plain");
}

// A part of type message/... that the parser kept as plain content (an
// external body's header block and text, say) is read as a message too; a
// delivery report's fields (message/delivery-status) and a read receipt's hold
// no text for the body.
bool holds_message_text(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type && g_mime_content_type_is_type(type, "message", "*") &&
           !g_mime_content_type_is_type(type, "message", "delivery-status") &&
           !g_mime_content_type_is_type(type, "message", "disposition-notification");
}

void collect_text(GMimeObject* object, std::string& body);

void collect_message_text(GMimeMessage* message, std::string& body) {
    if (GMimeObject* root = message ? g_mime_message_get_mime_part(message) : nullptr)
        collect_text(root, body);
}

// The content of a part, transfer encoding undone, parsed as a message.
void collect_embedded_text(GMimePart* part, std::string& body) {
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content) return;
    Ref<GMimeStream> sink(g_mime_stream_mem_new());
    if (g_mime_data_wrapper_write_to_stream(content, sink.get()) < 0) return;
    g_mime_stream_seek(sink.get(), 0, GMIME_STREAM_SEEK_SET);
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(sink.get()));
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    collect_message_text(message.get(), body);
}

// Every part depth first in document order; an attached message (a forwarded
// mail, a digest's messages, the returned mail of a bounce) is a part like any
// other, and its text parts are the body's too.
void collect_text(GMimeObject* object, std::string& body) {
    if (GMIME_IS_MESSAGE_PART(object)) {
        collect_message_text(g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)), body);
        return;
    }
    if (GMIME_IS_PART(object) && holds_message_text(object)) {
        collect_embedded_text(GMIME_PART(object), body);
        return;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int n = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < n; ++i) collect_text(g_mime_multipart_get_part(multipart, i), body);
        return;
    }
    if (!GMIME_IS_PART(object) || !is_text_plain(object)) return;
    if (const auto disposition = raw_header(object, "Content-Disposition");
        disposition && disposition->find("attachment") != std::string::npos)
        return;
    if (const auto text = part_text(GMIME_PART(object))) body += *text;
}

std::string python_set(const std::vector<std::string>& items) {
    if (items.empty()) return "set()";
    std::string out = "{";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "}";
}

std::string python_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += "'" + items[i] + "'";
    }
    return out + "]";
}

std::vector<std::string> lowered(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const std::string& s : items) {
        std::string l = txt::lower(s);
        if (std::find(out.begin(), out.end(), l) == out.end()) out.push_back(std::move(l));
    }
    return out;
}

bool any_of_in(const std::vector<std::string>& wanted, const std::vector<std::string>& have) {
    for (const std::string& w : wanted) {
        if (std::find(have.begin(), have.end(), w) != have.end()) return true;
    }
    return false;
}

bool is_separator(std::string_view line) {
    return line.size() >= 5 && std::memcmp(line.data(), "From ", 5) == 0;
}

bool is_continuation(std::string_view line) {
    return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// A header line as Python's email parser takes it: a name of printable
// characters without blanks, then a colon. Anything else ends the header block.
std::optional<std::string_view> header_name(std::string_view line) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (size_t i = 0; i < colon; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    }
    return line.substr(0, colon);
}

// The fields a filtered read needs from a message's own header block (never
// from an attached message, which lies in the body).
struct HeaderBlock {
    std::optional<std::string> labels;
    std::optional<std::string> from;
    std::optional<std::string> content_type;
    std::optional<std::string> transfer_encoding;
    size_t body_start = 0;    // offset of the body in the message
    bool blank_line = false;  // whether an empty line ends the header block
};

HeaderBlock scan_headers(std::string_view msg) {
    HeaderBlock h;
    std::optional<std::string>* open = nullptr;  // the field whose folded lines follow
    size_t p = 0;
    while (p < msg.size()) {
        size_t nl = msg.find('\n', p);
        const size_t next = nl == std::string_view::npos ? msg.size() : nl + 1;
        std::string_view line = msg.substr(p, (nl == std::string_view::npos ? msg.size() : nl) - p);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            h.body_start = next;
            h.blank_line = true;
            return h;
        }
        if (is_continuation(line)) {
            if (open) **open += line;
            p = next;
            continue;
        }
        const std::optional<std::string_view> name = header_name(line);
        if (!name) {
            h.body_start = p;
            return h;
        }
        open = nullptr;
        if (!h.labels && txt::ascii_iequals(*name, LABELS_HEADER)) {
            open = &h.labels;
        } else if (!h.from && txt::ascii_iequals(*name, "From")) {
            open = &h.from;
        } else if (!h.content_type && txt::ascii_iequals(*name, "Content-Type")) {
            open = &h.content_type;
        } else if (!h.transfer_encoding && txt::ascii_iequals(*name, "Content-Transfer-Encoding")) {
            open = &h.transfer_encoding;
        }
        if (open) *open = unfold(line.substr(name->size() + 1));
        p = next;
    }
    h.body_start = msg.size();
    return h;
}

// Reads the messages of an mbox file, or of the part [start, end) of one,
// through one buffer: each message is the bytes after its separator line (a
// line that begins with "From ") up to the next one. Memory stays that of the
// largest message, whatever the file's size.
class MboxReader {
  public:
    MboxReader(const std::string& path, uint64_t start, uint64_t end)
        : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)), offset(start), end(end) {
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        } else {
            err = errno;
        }
        buffer.resize(1 << 20);
    }
    ~MboxReader() {
        if (fd >= 0) ::close(fd);
    }
    MboxReader(const MboxReader&) = delete;
    MboxReader& operator=(const MboxReader&) = delete;

    int error() const { return err; }

    // The next message; false at the end (or on a read error: see error()).
    bool next(std::string& message) {
        message.clear();
        if (!started) {
            started = true;
            // Text before the first separator belongs to no message.
            for (;;) {
                if (filled - pos < 5 && !eof) {
                    refill();
                    continue;
                }
                if (is_separator(std::string_view(buffer.data() + pos, filled - pos))) break;
                const void* nl = std::memchr(buffer.data() + pos, '\n', filled - pos);
                if (nl) {
                    pos = static_cast<const char*>(nl) - buffer.data() + 1;
                } else if (eof) {
                    pos = filled;
                    return false;
                } else {
                    pos = filled;
                    refill();
                }
            }
        }
        if (pos == filled && !refill()) return false;
        for (;;) {  // the separator line
            const void* nl = std::memchr(buffer.data() + pos, '\n', filled - pos);
            if (nl) {
                pos = static_cast<const char*>(nl) - buffer.data() + 1;
                break;
            }
            pos = filled;
            if (!refill()) return true;
        }
        constexpr std::string_view MARK = "\nFrom ";
        for (;;) {
            const void* hit = memmem(buffer.data() + pos, filled - pos, MARK.data(), MARK.size());
            if (hit) {
                const size_t stop = static_cast<const char*>(hit) - buffer.data() + 1;
                message.append(buffer.data() + pos, stop - pos);
                pos = stop;
                return true;
            }
            // Keep a tail that may begin a mark cut by the buffer's end.
            const size_t keep = eof ? 0 : std::min(filled - pos, MARK.size() - 1);
            message.append(buffer.data() + pos, filled - pos - keep);
            pos = filled - keep;
            if (!refill() && pos == filled) return true;
        }
    }

  private:
    // Moves the unread bytes to the front and reads more; false when nothing more came.
    bool refill() {
        if (eof) return false;
        if (pos > 0) {
            std::memmove(buffer.data(), buffer.data() + pos, filled - pos);
            filled -= pos;
            pos = 0;
        }
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        for (;;) {
            const uint64_t want = std::min<uint64_t>(buffer.size() - filled, end - offset);
            if (fd < 0 || want == 0) {
                eof = true;
                return false;
            }
            const ssize_t n = ::pread(fd, buffer.data() + filled, want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n < 0) err = errno;
                eof = true;
                return false;
            }
            filled += static_cast<size_t>(n);
            offset += static_cast<uint64_t>(n);
            return true;
        }
    }

    int fd;
    uint64_t offset, end;
    std::string buffer;
    size_t pos = 0, filled = 0;
    bool started = false, eof = false;
    int err = 0;
};

// Reads a file through one buffer, line by line (a line longer than the buffer grows it).
class LineReader {
  public:
    explicit LineReader(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd >= 0) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        buffer.resize(1 << 20);
    }
    ~LineReader() {
        if (fd >= 0) ::close(fd);
    }
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    bool is_open() const { return fd >= 0; }
    int error() const { return read_error; }

    // The next line without its line feed; false at the end of the file.
    bool next(std::string_view& line) {
        for (;;) {
            const char* nl = static_cast<const char*>(std::memchr(buffer.data() + pos, '\n', filled - pos));
            if (nl) {
                line = std::string_view(buffer.data() + pos, nl - (buffer.data() + pos));
                pos = nl - buffer.data() + 1;
                return true;
            }
            if (eof) {
                if (pos == filled) return false;
                line = std::string_view(buffer.data() + pos, filled - pos);
                pos = filled;
                return true;
            }
            refill();
        }
    }

  private:
    void refill() {
        if (pos > 0) {
            std::memmove(buffer.data(), buffer.data() + pos, filled - pos);
            filled -= pos;
            pos = 0;
        }
        if (filled == buffer.size()) buffer.resize(buffer.size() * 2);
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) return;
            read_error = errno;
            eof = true;
        } else if (n == 0) {
            eof = true;
        } else {
            filled += static_cast<size_t>(n);
        }
    }

    int fd;
    std::string buffer;
    size_t pos = 0, filled = 0;
    bool eof = false;
    int read_error = 0;
};

constexpr std::string_view SEPARATOR_MARK = "\nFrom ";

// The number of separator lines in [start, end), which begins at a line start.
std::optional<size_t> count_messages(int fd, uint64_t start, uint64_t end, int& error) {
    constexpr size_t CHUNK = 1 << 20;
    std::string buffer(CHUNK + SEPARATOR_MARK.size(), '\0');
    buffer[0] = '\n';  // the first line counts like one after a line feed
    size_t carry = 1;
    size_t count = 0;
    uint64_t offset = start;
    while (offset < end) {
        const ssize_t n = ::pread(fd, buffer.data() + carry, std::min<uint64_t>(CHUNK, end - offset),
                                  static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        offset += static_cast<uint64_t>(n);
        const size_t len = carry + static_cast<size_t>(n);
        const char* p = buffer.data();
        const char* stop = p + len;
        while (const void* hit = memmem(p, stop - p, SEPARATOR_MARK.data(), SEPARATOR_MARK.size())) {
            ++count;
            p = static_cast<const char*>(hit) + SEPARATOR_MARK.size();
        }
        const size_t keep = std::min(len, SEPARATOR_MARK.size() - 1);
        const size_t from = std::max(static_cast<size_t>(p - buffer.data()), len - keep);
        std::memmove(buffer.data(), buffer.data() + from, len - from);
        carry = len - from;
    }
    return count;
}

// The offset of the first separator line that starts at or after pos; the end when none does.
uint64_t separator_at_or_after(int fd, uint64_t pos, uint64_t size) {
    if (pos == 0) return 0;
    constexpr size_t CHUNK = 1 << 16;
    std::string buffer(CHUNK, '\0');
    uint64_t offset = pos - 1;  // the line feed before a separator at pos
    while (offset < size) {
        const ssize_t n = ::pread(fd, buffer.data(), CHUNK, static_cast<off_t>(offset));
        if (n <= 0) return size;
        const void* hit =
            memmem(buffer.data(), static_cast<size_t>(n), SEPARATOR_MARK.data(), SEPARATOR_MARK.size());
        if (hit) return offset + (static_cast<const char*>(hit) - buffer.data()) + 1;
        if (static_cast<size_t>(n) < SEPARATOR_MARK.size()) return size;
        offset += static_cast<uint64_t>(n) - (SEPARATOR_MARK.size() - 1);
    }
    return size;
}

// A large archive is read in parts side by side, each a run of whole messages.
constexpr uint64_t BYTES_PER_PART = 8ull << 20;

struct Filters {
    std::vector<std::string> allowed, exclude;
    std::string sender;
};

struct PartResult {
    std::string text;
    int matched = 0, body_skipped = 0;
    std::vector<std::string> debug_lines;  // held back for parts after the first, to keep their order
    int read_error = 0;
};

// A message of one part needs no MIME tree: its content type and transfer
// encoding come from the header block, and gmime's decoder undoes the encoding.
// Multipart and attached messages go through the parser (nullopt here).
std::optional<std::string> single_part_body(std::string_view msg, const HeaderBlock& h) {
    const std::string type_text = effective_content_type(h.content_type.value_or("text/plain"));
    const std::string media = txt::ascii_lower(txt::strip(type_text.substr(0, type_text.find('/'))));
    if (media == "multipart" || media == "message") return std::nullopt;
    GMimeContentType* type = g_mime_content_type_parse(nullptr, type_text.c_str());
    if (!type) return std::nullopt;
    Ref<GMimeContentType> owned(type);
    if (!g_mime_content_type_is_type(type, "text", "plain")) return std::string();
    const std::string_view content = msg.substr(std::min(h.body_start, msg.size()));
    std::string bytes;
    const GMimeContentEncoding encoding =
        h.transfer_encoding ? g_mime_content_encoding_from_string(txt::strip(*h.transfer_encoding).c_str())
                            : GMIME_CONTENT_ENCODING_DEFAULT;
    if (encoding == GMIME_CONTENT_ENCODING_UUENCODE) return std::nullopt;  // its "begin" line is the parser's
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
        GMimeEncoding state;
        g_mime_encoding_init_decode(&state, encoding);
        bytes.resize(g_mime_encoding_outlen(&state, content.size()) + 16);
        const size_t n = g_mime_encoding_flush(&state, content.data(), content.size(), bytes.data());
        bytes.resize(n);
    } else {
        bytes.assign(content);
    }
    const char* charset = g_mime_content_type_get_parameter(type, "charset");
    const std::optional<std::string> text = to_utf8(bytes, charset ? charset : "utf-8");
    return tidy_lines(text ? *text : std::string());
}

std::string parsed_body(std::string_view bytes) {
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    return get_body(message.get());
}

// The body of one message. Where no empty line ends the header block, one is
// put where the body starts, so that the parser reads the same block.
std::string body_of(std::string_view msg, const HeaderBlock& h) {
    if (std::optional<std::string> body = single_part_body(msg, h)) return std::move(*body);
    if (h.blank_line) return parsed_body(msg);
    std::string normalised;
    normalised.reserve(msg.size() + 1);
    normalised.append(msg.substr(0, h.body_start));
    normalised += '\n';
    normalised.append(msg.substr(h.body_start));
    return parsed_body(normalised);
}

void read_part(const std::string& path, uint64_t start, uint64_t end, int first_index, const Filters& f,
               std::atomic<int>& scanned, bool live_debug, PartResult& out) {
    MboxReader reader(path, start, end);
    std::string msg;
    int index = first_index;
    auto debug = [&](std::string line) {
        if (live_debug) {
            support::log_line(line);
        } else {
            out.debug_lines.push_back(std::move(line));
        }
    };
    while (reader.next(msg)) {
        ++index;
        const int count = ++scanned;
        if (count % PROGRESS_EVERY == 0) support::log_line("  ...scanned " + std::to_string(count) + "...");
        const bool show = index <= DEBUG_MESSAGES;
        const HeaderBlock h = scan_headers(msg);
        const std::string labels_text = clean_utf8(h.labels.value_or(""));
        std::vector<std::string> msg_labels;
        if (!labels_text.empty()) {
            for (const std::string& piece : txt::split(labels_text, ","))
                msg_labels.push_back(txt::lower(txt::strip(piece)));
        }
        if (show) debug("  [Debug #" + std::to_string(index) + "] Labels: " + python_list(msg_labels));
        auto verdict = [&](const char* v) {
            if (show) debug(std::string("    ") + v);
        };
        if (any_of_in(f.exclude, msg_labels)) {
            verdict("-> Skipped (Excluded Label)");
            continue;
        }
        if (!f.allowed.empty() && !any_of_in(f.allowed, msg_labels)) {
            verdict("-> Skipped (Label Mismatch)");
            continue;
        }
        const std::string sender = txt::lower(_decode_header(clean_utf8(h.from.value_or(""))));
        if (!f.sender.empty() && sender.find(f.sender) == std::string::npos) {
            verdict("-> Skipped (Sender Filter)");
            continue;
        }
        const EmailTextRecord record{sender, labels_text, body_of(msg, h)};
        if (txt::length(record.body) >= MIN_BODY_CHARS) {
            if (!out.text.empty()) out.text += "\n\n";
            out.text += record.text();
            ++out.matched;
            verdict("-> MATCHED");
        } else {
            ++out.body_skipped;
            verdict("-> Skipped (Empty/Short Body)");
        }
    }
    out.read_error = reader.error();
}

}  // namespace

std::string EmailTextRecord::text() const {
    std::string out;
    out.reserve(sender.size() + labels.size() + body.size() + 64);
    out += "From: ";
    out += sender;
    out += "\nLabels: ";
    out += labels;
    out += "\nBody:\n";
    out += body;
    out += '\n';
    out.append(30, '=');
    return out;
}

std::vector<std::string> default_exclude_labels() {
    return {"trash", "spam", "category social", "category promotions"};
}

std::string _decode_header(std::string_view header) {
    if (header.empty()) return "";
    if (header.find("=?") == std::string_view::npos) return std::string(header);
    std::optional<std::string> decoded = decode_header_pieces(header);
    return decoded ? *decoded : std::string(header);
}

std::string get_body(GMimeMessage* message) {
    if (!message) return "";
    GMimeObject* root = g_mime_message_get_mime_part(message);
    if (!root) return "";
    std::string body;
    if (GMIME_IS_PART(root)) {
        // A message of one part: its text, whatever its disposition says.
        if (is_text_plain(root)) {
            if (auto text = part_text(GMIME_PART(root))) body = std::move(*text);
        }
    } else {
        collect_text(root, body);  // multipart, or a message that is itself an attached message
    }
    return tidy_lines(body);
}

std::string get_message_body(std::string_view message_bytes) {
    ensure_gmime();
    return body_of(message_bytes, scan_headers(message_bytes));
}

std::optional<std::string> get_raw_sender(std::string_view message_bytes) {
    std::optional<std::string> from = scan_headers(message_bytes).from;
    if (from) *from = clean_utf8(*from);
    return from;
}

MboxImportResult process_mbox_filtered(const std::string& mbox_filepath,
                                       const std::optional<MboxFilterOptions>& options) {
    ensure_gmime();
    support::log_line("  [Importer] Parsing MBOX: " + mbox_filepath);
    auto fail = [](const std::string& e) {
        support::log_line("  [Importer] Error during parsing: " + e);
        return MboxImportResult{"Error: " + e, 0};
    };
    try {
        const MboxFilterOptions opts = options.value_or(MboxFilterOptions{});
        const Filters filters{lowered(opts.allowed_labels),
                              lowered(opts.exclude_labels.value_or(default_exclude_labels())),
                              txt::lower(opts.sender_contains)};

        const int fd = ::open(mbox_filepath.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return fail(std::string(std::strerror(errno)) + ": '" + mbox_filepath + "'");
        struct stat st {};
        if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
            const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
            ::close(fd);
            return fail(std::string(std::strerror(e)) + ": '" + mbox_filepath + "'");
        }
        const uint64_t size = static_cast<uint64_t>(st.st_size);
        const size_t parts = static_cast<size_t>(
            std::clamp<uint64_t>(size / BYTES_PER_PART, 1, std::max<size_t>(1, support::loader_threads())));
        std::vector<uint64_t> bounds = {0};
        for (size_t k = 1; k < parts; ++k)
            bounds.push_back(std::max(bounds.back(), separator_at_or_after(fd, size * k / parts, size)));
        bounds.push_back(size);

        std::vector<size_t> counts(parts, 0);
        std::vector<int> errors(parts, 0);
        support::run_parallel(parts, [&](size_t k) {
            counts[k] = count_messages(fd, bounds[k], bounds[k + 1], errors[k]).value_or(0);
        });
        ::close(fd);
        for (int e : errors) {
            if (e) return fail(std::string(std::strerror(e)) + ": '" + mbox_filepath + "'");
        }
        size_t total = 0;
        std::vector<int> first_index;
        for (size_t c : counts) {
            first_index.push_back(static_cast<int>(total));
            total += c;
        }
        support::log_line("  [Importer] Scanning " + std::to_string(total) + " messages...");
        support::log_line("  [Importer] Filters -> Allowed: " + python_set(filters.allowed) + " | Exclude: " +
                          python_set(filters.exclude) + " | Sender: '" + filters.sender + "'");

        std::atomic<int> scanned{0};
        std::vector<PartResult> results(parts);
        support::run_parallel(parts, [&](size_t k) {
            read_part(mbox_filepath, bounds[k], bounds[k + 1], first_index[k], filters, scanned, k == 0,
                      results[k]);
        });
        std::string text;
        int match_count = 0, body_skip_count = 0;
        for (PartResult& r : results) {
            if (r.read_error)
                return fail(std::string(std::strerror(r.read_error)) + ": '" + mbox_filepath + "'");
            for (const std::string& line : r.debug_lines) support::log_line(line);
            if (text.empty()) {
                text = std::move(r.text);  // no copy of the largest piece
            } else if (!r.text.empty()) {
                text += "\n\n";
                text += r.text;
            }
            match_count += r.matched;
            body_skip_count += r.body_skipped;
            r.text = std::string();
        }
        support::log_line("  [Importer] Finished. Matched " + std::to_string(match_count) +
                          ". Skipped due to body length: " + std::to_string(body_skip_count));
        return {std::move(text), match_count};
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

std::vector<std::string> extract_unique_labels(const std::string& mbox_filepath) {
    try {
        LineReader reader(mbox_filepath);
        if (!reader.is_open()) return {};
        std::set<std::string> labels;
        auto add = [&](const std::string& value) {
            if (value.empty()) return;
            for (const std::string& piece : txt::split(clean_utf8(value), ","))
                labels.insert(txt::strip(piece));
        };
        int index = -1;
        bool in_headers = false;
        bool found = false;                // the message's first labels header was seen
        std::optional<std::string> value;  // the labels header being read, until its last folded line
        std::string_view line;
        while (reader.next(line)) {
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (is_separator(line)) {
                if (value) add(*value);
                value.reset();
                if (index == LABEL_SCAN_LAST_INDEX) break;
                ++index;
                in_headers = true;
                found = false;
                continue;
            }
            if (!in_headers) continue;  // a body: nothing to read until the next separator
            if (is_continuation(line)) {
                if (value) *value += line;
                continue;
            }
            if (value) add(*value);
            value.reset();
            const std::optional<std::string_view> name = header_name(line);
            if (!name) {
                in_headers = false;
                continue;
            }
            if (!found && txt::ascii_iequals(*name, LABELS_HEADER)) {
                found = true;
                value = unfold(line.substr(name->size() + 1));
            }
        }
        if (value) add(*value);
        if (reader.error()) return {};
        return {labels.begin(), labels.end()};
    } catch (const std::exception&) {
        return {};
    }
}

}  // namespace connectors
