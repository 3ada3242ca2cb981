#pragma once

// The calendar dialog's rules without widgets: its texts, the model prompt that
// asks for a label parser, and the reply taken as code.

#include "orvex_engine/agents/model_router.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace core {

inline constexpr const char* CALENDAR_DIALOG_TITLE = "Define custom calendar";
inline constexpr int CALENDAR_DIALOG_WIDTH = 620;
inline constexpr int CALENDAR_DIALOG_HEIGHT = 560;
inline constexpr const char* CALENDAR_DESCRIPTION_LABEL = "Calendar description (natural language):";
inline constexpr const char* CALENDAR_GENERATE_BUTTON = "Generate calendar code";
inline constexpr const char* CALENDAR_CODE_LABEL =
    "Generated code (must define parse_label(label) -> float):";
inline constexpr const char* CALENDAR_PATTERN_LABEL =
    "Label extract regex (optional): e.g. \\(([^)]+)\\) to get '(Orange 4)' from title:";
inline constexpr const char* CALENDAR_LLM_EXTRACT_CHECK =
    "Use LLM to extract calendar key from segment title (slower)";
inline constexpr const char* CALENDAR_MODEL_LABEL = "Model:";
inline constexpr const char* CALENDAR_SAVE_BUTTON = "Save calendar";
// The title of the dialog's information and error boxes.
inline constexpr const char* CALENDAR_BOX_TITLE = "Calendar";
inline constexpr const char* CALENDAR_NO_DESCRIPTION = "Enter a calendar description first.";
inline constexpr const char* CALENDAR_GENERATING = "Generating calendar code\u2026";
inline constexpr const char* CALENDAR_SAVED =
    "Custom calendar saved. Use 'Custom calendar' spacing when building.";

// Characters (code points) of the description that go into the prompt.
inline constexpr size_t CALENDAR_DESCRIPTION_LIMIT = 8000;

// The one user message for a description (already trimmed): the opening
// block, the description's first CALENDAR_DESCRIPTION_LIMIT characters, an
// empty line and the requirements.
std::string calendar_prompt(std::string_view description);

// A reply taken as code: its text (empty without one), trimmed, a fence of
// three backticks around it removed. A failed reply is an error, never code.
struct CalendarCodeAnswer {
    std::string code;
    std::string error;  // set for a failed reply
    bool failed = false;
};
CalendarCodeAnswer calendar_code_from_reply(const orvex::ModelReply& reply);

// The model call of "Generate calendar code", on the caller's thread.
CalendarCodeAnswer generate_calendar_code(const orvex::ModelRouter& router, const std::string& model,
                                          std::string_view description);

}  // namespace core
