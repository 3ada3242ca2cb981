/*
 * Checks the stored side of the live writer: its settings file, its task templates, and the rules
 * for which cabinet entries it opens and with what body. Settings and tasks follow the same path:
 * defaults are loaded, the stored file is laid over them, and a save writes the whole map back. A
 * file that can't be used gives the defaults and is renamed with a ".corrupt-" suffix when saving,
 * so its bytes survive. The remaining tests are tables of pure functions: zoom steps, reply
 * routing, and the picking and opening of entries.
 */
#include "core/writer/writer_files.h"
#include "core/writer/live_writer.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/task_templates.h"
#include "fakes/test_files.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "support/fs.h"
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace writer = core::writer;
using support::json;

// A missing file and one that does not parse both give JSON null, so a comparison with the
// expected map fails instead of the test crashing on an empty optional.
json read_json(const fs::path& path) {
    auto text = support::read_file(path.string());
    if (!text) return nullptr;
    return support::parse_json(*text).value_or(nullptr);
}

// Returns the names in the map's own order. The tests compare this list with BUILT_IN, which is
// not alphabetical, so the map has to keep insertion order.
std::vector<std::string> names_of(const json& map) {
    std::vector<std::string> names;
    for (const auto& [name, tpl] : map.items()) names.push_back(name);
    return names;
}

// Finds the copies by prefix, since what follows ".corrupt-" differs. The directory order is
// unspecified, so callers first check that there is just one before they use index 0. The folder
// must exist, or the iterator throws.
std::vector<fs::path> moved_aside(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().starts_with(name + ".corrupt-")) found.push_back(entry.path());
    return found;
}

// The order matters: it is compared as a list, and stored tasks with new names are expected after
// it.
const std::vector<std::string> BUILT_IN = {
    "Develop",  "Edit",       "Summarize", "Expand",   "Custom",    "Critique", "Critic", "Devil's advocate",
    "Research", "Fact-check", "Translate", "Simplify", "Proofread", "Outline",  "Tone"};

// ---- settings ---------------------------------------------------------------------------------

TEST(LiveWriterSettingsFile, StoredKeysOverlayTheDefaultsKeyByKey) {
    // The file gives two values that differ from the defaults, one key the program does not know
    // and one flag. Everything else has to come from the defaults.
    testkit::TempDir tmp("lw_settings");
    const std::string path = tmp.write("live_writer_settings.json",
                                       R"({"font_size": 20, "bg_color": "#000000", "own_key": [1, 2],
                                           "critique_pane_visible": true})");
    writer::LiveWriterSettings settings(path);
    settings.load();
    EXPECT_EQ(settings.font_size(), 20);
    EXPECT_EQ(settings.bg_color(), "#000000");
    EXPECT_EQ(settings.font_family(), "Consolas") << "a default the file lacks";
    EXPECT_EQ(settings.cursor_color(), "#FFD700");
    EXPECT_TRUE(settings.word_wrap());
    EXPECT_TRUE(settings.flag("critique_pane_visible"));
    EXPECT_FALSE(settings.flag("research_pane_visible"));
    EXPECT_EQ(settings.map()["own_key"], json::parse("[1, 2]")) << "unknown keys stay";
    EXPECT_EQ(settings.edits_pane_height(), 260) << "absent: 260";

    // set() also saves, as the file is read right after it without another call. The getter holds
    // the height to a lower limit, so 90 reads as 140.
    settings.set("edits_pane_height", 90);
    EXPECT_EQ(settings.edits_pane_height(), 140) << "never below 140";
    const json stored = read_json(path);
    EXPECT_EQ(stored, settings.map()) << "the whole map replaces the file";
    EXPECT_EQ(stored["own_key"], json::parse("[1, 2]"));
    // Compares bytes, not parsed values, so the indent of 2 is fixed too.
    EXPECT_EQ(*support::read_file(path), support::dump_json(settings.map(), 2));
}

// Text that is valid JSON but not an object counts as damaged, just like text that breaks off. A
// missing file is the ordinary first start and leaves nothing to move.
TEST(LiveWriterSettingsFile, MissingOrDamagedFilesGiveTheDefaultsAndADamagedOneIsMovedAsideOnSave) {
    struct Case {
        const char* name;
        const char* bytes;  // null: no file
        bool moved;
    };
    const Case cases[] = {
        {"missing", nullptr, false},
        {"not JSON", "{\"font_size\": 14,", true},
        {"a list", "[1, 2, 3]", true},
        {"a text", "\"Consolas\"", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::TempDir tmp("lw_settings");
        const fs::path path = tmp.path() / writer::LIVE_WRITER_SETTINGS_FILE;
        if (c.bytes) tmp.write(writer::LIVE_WRITER_SETTINGS_FILE, c.bytes);
        writer::LiveWriterSettings settings(path.string());
        settings.load();
        EXPECT_EQ(settings.map(), writer::default_live_writer_settings());
        // The default size is 12, so one step up gives 13. The step also saves, which is why the
        // moved copy is looked for only after it.
        EXPECT_EQ(settings.zoom(+120), 13);
        const auto aside = moved_aside(tmp.path(), writer::LIVE_WRITER_SETTINGS_FILE);
        // Stops the test here on a wrong count, because aside[0] is read next.
        ASSERT_EQ(aside.size(), c.moved ? 1u : 0u);
        if (c.moved) {
            EXPECT_EQ(*support::read_file(aside[0].string()), c.bytes) << "kept as it was";
        }
        EXPECT_EQ(read_json(path)["font_size"], 13);
    }
}

// Each object keeps the map it loaded and does not read the file again before saving. The second
// one still holds the defaults, so its zoom step writes Consolas over the Georgia that the first
// had saved, and word_wrap goes back to true.
TEST(LiveWriterSettingsFile, TheLastWriterToSaveDecidesTheFile) {
    testkit::TempDir tmp("lw_settings");
    const std::string path = (tmp.path() / writer::LIVE_WRITER_SETTINGS_FILE).string();
    writer::LiveWriterSettings first(path);
    writer::LiveWriterSettings second(path);
    first.load();
    second.load();
    const auto known = [](const std::string&) { return true; };
    EXPECT_EQ(first.apply_appearance({"Georgia", "18", "#ffffff", "#ff0000", "#000000", false}, known), "");
    EXPECT_EQ(read_json(path)["font_family"], "Georgia");
    second.zoom(-1);
    const json stored = read_json(path);
    EXPECT_EQ(stored, second.map());
    EXPECT_EQ(stored["font_family"], "Consolas");
    EXPECT_EQ(stored["font_size"], 11);
    EXPECT_EQ(stored["word_wrap"], true);
}

// Only the sign of delta counts, so 120 and 1 both move one point, and 0 counts as a step down: 12
// gives 11. The limits apply after the step: 100 becomes 36 in either direction, and 1 plus 1 is
// 2, raised to 8.
TEST(LiveWriterZoom, StepsStayWithinEightAndThirtySix) {
    struct Case {
        int size;
        int delta;
        int result;
    };
    const Case cases[] = {{12, 120, 13}, {12, -120, 11}, {12, 0, 11},  {36, 120, 36}, {35, 1, 36},
                          {8, -120, 8},  {9, -1, 8},     {100, 1, 36}, {100, -1, 36}, {1, 1, 8}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " " + std::to_string(c.delta));
        EXPECT_EQ(writer::zoom_step(c.size, c.delta), c.result);
    }
}

TEST(LiveWriterAppearance, AllValuesAreCheckedBeforeAnyIsTaken) {
    testkit::TempDir tmp("lw_settings");
    const std::string path = (tmp.path() / writer::LIVE_WRITER_SETTINGS_FILE).string();
    // Stands in for the colour check that the caller supplies. It does not trim, so " navy " can
    // pass only if the settings trim the value before asking.
    const auto known = [](const std::string& colour) { return colour.starts_with("#") || colour == "navy"; };
    struct Case {
        writer::AppearanceInput input;
        bool accepted;
    };
    // The size must be a whole number above zero; blanks around it and a plus sign are allowed,
    // while a fraction, a word, an empty field, zero and a negative number are refused. One bad
    // field refuses the whole input, even if the font and the other colours are fine.
    const Case cases[] = {
        {{"Arial", " 100 ", " navy ", "#ff0000", "#101010", false}, true},
        {{"Arial", "+14", "#fff", "#fff", "#000", true}, true},
        {{"Arial", "12.5", "#fff", "#fff", "#000", true}, false},
        {{"Arial", "big", "#fff", "#fff", "#000", true}, false},
        {{"Arial", "", "#fff", "#fff", "#000", true}, false},
        {{"Arial", "0", "#fff", "#fff", "#000", true}, false},
        {{"Arial", "-3", "#fff", "#fff", "#000", true}, false},
        {{"Arial", "14", "#fff", "chartreuse-ish", "#000", true}, false},
        {{"Arial", "14", "#fff", "#fff", "", true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.font_size + " / " + c.input.cursor_color + " / " + c.input.bg_color);
        // Removes what an accepted case saved, so that the next one starts from the defaults and
        // the check for a missing file means something.
        fs::remove(path);
        writer::LiveWriterSettings settings(path);
        settings.load();
        const std::string refused = settings.apply_appearance(c.input, known);
        // An empty return text means accepted; otherwise it holds the reason for the refusal.
        EXPECT_EQ(refused.empty(), c.accepted) << refused;
        if (!c.accepted) {
            EXPECT_EQ(settings.map(), writer::default_live_writer_settings()) << "nothing changes";
            EXPECT_FALSE(fs::exists(path)) << "nothing is saved";
        }
    }
    // The last case was refused and left no file, so this object starts from the defaults again.
    writer::LiveWriterSettings settings(path);
    settings.load();
    ASSERT_EQ(settings.apply_appearance({"Arial", " 100 ", " navy ", "#ff0000", "#101010", false}, known),
              "");
    EXPECT_EQ(settings.font_size(), 100) << "not held to the zoom range";
    EXPECT_EQ(settings.text_color(), "navy") << "trimmed";
    EXPECT_FALSE(settings.word_wrap());
    EXPECT_EQ(read_json(path)["font_size"], 100);
    // The dialog may set 100, but a step goes through the zoom limits: 101 is cut to 36.
    EXPECT_EQ(settings.zoom(+1), 36) << "the next zoom step brings it to the limit";
}

// ---- tasks ----------------------------------------------------------------------------------------

TEST(LiveWriterTasks, FifteenBuiltInTasksInTheirOrder) {
    const writer::TaskMap map = writer::default_templates();
    EXPECT_EQ(names_of(map), BUILT_IN);
    EXPECT_EQ(map["Develop"]["user_tpl"], "{{selection}}\n\nGuidance: {{guidance}}");
    EXPECT_EQ(map["Custom"]["user_tpl"], "{{selection}}\n\nInstruction: {{guidance}}");
    EXPECT_EQ(map["Research"]["user_tpl"], "{{selection}}\n\nGuidance or focus: {{guidance}}");
    EXPECT_EQ(map["Translate"]["user_tpl"], "{{selection}}\n\nTarget language or guidance: {{guidance}}");
    EXPECT_EQ(map["Tone"]["user_tpl"], "{{selection}}\n\nDesired tone or guidance: {{guidance}}");
    EXPECT_NE(map["Critique"]["system"].get<std::string>().find("rewritten text\u2014only your critique"),
              std::string::npos);
    // Two names for one task: both carry the same system text.
    EXPECT_EQ(map["Critic"]["system"], map["Critique"]["system"]);
    EXPECT_EQ(map["Devil's advocate"]["feedback_only"], true);
    EXPECT_EQ(map["Fact-check"]["web_search_default"], true);
    EXPECT_FALSE(map["Edit"].contains("feedback_only"));
}

// A stored task with a built-in name takes the place of the built-in one, so Critique stays where
// it was in the list. New names go to the end in file order, Zeta before Alpha, not sorted.
TEST(LiveWriterTasks, StoredTasksReplaceBuiltInOnesWholeAndNewOnesFollowInFileOrder) {
    testkit::TempDir tmp("lw_tasks");
    const std::string path = tmp.write(writer::LIVE_WRITER_TEMPLATES_FILE, R"({
        "Zeta": {"system": "z", "feedback_only": true},
        "Critique": {"system": "Be harsh."},
        "Alpha": {"system": "a", "feedback_only": "true", "web_search_default": 1}
    })");
    // Starts as true, so the check below passes only if the load itself clears it.
    bool damaged = true;
    writer::TaskMap map = writer::load_templates(path, &damaged);
    EXPECT_FALSE(damaged);
    std::vector<std::string> expected = BUILT_IN;
    expected.push_back("Zeta");
    expected.push_back("Alpha");
    EXPECT_EQ(names_of(map), expected);
    EXPECT_EQ(map["Critique"], json::parse(R"({"system": "Be harsh."})")) << "replaced whole, no flags";

    struct Case {
        const char* name;
        writer::ReplyRoute route;
    };
    // A flag counts only as the JSON value true: Alpha's text "true" and number 1 both leave it at
    // replacing the selection. Critique lost its flag with the stored version and is still routed
    // by name.
    const Case cases[] = {
        {"Critique", writer::ReplyRoute::Comment},        // by its name, without a flag
        {"Zeta", writer::ReplyRoute::Comment},            // by its flag
        {"Alpha", writer::ReplyRoute::ReplaceSelection},  // flags that are not the JSON value true
        {"Research", writer::ReplyRoute::Research},      {"Fact-check", writer::ReplyRoute::Research},
        {"Tone", writer::ReplyRoute::ReplaceSelection},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writer::route_reply(c.name, writer::find_template(map, c.name)), c.route);
    }
}

// A reply goes to research first, then to comments, and otherwise replaces the selection. Either a
// flag or a built-in name can decide, but the name counts only with a template that is a JSON
// object with something in it.
TEST(LiveWriterTasks, RoutingTestsOnTheirOwn) {
    const json both = json::parse(R"({"system": "x", "feedback_only": true, "web_search_default": true})");
    const json feedback = json::parse(R"({"feedback_only": true})");
    const json plain = json::parse(R"({"system": "x"})");
    const json empty = json::object();
    // A JSON string, to show that a template of the wrong type is treated like a missing one.
    const json text = "Research";
    struct Case {
        const char* name;
        const json* tpl;
        bool feedback;
        bool web;
        writer::ReplyRoute route;
    };
    const Case cases[] = {
        {"Mine", &both, true, true, writer::ReplyRoute::Research},  // both flags: research
        {"Mine", &feedback, true, false, writer::ReplyRoute::Comment},
        {"Mine", &plain, false, false, writer::ReplyRoute::ReplaceSelection},
        {"Critic", &plain, true, false, writer::ReplyRoute::Comment},
        {"Devil's advocate", &plain, true, false, writer::ReplyRoute::Comment},
        {"Fact-check", &plain, false, true, writer::ReplyRoute::Research},
        {"Research", &empty, false, false, writer::ReplyRoute::ReplaceSelection},   // an empty template fails
        {"Critique", nullptr, false, false, writer::ReplyRoute::ReplaceSelection},  // a missing one too
        {"Research", &text, false, false, writer::ReplyRoute::ReplaceSelection},    // not an object
        {"critique", &plain, false, false, writer::ReplyRoute::ReplaceSelection},   // names match exactly
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.tpl ? " " + c.tpl->dump() : " (none)"));
        EXPECT_EQ(writer::is_feedback_only_task(c.name, c.tpl), c.feedback);
        // In these cases the web search and the research type agree, so one expected value serves
        // both checks.
        EXPECT_EQ(writer::use_web_search_for_task(c.name, c.tpl), c.web);
        EXPECT_EQ(writer::is_research_type_task(c.name, c.tpl), c.web);
        EXPECT_EQ(writer::route_reply(c.name, c.tpl), c.route);
    }
}

// template_system gives the stored text or an empty one, while run_system puts a fallback
// instruction in its place. A missing template and one without user_tpl get the same default
// message.
TEST(LiveWriterTasks, TemplateFieldsAndTheUserMessage) {
    const json bare = json::object({{"feedback_only", true}});
    EXPECT_EQ(writer::template_system(&bare), "");
    EXPECT_EQ(writer::run_system(&bare), "Output only the revised text.");
    EXPECT_EQ(writer::template_user(&bare), "{{selection}}\n\n{{guidance}}");
    EXPECT_EQ(writer::template_user(nullptr), "{{selection}}\n\n{{guidance}}");
    // The two replacements run one after the other on the whole text. The selection brings in its
    // own {{guidance}}, and the second pass fills that too: "[say {{guidance}}]" becomes "[say
    // G]".
    EXPECT_EQ(
        writer::fill_user_template("[{{selection}}] {{guidance}} / {{selection}}", "say {{guidance}}", "G"),
        "[say G] G / say G")
        << "selection first, guidance second, every occurrence";
}

TEST(LiveWriterTasks, SavingWritesTheWholeMapAndMovesADamagedFileAside) {
    testkit::TempDir tmp("lw_tasks");
    // The "data" folder does not exist yet, so the first save has to create it.
    const fs::path path = tmp.path() / "data" / writer::LIVE_WRITER_TEMPLATES_FILE;
    writer::TaskMap map = writer::default_templates();
    map["Mine"] = json::parse(R"({"system": "caf\u00e9", "feedback_only": true})");
    // Both texts are trimmed at the ends. Edit has no other fields, so the whole object can be
    // compared.
    writer::set_task_texts(map, "Edit", "  Tighten it.\n", "\n{{selection}}  ");
    EXPECT_EQ(map["Edit"], json::parse(R"({"system": "Tighten it.", "user_tpl": "{{selection}}"})"));
    writer::set_task_texts(map, "Critic", "Harsh.", "{{selection}}");
    EXPECT_EQ(map["Critic"]["feedback_only"], true) << "the other fields stay";
    // Passed by reference to the save: true asks for the old file to be moved aside first, and a
    // successful save sets it back to false.
    bool damaged = false;
    ASSERT_TRUE(writer::save_templates(path.string(), map, damaged)) << "the folder is made";
    EXPECT_EQ(read_json(path), map);
    // The fifteen built-in tasks and "Mine".
    EXPECT_EQ(names_of(read_json(path)).size(), 16u);
    const std::string bytes = *support::read_file(path.string());
    // Read from the raw bytes, since the parsed map looks the same whether or not the character
    // was escaped.
    EXPECT_NE(bytes.find("caf\\u00e9"), std::string::npos) << "non-ASCII escaped";
    EXPECT_NE(bytes.find("\n  \"Develop\": {\n    \"system\""), std::string::npos) << "indent 2";
    EXPECT_EQ(writer::saved_globally_text("Edit"), "Defaults for 'Edit' saved globally.");

    // The first text breaks off; the second is valid JSON but a list. Both must load as the
    // built-in tasks and report damage.
    for (const char* bytes_on_disk : {"{\"Edit\": ", "[\"Edit\"]"}) {
        SCOPED_TRACE(bytes_on_disk);
        // The first round leaves a moved copy behind. It is deleted here so that the count below
        // stays at one. The list is complete before the first removal, so no directory is changed
        // while it is being read.
        for (const auto& old : moved_aside(path.parent_path(), writer::LIVE_WRITER_TEMPLATES_FILE))
            fs::remove(old);
        testkit::write_text(path, bytes_on_disk);
        bool now_damaged = false;
        EXPECT_EQ(names_of(writer::load_templates(path.string(), &now_damaged)), BUILT_IN);
        EXPECT_TRUE(now_damaged);
        // The flag from the load is handed on to the save. This is what keeps the damaged bytes
        // from simply being overwritten.
        ASSERT_TRUE(writer::save_templates(path.string(), map, now_damaged));
        EXPECT_FALSE(now_damaged);
        const auto aside = moved_aside(path.parent_path(), writer::LIVE_WRITER_TEMPLATES_FILE);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(*support::read_file(aside[0].string()), bytes_on_disk);
        EXPECT_EQ(read_json(path), map);
    }
}

// ---- the openers --------------------------------------------------------------------------------

TEST(LiveWriterOpeners, WhichEntriesOpenAndWhichArePicked) {
    // The smallest content with a structure: one heading, "Hello", at offsets 0 to 5. The PDF
    // cases append a path to it.
    const std::string doc_structure =
        "<SourceDoc name='d'>\n<Body>\nHello\n</Body>\n<DocStructure>[{\"id\": \"p_0\", \"style_name\": "
        "\"Heading 1\", \"level\": 1, \"text\": \"Hello\", \"start_offset\": 0, \"end_offset\": 5}]"
        "</DocStructure>\n</SourceDoc>";
    struct Case {
        const char* name;
        std::string content;
        bool refused;
        bool picked;
    };
    // Refusal needs both a structure and a path that marks a PDF, either by its ending in any case
    // of letters or by the type in a drive path. Text taken from a PDF is therefore not refused,
    // yet the picker leaves it out as well. Empty entries, folders and tables are not picked
    // either, though they are not refused.
    const Case cases[] = {
        {"empty", "", false, false},
        {"folder", "<SourceFolder name='f'></SourceFolder>", false, false},
        {"source file", "<SourceFile name='n'>\ntext\n</SourceFile>", false, true},
        {"plain text", "just words", false, true},
        {"media", "<SourceMedia name='clip'></SourceMedia>", false, true},
        {"table", "<SourceTable name='t'>\na|b\n1|2\n</SourceTable>", false, false},
        {"structured", doc_structure, false, true},
        {"structured pdf", doc_structure + "\n<SourcePath>/x/Scan.PDF</SourcePath>", true, false},
        {"drive pdf", doc_structure + "\n<SourcePath>gdrive://abc:application/pdf</SourcePath>", true, false},
        {"text from a pdf", "<SourceFile name='n'>\ntext\n</SourceFile>\n<SourcePath>/x/a.pdf</SourcePath>",
         false, false},
    };
    orvex::FileCabinet cabinet;
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writer::refused_as_pdf(c.content), c.refused);
        EXPECT_EQ(writer::picker_eligible(c.content), c.picked);
        cabinet.set(std::string("Z > ") + c.name, c.content);
        if (c.picked) expected.push_back(std::string("Z > ") + c.name);
    }
    // Added last although it sorts first, so the cabinet's insertion order can't pass for the
    // sorted one.
    cabinet.set("A doc", "words");
    expected.insert(expected.begin(), "A doc");
    // "A doc" already stands in front and sorts before the "Z > " keys, so only the rest needs
    // sorting.
    std::sort(expected.begin() + 1, expected.end());
    EXPECT_EQ(writer::picker_keys(cabinet), expected) << "sorted";
}

// A Body or a SourceFile gives its inner text, trimmed at the ends, with the markup inside left
// alone. In plain text the link line is dropped. Media has no text, so the writer opens empty.
TEST(LiveWriterOpeners, TheBodyAWriterOpensWith) {
    struct Case {
        const char* name;
        std::string content;
        std::string body;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"body",
         "<SourceDoc name='d'>\n<Structure>[]</Structure>\n<Body>\n  Text "
         "<b>kept</b>\n\n</Body>\n</SourceDoc>",
         "Text <b>kept</b>"},
        {"source file verbatim",
         "<SourceFile name='code'>\nif (a < b && c > d) { mail(\"<a@b>\"); }\n<p>html</p>\n</SourceFile>\n"
         "<SourcePath>/x/code.cpp</SourcePath>\n<AutoRefresh>True</AutoRefresh>",
         "if (a < b && c > d) { mail(\"<a@b>\"); }\n<p>html</p>"},
        {"plain with link", "plain words\n<SourcePath>/x/a.txt</SourcePath>", "plain words"},
        {"media", "<SourceMedia name='clip' type='audio'></SourceMedia>", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(writer::opening_body(c.content), c.body);
    }
}

// One name goes into the sentence itself; two are listed as bullets under a plural heading. The
// empty opt-out label means the question offers no such choice.
TEST(LiveWriterOpeners, TheUnsavedQuestionNamesTheDocuments) {
    const core::OptOutQuestion one = writer::unsaved_question({"notes"});
    EXPECT_EQ(one.title, "Live Writer");
    EXPECT_EQ(one.message, "'notes' has unsaved changes. Discard them?");
    EXPECT_EQ(one.confirm_label, "Discard");
    EXPECT_EQ(one.cancel_label, "Cancel");
    EXPECT_EQ(one.opt_out_label, "");
    EXPECT_EQ(writer::unsaved_question({"a", "b"}).message,
              "These documents have unsaved changes:\n\u2022 a\n\u2022 b\n\nDiscard them?");
}

}  // namespace
