#pragma once

#include "orvex_engine/agents/genai_types.h"

#include <string>

// The texts of the context-cache manager window, without widgets.
namespace core {

inline constexpr const char* CACHE_MANAGER_TITLE = "Deep Cache Manager";
inline constexpr const char* CACHE_MANAGER_HEADING = "\U0001F9E0 Cloud Context Caches";
inline constexpr const char* CACHE_STATUS_FIRST = "Fetching active caches from Google Cloud...";
inline constexpr const char* CACHE_STATUS_FETCHING = "Fetching active caches...";
inline constexpr const char* CACHE_STATUS_DELETING = "Deleting cache...";
inline constexpr const char* CACHE_LIST_EMPTY = "No active context caches found.";
inline constexpr const char* CACHE_REFRESH_BUTTON = "Refresh List";
inline constexpr const char* CACHE_DELETE_BUTTON = "\U0001F5D1 Delete";
inline constexpr const char* CACHE_CONFIRM_TITLE = "Confirm Delete";
inline constexpr const char* CACHE_DELETED_TITLE = "Success";
inline constexpr const char* CACHE_DELETED_TEXT = "Cache deleted.";
inline constexpr const char* CACHE_DELETE_FAILED_TITLE = "Error";
inline constexpr const char* CACHE_DELETE_FAILED_TEXT = "Failed to delete cache. See console.";

// The display name; without one, the id (the resource name's last segment).
std::string cache_row_name(const orvex::genai::CachedContent& cache);
// "Model: {model} | Expires: {expiry}", or "Model: {model}" without an expiry.
std::string cache_row_details(const orvex::genai::CachedContent& cache);
// "Found {count} active cache(s)."
std::string caches_found_text(size_t count);
// "Delete cache resource?\n{name}"
std::string cache_delete_question(const std::string& name);

}  // namespace core
