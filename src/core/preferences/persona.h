#pragma once

#include "core/base/colours.h"
#include "support/json_io.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace orvex {
class FileCabinet;
}

// The global persona without widgets: the sample picker's texts, what an
// analysis or the manual editor makes of the settings GLOBAL_STYLE_NAME and
// GLOBAL_STYLE_INSTRUCTION, and the profile file the editor writes.
namespace core {

inline constexpr const char* CUSTOM_PERSONA_NAME = "Custom Persona";
inline constexpr const char* LEARNED_PERSONA_COLOUR = colours::PERSONA_SET;
inline constexpr const char* PERSONA_ANALYZING = "Analyzing Style Architecture...";

// The texts of the ticked entries in the cabinet's order, read now; entries
// gone meanwhile are left out.
std::vector<std::string> style_sample_texts(const orvex::FileCabinet& cabinet,
                                            const std::set<std::string>& ticked);

// A box to show after an analysis.
struct PersonaMessage {
    bool error = false;
    std::string title;
    std::string text;
    bool operator==(const PersonaMessage&) const = default;
};

// An analysis's result applied: a non-empty profile sets the instruction from
// "instruction_for_ai" (empty when missing) and the name "Active: {tone}"
// ("Custom" without a tone); none or an empty profile changes nothing.
PersonaMessage apply_learned_style(const std::optional<support::json>& profile);

// The editor's fields as saved: the name trimmed ("Custom Persona" when
// empty) and the instruction trimmed.
struct PersonaValues {
    std::string name;
    std::string instruction;
    bool operator==(const PersonaValues&) const = default;
};
PersonaValues manual_persona_values(const std::string& name_entry, const std::string& instruction_text);

// The editor's save: the persona becomes active and "style_profile.json" holds
// {"tone": name, "instruction_for_ai": instruction}; a failed write prints
// "Error saving manual style: {error}" and returns false, the persona active all the same.
bool save_manual_persona(const std::string& name, const std::string& instruction);

}  // namespace core
