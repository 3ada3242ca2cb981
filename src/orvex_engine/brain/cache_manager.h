#pragma once

#include "orvex_engine/agents/vertex_client.h"
#include "orvex_engine/cabinet/source_list.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

inline constexpr int DEFAULT_CACHE_TTL_MINUTES = 60;

// Vertex AI context caches made on the hub's client, remembered by content so
// that repeated runs over the same sources reuse one cache.
class CacheManager {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    struct CacheRecord {
        std::string name;  // the server's resource name
        std::chrono::steady_clock::time_point expires;
    };

    // The client for each server call, asked at the call: the hub's router can
    // be replaced, and its caches live on the client of the router now current.
    using ClientSource = std::function<std::shared_ptr<const genai::VertexClient>()>;

    // An empty clock takes the steady clock.
    explicit CacheManager(std::shared_ptr<const genai::VertexClient> client, Clock clock = {});
    explicit CacheManager(ClientSource client_source, Clock clock = {});

    // The server's caches; empty on failure.
    std::vector<genai::CachedContent> list_remote_caches() const;
    // True when the server still has the cache.
    bool check_cache_validity(const std::string& name);
    bool delete_cache(const std::string& name);
    // Resource name of a cache holding the sources for that model, remembered
    // or newly created; std::nullopt on failure.
    std::optional<std::string> get_or_create_cache(const SourceList& files_data,
                                                   const std::string& model_name,
                                                   int ttl_minutes = DEFAULT_CACHE_TTL_MINUTES);

    // MD5 (32 hex digits) of the contents in the order of their keys sorted;
    // the keys themselves are not hashed.
    static std::string content_hash(const SourceList& files_data);
    // The cached text: "\n\n--- FILE: {key} ---\n{content}" per source in order.
    static std::string cache_text(const SourceList& files_data);
    static std::string display_name(const std::string& hash) { return "Drevant_" + hash.substr(0, 8); }

    size_t memo_size() const;

    std::shared_ptr<const genai::VertexClient> client() const { return client_source(); }

  private:
    // A cache is bound to the model it was made for, so the memo is keyed by
    // (content hash, model).
    using MemoKey = std::pair<std::string, std::string>;

    void forget_name(const std::string& name);

    ClientSource client_source;
    Clock clock;
    mutable std::mutex mutex;
    std::map<MemoKey, CacheRecord> active_caches;
    // The client the memo's caches were made on; another client (a new
    // project or sign-in) cannot reach them, so the memo starts over.
    std::shared_ptr<const genai::VertexClient> memo_client;
};

}  // namespace orvex
