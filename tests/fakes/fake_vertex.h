#pragma once

#include "fakes/fake_http_server.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// Vertex AI v1beta1 on loopback: generateContent, predict (text embeddings),
// cachedContents and the publisher model list. Any project and location in
// the path are served. Requests without "Authorization: Bearer {token}" get
// the 401 envelope.
class FakeVertex {
  public:
    explicit FakeVertex(std::string token = "test-token");
    ~FakeVertex();

    bool start();
    std::string base_url() const { return server.base_url(); }
    // Raw scripting and the record of requests.
    FakeHttpServer& http() { return server; }

    void set_token(std::string token);
    void set_embedding_dimension(int dimension);
    // Base model ids served by the list and accepted by generate/predict (404 otherwise).
    void set_models(std::vector<std::string> ids);
    void set_model_page_size(int size);  // upper bound on the page size asked for
    void set_cache_page_size(int size);
    // Prompts estimated (4 bytes a token) above this many tokens get the real 400 answer.
    void set_max_input_tokens(long long tokens);
    // Delay before every protocol reply.
    void set_delay_ms(int delay_ms);

    // generateContent answers in order; afterwards each prompt is echoed ("echo: {last user text}").
    void push_generate_reply(support::json body);
    // The next request of any kind gets this error envelope.
    void fail_next(int code, const std::string& status, const std::string& message, int delay_ms = 0);
    static Reply error_reply(int code, const std::string& status, const std::string& message);

    // Deterministic embedding of a text at the current dimension.
    std::vector<float> embedding_of(const std::string& text) const;

    std::vector<std::string> cache_names() const;
    void expire_cache(const std::string& name);  // as if its lifetime ended

    // Recorded requests whose path ends with ":generateContent" / ":predict".
    std::vector<RecordedRequest> generate_requests() const;
    std::vector<RecordedRequest> predict_requests() const;

  private:
    Reply handle(const RecordedRequest& request);
    Reply generate(const RecordedRequest& request, const std::string& model);
    Reply predict(const RecordedRequest& request, const std::string& model);
    Reply caches(const RecordedRequest& request, const std::string& parent, const std::string& id);
    Reply models(const RecordedRequest& request);
    bool known_model(const std::string& id) const;

    mutable std::mutex mutex;
    std::string token;
    int dimension = 8;
    std::vector<std::string> model_ids;
    int model_page_size = 100;
    int cache_page_size = 100;
    std::optional<long long> max_input_tokens;
    int delay_ms = 0;
    std::vector<support::json> generate_replies;
    std::map<std::string, support::json> cache_store;
    long long next_cache_id = 1;

    FakeHttpServer server;  // last: stopped first, before the state its handlers use
};

// A generateContent reply whose one candidate says text.
inline support::json vertex_text_reply(const std::string& text) {
    return support::json{
        {"candidates",
         support::json::array({support::json{
             {"content", support::json{{"role", "model"},
                                       {"parts", support::json::array({support::json{{"text", text}}})}}},
             {"finishReason", "STOP"}}})}};
}

}  // namespace fakes
