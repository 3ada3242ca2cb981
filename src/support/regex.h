#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

// PCRE2 (UTF + UCP) with Python `re` syntax where the system speaks of patterns:
// (?P<name>...), (?P=name), lookbehind, inline flags; Python's \Z, \uXXXX,
// \UXXXXXXXX and {,n} are rewritten to their PCRE2 forms. Matching runs with match
// and depth limits; hitting a limit counts as no match and prints one line.
// Invalid UTF-8 in a subject is never an error: those bytes simply match nothing.
// A Regex is cheap to copy (the compiled code is shared and immutable) and one
// object may be used from several threads at once.
class Regex {
  public:
    enum Flags : unsigned {
        NONE = 0,
        IGNORECASE = 1u << 0,
        MULTILINE = 1u << 1,
        DOTALL = 1u << 2,
    };

    // Refers to the subject it was found in, which must outlive it.
    struct Match {
        // Byte offsets into the subject per group (group 0 = whole match);
        // npos/npos for a group that did not take part.
        std::vector<std::pair<size_t, size_t>> spans;
        std::string_view subject;
        std::vector<std::string> group_names;  // index -> name ("" when unnamed)

        bool matched(size_t group) const;
        // "" for a group that did not take part and for an unknown index or name.
        std::string group(size_t index = 0) const;
        std::string group(std::string_view name) const;
        size_t start(size_t index = 0) const { return spans.at(index).first; }
        size_t end(size_t index = 0) const { return spans.at(index).second; }
        size_t group_count() const { return spans.empty() ? 0 : spans.size() - 1; }
    };

    // Throws std::invalid_argument with PCRE2's message on a bad pattern.
    explicit Regex(std::string_view pattern, unsigned flags = NONE);
    // Non-throwing form for patterns from users, models and files.
    static std::optional<Regex> compile(std::string_view pattern, unsigned flags = NONE,
                                        std::string* error = nullptr);

    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;
    ~Regex();

    // re.search from byte offset pos.
    std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
    // re.match: anchored at pos.
    std::optional<Match> match(std::string_view subject, size_t pos = 0) const;
    std::optional<Match> fullmatch(std::string_view subject) const;
    bool test(std::string_view subject) const { return search(subject).has_value(); }

    // re.finditer; empty matches advance by one code point as Python does.
    // *hit_limit (when given) tells whether a limit cut the scan short; the
    // matches found before it are still returned.
    std::vector<Match> find_all(std::string_view subject, bool* hit_limit = nullptr) const;
    // re.findall: group 0 when there are no groups, else group 1 (the first group;
    // Python would give tuples for several groups). Unmatched groups give "".
    std::vector<std::string> findall(std::string_view subject) const;

    // re.sub with a Python replacement template (\1, \g<1>, \g<name>, \n, \\).
    // What Python rejects (unknown letter escapes, references to missing groups)
    // is kept as literal text. count 0 means all.
    std::string sub(std::string_view subject, std::string_view replacement, int count = 0) const;
    std::string sub_fn(std::string_view subject, const std::function<std::string(const Match&)>& fn,
                       int count = 0) const;
    // re.split (captured groups are kept in the result, like Python; an unmatched
    // group gives "" where Python gives None). maxsplit 0 means all.
    std::vector<std::string> split(std::string_view subject, int maxsplit = 0) const;

    const std::string& pattern() const { return source; }
    size_t group_count() const;

    // Limits applied to every match, process-wide (defaults 1,000,000 and 10,000
    // suit untrusted patterns; the JIT applies only the match limit).
    static void set_limits(uint32_t match_limit, uint32_t depth_limit);

    // Python (3.7+) re.escape: only characters that can mean something are escaped.
    static std::string escape(std::string_view text);

  private:
    struct Impl;
    Regex(std::shared_ptr<const Impl> compiled, std::string pattern);
    static std::shared_ptr<const Impl> build(std::string_view pattern, unsigned flags, std::string* error);

    std::shared_ptr<const Impl> impl;
    std::string source;
};

}  // namespace support
