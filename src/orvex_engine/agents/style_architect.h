#pragma once

#include "orvex_engine/agents/model_router.h"
#include "support/json_io.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

// Learns a writing persona from sample texts with one model call and keeps it
// in the profile file "style_profile.json".
class StyleArchitect {
  public:
    // Samples beyond this many are left out of the prompt.
    static constexpr size_t MAX_SAMPLES = 20;

    // No router: the offline router. The model is the current generative model
    // at this moment; later changes reach only a profiler made afterwards.
    explicit StyleArchitect(std::shared_ptr<const ModelRouter> router = nullptr);

    StyleArchitect(const StyleArchitect&) = delete;
    StyleArchitect& operator=(const StyleArchitect&) = delete;

    // The learned profile (the reply object as it came), also written to the
    // profile file; nullopt on any failure, the file then left as it was
    // unless the write itself failed.
    std::optional<support::json> decompose_style(const std::vector<std::string>& email_samples);

    const std::string& model_name() const { return model; }
    std::optional<support::json> current_profile() const;

    static std::string style_prompt(const std::vector<std::string>& email_samples);

  private:
    const std::shared_ptr<const ModelRouter> router;
    const std::string model;
    mutable std::mutex mutex;
    std::optional<support::json> profile;
};

}  // namespace orvex
