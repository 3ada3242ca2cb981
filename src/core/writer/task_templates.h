#pragma once

#include "support/json_io.h"

#include <string>

// The Live Writer's AI tasks: each a named `TaskTemplate` (a JSON object with
// `system`, `user_tpl`, `feedback_only`, `web_search_default`, any of them
// possibly absent), kept in an ordered task map (name to template) whose order
// is the order of the writer's context menu and the Mass Editor's choices.
namespace core::writer {

inline constexpr const char* LIVE_WRITER_TEMPLATES_FILE = "live_writer_templates.json";

inline constexpr const char* SELECTION_PLACEHOLDER = "{{selection}}";
inline constexpr const char* GUIDANCE_PLACEHOLDER = "{{guidance}}";
// The system text of a task without one, at run time.
inline constexpr const char* DEFAULT_RUN_SYSTEM = "Output only the revised text.";
// The user template of a task without one.
inline constexpr const char* DEFAULT_USER_TEMPLATE = "{{selection}}\n\n{{guidance}}";

inline constexpr const char* NO_AGENTS_TEXT = "No Live Writer agents defined.";
inline constexpr const char* TEMPLATES_WRITE_FAILED_TEXT = "Could not write templates file.";

// The name sets that qualify a task whatever its flags.
inline constexpr const char* FEEDBACK_ONLY_TASK_NAMES[] = {"Critic", "Critique", "Devil's advocate"};
inline constexpr const char* WEB_SEARCH_DEFAULT_TASK_NAMES[] = {"Research", "Fact-check"};

using TaskMap = support::json;  // an ordered object: task name to TaskTemplate

// `_default_templates`: a new map of the fifteen built-in tasks.
TaskMap default_templates();

// `_load_templates`: the built-in map with each stored task replacing the
// built-in one of its name whole, and stored tasks of other names after the
// built-in ones in the file's order. A missing or damaged file gives the
// built-in map; *damaged tells which (a save moves a damaged file aside).
TaskMap load_templates(const std::string& path, bool* damaged = nullptr);
TaskMap load_templates();
// `_save_templates`: the whole map replaces the file (indent 2, non-ASCII
// escaped, the folder made when missing). True on success.
bool save_templates(const std::string& path, const TaskMap& templates, bool& damaged);
bool save_templates(const TaskMap& templates);

// The template of a name; null when the map has none.
const support::json* find_template(const TaskMap& templates, const std::string& name);

// The three routing tests. A template that is null, not an object or empty
// fails them; otherwise the flag must be exactly the JSON value true, or the
// name must be in its set.
bool is_feedback_only_task(const std::string& name, const support::json* tpl);
bool use_web_search_for_task(const std::string& name, const support::json* tpl);
bool is_research_type_task(const std::string& name, const support::json* tpl);

// Where a task's reply goes: a research task files it as research (also with
// both flags), else a feedback-only task as a comment, else it replaces the
// selection.
enum class ReplyRoute { Research, Comment, ReplaceSelection };
ReplyRoute route_reply(const std::string& name, const support::json* tpl);

// A text field of a template; empty when absent or not text (the edit dialog's view).
std::string template_system(const support::json* tpl);
// `user_tpl`, or DEFAULT_USER_TEMPLATE when absent or not text.
std::string template_user(const support::json* tpl);
// `system` at run time: DEFAULT_RUN_SYSTEM when absent or not text.
std::string run_system(const support::json* tpl);
// The user message: every "{{selection}}" replaced by the selection first,
// then every "{{guidance}}" (also one the selection brought) by the guidance.
std::string fill_user_template(const std::string& user_tpl, const std::string& selection,
                               const std::string& guidance);

// "Save as global default" of the edit dialog: the task keeps its other
// fields and takes both texts trimmed at both ends (a task of a name the map
// lacks is added).
void set_task_texts(TaskMap& templates, const std::string& name, const std::string& system,
                    const std::string& user_tpl);
// "Defaults for '{name}' saved globally."
std::string saved_globally_text(const std::string& name);

}  // namespace core::writer
