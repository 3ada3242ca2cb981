/*
 * Checks how a document key becomes a file name, how the body and the history records are written
 * to disk, and how the editable body is cut out of an entry's tagged content. The write functions
 * report through a returned status text, so the tests read that text first and then the file
 * itself. The tests that write share a fixture with a temporary folder of their own; the name and
 * body tests are tables of input and expected result.
 */
#include "core/writer/writer_export.h"

#include "fakes/test_files.h"
#include "support/json_io.h"
#include "support/regex.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using core::writer::DocumentRecords;
using core::writer::NoteRecord;
using support::json;
using testkit::read_text;

namespace {

// Gives each test a folder with a random number in its name, so that runs side by side do not
// share files.
class WriterExportTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("velmora_writer_export_" + std::to_string(rd()));
        // Only "data" is made. The tests rely on this: "missing" must not exist for the failure
        // cases, and the folder must hold one entry for the count below.
        fs::create_directories(dir / "data");
    }
    void TearDown() override {
        // The overload with an error code does not throw on a file system error, so a failed
        // clean-up does not fail the test.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

// The part after the last slash or backslash is kept, then blanks, control characters and signs
// such as > : ? * become one underscore each: " > " gives three. An extension in the key stays, so
// "a b.txt" ends in ".txt.txt", and a key that ends in a slash leaves an empty part. Letters
// outside ASCII pass unchanged.
TEST(WriterExportNames, KeysBecomeNamesThatStayInTheFolder) {
    struct Case {
        std::string key;
        std::string copy;
    } cases[] = {
        {"Meeting notes", "live_writer_export_Meeting_notes.txt"},
        {"Reports > Q1 plan", "live_writer_export_Reports___Q1_plan.txt"},
        {"C:\\docs\\a b.txt", "live_writer_export_a_b.txt.txt"},
        {"../../etc/passwd", "live_writer_export_passwd.txt"},
        {"folder/", "live_writer_export_.txt"},
        {"what? *now* \"quoted\" <tag> a|b x:y", "live_writer_export_what___now___quoted___tag__a_b_x_y.txt"},
        {"tab\there\nline\x7f", "live_writer_export_tab_here_line_.txt"},
        {"Überblick 🙂", "live_writer_export_Überblick_🙂.txt"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(core::writer::export_copy_name(c.key), c.copy);
        // Cuts out the middle of the expected name: 19 is the length of "live_writer_export_" and
        // 4 that of ".txt". The history name must carry the same middle.
        const std::string part = c.copy.substr(19, c.copy.size() - 19 - 4);
        EXPECT_EQ(core::writer::history_export_name(c.key), "live_writer_history_" + part + ".json");
        // filename() returns the whole name only if it holds no path separator.
        EXPECT_EQ(fs::path(core::writer::export_copy_name(c.key)).filename().string(),
                  core::writer::export_copy_name(c.key));
    }
}

TEST_F(WriterExportTest, ExportCopyWritesTheBodyInTheFolderAndReplacesItNextTime) {
    const std::string folder = (dir / "data").string();
    const std::string status =
        core::writer::write_export_copy(folder, "Notes > Meeting notes", "Körper\n🙂 text");
    const fs::path file = dir / "data" / "live_writer_export_Notes___Meeting_notes.txt";
    EXPECT_EQ(status, "Exported copy to: " + file.string());
    EXPECT_EQ(read_text(file), "Körper\n🙂 text");
    core::writer::write_export_copy(folder, "Notes > Meeting notes", "second");
    EXPECT_EQ(read_text(file), "second");
    // A key that names other folders still writes inside this one.
    core::writer::write_export_copy(folder, "../outside/../x", "x");
    EXPECT_TRUE(fs::exists(dir / "data" / "live_writer_export_x.txt"));
    // Still just "data": the key with ".." made nothing beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    // A missing parent folder is not created; the call returns an error text instead of throwing.
    const std::string failed =
        core::writer::write_export_copy((dir / "missing" / "deeper").string(), "n", "x");
    // rfind from position 0 can match only at the start, so this tests the prefix. The rest of the
    // message may vary by platform.
    EXPECT_EQ(failed.rfind("Export error: ", 0), 0u) << failed;
}

TEST_F(WriterExportTest, HistoryExportHoldsTheListsInOrderWithoutTheArchive) {
    DocumentRecords records;
    core::writer::EditRecord edit;
    edit.before = "alt";
    edit.after = "neu “so”";
    edit.rejected = true;
    records.edits.push_back(edit);
    records.critiques.push_back(NoteRecord{"Critique", "snip 🙂", "feedback é", "1.0", "1.4"});
    // The archive gets a record so that its absence from the expected keys below proves something.
    records.critique_archive.push_back(NoteRecord{"Old", "", "", std::nullopt, std::nullopt});
    records.research.push_back(NoteRecord{"Research", "", "result", std::nullopt, std::nullopt});

    const fs::path file = dir / "export.json";
    const std::string status = core::writer::write_history_export(file.string(), "Notes > doc", records);
    EXPECT_EQ(status, "History exported to: " + file.string());
    const std::string raw = read_text(file);
    EXPECT_NE(raw.find("neu “so”"), std::string::npos) << raw;
    EXPECT_NE(raw.find("snip 🙂"), std::string::npos);
    EXPECT_NE(raw.find("\n  \"file_key\": \"Notes > doc\""), std::string::npos) << "indent 2";
    const json value = *support::parse_json(raw);
    // Compared as a vector, so the order of the keys counts as well.
    EXPECT_EQ(testkit::keys_of(value),
              (std::vector<std::string>{"file_key", "exported_at", "edits", "critiques", "research"}));
    // Local form without a zone, with exactly six digits for the fraction of a second.
    EXPECT_TRUE(support::Regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}$)")
                    .test(value["exported_at"].get<std::string>()))
        << value["exported_at"];
    EXPECT_EQ(value["edits"][0]["rejected"], true);
    EXPECT_FALSE(value["edits"][0].contains("accepted"));
    EXPECT_EQ(value["critiques"][0]["feedback"], "feedback é");
    EXPECT_EQ(value["research"][0]["result"], "result");

    const std::string failed =
        core::writer::write_history_export((dir / "missing" / "x.json").string(), "Notes > doc", records);
    EXPECT_EQ(failed.rfind("Export history error: ", 0), 0u) << failed;
}

// Only the outer wrapper and the link lines after it are removed from a file entry, so a
// SourcePath inside the file's text stays. A Body is taken from between its tags and trimmed.
// Content of other kinds loses its tags, each leaving a blank: "From:<x>Ann" gives "From: Ann".
TEST(WriterBody, TheEditableBodyOfEachKindOfEntry) {
    struct Case {
        const char* name;
        std::string content;
        std::string body;
    } cases[] = {
        {"empty", "", ""},
        {"plain file with its link",
         "<SourceFile name='notes.txt'>\n  Line one\nLine two  "
         "\n</SourceFile>\n<SourcePath>/tmp/notes.txt</SourcePath>\n"
         "<AutoRefresh>True</AutoRefresh>",
         "Line one\nLine two"},
        {"code and markup in a file stay",
         "<SourceFile name='page.html'>\n<html><body><p>Hi <a@b></p></body></html>\nif (a<b && c>d) {}\n"
         "<SourcePath>inside the text</SourcePath>\n</SourceFile>\n<SourcePath>/x/page.html</SourcePath>",
         "<html><body><p>Hi <a@b></p></body></html>\nif (a<b && c>d) {}\n<SourcePath>inside the "
         "text</SourcePath>"},
        {"a file named with a closing bracket", "<SourceFile name='a>b'>\nx > y\n</SourceFile>", "x > y"},
        {"a document's body",
         "<SourceDoc name='r.docx'>\n<Structure>[]</Structure>\n<Body>\n Title\n\nText "
         "\n</Body>\n</SourceDoc>\n"
         "<SourcePath>/r.docx</SourcePath>",
         "Title\n\nText"},
        {"a run output", "<Body>  answer  </Body>", "answer"},
        {"a mail: tags become blanks",
         "<Source>From:<x>Ann</Source>\n<SourcePath>gdrive://id:text/plain</SourcePath>", "From: Ann"},
        {"an error text keeps its words", "Error reading file: it is gone", "Error reading file: it is gone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(core::writer::writer_body_from_content(c.content), c.body);
    }
}

}  // namespace
