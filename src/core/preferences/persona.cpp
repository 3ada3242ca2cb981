/*
 * Feeds the two global style settings from either a learned profile or the manual editor. Sample
 * texts come from the cabinet, and a JSON profile is applied by apply_learned_style.
 * save_manual_persona stores its arguments as given, so trimming and the default name come from
 * manual_persona_values. Only the manual save also writes the profile file.
 */
#include "core/preferences/persona.h"

#include "core/settings/config.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "support/log.h"
#include "support/text.h"

namespace core {

using support::json;

std::vector<std::string> style_sample_texts(const orvex::FileCabinet& cabinet,
                                            const std::set<std::string>& ticked) {
    std::vector<std::string> texts;
    for (const auto& [key, content] : cabinet.snapshot()) {
        if (ticked.contains(key)) texts.push_back(content);
    }
    return texts;
}

PersonaMessage apply_learned_style(const std::optional<json>& profile) {
    // JSON null ends here as well as {}, because empty() is true for both.
    if (!profile || profile->empty()) return {true, "Error", "Failed to analyze style."};
    auto text_of = [&](const char* key, const char* fallback) -> std::string {
        // A bare list or string has no keys to look up, so both fields take their fallbacks.
        if (!profile->is_object()) return fallback;
        auto it = profile->find(key);
        if (it == profile->end() || it->is_null()) return fallback;
        // A value of another type is kept as its JSON text, so a tone of 5 becomes "5".
        return it->is_string() ? it->get<std::string>() : it->dump();
    };
    const std::string tone = text_of("tone", "Custom");
    config::GLOBAL_STYLE_INSTRUCTION.set(text_of("instruction_for_ai", ""));
    config::GLOBAL_STYLE_NAME.set("Active: " + tone);
    return {false, "Style Learned", "Global Persona updated to:\n" + tone};
}

PersonaValues manual_persona_values(const std::string& name_entry, const std::string& instruction_text) {
    std::string name = support::text::strip(name_entry);
    if (name.empty()) name = CUSTOM_PERSONA_NAME;
    return {std::move(name), support::text::strip(instruction_text)};
}

bool save_manual_persona(const std::string& name, const std::string& instruction) {
    config::GLOBAL_STYLE_NAME.set(name);
    config::GLOBAL_STYLE_INSTRUCTION.set(instruction);
    std::string error;
    if (support::save_json_file(config::STYLE_PROFILE_FILE.get(),
                                json{{"tone", name}, {"instruction_for_ai", instruction}}, 2, &error))
        return true;
    support::log_line("Error saving manual style: " + (error.empty() ? "cannot write the profile" : error));
    return false;
}

}  // namespace core
