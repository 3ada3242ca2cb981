#pragma once

#include "orvex_engine/agents/model_router.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace orvex {

// The router of an engine hub, replaceable while calls are under way (a
// settings save, a test). Each call takes the router current at its start and
// keeps it alive to its end, so a call in flight finishes where it began and
// the next call goes to the new one.
class ModelRouterHolder : public ModelRouter {
  public:
    // A null router stands for the offline real router.
    explicit ModelRouterHolder(std::shared_ptr<const ModelRouter> router = nullptr);

    ModelRouterHolder(const ModelRouterHolder&) = delete;
    ModelRouterHolder& operator=(const ModelRouterHolder&) = delete;

    // The router for a group of calls that must not change routers halfway
    // (a worker step's attempts).
    std::shared_ptr<const ModelRouter> current() const;
    // Installs the router for every later call; returns the one it replaced.
    std::shared_ptr<const ModelRouter> swap(std::shared_ptr<const ModelRouter> router);

    ModelReply generate(const std::string& model_name, const genai::Contents& contents,
                        const std::optional<genai::GenerateContentConfig>& config) const override;
    genai::Result<std::vector<genai::Embedding>> embed(const std::string& model_name,
                                                       const std::vector<std::string>& texts) const override;
    std::shared_ptr<const genai::VertexClient> cloud_client() const override;

  private:
    // A plain lock rather than an atomic shared_ptr: it is held only to copy
    // the pointer, never across a call.
    mutable std::mutex mutex;
    std::shared_ptr<const ModelRouter> router;
};

}  // namespace orvex
