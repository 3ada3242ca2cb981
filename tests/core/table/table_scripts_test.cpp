/*
 * Checks the helpers around table scripts: the stored model and snippets, the rules that turn box
 * texts and model answers into code, the summary of what a script changed, and the merging of two
 * tables. Table texts become tables through table_of or plain and go into a run, which gives back
 * either a table or an error text. Tests that really run scripts first call
 * SKIP_SCRIPT_RUNS_WHEN_SANITIZED. The file tests work in the configured data folder and not in a
 * temporary one, so their fixture removes both files before and after each test.
 */
#include "core/table/table_scripts.h"

#include "core/settings/config.h"
#include "fakes/built_script_runner.h"
#include "fakes/table_entries.h"
#include "fakes/test_files.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/scripts/rows_affected.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using namespace core;
using orvex::Table;
using orvex::scripts::LabelledTable;

// Uses EXPECT because an ASSERT cannot be used in a function that returns a value. Text that
// cannot be read marks the test as failed and gives an empty table, so the optional is not
// dereferenced without a value.
Table table_of(const std::string& text) {
    auto t = orvex::read_table_text(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? *t : Table{};
}

LabelledTable plain(const std::string& text) {
    return {table_of(text), std::nullopt};
}

// ---- files -----------------------------------------------------------------------

class AiHelperFiles : public ::testing::Test {
  protected:
    // Cleaning up front matters as well as afterwards: a run that was broken off may have left its
    // files in the data folder, and the first check of a test expects none.
    void SetUp() override { clean(); }
    void TearDown() override { clean(); }
    // The overloads taking an error code do not throw, so cleaning works whether or not the files
    // exist.
    void clean() {
        std::error_code ec;
        fs::remove(settings, ec);
        fs::remove(snippets, ec);
    }
    const fs::path settings = fs::path(config::DATA_DIR()) / AI_HELPER_SETTINGS_FILE;
    const fs::path snippets = fs::path(config::DATA_DIR()) / AI_HELPER_SNIPPETS_FILE;
};

// A blank name leaves the file alone, so the model saved before it is still loaded. The accented
// name shows that text beyond ASCII is written escaped.
TEST_F(AiHelperFiles, LastModelIsTrimmedAndBlankNamesAreNotWritten) {
    EXPECT_FALSE(_load_ai_helper_last_model());
    _save_ai_helper_last_model("  gemini-x  ");
    EXPECT_EQ(testkit::read_text(settings), "{\n  \"last_model\": \"gemini-x\"\n}");
    EXPECT_EQ(_load_ai_helper_last_model(), "gemini-x");
    _save_ai_helper_last_model("   ");
    EXPECT_EQ(_load_ai_helper_last_model(), "gemini-x");
    _save_ai_helper_last_model("Local: modèle");
    EXPECT_EQ(testkit::read_text(settings), "{\n  \"last_model\": \"Local: mod\\u00e8le\"\n}");
}

// Covers four ways to have no usable name: text that does not parse, a list where an object is
// needed, a number, and a name that is blank once trimmed.
TEST_F(AiHelperFiles, UnreadableSettingsMeanNoLastModel) {
    for (const char* text : {"not json", "[1]", "{\"last_model\": 5}", "{\"last_model\": \"  \"}"}) {
        testkit::write_text(settings, text);
        EXPECT_FALSE(_load_ai_helper_last_model()) << text;
    }
}

TEST_F(AiHelperFiles, SnippetsKeepTheLast200PerTableAndLeaveOtherTablesAlone) {
    _save_ai_helper_snippet("other", "df = df", 1.5);
    // 201 saves are one more than the cap, so the oldest snippet drops out: the first one kept is
    // number 2 and the last is number 201. The key " t " is stored as "t", and each script is
    // stored without its surrounding blanks.
    for (int i = 1; i <= 201; ++i)
        _save_ai_helper_snippet(" t ", "  df['n'] = " + std::to_string(i) + "\n", i);
    const auto json = testkit::read_json(snippets);
    ASSERT_TRUE(json.is_object());
    EXPECT_EQ(testkit::keys_of(json), (std::vector<std::string>{"other", "t"}));
    ASSERT_EQ(json["t"].size(), AI_HELPER_SNIPPET_CAP);
    EXPECT_EQ(json["t"][0]["code"], "df['n'] = 2");
    EXPECT_EQ(json["t"][0]["timestamp"], 2.0);
    EXPECT_EQ(json["t"][199]["code"], "df['n'] = 201");
    EXPECT_EQ(json["other"].size(), 1u);
    // The first 26 characters are enough to show the two-space indent and that "other", saved
    // first, still leads the file.
    EXPECT_EQ(testkit::read_text(snippets).substr(0, 26), "{\n  \"other\": [\n    {\n     ");
}

// The first two saves must not even create the file. The third has a valid key and script but
// meets a file it cannot parse, and keeps it instead of starting a new one.
TEST_F(AiHelperFiles, SnippetsAreNotWrittenForBlankKeysOrScriptsOrOverAnUnreadableFile) {
    _save_ai_helper_snippet(" ", "df = df", 1);
    _save_ai_helper_snippet("t", " \n", 1);
    EXPECT_FALSE(fs::exists(snippets));
    testkit::write_text(snippets, "{broken");
    _save_ai_helper_snippet("t", "df = df", 1);
    EXPECT_EQ(testkit::read_text(snippets), "{broken");
}

// ---- AI helper rules -----------------------------------------------------------------

TEST(AiHelperRules, PreselectedModel) {
    // The choice falls back step by step: the second argument if it is among the options, then the
    // third, then the first option, and an empty text when there are no options. "gone" stands for
    // a model that is no longer offered.
    const std::vector<std::string> options = {"a", "b", "c"};
    EXPECT_EQ(ai_helper_preselected_model(options, "c", "b"), "c");
    EXPECT_EQ(ai_helper_preselected_model(options, "gone", "b"), "b");
    EXPECT_EQ(ai_helper_preselected_model(options, std::nullopt, "gone"), "a");
    EXPECT_EQ(ai_helper_preselected_model({}, "c", "b"), "");
}

TEST(AiHelperRules, InstructionFromTheScriptBox) {
    EXPECT_EQ(ai_helper_instruction(AI_HELPER_EXAMPLES), AI_HELPER_DEFAULT_INSTRUCTION);
    // A box that still begins with the examples gets the default instruction, even with words
    // added directly behind them. Only a text of its own is used, after trimming.
    EXPECT_EQ(ai_helper_instruction(std::string(AI_HELPER_EXAMPLES) + "drop empty rows"),
              AI_HELPER_DEFAULT_INSTRUCTION);
    EXPECT_EQ(ai_helper_instruction("  \n"), AI_HELPER_DEFAULT_INSTRUCTION);
    EXPECT_EQ(ai_helper_instruction("  drop empty rows \n"), "drop empty rows");
}

// The first complete fence wins, so the text around it and the later ```x``` are dropped. The
// language word is removed even when the code follows on the same line. A fence that is never
// closed does not count, and the answer is returned with its marker still in it.
TEST(AiHelperRules, CodeFromAnswer) {
    struct Case {
        const char* answer;
        const char* code;
    } cases[] = {
        {"  df = df.dropna()  ", "df = df.dropna()"},
        {"Here:\n```python\ndf = df.dropna()\n```\nDone ```x```", "df = df.dropna()"},
        {"```\n  df['a'] = 1\n```", "df['a'] = 1"},
        {"```python df = df```", "df = df"},
        {"```python\ndf = df", "```python\ndf = df"},
    };
    for (const auto& c : cases) EXPECT_EQ(code_from_answer(c.answer), c.code) << c.answer;
    EXPECT_EQ(merge_code_from_answer("```python\n# CODE\nmerged = pd.concat([df_left, df_right])\n```"),
              "merged = pd.concat([df_left, df_right])");
    // Without a fence, everything up to and including the first "# CODE" is dropped, here "x = 1".
    // A second marker belongs to the code and stays.
    EXPECT_EQ(merge_code_from_answer("x = 1\n# CODE merged = df_left\n# CODE again"),
              "merged = df_left\n# CODE again");
}

TEST(AiHelperRules, BlankScripts) {
    // Lines holding nothing but hash signs and blanks count as blank. A comment with words in it
    // does not, which is why the examples are not a blank script.
    EXPECT_TRUE(script_is_blank("  #\n##\n "));
    EXPECT_FALSE(script_is_blank(AI_HELPER_EXAMPLES));
    EXPECT_FALSE(script_is_blank("df = df"));
}

// ---- summary ---------------------------------------------------------------------

TEST(RowsAffectedSummary, CountsChangedSharedRowsPerColumn) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    // The gaps matter to the cases below: c is missing in the first two rows and b in the third.
    // Filling c with 0 therefore changes two rows, and removing b at label 0 changes one.
    const LabelledTable before = plain("a|b|c\n1|x|\n2|y|\n3||1.5\n");
    // Rows are compared by label. The filter keeps labels 1 and 2, whose a values go from 2 and 3
    // to 20 and 30, so a counts two changes and the removed row counts none. With b as the index
    // no label is shared with the old table, so the summary gives the new shape and row counts
    // instead. An empty result has no shared label either and takes the same form.
    struct Case {
        const char* what;
        const char* code;
        const char* summary;
    } cases[] = {
        {"no change", "# df = df.dropna()", "  a: 0 rows changed\n  b: 0 rows changed\n  c: 0 rows changed"},
        {"one cell and a new column", "df.loc[1, 'b'] = 'z'\ndf['d'] = 1",
         "  a: 0 rows changed\n  b: 1 rows changed\n  c: 0 rows changed\n  d: +3 (new)"},
        {"missing to value and back", "df['c'] = df['c'].fillna(0)\ndf.loc[0, 'b'] = None",
         "  a: 0 rows changed\n  b: 1 rows changed\n  c: 2 rows changed"},
        {"whole numbers as reals are the same values", "df['a'] = df['a'].astype(float)",
         "  a: 0 rows changed\n  b: 0 rows changed\n  c: 0 rows changed"},
        {"filter keeps labels", "df = df[df['a'] > 1]\ndf['a'] = df['a'] * 10",
         "  a: 2 rows changed\n  b: 0 rows changed\n  c: 0 rows changed"},
        {"dropped columns", "df = df.drop(columns=['c', 'b'])", "  a: 0 rows changed\n  Dropped: b, c"},
        {"new labels", "df = df.set_index('b')",
         "3 rows × 2 cols (new shape)\n  a: 3 rows\n  c: 3 rows\n  Dropped: b"},
        {"no columns", "df = df[[]].iloc[:0]", "0 rows × 0 cols (new shape)\n  Dropped: a, b, c"},
    };
    for (const auto& c : cases) {
        const auto run = run_ai_helper_script(c.code, before);
        ASSERT_TRUE(run.table) << c.what << ": " << run.error;
        EXPECT_EQ(run.summary, c.summary) << c.what;
    }
}

// A result that is None and one that is a single column get different texts, so the user can tell
// a missing table from a wrong kind of value. A refused import gives no table, and its message is
// matched only in part.
TEST(AiHelperRun, RefusalsAndWrongResultsCarryTheirTexts) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    const LabelledTable before = plain("a\n1\n");
    EXPECT_EQ(run_ai_helper_script("df = None", before).error, AI_HELPER_NO_DF);
    EXPECT_EQ(run_ai_helper_script("df = df['a']", before).error, AI_HELPER_NOT_DF);
    const auto refused = run_ai_helper_script("import os", before);
    EXPECT_FALSE(refused.table);
    EXPECT_NE(refused.error.find("imports are not allowed"), std::string::npos) << refused.error;
}

// A runner's long texts reach the windows cut, with their full length.
TEST(AiHelperRun, LongErrorAndSummaryTextsAreCut) {
    EXPECT_EQ(shown_script_text("short"), "short");
    // A text exactly at the limit stays whole, so the cut starts with the first character beyond
    // it.
    const std::string exact(SCRIPT_TEXT_SHOWN, 'x');
    EXPECT_EQ(shown_script_text(exact), exact);
    // Counted in characters, never cut inside one.
    std::string wide;
    // 5,000 accented letters take 10,000 bytes. The note must say 5,000, which shows that the
    // length is counted in characters.
    for (int i = 0; i < 5000; ++i) wide += "\u00e9";
    const std::string cut = shown_script_text(wide);
    EXPECT_EQ(cut, support::text::slice(wide, 0, SCRIPT_TEXT_SHOWN) + "\u2026 (5,000 characters)");

    // The checks above need no script run, so the skip comes after them and they still count when
    // runs are skipped.
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    const auto failed = run_ai_helper_script("raise ValueError('y' * 20000000)", plain("a\n1\n"));
    EXPECT_FALSE(failed.table);
    EXPECT_TRUE(failed.error.starts_with("Line 1: ValueError: yyy")) << failed.error.substr(0, 100);
    EXPECT_TRUE(failed.error.ends_with("y\u2026 (20,000,020 characters)")) << failed.error.substr(4000);
    EXPECT_LT(failed.error.size(), SCRIPT_TEXT_SHOWN + 100);

    // Builds a table of 2,001 columns with a single row. The summary has a line for each column,
    // which makes it longer than the limit.
    std::string wide_table = "a";
    for (int i = 0; i < 2000; ++i) wide_table += "|column_" + std::to_string(i);
    wide_table += "\n1";
    for (int i = 0; i < 2000; ++i) wide_table += "|1";
    const auto summary = run_ai_helper_script("df = df * 2", plain(wide_table + "\n"));
    ASSERT_TRUE(summary.table) << summary.error;
    // size() counts bytes while the cut counts characters, so the bound leaves room for two bytes
    // per character plus the closing note.
    EXPECT_LT(summary.summary.size(), SCRIPT_TEXT_SHOWN * 2 + 100);
    EXPECT_NE(summary.summary.find(" characters)"), std::string::npos);
}

// A forged reply that declares more than it holds ends the run with an error,
// even where sizing by its counts would exhaust memory.
TEST(AiHelperRun, AForgedReplyEndsWithAnErrorUnderATightMemoryLimit) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    testkit::TempDir dir("forged_reply_");
    std::string reply = "VSP1";
    // Appends the eight bytes of a number as they lie in this machine's memory, without any
    // conversion.
    auto u64 = [&](uint64_t v) { reply.append(reinterpret_cast<const char*>(&v), sizeof v); };
    reply.push_back(0);
    u64(0);
    u64(0);
    u64(0);
    reply.push_back(1);
    u64(0);
    u64(8'000'000);
    // The reply really carries 8,000,100 zero bytes after the last number, 100 more than the
    // 8,000,000 just written. It is therefore a large reply and not merely a short one with a
    // large number in it.
    reply.resize(reply.size() + 8'000'100, '\0');
    testkit::write_text(dir.path() / "reply.bin", reply);
    const std::string runner = (dir.path() / "forged-runner").string();
    testkit::write_text(runner, "#!/bin/sh\nexec cat '" + (dir.path() / "reply.bin").string() + "'\n");
    // A newly written file is not executable, and without this the runner could not be started at
    // all.
    fs::permissions(runner, fs::perms::owner_all);

    // In this style the child starts the test program afresh and runs the test again up to the
    // death check, instead of going on from a bare fork. That is why the child has a temporary
    // folder of its own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto run_under_a_tight_limit = [&] {
        // The first number in statm is the program's whole address space in pages. The limit is
        // that size plus 160 MB, so it adapts to what the test program has already mapped. With
        // 4,096-byte pages and 50,000 pages in use it would be 204,800,000 + 167,772,160 =
        // 372,572,160 bytes.
        std::ifstream statm("/proc/self/statm");
        uint64_t pages = 0;
        statm >> pages;
        const rlim_t limit = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + (uint64_t(160) << 20);
        const rlimit tight{limit, limit};
        ::setrlimit(RLIMIT_AS, &tight);
        orvex::scripts::ScriptRunOptions options;
        options.program = runner;
        options.sandbox = orvex::scripts::Sandbox::FilterOnly;
        const auto run = run_ai_helper_script("df = df", plain("a\n1\n"), options);
        // The child leaves without destructors: its own copy of the folder goes here.
        std::error_code ignored;
        fs::remove_all(dir.path(), ignored);
        // The exit code is all that the parent sees. It is 0 only when there is no table and the
        // error is exactly the expected text, so running out of memory or any other message fails
        // the test.
        std::_Exit(!run.table && run.error == "The script runner gave an unreadable reply." ? 0 : 1);
    };
    // The body runs in a child process, so the lowered memory limit does not affect the tests that
    // follow. The empty pattern accepts whatever the child prints.
    EXPECT_EXIT(run_under_a_tight_limit(), ::testing::ExitedWithCode(0), "");
}

// ---- merge -------------------------------------------------------------------------

TEST(AiMerge, CandidatesAreOtherNonEmptyTablesInTextOrder) {
    // Each entry stands for one rule: "own" is the table being merged, "doc" is not a table and
    // "empty" has no content. "Alpha > sheet" was added last but comes first in the result,
    // because the order is that of the text.
    orvex::FileCabinet cabinet;
    cabinet.set("zeta", testkit::entry("a\n1"));
    cabinet.set("own", testkit::entry("a\n1"));
    cabinet.set("doc", "<Body>text</Body>");
    cabinet.set("empty", "");
    cabinet.set("Alpha > sheet", testkit::entry("a\n1"));
    EXPECT_EQ(merge_candidates(cabinet, "own"), (std::vector<std::string>{"Alpha > sheet", "zeta"}));
}

TEST(AiMerge, PromptCarriesBothSchemasWithFiveSampleRows) {
    // Six rows against a sample of five: id 5 must appear in the prompt and id 6 must not. Row 2
    // has no name and row 4 no score, which gives the two missing values looked for below.
    const Table left = table_of(
        "id|name|score|ok\n1|Zoë|1.5|True\n2||2.0|False\n3|c|3.5|True\n4|d||True\n"
        "5|e|5.5|True\n6|f|6.5|True\n");
    const Table right = table_of("id\n1\n");
    // Blank instructions are replaced by a default sentence, the one found near the end of the
    // prompt.
    const std::string prompt = merge_prompt(left, right, merge_instructions("  "));
    EXPECT_TRUE(
        prompt.starts_with("You are a data engineer. You will merge two tabular datasets using pandas.\n"
                           "You MUST return ONLY valid Python code that starts with a comment line '# CODE' "
                           "and assigns the final result to variable 'merged'.\n"
                           "You have two dataframes in scope: df_left and df_right.\n\nLEFT SCHEMA:\n{\n"
                           "  \"columns\": [\n    \"id\",\n"));
    EXPECT_NE(prompt.find("      \"name\": \"Zo\\u00eb\",\n      \"score\": 1.5,\n      \"ok\": true\n"),
              std::string::npos);
    // Missing cells are written as a bare NaN, in the way Python's json module writes them, and
    // not as null or an empty text.
    EXPECT_NE(prompt.find("\"name\": NaN,"), std::string::npos);
    EXPECT_NE(prompt.find("\"score\": NaN,"), std::string::npos);
    EXPECT_NE(prompt.find("\"id\": 5,"), std::string::npos);
    EXPECT_EQ(prompt.find("\"id\": 6,"), std::string::npos);
    EXPECT_TRUE(
        prompt.ends_with("User merge instructions:\nMerge these two tables on any obvious key columns.\n\n"
                         "Constraints:\n- Do not import any libraries.\n"
                         "- Assume df_left and df_right are already defined DataFrames.\n"
                         "- Use pd.merge, concat, or other safe operations.\n"
                         "- Always set the final merged DataFrame into variable 'merged'.\n"));
}

// Only the presence of a key counts, so a plain "x" is enough to occupy it. The first clash gives
// (2), and the next free number follows from there.
TEST(AiMerge, NewKeyCountsUpFromTwo) {
    orvex::FileCabinet cabinet;
    EXPECT_EQ(merged_key(cabinet, "orders", "customers"), "orders + customers");
    cabinet.set("orders + customers", "x");
    EXPECT_EQ(merged_key(cabinet, "orders", "customers"), "orders + customers (2)");
    cabinet.set("orders + customers (2)", "x");
    EXPECT_EQ(merged_key(cabinet, "orders", "customers"), "orders + customers (3)");
}

// The merge details sit in an HTML comment in front of the table block. The engine must still see
// the entry as a table and read its columns, so the added line may not disturb the parsing.
TEST(AiMerge, MarkerLineLeadsTheEntryAndTheTableStaysATable) {
    const std::string text =
        merged_entry_text("l + r", "l", "r", "join on id, ünits", table_of("id|v\n1|a\n"));
    EXPECT_EQ(text,
              "<!-- merged:{\"type\": \"Table\", \"source_tables\": [\"l\", \"r\"], \"merge_instructions\": "
              "\"join on id, \\u00fcnits\"} -->\n<SourceTable name='l + r'>\nid|v\n1|a\n\n</SourceTable>");
    EXPECT_EQ(orvex::ContentAnalyzer::get_meta(text).type, "Table");
    EXPECT_EQ(orvex::TableProcessor::get_columns(text), (std::vector<std::string>{"id", "v"}));
    // A rewrite through the table engine drops the line.
    EXPECT_EQ(orvex::TableProcessor::sort_by(text, "l + r", "id")->find("merged"), std::string::npos);
}

TEST(AiMerge, ScriptRunTexts) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    // The two tables share only id 2, so the default inner join gives a single row with v from the
    // left and w from the right.
    const Table left = table_of("id|v\n1|a\n2|b\n"), right = table_of("id|w\n2|x\n");
    auto run = run_merge_script("merged = pd.merge(df_left, df_right, on='id')", left, right);
    ASSERT_TRUE(run.table) << run.error;
    EXPECT_EQ(orvex::write_table_text(*run.table), "id|v|w\n2|b|x\n");
    // Leaving "merged" unset and setting it to a single column are separate mistakes with separate
    // texts.
    EXPECT_EQ(run_merge_script("x = df_left", left, right).error, AI_MERGE_NO_RESULT);
    EXPECT_EQ(run_merge_script("merged = df_left['id']", left, right).error, AI_MERGE_NOT_DF);
}

}  // namespace
