#pragma once

#include "orvex_engine/agents/genai_types.h"
#include "orvex_engine/agents/vertex_client.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

inline constexpr const char* LOCAL_MODEL_PREFIX = "Local: ";

// True when the name begins with "Local: " (case-sensitive).
bool is_local_model(const std::string& model_name);
// The server's name: every "Local: " removed.
std::string local_model_name(const std::string& model_name);
// The model a chooser starts on when it holds no choice: the first of options;
// without cloud credentials the first local one among them (the first of
// options when none is local); "" without options.
std::string default_model(const std::vector<std::string>& options, bool cloud_credentials);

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

// Why a reply gives no text to use, none when it gives one: a failure's
// description (a cloud call's error, else the local server's marker text,
// else "model call failed"), or for a reply without text its error, else
// "The model returned no text".
std::optional<std::string> reply_failure(const ModelReply& reply);

// Sends one model call to Ollama or Vertex AI by the model name. The local route
// never fails outright: its failures come back as marker texts. A cloud failure
// comes back with `failed` and the client's description, for the caller to handle.
ModelReply _route_inference(const genai::VertexClient* client, const std::string& model_name,
                            const genai::Contents& contents,
                            const std::optional<genai::GenerateContentConfig>& config_obj);

// Where every model call of the engine goes: text generation by model name and
// embedding batches. Implementations are shared by many threads at once and
// keep no per-call state.
class ModelRouter {
  public:
    virtual ~ModelRouter() = default;

    // One generation call, routed as `_route_inference` routes it.
    virtual ModelReply generate(const std::string& model_name, const genai::Contents& contents,
                                const std::optional<genai::GenerateContentConfig>& config) const = 0;
    // One embedding per text, in input order.
    virtual genai::Result<std::vector<genai::Embedding>> embed(
        const std::string& model_name, const std::vector<std::string>& texts) const = 0;
    // The cloud client behind this router, for the context-cache calls, which
    // only Vertex AI has; nullptr when there is none.
    virtual std::shared_ptr<const genai::VertexClient> cloud_client() const { return nullptr; }
};

// The real router: Ollama or Vertex AI by the model name, with the engine
// settings read at each call. No client means offline: cloud calls fail.
class DefaultModelRouter : public ModelRouter {
  public:
    explicit DefaultModelRouter(std::shared_ptr<const genai::VertexClient> client = nullptr);

    ModelReply generate(const std::string& model_name, const genai::Contents& contents,
                        const std::optional<genai::GenerateContentConfig>& config) const override;
    genai::Result<std::vector<genai::Embedding>> embed(const std::string& model_name,
                                                       const std::vector<std::string>& texts) const override;
    std::shared_ptr<const genai::VertexClient> cloud_client() const override { return client; }

  private:
    const std::shared_ptr<const genai::VertexClient> client;
};

// The failure of a cloud call made without a client.
inline constexpr const char* NO_CLOUD_CLIENT_ERROR = "No cloud model client (offline mode).";

// The local route alone (exposed for tests).
MockResponse _route_local(const std::string& model_name, const genai::Contents& contents,
                          const std::optional<genai::GenerateContentConfig>& config_obj, bool* failed);

}  // namespace orvex
