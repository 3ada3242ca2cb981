#pragma once

#include <memory>
#include <string>
#include <vector>

namespace orvex {

// The settings the engine reads at the moment of each call. The application's
// settings store installs its own view at start; without one, the built-in
// defaults stand (bare engine tests install a fixed one).
class EngineSettings {
  public:
    virtual ~EngineSettings() = default;
    virtual std::string ollama_base_url() const = 0;
    virtual std::string global_style_instruction() const = 0;
    virtual std::string gcp_project_id() const = 0;
    virtual std::string gcp_location() const = 0;
    virtual std::string embedding_model() const = 0;
    virtual int cache_ttl_minutes() const = 0;
    // The visible model list, in its order.
    virtual std::vector<std::string> model_options() const { return {}; }
    virtual std::string current_generative_model() const { return {}; }
    // Whether the sign-in holds cloud credentials (false: offline mode).
    virtual bool cloud_credentials() const { return true; }
    // Where the learned writing profile is written; empty: it is kept in memory only.
    virtual std::string style_profile_file() const { return {}; }
};

// Fixed values, for tests and as the default.
class StaticEngineSettings : public EngineSettings {
  public:
    std::string ollama_url = "http://127.0.0.1:11434";
    std::string style_instruction;
    std::string project_id = "drevant";
    std::string location = "us-east1";
    std::string embedding = "text-embedding-004";
    int cache_ttl = 60;
    std::vector<std::string> models;
    std::string generative_model;
    std::string style_profile;
    bool credentials = true;

    std::string ollama_base_url() const override { return ollama_url; }
    std::string global_style_instruction() const override { return style_instruction; }
    std::string gcp_project_id() const override { return project_id; }
    std::string gcp_location() const override { return location; }
    std::string embedding_model() const override { return embedding; }
    int cache_ttl_minutes() const override { return cache_ttl; }
    std::vector<std::string> model_options() const override { return models; }
    std::string current_generative_model() const override { return generative_model; }
    std::string style_profile_file() const override { return style_profile; }
    bool cloud_credentials() const override { return credentials; }
};

// Process-wide view; thread-safe to read and to replace.
std::shared_ptr<const EngineSettings> engine_settings();
void set_engine_settings(std::shared_ptr<const EngineSettings> settings);

}  // namespace orvex
