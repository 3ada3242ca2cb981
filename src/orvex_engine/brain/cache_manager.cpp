/*
 * Creates, finds and deletes context caches through a client fetched anew for each operation, and
 * keeps a local memo of the caches it made. A creation request hashes the contents, looks in the
 * memo under the mutex, and goes to the server only when no unexpired entry is found. Checks and
 * deletions go straight to the server and then drop memo entries whose cache is gone. Server calls
 * run without the mutex, so a slow reply does not block other users of the memo. Failures come
 * back as empty, false or nullopt results instead of exceptions thrown here.
 */
#include "orvex_engine/brain/cache_manager.h"

#include "support/hash.h"
#include "support/log.h"

#include <algorithm>

namespace orvex {

namespace {

const char* NO_CLIENT_ERROR = "No cloud model client (offline mode).";

// The service's answer for a cache that no longer exists.
bool is_not_found(const std::string& error) {
    // Searching backwards from position 0 can match only at the very start, so a 404 later in the
    // message does not count.
    return error.rfind("404 ", 0) == 0;
}

}  // namespace

CacheManager::CacheManager(std::shared_ptr<const genai::VertexClient> client, Clock clock)
    : CacheManager(ClientSource([client = std::move(client)] { return client; }), std::move(clock)) {}

// An empty source becomes one that returns null, so later calls take the offline path instead of
// throwing std::bad_function_call.
CacheManager::CacheManager(ClientSource client_source, Clock clock)
    : client_source(client_source ? std::move(client_source) : ClientSource([] { return nullptr; })),
      clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

std::string CacheManager::content_hash(const SourceList& files_data) {
    std::vector<const std::pair<std::string, std::string>*> sorted;
    sorted.reserve(files_data.size());
    for (const auto& source : files_data) sorted.push_back(&source);
    // The sort makes the hash independent of the caller's order; being stable, it leaves entries
    // with equal keys in their given order.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string joined;
    for (const auto* source : sorted) joined += source->second;
    return support::md5_hex(joined);
}

std::string CacheManager::cache_text(const SourceList& files_data) {
    std::string text;
    for (const auto& [key, content] : files_data) text += "\n\n--- FILE: " + key + " ---\n" + content;
    return text;
}

size_t CacheManager::memo_size() const {
    std::lock_guard lock(mutex);
    return active_caches.size();
}

void CacheManager::forget_name(const std::string& name) {
    std::lock_guard lock(mutex);
    // The memo is keyed by hash and model, not by server name, so the whole map is scanned.
    std::erase_if(active_caches, [&](const auto& entry) { return entry.second.name == name; });
}

std::vector<genai::CachedContent> CacheManager::list_remote_caches() const {
    const auto client = client_source();
    if (!client) {
        support::log_line(std::string("[Cache List Error] ") + NO_CLIENT_ERROR);
        return {};
    }
    auto listed = client->list_caches();
    if (!listed) {
        support::log_line("[Cache List Error] " + listed.error);
        return {};
    }
    return std::move(*listed);
}

bool CacheManager::check_cache_validity(const std::string& name) {
    const auto client = client_source();
    if (!client) return false;
    auto found = client->get_cache(name);
    // A cache the server no longer has must not be handed out again from the
    // memo: the executor re-creates its cache right after a failed check.
    if (!found && is_not_found(found.error)) forget_name(name);
    return found.ok();
}

bool CacheManager::delete_cache(const std::string& name) {
    const auto client = client_source();
    if (!client) {
        support::log_line(std::string("[Cache Delete Error] ") + NO_CLIENT_ERROR);
        return false;
    }
    auto done = client->delete_cache(name);
    if (!done) {
        support::log_line("[Cache Delete Error] " + done.error);
        // A cache that is already gone is still reported as a failed deletion, but its memo entry
        // goes. After other errors the entry stays, since the cache may still exist.
        if (is_not_found(done.error)) forget_name(name);
        return false;
    }
    forget_name(name);
    return true;
}

std::optional<std::string> CacheManager::get_or_create_cache(const SourceList& files_data,
                                                             const std::string& model_name, int ttl_minutes) {
    const std::string hash = content_hash(files_data);
    const MemoKey key{hash, model_name};
    // Fetched once, so that the memo lookup, the creation and the final store all concern the same
    // client even if the source switches in between.
    const auto client = client_source();
    {
        std::lock_guard lock(mutex);
        // Going offline counts as a change too: a null client empties the memo, so no remembered
        // name is returned without a client.
        if (client != memo_client) {
            active_caches.clear();
            memo_client = client;
        }
        auto it = active_caches.find(key);
        if (it != active_caches.end()) {
            if (it->second.expires > clock()) {
                support::log_line("[Cache] Using existing local ref: " + it->second.name);
                return it->second.name;
            }
            active_caches.erase(it);
        }
    }

    support::log_line("[Cache] Creating new Context Cache for " + std::to_string(files_data.size()) +
                      " files...");
    if (!client) {
        support::log_line(std::string("[Cache Creation Error] ") + NO_CLIENT_ERROR);
        return std::nullopt;
    }
    genai::Content content;
    content.role = "user";
    content.parts.push_back(genai::Part::from_text(cache_text(files_data)));
    // Widened before multiplying, so a large minute count cannot overflow int; 60 minutes give
    // 3600 seconds.
    const long long ttl_seconds = static_cast<long long>(ttl_minutes) * 60;
    auto created = client->create_cache(model_name, {content}, display_name(hash), ttl_seconds);
    if (!created) {
        support::log_line("[Cache Creation Error] " + created.error);
        return std::nullopt;
    }
    CacheRecord record{created->name, clock() + std::chrono::seconds(ttl_seconds)};
    {
        std::lock_guard lock(mutex);
        // Made on a client that was replaced meanwhile: not for the memo.
        if (client == memo_client) active_caches[key] = record;
    }
    return record.name;
}

}  // namespace orvex
