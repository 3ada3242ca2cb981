// Runs Python-style regular expressions on PCRE2, whose header needs the code unit width defined
// before it is included. A pattern is first rewritten where the two syntaxes differ, then compiled
// into a shared Impl that copies of a Regex point to. Each operation puts a short-lived Runner
// over that code and one subject; the Runner turns PCRE2's offsets into Match objects and, for
// scans, steps from one match to the next. Match contexts belong to threads, while the limits they
// apply are process-wide atomics.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "support/regex.h"

#include <pcre2.h>

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "support/log.h"
#include "support/text.h"

namespace support {

namespace {

constexpr size_t NPOS = static_cast<size_t>(-1);
constexpr size_t LOGGED_PATTERN_CHARS = 60;

// Both limits are read again before each match, so a change reaches threads that are already
// running from their next match on. Relaxed order is enough because no other data depends on them.
std::atomic<uint32_t> g_match_limit{1'000'000};
std::atomic<uint32_t> g_depth_limit{10'000};

// The caller owns the returned code, which is null when the pattern does not compile; error and
// offset may be null. LF is set as the only newline so that '.', '^' and '$' treat "\r" as an
// ordinary character, as Python does.
pcre2_code* compile_code(const std::string& pattern, uint32_t options, int* error, PCRE2_SIZE* offset) {
    pcre2_compile_context* cc = pcre2_compile_context_create(nullptr);
    if (cc) pcre2_set_newline(cc, PCRE2_NEWLINE_LF);
    int code = 0;
    PCRE2_SIZE at = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &at, cc);
    pcre2_compile_context_free(cc);
    if (error) *error = code;
    if (offset) *offset = at;
    // Without the JIT the interpreter runs the same pattern, only slower.
    if (compiled) pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return compiled;
}

// Owns the main code and both anchored variants. Copying is disabled because the destructor frees
// them, so a second owner would free them again.
struct Compiled {
    pcre2_code* code = nullptr;
    uint32_t captures = 0;
    std::vector<std::string> names;  // index -> name, "" when unnamed
    std::string logged_pattern;
    // Kept together with options so that anchored() can compile the same pattern again later.
    std::string translated;
    uint32_t options = 0;

    Compiled() = default;
    Compiled(const Compiled&) = delete;
    Compiled& operator=(const Compiled&) = delete;
    ~Compiled() {
        pcre2_code_free(code);
        // A variant that was never requested, or failed to compile, is still null here, which
        // pcre2_code_free accepts.
        for (Variant& v : variants) pcre2_code_free(v.code);
    }

    // The JIT ignores anchoring options given at match time and PCRE2 then falls
    // back to the interpreter, whose depth limit a long subject soon reaches; so
    // match() and fullmatch() get their own anchored (JIT-compiled) code, built
    // on first use.
    const pcre2_code* anchored(bool to_end) const {
        Variant& v = variants[to_end ? 1 : 0];
        // Threads that share a Regex may arrive here together: one compiles while the others wait.
        // A failed compile leaves the code null and is not tried again; match() and fullmatch()
        // then use the main code with anchoring options.
        std::call_once(v.once, [&] {
            const uint32_t extra = PCRE2_ANCHORED | (to_end ? PCRE2_ENDANCHORED : 0);
            v.code = compile_code(translated, options | extra, nullptr, nullptr);
        });
        return v.code;
    }

  private:
    struct Variant {
        std::once_flag once;
        pcre2_code* code = nullptr;
    };
    // Mutable because the variants are filled in through a const, shared Impl.
    mutable Variant variants[2];
};

// One match context and JIT stack per thread: the compiled code is shared
// read-only, everything a match writes stays with its caller's thread.
struct ThreadContext {
    pcre2_match_context* context = pcre2_match_context_create(nullptr);
    // Starts at 32 KiB and may grow to 16 MiB, which lets deeper backtracking finish than PCRE2's
    // small default JIT stack would.
    pcre2_jit_stack* jit_stack = pcre2_jit_stack_create(32 * 1024, 16 * 1024 * 1024, nullptr);

    ThreadContext() {
        // With a null callback PCRE2 uses the last argument itself as the stack. If either
        // allocation failed, matching goes on with the default stack.
        if (context && jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    }
    ~ThreadContext() {
        pcre2_match_context_free(context);
        pcre2_jit_stack_free(jit_stack);
    }
};

pcre2_match_context* match_context() {
    // Created on a thread's first match and freed when that thread ends. A null context is passed
    // on as it is, and PCRE2 then applies its built-in defaults.
    thread_local ThreadContext tc;
    if (tc.context) {
        pcre2_set_match_limit(tc.context, g_match_limit.load(std::memory_order_relaxed));
        pcre2_set_depth_limit(tc.context, g_depth_limit.load(std::memory_order_relaxed));
    }
    return tc.context;
}

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Python's \s is str.isspace(); PCRE2's lacks U+001C..U+001F and has U+180E.
constexpr std::string_view PYTHON_SPACE =
    "\\t-\\r\\x1c-\\x20\\x85\\xa0\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}\\x{3000}";

// Rewrites the few Python `re` spellings that PCRE2 reads differently:
// \Z (end of subject, PCRE2's \z), \s and \S, \uXXXX and \UXXXXXXXX, and {,n}.
// (\S inside a class keeps PCRE2's meaning.)
std::string translate_python_syntax(std::string_view p) {
    std::string out;
    out.reserve(p.size() + 8);
    // Tracks whether i is inside [...], where \Z, \S, '{' and a second '[' are treated
    // differently.
    bool in_class = false;
    for (size_t i = 0; i < p.size(); ++i) {
        const char c = p[i];
        if (c == '\\' && i + 1 < p.size()) {
            const char e = p[i + 1];
            const size_t digits = e == 'u' ? 4 : e == 'U' ? 8 : 0;
            if (digits && i + 2 + digits <= p.size()) {
                bool all_hex = true;
                for (size_t k = 0; k < digits; ++k) all_hex = all_hex && is_hex(p[i + 2 + k]);
                if (all_hex) {
                    out += "\\x{";
                    out += p.substr(i + 2, digits);
                    out += '}';
                    // Stops on the last hex digit; the loop's own increment then moves past it.
                    i += 1 + digits;
                    continue;
                }
            }
            if (e == 'Z' && !in_class) {
                out += "\\z";
            } else if (e == 's' || (e == 'S' && !in_class)) {
                // Outside a class the space set needs its own brackets; inside one its members are
                // spliced into the class already open, so [\s,] becomes one class with the comma
                // in it.
                if (!in_class) out += e == 's' ? "[" : "[^";
                out += PYTHON_SPACE;
                if (!in_class) out += ']';
            } else {
                out += c;
                out += e;
            }
            ++i;
            continue;
        }
        if (in_class) {
            // PCRE2 reads POSIX classes such as [:alpha:] inside a class.
            const size_t posix_end = c == '[' && i + 1 < p.size() && p[i + 1] == ':' ? p.find(":]", i + 2)
                                                                                     : std::string_view::npos;
            // The whole name is copied in one step; otherwise the ']' of [:alpha:] would be taken
            // for the end of the outer class.
            if (posix_end != std::string_view::npos) {
                out += p.substr(i, posix_end + 2 - i);
                i = posix_end + 1;
                continue;
            }
            if (c == ']') in_class = false;
            out += c;
            continue;
        }
        if (c == '[') {
            in_class = true;
            out += c;
            // A ']' right after '[' or '[^' is a member, not the end.
            if (i + 1 < p.size() && p[i + 1] == '^') out += p[++i];
            if (i + 1 < p.size() && p[i + 1] == ']') out += p[++i];
            continue;
        }
        if (c == '{' && i + 2 < p.size() && p[i + 1] == ',' && is_digit(p[i + 2])) {
            // Only a complete {,n} is rewritten: {,3} becomes {0,3}, while {,3x has no closing
            // brace after its digits and stays as written.
            size_t j = i + 2;
            while (j < p.size() && is_digit(p[j])) ++j;
            if (j < p.size() && p[j] == '}') {
                out += "{0";
                continue;  // the ',' and the digits follow as they are
            }
        }
        out += c;
    }
    return out;
}

// Runs one pattern over one subject; a match that hits a limit ends the run
// (logged once) and every later call reports no match.
class Runner {
  public:
    // Keeps a reference to compiled and a view of subject, so both must outlive the Runner. A null
    // code selects the main, unanchored code. The match data is sized from this->code, which is
    // initialised first because it is declared before data.
    Runner(const Compiled& compiled, std::string_view subject, const pcre2_code* code = nullptr)
        : compiled(compiled),
          code(code ? code : compiled.code),
          subject(subject),
          data(pcre2_match_data_create_from_pattern(this->code, nullptr)) {}
    ~Runner() { pcre2_match_data_free(data); }
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;

    std::optional<Regex::Match> run(size_t pos, uint32_t options) {
        // pos equal to the subject size is allowed, since an empty match or '$' can still succeed
        // at the very end.
        if (stopped || !data || pos > subject.size()) return std::nullopt;
        // PCRE2 wants a non-null pointer even for an empty subject.
        const auto* ptr = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : "");
        const int rc = pcre2_match(code, ptr, subject.size(), pos, options, data, match_context());
        if (rc < 0) {
            // Any error other than a plain mismatch ends this Runner for good, so a scan cannot
            // run into the same costly failure again and again.
            if (rc != PCRE2_ERROR_NOMATCH) stop(rc);
            return std::nullopt;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
        Regex::Match m;
        m.subject = subject;
        // The names are copied into the Match, so it can outlive the Regex; the subject is only
        // viewed.
        m.group_names = compiled.names;
        // Every group gets an entry, including those that took no part, so spans.size() is always
        // captures + 1 and callers can index by group number.
        m.spans.resize(compiled.captures + 1, {NPOS, NPOS});
        const uint32_t pairs = std::min<uint32_t>(pcre2_get_ovector_count(data), compiled.captures + 1);
        for (uint32_t k = 0; k < pairs; ++k) {
            if (ov[2 * k] != PCRE2_UNSET) m.spans[k] = {ov[2 * k], ov[2 * k + 1]};
        }
        return m;
    }

    // Python's iteration: after an empty match the next one may not be empty
    // at the same place, which moves the search on by one code point.
    template <typename Fn>
    void for_each(Fn&& fn, int count = 0) {
        // A count of zero or less means no limit. Every step searches the full subject from pos,
        // so lookbehind and \b still see the text before it.
        size_t pos = 0;
        uint32_t options = 0;
        int found = 0;
        while (count <= 0 || found < count) {
            std::optional<Regex::Match> m = run(pos, options);
            if (!m) break;
            ++found;
            const size_t s = m->start();
            const size_t e = m->end();
            fn(*m);
            // Ends the scan rather than move backwards, which could repeat the same matches
            // forever.
            if (e < pos) break;
            // For a* over "baac" the matches are 0-0, 1-3, 3-3 and 4-4: the empty match at 0 bars
            // another empty one there, so the search moves on to "aa"; after that non-empty match
            // an empty one at 3 is allowed again. Without the option the scan would find 0-0
            // endlessly.
            options = e == s ? PCRE2_NOTEMPTY_ATSTART : 0;
            pos = e;
        }
    }

    bool limit_hit() const { return hit; }

  private:
    void stop(int rc) {
        // Makes run() return early from now on, which is also what keeps the log to one line per
        // Runner.
        stopped = true;
        if (rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
            rc == PCRE2_ERROR_JIT_STACKLIMIT) {
            // Set for resource limits only; other match errors stop the run without a log line and
            // leave limit_hit() false.
            hit = true;
            log_line("[Regex] Pattern '" + compiled.logged_pattern +
                     "' hit its match limit; treated as no match");
        }
    }

    const Compiled& compiled;
    const pcre2_code* code;
    std::string_view subject;
    pcre2_match_data* data;
    bool stopped = false;
    bool hit = false;
};

// A parsed re.sub template: literal text with group references between.
struct TemplatePiece {
    // The literal is written before the group, and -1 means no group follows: "a\1b" becomes {"a",
    // 1} and {"b", -1}.
    std::string literal;
    int group = -1;
};

// Accepts a number or a name and returns -1 for anything the pattern does not define. Zero is
// valid and means the whole match.
int group_index(const Compiled& compiled, std::string_view name) {
    if (name.empty()) return -1;
    bool numeric = true;
    for (char c : name) numeric = numeric && is_digit(c);
    if (numeric) {
        // Nine digits always fit an int, so std::stoi cannot throw for a long number.
        if (name.size() > 9) return -1;
        const int n = std::stoi(std::string(name));
        return n <= static_cast<int>(compiled.captures) ? n : -1;
    }
    // Starts at 1 because entry 0 stands for the whole match, which has no name.
    for (size_t k = 1; k < compiled.names.size(); ++k)
        if (compiled.names[k] == name) return static_cast<int>(k);
    return -1;
}

bool is_octal(char c) {
    return c >= '0' && c <= '7';
}

// Python's template rules; what Python rejects (unknown letter escapes, bad
// group references) is kept as literal text instead.
std::vector<TemplatePiece> parse_template(const Compiled& compiled, std::string_view t) {
    // One piece exists from the start, so pieces.back() is valid even for an empty template.
    std::vector<TemplatePiece> pieces(1);
    auto literal = [&](std::string_view text) { pieces.back().literal += text; };
    // Closes the current piece with its group and opens a new one for the text that follows.
    auto group = [&](int g) {
        pieces.back().group = g;
        pieces.emplace_back();
    };
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        // A lone backslash at the end has nothing to escape and is kept as a character.
        if (c != '\\' || i + 1 == t.size()) {
            pieces.back().literal += c;
            continue;
        }
        const char e = t[i + 1];
        if (e == 'g') {
            const size_t close = t.find('>', i + 2);
            if (i + 2 < t.size() && t[i + 2] == '<' && close != std::string_view::npos) {
                // The name lies between '<' and '>'. If it is unknown or the form is incomplete,
                // only \g is written here and the loop copies the rest as ordinary text.
                const int g = group_index(compiled, t.substr(i + 3, close - i - 3));
                if (g >= 0) {
                    group(g);
                    i = close;
                    continue;
                }
            }
            literal("\\g");
            ++i;
        } else if (e == '0') {
            // \0 takes up to two more octal digits: \012 gives 8 + 2 = 10, a newline, and \0 alone
            // gives a NUL character.
            size_t j = i + 2;
            unsigned value = 0;
            while (j < t.size() && j < i + 4 && is_octal(t[j])) value = value * 8 + (t[j++] - '0');
            text::append_utf8(pieces.back().literal, value);
            i = j - 1;
        } else if (is_digit(e)) {
            // Three octal digits are a character code and must be tested before group references:
            // \101 is 64 + 0 + 1 = 65, the letter A, not group 10 followed by "1".
            if (i + 3 < t.size() && is_octal(e) && is_octal(t[i + 2]) && is_octal(t[i + 3])) {
                const unsigned value = (e - '0') * 64 + (t[i + 2] - '0') * 8 + (t[i + 3] - '0');
                text::append_utf8(pieces.back().literal, value);
                i += 3;
                continue;
            }
            // Two digits are taken together when present, so \12 means group 12 even if only group
            // 1 exists; it then stays as the text \12. \g<1>2 expresses the other reading.
            const size_t digits = i + 2 < t.size() && is_digit(t[i + 2]) ? 2 : 1;
            const int g = group_index(compiled, t.substr(i + 1, digits));
            if (g >= 0)
                group(g);
            else
                literal(t.substr(i, digits + 1));
            i += digits;
        } else {
            switch (e) {
                case 'a':
                    literal("\a");
                    break;
                case 'b':
                    literal("\b");
                    break;
                case 'f':
                    literal("\f");
                    break;
                case 'n':
                    literal("\n");
                    break;
                case 'r':
                    literal("\r");
                    break;
                case 't':
                    literal("\t");
                    break;
                case 'v':
                    literal("\v");
                    break;
                case '\\':
                    literal("\\");
                    break;
                default:
                    // Both bytes are kept. If the second begins a multi-byte character, its
                    // remaining bytes are copied by the following rounds.
                    literal(t.substr(i, 2));
                    break;
            }
            ++i;
        }
    }
    return pieces;
}

// A group that took no part adds nothing. Reading the span directly avoids building a temporary
// string for each reference.
void append_group(std::string& out, const Regex::Match& m, size_t g) {
    if (m.matched(g)) out += m.subject.substr(m.spans[g].first, m.spans[g].second - m.spans[g].first);
}

}  // namespace

// Completes the private nested type by inheritance, so that the helpers above can work on a plain
// Compiled without access to Regex.
struct Regex::Impl : Compiled {};

// ---- Match ----

bool Regex::Match::matched(size_t index) const {
    return index < spans.size() && spans[index].first != NPOS;
}

std::string Regex::Match::group(size_t index) const {
    if (!matched(index)) return {};
    return std::string(subject.substr(spans[index].first, spans[index].second - spans[index].first));
}

std::string Regex::Match::group(std::string_view name) const {
    // Unnamed groups are stored as "", so without this check an empty name would find the whole
    // match.
    if (name.empty()) return {};
    for (size_t k = 0; k < group_names.size(); ++k)
        if (group_names[k] == name) return group(k);
    return {};
}

// ---- Regex ----

std::shared_ptr<const Regex::Impl> Regex::build(std::string_view pattern, unsigned flags,
                                                std::string* error) {
    // UCP makes \w, \d and \b follow Unicode properties, as Python does for str patterns.
    // MATCH_INVALID_UTF lets a subject with broken UTF-8 be searched instead of being refused with
    // an error.
    uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & IGNORECASE) options |= PCRE2_CASELESS;
    if (flags & MULTILINE) options |= PCRE2_MULTILINE;
    if (flags & DOTALL) options |= PCRE2_DOTALL;

    std::string translated = translate_python_syntax(pattern);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled = compile_code(translated, options, &code, &offset);
    if (!compiled) {
        if (error) {
            PCRE2_UCHAR buffer[256];
            // The offset reported with this message counts bytes in the translated pattern, which
            // may be longer than the one the caller passed.
            pcre2_get_error_message(code, buffer, sizeof buffer);
            *error =
                std::string(reinterpret_cast<const char*>(buffer)) + " at offset " + std::to_string(offset);
        }
        return nullptr;
    }
    auto impl = std::make_shared<Impl>();
    // From here on the Impl owns the code and frees it with the last Regex that shares it.
    impl->code = compiled;
    impl->translated = std::move(translated);
    impl->options = options;
    pcre2_pattern_info(compiled, PCRE2_INFO_CAPTURECOUNT, &impl->captures);
    // One extra entry for group 0, so that indexes equal group numbers.
    impl->names.resize(impl->captures + 1);
    uint32_t name_count = 0;
    uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(compiled, PCRE2_INFO_NAMECOUNT, &name_count);
    pcre2_pattern_info(compiled, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(compiled, PCRE2_INFO_NAMETABLE, &table);
    for (uint32_t k = 0; k < name_count && table; ++k) {
        PCRE2_SPTR entry = table + k * entry_size;
        // Each table entry holds the group number in two bytes, high byte first, then the
        // zero-terminated name: bytes 0, 1, "year" set names[1] to "year".
        const uint32_t number = (static_cast<uint32_t>(entry[0]) << 8) | entry[1];
        if (number < impl->names.size()) impl->names[number] = reinterpret_cast<const char*>(entry + 2);
    }
    // Taken from the caller's pattern, not the translated one, so that a log line shows the text
    // as it was written.
    impl->logged_pattern = text::slice(pattern, 0, LOGGED_PATTERN_CHARS);
    return impl;
}

Regex::Regex(std::shared_ptr<const Impl> compiled, std::string pattern)
    : impl(std::move(compiled)), source(std::move(pattern)) {}

// source is set before build() runs, so the exception can quote the pattern.
Regex::Regex(std::string_view pattern, unsigned flags) : source(pattern) {
    std::string error;
    impl = build(pattern, flags, &error);
    if (!impl) throw std::invalid_argument("invalid pattern '" + source + "': " + error);
}

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags, std::string* error) {
    auto compiled = build(pattern, flags, error);
    if (!compiled) return std::nullopt;
    return Regex(std::move(compiled), std::string(pattern));
}

// Copies share one Impl. A moved-from Regex is left with a null impl, which is why the methods
// below test it before use.
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

size_t Regex::group_count() const {
    return impl ? impl->captures : 0;
}

std::optional<Regex::Match> Regex::search(std::string_view subject, size_t pos) const {
    if (!impl) return std::nullopt;
    // The Runner is gone after this statement, but the Match keeps its own offsets and needs only
    // the subject.
    return Runner(*impl, subject).run(pos, 0);
}

std::optional<Regex::Match> Regex::match(std::string_view subject, size_t pos) const {
    if (!impl) return std::nullopt;
    const pcre2_code* code = impl->anchored(false);
    // The anchored variant already carries its options; they are passed at match time only when it
    // could not be built.
    return Runner(*impl, subject, code).run(pos, code ? 0 : PCRE2_ANCHORED);
}

std::optional<Regex::Match> Regex::fullmatch(std::string_view subject) const {
    if (!impl) return std::nullopt;
    const pcre2_code* code = impl->anchored(true);
    return Runner(*impl, subject, code).run(0, code ? 0 : PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

std::vector<Regex::Match> Regex::find_all(std::string_view subject, bool* hit_limit) const {
    std::vector<Match> out;
    // Set before the early return, so the caller's variable is defined on every path.
    if (hit_limit) *hit_limit = false;
    if (!impl) return out;
    Runner runner(*impl, subject);
    runner.for_each([&](const Match& m) { out.push_back(m); });
    if (hit_limit) *hit_limit = runner.limit_hit();
    return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
    std::vector<std::string> out;
    if (!impl) return out;
    const size_t g = impl->captures > 0 ? 1 : 0;
    Runner(*impl, subject).for_each([&](const Match& m) { out.push_back(m.group(g)); });
    return out;
}

std::string Regex::sub(std::string_view subject, std::string_view replacement, int count) const {
    if (!impl) return std::string(subject);
    // The template is parsed once and its pieces are reused for each match.
    const std::vector<TemplatePiece> pieces = parse_template(*impl, replacement);
    return sub_fn(
        subject,
        [&](const Match& m) {
            std::string out;
            for (const TemplatePiece& p : pieces) {
                out += p.literal;
                if (p.group >= 0) append_group(out, m, static_cast<size_t>(p.group));
            }
            return out;
        },
        count);
}

std::string Regex::sub_fn(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                          int count) const {
    if (!impl) return std::string(subject);
    std::string out;
    // End of the previous match; the text from here to the next match is copied unchanged.
    // Replacing \d with "#" in "a1b2c" appends "a", "#", "b", "#" and finally the tail "c".
    size_t last = 0;
    Runner(*impl, subject)
        .for_each(
            [&](const Match& m) {
                out += subject.substr(last, m.start() - last);
                out += fn(m);
                last = m.end();
            },
            count);
    // Also covers a scan cut short by count or by a limit: the rest of the subject is kept as it
    // is.
    out += subject.substr(last);
    return out;
}

std::vector<std::string> Regex::split(std::string_view subject, int maxsplit) const {
    std::vector<std::string> out;
    if (!impl) return {std::string(subject)};
    size_t last = 0;
    Runner(*impl, subject)
        .for_each(
            [&](const Match& m) {
                // Adjacent matches and one at the very start give empty pieces: ",a" split at ","
                // is "" and "a". With maxsplit 1, "a,b,c" gives "a" and "b,c".
                out.emplace_back(subject.substr(last, m.start() - last));
                for (size_t g = 1; g < m.spans.size(); ++g) out.push_back(m.group(g));
                last = m.end();
            },
            maxsplit);
    out.emplace_back(subject.substr(last));
    return out;
}

void Regex::set_limits(uint32_t match_limit, uint32_t depth_limit) {
    // The two stores are separate, so a match starting in between may see the new match limit with
    // the old depth limit.
    g_match_limit.store(match_limit, std::memory_order_relaxed);
    g_depth_limit.store(depth_limit, std::memory_order_relaxed);
}

std::string Regex::escape(std::string_view text) {
    // Python 3.7+ escapes only the characters that can mean something in a pattern.
    static constexpr std::string_view SPECIAL = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
    std::string out;
    // Enough for the worst case, where every character gets a backslash.
    out.reserve(text.size() * 2);
    for (char c : text) {
        // The set is pure ASCII, so bytes of multi-byte UTF-8 characters pass through unescaped.
        // Space and '#' are in it because they matter in verbose patterns.
        if (SPECIAL.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace support
