/*
 * Exercises the small text helpers around a live table, the storing of tool results as new cabinet
 * entries, and the session that holds one open table with undo and redo. The session tests start
 * from loaded(), which hands the session an entry's text and the table parsed from it. They then
 * apply changes and compare the text, the table and the depth of the undo and redo stacks. Text
 * and table are two views of one state, so several tests check both after the same step.
 */
#include "core/table/live_table.h"

#include "fakes/table_entries.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/chunkers.h"
#include "orvex_engine/data/table_processor.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using core::LiveTableSession;
using core::StatusLine;
using orvex::TableProcessor;
using testkit::body;

// The link lines after the table let a test see them go at the first change and return on undo.
// The amounts stand as 3 then 1, so an ascending sort really moves rows.
const std::string LINKED =
    "<SourceTable name='sales'>\nregion|amount\nnorth|3\nsouth|1\n</SourceTable>\n"
    "<SourcePath>/data/sales.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>";

// The constructor takes only the text; the table has to be set as a second step, and from the same
// text, or the two views would differ from the start. Loading records no undo step, which the
// failure cases below rely on when they expect can_undo() to be false.
LiveTableSession loaded(const std::string& key, const std::string& content) {
    LiveTableSession s(key, content);
    s.set_loaded_table(TableProcessor::_content_to_df(content));
    return s;
}

TEST(LiveTableText, CountGroupsTheRowsOnly) {
    EXPECT_EQ(core::table_count_text(12345, 1234), "12,345 rows \u00D7 1234 columns");
    EXPECT_EQ(core::table_count_text(999, 2), "999 rows \u00D7 2 columns");
    EXPECT_EQ(core::table_count_text(1000000, 8), "1,000,000 rows \u00D7 8 columns");
    // Without rows the column count is shown as 0 too, although 5 is passed in. The overload that
    // takes a table must agree, even for a header with two columns.
    EXPECT_EQ(core::table_count_text(0, 5), "0 rows \u00D7 0 columns") << "header only";
    EXPECT_EQ(core::table_count_text(TableProcessor::_content_to_df(testkit::entry("a|b\n"))),
              "0 rows \u00D7 0 columns");
}

TEST(LiveTableText, PickerShowsTheLastLevelCutTo60) {
    const std::string long61(61, 'k');
    // The limit applies to the last level alone, after "Data > " is gone. The ellipsis comes on
    // top of the 60 characters, so a cut label is 61 characters long, while one of exactly 60
    // stays whole.
    EXPECT_EQ(core::picker_label("Data > " + long61), std::string(60, 'k') + "\u2026");
    EXPECT_EQ(core::picker_label(std::string(60, 'k')), std::string(60, 'k'));
    EXPECT_EQ(core::picker_label("A > B > sales"), "sales");
    // Characters, not bytes.
    const std::string accents =
        std::string(30, 'a') + "\u00E9\u00E9\u00E9\u00E9\u00E9" + std::string(25, 'b');
    // 30 + 5 + 25 makes 60 characters, but each accented letter takes two bytes in UTF-8, so a
    // limit counted in bytes would see 65 and cut the label.
    EXPECT_EQ(core::picker_label(accents), accents);
}

TEST(LiveTableText, ModelToolsTakeOnlyAModelThatCanRun) {
    const std::vector<std::string> cloud_only{"gemini-2.5-flash", "gemini-2.5-pro"};
    const std::vector<std::string> mixed{"gemini-2.5-flash", "Local: llama3", "Local: qwen"};
    struct Case {
        bool cloud_client;
        std::optional<std::string> chosen;
        std::vector<std::string> visible;
        std::optional<std::string> expected;
    };
    // An empty choice counts as no choice, so the first visible model is taken. A local model that
    // was chosen is kept even when the visible list lacks it, as "Local: other" shows; a cloud
    // choice without a cloud client is replaced by a local one or by nothing.
    const std::vector<Case> cases{
        {true, std::nullopt, cloud_only, "gemini-2.5-flash"},
        {true, "gemini-2.5-pro", cloud_only, "gemini-2.5-pro"},
        {true, "", mixed, "gemini-2.5-flash"},
        {true, std::nullopt, {}, std::nullopt},
        // Without a cloud client a cloud model cannot run: the first local one stands in.
        {false, std::nullopt, cloud_only, std::nullopt},
        {false, "gemini-2.5-pro", cloud_only, std::nullopt},
        {false, std::nullopt, mixed, "Local: llama3"},
        {false, "gemini-2.5-flash", mixed, "Local: llama3"},
        {false, "Local: qwen", mixed, "Local: qwen"},
        {false, "Local: other", cloud_only, "Local: other"},
        {false, std::nullopt, {}, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(core::live_table_model(c.cloud_client, c.chosen, c.visible), c.expected) << "case " << i;
    }
}

TEST(LiveTableText, OnlyNonEmptyTableEntriesArePicked) {
    orvex::FileCabinet cabinet;
    cabinet.set("zeta", testkit::entry("a\n1\n"));
    cabinet.set("doc", "<SourceFile>text</SourceFile>");
    cabinet.set("empty", "");
    cabinet.set("Alpha > t", testkit::entry("a\n1\n"));
    // Keys do not come back in the order they were set: "zeta" went in first and is listed last.
    // The empty entry and the document are both passed over.
    EXPECT_EQ(core::table_entry_keys(cabinet), (std::vector<std::string>{"Alpha > t", "zeta"}));
    // A type once told is not kept past a change of the entry, either way.
    cabinet.set("zeta", "<SourceFile>no longer a table</SourceFile>");
    // The two entries swap roles after they have already been listed once, so an answer remembered
    // from the first call would show up as a wrong list here.
    cabinet.set("doc", testkit::entry("b\n2\n"));
    EXPECT_EQ(core::table_entry_keys(cabinet), (std::vector<std::string>{"Alpha > t", "doc"}));
    EXPECT_FALSE(orvex::holds_table(cabinet.shared("zeta")));
    EXPECT_TRUE(orvex::holds_table(cabinet.shared("doc")));
    // A key that was never set has to give false rather than an error.
    EXPECT_FALSE(orvex::holds_table(cabinet.shared("gone")));
}

// A new key is the parent key, then a level made of the parent's last level, an underscore and the
// label. In a label each blank becomes an underscore and ">" is dropped, so "a > b" ends as
// "a__b".
TEST(LiveTableSubsets, KeysTakeTheParentLevelAndAreNumbered) {
    orvex::FileCabinet cabinet;
    const core::CabinetToolResult result{{"filter_Region", "t1"}};
    EXPECT_EQ(core::store_subsets(cabinet, "Sales", result),
              (std::vector<std::string>{"Sales > Sales_filter_Region"}));
    // Storing the same label again must not overwrite the earlier subset: the second gets " (2)"
    // and the third " (3)", each beside the ones before it.
    EXPECT_EQ(core::store_subsets(cabinet, "Sales", result),
              (std::vector<std::string>{"Sales > Sales_filter_Region (2)"}));
    EXPECT_EQ(core::store_subsets(cabinet, "Sales", result),
              (std::vector<std::string>{"Sales > Sales_filter_Region (3)"}));
    EXPECT_EQ(cabinet.get("Sales > Sales_filter_Region (3)"), "t1");
    // Nested parent: one level below it; a label's blanks and ">" cannot add a level.
    EXPECT_EQ(core::store_subsets(cabinet, "Data > Sales", {{"filter_a > b", "t2"}, {"cols", "t3"}}),
              (std::vector<std::string>{"Data > Sales > Sales_filter_a__b", "Data > Sales > Sales_cols"}));
    EXPECT_TRUE(core::store_subsets(cabinet, "Sales", {}).empty());
}

TEST(LiveTableSubsets, SampleAmountMustBeAWholeCountOrAFraction) {
    struct Case {
        bool percentage;
        const char* text;
        std::optional<long long> count;
        std::optional<double> fraction;
        bool ok;
    };
    // An accepted amount fills either the count or the fraction and leaves the other unset. Zero
    // rows and the full fraction 1 are both valid, and blanks around a number are ignored. "nan"
    // needs its own case because each ordered comparison with it is false, so a test for "below 0
    // or above 1" alone would let it through.
    const Case cases[] = {
        {false, "5", 5, std::nullopt, true},
        {false, " 0 ", 0, std::nullopt, true},
        {false, "-1", std::nullopt, std::nullopt, false},
        {false, "2.5", std::nullopt, std::nullopt, false},
        {false, "abc", std::nullopt, std::nullopt, false},
        {false, "", std::nullopt, std::nullopt, false},
        {true, "0.25", std::nullopt, 0.25, true},
        {true, "1", std::nullopt, 1.0, true},
        {true, "1.5", std::nullopt, std::nullopt, false},
        {true, "-0.1", std::nullopt, std::nullopt, false},
        {true, "nan", std::nullopt, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.percentage ? " (fraction)" : " (count)"));
        auto amount = core::parse_sample_amount(c.percentage, c.text);
        // The assertion ends the test on a mismatch, since the lines after it read through the
        // optional. Inputs that were rightly refused have nothing more to compare.
        ASSERT_EQ(amount.has_value(), c.ok);
        if (!amount) continue;
        EXPECT_EQ(amount->count, c.count);
        EXPECT_EQ(amount->fraction, c.fraction);
    }
}

TEST(LiveTableSession, UndoKeepsFiftyStepsAndANewChangeEndsRedo) {
    LiveTableSession s = loaded("t", testkit::entry("n\n0\n"));
    // The position in this list is the number of changes made, so texts[0] is the text as loaded
    // and texts[51] the last one.
    std::vector<std::string> texts{s.content()};
    for (int i = 1; i <= 51; ++i) {
        s.apply_content(testkit::entry("n\n" + std::to_string(i) + "\n"));
        texts.push_back(s.content());
    }
    // 51 changes were made and 50 steps are kept, so the oldest step has been dropped. Undoing all
    // 50 from texts[51] therefore stops at texts[1].
    EXPECT_EQ(s.undo_depth(), 50u);
    int undone = 0;
    while (s.undo()) ++undone;
    EXPECT_EQ(undone, 50);
    EXPECT_EQ(s.content(), texts[1]) << "the first change can no longer be undone";
    EXPECT_EQ(s.redo_depth(), 50u);

    EXPECT_TRUE(s.redo());
    EXPECT_EQ(s.content(), texts[2]);
    EXPECT_EQ(body(TableProcessor::_df_to_content(*s.table(), "t")), "n\n2\n") << "the table follows";
    // One redo has been used, so 49 steps were still waiting. The new change has to discard them,
    // because they would lead to texts that no longer follow from the present one.
    s.apply_content(testkit::entry("n\n99\n"));
    EXPECT_FALSE(s.can_redo());
    EXPECT_FALSE(s.redo());
}

TEST(LiveTableSession, FirstChangeDropsTheLinkAndUndoBringsItBack) {
    LiveTableSession s = loaded("sales", LINKED);
    // The second field of a StatusLine is its error flag.
    EXPECT_EQ(s.apply_sort("amount", true), (StatusLine{"Sort applied.", false}));
    EXPECT_EQ(s.content().find("SourcePath"), std::string::npos);
    EXPECT_EQ(s.content().find("AutoRefresh"), std::string::npos);
    EXPECT_EQ(body(s.content()), "region|amount\nsouth|1\nnorth|3\n");
    EXPECT_TRUE(s.undo());
    EXPECT_EQ(s.content(), LINKED) << "undo restores the text exactly";
}

// The comparison is with a reference text, not with whether steps exist: undoing the only change
// makes the session clean again although a redo is waiting. mark_saved() moves that reference to
// the present text, after which undo leads away from it.
TEST(LiveTableSession, UnsavedWorkIsWhatDiffersFromTheEntryAsOpenedOrLastSaved) {
    LiveTableSession s = loaded("sales", LINKED);
    EXPECT_FALSE(s.unsaved());
    s.apply_sort("amount", true);
    EXPECT_TRUE(s.unsaved()) << "a change";
    s.undo();
    EXPECT_FALSE(s.unsaved()) << "undone again";
    s.redo();
    EXPECT_TRUE(s.unsaved());
    s.mark_saved();
    EXPECT_FALSE(s.unsaved()) << "saved";
    s.undo();
    EXPECT_TRUE(s.unsaved()) << "the entry as opened is no longer what the cabinet holds";
}

TEST(LiveTableSession, ColumnToolsReportTheirLines) {
    const std::string t = testkit::entry("first|last|age\nAda||36\n|Lovelace|41\n", "people");
    struct Case {
        const char* name;
        std::function<StatusLine(LiveTableSession&)> op;
        StatusLine line;
        std::string body;  // after the change
    };
    const Case cases[] = {
        {"concat with a flag",
         [](LiveTableSession& s) {
             // The flags go with the columns by position. Here only the second is set, so its
             // values carry the "last: " prefix and the first column's do not; a missing value is
             // written as "nan" in both.
             return s.apply_concat({"first", "last"}, "full", "-", {false, true});
         },
         {"Concat applied.", false},
         "first|last|age|full\nAda||36|Ada-last: nan\n|Lovelace|41|nan-last: Lovelace\n"},
        {"concat of a missing column",
         [](LiveTableSession& s) { return s.apply_concat({"gone"}, "x", " ", {}); },
         {"Concat failed.", true},
         ""},
        {"sort descending, missing last",
         [](LiveTableSession& s) { return s.apply_sort("first", false); },
         {"Sort applied.", false},
         "first|last|age\nAda||36\n|Lovelace|41\n"},
        {"sort by a typed column that is not there",
         [](LiveTableSession& s) { return s.apply_sort("nope", true); },
         {"Sort failed.", true},
         ""},
        {"drop",
         [](LiveTableSession& s) {
             // A name that is not there is ignored as long as another one exists. The tool fails
             // only when no name matches, as the "gone" cases show, and keep follows the same
             // rule.
             return s.apply_drop({"age", "gone"});
         },
         {"Columns dropped.", false},
         "first|last\nAda|\n|Lovelace\n"},
        {"drop of columns that are gone",
         [](LiveTableSession& s) { return s.apply_drop({"gone"}); },
         {"Drop failed.", true},
         ""},
        {"keep",
         [](LiveTableSession& s) {
             // The result follows the order of the request, not that of the table, so "age" comes
             // before "first".
             return s.apply_keep({"age", "first"});
         },
         {"Kept selected columns.", false},
         "age|first\n36|Ada\n41|\n"},
        {"keep of columns that are gone",
         [](LiveTableSession& s) { return s.apply_keep({"gone"}); },
         {"Keep columns failed.", true},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LiveTableSession s = loaded("people", t);
        EXPECT_EQ(c.op(s), c.line);
        // A failed tool must leave the text as it was and add no undo step. A successful one adds
        // a step even if the rows keep their order, as in the descending sort, where "Ada" already
        // stands before the missing value.
        if (c.line.error) {
            EXPECT_EQ(s.content(), t);
            EXPECT_FALSE(s.can_undo());
        } else {
            EXPECT_EQ(body(s.content()), c.body);
            EXPECT_EQ(s.content().rfind("<SourceTable name='people'>", 0), 0u);
            EXPECT_EQ(body(TableProcessor::_df_to_content(*s.table(), "people")), c.body);
            EXPECT_TRUE(s.can_undo());
        }
    }
}

TEST(LiveTableSession, SortGivesWhatSortByGivesForTheText) {
    // The column has numbers that would rank differently as text ("10" before "9"), a tie between
    // rows a and d, and a missing value. These are the places where sorting the loaded table could
    // part from sorting the text.
    const std::string t = testkit::entry("k|v\n10|b\n9|a\n|c\n9|d\n2.5|e\n");
    for (bool ascending : {true, false}) {
        LiveTableSession s = loaded("t", t);
        s.apply_sort("k", ascending);
        EXPECT_EQ(s.content(), TableProcessor::sort_by(t, "t", "k", ascending));
    }
}

// A sort leaves the working copy's text to be written when it is asked for;
// sorts one after the other without it ever being asked for still give each
// step its text, read back by undo and redo before and after the steps are
// packed, and the tools that work on the text see the sorted rows.
TEST(LiveTableSession, SortsInARowKeepEveryStepsText) {
    const std::string t = testkit::entry("k|v\n10|b\n9|a\n|c\n9|d\n2.5|e\nx|f\n");
    const std::pair<const char*, bool> sorts[] = {{"k", true}, {"v", false}, {"k", false}, {"v", true}};
    std::vector<std::string> texts = {t};
    // Each expected text is sorted from the one before, not from the first, just as the session
    // sorts its own last state.
    for (const auto& [column, ascending] : sorts)
        texts.push_back(*TableProcessor::sort_by(texts.back(), "t", column, ascending));
    for (bool packed_first : {false, true}) {
        SCOPED_TRACE(packed_first ? "packed first" : "read before packing");
        LiveTableSession s = loaded("t", t);
        for (const auto& [column, ascending] : sorts) s.apply_sort(column, ascending);
        if (packed_first) s.wait_packed();
        EXPECT_EQ(s.content(), texts.back());
        // The index is lowered after the test, so with five texts the body sees steps 3, 2, 1 and
        // 0. Counting down with a plain ">= 0" would never end for an unsigned type.
        for (size_t step = texts.size() - 1; step-- > 0;) {
            ASSERT_TRUE(s.undo());
            EXPECT_EQ(s.content(), texts[step]) << "step " << step;
        }
        while (s.redo()) {
        }
        EXPECT_EQ(s.content(), texts.back());
        // The content is not read between this sort and the drop, so the drop has to bring the
        // text up to date itself.
        s.apply_sort("v", true);
        EXPECT_EQ(s.apply_drop({"k"}), (StatusLine{"Columns dropped.", false}));
        EXPECT_EQ(body(s.content()), "v\na\nb\nc\nd\ne\nf\n");
    }
}

TEST(LiveTableSession, ToolResultsPreferUpdateContentElseTheFirstValue) {
    LiveTableSession s = loaded("t", testkit::entry("a\n1\n"));
    // An empty result is reported as not applied and must not leave a step behind.
    EXPECT_FALSE(s.apply_tool_result({}));
    EXPECT_FALSE(s.can_undo());
    EXPECT_TRUE(s.apply_tool_result({{"one", testkit::entry("a\n2\n")}, {"two", testkit::entry("a\n3\n")}}));
    EXPECT_EQ(body(s.content()), "a\n2\n");
    // UPDATE_CONTENT wins although it comes second; without that key the first value is taken, as
    // in the call above.
    EXPECT_TRUE(
        s.apply_tool_result({{"x", testkit::entry("a\n4\n")}, {"UPDATE_CONTENT", testkit::entry("a\n5\n")}}));
    EXPECT_EQ(body(s.content()), "a\n5\n");
    EXPECT_EQ(s.undo_depth(), 2u);
}

TEST(LiveTableSession, AppliedTableIsWrittenUnderTheEntryKey) {
    LiveTableSession s = loaded("Folder > t", LINKED);
    s.apply_table(TableProcessor::_content_to_df(testkit::entry("x|y\n1|2\n")));
    // The whole key, with its parent level, becomes the table's name. The link lines are gone
    // because the text is written anew from the table.
    EXPECT_EQ(s.content(), "<SourceTable name='Folder > t'>\nx|y\n1|2\n\n</SourceTable>");
    EXPECT_EQ(s.table()->row_count(), 1u);
    EXPECT_TRUE(s.undo());
    EXPECT_EQ(s.content(), LINKED);
}

TEST(LiveTableSession, HeaderOnlyTextCountsAsEmpty) {
    LiveTableSession s = loaded("t", testkit::entry("a|b\n"));
    EXPECT_TRUE(s.table_empty());
    // The column exists, yet the drop fails, because a table without rows counts as empty.
    EXPECT_EQ(s.apply_drop({"a"}), (StatusLine{"Drop failed.", true}));
}

TEST(LiveTableSession, UndoStepsAreHeldCompressed) {
    std::string rows = "id|name|note\n";
    for (int i = 0; i < 20000; ++i)
        rows += std::to_string(i) + "|name " + std::to_string(i % 97) + "|a note about row " +
                std::to_string(i % 13) + "\n";
    LiveTableSession s = loaded("t", testkit::entry(rows));
    const size_t size = s.content().size();
    // The column alternates between "name" and "id", and steps 0, 3, 6 and 9 ascend, so the
    // history holds differently ordered copies of 20000 rows.
    for (int i = 0; i < 10; ++i) s.apply_sort(i % 2 ? "id" : "name", i % 3 == 0);
    // Packing may still be under way after the last sort, so the size is measured only once it is
    // done. The limit is a third of what ten plain copies would take.
    s.wait_packed();
    EXPECT_LT(s.history_bytes(), size * 10 / 3) << "ten plain copies would hold " << size * 10;
    const std::string last = s.content();
    while (s.undo()) {
    }
    EXPECT_EQ(s.content().size(), size);
    while (s.redo()) {
    }
    EXPECT_EQ(s.content(), last);
}

}  // namespace
