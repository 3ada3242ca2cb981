#pragma once

#include "orvex_engine/agents/vertex_client.h"
#include "support/http.h"
#include "support/json_io.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// What the Drive and Gmail connectors share: the sign-in they are handed (this
// layer sits below the core's sign-in), the base address and one bearer-token
// client per operation.
namespace connectors {

// Signs in; null means offline or not signed in, and every operation then gives its empty result.
using SignIn = std::function<std::shared_ptr<orvex::genai::AccessTokenSource>()>;

struct GoogleApi {
    SignIn sign_in;
    // Replaces Google's host; empty takes the API's VELMORA_..._URL test setting, else the host.
    std::string base_url;
    long connect_timeout_ms = 10000;
};

// A client built for one operation: its base address and access token. Error
// texts it hands out never carry the token.
class GoogleService {
  public:
    GoogleService(std::string base, std::string token, long connect_timeout_ms)
        : base(std::move(base)), token(std::move(token)), connect_timeout_ms(connect_timeout_ms) {}

    // GET of base + path with the query's values percent-encoded.
    support::http::Response get(const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& query,
                                long timeout_ms) const;
    // The reply's failure text ("{status} {reason}. {body}" or the transport's), token removed.
    std::string failure(const support::http::Response& response) const;
    std::string redact(std::string text) const;
    // The GET's reply read as JSON; none, with "{tag} An error occurred: {why}"
    // printed, when the call fails or the reply does not read.
    std::optional<support::json> get_json(const std::string& path,
                                          const std::vector<std::pair<std::string, std::string>>& query,
                                          long timeout_ms, const char* tag) const;
    const std::string& base_url() const { return base; }

  private:
    std::string base;
    std::string token;
    long connect_timeout_ms;
};

// Signs in and builds the client: none without credentials; none, with
// "{tag} Error building service: {error}" printed, when no token can be had.
// env_name names the test setting (VELMORA_{env_name}_URL).
std::optional<GoogleService> build_google_service(const GoogleApi& api, const char* env_name,
                                                  std::string_view default_host, const char* tag);

}  // namespace connectors
