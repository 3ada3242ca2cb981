#include "connectors/takeout_importer.h"

#include "support/base64.h"
#include "support/log.h"
#include "support/text.h"

#include <gmime/gmime.h>

#include <fcntl.h>
#include <iconv.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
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

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (g_ascii_tolower(a[i]) != g_ascii_tolower(b[i])) return false;
    }
    return true;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = g_ascii_tolower(c);
    return out;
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
    return txt::drop_invalid_utf8(unfold(raw ? raw : ""));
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
    const std::string name = ascii_lower(txt::strip(charset));
    if (name.empty() || name == "utf-8" || name == "utf8") return txt::drop_invalid_utf8(bytes);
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
    return txt::drop_invalid_utf8(out);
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
    w.charset = ascii_lower(h.substr(pos + 2, q1 - pos - 2));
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

// Every line trimmed, empty ones dropped, joined by line feeds.
std::string tidy_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const std::string& line : txt::splitlines(text)) {
        std::string trimmed = txt::strip(line);
        if (trimmed.empty()) continue;
        if (!out.empty()) out += '\n';
        out += trimmed;
    }
    return out;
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
    const char* charset = g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset");
    return to_utf8(bytes, charset ? charset : "utf-8");
}

bool is_text_plain(GMimeObject* object) {
    GMimeContentType* type = g_mime_object_get_content_type(object);
    return type && g_mime_content_type_is_type(type, "text", "plain");
}

void collect_text(GMimeObject* object, std::string& body) {
    if (GMIME_IS_MESSAGE_PART(object)) return;  // an attached message, with all it holds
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

// Reads a file through one fixed buffer, line by line, so that memory stays the
// same whatever the file's size (a line longer than the buffer grows it).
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

bool is_separator(std::string_view line) {
    return line.size() >= 5 && std::memcmp(line.data(), "From ", 5) == 0;
}

// The number of messages: lines that begin with "From ".
std::optional<size_t> count_messages(const std::string& path, std::string& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    constexpr size_t CHUNK = 1 << 20;
    constexpr std::string_view MARK = "\nFrom ";
    std::string buffer(CHUNK + MARK.size(), '\0');
    buffer[0] = '\n';  // the file's first line counts like one after a line feed
    size_t carry = 1;
    size_t count = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data() + carry, CHUNK);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        const size_t len = carry + static_cast<size_t>(n);
        const char* p = buffer.data();
        const char* end = p + len;
        while (const void* hit = memmem(p, end - p, MARK.data(), MARK.size())) {
            ++count;
            p = static_cast<const char*>(hit) + MARK.size();
        }
        // Keep a tail that could start a mark cut by the chunk's end.
        const size_t keep = std::min(len, MARK.size() - 1);
        const size_t from = std::max(static_cast<size_t>(p - buffer.data()), len - keep);
        std::memmove(buffer.data(), buffer.data() + from, len - from);
        carry = len - from;
    }
    ::close(fd);
    return count;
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

std::string join_records(const std::vector<EmailTextRecord>& records) {
    std::string out;
    for (const EmailTextRecord& r : records) {
        if (!out.empty()) out += "\n\n";
        out += r.text();
    }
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
    if (GMIME_IS_MULTIPART(root)) {
        collect_text(root, body);
    } else if (GMIME_IS_PART(root) && is_text_plain(root)) {
        if (auto text = part_text(GMIME_PART(root))) body = std::move(*text);
    }
    return tidy_lines(body);
}

std::string get_message_body(std::string_view message_bytes) {
    ensure_gmime();
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(message_bytes.data(), message_bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
    return get_body(message.get());
}

MboxImportResult process_mbox_filtered(const std::string& mbox_filepath,
                                       const std::optional<MboxFilterOptions>& options) {
    ensure_gmime();
    const MboxFilterOptions opts = options.value_or(MboxFilterOptions{});
    const std::vector<std::string> allowed = lowered(opts.allowed_labels);
    const std::vector<std::string> exclude = lowered(opts.exclude_labels.value_or(default_exclude_labels()));
    const std::string sender_filter = txt::lower(opts.sender_contains);

    support::log_line("  [Importer] Parsing MBOX: " + mbox_filepath);
    auto fail = [](const std::string& e) {
        support::log_line("  [Importer] Error during parsing: " + e);
        return MboxImportResult{"Error: " + e, 0};
    };

    std::string error;
    const std::optional<size_t> total = count_messages(mbox_filepath, error);
    if (!total) return fail(error + ": '" + mbox_filepath + "'");
    support::log_line("  [Importer] Scanning " + std::to_string(*total) + " messages...");
    support::log_line("  [Importer] Filters -> Allowed: " + python_set(allowed) +
                      " | Exclude: " + python_set(exclude) + " | Sender: '" + sender_filter + "'");

    const int fd = ::open(mbox_filepath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(std::string(std::strerror(errno)) + ": '" + mbox_filepath + "'");
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    Ref<GMimeStream> stream(g_mime_stream_fs_new(fd));  // owns fd from here on
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MBOX);
    // Parts are decoded straight away, so they need not point back into the file.
    g_mime_parser_set_persist_stream(parser.get(), FALSE);

    std::string text;
    int match_count = 0;
    int body_skip_count = 0;
    int scan_count = 0;
    while (!g_mime_parser_eos(parser.get())) {
        Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
        if (!message) break;
        ++scan_count;
        if (scan_count % PROGRESS_EVERY == 0)
            support::log_line("  ...scanned " + std::to_string(scan_count) + "...");
        const bool debug = scan_count <= DEBUG_MESSAGES;
        GMimeObject* object = GMIME_OBJECT(message.get());

        const std::string labels_text = raw_header(object, LABELS_HEADER).value_or("");
        std::vector<std::string> msg_labels;
        if (!labels_text.empty()) {
            for (const std::string& piece : txt::split(labels_text, ","))
                msg_labels.push_back(txt::lower(txt::strip(piece)));
        }
        if (debug)
            support::log_line("  [Debug #" + std::to_string(scan_count) +
                              "] Labels: " + python_list(msg_labels));
        auto verdict = [&](const char* v) {
            if (debug) support::log_line(std::string("    ") + v);
        };
        if (any_of_in(exclude, msg_labels)) {
            verdict("-> Skipped (Excluded Label)");
            continue;
        }
        if (!allowed.empty() && !any_of_in(allowed, msg_labels)) {
            verdict("-> Skipped (Label Mismatch)");
            continue;
        }
        const std::string sender = txt::lower(_decode_header(raw_header(object, "From").value_or("")));
        if (!sender_filter.empty() && sender.find(sender_filter) == std::string::npos) {
            verdict("-> Skipped (Sender Filter)");
            continue;
        }
        EmailTextRecord record{sender, labels_text, get_body(message.get())};
        if (txt::length(record.body) >= MIN_BODY_CHARS) {
            if (!text.empty()) text += "\n\n";
            text += record.text();
            ++match_count;
            verdict("-> MATCHED");
        } else {
            ++body_skip_count;
            verdict("-> Skipped (Empty/Short Body)");
        }
    }
    support::log_line("  [Importer] Finished. Matched " + std::to_string(match_count) +
                      ". Skipped due to body length: " + std::to_string(body_skip_count));
    return {std::move(text), match_count};
}

std::vector<std::string> extract_unique_labels(const std::string& mbox_filepath) {
    LineReader reader(mbox_filepath);
    if (!reader.is_open()) return {};
    std::set<std::string> labels;
    auto add = [&](const std::string& value) {
        if (value.empty()) return;
        for (const std::string& piece : txt::split(txt::drop_invalid_utf8(value), ","))
            labels.insert(txt::strip(piece));
    };
    constexpr std::string_view NAME = "x-gmail-labels:";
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
        if (!in_headers) continue;
        if (value && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            *value += line;
            continue;
        }
        if (value) {
            add(*value);
            value.reset();
        }
        if (line.empty()) {
            in_headers = false;  // the body follows: nothing more to read until the next separator
            continue;
        }
        if (!found && line.size() >= NAME.size() && iequals(line.substr(0, NAME.size()), NAME)) {
            found = true;
            value = unfold(line.substr(NAME.size()));
        }
    }
    if (value) add(*value);
    if (reader.error()) return {};
    return {labels.begin(), labels.end()};
}

}  // namespace connectors
