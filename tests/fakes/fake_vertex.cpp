/*
 * Plays the Vertex AI REST service for tests, keeping models, caches and scripted answers in
 * memory. A single route leads to handle, which checks the bearer token, takes the path apart and
 * passes the request to generate, predict, caches or models, then applies the common delay to
 * whatever comes back. Caches created through caches are later looked up by generate, which adds
 * their token count to the prompt. One non-recursive mutex guards the shared state, so a method
 * must release it before calling another that locks it. Apart from the timestamps of caches,
 * answers follow from the request and the configured state.
 */
#include "fakes/fake_vertex.h"

#include "support/base64.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace fakes {

using support::json;

namespace {

const char* API_PREFIX = "/v1beta1/";

// Empty segments are kept, and the <= in the loop lets a trailing slash yield one more: "a/b/"
// gives "a", "b" and "". handle relies on this to refuse such paths.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        out.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return out;
}

bool ends_with(const std::string& text, std::string_view suffix) {
    // The size test has to come first, because the unsigned subtraction would wrap around for a
    // text shorter than the suffix.
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// gmtime_r gives UTC, which the literal Z in the format promises. The fraction is fixed at zeros,
// so two calls within the same second return equal strings.
std::string rfc3339_after(long long seconds) {
    std::time_t t = std::time(nullptr) + static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[40];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S.000000Z", &tm);
    return buffer;
}

// Rough token estimate: about four bytes of text a token.
long long estimate_tokens(const json& contents) {
    // Bytes are summed over all parts and rounded up once at the end. A 5-byte text alone gives (5
    // + 3) / 4 = 2; together with one image part it is (5 + 1032 + 3) / 4 = 260. Contents or
    // entries of the wrong shape add nothing.
    long long bytes = 0;
    if (!contents.is_array()) return 0;
    for (const auto& content : contents) {
        if (!content.is_object() || !content.contains("parts") || !content["parts"].is_array()) continue;
        for (const auto& part : content["parts"]) {
            if (part.is_object() && part.contains("text") && part["text"].is_string())
                bytes += static_cast<long long>(part["text"].get<std::string>().size());
            else
                bytes += 258 * 4;  // what the service counts for a small image
        }
    }
    return (bytes + 3) / 4;
}

// Checks a list of Content objects; "" when sound, else the reason.
std::string check_contents(const json& contents, bool require_non_empty) {
    // The first problem found is returned and ends the check. A null value, which callers pass
    // when the field is missing, already fails here.
    if (!contents.is_array()) return "contents must be a list";
    if (require_non_empty && contents.empty())
        return "Unable to submit request because it has an empty contents field. Add content and try again.";
    for (const auto& content : contents) {
        if (!content.is_object()) return "each content must be an object";
        // A missing role counts as "user", which lets a system instruction without a role pass the
        // same check.
        std::string role = content.value("role", std::string("user"));
        if (role != "user" && role != "model") return "Please use a valid role: user, model.";
        if (!content.contains("parts") || !content["parts"].is_array() || content["parts"].empty())
            return "Unable to submit request because it must include at least one parts field.";
        for (const auto& part : content["parts"]) {
            if (!part.is_object()) return "each part must be an object";
            // A part with "text" is judged by that field alone; the continue skips the inline data
            // rules.
            if (part.contains("text")) {
                if (!part["text"].is_string()) return "text must be a string";
                continue;
            }
            // Both spellings of the field are accepted, and the snake_case one wins if a part has
            // both. The pointer refers into part, so the data is not copied.
            const json* inline_data = nullptr;
            if (part.contains("inlineData")) inline_data = &part["inlineData"];
            if (part.contains("inline_data")) inline_data = &part["inline_data"];
            if (!inline_data || !inline_data->is_object())
                return "Unable to submit request because a part is empty.";
            std::string mime = inline_data->value("mimeType", inline_data->value("mime_type", std::string()));
            if (mime.empty()) return "Unable to submit request because inline data has no mime type.";
            // Only whether the data decodes matters here; the decoded bytes are dropped and never
            // compared with the mime type.
            if (!inline_data->contains("data") || !(*inline_data)["data"].is_string() ||
                !support::base64_decode((*inline_data)["data"].get<std::string>()))
                return "Invalid value at 'contents.parts.inline_data.data' (TYPE_BYTES), Base64 decoding "
                       "failed";
        }
    }
    return {};
}

std::string last_user_text(const json& contents) {
    if (!contents.is_array()) return {};
    // Walks from the newest content back and stops at the first one by the user, joining its text
    // parts without a separator. If that content holds only images the result is empty; older user
    // turns are not searched.
    for (auto it = contents.rbegin(); it != contents.rend(); ++it) {
        if (!it->is_object() || it->value("role", std::string("user")) != "user") continue;
        std::string text;
        if (it->contains("parts") && (*it)["parts"].is_array()) {
            for (const auto& part : (*it)["parts"]) {
                if (part.is_object() && part.contains("text") && part["text"].is_string())
                    text += part["text"].get<std::string>();
            }
        }
        return text;
    }
    return {};
}

int int_param(const RecordedRequest& request, const char* name, int fallback) {
    std::string value = request.param(name);
    if (value.empty()) return fallback;
    // stoi throws both for text that does not start with a number and for values outside int, and
    // either case gives the fallback. Trailing characters are ignored, so "12abc" reads as 12.
    try {
        return std::stoi(value);
    } catch (...) {
        return fallback;
    }
}

// A page token is the decimal index of the next item, as caches and models write it into
// nextPageToken. A missing or unreadable token starts again at the first item. The result may lie
// past the end, so callers must clamp it to their list.
size_t page_start(const RecordedRequest& request) {
    std::string token = request.param("pageToken");
    if (token.empty()) return 0;
    try {
        return static_cast<size_t>(std::stoull(token));
    } catch (...) {
        return 0;
    }
}

}  // namespace

FakeVertex::FakeVertex(std::string token)
    : token(std::move(token)),
      model_ids({"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.5-flash-lite", "gemini-2.0-flash-001",
                 "text-embedding-004", "text-embedding-005", "imagen-3.0-generate-002"}) {}

FakeVertex::~FakeVertex() {
    server.stop();
}

bool FakeVertex::start() {
    // Everything goes through one route because resource names hold a variable project, location
    // and id, which handle picks out itself.
    server.route("*", "/", [this](const RecordedRequest& request) { return handle(request); });
    return server.start();
}

void FakeVertex::set_token(std::string value) {
    std::lock_guard lock(mutex);
    token = std::move(value);
}

void FakeVertex::set_embedding_dimension(int value) {
    std::lock_guard lock(mutex);
    // At least one dimension is kept, so a zero or negative value cannot produce an empty or
    // wrongly sized vector in embedding_of.
    dimension = std::max(1, value);
}

void FakeVertex::set_models(std::vector<std::string> ids) {
    std::lock_guard lock(mutex);
    model_ids = std::move(ids);
}

void FakeVertex::set_model_page_size(int size) {
    std::lock_guard lock(mutex);
    // A page must hold at least one item. With a size of zero, the next token would equal the
    // current one and a client following the pages would never finish.
    model_page_size = std::max(1, size);
}

void FakeVertex::set_cache_page_size(int size) {
    std::lock_guard lock(mutex);
    cache_page_size = std::max(1, size);
}

void FakeVertex::set_max_input_tokens(long long tokens) {
    std::lock_guard lock(mutex);
    max_input_tokens = tokens;
}

void FakeVertex::set_delay_ms(int value) {
    std::lock_guard lock(mutex);
    delay_ms = value;
}

void FakeVertex::push_generate_reply(json body) {
    std::lock_guard lock(mutex);
    generate_replies.push_back(std::move(body));
}

Reply FakeVertex::error_reply(int code, const std::string& status, const std::string& message) {
    // The code appears twice, in the JSON envelope and as the HTTP status, so clients can read
    // either.
    return Reply::json(
        {{"error", {{"code", code}, {"message", message}, {"status", status}, {"details", json::array()}}}},
        code);
}

void FakeVertex::fail_next(int code, const std::string& status, const std::string& message, int delay) {
    // The error carries its own delay, and it is handed to the server's script instead of being
    // stored in the state that handle reads.
    Reply reply = error_reply(code, status, message);
    reply.delay_ms = delay;
    server.script("*", "/", reply);
}

std::vector<float> FakeVertex::embedding_of(const std::string& text) const {
    int dim;
    {
        // The lock covers only the copy of dimension, so hashing runs without it. Callers must not
        // hold the mutex; predict calls this unlocked for that reason.
        std::lock_guard lock(mutex);
        dim = dimension;
    }
    uint64_t hash = 1469598103934665603ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 1099511628211ULL;
    }
    std::vector<float> values(static_cast<size_t>(dim));
    double norm = 0;
    for (int i = 0; i < dim; ++i) {
        // Each index gets its own offset from the text's hash, and the shifts and multiplications
        // spread it over all 64 bits. Unsigned overflow wraps by definition, so the values are the
        // same on each run.
        uint64_t z = hash + 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(i + 1);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^53 gives a value
        // in [0, 1), which is then stretched to [-1, 1): 2^52 becomes 0.5 and then 0.
        double v = static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53) * 2.0 - 1.0;
        values[static_cast<size_t>(i)] = static_cast<float>(v);
        norm += v * v;
    }
    // Scaling to unit length makes the dot product of two embeddings their cosine similarity, up
    // to rounding. The test avoids a division by zero.
    if (norm > 0) {
        float scale = static_cast<float>(1.0 / std::sqrt(norm));
        for (auto& v : values) v *= scale;
    }
    return values;
}

std::vector<std::string> FakeVertex::cache_names() const {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    // The map is ordered by key, so names come out sorted as text, not by creation: an id of 10
    // precedes 2 under the same parent.
    for (const auto& [name, record] : cache_store) out.push_back(name);
    return out;
}

void FakeVertex::expire_cache(const std::string& name) {
    std::lock_guard lock(mutex);
    // Erasing an unknown name does nothing. After a real removal, generate and caches answer 404
    // for that name.
    cache_store.erase(name);
}

std::vector<RecordedRequest> FakeVertex::generate_requests() const {
    std::vector<RecordedRequest> out;
    // The filter looks only at the path, not at the method or the outcome, so requests that were
    // answered with an error are not left out here.
    for (auto& r : server.requests())
        if (ends_with(r.path, ":generateContent")) out.push_back(std::move(r));
    return out;
}

std::vector<RecordedRequest> FakeVertex::predict_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& r : server.requests())
        if (ends_with(r.path, ":predict")) out.push_back(std::move(r));
    return out;
}

bool FakeVertex::known_model(const std::string& id) const {
    // Takes the mutex itself, so it must be called without it, as handle does.
    std::lock_guard lock(mutex);
    return std::find(model_ids.begin(), model_ids.end(), id) != model_ids.end();
}

Reply FakeVertex::handle(const RecordedRequest& request) {
    // The lambda gathers the many early returns in one place, so that errors and answers alike
    // pass through the delay step after it.
    Reply reply = [&]() -> Reply {
        std::string expected;
        {
            // The lock ends with this block because the methods called further down lock the same
            // mutex again.
            std::lock_guard lock(mutex);
            expected = "Bearer " + token;
        }
        if (request.header("Authorization") != expected)
            return error_reply(
                401, "UNAUTHENTICATED",
                "Request had invalid authentication credentials. Expected OAuth 2 access token, "
                "login cookie or other valid authentication credential.");
        if (request.path.compare(0, std::string_view(API_PREFIX).size(), API_PREFIX) != 0)
            return error_reply(404, "NOT_FOUND", "The requested URL was not found on this server.");
        std::string rest = request.path.substr(std::string_view(API_PREFIX).size());
        // The publisher model list has no project or location in its path, so it must be matched
        // before the project rules below would refuse it.
        if (rest == "publishers/google/models") {
            if (request.method != "GET") return error_reply(405, "INVALID_ARGUMENT", "Method not allowed.");
            return models(request);
        }
        auto segments = split_path(rest);
        // With empty and dot segments refused here, the code below can take any segment as a real
        // name. A trailing slash after cachedContents therefore gives 400, not the list.
        for (const auto& segment : segments) {
            if (segment.empty() || segment == "." || segment == "..")
                return error_reply(400, "INVALID_ARGUMENT", "Malformed resource name.");
        }
        // At least five segments are needed before segments[4] may be read below.
        if (segments.size() < 5 || segments[0] != "projects" || segments[2] != "locations")
            return error_reply(404, "NOT_FOUND", "The requested URL was not found on this server.");
        std::string parent = "projects/" + segments[1] + "/locations/" + segments[3];
        // Five segments address the whole collection and six a single cache:
        // projects/p/locations/l/cachedContents/7 passes id "7". An empty id can only mean the
        // collection, since empty segments were refused above.
        if (segments[4] == "cachedContents" && segments.size() <= 6)
            return caches(request, parent, segments.size() == 6 ? segments[5] : std::string());
        if (segments.size() == 8 && segments[4] == "publishers" && segments[5] == "google" &&
            segments[6] == "models") {
            const std::string& last = segments[7];
            // The last segment joins model and verb, so "gemini-2.5-pro:predict" splits into
            // "gemini-2.5-pro" and "predict". The last colon decides, which leaves earlier ones in
            // the model id.
            auto colon = last.rfind(':');
            if (colon == std::string::npos || request.method != "POST")
                return error_reply(404, "NOT_FOUND", "The requested URL was not found on this server.");
            std::string model = last.substr(0, colon);
            std::string verb = last.substr(colon + 1);
            if (!known_model(model))
                return error_reply(404, "NOT_FOUND",
                                   "Publisher Model `" + parent + "/publishers/google/models/" + model +
                                       "` was not found or your project does not have access to it.");
            // A verb other than these two falls through to the 404 at the end, but only after the
            // model was found to exist.
            if (verb == "generateContent") return generate(request, model);
            if (verb == "predict") return predict(request, model);
        }
        return error_reply(404, "NOT_FOUND", "The requested URL was not found on this server.");
    }();
    std::lock_guard lock(mutex);
    // The longer delay wins and the two are not added: with 50 on the reply and 200 configured, it
    // waits 200.
    reply.delay_ms = std::max(reply.delay_ms, delay_ms);
    return reply;
}

Reply FakeVertex::generate(const RecordedRequest& request, const std::string& model) {
    json body = request.json();
    if (!body.is_object()) return error_reply(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
    json contents = body.contains("contents") ? body["contents"] : json();
    if (auto problem = check_contents(contents, true); !problem.empty())
        return error_reply(400, "INVALID_ARGUMENT", problem);
    if (body.contains("systemInstruction")) {
        // The single instruction is wrapped in a list so that check_contents can apply the same
        // rules to it as to the contents.
        json instruction = json::array({body["systemInstruction"]});
        if (auto problem = check_contents(instruction, true); !problem.empty())
            return error_reply(400, "INVALID_ARGUMENT", "system_instruction: " + problem);
    }

    long long cached_tokens = 0;
    if (body.contains("cachedContent")) {
        // The conflict is reported before the lookup, so such a request gets 400 even if the cache
        // does not exist.
        if (body.contains("systemInstruction") || body.contains("tools") || body.contains("toolConfig"))
            return error_reply(
                400, "INVALID_ARGUMENT",
                "CachedContent can not be used with GenerateContent request setting "
                "system_instruction, tools or tool_config.\n\nProposed fix: move those values to "
                "CachedContent from GenerateContent request.");
        std::string name = body["cachedContent"].is_string() ? body["cachedContent"].get<std::string>() : "";
        // This lock lasts until the end of the enclosing if, and so is released before the mutex
        // is taken again below.
        std::lock_guard lock(mutex);
        auto it = cache_store.find(name);
        if (it == cache_store.end())
            return error_reply(404, "NOT_FOUND", "Not found: cached content metadata for " + name + ".");
        cached_tokens = it->second["usageMetadata"].value("totalTokenCount", 0LL);
    }

    // The cached tokens count towards the limit checked below. The system instruction and tools
    // are not estimated.
    long long prompt_tokens = estimate_tokens(contents) + cached_tokens;
    std::optional<json> scripted;
    {
        std::lock_guard lock(mutex);
        // A prompt of exactly the limit still passes. As the check comes before the queue is
        // touched, a request refused here leaves the next scripted reply in place.
        if (max_input_tokens && prompt_tokens > *max_input_tokens)
            return error_reply(400, "INVALID_ARGUMENT",
                               "The input token count (" + std::to_string(prompt_tokens) +
                                   ") exceeds the maximum number of tokens allowed (" +
                                   std::to_string(*max_input_tokens) + ").");
        if (!generate_replies.empty()) {
            scripted = std::move(generate_replies.front());
            generate_replies.erase(generate_replies.begin());
        }
    }
    // A scripted body is sent as it was pushed; no usage figures or model version are added to it.
    if (scripted) return Reply::json(*scripted);

    std::string text = "echo: " + last_user_text(contents);
    // The estimate includes the "echo: " prefix. For the user text "hi", the answer has 8 bytes
    // and counts (8 + 3) / 4 = 2 tokens, the prompt 1, and the total is 3 without a cache.
    long long answer_tokens = static_cast<long long>(text.size() + 3) / 4;
    json usage = {{"promptTokenCount", prompt_tokens},
                  {"candidatesTokenCount", answer_tokens},
                  {"totalTokenCount", prompt_tokens + answer_tokens}};
    // The field appears only for a cache with tokens, so its absence does not prove that no cache
    // was named.
    if (cached_tokens > 0) usage["cachedContentTokenCount"] = cached_tokens;
    json reply = {{"candidates",
                   json::array({{{"content", {{"role", "model"}, {"parts", json::array({{{"text", text}}})}}},
                                 {"finishReason", "STOP"}}})},
                  {"usageMetadata", usage},
                  {"modelVersion", model}};
    return Reply::json(reply);
}

Reply FakeVertex::predict(const RecordedRequest& request, const std::string& model) {
    json body = request.json();
    if (!body.is_object() || !body.contains("instances") || !body["instances"].is_array() ||
        body["instances"].empty())
        return error_reply(400, "INVALID_ARGUMENT", "instances must be a non-empty list.");
    // 250 instances are still accepted; 251 are refused before any embedding is computed.
    if (body["instances"].size() > 250)
        return error_reply(400, "INVALID_ARGUMENT", "Too many instances in a request; the limit is 250.");
    json predictions = json::array();
    long long characters = 0;
    for (const auto& instance : body["instances"]) {
        // One bad instance fails the whole request, and the predictions already built for earlier
        // ones are discarded.
        if (!instance.is_object() || !instance.contains("content") || !instance["content"].is_string())
            return error_reply(400, "INVALID_ARGUMENT", "Each instance needs a text content.");
        std::string text = instance["content"].get<std::string>();
        characters += static_cast<long long>(text.size());
        json values = json::array();
        // Uses the same function that tests can call, so an expected vector can be computed with
        // embedding_of as long as the dimension has not changed in between. Widening float to
        // double loses nothing.
        for (float v : embedding_of(text)) values.push_back(static_cast<double>(v));
        predictions.push_back(
            {{"embeddings",
              {{"values", values},
               {"statistics",
                {{"token_count", static_cast<long long>(text.size() + 3) / 4}, {"truncated", false}}}}}});
    }
    return Reply::json(
        {{"predictions", predictions}, {"metadata", {{"billableCharacterCount", characters}}}});
}

Reply FakeVertex::caches(const RecordedRequest& request, const std::string& parent, const std::string& id) {
    // Held for the whole method, since records are looked up, changed and copied below. This is
    // why the model check searches model_ids directly: known_model would lock the mutex a second
    // time.
    std::lock_guard lock(mutex);
    if (id.empty() && request.method == "POST") {
        json body = request.json();
        if (!body.is_object()) return error_reply(400, "INVALID_ARGUMENT", "Invalid JSON payload received.");
        std::string model = body.value("model", std::string());
        std::string model_prefix = parent + "/publishers/google/models/";
        // The model must lie under the same project and location as the request path; a bare model
        // id is refused.
        if (model.compare(0, model_prefix.size(), model_prefix) != 0)
            return error_reply(400, "INVALID_ARGUMENT", "Invalid model name: '" + model + "'.");
        std::string model_id = model.substr(model_prefix.size());
        if (std::find(model_ids.begin(), model_ids.end(), model_id) == model_ids.end())
            return error_reply(404, "NOT_FOUND", "Publisher Model `" + model + "` was not found.");
        json contents = body.contains("contents") ? body["contents"] : json();
        if (auto problem = check_contents(contents, true); !problem.empty())
            return error_reply(400, "INVALID_ARGUMENT", problem);
        std::string ttl =
            body.contains("ttl") && body["ttl"].is_string() ? body["ttl"].get<std::string>() : "3600s";
        // Accepts whole seconds only: "300s" passes, while "s", "300" and "1.5s" do not. The
        // length test comes first, so back() is never called on an empty string.
        if (ttl.size() < 2 || ttl.back() != 's' ||
            !std::all_of(ttl.begin(), ttl.end() - 1, [](char c) { return c >= '0' && c <= '9'; }))
            return error_reply(400, "INVALID_ARGUMENT", "Invalid value at 'cached_content.ttl' (Duration).");
        long long seconds = std::stoll(ttl.substr(0, ttl.size() - 1));
        // The counter only goes up, so a name is not reused after its cache is deleted.
        std::string name = parent + "/cachedContents/" + std::to_string(next_cache_id++);
        std::string now = rfc3339_after(0);
        // The contents themselves are not kept, only their estimated token count, which generate
        // later adds to the prompt.
        json record = {{"name", name},
                       {"displayName", body.value("displayName", std::string())},
                       {"model", model},
                       {"createTime", now},
                       {"updateTime", now},
                       {"expireTime", rfc3339_after(seconds)},
                       {"usageMetadata", {{"totalTokenCount", estimate_tokens(contents)}}}};
        // expireTime is only reported and never compared with the clock. A record stays until a
        // DELETE or expire_cache removes it.
        cache_store[name] = record;
        return Reply::json(record);
    }
    if (id.empty() && request.method == "GET") {
        std::vector<const json*> mine;
        // The slash added to the parent keeps location "l" from also matching "l2". The pointers
        // refer to records in the map and hold good because the lock is kept.
        for (const auto& [name, record] : cache_store)
            if (name.compare(0, parent.size() + 1, parent + "/") == 0) mine.push_back(&record);
        size_t size =
            static_cast<size_t>(std::min(int_param(request, "pageSize", cache_page_size), cache_page_size));
        size_t start = std::min(page_start(request), mine.size());
        // The inner max turns a requested size of 0 into 1, so that the page moves forward.
        size_t end = std::min(mine.size(), start + std::max<size_t>(size, 1));
        json reply = json::object();
        if (end > start) {
            reply["cachedContents"] = json::array();
            for (size_t i = start; i < end; ++i) reply["cachedContents"].push_back(*mine[i]);
        }
        // The token is the index of the first item not sent. Five caches at two a page give the
        // tokens "2" and "4", and the last page has none. Since it is a position, deleting a cache
        // between pages shifts what follows.
        if (end < mine.size()) reply["nextPageToken"] = std::to_string(end);
        return Reply::json(reply);
    }
    if (id.empty()) return error_reply(405, "INVALID_ARGUMENT", "Method not allowed.");

    std::string name = parent + "/cachedContents/" + id;
    auto it = cache_store.find(name);
    if (it == cache_store.end())
        return error_reply(404, "NOT_FOUND", "Not found: cached content metadata for " + id + ".");
    if (request.method == "GET") return Reply::json(it->second);
    if (request.method == "DELETE") {
        cache_store.erase(it);
        return Reply::json(json::object());
    }
    if (request.method == "PATCH") {
        json body = request.json();
        std::string ttl = body.is_object() ? body.value("ttl", std::string()) : std::string();
        if (ttl.size() < 2 || ttl.back() != 's')
            return error_reply(400, "INVALID_ARGUMENT", "Invalid value at 'cached_content.ttl' (Duration).");
        // atoll stops at the trailing s, so "600s" gives 600. The new lifetime counts from now,
        // not from the previous expiry time.
        it->second["expireTime"] = rfc3339_after(std::atoll(ttl.c_str()));
        it->second["updateTime"] = rfc3339_after(0);
        return Reply::json(it->second);
    }
    return error_reply(405, "INVALID_ARGUMENT", "Method not allowed.");
}

Reply FakeVertex::models(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // The configured bound caps the size asked for, and the outer max lifts zero or negative
    // requests to 1: asking for 500 with a bound of 100 gives 100, asking for -1 gives 1.
    size_t size =
        static_cast<size_t>(std::max(1, std::min(int_param(request, "pageSize", 100), model_page_size)));
    size_t start = std::min(page_start(request), model_ids.size());
    size_t end = std::min(model_ids.size(), start + size);
    // A start at or past the end sends an empty publisherModels list, whereas caches leaves its
    // list field out.
    json list = json::array();
    for (size_t i = start; i < end; ++i)
        list.push_back({{"name", "publishers/google/models/" + model_ids[i]},
                        {"versionId", "001"},
                        {"openSourceCategory", "PROPRIETARY"},
                        {"launchStage", "GA"}});
    json reply = {{"publisherModels", list}};
    // With the seven default models and a page size of 3, the pages start at 0, 3 and 6. The last
    // holds one model and carries no token, which tells the client to stop.
    if (end < model_ids.size()) reply["nextPageToken"] = std::to_string(end);
    return Reply::json(reply);
}

}  // namespace fakes
