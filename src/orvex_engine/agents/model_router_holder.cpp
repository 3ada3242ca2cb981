/*
 * Forwards model calls to a router that can be exchanged at any moment. Each forwarded call copies
 * the shared pointer under the lock and then runs without it, so a slow model call does not hold
 * up swap. Since or_offline replaces a null router on both ways in, current() can be dereferenced
 * unchecked.
 */
#include "orvex_engine/agents/model_router_holder.h"

namespace orvex {

namespace {

std::shared_ptr<const ModelRouter> or_offline(std::shared_ptr<const ModelRouter> router) {
    return router ? std::move(router) : std::make_shared<DefaultModelRouter>();
}

}  // namespace

ModelRouterHolder::ModelRouterHolder(std::shared_ptr<const ModelRouter> router)
    : router(or_offline(std::move(router))) {}

std::shared_ptr<const ModelRouter> ModelRouterHolder::current() const {
    std::lock_guard lock(mutex);
    return router;
}

std::shared_ptr<const ModelRouter> ModelRouterHolder::swap(std::shared_ptr<const ModelRouter> next) {
    next = or_offline(std::move(next));
    std::lock_guard lock(mutex);
    // After the exchange next holds the old router, which goes back to the caller and so is not
    // destroyed under the lock.
    router.swap(next);
    return next;
}

ModelReply ModelRouterHolder::generate(const std::string& model_name, const genai::Contents& contents,
                                       const std::optional<genai::GenerateContentConfig>& config) const {
    return current()->generate(model_name, contents, config);
}

genai::Result<std::vector<genai::Embedding>> ModelRouterHolder::embed(
    const std::string& model_name, const std::vector<std::string>& texts) const {
    return current()->embed(model_name, texts);
}

std::shared_ptr<const genai::VertexClient> ModelRouterHolder::cloud_client() const {
    return current()->cloud_client();
}

}  // namespace orvex
