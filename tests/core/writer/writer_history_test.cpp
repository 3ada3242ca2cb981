/*
 * Drives a WriterRecordBook against a JSON file and compares the records it holds in memory with
 * what lands on disk. A book is bound to one path and one document key, and it saves as changes
 * are made, so several tests read the file while the book still lives. The fixture gives each test
 * its own directory; the file exists only once a test or a book writes it. Besides the round trip,
 * the tests pin down list limits, refused indices, damaged files and lenient reading.
 */
#include "core/writer/writer_history.h"

#include "fakes/test_files.h"
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using core::writer::DocumentRecords;
using core::writer::EditRecord;
using core::writer::NoteKind;
using core::writer::NoteRecord;
using core::writer::WriterRecordBook;
using support::json;
using testkit::read_json;
using testkit::read_text;
using testkit::write_text;

namespace {

class WriterHistoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device rd;
        dir = fs::temp_directory_path() / ("velmora_writer_history_" + std::to_string(rd()));
        fs::create_directories(dir);
        path = (dir / "live_writer_history.json").string();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The name becomes the action, which lets tests tell records apart after lists are cut, moved
    // or reloaded.
    static NoteRecord note(const std::string& name) {
        return NoteRecord{name, "snippet of " + name, "text of " + name, "1.0", "1.5"};
    }

    fs::path dir;
    std::string path;
};

TEST_F(WriterHistoryTest, AFirstChangeCreatesTheFileWithTheDocumentsKeyAndItReadsBack) {
    ASSERT_FALSE(fs::exists(path));
    {
        WriterRecordBook book(path, "Notes > draft");
        EXPECT_TRUE(book.records().edits.empty());
        EXPECT_TRUE(book.records().critiques.empty());
        // The empty action here and in the next note is replaced by the kind's own label, seen
        // below as "Critique" and "Research".
        book.add_note(NoteKind::Comment, NoteRecord{"", "the snippet", "too long", "2.1", "2.9"});
        book.add_note(NoteKind::Research, NoteRecord{"", "", "", std::nullopt, std::nullopt});
        book.add_note(NoteKind::Research, NoteRecord{"Facts", "", "found", std::nullopt, std::nullopt, true});
        EditRecord edit;
        edit.before = "old";
        edit.after = "new";
        edit.action = "Shorten";
        edit.start_index = "1.0";
        edit.end_index = "1.3";
        edit.anchor_node_ids = std::vector<std::string>{"p_0"};
        edit.local_offsets = std::vector<std::pair<long long, long long>>{{0, 3}};
        edit.accepted = true;
        book.add_edit(edit);
        EXPECT_FALSE(book.take_notice());
    }
    const json file = read_json(path);
    ASSERT_EQ(testkit::keys_of(file), std::vector<std::string>{"Notes > draft"});
    EXPECT_EQ(testkit::keys_of(file["Notes > draft"]),
              (std::vector<std::string>{"edits", "critiques", "critique_archive", "research"}));
    // The keys are compared as a whole: "rejected" is left out of the file because it is false,
    // and its absence reads back as false further down.
    EXPECT_EQ(testkit::keys_of(file["Notes > draft"]["edits"][0]),
              (std::vector<std::string>{"before", "after", "action", "start_index", "end_index",
                                        "anchor_node_ids", "local_offsets", "accepted"}));
    EXPECT_EQ(file["Notes > draft"]["critiques"][0]["action"], "Critique");
    EXPECT_EQ(file["Notes > draft"]["critiques"][0]["feedback"], "too long");
    EXPECT_EQ(file["Notes > draft"]["research"][0]["action"], "Research");
    EXPECT_TRUE(file["Notes > draft"]["research"][0]["start_index"].is_null());
    // A research note stores its text under "result", a comment under "feedback".
    EXPECT_TRUE(file["Notes > draft"]["research"][0].contains("result"));
    EXPECT_FALSE(file["Notes > draft"]["research"][0].contains("web_search")) << "only when true";
    EXPECT_EQ(file["Notes > draft"]["research"][1]["web_search"], true);

    WriterRecordBook again(path, "Notes > draft");
    const DocumentRecords& r = again.records();
    ASSERT_EQ(r.edits.size(), 1u);
    EXPECT_EQ(r.edits[0].after, "new");
    EXPECT_TRUE(r.edits[0].accepted);
    EXPECT_FALSE(r.edits[0].rejected);
    EXPECT_EQ(r.edits[0].local_offsets->at(0), (std::pair<long long, long long>{0, 3}));
    ASSERT_EQ(r.critiques.size(), 1u);
    EXPECT_EQ(r.critiques[0].snippet, "the snippet");
    EXPECT_EQ(r.critiques[0].start_index, "2.1");
    ASSERT_EQ(r.research.size(), 2u);
    EXPECT_FALSE(r.research[0].end_index);
    EXPECT_FALSE(r.research[0].web_search);
    EXPECT_TRUE(r.research[1].web_search);
}

TEST_F(WriterHistoryTest, ASaveReplacesOnlyItsOwnKey) {
    // "other" carries odd fields such as "weird" and "x" that a rewrite through the record types
    // could lose; it has to come through the saves equal to what it was.
    write_text(path,
               R"({"other": {"edits": [], "critiques": [{"action": "Keep", "weird": 1.5}], "x": [1, 2]},)"
               R"( "Notes": {"edits": [{"before": "stale"}]}})");
    const json before = read_json(path);
    WriterRecordBook a(path, "Notes");
    ASSERT_EQ(a.records().edits.size(), 1u);
    EXPECT_EQ(a.records().edits[0].action, "Edit");
    // Both books are open before either saves. The last save is a's, and a was loaded when "Third"
    // was not yet in the file, so b's entry survives only if a save merges into the current file
    // instead of writing back what was there at the start.
    WriterRecordBook b(path, "Third");
    a.add_note(NoteKind::Comment, note("a1"));
    b.add_note(NoteKind::Research, note("b1"));
    a.add_note(NoteKind::Comment, note("a2"));

    const json after = read_json(path);
    EXPECT_EQ(after["other"], before["other"]);
    EXPECT_EQ(after["Notes"]["edits"][0]["before"], "stale");
    EXPECT_EQ(after["Notes"]["critiques"].size(), 2u);
    EXPECT_EQ(after["Third"]["research"][0]["action"], "b1");
    EXPECT_EQ(after["Third"]["critiques"].size(), 0u);
}

TEST_F(WriterHistoryTest, ListsAreCutWhenAddedLoadedAndSaved) {
    // Stored lists longer than the limit: the first 200 load.
    json entry = json::object();
    for (const char* list : {"edits", "critiques", "critique_archive", "research"}) {
        json items = json::array();
        for (int i = 0; i < 250; ++i) items.push_back(json{{"action", std::to_string(i)}});
        entry[list] = items;
    }
    write_text(path, support::dump_json(json{{"doc", entry}}, 2));
    WriterRecordBook book(path, "doc");
    EXPECT_EQ(book.records().edits.size(), 200u);
    EXPECT_EQ(book.records().critique_archive.size(), 200u);
    // Loading keeps the front of a list, "0" to "199", whereas adding and saving keep the back.
    EXPECT_EQ(book.records().research.back().action, "199");

    // Each add cuts the active lists to 100, oldest first out.
    book.add_note(NoteKind::Comment, note("new comment"));
    book.add_note(NoteKind::Research, note("new research"));
    book.add_edit(EditRecord{});
    EXPECT_EQ(book.records().critiques.size(), 100u);
    // 200 loaded entries plus the new one make 201; keeping the last 100 drops "0" to "100", so
    // "101" comes first.
    EXPECT_EQ(book.records().critiques.front().action, "101");
    EXPECT_EQ(book.records().critiques.back().action, "new comment");
    EXPECT_EQ(book.records().research.size(), 100u);
    EXPECT_EQ(book.records().edits.size(), 100u);
    EXPECT_EQ(book.records().edits.front().action, "101");

    // The archive keeps 200: archiving one more drops the oldest archived.
    EXPECT_EQ(book.records().critique_archive.front().action, "0");
    // Index 0 of the critiques is "101" by now. It goes to the end of the archive, the 201 entries
    // there lose "0" from the front, and 99 critiques remain.
    ASSERT_TRUE(book.archive_comment(0));
    EXPECT_EQ(book.records().critique_archive.size(), 200u);
    EXPECT_EQ(book.records().critique_archive.front().action, "1");
    EXPECT_EQ(book.records().critique_archive.back().action, "101");
    EXPECT_EQ(book.records().critiques.size(), 99u);

    // An archive held in memory beyond 200 is saved as its last 200.
    DocumentRecords big;
    for (int i = 0; i < 230; ++i) big.critique_archive.push_back(note(std::to_string(i)));
    ASSERT_TRUE(core::writer::save_document_history(path, "big", big).ok);
    const json saved = read_json(path)["big"]["critique_archive"];
    ASSERT_EQ(saved.size(), 200u);
    // 230 - 200 = 30 entries go from the front, leaving "30" to "229".
    EXPECT_EQ(saved[0]["action"], "30");
}

TEST_F(WriterHistoryTest, DeletesAndArchivingOutOfRangeChangeNothing) {
    WriterRecordBook book(path, "doc");
    book.add_note(NoteKind::Comment, note("c1"));
    book.add_note(NoteKind::Comment, note("c2"));
    book.add_note(NoteKind::Research, note("r1"));
    // With two comments the valid indices are 0 and 1, so 2 is the first one refused; the archive
    // is still empty, so there even 0 is out of range.
    EXPECT_FALSE(book.delete_note(NoteKind::Comment, 2));
    EXPECT_FALSE(book.archive_comment(5));
    EXPECT_FALSE(book.delete_archived_comment(0));
    ASSERT_TRUE(book.archive_comment(1));
    ASSERT_TRUE(book.delete_note(NoteKind::Research, 0));
    EXPECT_EQ(book.records().critiques.size(), 1u);
    EXPECT_EQ(book.records().critique_archive.at(0).action, "c2");
    const json file = read_json(path)["doc"];
    EXPECT_EQ(file["critique_archive"][0]["action"], "c2");
    EXPECT_EQ(file["research"].size(), 0u);
    ASSERT_TRUE(book.delete_archived_comment(0));
    EXPECT_EQ(read_json(path)["doc"]["critique_archive"].size(), 0u);
}

TEST_F(WriterHistoryTest, ADamagedFileIsNeverOverwrittenAndSaysSoOnce) {
    // The second and third are well-formed JSON, but their top level is not an object keyed by
    // document, which counts as damage too.
    const char* damaged[] = {"{\"doc\": {\"edits\": [", "[1, 2]", "\"just text\"", ""};
    for (const char* content : damaged) {
        SCOPED_TRACE(content);
        write_text(path, content);
        WriterRecordBook book(path, "doc");
        EXPECT_TRUE(book.records().critiques.empty());
        book.add_note(NoteKind::Comment, note("lost"));
        EXPECT_EQ(book.records().critiques.size(), 1u);
        // Taking the notice clears it. The second add is not saved either but raises no new
        // notice, so a book reports the damage once.
        const auto notice = book.take_notice();
        ASSERT_TRUE(notice);
        EXPECT_NE(notice->find("History is not being saved"), std::string::npos);
        book.add_note(NoteKind::Comment, note("lost too"));
        EXPECT_FALSE(book.take_notice());
        EXPECT_EQ(read_text(path), content);
        // The one entry is the damaged file itself: no backup or temporary file is left beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    }
}

TEST_F(WriterHistoryTest, NonAsciiIsWrittenAsItIsAndReadsBackEqual) {
    const std::string text = "café “quoted” — 🙂 naïve";
    {
        WriterRecordBook book(path, "Überblick 🙂");
        book.add_note(NoteKind::Comment, NoteRecord{"Kritik", text, text, "1.0", "1.2"});
    }
    const std::string raw = read_text(path);
    // The text has no straight quote, backslash or control character that JSON must escape, so its
    // bytes must appear in the file unchanged.
    EXPECT_NE(raw.find(text), std::string::npos) << raw;
    // Escaped characters would read back equal too, so only the raw text can rule them out.
    EXPECT_EQ(raw.find("\\u"), std::string::npos) << raw;
    WriterRecordBook again(path, "Überblick 🙂");
    ASSERT_EQ(again.records().critiques.size(), 1u);
    EXPECT_EQ(again.records().critiques[0].snippet, text);
    EXPECT_EQ(again.records().critiques[0].text, text);
}

TEST_F(WriterHistoryTest, RecordsReadLeniently) {
    // The misfits sit at several levels: entries that are no objects (7, null), fields of the
    // wrong type, bad elements inside good lists, and a string in place of a list.
    write_text(path, R"({"doc": {"edits": [7, {"after": 3, "start_index": 12, "rejected": true,
                "anchor_node_ids": ["p_1", 2], "local_offsets": [[1, 4], [2], "x"], "accepted": "yes"}],
             "critiques": "none", "research": [null, {"result": "found", "action": "Fact-check"}]}})");
    WriterRecordBook book(path, "doc");
    const DocumentRecords& r = book.records();
    // The 7 is dropped, so a record's index in memory can differ from its place in the file.
    ASSERT_EQ(r.edits.size(), 1u);
    // A value of the wrong type costs just that field: 3 gives empty text, 12 gives no position
    // and "yes" gives false, while "rejected" in the same record still loads.
    EXPECT_EQ(r.edits[0].after, "");
    EXPECT_FALSE(r.edits[0].start_index);
    EXPECT_TRUE(r.edits[0].rejected);
    EXPECT_FALSE(r.edits[0].accepted);
    EXPECT_EQ(*r.edits[0].anchor_node_ids, std::vector<std::string>{"p_1"});
    // Of [1, 4], [2] and "x" only the complete pair of numbers remains.
    EXPECT_EQ(r.edits[0].local_offsets->size(), 1u);
    EXPECT_TRUE(r.critiques.empty());
    ASSERT_EQ(r.research.size(), 1u);
    EXPECT_EQ(r.research[0].text, "found");
    EXPECT_EQ(r.research[0].action, "Fact-check");
}

}  // namespace
