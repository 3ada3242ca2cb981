#pragma once

#include "orvex_engine/agents/genai_types.h"
#include "orvex_engine/agents/vertex_client.h"

#include <optional>
#include <string>

namespace orvex {

inline constexpr const char* LOCAL_MODEL_PREFIX = "Local: ";

// True when the name begins with "Local: " (case-sensitive).
bool is_local_model(const std::string& model_name);
// The server's name: every "Local: " removed.
std::string local_model_name(const std::string& model_name);

// The reply of the local route: generated text or a marker text.
struct MockResponse {
    std::string text;
};

// What every caller of the router gets back. `text` is absent when the model
// produced none (a blocked cloud reply) or the cloud call failed; `failed` is set
// for a cloud failure (its description in `error`) and for the local route's
// marker texts, which stay in `text` as the system defines them. A cloud reply
// without text carries the reason in `error` with `failed` unset.
struct ModelReply {
    std::optional<std::string> text;
    bool failed = false;
    std::string error;
};

// Sends one model call to Ollama or Vertex AI by the model name. The local route
// never fails outright: its failures come back as marker texts. A cloud failure
// comes back with `failed` and the client's description, for the caller to handle.
ModelReply _route_inference(const genai::VertexClient* client, const std::string& model_name,
                            const genai::Contents& contents,
                            const std::optional<genai::GenerateContentConfig>& config_obj);

// The local route alone (exposed for tests).
MockResponse _route_local(const std::string& model_name, const genai::Contents& contents,
                          const std::optional<genai::GenerateContentConfig>& config_obj, bool* failed);

}  // namespace orvex
