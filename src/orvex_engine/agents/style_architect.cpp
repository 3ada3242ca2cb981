/*
 * Turns writing samples into a style profile: one prompt goes through the router, the reply is
 * freed of code fences and parsed, and the resulting object is kept in memory and on disk. Each
 * failing step logs its reason and gives nullopt. The lock covers the profile and the file write
 * but not the model call, so analyses may overlap and the last to take the lock wins.
 */
#include "orvex_engine/agents/style_architect.h"

#include "orvex_engine/engine_settings.h"
#include "support/log.h"
#include "support/text.h"

namespace orvex {

namespace text = support::text;

StyleArchitect::StyleArchitect(std::shared_ptr<const ModelRouter> router)
    : router(std::move(router)), model(engine_settings()->current_generative_model()) {}

std::optional<support::json> StyleArchitect::current_profile() const {
    std::lock_guard lock(mutex);
    return profile;
}

std::string StyleArchitect::style_prompt(const std::vector<std::string>& email_samples) {
    // The minimum keeps the end iterator in range: 25 samples give the first 20, 3 samples give
    // all 3.
    std::vector<std::string> kept(email_samples.begin(),
                                  email_samples.begin() + std::min(email_samples.size(), MAX_SAMPLES));
    const std::string pad = "        ";
    return "\n" + pad + "Analyze these writing samples. Extract the specific 'Voice Architecture'.\n" + pad +
           "\n" + pad + "Return ONLY a JSON object with keys: \n" + pad +
           "'tone', 'sentence_structure', 'vocabulary', 'instruction_for_ai'.\n" + pad + "\n" + pad +
           "'instruction_for_ai' should be a prompt telling another AI how to write exactly like this "
           "person.\n\n" +
           pad + "SAMPLES:\n" + pad + text::join(kept, "\n\n--- SAMPLE ---\n\n") + "\n" + pad;
}

std::optional<support::json> StyleArchitect::decompose_style(const std::vector<std::string>& email_samples) {
    support::log_line("[Style] Analyzing " + std::to_string(email_samples.size()) + " samples...");
    auto fail = [](const std::string& error) -> std::optional<support::json> {
        support::log_line("[Style] Analysis failed: " + error);
        return std::nullopt;
    };
    // Built on first use and shared by all instances, which works because routers keep no per-call
    // state.
    static const auto offline = std::make_shared<const DefaultModelRouter>();
    const ModelRouter& route = router ? *router : *offline;
    ModelReply reply;
    try {
        reply = route.generate(model, style_prompt(email_samples), std::nullopt);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (const std::optional<std::string> failure = reply_failure(reply)) return fail(*failure);
    // The longer fence has to go first: removing the bare one before it would leave the word json
    // in front of the object and break the parse.
    const std::string cleaned =
        text::strip(text::replace_all(text::replace_all(*reply.text, "```json", ""), "```", ""));
    std::string error;
    auto parsed = support::parse_json(cleaned, &error);
    if (!parsed) return fail(error);
    if (!parsed->is_object()) return fail("the reply is not a JSON object");
    // Held until the return, so that two analyses cannot interleave their profile and file
    // updates. Memory is updated first: after a failed write current_profile() already gives the
    // new profile. An empty file name skips saving and still succeeds.
    std::lock_guard lock(mutex);
    profile = *parsed;
    const std::string file = engine_settings()->style_profile_file();
    if (!file.empty() && !support::save_json_file(file, *parsed, 2, &error)) return fail(error);
    return parsed;
}

}  // namespace orvex
