/*
 * Talks to an Ollama server in three blocking HTTP calls: generating text, listing the installed
 * models and probing whether the server answers. Each call builds its own request with its own
 * time-outs and shares no state with the others. Transport and status failures come back as
 * values: fields of GenerateReply, nullopt for the list, false for the probe.
 */
#include "orvex_engine/agents/ollama_client.h"

#include "support/http.h"
#include "support/json_io.h"

#include <cmath>

namespace orvex::ollama {

using support::json;
namespace http = support::http;

namespace {

// Python's requests gives (120, 120) as connect and per-read time-outs; libcurl
// has a total bound instead, so the reply may take up to 120 s beyond the connect.
constexpr long GENERATE_CONNECT_MS = 120000;
constexpr long GENERATE_TOTAL_MS = 240000;
constexpr long TAGS_MS = 2000;
constexpr long ALIVE_MS = 1000;

}  // namespace

GenerateReply generate(const std::string& base_url, const std::string& model, const std::string& prompt,
                       const std::string& system) {
    http::Request request;
    request.method = "POST";
    request.url = http::strip_trailing_slash(base_url) + "/api/generate";
    request.headers.emplace_back("Content-Type", "application/json");
    // With stream false the server answers with one JSON object instead of a series of them, so
    // the body can be parsed in one go below.
    request.body =
        support::dump_json(json{{"model", model}, {"prompt", prompt}, {"system", system}, {"stream", false}});
    request.connect_timeout_ms = GENERATE_CONNECT_MS;
    request.total_timeout_ms = GENERATE_TOTAL_MS;

    http::Response response = http::perform(request);
    GenerateReply reply;
    if (!response.transport_ok) {
        reply.error = response.describe();
        return reply;
    }
    reply.status = response.status;
    reply.body = response.body;
    // The server did answer, so this counts as working transport, and the caller judges by status
    // and body.
    if (response.status != 200) {
        reply.transport_ok = true;
        return reply;
    }
    std::string parse_error;
    auto parsed = support::parse_json(response.body, &parse_error);
    // Here status is already 200 while transport_ok is still false, so a caller must test
    // transport_ok before it looks at the status.
    if (!parsed) {
        reply.error = "the reply is not JSON" + (parse_error.empty() ? std::string() : ": " + parse_error);
        return reply;
    }
    reply.transport_ok = true;
    // A JSON reply without a string under "response" still counts as a success, with empty text.
    if (parsed->is_object() && parsed->contains("response") && (*parsed)["response"].is_string())
        reply.response = (*parsed)["response"].get<std::string>();
    return reply;
}

std::optional<std::vector<LocalModel>> list_models(const std::string& base_url) {
    http::Request request;
    request.url = http::strip_trailing_slash(base_url) + "/api/tags";
    request.connect_timeout_ms = TAGS_MS;
    request.total_timeout_ms = TAGS_MS;
    http::Response response = http::perform(request);
    if (!response.transport_ok || response.status != 200) return std::nullopt;
    auto parsed = support::parse_json(response.body);
    // An empty "models" array passes this check and gives an empty list, which a caller can tell
    // from the nullopt of a server without a usable answer.
    if (!parsed || !parsed->is_object() || !parsed->contains("models") || !(*parsed)["models"].is_array())
        return std::nullopt;

    // A missing key or a value of another type gives "", so one odd field does not cost the whole
    // list.
    auto text_of = [](const json& object, const char* key) {
        return object.is_object() && object.contains(key) && object[key].is_string()
                   ? object[key].get<std::string>()
                   : std::string();
    };
    std::vector<LocalModel> models;
    for (const auto& entry : (*parsed)["models"]) {
        if (!entry.is_object()) continue;
        LocalModel model;
        model.name = text_of(entry, "name");
        if (model.name.empty()) model.name = text_of(entry, "model");
        // An entry with neither name is dropped, since no call could address it.
        if (model.name.empty()) continue;
        if (entry.contains("details")) model.parameter_size = text_of(entry["details"], "parameter_size");
        if (entry.contains("size") && entry["size"].is_number()) {
            const json& size = entry["size"];
            // A size written as a float is rounded to whole bytes: 4.1e9 becomes 4100000000.
            model.size = size.is_number_float() ? std::llround(size.get<double>()) : size.get<long long>();
        }
        models.push_back(std::move(model));
    }
    return models;
}

bool is_alive(const std::string& base_url) {
    http::Request request;
    request.url = base_url;
    request.connect_timeout_ms = ALIVE_MS;
    request.total_timeout_ms = ALIVE_MS;
    // The status is ignored, so even a 404 or 500 counts as alive.
    return http::perform(request).transport_ok;
}

}  // namespace orvex::ollama
