/*
 * Turns a calendar description into a single model message, and the model's reply into parser code
 * or an error. generate_calendar_code runs the whole path: it builds the prompt, sends it through
 * the router and hands the reply to calendar_code_from_reply. A failed reply and a thrown
 * std::exception both come back as an answer with failed set, so a caller has one flag to check.
 * Nothing is kept between calls.
 */
#include "core/network/calendar_code.h"

#include "orvex_engine/entities/entity_model.h"
#include "support/text.h"

namespace core {

namespace {

constexpr const char* PROMPT_HEAD =
    "You are a Python expert. Given this calendar description, write Python code that defines a function "
    "parse_label(label: str) -> float.\n"
    "The label will be segment titles or short keys like \"Orange 4\", \"Violet 2\", \"Day 100\".\n"
    "Return a numeric position (e.g. day of year 1-337, or ordinal index). The timeline will use this to "
    "order segments.\n"
    "\n"
    "Calendar description:";

constexpr const char* PROMPT_TAIL =
    "Requirements:\n"
    "- Define a function named parse_label that takes one string argument (label) and returns a float.\n"
    "- Handle common formats; if parsing fails return 0.0 or a fallback.\n"
    "- Use only standard library (re, etc.). No file I/O.\n"
    "Output only the Python code, no markdown or explanation.";

}  // namespace

std::string calendar_prompt(std::string_view description) {
    // PROMPT_HEAD ends without a line break, so the one added here puts the description on its own
    // line.
    return std::string(PROMPT_HEAD) + "\n" +
           support::text::slice(description, 0, CALENDAR_DESCRIPTION_LIMIT) + "\n\n" + PROMPT_TAIL;
}

CalendarCodeAnswer calendar_code_from_reply(const orvex::ModelReply& reply) {
    CalendarCodeAnswer answer;
    if (reply.failed) {
        answer.failed = true;
        answer.error = reply.error.empty() ? std::string("The model call failed.") : reply.error;
        return answer;
    }
    // A reply without text that did not fail leaves failed false, so the flag alone does not prove
    // that there is code.
    answer.code = orvex::entities::clean_model_reply(reply.text.value_or(std::string()));
    return answer;
}

CalendarCodeAnswer generate_calendar_code(const orvex::ModelRouter& router, const std::string& model,
                                          std::string_view description) {
    try {
        return calendar_code_from_reply(router.generate(model, calendar_prompt(description), std::nullopt));
    } catch (const std::exception& e) {
        return {{}, e.what(), true};
    }
}

}  // namespace core
