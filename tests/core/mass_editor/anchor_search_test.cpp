/*
 * Checks the search that places a quote in a document body, and the conversion of a character
 * offset into a line and column index. One test runs hand-picked quotes over a generated text;
 * another damages random passages and compares the answers with a plain reference scan kept here.
 * The generated text is pure ASCII, so a position in the byte string is also the position in the
 * UTF-32 body, and expected spans can be worked out from either.
 */
#include "core/mass_editor/anchor_search.h"

#include "orvex_engine/data/sequence_matcher.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using core::mass_editor::AnchorSpan;
using core::mass_editor::find_anchor_in_body;
using core::mass_editor::offset_to_index;

// Prose of made-up words with capitals and numbers, the same for every run.
// Rare characters matter: the matcher's blocks grow from characters that are
// not common in the window.
std::string prose(unsigned seed, size_t chars) {
    static const char* const SYLLABLES[] = {"ka", "lo",  "ren", "ti",  "mar", "se", "qu", "an",  "do", "vi",
                                            "ne", "pra", "ol",  "est", "um",  "ba", "ro", "zel", "wy", "fix",
                                            "gh", "jo",  "cy",  "hu",  "ox",  "ep", "yl", "ak",  "wu", "ij"};
    std::mt19937 rng(seed);
    std::string text;
    bool capital = true;
    while (text.size() < chars) {
        std::string word;
        for (unsigned s = 1 + rng() % 3; s > 0; --s) word += SYLLABLES[rng() % std::size(SYLLABLES)];
        if (rng() % 30 == 0) word = std::to_string(rng() % 5000);
        // Digits sort below 'a' in ASCII, so a number passes unchanged; for a lower-case letter,
        // subtracting 32 gives its capital.
        if (capital && word[0] >= 'a') word[0] = static_cast<char>(word[0] - 32);
        const unsigned r = rng() % 100;
        // Values of r below 8 end a sentence with a full stop, so the next word takes a capital.
        capital = r < 8;
        text += word + (r < 2 ? ".\n" : r < 8 ? ". " : r < 12 ? ", " : r < 13 ? "; " : " ");
    }
    // The loop can overshoot by part of a word and its separator; the cut gives exactly `chars`
    // characters, perhaps ending inside a word.
    text.resize(chars);
    return text;
}

// The search written out as stated, window by window, with no shortcut.
std::optional<AnchorSpan> plain_scan(std::u32string_view body, std::u32string_view quote, double share) {
    const size_t n = body.size();
    const size_t length = quote.size();
    const size_t step = std::max<size_t>(1, length / 4);
    // The floor is strict: a ratio of exactly 0.85 is refused, and of two windows with equal
    // ratios the earlier one stays.
    double best = 0.85;
    std::optional<AnchorSpan> found;
    // The bound is computed with signed numbers: for a body shorter than half the quote it is
    // negative and no window is tried, where unsigned arithmetic would wrap to a huge bound.
    for (size_t start = 0;
         static_cast<long long>(start) < static_cast<long long>(n) - static_cast<long long>(length / 2);
         start += step) {
        orvex::SequenceMatcher m(quote, body.substr(start, std::min(length + 100, n - start)));
        const double ratio = m.ratio();
        if (ratio <= best) continue;
        const auto block = m.find_longest_match();
        // A window refused here leaves `best` as it was, so a later window with a lower ratio but
        // a longer block can still win.
        if (static_cast<double>(block.size) < share * static_cast<double>(length)) continue;
        best = ratio;
        // `block.b` counts from the start of the window, so `start` is added to get a place in the
        // body.
        found = AnchorSpan{start + block.b, start + block.b + block.size};
    }
    return found;
}

class AnchorSearch : public ::testing::Test {
  protected:
    const std::string text = prose(7, 60000);
    // Built from `text`, so it must stay declared after it: members are initialised in the order
    // of their declaration.
    const std::u32string body = support::text::to_u32(text);

    // A passage of the text that neither begins nor ends with a blank (so
    // that stripping leaves it whole), at `at` or just after.
    size_t start_near(size_t at, size_t length) const {
        // Moving on shifts both ends together, so the length stays the same. The caller must
        // choose `at` so that the passage stays inside the text.
        while (text[at] == ' ' || text[at] == '\n' || text[at + length - 1] == ' ' ||
               text[at + length - 1] == '\n')
            ++at;
        return at;
    }
    std::string piece(size_t at, size_t length) const { return text.substr(start_near(at, length), length); }
    static std::string with_char(std::string s, size_t at) {
        // The replacement always differs from the old character, and '#' never occurs in the
        // prose, so the damaged place cannot match by chance.
        s[at] = s[at] == '#' ? '%' : '#';
        return s;
    }
};

TEST_F(AnchorSearch, RulesOfTheSearchOverAGeneratedText) {
    const std::string long_quote = piece(30000, 400);
    const std::string second = piece(41000, 150);
    struct Case {
        const char* what;
        std::string quote;
        std::optional<AnchorSpan> expected;
    };
    // The ratio is 2 * matched / (quote + window), with windows 100 characters longer than the
    // quote. One wrong last character gives 798 / 900 = 0.887 for 400 characters, 598 / 700 =
    // 0.854 for 300, but 564 / 666 = 0.847 for 283, which is under 0.85. An error in the middle of
    // 400 leaves a longest block of 200, half the quote and below even the looser share of 0.6.
    const Case cases[] = {
        {"blank quote", "  \n ", std::nullopt},
        {"exact passage, blanks around it stripped", "  " + piece(12000, 60) + "\n",
         AnchorSpan{start_near(12000, 60), start_near(12000, 60) + 60}},
        {"short quote found exactly at its first occurrence", piece(0, 3),
         AnchorSpan{text.find(piece(0, 3)), text.find(piece(0, 3)) + 3}},
        {"short quote with a wrong character", with_char(piece(5000, 19), 9), std::nullopt},
        {"400 characters, the last one wrong: its first 399", with_char(long_quote, 399),
         AnchorSpan{start_near(30000, 400), start_near(30000, 400) + 399}},
        {"300 characters, the last one wrong", with_char(piece(20000, 300), 299),
         AnchorSpan{start_near(20000, 300), start_near(20000, 300) + 299}},
        {"283 characters, the last one wrong", with_char(piece(20000, 283), 282), std::nullopt},
        {"400 characters, one wrong in the middle", with_char(long_quote, 200), std::nullopt},
        {"two passages joined by an ellipsis: the longer one's place", piece(100, 40) + " ... " + second,
         AnchorSpan{start_near(41000, 150), start_near(41000, 150) + 150}},
        {"the ellipsis character joins too", second + "\u2026" + piece(100, 40),
         AnchorSpan{start_near(41000, 150), start_near(41000, 150) + 150}},
        {"a core below 10 characters", "##### ... " + piece(9000, 9) + " ... ##", std::nullopt},
        {"a core of 10 characters found exactly", "##### ... " + piece(9000, 10) + " ... ##",
         AnchorSpan{text.find(piece(9000, 10)), text.find(piece(9000, 10)) + 10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(find_anchor_in_body(std::u32string_view(body), c.quote), c.expected);
        EXPECT_EQ(find_anchor_in_body(std::u32string_view(body), c.quote, 0.85, 1), c.expected);
    }
    EXPECT_EQ(find_anchor_in_body(std::string_view(), "anything at all"), std::nullopt);
}

// The shortcut that skips windows must never change the answer: random damaged
// quotes, compared with the plain scan of every window, on 1 and 8 threads.
TEST_F(AnchorSearch, SameAnswerAsThePlainScanOfEveryWindow) {
    const std::u32string small = body.substr(0, 12000);
    const std::string small_text = support::text::from_u32(small);
    std::mt19937 rng(3);
    size_t found = 0;
    size_t missed = 0;
    for (int round = 0; round < 24; ++round) {
        const size_t length = 290 + rng() % 300;
        const size_t at = rng() % (small.size() - length);
        std::string quote = small_text.substr(at, length);
        for (unsigned k = rng() % 4; k > 0; --k) quote[rng() % quote.size()] = '#';
        // The quote is stripped here because the reference scan takes its step, window and share
        // from the exact length; the search itself receives the unstripped quote.
        const std::u32string q = support::text::to_u32(support::text::strip(quote));
        std::optional<AnchorSpan> expected;
        // A quote that is still found exactly, such as one with no damage, never needs the window
        // scan, so the round is left out.
        if (small.find(q) != std::u32string::npos) continue;
        expected = plain_scan(small, q, 0.8);
        // The looser share of 0.6 is tried only after a whole scan at 0.8 has found nothing, so a
        // strict match anywhere wins over a looser one.
        if (!expected) expected = plain_scan(small, q, 0.6);
        (expected ? found : missed) += 1;
        SCOPED_TRACE(round);
        EXPECT_EQ(find_anchor_in_body(std::u32string_view(small), quote, 0.85, 1), expected);
        EXPECT_EQ(find_anchor_in_body(std::u32string_view(small), quote, 0.85, 8), expected);
    }
    // The rounds cover both answers.
    EXPECT_GT(found, 2u);
    EXPECT_GT(missed, 2u);
}

TEST(OffsetToIndex, LinesFromOneColumnsFromZeroInCharacters) {
    const std::string text = "ab\nc\u00e9d\n\nx";
    struct Case {
        long long offset;
        const char* index;
    };
    const Case cases[] = {{-3, "1.0"}, {0, "1.0"}, {2, "1.2"}, {3, "2.0"}, {5, "2.2"},
                          {7, "3.0"},  {8, "4.0"}, {9, "4.1"}, {99, "4.1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(offset_to_index(std::string_view(text), c.offset), c.index);
        EXPECT_EQ(offset_to_index(std::u32string_view(support::text::to_u32(text)), c.offset), c.index);
    }
}

}  // namespace
