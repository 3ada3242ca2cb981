/*
 * Prepares one model run as plain data, makes the call and reduces the outcome to either text or
 * an error. build_task_request fixes the values, call_task_model turns them into the router's
 * contents and settings, and interpret_reply judges what comes back.
 */
#include "core/writer/task_run.h"

#include "core/settings/config.h"
#include "support/text.h"

#include <exception>

namespace core::writer {

std::string run_guidance(const std::string& guidance_box) {
    std::string guidance = support::text::strip(guidance_box);
    return guidance.empty() ? NO_GUIDANCE_TEXT : guidance;
}

// Only an empty choice falls back to the default; a choice missing from options is passed on as it
// is.
std::string run_model(const std::string& choice, const std::vector<std::string>& options) {
    return choice.empty() ? config::default_model(options) : choice;
}

// With a null template the user message comes from the default form and no web search is asked
// for. The guidance travels in the user message, not in the system text.
TaskRequest build_task_request(const std::string& task, const support::json* tpl,
                               const std::string& selection, const std::string& guidance_box,
                               const std::string& system_box, const std::string& model) {
    TaskRequest request;
    request.task = task;
    request.model = model;
    request.user_message = fill_user_template(template_user(tpl), selection, run_guidance(guidance_box));
    request.system = support::text::strip(system_box);
    request.web_search = use_web_search_for_task(task, tpl) && !orvex::is_local_model(model);
    return request;
}

orvex::genai::Contents request_contents(const TaskRequest& request) {
    orvex::genai::Content turn;
    turn.role = "user";
    turn.parts.push_back(orvex::genai::Part::from_text(request.user_message));
    return std::vector<orvex::genai::Content>{std::move(turn)};
}

orvex::genai::GenerateContentConfig request_config(const TaskRequest& request) {
    orvex::genai::GenerateContentConfig config;
    config.system_instruction = request.system;
    if (request.web_search) config.tools = std::vector<orvex::genai::Tool>{orvex::genai::Tool{true}};
    return config;
}

// Filtering comes before trimming, so the test for emptiness sees the text exactly as it would be
// handed on.
TaskReply interpret_reply(const orvex::ModelReply& reply) {
    // A reply goes into the document: nothing a text area cannot show comes with it.
    const std::string text =
        reply.text ? support::text::strip(support::text::printable_text(*reply.text)) : std::string();
    if (reply.failed) {
        // A local server's failure stands in the text; a cloud failure in the error.
        std::string reason = !reply.error.empty() ? reply.error : text;
        return {false, {}, reason.empty() ? std::string(EMPTY_REPLY_ERROR) : reason};
    }
    if (text.empty()) return {false, {}, reply.error.empty() ? std::string(EMPTY_REPLY_ERROR) : reply.error};
    return {true, text, {}};
}

// Contents and settings are built inside the try block too, so a std::exception thrown there also
// comes back as an error reply.
TaskReply call_task_model(const orvex::ModelRouter& router, const TaskRequest& request) {
    if (request.model.empty()) return {false, {}, NO_MODEL_ERROR};
    try {
        return interpret_reply(
            router.generate(request.model, request_contents(request), request_config(request)));
    } catch (const std::exception& e) {
        return {false, {}, e.what()};
    }
}

std::string running_text(const std::string& task) {
    return "Running " + task + "\u2026";
}

std::string run_error_text(const std::string& reason) {
    return RUN_ERROR_PREFIX + reason;
}

std::string span_changed_text(const std::string& task) {
    return "The selected text changed while " + task + " ran; its reply was filed as a comment.";
}

}  // namespace core::writer
