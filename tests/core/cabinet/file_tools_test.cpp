/*
 * Exercises the model behind the tools of a single cabinet entry, then the plain functions that
 * page, label, outline and split entries for display. A model is opened on a key, works on the
 * entry stored there, and follows the entry when it renames it. It reports to the user through
 * ToolsFeedback values and reaches the rest of the program through hooks, which the fixture
 * replaces with recorders and fixed answers. The viewer tests need no workspace: they pass values
 * in and compare what comes back.
 */
#include "core/cabinet/file_tools.h"

#include "core/cabinet/entry_viewers.h"
#include "core/workspace/workspace.h"
#include "fakes/table_entries.h"
#include "fakes/test_files.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <filesystem>

namespace {

using core::FileToolsModel;
using core::ToolsFeedback;

// Holds one workspace and the records of what the hooks were told. Tests change
// linked_refresh_result and auto_default to steer the answers the model receives.
class FileToolsTest : public ::testing::Test {
  protected:
    // The hooks capture the fixture by pointer and read its fields when called, so a value changed
    // after opening still takes effect. A model must not outlive the fixture.
    FileToolsModel open(const std::string& key) {
        FileToolsModel::Hooks hooks;
        hooks.keys_renamed = [this](const core::RenameMap& map) { renames.push_back(map); };
        hooks.refresh_linked = [this](const std::string& key) {
            linked_refreshes.push_back(key);
            return linked_refresh_result;
        };
        hooks.auto_refresh_default = [this] { return auto_default; };
        return FileToolsModel(workspace, key, hooks);
    }
    orvex::FileCabinet& cabinet() { return workspace.cabinet(); }

    core::Workspace workspace;
    std::vector<core::RenameMap> renames;
    std::vector<std::string> linked_refreshes;
    bool linked_refresh_result = true;
    bool auto_default = false;
    testkit::TempDir dir{"file_tools_"};
};

// A rename moves a single key and does not touch the name attribute inside the stored text, nor
// the keys of children. After "notes" becomes "journal", the text still says name='notes' and
// "notes > part" stays where it was.
TEST_F(FileToolsTest, RenameMovesOnlyTheEntryAndTellsTheCanvas) {
    cabinet().set("notes", "<SourceFile name='notes'>\nhi\n</SourceFile>");
    cabinet().set("notes > part", "child");
    cabinet().set("taken", "x");
    FileToolsModel tools = open("notes");

    // Empty, unchanged and taken names do nothing and say nothing.
    for (const char* typed : {"   ", "notes", " notes ", "taken"}) {
        // The typed name is trimmed before it is compared, which is why " notes " counts as
        // unchanged. "taken" is refused so that the rename cannot overwrite another entry.
        EXPECT_EQ(tools.rename(typed), ToolsFeedback::nothing()) << typed;
    }
    EXPECT_TRUE(renames.empty());

    EXPECT_EQ(tools.rename("  journal "), ToolsFeedback::status("Renamed."));
    EXPECT_EQ(tools.key(), "journal");
    EXPECT_FALSE(cabinet().contains("notes"));
    EXPECT_EQ(cabinet().get("journal"), "<SourceFile name='notes'>\nhi\n</SourceFile>");
    EXPECT_TRUE(cabinet().contains("notes > part"));
    ASSERT_EQ(renames.size(), 1u);
    // The map runs from old key to new key and lists the renamed entry alone, since no child
    // moved.
    EXPECT_EQ(renames[0], (core::RenameMap{{"notes", "journal"}}));

    // Later operations use the new key.
    EXPECT_EQ(tools.apply_headers("a|b").text, "Headers updated.");
    EXPECT_TRUE(cabinet().contains("journal"));
    EXPECT_FALSE(cabinet().contains("notes"));
}

// Just the last level of the typed path counts, trimmed: "A > B >  N " gives "N". The old folder
// "F" is dropped as well, so the entry always ends up without a parent.
TEST_F(FileToolsTest, AnEntryInsideAFolderIsRenamedToTheTopLevel) {
    struct Case {
        const char* typed;
        const char* expected;
    };
    for (const Case& c : {Case{"N", "N"}, Case{"Other > N", "N"}, Case{"A > B >  N ", "N"}}) {
        cabinet().clear();
        cabinet().set("F > doc", "text");
        FileToolsModel tools = open("F > doc");
        EXPECT_EQ(tools.rename(c.typed).text, "Renamed.") << c.typed;
        EXPECT_EQ(cabinet().keys(), std::vector<std::string>{c.expected}) << c.typed;
    }
}

TEST(FileToolsNames, ExportNameProposalAndSourceLine) {
    // In the file name " > " becomes "__", while a space or a character that file names may not
    // hold becomes "_". ": " gives a single underscore, as "Q1: north" ends up as "Q1_north".
    EXPECT_EQ(core::export_file_name("Sales > Q1: north region"), "Sales__Q1_north_region.csv");
    // Each forbidden character outside such a pair gets its own underscore: the five characters
    // between c and d give five.
    EXPECT_EQ(core::export_file_name("a/b\\c*?\"<|d"), "a_b_c_____d.csv");
    EXPECT_EQ(core::source_line("/home/u/data/sheet.xlsx"), "Source: sheet.xlsx");
    EXPECT_EQ(core::source_line("gdrive://1AbC:application/vnd.google-apps.document"),
              "Source: Google Drive (1AbC)");
}

TEST_F(FileToolsTest, ExportWritesQuotedCsvWithItsHeader) {
    // The rows cover a cell with both quotes and a comma, an empty last cell and an empty middle
    // cell.
    cabinet().set("t", testkit::entry("name|note|n\nAnn|says \"hi\", twice|1\nBob|plain|\nCy||3"));
    FileToolsModel tools = open("t");
    EXPECT_TRUE(tools.is_table());
    // No value means that the export may go ahead; otherwise the precheck returns the error to
    // show.
    EXPECT_EQ(tools.export_precheck(), std::nullopt);
    const auto path = dir.path() / "out.csv";
    EXPECT_EQ(tools.export_csv(path.string()), ToolsFeedback::status("File exported successfully."));
    const std::string csv = testkit::read_text(path);
    // A field is quoted when its content needs it, with inner quotes doubled: says "hi", twice is
    // written as "says ""hi"", twice", while name and Ann stay bare. Lines end in CRLF, the last
    // one too.
    EXPECT_TRUE(csv.starts_with("name,note,n\r\nAnn,\"says \"\"hi\"\", twice\",1\r\n")) << csv;
    EXPECT_TRUE(csv.ends_with("Cy,,3\r\n")) << csv;

    // A header without data rows counts as an empty table and is stopped by the precheck.
    cabinet().set("empty", testkit::entry("a|b"));
    EXPECT_EQ(open("empty").export_precheck(), ToolsFeedback::error("Error", "Table is empty or invalid."));
    // The directory "missing" does not exist, so the file cannot be opened. The failure has to
    // come back as feedback under its own title.
    const ToolsFeedback failed = tools.export_csv((dir.path() / "missing" / "x.csv").string());
    EXPECT_EQ(failed.kind, ToolsFeedback::Kind::Error);
    EXPECT_EQ(failed.title, "Export Error");
}

// Linking stores the path in the entry and takes the refresh flag from the auto_refresh_default
// hook, so the same call gives a flag that is off in the first pass and on in the second.
TEST_F(FileToolsTest, LinkingFollowsTheWorkspaceDefault) {
    for (bool on : {false, true}) {
        auto_default = on;
        cabinet().set("doc", "<SourceFile name='doc'>\nx\n</SourceFile>");
        FileToolsModel tools = open("doc");
        const ToolsFeedback said = tools.link("/data/doc.txt");
        EXPECT_EQ(said, ToolsFeedback::status("Source file linked. You can refresh data.", true));
        const std::string stored = *cabinet().get("doc");
        EXPECT_EQ(orvex::ContentAnalyzer::get_source_path(stored), "/data/doc.txt");
        EXPECT_EQ(orvex::ContentAnalyzer::get_auto_refresh_status(stored), on);
    }
}

// A refresh replaces the data and carries over the link and the flag, whichever way the flag
// stood. Children of the entry are not rewritten.
TEST_F(FileToolsTest, RefreshFromALocalFileKeepsTheFlagAsItWas) {
    const auto file = dir.path() / "people.csv";
    testkit::write_text(file, "name,age\nAnn,30\n");
    for (bool flag : {false, true}) {
        std::string linked =
            testkit::entry("name|age\nOld|1", "people") + "\n<SourcePath>" + file.string() + "</SourcePath>";
        // The flag is added for the true pass alone, so the false pass covers an entry that has no
        // AutoRefresh element at all.
        if (flag) linked = orvex::ContentAnalyzer::set_flag(linked, "AutoRefresh", true);
        cabinet().set("people", linked);
        cabinet().set("people > child", "untouched");
        FileToolsModel tools = open("people");
        EXPECT_EQ(tools.refresh(), ToolsFeedback::status("Data updated from source file."));
        const std::string stored = *cabinet().get("people");
        // The comma-separated row "Ann,30" is stored with the cabinet's own separator, as
        // "Ann|30".
        EXPECT_NE(stored.find("Ann|30"), std::string::npos) << stored;
        EXPECT_EQ(orvex::ContentAnalyzer::get_source_path(stored), file.string());
        EXPECT_EQ(orvex::ContentAnalyzer::get_auto_refresh_status(stored), flag);
        EXPECT_EQ(cabinet().get("people > child"), "untouched");
    }
}

// Two failures are told apart: a path that does not exist, and a file that exists but cannot be
// read as its extension promises. The message names the path in the first case alone.
TEST_F(FileToolsTest, RefreshFailuresLeaveTheEntryAlone) {
    const std::string gone = (dir.path() / "gone.csv").string();
    cabinet().set("a", "x\n<SourcePath>" + gone + "</SourcePath>");
    EXPECT_EQ(open("a").refresh(), ToolsFeedback::error("Error", "Source file not found:\n" + gone));

    const auto bad = dir.path() / "bad.xlsx";
    testkit::write_text(bad, "not a workbook");
    const std::string linked = "x\n<SourcePath>" + bad.string() + "</SourcePath>";
    cabinet().set("b", linked);
    EXPECT_EQ(open("b").refresh(), ToolsFeedback::error("Error", "Failed to parse source file."));
    // The whole stored text is compared, so even a partly applied refresh would show.
    EXPECT_EQ(cabinet().get("b"), linked);
}

TEST_F(FileToolsTest, ADriveLinkIsRefreshedByTheCabinet) {
    cabinet().set("g",
                  "<SourceDoc name='g'>\nold\n</SourceDoc>\n<SourcePath>gdrive://F1:text/plain</SourcePath>");
    FileToolsModel tools = open("g");
    EXPECT_EQ(tools.refresh(), ToolsFeedback::status("Data updated from source file."));
    linked_refresh_result = false;
    EXPECT_EQ(tools.refresh().title, "Refresh Error");
    // Both calls reach the hook, so an earlier success does not keep a later refresh from being
    // tried.
    EXPECT_EQ(linked_refreshes, (std::vector<std::string>{"g", "g"}));
}

TEST_F(FileToolsTest, HeadersReplaceTheFirstLine) {
    cabinet().set("t", testkit::entry("c1|c2\n1|2"));
    FileToolsModel tools = open("t");
    EXPECT_EQ(tools.first_line(), "c1|c2");
    // Line breaks in the typed headers are removed and the outer blanks trimmed, so "  id|\nvalue
    // \n" becomes "id|value". A break left in place would push half of the header into the data
    // rows.
    EXPECT_EQ(tools.apply_headers("  id|\nvalue \n"), ToolsFeedback::status("Headers updated."));
    EXPECT_EQ(testkit::body(cabinet().get("t")), "id|value\n1|2");
    // The model's own copy must match the cabinet after a change, or the next operation would
    // start from old text.
    EXPECT_EQ(tools.content(), *cabinet().get("t"));
}

TEST_F(FileToolsTest, ToolResultsUpdateTheEntryUnderItsCurrentName) {
    cabinet().set("t", testkit::entry("a\n1"));
    FileToolsModel tools = open("t");
    ASSERT_EQ(tools.rename("renamed").text, "Renamed.");
    // Two text recodes one after the other: the second content stays.
    for (const char* text : {"first", "second"}) {
        // The results still carry the old key "t", as from a tool started before the rename. The
        // model uses its current key instead, so "renamed" is updated and "t" is not created
        // again.
        EXPECT_TRUE(tools.apply_tool_result("t", {{core::UPDATE_CONTENT, text}},
                                            core::ToolResultReceiver::FileToolsTextRecode));
    }
    EXPECT_EQ(cabinet().get("renamed"), "second");
    EXPECT_EQ(tools.content(), "second");
    EXPECT_FALSE(cabinet().contains("t"));
    // A text recode without an update changes nothing.
    EXPECT_FALSE(
        tools.apply_tool_result("renamed", {{"x", "y"}}, core::ToolResultReceiver::FileToolsTextRecode));
    EXPECT_TRUE(
        tools.apply_tool_result("renamed", {{"filter a", "s"}}, core::ToolResultReceiver::FileToolsSubset));
    EXPECT_TRUE(tools.apply_tool_result("renamed", {{"num a", "n"}},
                                        core::ToolResultReceiver::FileToolsNumericalRecode));
    // The subset's label is cleaned and the recode's is not: "filter a" is stored as "filter_a",
    // but "num a" keeps its space.
    EXPECT_EQ(cabinet().get("renamed > filter_a"), "s");
    EXPECT_EQ(cabinet().get("renamed > num a"), "n");
}

// A tool returns the table without the link elements, so the model has to append the old ones to
// the new content. Losing them would cut the entry off from its source file.
TEST_F(FileToolsTest, ChangesOfALinkedEntryKeepItsLink) {
    const std::string link = "\n<SourcePath>/home/ann/t.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    cabinet().set("t", testkit::entry("c1|c2\n1|2") + link);
    FileToolsModel tools = open("t");
    const std::string recoded = testkit::entry("c1|c2\nA|B");
    for (auto receiver : {core::ToolResultReceiver::FileToolsTextRecode,
                          core::ToolResultReceiver::FileToolsNumericalRecode}) {
        EXPECT_TRUE(tools.apply_tool_result("t", {{core::UPDATE_CONTENT, recoded}}, receiver));
        // In the second pass the entry already equals recoded plus link. The same comparison then
        // proves that the link is not appended twice.
        EXPECT_EQ(cabinet().get("t"), recoded + link);
        EXPECT_EQ(tools.content(), recoded + link);
    }
    tools.apply_headers("id|value");
    EXPECT_EQ(orvex::ContentAnalyzer::get_source_path(*cabinet().get("t")), "/home/ann/t.csv");
    EXPECT_TRUE(orvex::ContentAnalyzer::get_auto_refresh_status(*cabinet().get("t")));
}

TEST_F(FileToolsTest, TableControlsDependOnTheTypeAtOpening) {
    cabinet().set("doc", "<SourceFile name='doc'>\ntext\n</SourceFile>");
    FileToolsModel tools = open("doc");
    EXPECT_FALSE(tools.is_table());
    EXPECT_EQ(tools.source_path(), std::nullopt);
    // Opening a key that is not in the cabinet gives a model with empty content, not a failure.
    EXPECT_EQ(open("missing").content(), "");
}

// ---- viewers ---------------------------------------------------------------------

TEST(EntryViewers, PagesWidthsAndLabels) {
    struct Case {
        size_t rows, pages;
    };
    // A page holds 30 rows, rounded up: 31 rows need 2 pages and 61 need 3. No rows still give one
    // page, so there is always a page to show.
    for (const Case& c : {Case{0, 1}, Case{1, 1}, Case{30, 1}, Case{31, 2}, Case{60, 2}, Case{61, 3}}) {
        EXPECT_EQ(core::table_page_count(c.rows), c.pages) << c.rows;
    }
    // From 20 columns on, the width drops from 100 to 80.
    EXPECT_EQ(core::table_column_width(19), 100);
    EXPECT_EQ(core::table_column_width(20), 80);
    EXPECT_EQ(core::table_column_width(25), 80);
    // The page index counts from zero and the label from one, so index 0 reads "Page 1".
    EXPECT_EQ(core::table_page_label(0, 2), "Page 1 / 2");
    EXPECT_EQ(core::table_shape_label(0, 0), "Rows: 0 | Cols: 0");
    // The size counts characters, not bytes: the accented letter takes two bytes in UTF-8, yet the
    // label says 5 and not 6.
    EXPECT_EQ(core::text_size_label("h\u00e9llo"), "Size: 5 chars");
    EXPECT_EQ(core::text_size_label(std::string(1234567, 'x')), "Size: 1,234,567 chars");
}

// Builds a heading list from level and text pairs; the remaining two fields get the same neutral
// values throughout.
std::vector<orvex::StructureEntry> headings(std::initializer_list<std::pair<int, const char*>> list) {
    std::vector<orvex::StructureEntry> out;
    for (const auto& [level, text] : list) out.push_back({level, text, false, std::nullopt});
    return out;
}

// Reduces rows to their positions in the heading list. A row's place on screen differs from its
// index as soon as something above it is collapsed.
std::vector<size_t> drawn(const std::vector<core::StructureRow>& rows) {
    std::vector<size_t> out;
    for (const auto& row : rows) out.push_back(row.index);
    return out;
}

TEST(EntryViewers, CollapsingHidesTheSubtreeAndKeepsInnerStates) {
    const auto tree =
        headings({{0, "Title"}, {1, "A"}, {2, "A.1"}, {3, "A.1.a"}, {2, "A.2"}, {1, "B"}, {2, "B.1"}});
    EXPECT_EQ(drawn(core::structure_rows(tree, {})), (std::vector<size_t>{0, 1, 2, 3, 4, 5, 6}));
    // Collapsing heading 1 (level 1) hides the deeper headings after it, 2 to 4, and stops at 5,
    // which is level 1 again.
    EXPECT_EQ(drawn(core::structure_rows(tree, {1})), (std::vector<size_t>{0, 1, 5, 6}));
    // A.1 collapsed inside collapsed A: expanding A shows A.1 still collapsed.
    EXPECT_EQ(drawn(core::structure_rows(tree, {1, 2})), (std::vector<size_t>{0, 1, 5, 6}));
    const auto rows = core::structure_rows(tree, {2});
    // Heading 2 has level 2, so just its level 3 child at index 3 disappears. rows[3] below is
    // therefore heading 4, "A.2", which has nothing under it.
    EXPECT_EQ(drawn(rows), (std::vector<size_t>{0, 1, 2, 4, 5, 6}));
    EXPECT_TRUE(rows[2].collapsed);
    EXPECT_TRUE(rows[2].has_children);
    EXPECT_FALSE(rows[3].has_children);

    // A heading has children when the next one is deeper. Here the levels run 1, 1, 0, so none
    // does.
    const auto flat = core::structure_rows(headings({{1, "a"}, {1, "b"}, {0, "c"}}), {});
    for (const auto& row : flat) EXPECT_FALSE(row.has_children);
}

TEST(EntryViewers, SplitLevelOfEachChoice) {
    EXPECT_EQ(core::explode_split_level(core::EXPLODE_CHOICES[0]), 1);
    EXPECT_EQ(core::explode_split_level(core::EXPLODE_CHOICES[1]), 2);
    EXPECT_EQ(core::explode_split_level(core::EXPLODE_CHOICES[2]), 3);
    EXPECT_EQ(core::explode_split_level(core::EXPLODE_CHOICES[3]), -1);
    // Text that matches no choice falls back to level 1.
    EXPECT_EQ(core::explode_split_level("anything"), 1);
}

TEST(EntryViewers, ExplodeAsksForTheRegexBackupOnALowYield) {
    const std::string doc =
        "<SourceDoc name='d'>\n<Structure>[{\"level\": 1, \"text\": \"One\"}, {\"level\": 1, \"text\": "
        "\"Two\"}, {\"level\": 1, \"text\": \"Three\"}]</Structure>\n<Body>\nOne\nalpha\nTwo\nbeta\nThree\n"
        "gamma\n</Body>\n</SourceDoc>";
    std::vector<std::string> asked;
    // Builds the two questions with fixed answers and logs each text in asked. The answers are
    // captured by value because the lambdas are called after this function has returned; asked is
    // shared by reference and must be cleared between runs.
    auto answer = [&](bool confirm, bool backup) {
        return core::ExplodeQuestions{[&asked, confirm](const std::string& q) {
                                          asked.push_back(q);
                                          return confirm;
                                      },
                                      [&asked, backup](const std::string& q) {
                                          asked.push_back(q);
                                          return backup;
                                      }};
    };
    auto declined = core::explode_document("d", doc, core::EXPLODE_CHOICES[3], false, answer(false, false));
    EXPECT_TRUE(declined.asked_and_declined);
    // A no to the first question ends the run, so the backup question is never put.
    EXPECT_EQ(asked, std::vector<std::string>{"Split 'd'?"});

    asked.clear();
    auto kept = core::explode_document("d", doc, core::EXPLODE_CHOICES[3], false, answer(true, false));
    // The document's three headings still count as a low yield, so the second question follows.
    // Turning the backup down keeps the three sections already found.
    EXPECT_EQ(asked, (std::vector<std::string>{"Split 'd'?",
                                               "Standard split found few sections. Try Regex backup?"}));
    const size_t standard = kept.sections.size();
    EXPECT_EQ(standard, 3u);

    asked.clear();
    auto none = core::explode_document("p", "<SourceFile name='p'>\nno headings here\n</SourceFile>",
                                       core::EXPLODE_CHOICES[0], false, answer(true, true));
    EXPECT_TRUE(none.sections.empty());
    // With no heading at all both questions are asked, and even a yes to the backup finds nothing
    // to split.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(core::explode_success_text(3), "Created 3 sub-files.");
}

}  // namespace
