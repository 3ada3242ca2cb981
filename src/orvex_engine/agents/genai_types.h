#pragma once

#include "support/json_io.h"

#include <optional>
#include <string>
#include <variant>
#include <vector>

// Request and reply types of the Vertex AI generative service, shaped like
// Google's Gen AI client so that callers build contents the same way.
namespace orvex::genai {

struct Part {
    std::optional<std::string> text;
    std::string mime_type;  // inline data only
    std::string data;       // raw bytes of inline data

    static Part from_text(std::string t) { return Part{std::move(t), {}, {}}; }
    static Part from_bytes(std::string bytes, std::string mime) {
        return Part{std::nullopt, std::move(mime), std::move(bytes)};
    }
    bool is_inline() const { return !text.has_value(); }
};

struct Content {
    std::string role = "user";  // "user" or "model"
    std::vector<Part> parts;
};

// A prompt given as one text, or as a list of turns.
using Contents = std::variant<std::string, std::vector<Content>>;

struct Tool {
    bool google_search = false;
};

struct SafetySetting {
    std::string category;
    std::string threshold;
};

using SystemInstruction = std::variant<std::string, Content>;

struct GenerateContentConfig {
    std::optional<SystemInstruction> system_instruction;
    std::optional<std::vector<Tool>> tools;
    std::optional<std::vector<SafetySetting>> safety_settings;
    std::optional<std::string> cached_content;
};

struct UsageMetadata {
    long long prompt_token_count = 0;
    long long candidates_token_count = 0;
    long long total_token_count = 0;
    long long cached_content_token_count = 0;
};

struct GenerateContentResponse {
    // Absent when the reply holds no text (blocked prompt or answer, no candidate).
    std::optional<std::string> text;
    std::string finish_reason;  // of the first candidate, "" when none
    std::string block_reason;   // promptFeedback.blockReason, "" when none
    UsageMetadata usage;
    support::json raw;
};

struct Embedding {
    std::vector<float> values;
};

struct CachedContent {
    std::string name;
    std::string display_name;
    std::string model;
    std::string expire_time;
};

struct Model {
    std::string name;  // resource path, "publishers/google/models/{id}"
};

// Text of a system instruction given either way (parts joined with nothing between).
std::string system_instruction_text(const SystemInstruction& instruction);

}  // namespace orvex::genai
