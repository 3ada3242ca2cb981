/*
 * Checks the strings, titles, zoom arithmetic and snippet lookup behind a pane of note records
 * through plain function calls, with no window built. Each test walks a local table of inputs and
 * expected results, and no state passes between tests. NoteRecord values are filled by position:
 * title, selected text, result, span start, span end and, where the title depends on it, a web
 * flag. Strings are UTF-8, while cut limits and found positions count code points.
 */
#include "core/writer/record_pane_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using core::writer::NoteKind;
using core::writer::NoteRecord;

namespace {

TEST(RecordPaneTexts, PreviewsCutAtTheirLimitsInCodePoints) {
    const std::string emoji300(300 * 4, ' ');
    // Holds 401 code points of four bytes each, one more than the research card's limit of 400.
    // The expected cuts are byte counts: 60 * 4 for the snippet, 1200 for 300 code points of a
    // comment, and 1600 for 400 of research. A cut made by bytes would fail these cases.
    std::string faces;
    for (int i = 0; i < 401; ++i) faces += "🙂";
    struct Case {
        // Computed while the table is built, so one loop can compare results of different
        // functions. The ellipsis comes on top of the limit: 81 letters give 80 and the mark,
        // while exactly 80 stay whole.
        std::string got;
        std::string want;
    } cases[] = {
        {core::writer::snippet_preview(""), "\"(no text)\""},
        {core::writer::snippet_preview(std::string(80, 'a')), "\"" + std::string(80, 'a') + "\""},
        {core::writer::snippet_preview(std::string(81, 'a')), "\"" + std::string(80, 'a') + "…\""},
        {core::writer::snippet_preview(faces, 60), "\"" + faces.substr(0, 60 * 4) + "…\""},
        {core::writer::card_text_preview(NoteRecord{"a", "", "", {}, {}}, NoteKind::Comment),
         "(no feedback)"},
        {core::writer::card_text_preview(NoteRecord{"a", "", "", {}, {}}, NoteKind::Research), "(no result)"},
        {core::writer::card_text_preview(NoteRecord{"a", "", faces, {}, {}}, NoteKind::Comment),
         faces.substr(0, 1200) + "…"},
        {core::writer::card_text_preview(NoteRecord{"a", "", faces.substr(0, 1600), {}, {}},
                                         NoteKind::Research),
         faces.substr(0, 1600)},
        {core::writer::card_text_preview(NoteRecord{"a", "", faces, {}, {}}, NoteKind::Research),
         faces.substr(0, 1600) + "…"},
        {core::writer::archived_text_preview(NoteRecord{"a", "", std::string(161, 'x'), {}, {}}),
         std::string(160, 'x') + "…"},
        {core::writer::archived_text_preview(NoteRecord{"a", "", "", {}, {}}), "(no feedback)"},
        {core::writer::archived_title(NoteRecord{"Tone", "", "", {}, {}}), "Tone (archived)"},
        {core::writer::archive_toggle_label(1, false), "Show (1)"},
        {core::writer::archive_toggle_label(12, true), "Hide (12)"},
        {core::writer::detail_window_title(NoteRecord{"Tone", "", "", {}, {}}, NoteKind::Comment, false),
         "Comment — Tone"},
        {core::writer::detail_window_title(NoteRecord{"Tone", "", "", {}, {}}, NoteKind::Comment, true),
         "Comment (archived) — Tone"},
        {core::writer::detail_window_title(NoteRecord{"Facts", "", "", {}, {}}, NoteKind::Research, false),
         "Research — Facts"},
        {core::writer::note_copy_text(NoteRecord{"Tone", "the words", "too flat", {}, {}}, NoteKind::Comment),
         "Tone\n\nSelection:\nthe words\n\nFeedback:\ntoo flat"},
        {core::writer::note_copy_text(NoteRecord{"Facts", "", "true", {}, {}}, NoteKind::Research),
         "Facts\n\nSelection:\n\n\nResult:\ntrue"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    EXPECT_TRUE(core::writer::has_span(NoteRecord{"a", "", "", "1.0", "1.2"}));
    // A start without an end is no span; both ends must be present.
    EXPECT_FALSE(core::writer::has_span(NoteRecord{"a", "", "", "1.0", std::nullopt}));
}

// The research heading names the web only when its newest result came from a web search.
TEST(RecordPaneTexts, PaneTitlesNameTheWebOnlyForAWebSearchOnTop) {
    // The last element of the vector counts as the newest: web then local gives the plain heading,
    // local then web the one with "(web)". A comment pane ignores the flag.
    const NoteRecord web{"Research", "", "found", {}, {}, true};
    const NoteRecord local{"Fact-check", "", "checked", {}, {}, false};
    struct Case {
        NoteKind kind;
        std::vector<NoteRecord> records;
        std::string want;
    } cases[] = {
        {NoteKind::Research, {}, "🔬 Research"},
        {NoteKind::Research, {web}, "🔬 Research (web)"},
        {NoteKind::Research, {web, local}, "🔬 Research"},
        {NoteKind::Research, {local, web}, "🔬 Research (web)"},
        {NoteKind::Comment, {web}, "💬 Comments (critique)"},
    };
    for (const Case& c : cases) {
        // Expected titles repeat among the cases, so the record count helps tell them apart in a
        // failure.
        SCOPED_TRACE(c.want + " over " + std::to_string(c.records.size()));
        EXPECT_EQ(core::writer::note_pane_title(c.kind, c.records), c.want);
    }
}

TEST(RecordPaneTexts, DetailZoomStaysInItsRangeOnSliderAndWheel) {
    struct Case {
        // A saved 0.0 starts at 1.0 instead of being raised to the minimum, whereas 0.2 is raised
        // to 0.7 and 2.5 lowered to 1.6.
        double saved;
        double start;
        int points;
        const char* label;
    } cases[] = {
        {0.0, 1.0, 10, "100%"}, {1.6, 1.6, 16, "160%"},   {2.5, 1.6, 16, "160%"},
        {0.2, 0.7, 7, "70%"},   {1.25, 1.25, 12, "125%"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        const double zoom = core::writer::initial_detail_zoom(c.saved);
        EXPECT_DOUBLE_EQ(zoom, c.start);
        // Points are ten times the zoom in whole numbers: 1.25 gives 12.5 and is expected as 12,
        // though its label still reads 125%.
        EXPECT_EQ(core::writer::detail_font_points(zoom), c.points);
        EXPECT_EQ(core::writer::detail_zoom_label(zoom), c.label);
    }
    // Slider positions count steps of 0.05 from 0.7, so 1.0 is at 0.3 / 0.05 = 6 and 1.6 at 0.9 /
    // 0.05 = 18.
    EXPECT_EQ(core::writer::detail_zoom_to_slider(0.7), 0);
    EXPECT_EQ(core::writer::detail_zoom_to_slider(1.6), 18);
    EXPECT_EQ(core::writer::detail_zoom_to_slider(1.0), 6);
    EXPECT_DOUBLE_EQ(core::writer::slider_to_detail_zoom(18), 1.6);
    // Position 40 would be 0.7 + 2.0 = 2.7, so the conversion back has to clamp too.
    EXPECT_DOUBLE_EQ(core::writer::slider_to_detail_zoom(40), 1.6);
    // Steps of 0.05 have no exact binary form, hence the tolerance.
    EXPECT_NEAR(core::writer::slider_to_detail_zoom(6), 1.0, 1e-9);
    EXPECT_DOUBLE_EQ(core::writer::clamp_detail_zoom(1.6 + core::writer::DETAIL_ZOOM_WHEEL_STEP), 1.6);
}

TEST(RecordPaneTexts, ASnippetIsFoundByItsFirstFiftyCharactersWhateverTheirCase) {
    // The leading emoji is one code point but four bytes, so "QUICK" starts at 17 here and at byte
    // 20.
    const std::string text =
        "🙂 Intro line\nThe QUICK brown fox jumps over the lazy dog and keeps on running far away";
    struct Case {
        std::string snippet;
        // Start and end, end excluded. The long snippet departs from the text at "going", beyond
        // its first 50 characters, so it still matches, from 13 to 13 + 50 = 63. Blank and empty
        // snippets give no place, although a plain search would find an empty string at 0.
        std::optional<std::pair<size_t, size_t>> where;
    } cases[] = {
        {"quick brown", std::pair<size_t, size_t>{17, 28}},
        {"the quick brown fox jumps over the lazy dog and keeps on going", std::pair<size_t, size_t>{13, 63}},
        {"🙂 intro", std::pair<size_t, size_t>{0, 7}},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"not there", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.snippet);
        EXPECT_EQ(core::writer::find_snippet(text, c.snippet), c.where);
    }
}

}  // namespace
