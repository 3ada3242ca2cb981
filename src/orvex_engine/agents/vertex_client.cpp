/*
 * Talks to Vertex AI over REST. Each public operation that needs the service checks its input,
 * fills a Call and hands it to call(), which checks the settings, gets a token, sends the request
 * and returns a JSON object or a failure text. Listings go through each_page(), which repeats
 * call() until a reply has no page token. Model ids and cache names must pass model_path() or
 * cache_path() before they enter a URL. The operations share the client's options and only read
 * them.
 */
#include "orvex_engine/agents/vertex_client.h"

#include "support/base64.h"
#include "support/http.h"

#include <algorithm>
#include <cmath>

namespace orvex::genai {

using support::json;
namespace http = support::http;

namespace {

// call() returns this when the options hold no credentials, before it makes any other check.
const char* OFFLINE_ERROR = "No Google credentials (offline mode): sign in to use cloud models.";
// The trailing slash belongs to the prefix: model_path() puts the id straight after it, and
// model_resource() cuts off exactly this many characters.
constexpr std::string_view MODEL_PREFIX = "publishers/google/models/";
// A server that keeps handing out page tokens must not hold a caller forever.
constexpr int MAX_PAGES = 100;

// The ranges are plain ASCII and independent of the locale, so uppercase letters and the bytes of
// non-ASCII characters are refused.
bool is_lower_alnum_dash(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool valid_project(const std::string& project) {
    // Domain-scoped projects look like "example.com:my-project".
    if (project.empty() || project.size() > 200) return false;
    // Single dots are needed for domain-scoped ids, but two in a row are refused anywhere: "a..b"
    // fails here although each character would pass below.
    if (project.find("..") != std::string::npos) return false;
    return std::all_of(project.begin(), project.end(),
                       [](char c) { return is_lower_alnum_dash(c) || c == ':' || c == '.'; });
}

// Checks one piece between slashes. Dots may stand unescaped in a URL path, where "." and ".."
// mean a step between directories, so a segment made of just these must be refused by name. "a..b"
// is an ordinary name and passes.
bool valid_resource_segment(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    // The colon admits domain-scoped project ids. A slash is not in the set, so a segment cannot
    // add a level to the path.
    return std::all_of(segment.begin(), segment.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '_' || c == '.' || c == ':';
    });
}

// "projects/{P}/locations/{L}/cachedContents/{ID}" with each segment safe, as a
// percent-encoded path; std::nullopt for anything else.
std::optional<std::string> cache_path(const std::string& name) {
    // The views point into `name`, so they hold only while this function runs.
    std::vector<std::string_view> segments;
    std::string_view rest(name);
    while (true) {
        auto slash = rest.find('/');
        // At the last segment `slash` is npos and substr takes all that remains. A trailing slash
        // therefore yields one more, empty segment, which makes seven and fails the count below.
        segments.push_back(rest.substr(0, slash));
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    if (segments.size() != 6 || segments[0] != "projects" || segments[2] != "locations" ||
        segments[4] != "cachedContents")
        return std::nullopt;
    std::string path;
    for (size_t i = 0; i < segments.size(); ++i) {
        if (!valid_resource_segment(segments[i])) return std::nullopt;
        if (i) path += '/';
        // Segments are encoded one by one and joined with plain slashes, so the separators
        // themselves stay unescaped.
        path += http::url_encode(segments[i]);
    }
    return path;
}

// Picks the host in order: base_url from the options, then what env_url() makes of the environment
// and the regional default. The location becomes part of the host name here, which is why call()
// validates it first.
std::string host_of(const VertexClientOptions& options) {
    std::string host = options.base_url;
    if (host.empty()) {
        // "global" is the one location whose host carries no region prefix.
        std::string regional = options.location == "global"
                                   ? std::string("https://aiplatform.googleapis.com/")
                                   : "https://" + options.location + "-aiplatform.googleapis.com/";
        host = http::env_url("VERTEX", regional);
    }
    // The slash is stripped and put back so that a base address works with or without one; call()
    // appends "v1beta1/" directly.
    return http::strip_trailing_slash(host) + "/";
}

// The location goes in unencoded. Operations build this path before any check has run, but call()
// refuses a bad location or project before sending.
std::string parent_path(const VertexClientOptions& options) {
    return "projects/" + http::url_encode(options.project_id) + "/locations/" + options.location;
}

// "projects/{P}/locations/{L}/publishers/google/models/{id}" as an encoded path.
std::string model_resource(const VertexClientOptions& options, const std::string& model_path) {
    return parent_path(options) + "/" + std::string(MODEL_PREFIX) +
           http::url_encode(std::string_view(model_path).substr(MODEL_PREFIX.size()));
}

// Turns one turn of the conversation into the wire form, keeping the order of its parts. Bytes
// travel as base64 because JSON strings cannot hold arbitrary binary data.
json content_json(const Content& content) {
    json parts = json::array();
    for (const auto& part : content.parts) {
        if (part.is_inline()) {
            parts.push_back({{"inlineData",
                              {{"mimeType", part.mime_type}, {"data", support::base64_encode(part.data)}}}});
        } else {
            // A part that is not inline must have its text set, since the optional is read here
            // without a test.
            parts.push_back({{"text", *part.text}});
        }
    }
    return {{"role", content.role.empty() ? std::string("user") : content.role}, {"parts", parts}};
}

// The service expects a list of turns, so a bare string becomes one user turn with a single text
// part.
json contents_json(const Contents& contents) {
    json out = json::array();
    if (const auto* text = std::get_if<std::string>(&contents)) {
        out.push_back({{"role", "user"}, {"parts", json::array({{{"text", *text}}})}});
    } else {
        for (const auto& content : std::get<std::vector<Content>>(contents))
            out.push_back(content_json(content));
    }
    return out;
}

// Reads a token count leniently: an absent key, a wrong type or an unusable number gives 0, so odd
// usage data cannot fail a reply that is otherwise good.
long long count_of(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return 0;
    const json& v = object[key];
    if (v.is_number_integer()) return v.get<long long>();
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Casting a double outside the range of long long is undefined, and that range ends near
        // 9.22e18, so the bound sits just below. 12.7 becomes 12; NaN and infinity become 0.
        return std::isfinite(d) && std::fabs(d) < 9.0e18 ? static_cast<long long>(d) : 0;
    }
    if (v.is_string()) {
        // Some proxies send int64 counts as strings, as the JSON mapping of protobuf allows.
        try {
            // stoll throws on text that does not start with a number and on values out of range;
            // both count as 0.
            return std::stoll(v.get<std::string>());
        } catch (...) {
            return 0;
        }
    }
    return 0;
}

// An absent field, a field of another type and an empty string all come back as "", so callers
// test only for emptiness.
std::string string_of(const json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return {};
    return object[key].get<std::string>();
}

CachedContent cache_from(const json& record) {
    return CachedContent{string_of(record, "name"), string_of(record, "displayName"),
                         string_of(record, "model"), string_of(record, "expireTime")};
}

// The caller-visible failure text of a reply that is not a success.
std::string failure_text(const http::Response& response) {
    // Without a completed exchange there is no status code or body to quote, so the response
    // describes itself.
    if (!response.transport_ok) return response.describe();
    std::string status;
    if (auto parsed = support::parse_json(response.body); parsed && parsed->is_object()) {
        // On this non-const object, operator[] adds a null for an absent key, which the is_object
        // test then passes over.
        const json& error = (*parsed)["error"];
        if (error.is_object()) status = string_of(error, "status");
    }
    if (status.empty())
        status = response.reason.empty() ? http::reason_phrase(response.status) : response.reason;
    // With code 429 and an error status of RESOURCE_EXHAUSTED this gives "429 RESOURCE_EXHAUSTED.
    // " followed by the whole body. Without a status in the body, the reason phrase takes its
    // place.
    std::string out = std::to_string(response.status);
    if (!status.empty()) out += " " + status;
    return out + ". " + response.body;
}

// The defaults describe a plain GET without a body, so an operation sets only what differs.
struct Call {
    std::string method = "GET";
    std::string path;  // after "{host}v1beta1/", already encoded
    std::string query;
    std::optional<json> body;
    long timeout_ms = 60000;
    bool quota_project = false;
};

// Runs one call: the JSON reply of a success, or the failure text.
Result<json> call(const VertexClientOptions& options, const Call& spec) {
    if (!options.credentials) return Result<json>::failure(OFFLINE_ERROR);
    // The location is written into the host name and the path as it stands, so a dot or slash in
    // it would send the request elsewhere. Checking before the token is fetched also means that
    // bad settings cost no sign-in work.
    if (!VertexClient::valid_location(options.location))
        return Result<json>::failure("Invalid Vertex AI location \"" + options.location +
                                     "\": use a region name such as us-central1 or global.");
    if (!valid_project(options.project_id))
        return Result<json>::failure("Invalid Google Cloud project id \"" + options.project_id + "\".");

    std::string token_error;
    // The source is asked anew on each call, so every page of a listing gets a token that is
    // current at that moment.
    auto token = options.credentials->access_token(&token_error);
    if (!token || token->empty())
        return Result<json>::failure(token_error.empty() ? "No valid Google access token: sign in again."
                                                         : token_error);

    http::Request request;
    request.method = spec.method;
    request.url = host_of(options) + "v1beta1/" + spec.path + (spec.query.empty() ? "" : "?" + spec.query);
    request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.emplace_back("Accept", "application/json");
    if (spec.body) {
        request.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        // An unset body sends neither a body nor a Content-Type header, as GET and DELETE need
        // here.
        request.body = support::dump_json(*spec.body);
    }
    if (spec.quota_project) request.headers.emplace_back("x-goog-user-project", options.project_id);
    request.connect_timeout_ms = options.connect_timeout_ms;
    request.total_timeout_ms = spec.timeout_ms;

    http::Response response = http::perform(request);
    if (!response.ok()) return Result<json>::failure(failure_text(response));
    // An empty body on success is read as an empty object, so an operation that has nothing to
    // return still succeeds.
    if (response.body.empty()) return Result<json>::success(json::object());
    std::string parse_error;
    auto parsed = support::parse_json(response.body, &parse_error);
    // Callers index the reply by key, so an array or a bare value is turned into a failure here.
    if (!parsed || !parsed->is_object())
        return Result<json>::failure("Unreadable reply from Vertex AI (" + std::to_string(response.status) +
                                     "): not a JSON object.");
    return Result<json>::success(std::move(*parsed));
}

// Carries the error text of a failed call into the result type of the operation; meant only for a
// result that holds no value.
template <class T>
Result<T> fail_as(const Result<json>& failed) {
    return Result<T>::failure(failed.error);
}

// Follows nextPageToken; `read` takes the items of one page.
template <class Read>
Result<Done> each_page(const VertexClientOptions& options, Call spec, const std::string& base_query,
                       Read read) {
    std::string token;
    std::vector<std::string> seen;
    for (int page = 0; page < MAX_PAGES; ++page) {
        // The query is rebuilt from the base on each round, otherwise page tokens would pile up.
        // "pageSize=100" and token "abc" give "pageSize=100&pageToken=abc"; an empty base gives
        // "pageToken=abc".
        spec.query = base_query;
        if (!token.empty())
            spec.query += (spec.query.empty() ? "" : "&") + ("pageToken=" + http::url_encode(token));
        auto reply = call(options, spec);
        if (!reply) return fail_as<Done>(reply);
        // Items are handed over before the next token is examined, so `read` may already have
        // collected pages when the listing fails later. Both listings drop what they gathered in
        // that case.
        read(*reply);
        token = string_of(*reply, "nextPageToken");
        if (token.empty()) return Result<Done>::success({});
        // All earlier tokens are kept, not just the last, so a longer cycle such as A, B, A is
        // caught too.
        if (std::find(seen.begin(), seen.end(), token) != seen.end())
            return Result<Done>::failure(
                "Vertex AI repeated a page token while listing; the list is incomplete.");
        seen.push_back(token);
    }
    // Reached only if page 100 still names a next page; a listing of exactly 100 pages ends
    // normally above.
    return Result<Done>::failure("Vertex AI listing stopped after " + std::to_string(MAX_PAGES) + " pages.");
}

}  // namespace

// In the initializer the inner `options` is the parameter and the outer one the member. Nothing is
// validated here: bad settings show up as failures of the calls.
VertexClient::VertexClient(VertexClientOptions options) : options(std::move(options)) {}

// Checks the form alone, not whether such a region exists: "us-central1" and "global" pass,
// "US-Central1" does not.
bool VertexClient::valid_location(const std::string& location) {
    return !location.empty() && location.size() <= 64 &&
           std::all_of(location.begin(), location.end(), is_lower_alnum_dash);
}

std::optional<std::string> VertexClient::model_path(const std::string& model_id) {
    std::string id = model_id;
    // "/models/" has 8 characters, so a full resource name is cut down to its last id. A name
    // starting with "models/" has no leading slash, stays whole and is refused below because of
    // its slash.
    if (auto at = id.rfind("/models/"); at != std::string::npos) id = id.substr(at + 8);
    // The limits apply to the id after cutting, so a long resource name with a short id is
    // accepted.
    if (id.empty() || id.size() > 200 || id == "." || id.find("..") != std::string::npos) return std::nullopt;
    bool safe = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
               c == '_' || c == '@' || c == '-';
    });
    if (!safe) return std::nullopt;
    return std::string(MODEL_PREFIX) + id;
}

// Builds the JSON for generateContent; the model is named in the URL and not in the body. Optional
// fields are left out entirely when they have nothing to say.
json VertexClient::generate_request_body(const std::string& /*model_path*/, const Contents& contents,
                                         const std::optional<GenerateContentConfig>& config) {
    json body = json::object();
    body["contents"] = contents_json(contents);
    if (!config) return body;

    // An empty cache name counts as no cache. With a real one the caller must place the
    // instruction elsewhere, as it is dropped below without an error.
    const bool cached = config->cached_content && !config->cached_content->empty();
    // The service refuses a cached content together with a system instruction or tools.
    if (!cached && config->system_instruction) {
        json parts = json::array();
        if (const auto* text = std::get_if<std::string>(&*config->system_instruction)) {
            // An empty instruction string leaves `parts` empty, and then the whole field is
            // omitted.
            if (!text->empty()) parts.push_back({{"text", *text}});
        } else {
            // Only the parts are taken over; the role of the given content is replaced by "user"
            // below.
            parts = content_json(std::get<Content>(*config->system_instruction))["parts"];
        }
        if (!parts.empty()) body["systemInstruction"] = {{"role", "user"}, {"parts", parts}};
    }
    if (!cached && config->tools &&
        std::any_of(config->tools->begin(), config->tools->end(),
                    [](const Tool& t) { return t.google_search; }))
        body["tools"] = json::array({{{"googleSearch", json::object()}}});
    if (config->safety_settings && !config->safety_settings->empty()) {
        json settings = json::array();
        for (const auto& s : *config->safety_settings)
            settings.push_back({{"category", s.category}, {"threshold", s.threshold}});
        body["safetySettings"] = settings;
    }
    if (cached) body["cachedContent"] = *config->cached_content;
    return body;
}

// Reads a reply without failing on its shape: whatever is absent or mistyped leaves the matching
// field empty, zero or unset. The raw body is kept beside the parsed fields.
GenerateContentResponse parse_generate_response(const json& body) {
    GenerateContentResponse out;
    out.raw = body;
    if (!body.is_object()) return out;

    if (body.contains("candidates") && body["candidates"].is_array() && !body["candidates"].empty()) {
        // Only the first candidate is read. string_of() copes with one that is not an object, but
        // the content lookup needs its own test.
        const json& candidate = body["candidates"][0];
        out.finish_reason = string_of(candidate, "finishReason");
        if (candidate.is_object() && candidate.contains("content") && candidate["content"].is_object()) {
            const json& content = candidate["content"];
            if (content.contains("parts") && content["parts"].is_array()) {
                // The optional separates a reply without text parts, which stays unset, from one
                // whose text is empty.
                std::optional<std::string> text;
                for (const auto& part : content["parts"]) {
                    if (!part.is_object() || !part.contains("text") || !part["text"].is_string()) continue;
                    // Parts flagged as thought hold the model's reasoning and are kept out of the
                    // answer. The remaining parts are joined without a separator, so "Hel" and
                    // "lo" give "Hello".
                    if (part.contains("thought") && part["thought"].is_boolean() &&
                        part["thought"].get<bool>())
                        continue;
                    if (!text) text.emplace();
                    *text += part["text"].get<std::string>();
                }
                out.text = std::move(text);
            }
        }
    }
    if (body.contains("promptFeedback")) out.block_reason = string_of(body["promptFeedback"], "blockReason");
    if (body.contains("usageMetadata")) {
        const json& usage = body["usageMetadata"];
        out.usage.prompt_token_count = count_of(usage, "promptTokenCount");
        out.usage.candidates_token_count = count_of(usage, "candidatesTokenCount");
        out.usage.total_token_count = count_of(usage, "totalTokenCount");
        out.usage.cached_content_token_count = count_of(usage, "cachedContentTokenCount");
    }
    return out;
}

Result<GenerateContentResponse> VertexClient::generate_content(
    const std::string& model, const Contents& contents,
    const std::optional<GenerateContentConfig>& config) const {
    auto path = model_path(model);
    if (!path) return Result<GenerateContentResponse>::failure("Invalid model id \"" + model + "\".");
    Call spec;
    spec.method = "POST";
    // The method name follows the resource after a plain colon, which is added after the id has
    // been encoded.
    spec.path = model_resource(options, *path) + ":generateContent";
    spec.body = generate_request_body(*path, contents, config);
    spec.timeout_ms = options.generate_timeout_ms;
    auto reply = call(options, spec);
    if (!reply) return fail_as<GenerateContentResponse>(reply);
    return Result<GenerateContentResponse>::success(parse_generate_response(*reply));
}

Result<std::vector<Embedding>> VertexClient::embed_content(const std::string& model,
                                                           const std::vector<std::string>& texts) const {
    using R = Result<std::vector<Embedding>>;
    auto path = model_path(model);
    if (!path) return R::failure("Invalid model id \"" + model + "\".");
    // No texts means nothing to ask, so this succeeds without a request, even when offline. The
    // model id has been checked by then.
    if (texts.empty()) return R::success({});
    json instances = json::array();
    for (const auto& text : texts) instances.push_back({{"content", text}});
    Call spec;
    spec.method = "POST";
    spec.path = model_resource(options, *path) + ":predict";
    spec.body = json{{"instances", instances}};
    spec.timeout_ms = options.short_timeout_ms;
    auto reply = call(options, spec);
    if (!reply) return fail_as<std::vector<Embedding>>(reply);

    // An absent "predictions" becomes a null, which the next test reports as 0 embeddings.
    const json& predictions = (*reply)["predictions"];
    // Results are matched to texts by position alone, so a different count would pair vectors with
    // the wrong texts.
    if (!predictions.is_array() || predictions.size() != texts.size())
        return R::failure("Vertex AI returned " +
                          std::to_string(predictions.is_array() ? predictions.size() : 0) +
                          " embeddings for " + std::to_string(texts.size()) + " texts.");
    std::vector<Embedding> out;
    out.reserve(predictions.size());
    for (const auto& prediction : predictions) {
        const json* values = nullptr;
        if (prediction.is_object() && prediction.contains("embeddings") &&
            prediction["embeddings"].is_object() && prediction["embeddings"].contains("values"))
            values = &prediction["embeddings"]["values"];
        // One bad entry fails the whole batch, since leaving it out would shift the entries after
        // it.
        if (!values || !values->is_array())
            return R::failure("Vertex AI returned an embedding without values.");
        Embedding embedding;
        embedding.values.reserve(values->size());
        for (const auto& v : *values) {
            if (!v.is_number())
                return R::failure("Vertex AI returned an embedding value that is not a number.");
            embedding.values.push_back(static_cast<float>(v.get<double>()));
        }
        out.push_back(std::move(embedding));
    }
    return R::success(std::move(out));
}

Result<CachedContent> VertexClient::create_cache(const std::string& model,
                                                 const std::vector<Content>& contents,
                                                 const std::string& display_name,
                                                 long long ttl_seconds) const {
    auto path = model_path(model);
    if (!path) return Result<CachedContent>::failure("Invalid model id \"" + model + "\".");
    json list = json::array();
    for (const auto& content : contents) list.push_back(content_json(content));
    Call spec;
    spec.method = "POST";
    spec.path = parent_path(options) + "/cachedContents";
    // The model is given here as a full resource name inside JSON, so the project is not
    // percent-encoded as it is in the path. The lifetime is a duration string: 3600 becomes
    // "3600s".
    spec.body =
        json{{"model", "projects/" + options.project_id + "/locations/" + options.location + "/" + *path},
             {"displayName", display_name},
             {"contents", list},
             {"ttl", std::to_string(ttl_seconds) + "s"}};
    spec.timeout_ms = options.cache_create_timeout_ms;
    auto reply = call(options, spec);
    if (!reply) return fail_as<CachedContent>(reply);
    CachedContent cache = cache_from(*reply);
    // The name is the handle for reading, using and deleting the cache, so a success without it is
    // reported as a failure.
    if (cache.name.empty())
        return Result<CachedContent>::failure("Vertex AI created a cache without a name.");
    return Result<CachedContent>::success(std::move(cache));
}

Result<CachedContent> VertexClient::get_cache(const std::string& name) const {
    auto path = cache_path(name);
    if (!path) return Result<CachedContent>::failure("Invalid cache name \"" + name + "\".");
    Call spec;
    spec.path = *path;
    spec.timeout_ms = options.short_timeout_ms;
    auto reply = call(options, spec);
    if (!reply) return fail_as<CachedContent>(reply);
    // The name in the reply is not checked here, so a caller may see empty fields where the
    // service sent none.
    return Result<CachedContent>::success(cache_from(*reply));
}

Result<std::vector<CachedContent>> VertexClient::list_caches() const {
    std::vector<CachedContent> caches;
    Call spec;
    spec.path = parent_path(options) + "/cachedContents";
    spec.timeout_ms = options.short_timeout_ms;
    auto done = each_page(options, spec, "", [&](const json& page) {
        // The conditional yields a temporary copy, whose life the reference extends to the end of
        // the lambda. A page without the key gives null and adds nothing.
        const json& list = page.contains("cachedContents") ? page["cachedContents"] : json();
        if (!list.is_array()) return;
        for (const auto& record : list) {
            if (record.is_object()) caches.push_back(cache_from(record));
        }
    });
    if (!done) return Result<std::vector<CachedContent>>::failure(done.error);
    return Result<std::vector<CachedContent>>::success(std::move(caches));
}

Result<Done> VertexClient::delete_cache(const std::string& name) const {
    auto path = cache_path(name);
    if (!path) return Result<Done>::failure("Invalid cache name \"" + name + "\".");
    Call spec;
    spec.method = "DELETE";
    spec.path = *path;
    spec.timeout_ms = options.short_timeout_ms;
    // The content of a successful reply is ignored; only success or failure counts.
    auto reply = call(options, spec);
    if (!reply) return fail_as<Done>(reply);
    return Result<Done>::success({});
}

Result<std::vector<Model>> VertexClient::list_models() const {
    std::vector<Model> models;
    Call spec;
    spec.path = "publishers/google/models";
    spec.timeout_ms = options.short_timeout_ms;
    // This path names no project, so the header tells the service which project's quota to use.
    spec.quota_project = true;
    auto done = each_page(options, spec, "pageSize=100", [&](const json& page) {
        const json& list = page.contains("publisherModels") ? page["publisherModels"] : json();
        if (!list.is_array()) return;
        for (const auto& record : list) {
            // Records without a name are skipped, because the name is all that a Model is built
            // from here.
            std::string name = string_of(record, "name");
            if (!name.empty()) models.push_back(Model{std::move(name)});
        }
    });
    if (!done) return Result<std::vector<Model>>::failure(done.error);
    return Result<std::vector<Model>>::success(std::move(models));
}

}  // namespace orvex::genai
