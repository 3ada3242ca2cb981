#include "core/network/entity_network_store.h"

#include "support/json_skim.h"
#include "support/parallel.h"
#include "support/thread_set.h"

#include <algorithm>
#include <cstring>
#include <set>

// The networks as texts: the skimmed read of the file, what each record's
// lines tell of it, and the reads and saves that work on the texts (the
// "Load network" names, one network, the window's save and delete, the
// background refresh's read and save).
namespace core {

using support::json;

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
std::vector<Ahead> records_ahead_of(std::string_view all, size_t at, support::ThreadSet& helpers) {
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
    support::run_shared(
        records.size(), support::loader_threads(),
        [&](size_t k) {
            Ahead& a = out[k];
            a.start = records[k].first;
            a.ok = support::skim_json_value(all, a.start, 2, 2, a.value, &a.members) &&
                   a.value.end == records[k].second;
            if (a.ok && a.value.in_dump_form) a.learn(all.substr(a.start, a.value.end - a.start));
        },
        &helpers);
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
                ahead = records_ahead_of<Ahead>(all, i, helper_threads());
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
    support::run_shared(
        open.size(), support::loader_threads(), [&](size_t k) { facts_locked(*open[k]); }, &helper_threads());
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

void EntityNetworkStore::_prepare_put(const std::string& name) {
    Hold hold(*this);
    const SaveGuess guess{&name};
    load_locked(true, &guess);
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

std::vector<std::string> EntityNetworkStore::_load_network_names() {
    if (auto known = while_busy(&Recent::names)) return std::move(*known);
    Hold hold(*this);
    std::vector<std::string> out;
    if (load_locked() || !skimmed) {
        const json& networks = cached["networks"];
        if (networks.is_array()) {
            for (const json& record : networks) {
                if (!readable_network(record)) continue;
                const std::string* name = network_name(record);
                out.push_back(name ? *name : std::string());
            }
        }
    } else {
        all_facts_locked();
        for (const Span& span : spans)
            if (*facts_locked(span).readable) out.push_back(span.named ? span.name : std::string());
    }
    std::lock_guard lock(recent_mutex);
    recent.names = out;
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

}  // namespace core
