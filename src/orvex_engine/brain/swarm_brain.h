#pragma once

#include "orvex_engine/agents/model_router_holder.h"
#include "orvex_engine/agents/vertex_client.h"
#include "orvex_engine/agents/worker_host.h"
#include "orvex_engine/brain/cache_manager.h"
#include "orvex_engine/brain/retrieval_index.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/cabinet/source_list.h"
#include "orvex_engine/node_id.h"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// The engine hub: the model router, the file cabinet, the memo of retrieval
// indexes and the context-cache manager that every window and run shares.
// Every member is safe to use from any thread.
// No cloud client: a hub made with it works offline. Names the client
// constructor where a plain nullptr would fit either constructor.
inline const std::shared_ptr<const genai::VertexClient> OFFLINE_CLIENT;

class SwarmBrain : public WorkerHost {
  public:
    // The real router over this client. No client means offline: only local
    // models can answer, and every embedding or cache call fails when made.
    // The cabinet is the workspace's, shared with it and with any hub built
    // later; none: a cabinet of its own.
    explicit SwarmBrain(std::shared_ptr<const genai::VertexClient> client = nullptr,
                        std::shared_ptr<genai::AccessTokenSource> credentials = nullptr,
                        std::shared_ptr<FileCabinet> cabinet = nullptr);
    // Any router (tests script one). Its cloud client, if any, takes the caches.
    explicit SwarmBrain(std::shared_ptr<const ModelRouter> router,
                        std::shared_ptr<genai::AccessTokenSource> credentials = nullptr,
                        std::shared_ptr<FileCabinet> cabinet = nullptr);

    // A hub whose client works on the current project and region with these
    // credentials (none: offline), over that cabinet (none: one of its own).
    static std::shared_ptr<SwarmBrain> from_credentials(std::shared_ptr<genai::AccessTokenSource> credentials,
                                                        std::shared_ptr<FileCabinet> cabinet = nullptr);

    SwarmBrain(const SwarmBrain&) = delete;
    SwarmBrain& operator=(const SwarmBrain&) = delete;

    // The index and passages over the sources, from the memo or built now;
    // std::nullopt when no passage could be embedded.
    std::optional<CompositeIndex> get_composite_embedding_index(
        const SourceList& sources_list, const ProgressCallback& progress_callback = {});
    // The k passages nearest to the query with their sources, or a bracketed marker text.
    std::string query_composite_data(const SourceList& sources_list, const std::string& query, int k = 5,
                                     const ProgressCallback& progress_callback = {});

    // The same for sources named by key: cabinet entries are neither copied
    // nor hashed while the memo holds their index (the cabinet keeps each
    // entry's digest until it changes). An entry gone meanwhile is left out.
    std::optional<CompositeIndex> get_source_index(const SourceRefs& sources,
                                                   const ProgressCallback& progress_callback = {});
    std::string query_sources(const SourceRefs& sources, const std::string& query, int k = 5,
                              const ProgressCallback& progress_callback = {});

    // Keeps an index built elsewhere for these sources, as a build would
    // (benchmarks and tools that bring their own embeddings).
    void adopt_index(const SourceList& sources_list, const CompositeIndex& built);

    // Context caches. `external_data` is the run's node results (node id ->
    // output text), consulted for "Node:{id}" keys.
    std::optional<std::string> create_deep_cache(const std::vector<std::string>& file_keys,
                                                 const std::string& model_name,
                                                 const NodeResults* external_data = nullptr);
    bool is_cache_valid(const std::string& name);
    std::vector<genai::CachedContent> list_caches() const;
    bool delete_cache(const std::string& name);

    size_t memo_size() const;

    // The cloud client of the router now current; nullptr when it has none.
    std::shared_ptr<const genai::VertexClient> cloud_client() const { return router.cloud_client(); }

    std::shared_ptr<const ModelRouter> step_router() const override { return router.current(); }
    bool is_cabinet_media(const std::string& path) const override {
        return file_cabinet.has_media_path(path);
    }

    const std::shared_ptr<genai::AccessTokenSource> credentials;
    // Every model call of the hub and of the steps built on it goes through
    // here; swap() takes effect with the next call.
    ModelRouterHolder router;
    const std::string embed_model_name;

  private:
    const std::shared_ptr<FileCabinet> cabinet_owner;  // declared before the reference to it

  public:
    FileCabinet& file_cabinet;
    CacheManager cache_manager;

  private:
    // The exact sources an index was built from: (key, SHA-256 of content) in
    // key order. Joining keys into one text would let different source sets
    // collide, and a changed source must not answer with its old passages.
    using MemoKey = std::vector<std::pair<std::string, std::string>>;
    static MemoKey memo_key(const SourceList& sources_list);
    std::optional<CompositeIndex> index_for(const MemoKey& key, const SourceList& sources_list,
                                            const ProgressCallback& progress_callback);
    // The query's embedding searched in the index, or a marker text.
    std::string search(const std::optional<CompositeIndex>& built, const std::string& query, int k) const;

    std::optional<CompositeIndex> build_index(const SourceList& sources_list,
                                              const ProgressCallback& progress_callback) const;
    void store(const MemoKey& key, const CompositeIndex& built);

    struct MemoIndex {
        std::shared_ptr<const faiss::IndexFlatL2> index;
        std::shared_ptr<const std::vector<float>> norms;
    };

    mutable std::mutex memo_mutex;
    std::map<MemoKey, MemoIndex> vector_cache;
    std::map<MemoKey, std::shared_ptr<const std::vector<RetrievalChunk>>> doc_cache;
    // Builds under way, so that concurrent queries on one source set embed it once.
    std::map<MemoKey, std::shared_future<std::optional<CompositeIndex>>> building;
};

}  // namespace orvex
