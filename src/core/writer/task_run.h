#pragma once

#include "core/writer/task_templates.h"
#include "orvex_engine/agents/genai_types.h"
#include "orvex_engine/agents/model_router.h"

#include <string>
#include <vector>

// One AI task run of the Live Writer, without the window: the request built
// from the values the window read when the user pressed "Run", the model call
// through a router, and what the reply means for the window.
namespace core::writer {

inline constexpr const char* NO_GUIDANCE_TEXT = "No specific guidance.";
inline constexpr const char* NO_SELECTION_TEXT =
    "Select some text (e.g. a sentence or paragraph) and right-click again.";
inline constexpr const char* RUN_ERROR_PREFIX = "Live Writer error: ";
// The status once a run's reply has been applied.
inline constexpr const char* RUN_DONE_TEXT = "Select text and right-click for AI actions.";
inline constexpr const char* EMPTY_REPLY_ERROR = "The model returned no text.";
inline constexpr const char* NO_MODEL_ERROR = "No model chosen.";
inline constexpr const char* RUN_DIALOG_TITLE_SUFFIX = " \u2014 Live Writer";
inline constexpr const char* SAVE_SYSTEM_DEFAULT_LABEL =
    "Save system prompt as global default for this agent";

// Everything the worker needs, read on the window thread.
struct TaskRequest {
    std::string task;
    std::string model;
    std::string user_message;
    std::string system;  // sent as it is, also when empty
    bool web_search = false;
};

// The guidance box's text trimmed, or NO_GUIDANCE_TEXT when that is empty.
std::string run_guidance(const std::string& guidance_box);

// The model of a run: the toolbar's choice, else config::default_model of
// the options (empty text without options).
std::string run_model(const std::string& choice, const std::vector<std::string>& options);

// The request of a task run. tpl is the task's template (null for a name the
// map lacks); system_box the run dialog's system text (trimmed here). A local
// model ("Local: ...") gets no web search, whatever the task.
TaskRequest build_task_request(const std::string& task, const support::json* tpl,
                               const std::string& selection, const std::string& guidance_box,
                               const std::string& system_box, const std::string& model);

// The request as the router takes it: one user turn with the message as its
// only part; the settings hold the system instruction and, for a web search,
// the Google Search tool, and nothing else.
orvex::genai::Contents request_contents(const TaskRequest& request);
orvex::genai::GenerateContentConfig request_config(const TaskRequest& request);

// What came back: the reply text trimmed, or why there is none. A failed call
// (a cloud error or a local server's failure text) and an empty reply are
// errors: they never replace text and are never filed.
struct TaskReply {
    bool ok = false;
    std::string text;   // when ok
    std::string error;  // otherwise
};
TaskReply interpret_reply(const orvex::ModelReply& reply);

// The model call of one run (a worker thread's work): an empty model name and
// any exception of the router come back as errors.
TaskReply call_task_model(const orvex::ModelRouter& router, const TaskRequest& request);

// "Running {task}…"
std::string running_text(const std::string& task);
// "Live Writer error: {reason}"
std::string run_error_text(const std::string& reason);
// The status when the run's span no longer holds the text it was run on.
std::string span_changed_text(const std::string& task);

}  // namespace core::writer
