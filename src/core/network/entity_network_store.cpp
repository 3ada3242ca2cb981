#include "core/network/entity_network_store.h"

#include "core/settings/config.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/json_skim.h"
#include "support/parallel.h"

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

bool kind_or_absent(const json& record, const char* key, json::value_t kind) {
    auto it = record.find(key);
    return it == record.end() || it->is_null() || it->type() == kind;
}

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

const std::string* network_name(const json& record) {
    if (!record.is_object()) return nullptr;
    auto it = record.find("name");
    return it != record.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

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
    if (fd < 0) return;
    try {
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

EntityNetworkStore::~EntityNetworkStore() = default;

EntityNetworkStore::Hold::Hold(EntityNetworkStore& store) : store(store) {
    store.acquire();
}
EntityNetworkStore::Hold::~Hold() {
    store.release();
}

void EntityNetworkStore::acquire() {
    entity_store_lock().lock();
    ++depth;
}

void EntityNetworkStore::release() {
    std::vector<std::string> names;
    bool notify = false;
    if (depth == 1) guessed.reset();
    if (--depth == 0 && notice_pending) {
        names.swap(pending_names);
        notice_pending = false;
        notify = true;
    }
    entity_store_lock().unlock();
    if (notify) changed.emit(names);
}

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
    support::append_json_string(member, name);
    static constexpr std::string_view INDENT = "\n      ";
    for (size_t at = 0; at < text.size();) {
        const void* found = ::memmem(text.data() + at, text.size() - at, member.data(), member.size());
        if (!found) break;
        const size_t hit = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        at = hit + 1;
        const char after = hit + member.size() < text.size() ? text[hit + member.size()] : '\0';
        if (hit < INDENT.size() || text.substr(hit - INDENT.size(), INDENT.size()) != INDENT ||
            (after != ',' && after != '\n'))
            continue;
        const size_t start = text.rfind("\n    {", hit);
        return start == std::string_view::npos ? start : start + 5;
    }
    return std::string_view::npos;
}

}  // namespace

bool EntityNetworkStore::load_locked(bool skim, const SaveGuess* guess) {
    struct stat st {};
    if (::stat(file_path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
        // Missing, or a folder in the file's place (nothing of ours to keep; the save fails on it).
        forget_locked();
        cached = defaults();
        return false;
    }
    const FileId id = id_of(st);
    if (cached_id && *cached_id == id) return false;
    forget_locked();
    auto text = support::read_file(file_path);
    if (text && skim && guess && text->size() >= GUESS_MIN_BYTES) {
        guessed = std::make_unique<support::GuessedFileWrite>(
            file_path, *text,
            guess->changing ? first_record_named(*text, *guess->changing) : std::string_view::npos);
    }
    if (text && skim && skim_locked(*text)) {
        // The guess stands while cached_text holds the file's text as read.
        if (guessed && guessed->guess().data() != cached_text.data()) guessed.reset();
        fill_defaults(cached);
        cached_id = id;
        return false;
    }
    guessed.reset();
    std::optional<json> parsed;
    if (text) parsed = support::parse_json(*text);
    if (!parsed || !parsed->is_object()) {
        cached = defaults();
        return true;
    }
    cached = std::move(*parsed);
    fill_defaults(cached);
    cached_id = id;
    return false;
}

namespace {

// What a record's members tell of it, read member by member.
struct RecordFacts {
    bool readable = false;
    bool named = false, odd_name = false;
};

// What a member of a record holds, as far as the facts need it.
enum class MemberRole { Other, List, Classification, Metadata };

// Notes one member of a record by its key (quotes and all) and the first byte
// of its value: a member the program reads must hold its kind of value, or
// null. A build_metadata object is a Metadata member.
MemberRole note_member(std::string_view key, char value, RecordFacts& facts) {
    const auto kind = [&](char wanted) {
        if (value != wanted && value != 'n') facts.readable = false;
    };
    if (key == "\"name\"") {
        kind('"');
        facts.named = value == '"';
        facts.odd_name = value != '"' && value != 'n';
    } else if (key == "\"nodes\"" || key == "\"edges\"" || key == "\"segments\"") {
        kind('[');
        return MemberRole::List;
    } else if (key == "\"classification\"") {
        kind('{');
        return MemberRole::Classification;
    } else if (key == "\"full_text\"") {
        kind('"');
    } else if (key == "\"build_metadata\"") {
        kind('{');
        if (value == '{') return MemberRole::Metadata;
    }
    return MemberRole::Other;
}

// Where the records of a list of networks in the store's layout begin, from
// the first one at `at`, found by their lines (each record's closing brace
// stands alone at an indent of 4; no string holds a line end), then skimmed
// side by side. What the lines do not show as such a list gives no more.
template <class Ahead>
std::vector<Ahead> records_ahead_of(std::string_view all, size_t at) {
    std::vector<Ahead> out;
    constexpr size_t MIN_BYTES = size_t{1} << 20;  // below this one thread skims as fast
    if (all.size() - at < MIN_BYTES) return out;
    std::vector<std::pair<size_t, size_t>> records;
    while (at < all.size() && all[at] == '{') {
        size_t end = 0;
        if (all.substr(at, 2) == "{}") {
            end = at + 2;
        } else {
            // The first closing brace after a line end and 4 blanks: found by its brace, the rarer byte.
            for (size_t brace = at + 6; brace < all.size(); ++brace) {
                const void* found = std::memchr(all.data() + brace, '}', all.size() - brace);
                if (!found) break;
                brace = static_cast<size_t>(static_cast<const char*>(found) - all.data());
                if (all.substr(brace - 5, 5) == "\n    ") {
                    end = brace + 1;
                    break;
                }
            }
            if (end == 0) break;
        }
        records.emplace_back(at, end);
        if (all.substr(end, 6) != ",\n    ") break;
        at = end + 6;
    }
    out.resize(records.size());
    support::run_shared(records.size(), support::loader_threads(), [&](size_t k) {
        Ahead& a = out[k];
        a.start = records[k].first;
        a.ok = support::skim_json_value(all, a.start, 2, 2, a.value, &a.members) &&
               a.value.end == records[k].second;
        if (a.ok && a.value.in_dump_form) a.learn(all.substr(a.start, a.value.end - a.start));
    });
    return out;
}

}  // namespace

// Reads the file's object from text without building trees of its networks:
// each network's text is checked and kept (laid out anew when it is not in the
// store's layout), with its name. False, leaving the state alone, for what the
// skim does not take; parse_json decides then.
bool EntityNetworkStore::skim_locked(std::string& text) {
    const std::string_view all(text);
    size_t i = support::json_space(all);
    if (i >= all.size() || all[i] != '{') return false;
    json top = json::object();
    std::set<std::string> keys;
    std::vector<Span> found;
    std::string laid_out;  // the networks' texts, once one of them had to be laid out anew
    bool networks_listed = false;
    support::SkimmedValue skimmed_value;
    std::vector<support::SkimmedMember> members;

    // One network at i: its span in laid_out (when that is in use) or in the file.
    // The records of a list in the store's layout, skimmed side by side ahead
    // of the walk, which takes each result whose record starts where it stands.
    struct Ahead {
        size_t start = 0;
        bool ok = false;
        support::SkimmedValue value;
        std::vector<support::SkimmedMember> members;
        // The facts of a record in the store's layout, from its members as the skim found them
        // (what facts_locked() reads from its lines).
        Span facts;
        void learn(std::string_view record) {
            RecordFacts seen;
            seen.readable = !record.empty() && record.front() == '{';
            for (const support::SkimmedMember& member : members) {
                switch (note_member(member.key, member.value.front(), seen)) {
                    case MemberRole::List:
                    case MemberRole::Classification:
                        if (!member.uniform) seen.readable = false;
                        break;
                    case MemberRole::Metadata:
                        facts.metadata_offset = static_cast<size_t>(member.value.data() - record.data());
                        facts.metadata_length = member.value.size();
                        break;
                    case MemberRole::Other:
                        break;
                }
            }
            facts.unnamed_object = !record.empty() && record.front() == '{' && !seen.named && !seen.odd_name;
            facts.readable = seen.readable;
        }
    };
    std::vector<Ahead> ahead;
    size_t next_ahead = 0;
    auto network_at = [&]() -> bool {
        const Span* facts = nullptr;
        if (next_ahead < ahead.size() && ahead[next_ahead].start == i && ahead[next_ahead].ok) {
            skimmed_value = ahead[next_ahead].value;
            members.swap(ahead[next_ahead].members);
            facts = &ahead[next_ahead].facts;
            ++next_ahead;
        } else if (!support::skim_json_value(all, i, 2, 2, skimmed_value, &members)) {
            return false;
        }
        const std::string_view record = all.substr(i, skimmed_value.end - i);
        Span span;
        if (skimmed_value.in_dump_form) {
            for (const support::SkimmedMember& member : members) {
                if (member.key != "\"name\"" || member.value.front() != '"') continue;
                auto name = support::parse_json(member.value);
                if (!name || !name->is_string()) return false;
                span.name = name->get<std::string>();
                span.named = true;
            }
            span.offset = i;
            span.length = record.size();
            if (facts && facts->readable) {
                span.readable = facts->readable;
                span.unnamed_object = facts->unnamed_object;
                span.metadata_offset = facts->metadata_offset;
                span.metadata_length = facts->metadata_length;
            }
            if (!laid_out.empty()) {  // copied once a text before it was laid out anew
                span.offset = laid_out.size();
                laid_out.append(record);
            }
        } else {
            auto parsed = support::parse_json(record);
            if (!parsed) return false;
            if (const std::string* name = network_name(*parsed)) {
                span.name = *name;
                span.named = true;
            }
            if (laid_out.empty()) {
                // The texts so far move over from the file.
                for (Span& before : found) {
                    const size_t at = laid_out.size();
                    laid_out.append(all, before.offset, before.length);
                    before.offset = at;
                }
                laid_out.reserve(all.size());
            }
            span.offset = laid_out.size();
            support::append_json(laid_out, *parsed, 2, 2);
            span.length = laid_out.size() - span.offset;
        }
        found.push_back(std::move(span));
        i = skimmed_value.end;
        return true;
    };

    ++i;
    i += support::json_space(all.substr(i));
    if (i < all.size() && all[i] == '}') {
        ++i;
    } else {
        while (true) {
            if (i >= all.size() || all[i] != '"') return false;
            if (!support::skim_json_value(all, i, -1, 0, skimmed_value)) return false;
            auto key = support::parse_json(all.substr(i, skimmed_value.end - i));
            if (!key || !key->is_string() || !keys.insert(key->get<std::string>()).second) return false;
            i = skimmed_value.end;
            i += support::json_space(all.substr(i));
            if (i >= all.size() || all[i] != ':') return false;
            ++i;
            i += support::json_space(all.substr(i));
            const std::string& name = key->get_ref<const std::string&>();
            if (name == "networks" && i < all.size() && all[i] == '[') {
                networks_listed = true;
                top[name] = json::array();
                ++i;
                i += support::json_space(all.substr(i));
                ahead = records_ahead_of<Ahead>(all, i);
                if (i < all.size() && all[i] == ']') {
                    ++i;
                } else {
                    while (true) {
                        if (!network_at()) return false;
                        i += support::json_space(all.substr(i));
                        if (i < all.size() && all[i] == ',') {
                            ++i;
                            i += support::json_space(all.substr(i));
                            continue;
                        }
                        if (i >= all.size() || all[i] != ']') return false;
                        ++i;
                        break;
                    }
                }
            } else {
                if (!support::skim_json_value(all, i, -1, 0, skimmed_value)) return false;
                auto value = support::parse_json(all.substr(i, skimmed_value.end - i));
                if (!value) return false;
                top[name] = std::move(*value);
                i = skimmed_value.end;
            }
            i += support::json_space(all.substr(i));
            if (i < all.size() && all[i] == ',') {
                ++i;
                i += support::json_space(all.substr(i));
                continue;
            }
            if (i >= all.size() || all[i] != '}') return false;
            ++i;
            break;
        }
    }
    if (i + support::json_space(all.substr(i)) != all.size()) return false;

    cached = std::move(top);
    spans = std::move(found);
    spans_known = true;
    texts_read = true;
    skimmed = networks_listed;
    cached_text = laid_out.empty() ? std::move(text) : std::move(laid_out);
    if (!skimmed) {
        // No list of networks: nothing is left as text.
        spans.clear();
    }
    return true;
}

bool EntityNetworkStore::materialize_locked() {
    if (!skimmed) return false;
    json list = json::array();
    list.get_ref<json::array_t&>().reserve(spans.size());
    for (const Span& span : spans) {
        auto record = support::parse_json(text_of(span));
        if (!record) {
            // The skim took what the parse does not: read the file the plain way.
            forget_locked();
            return load_locked(false);
        }
        list.push_back(std::move(*record));
    }
    cached["networks"] = std::move(list);
    skimmed = false;
    return false;
}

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
    for (size_t i = 0; i < spans.size(); ++i)
        if (spans[i].named) old_by_name.emplace(spans[i].name, i);
    auto reusable = [&](size_t index, const json& record, const std::string* name) -> const Span* {
        if (!spans_known) return nullptr;
        const Span* old = nullptr;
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
            support::JsonStream check(text_of(*old), matched, length, 2, 2);
            check.value(record);
        }
        return matched && length == old->length ? old : nullptr;
    };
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
                out.cuts.push_back(out.text.size());
            }
            out.text += "\n  ]";
            continue;
        }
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
            const size_t at = out.text.size();
            if (const Span* old = reusable(i, record, name)) {
                out.text.append(text_of(*old));
            } else {
                support::append_json(out.text, record, 2, 2);
                if (name) out.written.push_back(*name);
            }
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

bool EntityNetworkStore::write_locked(bool unreadable, const std::vector<std::string>& names_before,
                                      std::string* error) {
    if (unreadable) {
        std::error_code ec;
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
        const std::string_view text(assembled.text);
        size_t from = 0;
        for (size_t i = 0; i < assembled.cuts.size(); ++i) {
            pieces.push_back(text.substr(from, assembled.cuts[i] - from));
            pieces.push_back(text_of(spans[i]));
            from = assembled.cuts[i];
        }
        pieces.push_back(text.substr(from));
        written =
            guessed ? guessed->finish(pieces, error) : support::atomic_write_pieces(file_path, pieces, error);
    } else {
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
        if (::stat(file_path.c_str(), &st) == 0)
            cached_id = id_of(st);
        else
            forget_locked();
    } else {
        forget_locked();
        if (::stat(file_path.c_str(), &st) == 0) {
            cached_id = id_of(st);
            cached_text = std::move(assembled.text);
            spans = std::move(assembled.spans);
            spans_known = true;
        }
    }
    notice_pending = true;
    for (const std::string& name : names)
        if (std::find(pending_names.begin(), pending_names.end(), name) == pending_names.end())
            pending_names.push_back(name);
    return true;
}

namespace {

// The end of the JSON string that starts at text[at] (its opening quote): just past its closing quote.
size_t string_end(std::string_view text, size_t at) {
    for (size_t i = at + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

// The value's first character on a member's line `"key": value`, from the key's opening quote.
char value_start(std::string_view line, size_t key_at, size_t& value_at) {
    value_at = string_end(line, key_at) + 2;  // past ": "
    return value_at < line.size() ? line[value_at] : '\0';
}

}  // namespace

// A network's text is in the store's layout at depth 2 (every text the store
// holds is: a text in another layout is laid out anew when it is read), so
// each line's indent tells its place: the record's members start at 6 spaces,
// the elements of a list or the members of an object among them at 8. No
// string holds a line end.
const EntityNetworkStore::Span& EntityNetworkStore::facts_locked(const Span& span) const {
    if (span.readable) return span;
    const std::string_view text = text_of(span);
    RecordFacts seen;
    seen.readable = !text.empty() && text.front() == '{';
    bool& readable = seen.readable;
    span.metadata_offset = span.metadata_length = 0;
    using Member = MemberRole;
    Member member = Member::Other;
    size_t metadata_start = 0;
    for (size_t from = 0; readable && from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(from, end - from);
        const size_t line_at = from;
        from = end + 1;
        size_t indent = 0;
        while (indent < line.size() && line[indent] == ' ') ++indent;
        if (indent == 6 && indent < line.size() && line[6] == '"') {
            size_t value_at = 0;
            const char value = value_start(line, 6, value_at);
            member = note_member(line.substr(6, value_at - 2 - 6), value, seen);
            if (member == Member::Metadata) {
                metadata_start = line_at + value_at;
                if (line.substr(value_at).starts_with("{}")) {
                    span.metadata_offset = metadata_start;
                    span.metadata_length = 2;
                    member = Member::Other;
                }
            }
        } else if (indent == 6 && member == Member::Metadata && line.substr(6).starts_with("}")) {
            span.metadata_offset = metadata_start;
            span.metadata_length = line_at + 7 - metadata_start;
            member = Member::Other;
        } else if (indent == 8 && member == Member::List) {
            if (line.size() <= 8 || (line[8] != '{' && line[8] != '}')) readable = false;
        } else if (indent == 8 && member == Member::Classification && line.size() > 8 && line[8] == '"') {
            size_t value_at = 0;
            if (value_start(line, 8, value_at) != '"') readable = false;
        }
    }
    span.unnamed_object = !text.empty() && text.front() == '{' && !seen.named && !seen.odd_name;
    span.readable = readable;
    return span;
}

void EntityNetworkStore::all_facts_locked() const {
    std::vector<const Span*> open;
    for (const Span& span : spans)
        if (!span.readable) open.push_back(&span);
    // Each span's facts are its own members: the spans are read side by side.
    support::run_shared(open.size(), support::loader_threads(), [&](size_t k) { facts_locked(*open[k]); });
}

EntityNetworkStore::Span EntityNetworkStore::add_text_locked(const json& record) {
    Span span;
    span.added = true;
    span.offset = added_text.size();
    support::append_json(added_text, record, 2, 2);
    span.length = added_text.size() - span.offset;
    if (const std::string* own = network_name(record)) {
        span.name = *own;
        span.named = true;
    }
    return span;
}

bool EntityNetworkStore::texts_locked(std::optional<json>& trees, const std::string* changing) {
    const SaveGuess guess{changing};
    if (load_locked(true, &guess)) return false;  // unreadable: the way of trees moves it aside
    if (skimmed) return true;
    const json& networks = cached["networks"];
    if (!spans_known || !networks.is_array() || networks.size() != spans.size()) return false;
    // The trees are those of the texts (a read or a write made both): the
    // texts stand for them, and the trees follow the change for later reads.
    trees = std::move(cached["networks"]);
    cached["networks"] = json::array();
    skimmed = true;
    return true;
}

bool EntityNetworkStore::write_texts_locked(std::vector<Span> now, std::vector<std::string> names,
                                            std::optional<json> trees, std::string* error) {
    std::vector<Span> before = std::move(spans);
    spans = std::move(now);
    if (texts_read) {
        // Texts another program wrote: every network counts as written.
        for (const std::vector<Span>* list : {&before, &spans})
            for (const Span& span : *list)
                if (span.named) names.push_back(span.name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (!write_locked(false, {}, error)) return false;
    if (trees) {
        cached["networks"] = std::move(*trees);
        skimmed = false;
    }
    notice_pending = true;
    for (const std::string& name : names)
        if (std::find(pending_names.begin(), pending_names.end(), name) == pending_names.end())
            pending_names.push_back(name);
    // The texts left behind by replaced networks go once they outweigh the others.
    size_t live = 0;
    for (const Span& span : spans) live += span.length;
    if (cached_text.size() + added_text.size() > 2 * live + (size_t{1} << 20)) {
        std::string kept;
        kept.reserve(live);
        for (Span& span : spans) {
            const size_t at = kept.size();
            kept.append(text_of(span));
            span.offset = at;
            span.added = false;
        }
        cached_text = std::move(kept);
        added_text.clear();
        added_text.shrink_to_fit();
    }
    return true;
}

bool EntityNetworkStore::_put_network(const std::string& name, const json* record,
                                      const std::vector<std::string>& exclude, std::string* error) {
    Hold hold(*this);
    std::optional<json> trees;
    if (!texts_locked(trees, &name)) {
        std::vector<json> list;
        for (json& stored : _load_saved_networks()) {
            const std::string* own = network_name(stored);
            if (readable_network(stored) && (own ? *own : std::string()) != name)
                list.push_back(std::move(stored));
        }
        if (record) list.push_back(*record);
        return _save_networks_list(std::move(list), exclude, std::nullopt, error);
    }
    // The readable records that stay, then the new one (place -1); the others
    // keep their places among them.
    std::vector<long> kept;
    std::vector<std::string> names;
    all_facts_locked();
    for (size_t i = 0; i < spans.size(); ++i) {
        const Span& span = facts_locked(spans[i]);
        if (!*span.readable) continue;
        if (span.named ? span.name == name : name.empty() && span.unnamed_object) {
            names.push_back(span.name);
            continue;
        }
        kept.push_back(static_cast<long>(i));
    }
    Span added;
    if (record) {
        added = add_text_locked(*record);
        if (added.named) {
            const std::string* own = &added.name;
            // Written again as it was: not a change.
            const std::string_view text = text_of(added);
            const bool same = std::any_of(spans.begin(), spans.end(), [&](const Span& span) {
                return span.named && span.name == *own && text_of(span) == text;
            });
            if (same)
                std::erase(names, *own);
            else
                names.push_back(*own);
        }
        kept.push_back(-1);
    }
    std::vector<long> places;
    places.reserve(spans.size() + 1);
    size_t next = 0;
    for (size_t i = 0; i < spans.size(); ++i) {
        if (*spans[i].readable) continue;
        while (places.size() < i && next < kept.size()) places.push_back(kept[next++]);
        places.push_back(static_cast<long>(i));
    }
    while (next < kept.size()) places.push_back(kept[next++]);
    std::vector<Span> now;
    now.reserve(places.size());
    for (long place : places) now.push_back(place < 0 ? added : spans[static_cast<size_t>(place)]);
    if (trees) {
        json list = json::array();
        list.get_ref<json::array_t&>().reserve(places.size());
        for (long place : places)
            list.push_back(place < 0 ? *record : std::move((*trees)[static_cast<size_t>(place)]));
        trees = std::move(list);
    }
    cached["exclude_entities"] = exclude;
    return write_texts_locked(std::move(now), std::move(names), std::move(trees), error);
}

std::vector<json> EntityNetworkStore::_load_networks_where(
    const std::function<bool(const json&)>& take, const std::function<void(const json& data)>& look) {
    Hold hold(*this);
    std::vector<json> out;
    if (load_locked() || !skimmed) {
        const json& networks = cached["networks"];
        if (networks.is_array()) {
            for (const json& stored : networks) {
                if (!readable_network(stored)) continue;
                auto metadata = stored.find("build_metadata");
                if (metadata != stored.end() && metadata->is_object() && take(*metadata))
                    out.push_back(stored);
            }
        }
        if (look) look(cached);
        return out;
    }
    all_facts_locked();
    for (const Span& span : spans) {
        const Span& facts = facts_locked(span);
        if (!*facts.readable || facts.metadata_length == 0) continue;
        auto metadata =
            support::parse_json(text_of(span).substr(facts.metadata_offset, facts.metadata_length));
        if (!metadata || !metadata->is_object() || !take(*metadata)) continue;
        if (auto record = support::parse_json(text_of(span))) out.push_back(std::move(*record));
    }
    if (look) look(cached);
    return out;
}

std::vector<std::string> EntityNetworkStore::_replace_unchanged_networks(
    const std::vector<NetworkReplacement>& items, bool* failed, std::string* error) {
    Hold hold(*this);
    if (failed) *failed = false;
    std::vector<std::string> written;
    std::optional<json> trees;
    if (!texts_locked(trees)) {
        const bool ok = update(
            [&](json& current) {
                json& list = current["networks"];
                if (!list.is_array()) return false;
                for (const NetworkReplacement& item : items) {
                    for (json& record : list) {
                        if (!record.is_object()) continue;
                        const std::string* own = network_name(record);
                        if ((own ? *own : std::string()) != item.name) continue;
                        if (!own && record.contains("name") && !record["name"].is_null()) continue;
                        if (record == item.read) {
                            record = item.written;
                            written.push_back(item.name);
                        }
                        break;
                    }
                }
                return !written.empty();
            },
            error);
        if (!ok) {
            if (failed) *failed = true;
            return {};
        }
        return written;
    }
    std::vector<Span> now = spans;
    for (const NetworkReplacement& item : items) {
        for (size_t k = 0; k < now.size(); ++k) {
            Span& span = now[k];
            const bool same_name =
                span.named ? span.name == item.name : item.name.empty() && facts_locked(span).unnamed_object;
            if (!same_name) continue;
            bool matched = false;
            size_t length = 0;
            {
                support::JsonStream check(text_of(span), matched, length, 2, 2);
                check.value(item.read);
            }
            if (matched && length == span.length) {
                span = add_text_locked(item.written);
                if (trees) (*trees)[k] = item.written;
                written.push_back(item.name);
            }
            break;
        }
    }
    if (written.empty()) {
        if (trees) {
            cached["networks"] = std::move(*trees);
            skimmed = false;
        }
        return {};
    }
    if (!write_texts_locked(std::move(now), written, std::move(trees), error)) {
        if (failed) *failed = true;
        return {};
    }
    return written;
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
    bool unreadable = load_locked(true, networks ? nullptr : &guess);
    if (networks && materialize_locked()) unreadable = true;
    std::vector<std::string> names_before;
    if (spans_known) {
        for (const Span& span : spans)
            if (span.named) names_before.push_back(span.name);
    } else if (cached["networks"].is_array()) {
        for (const json& record : cached["networks"])
            if (const std::string* name = network_name(record)) names_before.push_back(*name);
    }
    if (!change(cached)) {
        forget_locked();  // whatever change did stays out of the cache
        return true;
    }
    fill_defaults(cached);
    return write_locked(unreadable, names_before, error);
}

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

std::vector<std::string> EntityNetworkStore::_load_network_names() {
    Hold hold(*this);
    std::vector<std::string> out;
    if (load_locked() || !skimmed) {
        const json& networks = cached["networks"];
        if (!networks.is_array()) return out;
        for (const json& record : networks) {
            if (!readable_network(record)) continue;
            const std::string* name = network_name(record);
            out.push_back(name ? *name : std::string());
        }
        return out;
    }
    all_facts_locked();
    for (const Span& span : spans)
        if (*facts_locked(span).readable) out.push_back(span.named ? span.name : std::string());
    return out;
}

std::optional<json> EntityNetworkStore::_load_network_named(const std::string& name,
                                                            std::optional<size_t> place) {
    Hold hold(*this);
    // The readable networks' names and, as texts or trees, the networks themselves.
    std::vector<size_t> readable;
    std::vector<const std::string*> names;
    const bool trees = load_locked() || !skimmed;
    static const std::string NONE;
    if (trees) {
        const json& networks = cached["networks"];
        if (!networks.is_array()) return std::nullopt;
        for (size_t i = 0; i < networks.size(); ++i) {
            if (!readable_network(networks[i])) continue;
            const std::string* own = network_name(networks[i]);
            readable.push_back(i);
            names.push_back(own ? own : &NONE);
        }
    } else {
        all_facts_locked();
        for (size_t i = 0; i < spans.size(); ++i) {
            if (!*facts_locked(spans[i]).readable) continue;
            readable.push_back(i);
            names.push_back(spans[i].named ? &spans[i].name : &NONE);
        }
    }
    std::optional<size_t> found;
    if (place && *place < names.size() && *names[*place] == name) found = *place;
    for (size_t k = 0; !found && k < names.size(); ++k)
        if (*names[k] == name) found = k;
    if (!found) return std::nullopt;
    if (trees) return cached["networks"][readable[*found]];
    auto record = support::parse_json(text_of(spans[readable[*found]]));
    if (!record) {
        // The skim took what the parse does not: the plain way decides.
        for (json& stored : _load_saved_networks()) {
            const std::string* own = network_name(stored);
            if (readable_network(stored) && (own ? *own : NONE) == name) return std::move(stored);
        }
        return std::nullopt;
    }
    return record;
}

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

std::map<std::string, std::string> EntityNetworkStore::_load_type_colors() {
    Hold hold(*this);
    load_locked();
    std::map<std::string, std::string> out;
    const json& colors = cached["type_colors"];
    if (!colors.is_object()) return out;
    for (const auto& [type, colour] : colors.items())
        if (colour.is_string()) out[type] = colour.get<std::string>();
    return out;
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
    calendar.use_llm_extract = flag != it->end() && flag->is_boolean() && flag->get<bool>();
    return calendar;
}

orvex::entities::EntityModel EntityNetworkStore::get_entity_model() {
    Hold hold(*this);
    load_locked();
    auto it = cached.find("entity_model");
    return orvex::entities::get_entity_model(it == cached.end() ? json() : *it);
}

bool EntityNetworkStore::_save_networks_list(std::vector<json> networks,
                                             const std::optional<std::vector<std::string>>& exclude,
                                             const std::optional<std::string>& rag_source_key,
                                             std::string* error) {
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
            size_t next = 0;
            for (size_t i = 0; i < stored.size(); ++i) {
                if (readable_network(stored[i])) continue;
                while (merged.size() < i && next < networks.size())
                    merged.push_back(std::move(networks[next++]));
                merged.push_back(std::move(stored[i]));
            }
            while (next < networks.size()) merged.push_back(std::move(networks[next++]));
            data["networks"] = std::move(merged);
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
