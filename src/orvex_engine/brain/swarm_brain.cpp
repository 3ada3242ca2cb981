/*
 * Answers questions over a set of sources by embedding their passages, indexing them and
 * searching, and prepares context caches from the same kinds of sources. Sources are reduced to a
 * sorted key of names and content digests, which selects a remembered index or starts a build. The
 * two memo maps and the table of builds under way share one mutex, which is released while
 * embeddings are computed. Threads asking for a key that is already being built wait for that
 * build's result. Query failures are returned as marked texts, and cache requests are passed on to
 * the cache manager.
 */
#include "orvex_engine/brain/swarm_brain.h"

#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/engine_settings.h"
#include "support/hash.h"
#include "support/log.h"
#include "support/text.h"

#include <faiss/IndexFlat.h>

#include <algorithm>
#include <climits>
#include <exception>

namespace orvex {

namespace {

const char* EMBEDDING_ERROR = "[SwarmBrain] Joint Embedding error: ";

// The whole number of a "Node:{id}[:...]" key, as Python's int() reads it
// (blanks around it and a sign allowed); std::nullopt when it is not one.
std::optional<long long> node_id_of(const std::string& key) {
    // Only the part between the first and second colon counts: "Node:12:extra" gives 12 and "Node:
    // -7" gives -7. The key must contain a colon, which the caller's prefix test ensures.
    size_t first = key.find(':');
    size_t next = key.find(':', first + 1);
    std::string text = support::text::strip(
        key.substr(first + 1, next == std::string::npos ? std::string::npos : next - first - 1));
    size_t pos = 0;
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        pos = 1;
    }
    // Nothing but blanks, or a sign alone, is not a number.
    if (pos == text.size()) return std::nullopt;
    // Once the value reaches LLONG_MAX / 10, further digits are still checked but no longer added.
    // Below that limit, times ten plus nine still fits, so the arithmetic cannot overflow.
    long long value = 0;
    for (; pos < text.size(); ++pos) {
        char c = text[pos];
        if (c < '0' || c > '9') return std::nullopt;
        // A number too large for any node id still counts as a number.
        if (value < LLONG_MAX / 10) value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

SwarmBrain::SwarmBrain(std::shared_ptr<const genai::VertexClient> client,
                       std::shared_ptr<genai::AccessTokenSource> credentials,
                       std::shared_ptr<FileCabinet> cabinet)
    : SwarmBrain(std::make_shared<DefaultModelRouter>(std::move(client)), std::move(credentials),
                 std::move(cabinet)) {}

// Without a cabinet an empty one is created, so the reference to it is valid in either case. The
// cache manager gets a callback rather than a client, so each of its operations asks the router
// for the client current at that moment.
SwarmBrain::SwarmBrain(std::shared_ptr<const ModelRouter> router,
                       std::shared_ptr<genai::AccessTokenSource> credentials,
                       std::shared_ptr<FileCabinet> cabinet)
    : credentials(std::move(credentials)),
      router(std::move(router)),
      embed_model_name(engine_settings()->embedding_model()),
      cabinet_owner(cabinet ? std::move(cabinet) : std::make_shared<FileCabinet>()),
      file_cabinet(*cabinet_owner),
      cache_manager([this] { return this->router.cloud_client(); }) {}

std::shared_ptr<SwarmBrain> SwarmBrain::from_credentials(
    std::shared_ptr<genai::AccessTokenSource> credentials, std::shared_ptr<FileCabinet> cabinet) {
    auto settings = engine_settings();
    genai::VertexClientOptions options;
    options.project_id = settings->gcp_project_id();
    options.location = settings->gcp_location();
    // Copied, not moved, because the client and the brain share this token source and it is handed
    // on again below.
    options.credentials = credentials;
    return std::make_shared<SwarmBrain>(std::make_shared<genai::VertexClient>(std::move(options)),
                                        std::move(credentials), std::move(cabinet));
}

SwarmBrain::MemoKey SwarmBrain::memo_key(const SourceList& sources_list) {
    MemoKey key;
    key.reserve(sources_list.size());
    for (const auto& [name, content] : sources_list) key.emplace_back(name, support::sha256_hex(content));
    // Sorting makes the key independent of source order, so the same sources listed differently
    // find the same index.
    std::sort(key.begin(), key.end());
    return key;
}

size_t SwarmBrain::memo_size() const {
    std::lock_guard lock(memo_mutex);
    return vector_cache.size();
}

// The caller must hold the memo mutex. Both maps are changed together under the same key, which is
// why lookups that find an index can fetch its passages with at().
void SwarmBrain::store(const MemoKey& key, const CompositeIndex& built) {
    // An index of the same keys over older contents can only answer stale
    // passages from now on; drop it so the memo keeps one index per key set.
    auto same_names = [&](const MemoKey& other) {
        // The lengths are compared too, so an index over sources a and b does not displace one
        // over a alone.
        return std::equal(other.begin(), other.end(), key.begin(), key.end(),
                          [](const auto& a, const auto& b) { return a.first == b.first; });
    };
    std::erase_if(vector_cache, [&](const auto& entry) { return same_names(entry.first); });
    std::erase_if(doc_cache, [&](const auto& entry) { return same_names(entry.first); });
    vector_cache[key] = MemoIndex{built.index, built.norms};
    doc_cache[key] = built.chunks;
}

void SwarmBrain::adopt_index(const SourceList& sources_list, const CompositeIndex& built) {
    // Hashing the contents can take time, so it is done before the lock is taken.
    const MemoKey key = memo_key(sources_list);
    std::lock_guard lock(memo_mutex);
    store(key, built);
}

std::optional<CompositeIndex> SwarmBrain::get_composite_embedding_index(
    const SourceList& sources_list, const ProgressCallback& progress_callback) {
    return index_for(memo_key(sources_list), sources_list, progress_callback);
}

// Looks up the memo with digests alone first, so a hit needs no cabinet texts. Only a miss reads
// the entries and goes on to a build. Sources that are neither inline nor in the cabinet are left
// out of both the key and the index.
std::optional<CompositeIndex> SwarmBrain::get_source_index(const SourceRefs& sources,
                                                           const ProgressCallback& progress_callback) {
    MemoKey key;
    key.reserve(sources.size());
    // The digests of the texts given inline, kept for a build below.
    std::vector<std::string> text_digests(sources.size());
    for (size_t i = 0; i < sources.size(); ++i) {
        const SourceRef& source = sources[i];
        if (source.text) {
            text_digests[i] = support::sha256_hex(*source.text);
            key.emplace_back(source.key, text_digests[i]);
        } else if (auto digest = file_cabinet.digest(source.key)) {
            key.emplace_back(source.key, std::move(*digest));
        }
    }
    std::sort(key.begin(), key.end());
    {
        std::lock_guard lock(memo_mutex);
        auto found = vector_cache.find(key);
        if (found != vector_cache.end())
            return CompositeIndex{found->second.index, doc_cache.at(key), found->second.norms};
    }
    // A build needs the texts. Each entry is read with its digest, so the
    // index is keyed by exactly what it was built from even when an entry
    // changed since the lookup above.
    SourceList sources_list;
    // The key is built again from the digests read together with the texts; the one used for the
    // lookup may be out of date by now.
    key.clear();
    for (size_t i = 0; i < sources.size(); ++i) {
        const SourceRef& source = sources[i];
        if (source.text) {
            sources_list.emplace_back(source.key, *source.text);
            // The inline digests are not needed after this pass, so they can be moved.
            key.emplace_back(source.key, std::move(text_digests[i]));
        } else if (auto entry = file_cabinet.get_with_digest(source.key)) {
            // The model sees the entry without its link lines; the digest stays the entry's.
            sources_list.emplace_back(source.key, ContentAnalyzer::without_link_lines(entry->first));
            key.emplace_back(source.key, std::move(entry->second));
        }
    }
    std::sort(key.begin(), key.end());
    return index_for(key, sources_list, progress_callback);
}

// Makes sure that one thread at a time builds the index for a given key. The first caller
// registers a shared future and builds; later callers with the same key wait on it and get the
// same result, without calls to their own progress callback.
std::optional<CompositeIndex> SwarmBrain::index_for(const MemoKey& key, const SourceList& sources_list,
                                                    const ProgressCallback& progress_callback) {
    std::promise<std::optional<CompositeIndex>> promise;
    std::shared_future<std::optional<CompositeIndex>> other_build;
    {
        std::lock_guard lock(memo_mutex);
        // The memo is checked under the same lock that registers a build, since another thread may
        // have finished this index after the caller's own lookup.
        auto found = vector_cache.find(key);
        if (found != vector_cache.end())
            return CompositeIndex{found->second.index, doc_cache.at(key), found->second.norms};
        auto under_way = building.find(key);
        if (under_way != building.end())
            other_build = under_way->second;
        else
            building.emplace(key, promise.get_future().share());
    }
    // The future is valid only when another thread is building. The wait takes place without the
    // lock, which the builder needs to store its result.
    if (other_build.valid()) {
        try {
            return other_build.get();
        } catch (const std::exception&) {
            return std::nullopt;  // that build never finished
        }
    }

    std::optional<CompositeIndex> built;
    // An exception must not leave this function here: the build would stay registered, and the
    // promise would be dropped without a value for the waiting threads.
    try {
        built = build_index(sources_list, progress_callback);
    } catch (const std::exception& e) {
        support::log_line(EMBEDDING_ERROR + std::string(e.what()));
    }
    {
        // Storing the index and removing the registration under one lock leaves no gap in which a
        // newcomer finds neither and builds again.
        std::lock_guard lock(memo_mutex);
        if (built) store(key, *built);
        building.erase(key);
    }
    // Waiters also receive a failed result. Since a failure is not stored, a later call for the
    // key starts a new build.
    promise.set_value(built);
    return built;
}

std::optional<CompositeIndex> SwarmBrain::build_index(const SourceList& sources_list,
                                                      const ProgressCallback& progress_callback) const {
    const auto chunks = chunk_sources(sources_list);
    // Rounds up so that a partly filled last batch counts: 11 passages in batches of 5 give (11 +
    // 4) / 5 = 3.
    const size_t batches = (chunks.size() + EMBED_BATCH_SIZE - 1) / EMBED_BATCH_SIZE;
    std::vector<RetrievalChunk> kept;
    std::vector<float> rows;
    size_t dimension = 0;

    for (size_t batch = 0; batch < batches; ++batch) {
        // A single batch reports nothing. Three batches report 0%, 33% and 66%, each before its
        // batch is sent.
        if (batches > 1 && progress_callback) progress_callback(embedding_progress_text(batch, batches));
        const size_t begin = batch * EMBED_BATCH_SIZE;
        const size_t end = std::min(chunks.size(), begin + EMBED_BATCH_SIZE);
        std::vector<std::string> texts;
        for (size_t i = begin; i < end; ++i) texts.push_back(chunks[i].text);

        auto embedded = router.embed(embed_model_name, texts);
        if (!embedded) {
            support::log_line(EMBEDDING_ERROR + embedded.error);
            // A failed batch costs only its own passages; the remaining batches can still form an
            // index.
            continue;
        }
        if (embedded->size() != texts.size()) {
            support::log_line(EMBEDDING_ERROR + std::to_string(embedded->size()) + " embeddings for " +
                              std::to_string(texts.size()) + " texts");
            continue;
        }
        // Vectors of another length than the index's would be read past their
        // end by FAISS; such a batch counts as failed.
        size_t expected = dimension ? dimension : embedded->front().values.size();
        auto odd = std::find_if(embedded->begin(), embedded->end(), [&](const genai::Embedding& e) {
            return e.values.empty() || e.values.size() != expected;
        });
        if (odd != embedded->end()) {
            support::log_line(EMBEDDING_ERROR + std::string("embedding of ") +
                              std::to_string(odd->values.size()) + " values where " +
                              std::to_string(expected) + " were expected");
            continue;
        }
        // Set only after the whole batch has passed, so a rejected batch cannot fix the dimension
        // for later ones.
        dimension = expected;
        for (size_t i = 0; i < embedded->size(); ++i) {
            const auto& values = (*embedded)[i].values;
            // The row and its passage are appended together, which keeps them aligned when earlier
            // batches were skipped. If batch 0 failed, row 0 belongs to chunks[5].
            rows.insert(rows.end(), values.begin(), values.end());
            kept.push_back(chunks[begin + i]);
        }
    }
    // Reached when there were no passages or when no batch succeeded.
    if (kept.empty()) return std::nullopt;

    std::string error;
    auto built = make_composite_index(dimension, rows, std::move(kept), &error);
    if (!built) support::log_line(EMBEDDING_ERROR + error);
    return built;
}

std::string SwarmBrain::query_composite_data(const SourceList& sources_list, const std::string& query, int k,
                                             const ProgressCallback& progress_callback) {
    return search(get_composite_embedding_index(sources_list, progress_callback), query, k);
}

std::string SwarmBrain::query_sources(const SourceRefs& sources, const std::string& query, int k,
                                      const ProgressCallback& progress_callback) {
    return search(get_source_index(sources, progress_callback), query, k);
}

// Reports a missing index, an embedding error or an exception as text, so callers get a string in
// each of these cases.
std::string SwarmBrain::search(const std::optional<CompositeIndex>& built, const std::string& query,
                               int k) const {
    if (!built) return RAG_INDEX_FAILED;
    try {
        // The query goes through the same model name as the passages, because distances mean
        // something only between vectors of one embedding space.
        auto embedded = router.embed(embed_model_name, {query});
        if (!embedded) return RAG_ERROR_PREFIX + embedded.error;
        if (embedded->empty()) return RAG_ERROR_PREFIX + std::string("no embedding for the query");
        return nearest_passages(*built, embedded->front().values, k);
    } catch (const std::exception& e) {
        return RAG_ERROR_PREFIX + std::string(e.what());
    }
}

// Collects the texts behind the keys in their given order and asks for one cache over them. A key
// that cannot be resolved is skipped, so the cache may cover fewer sources than were named.
std::optional<std::string> SwarmBrain::create_deep_cache(const std::vector<std::string>& file_keys,
                                                         const std::string& model_name,
                                                         const NodeResults* external_data) {
    if (is_local_model(model_name)) {
        support::log_line("[Deep Cache] Not supported for local models.");
        return std::nullopt;
    }
    SourceList sources;
    for (const auto& key : file_keys) {
        // The cabinet is asked first for each key, so an entry stored under a "Node:" key takes
        // precedence over a node result.
        if (auto entry = file_cabinet.get(key)) {
            sources.emplace_back(key, ContentAnalyzer::without_link_lines(*entry));
            continue;
        }
        // Other keys can refer only to node results, which need the prefix and a non-empty result
        // map.
        if (key.rfind("Node:", 0) != 0 || !external_data || external_data->empty()) continue;
        auto id = node_id_of(key);
        if (!id) {
            support::log_line("[Deep Cache] Failed to resolve node reference: " + key);
            continue;
        }
        auto result = external_data->find(*id);
        if (result != external_data->end()) sources.emplace_back(key, result->second);
    }
    // No cache is requested when nothing could be resolved.
    if (sources.empty()) return std::nullopt;
    // The lifetime is read from the settings at each call, but a remembered cache keeps the expiry
    // it was created with.
    return cache_manager.get_or_create_cache(sources, model_name, engine_settings()->cache_ttl_minutes());
}

bool SwarmBrain::is_cache_valid(const std::string& name) {
    // This can change the memo as well: a cache the server reports as not found is forgotten, so
    // the next request creates a new one.
    return cache_manager.check_cache_validity(name);
}

std::vector<genai::CachedContent> SwarmBrain::list_caches() const {
    return cache_manager.list_remote_caches();
}

bool SwarmBrain::delete_cache(const std::string& name) {
    return cache_manager.delete_cache(name);
}

}  // namespace orvex
