/*
 * Checks the steps that turn pasted JSON, table rows or a hand-made list into mass edit tasks, and
 * the texts that describe such a list. Pasted text is freed of its code fence, parsed into objects
 * with a field list, and each object becomes a task whose guidance and anchor come from chosen
 * fields. Tables and manual lists go through their own builders, which drop rows without guidance
 * and fill in a missing model, type or pane. The remaining tests cover the CSV and preset exports,
 * the anchor notices and the paging line.
 */
#include "core/mass_editor/mass_edit_tasks.h"

#include "core/settings/config.h"
#include "core/writer/task_templates.h"

#include "orvex_engine/data/csv_exchange.h"
#include "orvex_engine/data/table_processor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace core::mass_editor;
using support::json;

// Names are matched exactly, with "Edit" as the fallback: "research" in lower case, an unknown
// name and an empty one all land there. A new manual task takes its pane from the same rule, so
// "Critique" starts in "Comment".
TEST(MassEditDefaults, PaneOfEachTaskType) {
    const std::pair<const char*, const char*> cases[] = {
        {"Develop", "Edit"},
        {"Summarize", "Comment"},
        {"Devil's advocate", "Comment"},
        {"Fact-check", "Research"},
        {"Simplify", "Research"},
        {"Outline", "Research"},
        {"Tone", "Comment"},
        {"Custom", "Edit"},
        {"research", "Edit"},
        {"My own task", "Edit"},
        {"", "Edit"},
    };
    for (const auto& [type, pane] : cases) EXPECT_EQ(default_output_for_task_type(type), pane) << type;
    const MassEditTask task = default_manual_task("Critique");
    EXPECT_EQ(task.output_pane, "Comment");
    // "(Global)" stands for no model of the task's own; it is replaced when the list is built for
    // a run.
    EXPECT_EQ(task.model, "(Global)");
    EXPECT_EQ(task.apply_method, "inline_doc");
    EXPECT_TRUE(task.guidance.empty() && task.anchor_quote.empty() && task.target_headers.empty());
}

// The pane table names the writer's built-in tasks, less "Custom", in their
// order: a task added to the writer without a pane here would land in "Edit".
TEST(MassEditDefaults, PaneTableNamesTheBuiltInTasks) {
    const core::writer::TaskMap templates = core::writer::default_templates();
    std::vector<std::string> built_in;
    for (const auto& [name, tpl] : templates.items())
        if (name != "Custom") built_in.push_back(name);
    std::vector<std::string> with_pane;
    for (const TaskPane& entry : TASK_TYPE_DEFAULT_OUTPUT) with_pane.push_back(entry.task_type);
    // Comparing the vectors whole checks names, order and count at once, so a task added, removed
    // or moved on one side alone fails here.
    EXPECT_EQ(with_pane, built_in);
}

// A fence is removed only when it is closed: blanks before it, a missing language tag and text
// after it do not matter, but an unclosed fence comes back unchanged. That is why the first case
// below fails as JSON, its backticks still being in the text.
TEST(MassEditPaste, FenceAndParseProblemsAddNothing) {
    EXPECT_EQ(strip_json_markdown("```json\n[{\"a\": 1}]\n```"), "[{\"a\": 1}]");
    EXPECT_EQ(strip_json_markdown("  ```\n{}\n``` trailing"), "{}");
    EXPECT_EQ(strip_json_markdown("```json\n[1]"), "```json\n[1]");

    struct Case {
        const char* text;
        PasteProblem::Kind kind;
        const char* starts;
    };
    // Six hundred brackets that are never closed must come back as an ordinary parse problem. The
    // string is a named variable because the table keeps only a pointer into it, which has to stay
    // valid through the loop.
    const std::string deep(600, '[');
    // The kind tells how far reading got: text that does not parse is an error, a lone value that
    // is neither array nor object is a warning, and an array without a single object is only
    // information.
    const Case cases[] = {
        {"```json\n[{\"a\": \"x\"}]", PasteProblem::Kind::Error, "Invalid JSON: "},
        {"{\"a\": ", PasteProblem::Kind::Error, "Invalid JSON: "},
        {deep.c_str(), PasteProblem::Kind::Error, "Invalid JSON: "},
        {"\"text\"", PasteProblem::Kind::Warning, "JSON must be an array or a single object."},
        {"[1, \"x\", null]", PasteProblem::Kind::Information, "No valid task objects found in JSON."},
    };
    for (const auto& c : cases) {
        const auto read = read_pasted_objects(c.text);
        // Stops the test here when no problem was reported, since the next lines read through the
        // optional.
        ASSERT_TRUE(read.problem) << c.text;
        EXPECT_EQ(read.problem->kind, c.kind) << c.text;
        // Only the start of the message is compared, so the parser's own wording after the prefix
        // is left open.
        EXPECT_EQ(read.problem->text.rfind(c.starts, 0), 0u) << read.problem->text;
        EXPECT_TRUE(read.objects.empty());
    }
}

// The fields are collected over all objects, not just the first. The null and the nested object
// give no field, and the bare 7 is not counted as an object, which leaves two. The three preferred
// names lead in their fixed order, then alpha, id and zeta follow alphabetically.
TEST(MassEditPaste, FieldsInPreferredOrderThenSorted) {
    const auto read = read_pasted_objects(
        R"([{"zeta": "z", "note": "n", "id": 3, "nested": {"a": 1}, "none": null},
            {"context_quote": "q", "analysis": "a", "alpha": true}, 7])");
    ASSERT_FALSE(read.problem);
    EXPECT_EQ(read.objects.size(), 2u);
    EXPECT_EQ(read.fields,
              (std::vector<std::string>{"context_quote", "analysis", "note", "alpha", "id", "zeta"}));
    EXPECT_EQ(first_anchor_field(read.fields), "context_quote");
    // With no known anchor name in the list the first entry is taken as it stands, even though "a"
    // would sort before "b".
    EXPECT_EQ(first_anchor_field({"b", "a"}), "b");
    EXPECT_TRUE(field_ticked_at_first("analysis"));
    EXPECT_FALSE(field_ticked_at_first("note"));
    EXPECT_FALSE(field_prefixed_at_first("category"));
    EXPECT_TRUE(field_prefixed_at_first("note"));
    // A single object counts as a list of one.
    EXPECT_EQ(read_pasted_objects(R"({"guidance": "g"})").objects.size(), 1u);
}

TEST(MassEditPaste, GuidanceFromChosenFieldsAndFallbacks) {
    const json item = json::parse(
        R"({"id": 4, "context_quote": "  the quote ", "analysis_note": "weak", "score": 2.5, "flag": true,
            "blank": "  ", "suggestion": "Say it better"})");
    struct Case {
        const char* what;
        std::vector<GuidanceField> fields;
        const char* guidance;
    };
    // Values are trimmed and joined by an empty line. A prefixed field gets its readable key as
    // label, a bare one gives only its value, and the boolean is written "True" with a capital.
    // With no field chosen, a suggestion is used alone although the item has other usable texts.
    const Case cases[] = {
        {"prefixed and bare, blank skipped",
         {{"context_quote", true}, {"blank", true}, {"score", true}, {"flag", false}},
         "Context Quote: the quote\n\nScore: 2.5\n\nTrue"},
        {"no field chosen: the suggestion alone", {}, "Say it better"},
    };
    for (const auto& c : cases) EXPECT_EQ(guidance_from_json_item(item, c.fields), c.guidance) << c.what;
    // Without a suggestion, the quote and the note are combined under the fixed labels "Context"
    // and "Analysis", not under labels made from their keys.
    EXPECT_EQ(guidance_from_json_item(json::parse(R"({"context_quote": "q", "note": "n"})"), {}),
              "Context: q\n\nAnalysis: n");
    // The last fallback joins the remaining texts and leaves out "id" and "type", so an object
    // with nothing but an id gives empty guidance.
    EXPECT_EQ(
        guidance_from_json_item(json::parse(R"({"id": "x", "type": "t", "a": " one ", "b": "two"})"), {}),
        "one\n\ntwo");
    EXPECT_EQ(guidance_from_json_item(json::parse(R"({"id": "x"})"), {}), "");
}

TEST(MassEditPaste, HumanizeKey) {
    // Underscores at the ends leave no blanks behind, capitals inside a word are lowered, and a
    // letter after a digit starts anew, so "x2y" becomes "X2Y". Letters outside ASCII are raised
    // too.
    const std::pair<const char*, const char*> cases[] = {
        {"context_quote", "Context Quote"},
        {"_note_", "Note"},
        {"HTML_id", "Html Id"},
        {"x2y_z", "X2Y Z"},
        {"", ""},
        {"été_vu", "Été Vu"},
    };
    for (const auto& [key, label] : cases) EXPECT_EQ(humanize_key(key), label) << key;
}

// A first row with empty guidance is overwritten by the first object, so one row and three objects
// make three tasks; a first row with guidance is kept and the same objects make four. The return
// value counts the tasks added, not the length of the list.
TEST(MassEditPaste, NewTasksFillABlankFirstRowThenAppend) {
    const std::vector<json> objects = {json::parse(R"({"guidance": "a", "quote": " q1 "})"),
                                       json::parse(R"({"guidance": "b", "quote": 5})"),
                                       json::parse(R"({"other": "c"})")};
    std::vector<MassEditTask> blank_first = {default_manual_task()};
    EXPECT_EQ(add_pasted_tasks(blank_first, objects, {{"guidance", false}}, std::string("quote"), "Research"),
              3u);
    ASSERT_EQ(blank_first.size(), 3u);
    EXPECT_EQ(blank_first[0].guidance, "a");
    EXPECT_EQ(blank_first[0].anchor_quote, "q1");
    EXPECT_EQ(blank_first[1].anchor_quote, "") << "a number gives no anchor";
    // A choice of fields switches the fallbacks off: the third object has no "guidance", so its
    // "other" text is not used, yet it still becomes a task.
    EXPECT_EQ(blank_first[2].guidance, "");
    EXPECT_EQ(blank_first[0].output_pane, "Research");

    std::vector<MassEditTask> filled = {default_manual_task()};
    filled[0].guidance = "keep";
    add_pasted_tasks(filled, objects, {}, std::nullopt, "Edit");
    ASSERT_EQ(filled.size(), 4u);
    EXPECT_EQ(filled[0].guidance, "keep");
    // Without an anchor field the anchor stays empty, even though this object has a "quote".
    EXPECT_EQ(filled[1].anchor_quote, "");
}

// The guidance holds quotation marks, a comma and a line break, the characters that need quoting
// in CSV. Reading the export back tests the content of the cells and leaves the exact form of the
// quoting open.
TEST(MassEditExport, CsvColumnsAndQuotingReadBack) {
    MassEditTask task = default_manual_task("Tone");
    task.guidance = "Say \"it\", then\nmore";
    task.anchor_quote = "a, b";
    const std::string csv = export_tasks_csv({task, default_manual_task()});
    auto rows = orvex::read_csv(csv);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0], (std::vector<std::string>{"guidance", "task_type", "model", "apply_method",
                                                    "target_headers", "output_pane", "anchor_quote"}));
    EXPECT_EQ((*rows)[1], (std::vector<std::string>{task.guidance, "Tone", "(Global)", "inline_doc", "",
                                                    "Comment", "a, b"}));
    const json preset = task_list_preset("Doc", "m1", {task});
    // The task is spliced in from its own conversion, so this line fixes the outer keys and their
    // order without repeating the fields of a task.
    EXPECT_EQ(preset.dump(),
              R"({"file_key":"Doc","global_model":"m1","tasks":[)" + to_json(task).dump() + "]}");
}

TEST(MassEditTaskList, FromTableRows) {
    const orvex::Table table = orvex::TableProcessor::_content_to_df(
        "<SourceTable name=\"t\">\n"
        "text|kind|context_quote|quote|anchor_quote\n"
        "Fix it|Critique||from quote|\n"
        "||x||\n"
        " Tighten |||| exported \n"
        "Third|Research|cq|q|\n"
        "</SourceTable>");
    ASSERT_EQ(table.row_count(), 4u);
    GlobalDefaults defaults;
    defaults.model = "";
    // "(default)" for the guidance still finds the "text" column, and a mapping to a column the
    // table lacks is tolerated for apply_method. Only the guidance has to resolve: mapped to
    // "gone" further down, it ends in an error and no tasks.
    const ColumnMapping mapping = {{"guidance", "(default)"},
                                   {"task_type", "kind"},
                                   {"model", "(default)"},
                                   {"apply_method", "missing"}};
    const auto made = tasks_from_table(table, mapping, defaults, {"first-model", "second"});
    ASSERT_FALSE(made.error);
    // Four rows make three tasks, because the second has an anchor but no guidance. In the others
    // the first filled anchor cell wins: row one falls through to quote, while row four has both
    // and takes context_quote.
    ASSERT_EQ(made.tasks.size(), 3u);
    EXPECT_EQ(made.tasks[0].guidance, "Fix it");
    EXPECT_EQ(made.tasks[0].task_type, "Critique");
    EXPECT_EQ(made.tasks[0].output_pane, "Comment");
    EXPECT_EQ(made.tasks[0].anchor_quote, "from quote");
    EXPECT_EQ(made.tasks[0].model, "first-model");
    EXPECT_EQ(made.tasks[1].guidance, "Tighten");
    // An empty type cell falls back to the type in the global defaults.
    EXPECT_EQ(made.tasks[1].task_type, "Edit");
    EXPECT_EQ(made.tasks[1].anchor_quote, "exported") << "anchor_quote is read last";
    EXPECT_EQ(made.tasks[2].anchor_quote, "cq");
    EXPECT_EQ(made.tasks[2].output_pane, "Research");

    const auto unmapped = tasks_from_table(table, {{"guidance", "gone"}}, defaults, {});
    EXPECT_EQ(unmapped.error, "Error: No guidance column mapped.");
    EXPECT_TRUE(unmapped.tasks.empty());
}

// Blank guidance drops a task, anchors are trimmed, and an empty pane is filled from the type, so
// "Tone" gives "Comment" while a pane already set is kept. A task's own model wins, then the one
// chosen for the list, then the one taken from the options.
TEST(MassEditTaskList, FromManualList) {
    MassEditTask global = default_manual_task("Tone");
    global.guidance = "g";
    global.output_pane = "";
    global.anchor_quote = "  a ";
    MassEditTask own = global;
    own.model = "own";
    own.output_pane = "Edit";
    MassEditTask blank = default_manual_task();
    blank.guidance = "  ";
    const auto tasks = tasks_from_manual({global, blank, own}, "", {"m1"});
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[0].model, "m1");
    EXPECT_EQ(tasks[0].output_pane, "Comment");
    EXPECT_EQ(tasks[0].anchor_quote, "a");
    EXPECT_EQ(tasks[1].model, "own");
    EXPECT_EQ(tasks[1].output_pane, "Edit");
    EXPECT_EQ(tasks_from_manual({global}, "chosen", {"m1"})[0].model, "chosen");
}

// A task without a model of its own takes the list's default model: without
// cloud credentials the first local one, not the first cloud one.
TEST(MassEditTaskList, TasksWithoutAModelTakeTheDefaultModel) {
    const std::vector<std::string> options = {"gemini-2.5-flash", "Local: llama3", "Local: qwen"};
    const orvex::Table table = orvex::TableProcessor::_content_to_df(
        "<SourceTable name=\"t\">\nguidance|model\nFirst|\nSecond|Local: qwen\n</SourceTable>");
    MassEditTask manual = default_manual_task();
    manual.guidance = "g";
    GlobalDefaults defaults;
    defaults.model = "";
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "local");
        // This setting lives outside the test, so each pass sets it before building any list.
        config::CLOUD_CREDENTIALS.set(signed_in);
        const std::string expected = signed_in ? "gemini-2.5-flash" : "Local: llama3";
        EXPECT_EQ(tasks_from_manual({manual}, "", options)[0].model, expected);
        EXPECT_EQ(tasks_from_manual({manual}, "Local: qwen", options)[0].model, "Local: qwen");
        const auto made =
            tasks_from_table(table, {{"guidance", "guidance"}, {"model", "model"}}, defaults, options);
        ASSERT_EQ(made.tasks.size(), 2u);
        EXPECT_EQ(made.tasks[0].model, expected);
        EXPECT_EQ(made.tasks[1].model, "Local: qwen") << "the row's own model";
    }
    // Puts the configuration back, so that tests run later in the same process do not see the
    // signed-in state of the last pass.
    config::reset_for_tests();
}

TEST(MassEditTaskList, AnchorColumnLine) {
    struct Case {
        const char* header;
        std::vector<std::string> columns;
        const char* line;
    };
    // Each table has a header and no rows, as only the column names count. The columns come back
    // in order of preference, not of the table: quote stands first in the second header but is
    // listed after context_quote.
    const Case cases[] = {
        {"guidance|context_quote",
         {"context_quote"},
         "Anchor column: context_quote (the passage of the document each task works on)."},
        {"quote|guidance|context_quote|excerpt",
         {"context_quote", "quote", "excerpt"},
         "Anchor column: context_quote (the passage of the document each task works on); a row whose cell "
         "there is empty takes quote, then excerpt."},
        {"guidance|notes",
         {},
         "Anchor column: none. The table has no column named context_quote, quote, anchor, search_quote, "
         "snippet, excerpt, context or anchor_quote, so every task will be skipped."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const orvex::Table table = orvex::TableProcessor::_content_to_df(
            std::string("<SourceTable name=\"t\">\n") + c.header + "\n</SourceTable>");
        EXPECT_EQ(anchor_columns(table), c.columns);
        EXPECT_EQ(anchor_column_line(table), c.line);
    }
}

// The flag chooses the wording for table rows or for tasks typed by hand. An anchor of blanks
// counts as none. The noun follows the total and the verb the number without an anchor, hence "2
// of 3 tasks have", "1 of 1 task has" and "1 of 4 rows has".
TEST(MassEditTaskList, AnchorlessNotice) {
    auto task = [](const std::string& anchor) {
        MassEditTask t = default_manual_task();
        t.guidance = "g";
        t.anchor_quote = anchor;
        return t;
    };
    EXPECT_EQ(anchorless_notice({task("here"), task("there")}, false), std::nullopt);
    EXPECT_EQ(anchorless_notice({}, false), std::nullopt);
    EXPECT_EQ(anchorless_notice({task(""), task("here"), task("  ")}, false),
              "2 of 3 tasks have no document anchor and will be skipped: tasks typed by hand have none. "
              "Paste tasks with an anchor field (such as context_quote) to run them.");
    EXPECT_EQ(anchorless_notice({task("")}, false),
              "1 of 1 task has no document anchor and will be skipped: tasks typed by hand have none. "
              "Paste tasks with an anchor field (such as context_quote) to run them.");
    EXPECT_EQ(anchorless_notice({task(""), task("x"), task("y"), task("z")}, true),
              "1 of 4 rows has no anchor text and will be skipped.");
}

// The page number passed in starts at zero, while the text counts from one. With 100 rows a page,
// 1234 rows need 13 pages, the last holding rows 1201 to 1234, and a single row over 500 opens a
// sixth page. A table of 500 rows gets no line at all.
TEST(MassEditTaskList, PageLines) {
    EXPECT_EQ(page_line(500, 0), std::nullopt);
    EXPECT_EQ(page_line(1234, 0), "Table has 1234 rows. Showing rows 1-100 (page 1 of 13).");
    EXPECT_EQ(page_line(1234, 12), "Table has 1234 rows. Showing rows 1201-1234 (page 13 of 13).");
    EXPECT_EQ(page_count(501), 6u);
}

}  // namespace
