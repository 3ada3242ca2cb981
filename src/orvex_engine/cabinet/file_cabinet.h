#pragma once

#include "support/signal.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvex {

// The map from file_key to ContentString, changed by runs, imports and
// refreshes while windows read it; every access takes the cabinet's lock.
// Keys keep their insertion order, as the workspace file stores them.
class FileCabinet {
  public:
    FileCabinet() = default;
    FileCabinet(const FileCabinet&) = delete;
    FileCabinet& operator=(const FileCabinet&) = delete;

    // The keys whose entries were added, replaced, removed or renamed (both
    // names), after each change, on the changing thread and outside the lock.
    // A whole-map change (replace_all, clear) names every key before and after.
    support::Signal<const std::vector<std::string>&> changed;

    std::optional<std::string> get(const std::string& key) const;
    // The entry's content without a copy: the text handed out never changes (a
    // change of the entry gives the entry a new text); null without the entry.
    std::shared_ptr<const std::string> shared(const std::string& key) const;
    bool contains(const std::string& key) const;
    void set(const std::string& key, std::string content);
    bool erase(const std::string& key);
    // Gives an entry a new key in its place; false when `from` is missing or
    // `to` is taken by another entry.
    bool rename(const std::string& from, const std::string& to);
    // Replaces the whole map at once (workspace load); a repeated key keeps
    // its first place and its last value.
    void replace_all(std::vector<std::pair<std::string, std::string>> new_entries);
    // Empties the cabinet and forgets the refused media paths.
    void clear();
    // Several changes as one: fn runs under the cabinet's lock with an editor
    // of the entries, and `changed` is sent once afterwards with every key it
    // touched, so no reader sees the cabinet half-way (a move of many keys).
    // fn must not call the cabinet itself.
    class Editor {
      public:
        bool contains(const std::string& key) const;
        // The entry's content; null without it. Valid until the next change.
        const std::string* find(const std::string& key) const;
        // A new key joins the end, as set does.
        void set(const std::string& key, std::string content);
        bool erase(const std::string& key);
        // The keys in their order.
        std::vector<std::string> keys() const;

      private:
        friend class FileCabinet;
        explicit Editor(FileCabinet& cabinet) : cabinet(cabinet) {}
        FileCabinet& cabinet;
        std::vector<bool> removed;
        bool any_removed = false;
        std::vector<std::string> touched;
    };
    void edit(const std::function<void(Editor&)>& fn);

    size_t size() const;
    std::vector<std::string> keys() const;
    std::vector<std::pair<std::string, std::string>> snapshot() const;
    // Reading without a copy: fn runs under the cabinet's lock, with every
    // entry in order (read_each) or with one entry's content (read: false
    // without the entry). fn must not call the cabinet nor keep the reference.
    void read_each(const std::function<void(const std::string& key, const std::string& content)>& fn) const;
    bool read(const std::string& key, const std::function<void(const std::string& content)>& fn) const;

    // The entry's size in bytes; none without it.
    std::optional<size_t> content_size(const std::string& key) const;
    // The SHA-256 (hex) of the entry's content: worked out at the first ask
    // after each change of the entry and kept until the next. None without it.
    std::optional<std::string> digest(const std::string& key) const;
    // Content and digest read together; none without the entry.
    std::optional<std::pair<std::string, std::string>> get_with_digest(const std::string& key) const;
    // How many digests were worked out so far (tests).
    size_t digests_computed() const { return digest_count.load(); }

    // True when some entry is a media entry whose path attribute is exactly
    // `path`, and that path was not refused.
    bool has_media_path(const std::string& path) const;

    // Media paths that came with a loaded project and that the user did not
    // allow to be read: their entries stay, but no step reads the files.
    void set_refused_media_paths(std::set<std::string> paths);
    std::set<std::string> refused_media_paths() const;

    // The path of a media entry's content (the first SourceMedia element of a
    // text that starts with one); none for every other content.
    static std::optional<std::string> media_path_of(const std::string& content);

  private:
    const std::string& digest_locked(const std::string& key, const std::string& content) const;
    void emit_changed(std::vector<std::string> keys) const;

    using Text = std::shared_ptr<const std::string>;
    static Text text_of(std::string content) {
        return std::make_shared<const std::string>(std::move(content));
    }

    mutable std::mutex mutex;
    // Each text is shared with those that asked for it (shared) and replaced, never changed.
    std::vector<std::pair<std::string, Text>> entries;
    std::map<std::string, size_t> index;
    std::set<std::string> refused_media;
    // Digests of unchanged entries by key; a change of an entry drops its digest.
    mutable std::map<std::string, std::string> digests;
    mutable std::atomic<size_t> digest_count{0};
};

}  // namespace orvex
