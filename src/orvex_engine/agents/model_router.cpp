/*
 * Sends a generation call down one of two paths picked by the model name alone: names with the
 * local prefix go to the Ollama server, the rest to the Vertex AI client. Both paths end in a
 * ModelReply, which reply_failure reduces to a reason or to nothing, so a caller need not know
 * which path ran. The router keeps only its client pointer between calls; the server address is
 * read from the engine settings on each local call.
 */
#include "orvex_engine/agents/model_router.h"

#include "orvex_engine/agents/ollama_client.h"
#include "orvex_engine/engine_settings.h"
#include "support/http.h"
#include "support/text.h"

namespace orvex {

// A nullopt result means that reply.text holds a value, possibly an empty string, so a caller may
// dereference it after this check.
std::optional<std::string> reply_failure(const ModelReply& reply) {
    // A local server's failure is its marker text; a cloud one has a description.
    if (reply.failed) return !reply.error.empty() ? reply.error : reply.text.value_or("model call failed");
    if (!reply.text) return reply.error.empty() ? std::string("The model returned no text") : reply.error;
    return std::nullopt;
}

bool is_local_model(const std::string& model_name) {
    return model_name.rfind(LOCAL_MODEL_PREFIX, 0) == 0;
}

std::string default_model(const std::vector<std::string>& options, bool cloud_credentials) {
    if (options.empty()) return {};
    if (!cloud_credentials) {
        for (const std::string& name : options)
            if (is_local_model(name)) return name;
    }
    return options.front();
}

std::string local_model_name(const std::string& model_name) {
    return support::text::replace_all(model_name, LOCAL_MODEL_PREFIX, "");
}

namespace {

// The local call takes a single prompt string, so turns are run together with no separator and
// their roles are lost; inline data is skipped.
std::string prompt_text(const genai::Contents& contents) {
    if (const auto* text = std::get_if<std::string>(&contents)) return *text;
    std::string out;
    for (const auto& content : std::get<std::vector<genai::Content>>(contents)) {
        for (const auto& part : content.parts) {
            if (part.text && !part.text->empty()) out += *part.text;
        }
    }
    return out;
}

std::string system_text(const std::optional<genai::GenerateContentConfig>& config) {
    if (!config || !config->system_instruction) return {};
    return genai::system_instruction_text(*config->system_instruction);
}

}  // namespace

MockResponse _route_local(const std::string& model_name, const genai::Contents& contents,
                          const std::optional<genai::GenerateContentConfig>& config_obj, bool* failed) {
    const std::string configured = engine_settings()->ollama_base_url();
    const std::string name = local_model_name(model_name);
    auto reply = ollama::generate(support::http::strip_trailing_slash(configured), name,
                                  prompt_text(contents), system_text(config_obj));
    // Failure is assumed first, so each early return below reports it; only the 200 branch clears
    // the flag.
    if (failed) *failed = true;
    // Covers a 200 reply whose body is not JSON as well as a missing connection; the details tell
    // them apart.
    if (!reply.transport_ok) {
        return {"[System Error] Could not connect to Ollama at " + configured + ".\nDetails: " + reply.error};
    }
    if (reply.status == 200) {
        if (failed) *failed = false;
        return {reply.response};
    }
    if (reply.status == 404) {
        return {"[Ollama Error] Model '" + name + "' not found. Run 'ollama pull " + name +
                "' in your terminal."};
    }
    return {"[Ollama Error] Status " + std::to_string(reply.status) + ": " + reply.body};
}

ModelReply _route_inference(const genai::VertexClient* client, const std::string& model_name,
                            const genai::Contents& contents,
                            const std::optional<genai::GenerateContentConfig>& config_obj) {
    ModelReply reply;
    // Tested before the client, so that local models keep working offline, where the client is
    // null.
    if (is_local_model(model_name)) {
        bool failed = false;
        reply.text = _route_local(model_name, contents, config_obj, &failed).text;
        reply.failed = failed;
        return reply;
    }
    if (!client) {
        reply.failed = true;
        reply.error = "No Google credentials (offline mode): sign in to use cloud models.";
        return reply;
    }
    auto result = client->generate_content(model_name, contents, config_obj);
    if (!result) {
        reply.failed = true;
        reply.error = result.error;
        return reply;
    }
    reply.text = result->text;
    // The call itself went through, so failed stays unset and only error tells why there is no
    // text. A block reason takes precedence over a finish reason; with finish reason "SAFETY"
    // alone the error reads "The model returned no text (finish reason: SAFETY)".
    if (!reply.text) {
        reply.error = "The model returned no text";
        if (!result->block_reason.empty()) {
            reply.error += " (prompt blocked: " + result->block_reason + ")";
        } else if (!result->finish_reason.empty()) {
            reply.error += " (finish reason: " + result->finish_reason + ")";
        }
    }
    return reply;
}

DefaultModelRouter::DefaultModelRouter(std::shared_ptr<const genai::VertexClient> client)
    : client(std::move(client)) {}

ModelReply DefaultModelRouter::generate(const std::string& model_name, const genai::Contents& contents,
                                        const std::optional<genai::GenerateContentConfig>& config) const {
    return _route_inference(client.get(), model_name, contents, config);
}

genai::Result<std::vector<genai::Embedding>> DefaultModelRouter::embed(
    const std::string& model_name, const std::vector<std::string>& texts) const {
    // Embedding has no local route: the model name is not tested for the local prefix and goes to
    // the client as it is.
    if (!client) return genai::Result<std::vector<genai::Embedding>>::failure(NO_CLOUD_CLIENT_ERROR);
    return client->embed_content(model_name, texts);
}

}  // namespace orvex
