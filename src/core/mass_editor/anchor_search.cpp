/*
 * Locates a quoted passage in a body of text and converts offsets into "line.column" positions.
 * The search goes from strict to loose: the exact quote, a fuzzy window scan, then the longest
 * part between ellipses, first exact and then fuzzy with a lower share. The scan uses rolling
 * hashes to discard windows that cannot hold a long enough common block, scores the others on one
 * or more threads, and picks the winner in window order, so thread timing does not affect the
 * result. Spans are counted in code points, not bytes.
 */
#include "core/mass_editor/anchor_search.h"

#include "orvex_engine/data/sequence_matcher.h"
#include "support/parallel.h"
#include "support/text.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <vector>

namespace core::mass_editor {

namespace {

constexpr size_t WINDOW_EXTRA = 100;
constexpr size_t SHORT_QUOTE = 20;
constexpr size_t SHORT_CORE = 10;
// The share of the quote that one unbroken common block must cover: 40 of 50 characters here.
constexpr double QUOTE_SHARE = 0.8;
constexpr double CORE_SHARE = 0.6;
// Below this many windows the scan stays on the calling thread.
constexpr size_t PARALLEL_WINDOWS = 64;
constexpr size_t MAX_GRAM = 16;
// Hash sums wrap modulo 2^64, which unsigned arithmetic defines, so subtracting a character's
// share removes it exactly.
constexpr uint64_t GRAM_BASE = 0x100000001B3ull;

// Zero means choose automatically, with at most 8 threads.
size_t thread_count(size_t asked) {
    if (asked > 0) return asked;
    return std::min<size_t>(support::allowed_cores(), 8);
}

// The hashes of every g-long piece of a text, as a small open-addressing set.
class GramSet {
  public:
    // Needs g between 1 and the text length, or the count and the hashing go wrong; block_starts
    // ensures this.
    GramSet(std::u32string_view text, size_t g) {
        const size_t count = text.size() + 1 - g;
        // Ends as a power of two at least four times the count, so that masking can replace a
        // modulo: 35 pieces give 256 slots. The empty slots are also what ends the probing in
        // contains.
        size_t capacity = 16;
        while (capacity < count * 4) capacity *= 2;
        slots.assign(capacity, 0);
        used.assign(capacity, 0);
        mask = capacity - 1;
        uint64_t power = 1;
        for (size_t i = 1; i < g; ++i) power *= GRAM_BASE;
        uint64_t hash = 0;
        for (size_t i = 0; i < text.size(); ++i) {
            // At this point the oldest character carries the weight GRAM_BASE^(g-1), which is what
            // power holds, so it must leave before the hash is multiplied again.
            if (i >= g) hash -= power * mix(text[i - g]);
            hash = hash * GRAM_BASE + mix(text[i]);
            if (i + 1 >= g) insert(hash);
        }
        top_power = power;
    }

    // Compares hashes, not text. A collision can report a piece that is not there, which only adds
    // a window to score; a piece that is there is always found.
    bool contains(uint64_t hash) const {
        for (size_t at = slot(hash);; at = (at + 1) & mask) {
            if (!used[at]) return false;
            if (slots[at] == hash) return true;
        }
    }
    uint64_t power() const { return top_power; }
    // block_starts must hash the body with this same function for the two sides to agree.
    static uint64_t mix(char32_t c) { return static_cast<uint64_t>(c) * 0x9E3779B97F4A7C15ull + 1; }

  private:
    size_t slot(uint64_t hash) const { return static_cast<size_t>((hash ^ (hash >> 29)) & mask); }
    void insert(uint64_t hash) {
        size_t at = slot(hash);
        while (used[at]) {
            if (slots[at] == hash) return;
            at = (at + 1) & mask;
        }
        used[at] = 1;
        slots[at] = hash;
    }

    std::vector<uint64_t> slots;
    // Kept apart from slots because 0 is a possible hash.
    std::vector<uint8_t> used;
    size_t mask = 0;
    uint64_t top_power = 1;
};

// The least whole number of characters that is at least share * length.
size_t least_block(double share, size_t length) {
    const double need = share * static_cast<double>(length);
    // The cast rounds down and the loops settle the exact bound: 0.8 of 21 is 16.8, so 16 becomes
    // 17. The product is the same one window_scan tests against, so filter and test agree.
    size_t k = need > 0 ? static_cast<size_t>(need) : 0;
    while (k > 0 && static_cast<double>(k - 1) >= need) --k;
    while (static_cast<double>(k) < need) ++k;
    return std::max<size_t>(k, 1);
}

// The body positions p where body[p, p + block) is made of pieces of the
// quote: each of its g-long pieces occurs in the quote. A common block of at
// least `block` characters can only start at such a place.
std::vector<size_t> block_starts(std::u32string_view body, std::u32string_view quote, size_t block,
                                 size_t threads) {
    std::vector<size_t> starts;
    // A piece may not be longer than the block, or a block could contain none.
    const size_t g = std::min({MAX_GRAM, block, quote.size()});
    if (body.size() < block || g == 0) return starts;
    const GramSet grams(quote, g);
    const size_t count = body.size() + 1 - g;  // gram positions
    std::vector<uint8_t> good(count, 0);
    const size_t parts = std::min(thread_count(threads), std::max<size_t>(1, count / 65536));
    // Each part writes only its own range of good, and bytes are separate memory locations, so no
    // lock is needed. A vector<bool> would pack neighbours together and break this.
    support::run_parallel(parts, [&](size_t part) {
        const size_t from = count * part / parts;
        const size_t to = count * (part + 1) / parts;
        if (from >= to) return;
        uint64_t hash = 0;
        for (size_t i = from; i < from + g; ++i) hash = hash * GRAM_BASE + GramSet::mix(body[i]);
        for (size_t p = from;; ++p) {
            good[p] = grams.contains(hash);
            // Leaves before rolling on, since at the last position body[p + g] would lie past the
            // end.
            if (p + 1 >= to) break;
            hash = (hash - grams.power() * GramSet::mix(body[p])) * GRAM_BASE + GramSet::mix(body[p + g]);
        }
    });
    // A block of 40 with pieces of 16 contains 25 of them, so 25 good positions in a row are
    // needed, and the block starts at the first of these.
    const size_t run_needed = block - g + 1;
    size_t run = 0;
    for (size_t p = 0; p < count; ++p) {
        run = good[p] ? run + 1 : 0;
        if (run >= run_needed) starts.push_back(p + 1 - run_needed);
    }
    return starts;
}

struct WindowScore {
    // Stays 0 when the common block is too short.
    double ratio = 0;
    orvex::MatchBlock block;
};

// The window scan of steps 4 and 7.
std::optional<AnchorSpan> window_scan(std::u32string_view body, std::u32string_view quote, double share,
                                      double min_ratio, size_t threads) {
    const size_t n = body.size();
    const size_t length = quote.size();
    // Also keeps limit below from reaching zero or wrapping around.
    if (n <= length / 2) return std::nullopt;
    const size_t step = std::max<size_t>(1, length / 4);
    const size_t limit = n - length / 2;  // window starts stay below it
    const size_t width = length + WINDOW_EXTRA;
    const size_t block = least_block(share, length);

    // Only the windows that can hold a block that long are matched.
    const std::vector<size_t> starts = block_starts(body, quote, block, threads);
    std::vector<size_t> windows;
    // The lowest window start not yet listed. It keeps windows ascending and free of duplicates
    // when nearby positions ask for the same ones.
    size_t next = 0;
    // For a quote of 50 the step is 12, the width 150 and the block 40. Position 200 then needs
    // windows reaching 240, so 90 is rounded up to 96 and the windows run from 96 to 192.
    for (size_t p : starts) {
        // Windows [w, w + width) with w <= p and p + block <= w + width.
        size_t first = p + block > width ? (p + block - width + step - 1) / step * step : 0;
        first = std::max(first, next);
        for (size_t w = first; w <= p && w < limit; w += step) windows.push_back(w);
        if (!windows.empty()) next = std::max(next, windows.back() + step);
    }
    if (windows.empty()) return std::nullopt;

    std::vector<WindowScore> scores(windows.size());
    auto score = [&](size_t i) {
        const size_t w = windows[i];
        const std::u32string_view window = body.substr(w, std::min(width, n - w));
        orvex::SequenceMatcher matcher(quote, window);
        scores[i].block = matcher.find_longest_match();
        if (static_cast<double>(scores[i].block.size) >= share * static_cast<double>(length))
            scores[i].ratio = matcher.ratio();
    };
    const size_t parts =
        windows.size() < PARALLEL_WINDOWS ? 1 : std::min(thread_count(threads), windows.size());
    // Hands out window indexes one at a time, so slow windows do not hold up a fixed share. Each
    // score is written by one thread, into a vector that no longer grows.
    std::atomic<size_t> cursor{0};
    support::run_parallel(parts, [&](size_t) {
        for (size_t i = cursor++; i < windows.size(); i = cursor++) score(i);
    });

    // In window order, as one pass over the body would take them.
    double best = min_ratio;
    std::optional<AnchorSpan> candidate;
    for (size_t i = 0; i < windows.size(); ++i) {
        const auto& s = scores[i];
        // The strict comparison lets the earliest window win a tie and refuses a ratio equal to
        // min_ratio.
        if (s.ratio > best && static_cast<double>(s.block.size) >= share * static_cast<double>(length)) {
            best = s.ratio;
            // The span covers only the common block, shifted from window to body offsets, so it
            // can be shorter than the quote.
            candidate = AnchorSpan{windows[i] + s.block.b, windows[i] + s.block.b + s.block.size};
        }
    }
    return candidate;
}

std::optional<AnchorSpan> exact(std::u32string_view body, std::u32string_view quote) {
    const size_t at = body.find(quote);
    if (at == std::u32string_view::npos) return std::nullopt;
    return AnchorSpan{at, at + quote.size()};
}

// The longest part between the ellipses ("..." and "…"), stripped; the first
// of equal length.
std::u32string ellipsis_core(std::u32string_view quote) {
    std::u32string best;
    bool any = false;
    size_t from = 0;
    auto take = [&](size_t to) {
        // Stripping works on UTF-8, hence the conversion there and back.
        std::u32string part = support::text::to_u32(
            support::text::strip(support::text::from_u32(quote.substr(from, to - from))));
        if (!part.empty() && (!any || part.size() > best.size())) {
            best = std::move(part);
            any = true;
        }
    };
    for (size_t i = 0; i < quote.size();) {
        if (quote.substr(i, 3) == U"...") {
            take(i);
            i += 3;
            from = i;
        } else if (quote[i] == U'\u2026') {
            take(i);
            i += 1;
            from = i;
        } else {
            ++i;
        }
    }
    // Takes the tail after the last ellipsis. Without any ellipsis this is the whole quote, which
    // the caller then scans again with the lower share.
    take(quote.size());
    return best;
}

}  // namespace

std::optional<AnchorSpan> find_anchor_in_body(std::u32string_view body, std::string_view quote_text,
                                              double min_ratio, size_t threads) {
    const std::string stripped = support::text::strip(quote_text);
    if (stripped.empty() || body.empty()) return std::nullopt;
    const std::u32string quote = support::text::to_u32(stripped);
    if (auto found = exact(body, quote)) return found;
    // A quote under 20 characters is accepted only as an exact match.
    if (quote.size() < SHORT_QUOTE) return std::nullopt;
    if (auto found = window_scan(body, quote, QUOTE_SHARE, min_ratio, threads)) return found;
    const std::u32string core = ellipsis_core(quote);
    if (core.size() < SHORT_CORE) return std::nullopt;
    if (auto found = exact(body, core)) return found;
    return window_scan(body, core, CORE_SHARE, min_ratio, threads);
}

std::optional<AnchorSpan> find_anchor_in_body(std::string_view body, std::string_view quote, double min_ratio,
                                              size_t threads) {
    if (body.empty()) return std::nullopt;
    // The converted body lives until the call returns, which is enough because the result holds
    // offsets, not views. They count code points of the UTF-8 body.
    return find_anchor_in_body(std::u32string_view(support::text::to_u32(body)), quote, min_ratio, threads);
}

// Lines count from 1 and columns from 0: offset 4 in "ab\ncd" gives "2.1". An offset past the end
// is taken as the end.
std::string offset_to_index(std::u32string_view text, long long offset) {
    if (offset <= 0) return "1.0";
    const size_t end = std::min(static_cast<size_t>(offset), text.size());
    long long line = 1;
    size_t line_start = 0;
    for (size_t i = 0; i < end; ++i) {
        if (text[i] == U'\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return std::to_string(line) + "." + std::to_string(end - line_start);
}

std::string offset_to_index(std::string_view text, long long offset) {
    if (offset <= 0) return "1.0";
    long long line = 1;
    long long column = 0;
    long long seen = 0;
    for (size_t i = 0; i < text.size() && seen < offset; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Continuation bytes are skipped so that offset counts code points without decoding the
        // text: offset 2 in "é\nx" gives "2.0".
        if ((byte & 0xC0) == 0x80) continue;
        ++seen;
        if (byte == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return std::to_string(line) + "." + std::to_string(column);
}

}  // namespace core::mass_editor
