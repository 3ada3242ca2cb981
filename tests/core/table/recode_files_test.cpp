// The files of the recode dialogs: dialog geometry, text-recode presets and
// the mapping exchange files.
#include "core/settings/dialog_geometry.h"
#include "core/table/mapping_exchange.h"
#include "core/table/mapping_review.h"
#include "core/table/text_recode_presets.h"
#include "fakes/test_files.h"
#include "support/fs.h"
#include "support/log.h"

#include <gtest/gtest.h>

namespace {

using core::TextMapping;

// An unreadable file comes back as the text "<unreadable>", so a comparison against expected
// contents fails and shows why.
std::string read(const std::string& path) {
    return support::read_file(path).value_or("<unreadable>");
}

// The path stays the same throughout: the file is absent for the first check, and then each case
// replaces its whole text. A record is taken whole or not at all, so one bad member is enough to
// lose the other three.
TEST(DialogGeometry, LoadTakesOnlyAWholeLargeEnoughRecord) {
    testkit::TempDir dir("geometry");
    const std::string path = (dir.path() / "dialog_geometry.json").string();
    EXPECT_EQ(core::_load_dialog_geometry("numerical_recode", path), std::nullopt);  // no file
    struct Case {
        const char* file;
        std::optional<core::DialogGeometry> geometry;
    };
    // The smallest accepted size is 400 by 300, so a width of 399 or a height of 299 gives no
    // geometry. Numbers may be written as text, and 7.9 is cut to 7, not rounded to 8. A missing x
    // or y counts as 0, but an x of "left" rejects the record even though its size is fine.
    const Case cases[] = {
        {R"({"k": {"x": 10, "y": 20, "width": 760, "height": 720}})", core::DialogGeometry{10, 20, 760, 720}},
        {R"({"k": {"x": "5", "y": 7.9, "width": "400", "height": 300}})",
         core::DialogGeometry{5, 7, 400, 300}},
        {R"({"k": {"width": 500, "height": 500}})", core::DialogGeometry{0, 0, 500, 500}},
        {R"({"k": {"x": 1, "y": 1, "width": 399, "height": 720}})", std::nullopt},
        {R"({"k": {"x": 1, "y": 1, "width": 760, "height": 299}})", std::nullopt},
        {R"({"k": {"x": "left", "y": 1, "width": 760, "height": 720}})", std::nullopt},
        {R"({"k": {}})", std::nullopt},
        {R"({"k": [1, 2, 3, 4]})", std::nullopt},
        {R"({"other": {"x": 1, "y": 1, "width": 760, "height": 720}})", std::nullopt},
        {R"([{"x": 1}])", std::nullopt},
        {"{broken", std::nullopt},
    };
    for (const auto& c : cases) {
        dir.write("dialog_geometry.json", c.file);
        EXPECT_EQ(core::_load_dialog_geometry("k", path), c.geometry) << c.file;
    }
}

// A save merges one key into the file's object. The rest of the object has to survive, including
// members that are no geometry at all, such as the list under "z".
TEST(DialogGeometry, SaveKeepsOtherKeysAndNeverOverwritesANonObject) {
    testkit::TempDir dir("geometry");
    const std::string path = dir.write("dialog_geometry.json", R"({"text_recode": {"x": 1}, "z": [1]})");
    ASSERT_TRUE(core::_save_dialog_geometry("numerical_recode", {3, 4, 760, 720}, path));
    // The whole text is compared, which fixes the two-space indent, the place of a new key after
    // the existing ones and the absence of a final line break.
    EXPECT_EQ(
        read(path),
        "{\n  \"text_recode\": {\n    \"x\": 1\n  },\n  \"z\": [\n    1\n  ],\n  \"numerical_recode\": {\n"
        "    \"x\": 3,\n    \"y\": 4,\n    \"width\": 760,\n    \"height\": 720\n  }\n}");
    // The record already there holds only x, so it has no usable size. The save replaces it, and
    // the load then finds all four numbers.
    ASSERT_TRUE(core::_save_dialog_geometry("text_recode", {9, 9, 700, 800}, path));
    EXPECT_EQ(core::_load_dialog_geometry("text_recode", path), (core::DialogGeometry{9, 9, 700, 800}));

    // The first text is valid JSON of the wrong kind and the second does not parse. Both must stop
    // the save before it writes, because replacing the file would destroy contents that the save
    // could not merge.
    for (const char* bad : {"[1, 2]", "{not json"}) {
        dir.write("dialog_geometry.json", bad);
        // Each text gets its own capture and error string, so a message left from the first round
        // cannot satisfy the checks of the second.
        support::LogCapture log;
        std::string error;
        EXPECT_FALSE(core::_save_dialog_geometry("numerical_recode", {1, 1, 760, 720}, path, &error)) << bad;
        EXPECT_FALSE(error.empty());
        EXPECT_TRUE(log.contains("Dialog position not saved")) << bad;
        EXPECT_EQ(read(path), bad);
    }
}

TEST(MappingExchange, FilesByteForByte) {
    // The old values are deliberately out of order. JSON must keep this order, while CSV sorts by
    // old value: "a" comes before the longer text that begins with it, then "b", then the accented
    // word.
    const TextMapping mapping = {
        {"b", "B"}, {"caf\xC3\xA9", "Caf\xC3\xA9"}, {"a, \"x\"", "A\nX"}, {"a", "A"}};
    EXPECT_EQ(core::mapping_exchange_json("City", mapping),
              "{\n  \"column\": \"City\",\n  \"mapping\": {\n    \"b\": \"B\",\n    \"caf\\u00e9\": "
              "\"Caf\\u00e9\",\n"
              "    \"a, \\\"x\\\"\": \"A\\nX\",\n    \"a\": \"A\"\n  }\n}");
    // A field holding a comma, quote or line break is quoted, and quotes inside it are doubled.
    // The break inside "A\nX" stays a plain line feed although rows end in a carriage return and
    // line feed. Accents are written as UTF-8 here, where the JSON form escapes them.
    EXPECT_EQ(core::mapping_exchange_csv(mapping),
              "original,new\r\na,A\r\n\"a, \"\"x\"\"\",\"A\nX\"\r\nb,B\r\ncaf\xC3\xA9,Caf\xC3\xA9\r\n");
    EXPECT_EQ(core::mapping_exchange_json("c", {}), "{\n  \"column\": \"c\",\n  \"mapping\": {}\n}");
}

// The ending alone picks the format, in either letter case: "m.CSV" is written as CSV, and "m.txt"
// falls to JSON. Import has to make the same choice from the same name, or the round trip would
// fail.
TEST(MappingExchange, ExportFollowsTheFileNameAndImportReadsItBack) {
    testkit::TempDir dir("exchange");
    const TextMapping mapping = {{"x", "X"}, {"w", "W"}};
    for (const char* name : {"m.json", "m.CSV", "m.txt", "m.csv"}) {
        const std::string path = (dir.path() / name).string();
        ASSERT_TRUE(core::export_mapping_file(path, "col", mapping)) << name;
        const bool csv = std::string(name).ends_with(".csv") || std::string(name).ends_with(".CSV");
        // The header row appears only in CSV, so its presence shows which format was really
        // written.
        EXPECT_EQ(read(path).starts_with("original,new\r\n"), csv) << name;
        auto back = core::import_mapping_file(path);
        ASSERT_TRUE(back) << name;
        // CSV rows are sorted by old value; JSON keeps the mapping's order.
        const TextMapping sorted = {{"w", "W"}, {"x", "X"}};
        EXPECT_EQ(*back, csv ? sorted : mapping) << name;
    }
}

TEST(MappingExchange, ImportRules) {
    struct Case {
        const char* name;
        std::string text;
        bool csv;
        std::optional<TextMapping> mapping;
    };
    // The second CSV case traces several rules. "h" is dropped as the first row, " x , X " is
    // trimmed to x and X, "lonely" has no new value and is ignored, and the third field of the y
    // row is unused. The last row then changes x to "X2", while x keeps its first place in the
    // result.
    const Case cases[] = {
        {"CSV first row skipped even when it holds data", "a,A\r\nb,B\r\n", true, TextMapping{{"b", "B"}}},
        {"CSV fields trimmed, short rows ignored, later rows win", "h\n x , X \nlonely\ny,Y,extra\nx,X2\n",
         true, TextMapping{{"x", "X2"}, {"y", "Y"}}},
        {"JSON with a mapping member", R"({"column": "c", "mapping": {"b": "B", "a": "A"}})", false,
         TextMapping{{"b", "B"}, {"a", "A"}}},
        {"JSON bare object is the mapping", R"({"old": "new"})", false, TextMapping{{"old", "new"}}},
        {"JSON values of other kinds as text", R"({"n": 5, "r": 2.5, "t": true, "z": null, "l": [1, 2]})",
         false, TextMapping{{"n", "5"}, {"r", "2.5"}, {"t", "True"}, {"z", ""}, {"l", "[1, 2]"}}},
        {"JSON that is a list", "[1, 2]", false, std::nullopt},
        {"JSON mapping that is not an object", R"({"mapping": [1]})", false, std::nullopt},
        {"JSON that does not parse", "{", false, std::nullopt},
        {"CSV with an open quote", "h\n\"open,x\n", true, std::nullopt},
    };
    for (const auto& c : cases) {
        std::string error;
        auto got = core::parse_mapping_exchange(c.text, c.csv, &error);
        EXPECT_EQ(got, c.mapping) << c.name;
        // The error text is checked only where no mapping is expected; what a successful parse
        // leaves in it is not fixed here.
        if (!c.mapping) {
            EXPECT_FALSE(error.empty()) << c.name;
        }
    }
    // A file that cannot be read is reported in the same way as bad contents: no mapping and a
    // filled error.
    std::string error;
    EXPECT_FALSE(core::import_mapping_file("/nonexistent/m.json", &error));
    EXPECT_FALSE(error.empty());
}

// Members are built in the order written, and each needs the one before it: the folder, the path
// inside it, then the presets on that path. Every test gets a new fixture, so it starts without a
// presets file.
struct PresetsFixture : ::testing::Test {
    testkit::TempDir dir{"presets"};
    std::string path = (dir.path() / "text_recode_presets.json").string();
    core::TextRecodePresets presets{path};

    // Pads the goal and the skip pattern and leaves the batch blank on purpose. The expected
    // records show what becomes of them: trimmed texts, and "30" for the blank batch.
    static core::ColumnPreset preset(const std::string& goal, bool selected = true) {
        return core::ColumnPreset::of_row(" " + goal + " ", " ", " ^x ", "(Global)", selected, false);
    }
};

TEST_F(PresetsFixture, SaveAllWritesTheRecordByteForByte) {
    ASSERT_TRUE(presets.save_all("Folder > t\xC3\xA9", "gemini", {{"city", preset("Fix caf\xC3\xA9")}}));
    EXPECT_EQ(read(path),
              "{\n  \"Folder > t\\u00e9\": {\n    \"global_model\": \"gemini\",\n    \"columns\": {\n"
              "      \"city\": {\n        \"goal\": \"Fix caf\\u00e9\",\n        \"batch\": \"30\",\n"
              "        \"skip\": \"^x\",\n        \"model\": \"(Global)\",\n        \"selected\": true,\n"
              "        \"review\": false\n      }\n    }\n  }\n}");
}

// Follows one table's record through four saves in a row. Each step relies on what the previous
// one left in the file, so the order of the blocks matters.
TEST_F(PresetsFixture, MappingSavesAndColumnSavesDropIt) {
    // No record yet: made with the Global Model and this column holding only its mapping.
    ASSERT_TRUE(presets.save_mapping("t", "gm", "city", {{"nyc", "New York"}}));
    auto record = presets.table_record("t");
    ASSERT_TRUE(record);
    EXPECT_EQ(*record,
              support::json::parse(
                  R"({"global_model": "gm", "columns": {"city": {"mapping": {"nyc": "New York"}}}})"));
    EXPECT_EQ(presets.load_mapping("t", "city"), (TextMapping{{"nyc", "New York"}}));
    // An unknown column in a known table and an unknown table both give no mapping, which differs
    // from an empty one.
    EXPECT_EQ(presets.load_mapping("t", "other"), std::nullopt);
    EXPECT_EQ(presets.load_mapping("u", "city"), std::nullopt);

    // A column save keeps the record's Global Model and drops the column's mapping.
    ASSERT_TRUE(presets.save_column("t", "changed", "city", preset("goal")));
    EXPECT_EQ(presets.load_mapping("t", "city"), std::nullopt);
    // The save was given "changed", but that name only serves a record that does not exist yet, so
    // "gm" stays.
    EXPECT_EQ((*presets.table_record("t"))["global_model"], "gm");

    // A mapping save keeps the column's other fields; Save all drops every mapping.
    ASSERT_TRUE(presets.save_mapping("t", "gm", "city", {{"la", "Los Angeles"}}));
    EXPECT_EQ((*presets.table_record("t"))["columns"]["city"]["goal"], "goal");
    // Save all replaces the table's whole record. The city column disappears together with its
    // mapping, and here the model does change, from "gm" to "g2".
    ASSERT_TRUE(presets.save_all("t", "g2", {{"state", preset("s", false)}}));
    const auto expected = support::json::parse(
        "{\"global_model\": \"g2\", \"columns\": {\"state\": {\"goal\": \"s\", \"batch\": \"30\", "
        "\"skip\": \"^x\", \"model\": \"(Global)\", \"selected\": false, \"review\": false}}}");
    EXPECT_EQ(*presets.table_record("t"), expected);
}

TEST_F(PresetsFixture, SavesNeverOverwriteAFileThatIsNotAnObject) {
    for (const char* bad : {"[\"list\"]", "{\"t\": broken"}) {
        dir.write("text_recode_presets.json", bad);
        std::string e1, e2, e3;
        EXPECT_FALSE(presets.save_all("t", "g", {}, &e1));
        EXPECT_FALSE(presets.save_column("t", "g", "c", preset("x"), &e2));
        EXPECT_FALSE(presets.save_mapping("t", "g", "c", {{"a", "b"}}, &e3));
        EXPECT_FALSE(e1.empty() || e2.empty() || e3.empty());
        EXPECT_EQ(read(path), bad);
        // Reading such a file gives no record, the same answer as for a table that was never
        // saved.
        EXPECT_EQ(presets.table_record("t"), std::nullopt);
    }
    // The file is a proper object this time, but the table's record has no "columns" member. A
    // column save refuses that too and reports an error.
    dir.write("text_recode_presets.json", R"({"t": {"global_model": "g"}})");
    std::string error;
    EXPECT_FALSE(presets.save_column("t", "g", "c", preset("x"), &error));
    EXPECT_FALSE(error.empty());
}

// The reader accepts a number for the batch and turns 50 into "50". A null skip and an absent
// review both end as no value, so a caller cannot tell them apart.
TEST(TextRecodePresets, ColumnRecordFieldsAsTheDialogTakesThem) {
    auto fields = core::read_column_preset(
        support::json::parse(R"({"goal": "g", "batch": 50, "skip": null, "selected": true, "mapping": {}})"));
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->goal, "g");
    EXPECT_EQ(fields->batch, "50");
    EXPECT_EQ(fields->skip, std::nullopt);
    EXPECT_EQ(fields->selected, true);
    EXPECT_EQ(fields->review, std::nullopt);

    // The list under "skip" makes the read fail, yet the batch that was read is still handed over
    // in the partial fields.
    core::ColumnPresetFields partial;
    EXPECT_FALSE(core::read_column_preset(support::json::parse(R"({"goal": "g", "batch": "7", "skip": [1]})"),
                                          &partial));
    EXPECT_EQ(partial.batch, "7");
}

// The saved mapping can change new values but cannot add rows: "b" becomes "Bee", while "zzz" is
// dropped because the model never gave it. Without a saved mapping the model's own is returned as
// it is.
TEST(TextRecodePresets, SavedMappingOverridesOnlyOldValuesTheModelGave) {
    TextMapping model = {{"a", "A"}, {"b", "B"}};
    EXPECT_EQ(core::overlay_saved_mapping(model, TextMapping{{"b", "Bee"}, {"zzz", "ignored"}}),
              (TextMapping{{"a", "A"}, {"b", "Bee"}}));
    EXPECT_EQ(core::overlay_saved_mapping(model, std::nullopt), model);
}

}  // namespace

namespace {

// The limit is inclusive: 500 mappings still count as small, and the 501st switches the review to
// its large form with a different heading and a count line.
TEST(MappingReview, FormsAtTheRowLimit) {
    TextMapping five_hundred;
    for (int i = 0; i < 500; ++i) five_hundred.emplace_back("v" + std::to_string(i), "n");
    EXPECT_FALSE(core::MappingReview("c", five_hundred).large());
    five_hundred.emplace_back("extra", "n");
    core::MappingReview large("c", five_hundred);
    EXPECT_TRUE(large.large());
    EXPECT_EQ(large.heading(), "Mapping for column: c");
    EXPECT_EQ(large.count_line(),
              "501 mappings. Export to a file, edit outside this app, then Import to overwrite and Apply.");
    EXPECT_EQ(large.entries().back().first, "extra");  // the mapping's own order
}

TEST(MappingReview, RowsSortedAndTrimmedLongOldValuesCut) {
    core::MappingReview review("city", {{"b", "2"}, {"a", "9"}, {"a2", "1"}});
    EXPECT_EQ(review.heading(), "Edit mapping for column: city");
    EXPECT_EQ(review.entries(), (TextMapping{{"a", "9"}, {"a2", "1"}, {"b", "2"}}));
    // The texts are matched to rows by position in the sorted order, not in the order given to the
    // constructor. "  Alpha  " therefore belongs to "a" and is trimmed on the way out.
    EXPECT_EQ(review.current({"  Alpha  ", "1", "B"}),
              (TextMapping{{"a", "Alpha"}, {"a2", "1"}, {"b", "B"}}));

    const std::string hundred(100, 'x');
    // Exactly 80 characters are shown whole. The three dots come on top of the 80, so a cut text
    // is 83 characters long.
    EXPECT_EQ(core::MappingReview::shown_old_value(hundred), std::string(80, 'x') + "...");
    EXPECT_EQ(core::MappingReview::shown_old_value(std::string(80, 'y')), std::string(80, 'y'));
    std::string accents;
    // Each accent takes two bytes, so 81 of them make 162 bytes. Cutting at 80 characters leaves
    // 160 bytes; a cut at 80 bytes would show only half the text.
    for (int i = 0; i < 81; ++i) accents += "\xC3\xA9";
    EXPECT_EQ(core::MappingReview::shown_old_value(accents), accents.substr(0, 160) + "...");
}

// The two forms import differently. With rows, the edit texts passed in are updated in place and
// old values without a row are ignored; a large review has no rows, so the import replaces its
// whole mapping.
TEST(MappingReview, ImportSetsRowsOrReplacesTheLargeMapping) {
    core::MappingReview rows("c", {{"a", "1"}, {"b", "2"}});
    std::vector<std::string> texts = {"1", "2"};
    EXPECT_EQ(rows.import({{"b", "Bee"}, {"zzz", "no row"}}, texts), core::REVIEW_IMPORTED_ROWS);
    EXPECT_EQ(texts, (std::vector<std::string>{"1", "Bee"}));
    EXPECT_EQ(rows.current(texts), (TextMapping{{"a", "1"}, {"b", "Bee"}}));

    // 600 entries are over the limit of 500, which puts this review in its large form. Its current
    // mapping then comes from the review itself, so an empty list of texts is enough.
    TextMapping big;
    for (int i = 0; i < 600; ++i) big.emplace_back("v" + std::to_string(i), "n");
    core::MappingReview large("c", big);
    std::vector<std::string> none;
    EXPECT_EQ(large.import({{"only", "this"}}, none), core::REVIEW_IMPORTED_LARGE);
    EXPECT_EQ(large.current({}), (TextMapping{{"only", "this"}}));
}

}  // namespace
