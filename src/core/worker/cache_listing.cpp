/*
 * Builds the row, status and question texts for a list of context caches, from the cache data
 * alone and without keeping any state.
 */
#include "core/worker/cache_listing.h"

#include "support/text.h"

namespace core {

std::string cache_row_name(const orvex::genai::CachedContent& cache) {
    if (!cache.display_name.empty()) return cache.display_name;
    const size_t slash = cache.name.rfind('/');
    // A name without a slash is shown whole; "a/b/c" gives "c", and a name ending in a slash gives
    // an empty text.
    return slash == std::string::npos ? cache.name : cache.name.substr(slash + 1);
}

std::string cache_row_details(const orvex::genai::CachedContent& cache) {
    std::string details = "Model: " + cache.model;
    // Shown as the service wrote it; a blank value is no expiry.
    if (!support::text::strip(cache.expire_time).empty()) details += " | Expires: " + cache.expire_time;
    return details;
}

std::string caches_found_text(size_t count) {
    return "Found " + std::to_string(count) + " active cache(s).";
}

std::string cache_delete_question(const std::string& name) {
    return "Delete cache resource?\n" + name;
}

}  // namespace core
