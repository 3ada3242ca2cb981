/*
 * Flattens a system instruction to one string, whichever form it was given in; parts without text,
 * such as inline bytes, contribute nothing.
 */
#include "orvex_engine/agents/genai_types.h"

namespace orvex::genai {

std::string system_instruction_text(const SystemInstruction& instruction) {
    if (const auto* text = std::get_if<std::string>(&instruction)) return *text;
    std::string out;
    for (const auto& part : std::get<Content>(instruction).parts) {
        if (part.text) out += *part.text;
    }
    return out;
}

}  // namespace orvex::genai
