#pragma once

#include "support/json_io.h"

#include <array>
#include <string>

namespace core {

// A SafetySettings map is a JSON object from harm category to block threshold
// (default_safety_settings() gives the workspace default).

struct SafetyCategory {
    const char* key;
    const char* label;  // as the safety dialogs name it
};

// The four harm categories, in the order every dialog lists them.
inline constexpr std::array<SafetyCategory, 4> SAFETY_CATEGORIES = {{
    {"HARM_CATEGORY_HARASSMENT", "Harassment"},
    {"HARM_CATEGORY_HATE_SPEECH", "Hate Speech"},
    {"HARM_CATEGORY_SEXUALLY_EXPLICIT", "Sexual Content"},
    {"HARM_CATEGORY_DANGEROUS_CONTENT", "Dangerous Content"},
}};

// The thresholds, in the order every choice list offers them.
inline constexpr std::array<const char*, 4> SAFETY_OPTIONS = {"BLOCK_NONE", "BLOCK_LOW_AND_ABOVE",
                                                              "BLOCK_MEDIUM_AND_ABOVE", "BLOCK_ONLY_HIGH"};

// `DEFAULT_SAFETY_SETTINGS`: every category at "BLOCK_NONE".
inline support::json default_safety_settings() {
    support::json map = support::json::object();
    for (const SafetyCategory& category : SAFETY_CATEGORIES) map[category.key] = SAFETY_OPTIONS[0];
    return map;
}

inline constexpr const char* GLOBAL_SAFETY_TITLE = "Global Safety Settings";

// What a dialog's box for that category starts at: the map's text, else "BLOCK_NONE".
inline std::string safety_choice(const support::json& settings, const char* category) {
    if (settings.is_object()) {
        auto it = settings.find(category);
        if (it != settings.end() && it->is_string()) return it->get<std::string>();
    }
    return SAFETY_OPTIONS[0];
}

}  // namespace core
