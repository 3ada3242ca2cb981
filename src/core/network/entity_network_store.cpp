/*
 * Keeps one JSON object file in memory and rewrites it whole on a save, holding its networks
 * either as parsed trees or as spans of raw text. A read takes a Hold, runs load_locked and, where
 * trees of networks are needed, materialize_locked. A save goes through update_locked, which
 * loads, lets a callback change the cached map and passes it to write_locked. This state is shared
 * under one process-wide recursive lock, while a small copy under its own mutex answers some reads
 * when that lock is busy. cached_id vouches for the cache, so a path that leaves cached different
 * from the file must call forget_locked.
 */
#include "core/network/entity_network_store.h"

#include "core/settings/config.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/thread_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace core {

using support::json;

const std::string& ENTITY_NETWORKS_PATH() {
    static const std::string path =
        (std::filesystem::path(config::DATA_DIR()) / ENTITY_NETWORKS_FILE).string();
    return path;
}

// A function-local static is built at first use, so the lock exists even for a store used during
// static initialisation. Being recursive, it lets a caller keep a Hold around reads and saves that
// take their own.
std::recursive_mutex& entity_store_lock() {
    static std::recursive_mutex lock;
    return lock;
}

EntityNetworkStore& entity_network_store() {
    static EntityNetworkStore store(ENTITY_NETWORKS_PATH());
    return store;
}

orvex::entities::EntityModel get_entity_model() {
    return entity_network_store().get_entity_model();
}

namespace {

// A null counts as absent: {"name": null} and {} both pass for a string, {"name": 3} does not.
bool kind_or_absent(const json& record, const char* key, json::value_t kind) {
    auto it = record.find(key);
    return it == record.end() || it->is_null() || it->type() == kind;
}

// Adds missing keys only. A key that is present with null or the wrong kind stays as it is, so
// readers must still check the kind of what they get.
void fill_defaults(json& data) {
    if (!data.contains("networks")) data["networks"] = json::array();
    if (!data.contains("exclude_entities")) data["exclude_entities"] = json::array();
    if (!data.contains("rag_source_key")) data["rag_source_key"] = "";
    if (!data.contains("type_colors")) data["type_colors"] = json::object();
}

json defaults() {
    json data = json::object();
    fill_defaults(data);
    return data;
}

// Elements that are not text are dropped and the rest keep their order: ["a", 3, "b"] gives a and
// b. A value that is no list gives an empty result.
std::vector<std::string> strings_of(const json& value) {
    std::vector<std::string> out;
    if (!value.is_array()) return out;
    for (const json& item : value)
        if (item.is_string()) out.push_back(item.get<std::string>());
    return out;
}

std::string string_or_empty(const json& object, const char* key) {
    if (!object.is_object()) return "";
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Closes fd on a thread of its own (on the calling one when no thread starts).
void close_later(int fd) {
    // A failed open gives -1, as when the first save finds no file to replace, and there is
    // nothing to close.
    if (fd < 0) return;
    try {
        // The descriptor is captured by value, since the detached thread can outlive this call.
        std::thread([fd] { ::close(fd); }).detach();
    } catch (const std::system_error&) {
        ::close(fd);
    }
}

}  // namespace

bool readable_network(const json& record) {
    if (!record.is_object()) return false;
    if (!(kind_or_absent(record, "name", json::value_t::string) &&
          kind_or_absent(record, "nodes", json::value_t::array) &&
          kind_or_absent(record, "edges", json::value_t::array) &&
          kind_or_absent(record, "classification", json::value_t::object) &&
          kind_or_absent(record, "full_text", json::value_t::string) &&
          kind_or_absent(record, "segments", json::value_t::array) &&
          kind_or_absent(record, "build_metadata", json::value_t::object)))
        return false;
    // A list element or a type the readers would have to drop makes the record one to keep as read.
    for (const char* list : {"nodes", "edges", "segments"}) {
        auto it = record.find(list);
        // A null list passed the kind check above as absent, so it has no elements to look at.
        if (it == record.end() || it->is_null()) continue;
        for (const json& item : *it)
            if (!item.is_object()) return false;
    }
    if (auto it = record.find("classification"); it != record.end() && it->is_object()) {
        for (const auto& [name, type] : it->items())
            if (!type.is_string()) return false;
    }
    return true;
}

EntityNetworkStore::EntityNetworkStore(std::string path) : file_path(std::move(path)) {}

// The pointer leads into record itself and holds only while that record lives and its name is not
// changed or moved away.
const std::string* EntityNetworkStore::network_name(const json& record) {
    if (!record.is_object()) return nullptr;
    auto it = record.find("name");
    return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// Defined here and not in the header, where GuessedFileWrite is only declared: destroying the
// unique_ptr needs the complete type.
EntityNetworkStore::~EntityNetworkStore() = default;

support::ThreadSet& EntityNetworkStore::helper_threads() {
    static support::ThreadSet threads;
    return threads;
}

EntityNetworkStore::Hold::Hold(EntityNetworkStore& store) : store(store) {
    store.acquire();
}
EntityNetworkStore::Hold::~Hold() {
    store.release();
}

// depth is a plain int because it is touched only with the lock held. It counts nested holds of
// this store, so 2 means a hold inside a hold.
void EntityNetworkStore::acquire() {
    entity_store_lock().lock();
    ++depth;
}

void EntityNetworkStore::release() {
    std::vector<std::string> names;
    bool notify = false;
    // An unfinished guess is dropped while the lock is still held, before the outermost hold ends.
    if (depth == 1) guessed.reset();
    // The decrement stands first in the condition so that it runs on each release, notice or not.
    // notice_pending is separate from the names because a save may have to be announced with an
    // empty list.
    if (--depth == 0 && notice_pending) {
        names.swap(pending_names);
        notice_pending = false;
        notify = true;
    }
    // The names were swapped into a local, so nothing guarded is read after this point. Emitting
    // after the unlock lets listeners use the store without making other threads wait for them.
    entity_store_lock().unlock();
    if (notify) changed.emit(names);
}

// Identity is device, inode, size and modification time in nanoseconds: 2 s and 5 ns become
// 2000000005. The inode helps tell apart a file renamed into place with the same size and time.
EntityNetworkStore::FileId EntityNetworkStore::id_of(const struct ::stat& st) {
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                  static_cast<std::uint64_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

namespace {

// Files smaller than this are written in one go.
constexpr size_t GUESS_MIN_BYTES = size_t{1} << 20;

// Where the first record named `name` starts in a file in the store's layout
// (its name on its own member line), at the latest; npos when none shows.
size_t first_record_named(std::string_view text, const std::string& name) {
    // Found by the member's text, then its line: a line end and 6 blanks come before it.
    std::string member = "\"name\": ";
    // The name is escaped the way the writer escapes it, so the search compares file text with
    // file text and the closing quote is part of the match.
    support::append_json_string(member, name);
    static constexpr std::string_view INDENT = "\n      ";
    for (size_t at = 0; at < text.size();) {
        const void* found = ::memmem(text.data() + at, text.size() - at, member.data(), member.size());
        if (!found) break;
        const size_t hit = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        at = hit + 1;
        const char after = hit + member.size() < text.size() ? text[hit + member.size()] : '\0';
        // The line break must stand exactly seven characters before the match. A name nested
        // deeper has more blanks, so a blank sits where the break is expected and the hit is
        // passed over.
        if (hit < INDENT.size() || text.substr(hit - INDENT.size(), INDENT.size()) != INDENT ||
            (after != ',' && after != '\n'))
            continue;
        // Goes back to the nearest line that opens an object at four blanks, the level of a list
        // element. With the line break at 100 the brace is at 105, hence the 5 added below.
        const size_t start = text.rfind("\n    {", hit);
        return start == std::string_view::npos ? start : start + 5;
    }
    return std::string_view::npos;
}

}  // namespace

// Returns early with the cache in whichever form it has, trees or texts, so a caller that needs
// trees must still call materialize_locked. True is kept for a file that exists but cannot be
// used, which tells write_locked to move it aside.
bool EntityNetworkStore::load_locked(bool skim, const SaveGuess* guess) {
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        // Missing, or a folder in the file's place (nothing of ours to keep; the save fails on it).
        forget_locked();
        // cached_id stays empty here, so the next load looks at the path again and notices a file
        // that has appeared.
        cached = defaults();
        return false;
    }
    // The identity is taken before the content is read. If the file is replaced in between, the
    // stored identity is the older one and the next load reads again instead of trusting a
    // mismatch.
    const FileId id = id_of(st);
    if (cached_id && *cached_id == id) return false;
    forget_locked();
    auto text = support::read_file(file_path);
    if (text && skim && guess && text->size() >= GUESS_MIN_BYTES) {
        // Writing starts before the text is checked, to overlap the two. With a network named as
        // changing, the guess is limited to where that record starts; npos sets no such limit.
        guessed = std::make_unique<support::GuessedFileWrite>(
            file_path, *text,
            guess->changing ? first_record_named(*text, *guess->changing) : std::string_view::npos,
            &helper_threads());
    }
    // skim_locked takes the text by reference and may move it into cached_text. Equal data
    // pointers below show that the same buffer is still in use; a text laid out anew has another
    // buffer and ends the guess.
    if (text && skim && skim_locked(*text)) {
        // The guess stands while cached_text holds the file's text as read.
        if (guessed && guessed->guess().data() != cached_text.data()) guessed.reset();
        fill_defaults(cached);
        cached_id = id;
        return false;
    }
    // The skim did not take the text, so the guess must go: it is a member, while the text it was
    // made from is local to this call.
    guessed.reset();
    std::optional<json> parsed;
    if (text) parsed = support::parse_json(*text);
    // A failed read, a failed parse and a top level that is no object end alike: defaults in
    // cached, no cached_id, and true returned.
    if (!parsed || !parsed->is_object()) {
        cached = defaults();
        return true;
    }
    cached = std::move(*parsed);
    fill_defaults(cached);
    cached_id = id;
    return false;
}
// Parses each span on its own and puts the list in place only once all have parsed. Without a
// skimmed read there is nothing to do, so calling it again is cheap.
bool EntityNetworkStore::materialize_locked() {
    if (!skimmed) return false;
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(spans.size());
    for (const Span& span : spans) {
        auto record = support::parse_json(text_of(span));
        if (!record) {
            // The skim took what the parse does not: read the file the plain way.
            forget_locked();
            // forget_locked has cleared cached_id. Without that, load_locked would take the cache
            // as current and return with the networks still missing.
            return load_locked(false);
        }
        list.push_back(std::move(*record));
    }
    cached["networks"] = std::move(list);
    // The spans and their text are kept, so that assemble_locked can copy unchanged networks from
    // them.
    skimmed = false;
    return false;
}

// Leaves cached itself alone, so a caller may clear the texts and go on with the map. The empty
// cached_id is what makes the next load read the file. shrink_to_fit is there because clear keeps
// the capacity of a large text.
void EntityNetworkStore::forget_locked() {
    guessed.reset();
    cached_id.reset();
    cached_text.clear();
    cached_text.shrink_to_fit();
    added_text.clear();
    added_text.shrink_to_fit();
    spans.clear();
    spans_known = false;
    skimmed = false;
    texts_read = false;
}

// The file's text as dump_json(cached, 2) writes it. A network whose text the
// last write left in cached_text, and which would be written the same, is
// copied from there; the names of the others are the ones written.
EntityNetworkStore::Assembled EntityNetworkStore::assemble_locked() const {
    Assembled out;
    if (!skimmed) out.text.reserve(cached_text.size() + (1 << 20));
    std::unordered_map<std::string, size_t> old_by_name;
    // emplace keeps the first span of a name, so among duplicates the earliest is the one found by
    // name.
    for (size_t i = 0; i < spans.size(); ++i)
        if (spans[i].named) old_by_name.emplace(spans[i].name, i);
    // Tries the span at the same place first, then one of the same name elsewhere. After A is
    // deleted from A, B, C, record B is at 0 where the old span is A, and the map leads to B's old
    // span at 1. An unnamed record is looked for at its own place only.
    auto reusable = [&](size_t index, const json& record, const std::string* name) -> const Span* {
        if (!spans_known) return nullptr;
        const Span* old = nullptr;
        // named is compared besides the text, because a record without a name and one named ""
        // both have an empty name in their span.
        if (index < spans.size() && spans[index].named == (name != nullptr) &&
            (!name || spans[index].name == *name)) {
            old = &spans[index];
        } else if (name) {
            auto it = old_by_name.find(*name);
            if (it != old_by_name.end()) old = &spans[it->second];
        }
        if (!old) return nullptr;
        bool matched = false;
        size_t length = 0;
        {
            // Compares the record's layout with the old text instead of building a new string. The
            // inner block ends the checker before its results are read, and the length must agree
            // too, so a match with just the start of the old text does not count.
            support::JsonStream check(text_of(*old), matched, length, 2, 2);
            check.value(record);
        }
        return matched && length == old->length ? old : nullptr;
    };
    // The general path would put a line break pair between the braces, which is not how an empty
    // object is laid out.
    if (cached.empty()) {
        out.text = "{}";
        return out;
    }
    out.text += "{\n";
    bool first = true;
    for (const auto& [key, value] : cached.items()) {
        if (!first) out.text += ",\n";
        first = false;
        out.text += "  ";
        support::append_json_string(out.text, key);
        out.text += ": ";
        if (key == "networks" && skimmed) {
            if (spans.empty()) {
                out.text += "[]";
                continue;
            }
            out.text += "[\n";
            for (size_t i = 0; i < spans.size(); ++i) {
                if (i) out.text += ",\n";
                out.text += "    ";
                // Marks where a network's text belongs without copying it. Between two cuts lie a
                // comma, a line break and four blanks, so a cut at 40 is followed by one at 46.
                out.cuts.push_back(out.text.size());
            }
            out.text += "\n  ]";
            continue;
        }
        // Other members, and a networks value that is empty or no list, need no spans and go
        // through the general writer.
        if (key != "networks" || !value.is_array() || value.empty()) {
            support::append_json(out.text, value, 2, 1);
            continue;
        }
        out.text += "[\n";
        for (size_t i = 0; i < value.size(); ++i) {
            if (i) out.text += ",\n";
            out.text += "    ";
            const json& record = value[i];
            const std::string* name = network_name(record);
            // Taken after the indentation, so the span begins at the record's first character and
            // can be copied to another place in the list.
            const size_t at = out.text.size();
            if (const Span* old = reusable(i, record, name)) {
                out.text.append(text_of(*old));
            } else {
                support::append_json(out.text, record, 2, 2);
                if (name) out.written.push_back(*name);
            }
            // Offsets refer to the new text and are valid only together with it, which is why
            // write_locked moves both into the store as a pair.
            Span& span = out.spans.emplace_back();
            span.name = name ? *name : std::string();
            span.named = name != nullptr;
            span.offset = at;
            span.length = out.text.size() - at;
        }
        out.text += "\n  ]";
    }
    out.text += "\n}";
    return out;
}

// Order matters: move an unreadable file aside, write, then record the new identity and texts.
// names_before is needed for the change notice when there are no usable earlier texts to compare
// with.
bool EntityNetworkStore::write_locked(bool unreadable, const std::vector<std::string>& names_before,
                                      std::string* error) {
    if (unreadable) {
        std::error_code ec;
        // The file may have gone since it was read, and then there is nothing to move. An empty
        // result means the move failed, and the save stops before it could replace that file.
        if (std::filesystem::exists(file_path, ec) && support::move_aside_corrupt(file_path).empty()) {
            forget_locked();
            return support::fail(
                error, "cannot write " + file_path + ": the unreadable file could not be moved aside");
        }
    }
    Assembled assembled = assemble_locked();
    // The file the save replaces stays referred to until after the rename, so
    // that its blocks are freed when that reference goes, on a thread of its
    // own, and not inside the rename (on ext4 about 10 ms for 17 MB).
    const int replaced = ::open(file_path.c_str(), O_PATH | O_CLOEXEC);
    bool written;
    if (skimmed) {
        // The networks' texts go out from where they are, between the new text's pieces.
        std::vector<std::string_view> pieces;
        // The pieces are views into this text and the span texts, so neither may change until the
        // write is done. With cuts 40 and 46 they are text 0 to 40, network 0, text 40 to 46,
        // network 1, and the rest.
        const std::string_view text(assembled.text);
        size_t from = 0;
        for (size_t i = 0; i < assembled.cuts.size(); ++i) {
            pieces.push_back(text.substr(from, assembled.cuts[i] - from));
            pieces.push_back(text_of(spans[i]));
            from = assembled.cuts[i];
        }
        pieces.push_back(text.substr(from));
        // finish takes the same pieces as an ordinary write, so a guess changes how the file gets
        // written but not what is asked for.
        written =
            guessed ? guessed->finish(pieces, error) : support::atomic_write_pieces(file_path, pieces, error);
    } else {
        // The networks are trees here and the file goes out as one newly assembled text, so a
        // guess made from the old one has no use.
        guessed.reset();
        written = support::atomic_write_file(file_path, assembled.text, error);
    }
    guessed.reset();
    close_later(replaced);
    if (!written) {
        forget_locked();  // the cache holds the change the file does not
        return false;
    }
    if (skimmed) assembled.spans = spans;  // the same texts, where they were
    // Names written: the networks whose text changed, and those no longer there.
    std::set<std::string> names(assembled.written.begin(), assembled.written.end());
    std::set<std::string> now;
    for (const Span& span : assembled.spans)
        if (span.named) now.insert(span.name);
    // Removed networks are those with an old span whose name is in none of the new ones. Saving A
    // and C over A, B, C adds B to the names.
    if (spans_known && !texts_read) {
        for (const Span& span : spans)
            if (span.named && !now.count(span.name)) names.insert(span.name);
    } else {
        // Without the texts of the last write every network counts as written.
        names.insert(now.begin(), now.end());
        names.insert(names_before.begin(), names_before.end());
    }
    struct stat st {};
    if (skimmed) {
        // The texts stay where they are: cached_text is not the file, only its networks' texts.
        texts_read = false;
        // The write has changed the file's identity. Taking the new one lets the next load skip
        // reading; if it cannot be had, the cache is given up.
        if (::stat(file_path.c_str(), &st) == 0)
            cached_id = id_of(st);
        else
            forget_locked();
    } else {
        // Clears the old texts before the new ones move in. cached is untouched by this and still
        // holds what was just written.
        forget_locked();
        if (::stat(file_path.c_str(), &st) == 0) {
            cached_id = id_of(st);
            cached_text = std::move(assembled.text);
            spans = std::move(assembled.spans);
            spans_known = true;
        }
    }
    note_settings_locked();
    {
        std::lock_guard lock(recent_mutex);
        recent.names.reset();  // read anew by the next read of them
    }
    notice_pending = true;
    // Several saves under one outer hold gather into one notice, with each name once and in the
    // order first seen.
    for (const std::string& name : names)
        if (std::find(pending_names.begin(), pending_names.end(), name) == pending_names.end())
            pending_names.push_back(name);
    return true;
}

bool EntityNetworkStore::update(const std::function<bool(json& data)>& change, std::string* error) {
    return update_locked(change, true, error);
}

// With networks false, change touches the settings only: the networks may stay texts.
bool EntityNetworkStore::update_locked(const std::function<bool(json& data)>& change, bool networks,
                                       std::string* error) {
    Hold hold(*this);
    // A save of the settings writes the networks as read: their texts are the guess.
    const SaveGuess guess;
    // A guess is made for settings saves only: with networks to be changed as trees, the old text
    // would not be what gets written.
    bool unreadable = load_locked(true, networks ? nullptr : &guess);
    if (networks && materialize_locked()) unreadable = true;
    std::vector<std::string> names_before;
    // Collected before change runs, since afterwards a removed network has left no trace in the
    // map.
    if (spans_known) {
        for (const Span& span : spans)
            if (span.named) names_before.push_back(span.name);
    } else if (cached["networks"].is_array()) {
        for (const json& record : cached["networks"])
            if (const std::string* name = network_name(record)) names_before.push_back(*name);
    }
    // False means nothing to write, not a failure, so the result is true. A caller that must tell
    // a refusal from success needs a flag of its own, as _save_networks_list has.
    if (!change(cached)) {
        forget_locked();  // whatever change did stays out of the cache
        return true;
    }
    // change may have erased a member, and the file is written with the default members present.
    fill_defaults(cached);
    return write_locked(unreadable, names_before, error);
}

// The reference is good only during the call: once the hold ends, another thread may reload or
// replace the map.
void EntityNetworkStore::inspect(const std::function<void(const json& data)>& look) {
    Hold hold(*this);
    load_locked();
    materialize_locked();
    look(cached);
}

json EntityNetworkStore::_load_entity_networks_data() {
    Hold hold(*this);
    load_locked();
    materialize_locked();
    return cached;
}

std::vector<json> EntityNetworkStore::_load_saved_networks() {
    Hold hold(*this);
    load_locked();
    materialize_locked();
    std::vector<json> out;
    const json& networks = cached["networks"];
    if (!networks.is_array()) return out;
    out.assign(networks.begin(), networks.end());
    return out;
}

// load_locked alone is enough, because a skim leaves only the networks as texts and the settings
// are already in the map.
std::vector<std::string> EntityNetworkStore::_load_exclude_list() {
    Hold hold(*this);
    load_locked();
    return strings_of(cached["exclude_entities"]);
}

std::string EntityNetworkStore::_load_rag_source_key() {
    Hold hold(*this);
    load_locked();
    return string_or_empty(cached, "rag_source_key");
}

namespace {

// The settings the drawing reads, as the store holds them.
std::map<std::string, std::string> type_colours_of(const json& data) {
    std::map<std::string, std::string> colours;
    auto stored = data.find("type_colors");
    if (stored != data.end() && stored->is_object()) {
        for (const auto& [type, colour] : stored->items())
            if (colour.is_string()) colours[type] = colour.get<std::string>();
    }
    return colours;
}

orvex::entities::EntityModel entity_model_of(const json& data) {
    auto it = data.find("entity_model");
    return orvex::entities::get_entity_model(it == data.end() ? json() : *it);
}

}  // namespace

std::map<std::string, std::string> EntityNetworkStore::_load_type_colors() {
    // Asked before the Hold, which would wait for a save under way. The value is a copy and may be
    // older than what that save is writing.
    if (auto known = while_busy(&Recent::type_colors)) return std::move(*known);
    Hold hold(*this);
    load_locked();
    std::map<std::string, std::string> colours = type_colours_of(cached);
    // Taken while the store lock is held. while_busy takes this mutex only after failing to get
    // the store lock, so the two are not held in the opposite order.
    std::lock_guard lock(recent_mutex);
    recent.type_colors = colours;
    return colours;
}

std::optional<CustomCalendar> EntityNetworkStore::_load_custom_calendar() {
    Hold hold(*this);
    load_locked();
    auto it = cached.find("custom_calendar");
    if (it == cached.end() || !it->is_object()) return std::nullopt;
    CustomCalendar calendar;
    calendar.description = string_or_empty(*it, "description");
    calendar.generated_code = string_or_empty(*it, "generated_code");
    calendar.label_extract_regex = string_or_empty(*it, "label_extract_regex");
    auto flag = it->find("use_llm_extract");
    // Only the JSON value true switches it on; a number 1 or the text "true" reads as false.
    calendar.use_llm_extract = flag != it->end() && flag->is_boolean() && flag->get<bool>();
    return calendar;
}

orvex::entities::EntityModel EntityNetworkStore::get_entity_model() {
    if (auto known = while_busy(&Recent::entity_model)) return std::move(*known);
    Hold hold(*this);
    load_locked();
    orvex::entities::EntityModel model = entity_model_of(cached);
    std::lock_guard lock(recent_mutex);
    recent.entity_model = model;
    return model;
}

template <class T>
std::optional<T> EntityNetworkStore::while_busy(std::optional<T> Recent::*member) const {
    {
        // A try on a recursive mutex succeeds for the thread that already owns it, so nested reads
        // go the normal way and see the current map. The lock is given back at once, so the
        // caller's Hold may still have to wait if another thread steps in.
        std::unique_lock free(entity_store_lock(), std::try_to_lock);
        if (free) return std::nullopt;
    }
    std::lock_guard lock(recent_mutex);
    return recent.*member;
}

// The explicit instantiations the reads use.
template std::optional<std::vector<std::string>> EntityNetworkStore::while_busy(
    std::optional<std::vector<std::string>> Recent::*) const;

// Both values are worked out before recent_mutex is taken, so a thread reading them waits only for
// two moves.
void EntityNetworkStore::note_settings_locked() {
    std::map<std::string, std::string> colours = type_colours_of(cached);
    orvex::entities::EntityModel model = entity_model_of(cached);
    std::lock_guard lock(recent_mutex);
    recent.type_colors = std::move(colours);
    recent.entity_model = std::move(model);
}

bool EntityNetworkStore::_save_networks_list(std::vector<json> networks,
                                             const std::optional<std::vector<std::string>>& exclude,
                                             const std::optional<std::string>& rag_source_key,
                                             std::string* error) {
    // update returns true when the change declines to write, so this flag is what turns the
    // refusal into an error.
    bool refused = false;
    const bool ok = update(
        [&](json& data) {
            json& stored = data["networks"];
            if (!stored.is_array()) {
                refused = true;
                return false;
            }
            // Records the program cannot read keep their places among the new ones.
            json merged = json::array();
            // Unreadable records are put back at their old index where enough new ones come before
            // them. Stored A, bad, C with new X, Y, Z gives X, bad, Y, Z; with no new networks the
            // result is just bad.
            size_t next = 0;
            for (size_t i = 0; i < stored.size(); ++i) {
                if (readable_network(stored[i])) continue;
                while (merged.size() < i && next < networks.size())
                    merged.push_back(std::move(networks[next++]));
                merged.push_back(std::move(stored[i]));
            }
            while (next < networks.size()) merged.push_back(std::move(networks[next++]));
            data["networks"] = std::move(merged);
            // An absent optional leaves the stored setting alone, while an empty list or text that
            // is given replaces it.
            if (exclude) data["exclude_entities"] = *exclude;
            if (rag_source_key) data["rag_source_key"] = *rag_source_key;
            return true;
        },
        error);
    if (refused) {
        return support::fail(error, "the saved networks in " + file_path +
                                        " are not a list the program can read; they were not replaced");
    }
    return ok;
}

// Passes networks as false, as the other settings saves below do. A change run this way must leave
// data["networks"] alone, since it may stand empty while the real networks are held as texts.
bool EntityNetworkStore::_save_rag_source_key(const std::string& key, std::string* error) {
    return update_locked(
        [&](json& data) {
            data["rag_source_key"] = key;
            return true;
        },
        false, error);
}

bool EntityNetworkStore::_save_exclude_list(const std::vector<std::string>& names, std::string* error) {
    return update_locked(
        [&](json& data) {
            data["exclude_entities"] = names;
            return true;
        },
        false, error);
}

bool EntityNetworkStore::_save_type_colors(const std::map<std::string, std::string>& colors,
                                           std::string* error) {
    return update_locked(
        [&](json& data) {
            // Built from nothing, so a stored colour whose type is not in colors is gone after the
            // save.
            json object = json::object();
            for (const auto& [type, colour] : colors) object[type] = colour;
            data["type_colors"] = std::move(object);
            return true;
        },
        false, error);
}

bool EntityNetworkStore::_save_custom_calendar(const std::string& description,
                                               const std::string& generated_code,
                                               const std::string& label_extract_regex, bool use_llm_extract,
                                               std::string* error) {
    return update_locked(
        [&](json& data) {
            // The four members are written together as one new object, so a caller that changes
            // one must pass the others as well.
            data["custom_calendar"] = json{{"description", description},
                                           {"generated_code", generated_code},
                                           {"label_extract_regex", label_extract_regex},
                                           {"use_llm_extract", use_llm_extract}};
            return true;
        },
        false, error);
}

bool EntityNetworkStore::_save_entity_model(const std::vector<std::string>& types,
                                            const std::string& classification_system,
                                            const std::string& extract_system, std::string* error) {
    return update_locked(
        [&](json& data) {
            data["entity_model"] = json{{"types", types},
                                        {"classification_system", classification_system},
                                        {"extract_system", extract_system}};
            return true;
        },
        false, error);
}

// The fallback depends on a type's place, so inserting a type earlier in the list shifts the
// palette colours after it. Place 10 gets the colour of place 0 again, as 10 modulo 10 is 0, and a
// type listed twice ends with the result of its last place.
std::map<std::string, std::string> _get_effective_type_colors(
    const std::vector<std::string>& types, const std::map<std::string, std::string>& colors) {
    std::map<std::string, std::string> out;
    for (size_t i = 0; i < types.size(); ++i) {
        auto it = colors.find(types[i]);
        out[types[i]] = it != colors.end() && !it->second.empty()
                            ? it->second
                            : DEFAULT_TYPE_PALETTE[i % DEFAULT_TYPE_PALETTE.size()];
    }
    return out;
}

std::string _body_from_content(std::string_view content) {
    return orvex::entities::body_from(content);
}

}  // namespace core
