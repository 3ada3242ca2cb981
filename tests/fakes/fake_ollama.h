#pragma once

#include "fakes/fake_http_server.h"

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fakes {

// An Ollama server on loopback: GET / ("Ollama is running"), GET /api/tags and
// non-streamed POST /api/generate. A request with "stream" not false gets an
// NDJSON stream, as the real server sends.
class FakeOllama {
  public:
    FakeOllama();
    ~FakeOllama();

    bool start();
    std::string base_url() const { return server.base_url(); }
    FakeHttpServer& http() { return server; }

    // Installed models (tags entries with details.parameter_size "7B"). Once set,
    // generate answers 404 for any other model.
    void set_models(std::vector<std::string> names);
    // The whole "models" list of /api/tags as given (odd entries included); the
    // names found in it become the installed models.
    void set_tags(support::json models);
    // generate answers in order; afterwards the prompt is echoed ("echo: {prompt}").
    void push_reply(std::string response);
    void set_delay_ms(int delay_ms);

    std::vector<RecordedRequest> generate_requests() const {
        return server.requests_to("POST", "/api/generate");
    }

  private:
    Reply generate(const RecordedRequest& request);

    mutable std::mutex mutex;
    std::optional<std::vector<std::string>> installed;
    support::json tags = support::json::array();
    std::deque<std::string> replies;
    int delay_ms = 0;

    FakeHttpServer server;  // last: stopped first, before the state its handlers use
};

}  // namespace fakes
