/*
 * Answers the HTTP calls of an Ollama client from memory, with the model list, the answers and the
 * delay chosen by the test. start registers handlers that read the shared state when a request
 * comes in, so the setters can change the behaviour between requests. generate checks the body and
 * the model first and only then takes a queued answer or echoes the prompt. One non-recursive
 * mutex guards that state, so code that holds it must not call another method that locks it.
 */
#include "fakes/fake_ollama.h"

#include <algorithm>

namespace fakes {

using support::json;

FakeOllama::FakeOllama() = default;

FakeOllama::~FakeOllama() {
    server.stop();
}

bool FakeOllama::start() {
    // One handler serves both GET paths and compares the full path itself, so a path it is handed
    // but does not know ends in the 404 below.
    server.route("GET", "/", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex);
        if (request.path == "/") {
            Reply reply = Reply::text("Ollama is running");
            reply.delay_ms = delay_ms;
            return reply;
        }
        if (request.path == "/api/tags") {
            Reply reply = Reply::json({{"models", tags}});
            reply.delay_ms = delay_ms;
            return reply;
        }
        return Reply::text("404 page not found", 404);
    });
    server.route("POST", "/api/generate",
                 [this](const RecordedRequest& request) { return generate(request); });
    server.set_default_reply(Reply::text("404 page not found", 404));
    return server.start();
}

void FakeOllama::set_models(std::vector<std::string> names) {
    std::lock_guard lock(mutex);
    tags = json::array();
    for (const auto& name : names) {
        tags.push_back({{"name", name},
                        {"model", name},
                        {"modified_at", "2025-10-03T23:34:03.409490317-07:00"},
                        {"size", 3825819519LL},
                        {"digest", "fe938a131f40e6f6d40083c9f0f430a515233eb2edaa6d72eb85c50d64f2300e"},
                        {"details",
                         {{"parent_model", ""},
                          {"format", "gguf"},
                          {"family", "llama"},
                          {"families", json::array({"llama"})},
                          {"parameter_size", "7B"},
                          {"quantization_level", "Q4_0"}}}});
    }
    // The names are moved only after the loop has read them. tags and installed change under the
    // same lock, so no request sees a new list with old permissions.
    installed = std::move(names);
}

void FakeOllama::set_tags(json models) {
    std::lock_guard lock(mutex);
    std::vector<std::string> names;
    // A value that is not an array leaves names empty, yet installed is still set below, so
    // generate then refuses every model.
    if (models.is_array()) {
        for (const auto& entry : models) {
            if (!entry.is_object()) continue;
            // "name" wins over "model", and the break makes an entry count once even if it has
            // both.
            for (const char* key : {"name", "model"}) {
                if (entry.contains(key) && entry[key].is_string() && !entry[key].get<std::string>().empty()) {
                    names.push_back(entry[key].get<std::string>());
                    break;
                }
            }
        }
    }
    tags = std::move(models);
    installed = std::move(names);
}

void FakeOllama::push_reply(std::string response) {
    std::lock_guard lock(mutex);
    replies.push_back(std::move(response));
}

void FakeOllama::set_delay_ms(int value) {
    std::lock_guard lock(mutex);
    delay_ms = value;
}

Reply FakeOllama::generate(const RecordedRequest& request) {
    std::lock_guard lock(mutex);
    // The returns below go through finish, so errors are delayed like answers. It reads delay_ms
    // under the lock taken above.
    auto finish = [&](Reply reply) {
        reply.delay_ms = delay_ms;
        return reply;
    };
    if (request.body.empty()) return finish(Reply::json({{"error", "missing request body"}}, 400));
    json body = request.json();
    if (!body.is_object()) return finish(Reply::json({{"error", "invalid character in request body"}}, 400));
    std::string model =
        body.contains("model") && body["model"].is_string() ? body["model"].get<std::string>() : "";
    if (model.empty()) return finish(Reply::json({{"error", "model is required"}}, 400));
    // An unset installed accepts any model name, while a set but empty list accepts none.
    if (installed && std::find(installed->begin(), installed->end(), model) == installed->end())
        return finish(Reply::json({{"error", "model '" + model + "' not found"}}, 404));

    std::string prompt =
        body.contains("prompt") && body["prompt"].is_string() ? body["prompt"].get<std::string>() : "";
    std::string answer;
    // The queue is touched only after the checks above, so a request refused with 400 or 404 does
    // not use up a scripted answer.
    if (!replies.empty()) {
        answer = std::move(replies.front());
        replies.pop_front();
    } else {
        answer = prompt.empty() ? std::string() : "echo: " + prompt;
    }
    // Only an explicit boolean false turns streaming off; a missing or non-boolean "stream" still
    // streams.
    bool streamed = !(body.contains("stream") && body["stream"].is_boolean() && !body["stream"].get<bool>());
    if (streamed) {
        std::string lines =
            support::dump_json(json{{"model", model}, {"response", answer}, {"done", false}}) + "\n" +
            support::dump_json(json{{"model", model}, {"response", ""}, {"done", true}}) + "\n";
        return finish(Reply::text(lines, 200, "application/x-ndjson"));
    }
    // The counts round bytes up to blocks of four: a 5-byte prompt gives (5 + 3) / 4 = 2, an empty
    // one 0.
    return finish(Reply::json({{"model", model},
                               {"created_at", "2025-06-01T10:00:00.000000Z"},
                               {"response", answer},
                               {"done", true},
                               {"done_reason", prompt.empty() ? "load" : "stop"},
                               {"prompt_eval_count", static_cast<long long>(prompt.size() + 3) / 4},
                               {"eval_count", static_cast<long long>(answer.size() + 3) / 4}}));
}

}  // namespace fakes
