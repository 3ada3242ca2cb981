#pragma once

#include "core/base/colours.h"
#include "orvex_engine/entities/entity_model.h"
#include "support/json_io.h"
#include "support/signal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct stat;

namespace support {
class GuessedFileWrite;
class ThreadSet;
}  // namespace support

namespace core {

inline constexpr const char* ENTITY_NETWORKS_FILE = "entity_networks.json";

// DATA_DIR()/entity_networks.json, fixed at first use: a data folder chosen in
// the settings does not move it.
const std::string& ENTITY_NETWORKS_PATH();

inline constexpr std::array<const char*, 10> DEFAULT_TYPE_PALETTE{
    colours::ENTITY_TYPE_1, colours::ENTITY_TYPE_2, colours::ENTITY_TYPE_3, colours::ENTITY_TYPE_4,
    colours::ENTITY_TYPE_5, colours::ENTITY_TYPE_6, colours::ENTITY_TYPE_7, colours::ENTITY_TYPE_8,
    colours::ENTITY_TYPE_9, colours::ENTITY_TYPE_10};

struct CustomCalendar {
    std::string description;
    std::string generated_code;
    std::string label_extract_regex;
    bool use_llm_extract = false;
};

// Whether a stored network record is one the program can read: an object
// whose modelled members, where present, have their JSON kinds. Records that
// are not are kept as they are by every save.
bool readable_network(const support::json& record);

// The lock of every entity-network store: one for the process, re-entrant, held
// for every read and every read-modify-write of a store file and never during
// a model call or a layout.
std::recursive_mutex& entity_store_lock();

// The entity-network store: one JSON object file that holds the saved networks
// and the Entity Network tool's lasting settings. Every operation reads the
// whole file (a read is skipped while the file is the one this store last
// read or wrote) and every save rewrites it whole, atomically, with an indent
// of 2 and non-ASCII as \u escapes. Members and records the program does not
// model are written back as they were read. A read checks the whole file but
// builds trees of its networks only for the callers that look at them: a
// save of the settings copies the networks' texts (laid out anew where the
// file did not hold them in the store's layout), and the window's save or
// delete of one network and the refresh's read and save build trees of the
// networks they change only.
//
// A file that does not parse, or holds no object, reads as the defaults and is
// moved aside (NAME.corrupt-YYYYMMDD-HHMMSS, with a console line) before the
// next save writes; it is never written over. Saves return false with a text
// in *error when the file could not be written; the file is then as before.
//
// The "Load network" names, the type colours and the entity model, asked for
// while another thread holds the store (a save under way), are answered from
// what the store last read or wrote of them instead of waiting for it: the
// window thread draws and lists without waiting for a save.
class EntityNetworkStore {
  public:
    explicit EntityNetworkStore(std::string path);
    ~EntityNetworkStore();
    EntityNetworkStore(const EntityNetworkStore&) = delete;
    EntityNetworkStore& operator=(const EntityNetworkStore&) = delete;

    const std::string& path() const { return file_path; }

    // Holds the store lock for a sequence of reads and saves (read the
    // networks, change them, save them). Change notices of the saves made
    // meanwhile go out once the outermost hold ends.
    class Hold {
      public:
        explicit Hold(EntityNetworkStore& store);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

      private:
        EntityNetworkStore& store;
    };

    // ---- reads -----------------------------------------------------------------
    // The whole map, `networks`, `exclude_entities`, `rag_source_key` and
    // `type_colors` filled with their defaults when missing.
    support::json _load_entity_networks_data();
    // Every element of `networks` as stored (unreadable ones too); empty when
    // `networks` is no list.
    std::vector<support::json> _load_saved_networks();
    // The names of the readable networks, in stored order ("" for one without
    // a name): what the "Load network" list shows. Read from the networks'
    // texts, without trees of them.
    std::vector<std::string> _load_network_names();
    // A copy of one readable network: the one at `place` among the readable
    // ones when it is named `name`, else the first readable one of that name;
    // none when there is none. Only that network's tree is built.
    std::optional<support::json> _load_network_named(const std::string& name,
                                                     std::optional<size_t> place = std::nullopt);
    std::vector<std::string> _load_exclude_list();
    std::string _load_rag_source_key();
    std::map<std::string, std::string> _load_type_colors();
    std::optional<CustomCalendar> _load_custom_calendar();
    // The entity model in effect: the stored `entity_model` when its `types` is
    // a non-empty list of names (an empty prompt standing for the built-in
    // one), else the built-in model. Never fails.
    orvex::entities::EntityModel get_entity_model();

    // ---- saves -----------------------------------------------------------------
    // Replaces `networks` (and `exclude_entities` / `rag_source_key` when given).
    // Stored records that are not readable stay at their places; a stored
    // `networks` that is no list is not replaced (false).
    bool _save_networks_list(std::vector<support::json> networks,
                             const std::optional<std::vector<std::string>>& exclude = std::nullopt,
                             const std::optional<std::string>& rag_source_key = std::nullopt,
                             std::string* error = nullptr);
    bool _save_rag_source_key(const std::string& key, std::string* error = nullptr);
    bool _save_exclude_list(const std::vector<std::string>& names, std::string* error = nullptr);
    bool _save_type_colors(const std::map<std::string, std::string>& colors, std::string* error = nullptr);
    bool _save_custom_calendar(const std::string& description, const std::string& generated_code,
                               const std::string& label_extract_regex = "", bool use_llm_extract = false,
                               std::string* error = nullptr);
    bool _save_entity_model(const std::vector<std::string>& types, const std::string& classification_system,
                            const std::string& extract_system, std::string* error = nullptr);

    // The window's save of one network, and its delete, as
    // _save_networks_list of the readable networks less those named `name`
    // and plus `record` at the end (none: a delete), with the exclude list:
    // the records the program cannot read keep their places. The other
    // networks are written from their stored texts, without trees of them.
    bool _put_network(const std::string& name, const support::json* record,
                      const std::vector<std::string>& exclude, std::string* error = nullptr);
    // What a _put_network(name, ...) that follows reads first: the file anew
    // when another program changed it. Made while the record is still made.
    void _prepare_put(const std::string& name);

    // For the background refresh: copies of the readable networks whose
    // `build_metadata` is an object that `take` accepts, and `look` at the
    // rest of the map (its `networks` not to be read), under the lock. Trees
    // are built of those networks only.
    std::vector<support::json> _load_networks_where(
        const std::function<bool(const support::json&)>& take,
        const std::function<void(const support::json& data)>& look);
    // The background refresh's save: the first stored record named `name`
    // (a record without a name is named "") becomes `written` where it is
    // still `read`. The names replaced, in the order given; none when no
    // record was still as read (nothing written) or when the write failed
    // (*failed set).
    struct NetworkReplacement {
        std::string name;
        support::json read;
        support::json written;
    };
    std::vector<std::string> _replace_unchanged_networks(const std::vector<NetworkReplacement>& items,
                                                         bool* failed = nullptr,
                                                         std::string* error = nullptr);

    // The read-modify-write every save is: change gets the whole map (defaults
    // filled) and returns false to write nothing. Under the lock.
    bool update(const std::function<bool(support::json& data)>& change, std::string* error = nullptr);

    // The names of the networks a save added, changed or removed; empty when
    // it changed none (settings only). Sent after the lock is let go.
    support::Signal<const std::vector<std::string>&> changed;

    // Calls look with the whole map (defaults filled) under the lock, without a copy.
    void inspect(const std::function<void(const support::json& data)>& look);

  private:
    // What the store last read or wrote of the light reads the window makes
    // at every drawing, for those made while another thread holds the store.
    struct Recent {
        std::optional<std::vector<std::string>> names;
        std::optional<std::map<std::string, std::string>> type_colors;
        std::optional<orvex::entities::EntityModel> entity_model;
    };
    // The member of `recent` when another thread holds the store; none when
    // the store is free (or this thread's), or nothing is known yet.
    template <class T>
    std::optional<T> while_busy(std::optional<T> Recent::*member) const;
    // The type colours and the entity model of `cached` into `recent`.
    void note_settings_locked();
    // A record's name: none when it is no object or its name is missing or no text.
    static const std::string* network_name(const support::json& record);
    struct FileId {
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool operator==(const FileId&) const = default;
    };
    static FileId id_of(const struct ::stat& st);
    // Where a network's element text lies: in cached_text, or in added_text
    // (a text laid out since, kept apart so that the large one is not copied).
    struct Span {
        std::string name;
        bool named = false;
        bool added = false;
        size_t offset = 0, length = 0;
        // Whether the record is readable_network()'s, an object without a name
        // (or with a null one), and where its build_metadata text lies in its
        // text (empty: not an object): read from the text when first asked for.
        mutable std::optional<bool> readable;
        mutable bool unnamed_object = false;
        mutable size_t metadata_offset = 0, metadata_length = 0;
    };
    const Span& facts_locked(const Span& span) const;
    // facts_locked() of every span, side by side.
    void all_facts_locked() const;
    std::string_view text_of(const Span& span) const {
        return std::string_view(span.added ? added_text : cached_text).substr(span.offset, span.length);
    }
    // A span of `record` laid out at the end of added_text.
    Span add_text_locked(const support::json& record);
    // The networks as texts for the operations that change a few of them:
    // false when the store holds no such texts (then trees it is). Trees the
    // store held are handed out in *trees, for the change to follow them.
    // `changing`: the name of the network the save takes out or replaces, if any.
    bool texts_locked(std::optional<support::json>& trees, const std::string* changing = nullptr);
    // Writes the networks of `now` (texts in cached_text) and the settings in
    // `cached`; `names` the networks added, changed or removed. With `trees`
    // (the list of `now` as trees), the store keeps them for later reads.
    bool write_texts_locked(std::vector<Span> now, std::vector<std::string> names,
                            std::optional<support::json> trees, std::string* error);
    struct Assembled {
        std::string text;
        std::vector<Span> spans;
        std::vector<std::string> written;  // names of the networks whose text is new
        // With the networks as texts: where in `text` each network's text goes
        // (their texts are not copied into it).
        std::vector<size_t> cuts;
    };
    // Makes `cached` the file's object with the defaults filled (the defaults
    // alone for a missing or unreadable file); true when the file is there but
    // unreadable. The networks of a file that skims are left as texts (see
    // `skimmed`) until materialize_locked() parses them.
    //
    // For a save (`guess`), a file read is also written out at once, as the
    // guess of a GuessedFileWrite that write_locked() finishes (up to the
    // network named *changing where that is given): a save that changes the
    // file's end writes the rest while the file is checked.
    struct SaveGuess {
        const std::string* changing = nullptr;
    };
    bool load_locked(bool skim = true, const SaveGuess* guess = nullptr);
    bool skim_locked(std::string& text);
    // Fills cached["networks"] from the texts of a skimmed read; true when the
    // file proved unreadable meanwhile.
    bool materialize_locked();
    void forget_locked();
    bool update_locked(const std::function<bool(support::json& data)>& change, bool networks,
                       std::string* error);
    Assembled assemble_locked() const;
    bool write_locked(bool unreadable, const std::vector<std::string>& names_before, std::string* error);
    void acquire();
    void release();

    const std::string file_path;
    // Under entity_store_lock():
    int depth = 0;
    bool notice_pending = false;
    std::vector<std::string> pending_names;
    std::optional<FileId> cached_id;  // the file `cached` holds; none: read it again
    support::json cached;
    // The networks' texts as the last write or skimmed read left them (in the
    // store's layout), and their places.
    std::string cached_text;
    std::string added_text;
    std::vector<Span> spans;
    bool spans_known = false;
    // cached["networks"] stands empty for the networks in `spans`.
    bool skimmed = false;
    // The texts come from a file this store did not write.
    bool texts_read = false;
    // The save under way that load_locked() began, its guess cached_text; gone
    // once the outermost hold ends.
    std::unique_ptr<support::GuessedFileWrite> guessed;
    // The threads that help a read or write of the store (the skim of a large
    // file's records side by side, a guess's write), kept between them so
    // that each starts at once on a free processor.
    static support::ThreadSet& helper_threads();
    mutable std::mutex recent_mutex;
    Recent recent;  // under recent_mutex
};

// The process-wide store at ENTITY_NETWORKS_PATH().
EntityNetworkStore& entity_network_store();

// The entity model of the process-wide store.
orvex::entities::EntityModel get_entity_model();

// Per type at place i: its colour in colors when non-empty, else the palette's
// colour at i modulo 10.
std::map<std::string, std::string> _get_effective_type_colors(
    const std::vector<std::string>& types, const std::map<std::string, std::string>& colors);

// The plain text of a cabinet entry: the inner text of its first Body element,
// else of its first SourceFile element, else the whole entry with every tag as
// a blank; trimmed. The trailer's link lines never reach it.
std::string _body_from_content(std::string_view content);

}  // namespace core
