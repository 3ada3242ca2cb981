/*
 * Holds the built-in AI tasks as JSON templates, lays the user's saved ones over them and answers
 * how a task behaves. Loading starts from default_templates and replaces entries by name;
 * find_template then yields the pointer that the other functions take, where null stands for an
 * unknown task. Flags in a template and fixed lists of names together decide on web search and on
 * where a reply goes.
 */
#include "core/writer/task_templates.h"

#include "core/writer/writer_files.h"
#include "support/text.h"

#include <algorithm>
#include <iterator>

namespace core::writer {

namespace {

// Shared by Critique and Critic, so a change of wording reaches both tasks.
constexpr const char* CRITIQUE_SYSTEM =
    "You are a constructive critic. Provide critical feedback only: identify weaknesses, unclear spots, or "
    "gaps "
    "in the selected text and suggest specific improvements. Do not output revised or rewritten "
    "text\u2014only "
    "your critique and suggestions.";

// The label "Guidance: " gives "{{selection}}", a blank line and "Guidance: {{guidance}}";
// fill_user_template later fills both places.
std::string user_form(const char* label) {
    return std::string("{{selection}}\n\n") + label + "{{guidance}}";
}

// Without a flag no key is written, which flag_is_true reads the same as false.
support::json task(const char* system, const char* label, const char* flag = nullptr) {
    support::json tpl = support::json::object();
    tpl["system"] = system;
    tpl["user_tpl"] = user_form(label);
    if (flag) tpl[flag] = true;
    return tpl;
}

// A null, non-object or empty template switches off both the flags and the lists of names:
// "Research" saved as {} asks for no web search, and route_reply gives ReplaceSelection for it.
bool usable(const support::json* tpl) {
    return tpl && tpl->is_object() && !tpl->empty();
}

// Only a JSON true counts; the text "true" or the number 1 does not. The type is tested before the
// value is read.
bool flag_is_true(const support::json& tpl, const char* flag) {
    auto it = tpl.find(flag);
    return it != tpl.end() && it->is_boolean() && it->get<bool>();
}

template <size_t N>
bool in_set(const char* const (&names)[N], const std::string& name) {
    // Comparing with a std::string makes this a comparison of characters, not of pointers.
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// The substitute serves for a field that is missing or not a string. An empty string is a value of
// its own and is returned as it stands.
std::string text_field(const support::json* tpl, const char* field, const std::string& absent) {
    if (!tpl || !tpl->is_object()) return absent;
    auto it = tpl->find(field);
    if (it == tpl->end() || !it->is_string()) return absent;
    return it->get<std::string>();
}

}  // namespace

TaskMap default_templates() {
    constexpr const char* G = "Guidance: ";
    TaskMap map = TaskMap::object();
    map["Develop"] = task("Develop the selected text per user guidance. Output only the developed text.", G);
    map["Edit"] = task("Edit the selected text. Output only the edited text.", G);
    map["Summarize"] = task("Summarize the selected text. Output only the summary.", G);
    map["Expand"] = task("Expand the selected text. Output only the expanded text.", G);
    map["Custom"] = task("Follow the user's instruction. Output only the result.", "Instruction: ");
    map["Critique"] = task(CRITIQUE_SYSTEM, G, "feedback_only");
    map["Critic"] = task(CRITIQUE_SYSTEM, G, "feedback_only");
    map["Devil's advocate"] = task(
        "You play devil's advocate. Give critical feedback: challenge the assumptions or claims in the "
        "selected text and offer counterpoints or alternative framings. Output only your critique and "
        "counterpoints, not revised text.",
        G, "feedback_only");
    map["Research"] = task(
        "Research the selected topic or question using web search. Provide a concise, "
        "well-sourced summary or answer. Output only the research result (summary or answer), "
        "no meta-commentary.",
        "Guidance or focus: ", "web_search_default");
    map["Fact-check"] = task(
        "Fact-check the claims or statements in the selected text using web search. Verify "
        "accuracy and cite sources. Output only the fact-check result: what is correct, what "
        "is not, and sources.",
        G, "web_search_default");
    map["Translate"] =
        task("Translate the selected text. Output only the translation. Preserve tone and meaning.",
             "Target language or guidance: ");
    map["Simplify"] = task("Simplify the selected text for clarity. Output only the simplified text.", G);
    map["Proofread"] = task(
        "Proofread the selected text. Fix grammar, spelling, and punctuation. Output only the corrected "
        "text.",
        G);
    map["Outline"] =
        task("Create an outline or structure from the selected text. Output only the outline.", G);
    map["Tone"] = task(
        "Rewrite the selected text in a different tone (e.g. formal, casual, professional) as "
        "requested. Output only the rewritten text.",
        "Desired tone or guidance: ");
    return map;
}

// A saved entry replaces the built-in one whole, not field by field: a saved "Edit" with only
// "system" has no "user_tpl" left, and template_user then gives the default form. A built-in task
// absent from the file is present again after loading.
TaskMap load_templates(const std::string& path, bool* damaged) {
    TaskMap map = default_templates();
    WriterFileRead read = read_writer_file(path);
    // Set before the early return, so the caller learns of damage even when only the built-in
    // tasks come back.
    if (damaged) *damaged = read.damaged;
    if (!read.object) return map;
    // Assigning to an existing key of an ordered object keeps its place; new
    // names go to the end in the file's order.
    for (auto& [name, tpl] : read.object->items()) map[name] = tpl;
    return map;
}

TaskMap load_templates() {
    return load_templates(writer_file_path(LIVE_WRITER_TEMPLATES_FILE));
}

bool save_templates(const std::string& path, const TaskMap& templates, bool& damaged) {
    return write_writer_file(path, templates, damaged);
}

bool save_templates(const TaskMap& templates) {
    const std::string path = writer_file_path(LIVE_WRITER_TEMPLATES_FILE);
    bool damaged = false;
    // Loaded only for the damaged state that the write takes; the map it returns is dropped.
    load_templates(path, &damaged);
    return save_templates(path, templates, damaged);
}

// The pointer leads into templates itself, so it must not be kept across a change to that map.
const support::json* find_template(const TaskMap& templates, const std::string& name) {
    if (!templates.is_object()) return nullptr;
    auto it = templates.find(name);
    return it == templates.end() ? nullptr : &*it;
}

// The flag can add a task to the listed names but cannot take one out: a listed name still counts
// when its template says false.
bool is_feedback_only_task(const std::string& name, const support::json* tpl) {
    return usable(tpl) && (flag_is_true(*tpl, "feedback_only") || in_set(FEEDBACK_ONLY_TASK_NAMES, name));
}

bool use_web_search_for_task(const std::string& name, const support::json* tpl) {
    return usable(tpl) &&
           (flag_is_true(*tpl, "web_search_default") || in_set(WEB_SEARCH_DEFAULT_TASK_NAMES, name));
}

bool is_research_type_task(const std::string& name, const support::json* tpl) {
    return use_web_search_for_task(name, tpl);
}

// Research is tested first, so a task with both flags gives Research and not Comment. Since the
// test is the web search one, a user's own task becomes a research task as soon as its template
// sets web_search_default.
ReplyRoute route_reply(const std::string& name, const support::json* tpl) {
    if (is_research_type_task(name, tpl)) return ReplyRoute::Research;
    if (is_feedback_only_task(name, tpl)) return ReplyRoute::Comment;
    return ReplyRoute::ReplaceSelection;
}

std::string template_system(const support::json* tpl) {
    return text_field(tpl, "system", "");
}

std::string template_user(const support::json* tpl) {
    return text_field(tpl, "user_tpl", DEFAULT_USER_TEMPLATE);
}

// Differs from template_system only in the substitute: a missing system text becomes
// DEFAULT_RUN_SYSTEM here and empty text there.
std::string run_system(const support::json* tpl) {
    return text_field(tpl, "system", DEFAULT_RUN_SYSTEM);
}

// A template without the guidance placeholder sends no guidance at all, as nothing is appended for
// it.
std::string fill_user_template(const std::string& user_tpl, const std::string& selection,
                               const std::string& guidance) {
    const std::string with_selection = support::text::replace_all(user_tpl, SELECTION_PLACEHOLDER, selection);
    return support::text::replace_all(with_selection, GUIDANCE_PLACEHOLDER, guidance);
}

void set_task_texts(TaskMap& templates, const std::string& name, const std::string& system,
                    const std::string& user_tpl) {
    // Indexing adds an entry for an unknown name. For a known one only the two texts are
    // overwritten, so flags such as feedback_only survive an edit of the prompts.
    support::json& tpl = templates[name];
    if (!tpl.is_object()) tpl = support::json::object();
    tpl["system"] = support::text::strip(system);
    tpl["user_tpl"] = support::text::strip(user_tpl);
}

std::string saved_globally_text(const std::string& name) {
    return "Defaults for '" + name + "' saved globally.";
}

}  // namespace core::writer
