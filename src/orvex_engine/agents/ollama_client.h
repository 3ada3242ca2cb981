#pragma once

#include <optional>
#include <string>
#include <vector>

namespace orvex::ollama {

struct LocalModel {
    std::string name;            // `name`, or `model` when that is empty
    std::string parameter_size;  // details.parameter_size ("7B"), "" when absent
    long long size = 0;          // bytes
};

struct GenerateReply {
    bool transport_ok = false;  // false: no connection, time-out, or a 200 body that is not JSON
    int status = 0;
    std::string response;  // `response` of a 200 reply ("" when missing)
    std::string body;      // the whole body for other statuses
    std::string error;     // description when !transport_ok
};

// POST {base}/api/generate with stream false; 120 s to connect and 120 s for the reply.
GenerateReply generate(const std::string& base_url, const std::string& model, const std::string& prompt,
                       const std::string& system);

// GET {base}/api/tags (2 s). std::nullopt when the server gives no list.
std::optional<std::vector<LocalModel>> list_models(const std::string& base_url);

// GET of the base address (1 s): any HTTP reply means reachable.
bool is_alive(const std::string& base_url);

}  // namespace orvex::ollama
