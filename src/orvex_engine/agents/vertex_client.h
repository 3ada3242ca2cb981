#pragma once

#include "orvex_engine/agents/genai_types.h"

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace orvex::genai {

// Outcome of one service call: a value, or the description of the failure
// ("{code} {status}. {body}" for an HTTP error; a text holding "connection" or
// "timeout" for a transport failure).
template <class T>
struct Result {
    std::optional<T> value;
    std::string error;

    static Result success(T v) { return Result{std::move(v), {}}; }
    static Result failure(std::string e) { return Result{std::nullopt, std::move(e)}; }
    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& operator*() const { return *value; }
    T& operator*() { return *value; }
    const T* operator->() const { return &*value; }
};

using Done = std::monostate;

// Gives the bearer token for each request (the sign-in refreshes it as needed).
class AccessTokenSource {
  public:
    virtual ~AccessTokenSource() = default;
    // std::nullopt with *error when no valid token can be had.
    virtual std::optional<std::string> access_token(std::string* error) = 0;
};

// A token that never changes (tests, and service-account style use).
class FixedTokenSource : public AccessTokenSource {
  public:
    explicit FixedTokenSource(std::string token) : token(std::move(token)) {}
    std::optional<std::string> access_token(std::string*) override { return token; }

  private:
    std::string token;
};

struct VertexClientOptions {
    std::string project_id;
    std::string location;
    // No source means offline: building succeeds, every call fails.
    std::shared_ptr<AccessTokenSource> credentials;
    // Replaces "https://{location}-aiplatform.googleapis.com/"; empty takes
    // VELMORA_VERTEX_URL from the environment, else the regional host.
    std::string base_url;
    long connect_timeout_ms = 10000;
    long generate_timeout_ms = 300000;
    long short_timeout_ms = 60000;
    long cache_create_timeout_ms = 300000;
};

// REST client of Vertex AI (v1beta1). Thread-safe: calls share no mutable state.
class VertexClient {
  public:
    explicit VertexClient(VertexClientOptions options);

    bool offline() const { return !options.credentials; }
    const std::string& project_id() const { return options.project_id; }
    const std::string& location() const { return options.location; }

    Result<GenerateContentResponse> generate_content(
        const std::string& model, const Contents& contents,
        const std::optional<GenerateContentConfig>& config) const;

    // One embedding per text, in input order.
    Result<std::vector<Embedding>> embed_content(const std::string& model,
                                                 const std::vector<std::string>& texts) const;

    Result<CachedContent> create_cache(const std::string& model, const std::vector<Content>& contents,
                                       const std::string& display_name, long long ttl_seconds) const;
    Result<CachedContent> get_cache(const std::string& name) const;
    Result<std::vector<CachedContent>> list_caches() const;
    Result<Done> delete_cache(const std::string& name) const;

    // Base models of all pages (page size 100).
    Result<std::vector<Model>> list_models() const;

    // Request bodies, exposed for tests of their form.
    static support::json generate_request_body(const std::string& model_path, const Contents& contents,
                                               const std::optional<GenerateContentConfig>& config);

    // A model id as a path: "publishers/google/models/{id}"; std::nullopt when the id is unsafe.
    static std::optional<std::string> model_path(const std::string& model_id);
    static bool valid_location(const std::string& location);

  private:
    VertexClientOptions options;
};

// Reads a generateContent reply body.
GenerateContentResponse parse_generate_response(const support::json& body);

}  // namespace orvex::genai
