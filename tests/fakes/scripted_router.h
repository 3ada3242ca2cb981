#pragma once

#include "orvex_engine/agents/model_router.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// A model router for tests of everything above the router: it records each
// request, answers from a script, and can hold calls until the test releases
// them. Unscripted generate calls answer "{label}: {prompt text}"; unscripted
// embeddings are a fixed vector derived from each text.
class ScriptedRouter : public orvex::ModelRouter {
  public:
    struct GenerateCall {
        std::string model;
        orvex::genai::Contents contents;
        std::optional<orvex::genai::GenerateContentConfig> config;
        // The thread that made the call.
        std::thread::id thread;

        // The text parts of all contents joined, or the single prompt text.
        std::string prompt_text() const {
            if (const auto* text = std::get_if<std::string>(&contents)) return *text;
            std::string out;
            for (const auto& content : std::get<std::vector<orvex::genai::Content>>(contents)) {
                for (const auto& part : content.parts) {
                    if (part.text) out += *part.text;
                }
            }
            return out;
        }
    };
    struct EmbedCall {
        std::string model;
        std::vector<std::string> texts;
    };

    explicit ScriptedRouter(std::string label = "scripted",
                            std::shared_ptr<const orvex::genai::VertexClient> cloud = nullptr)
        : label(std::move(label)), cloud(std::move(cloud)) {}

    // Answers of the next generate calls, in order.
    void push_reply(std::string text) {
        std::lock_guard lock(mutex);
        replies.push_back(orvex::ModelReply{std::move(text), false, {}});
    }
    // A cloud failure with this description.
    void push_failure(std::string error) {
        std::lock_guard lock(mutex);
        replies.push_back(orvex::ModelReply{std::nullopt, true, std::move(error)});
    }
    void push_embedding_failure(std::string error) {
        std::lock_guard lock(mutex);
        embedding_failures.push_back(std::move(error));
    }

    // Generate calls from now on wait, after being recorded, until release().
    void hold() {
        std::lock_guard lock(mutex);
        held = true;
    }
    void release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    // Waits until at least n generate calls have arrived (held or not).
    void wait_for_calls(size_t n) const {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return generate_log.size() >= n; });
    }

    std::vector<GenerateCall> generate_calls() const {
        std::lock_guard lock(mutex);
        return generate_log;
    }
    std::vector<EmbedCall> embed_calls() const {
        std::lock_guard lock(mutex);
        return embed_log;
    }

    orvex::ModelReply generate(
        const std::string& model_name, const orvex::genai::Contents& contents,
        const std::optional<orvex::genai::GenerateContentConfig>& config) const override {
        std::unique_lock lock(mutex);
        generate_log.push_back(GenerateCall{model_name, contents, config, std::this_thread::get_id()});
        const std::string prompt = generate_log.back().prompt_text();
        changed.notify_all();
        changed.wait(lock, [&] { return !held; });
        if (!replies.empty()) {
            auto reply = std::move(replies.front());
            replies.pop_front();
            return reply;
        }
        return orvex::ModelReply{label + ": " + prompt, false, {}};
    }

    orvex::genai::Result<std::vector<orvex::genai::Embedding>> embed(
        const std::string& model_name, const std::vector<std::string>& texts) const override {
        std::lock_guard lock(mutex);
        embed_log.push_back(EmbedCall{model_name, texts});
        if (!embedding_failures.empty()) {
            auto error = std::move(embedding_failures.front());
            embedding_failures.pop_front();
            return orvex::genai::Result<std::vector<orvex::genai::Embedding>>::failure(std::move(error));
        }
        std::vector<orvex::genai::Embedding> out;
        for (const auto& text : texts) out.push_back(embedding_of(text));
        return orvex::genai::Result<std::vector<orvex::genai::Embedding>>::success(std::move(out));
    }

    std::shared_ptr<const orvex::genai::VertexClient> cloud_client() const override { return cloud; }

    // Four values from the text's bytes: equal texts get equal vectors.
    static orvex::genai::Embedding embedding_of(const std::string& text) {
        orvex::genai::Embedding e{std::vector<float>(4, 0.0f)};
        for (size_t i = 0; i < text.size(); ++i)
            e.values[i % 4] += static_cast<unsigned char>(text[i]) / 255.0f;
        return e;
    }

    const std::string label;

  private:
    const std::shared_ptr<const orvex::genai::VertexClient> cloud;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool held = false;
    mutable std::deque<orvex::ModelReply> replies;
    mutable std::deque<std::string> embedding_failures;
    mutable std::vector<GenerateCall> generate_log;
    mutable std::vector<EmbedCall> embed_log;
};

// A cloud client that no call reaches (port 9 on loopback): for a scripted
// router that must look signed in to code that asks whether a cloud client exists.
inline std::shared_ptr<const orvex::genai::VertexClient> unreachable_cloud_client() {
    orvex::genai::VertexClientOptions options;
    options.project_id = "proj";
    options.location = "us-east1";
    options.base_url = "http://127.0.0.1:9/";
    return std::make_shared<orvex::genai::VertexClient>(options);
}

}  // namespace fakes
