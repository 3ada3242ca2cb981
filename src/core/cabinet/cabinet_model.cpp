/*
 * Edits and displays a keyed store of text entries whose keys form a tree. Reads take a snapshot
 * of the keys, take per-entry facts from a memo that the store's change signal keeps current, and
 * flatten the open part of the tree into cards. Moves and folder removals plan new keys inside one
 * store edit, giving out parents before children, then take the moved entries out and put them
 * back. Messages and the rename callback wait until that edit has ended. Selection and expansion
 * are plain sets of keys, so they can name keys that no longer exist.
 */
#include "core/cabinet/cabinet_model.h"

#include "core/cabinet/cabinet_tool_result.h"

#include "core/workspace/graph_model.h"
#include "orvex_engine/cabinet/markup_text.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <memory>

namespace core {

namespace {

// The keys of one re-keying in an order where a key comes after the keys
// above it, so that a renumbered folder carries the keys below it along.
std::vector<std::string> parents_first(std::vector<std::string> keys) {
    // Plain string order is enough, because a key is a prefix of the keys below it and a prefix
    // sorts first.
    std::sort(keys.begin(), keys.end());
    return keys;
}

// New keys of one operation: a wanted key taken by an entry that stays, or by
// a key given out earlier in the operation, gets the next free number, and
// the keys wanted below a renumbered key follow it.
class KeyAllocator {
  public:
    KeyAllocator(const orvex::FileCabinet::Editor& editor, const std::set<std::string>& leaving)
        : editor(editor), leaving(leaving) {}

    // Call this for a parent before its children. If "A" is taken, it becomes "A (2)" and that is
    // remembered, so a key wanted below "A" later is first rewritten to lie below "A (2)" and only
    // then tested for being free.
    std::string give(std::string wanted, std::vector<std::string>& lines) {
        wanted = follow_renumbered(wanted);
        auto taken = [this](const std::string& key) {
            // Keys in leaving count as free although the editor still holds them, since
            // apply_renames takes them out before anything is put back. Keys in given are not in
            // the editor yet, so they have to be tested separately.
            return given.count(key) > 0 || (editor.contains(key) && !leaving.count(key));
        };
        std::string real = next_free_key(wanted, taken);
        if (real != wanted) {
            renumbered[wanted] = real;
            lines.push_back("[Cabinet] The key '" + wanted + "' is taken; the entry is kept as '" + real +
                            "'.");
        }
        given.insert(real);
        return real;
    }

  private:
    std::string follow_renumbered(const std::string& wanted) const {
        if (renumbered.empty()) return wanted;
        // Climbs from the nearest parent upwards and stops at the first renumbered one. Only that
        // leading part is swapped; the rest of the key, separator included, is kept by the substr.
        for (std::string above = key_parent(wanted); !above.empty(); above = key_parent(above)) {
            auto found = renumbered.find(above);
            if (found != renumbered.end()) return found->second + wanted.substr(above.size());
        }
        return wanted;
    }

    // Both are references, so the editor and the leaving set must outlive the allocator, and
    // leaving must be complete before the first give.
    const orvex::FileCabinet::Editor& editor;
    const std::set<std::string>& leaving;
    std::set<std::string> given;
    std::map<std::string, std::string> renumbered;
};

// Takes every key of the plan out and puts it back under its new key, in the
// cabinet's order, so that new keys may be old keys of other moved entries.
void apply_renames(orvex::FileCabinet::Editor& editor, const std::vector<std::string>& in_order,
                   const RenameMap& renamed) {
    // Two passes are needed: with "A" going to "B" and "B" going to "A", writing at once would
    // overwrite one text before it was read. Each text is therefore copied out and its key erased
    // before the first set.
    std::vector<std::pair<std::string, std::string>> moved;
    moved.reserve(in_order.size());
    for (const auto& key : in_order) {
        auto target = renamed.find(key);
        if (target == renamed.end()) continue;
        const std::string* content = editor.find(key);
        if (!content) continue;
        moved.emplace_back(target->second, *content);
        editor.erase(key);
    }
    for (auto& [key, content] : moved) editor.set(key, std::move(content));
}

// Also true for an empty map. It lets a move into the folder an item is already in leave the store
// unwritten.
bool all_unchanged(const RenameMap& renamed) {
    return std::all_of(renamed.begin(), renamed.end(),
                       [](const auto& item) { return item.first == item.second; });
}

// An existing entry's own type decides, even when other keys lie below it. Only a key without an
// entry is a folder by virtue of having keys below it. Reads the editor, so it fits inside an
// edit, where _is_folder would go back to the store.
bool is_folder_in(const orvex::FileCabinet::Editor& editor, const std::vector<std::string>& keys,
                  const std::string& key) {
    if (const std::string* content = editor.find(key)) {
        return orvex::ContentAnalyzer::get_type(*content) == "Folder";
    }
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return key_is_below(k, key); });
}

std::string refused_move_text(const std::string& key) {
    return "Cannot move '" + key + "' into itself or a folder inside it.";
}

}  // namespace

// ---- keys ---------------------------------------------------------------------------

std::string folder_entry_content(const std::string& name) {
    return "<SourceFolder name='" + orvex::markup::escape_attribute(name) + "'></SourceFolder>";
}

std::string next_free_key(const std::string& base, const std::function<bool(const std::string&)>& taken) {
    if (!taken(base)) return base;
    // Numbering starts at 2, the unnumbered key being the first: "Report", then "Report (2)", then
    // "Report (3)". The loop ends only when taken answers false, so taken must not refuse every
    // key.
    for (long long n = 2;; ++n) {
        std::string candidate = base + " (" + std::to_string(n) + ")";
        if (!taken(candidate)) return candidate;
    }
}

std::string datasource_count_text(size_t count) {
    return std::to_string(count) + (count == 1 ? " datasource" : " datasources");
}

EntryFacts entry_facts(const std::string& content) {
    EntryFacts facts;
    facts.meta = orvex::ContentAnalyzer::get_meta(content);
    facts.folder = facts.meta.type == "Folder";
    facts.empty = content.empty();
    if (auto source = orvex::ContentAnalyzer::get_source_path(content)) {
        // Lowered first so that "SCAN.PDF" matches too. The second test catches a source that
        // carries the MIME type instead of a file ending.
        const std::string lowered = support::text::lower(*source);
        facts.source_is_pdf =
            lowered.ends_with(".pdf") || lowered.find("application/pdf") != std::string::npos;
    }
    // The writer's picker test: a structured document of plain text only (a
    // digest) opens in the writer too.
    facts.live_writer =
        !facts.empty && !facts.folder && !facts.source_is_pdf &&
        (content.find("<Body>") != std::string::npos || content.find("<SourceFile") != std::string::npos ||
         facts.meta.type == "Text Doc" || facts.meta.has_structure);
    return facts;
}

// ---- drops ----------------------------------------------------------------------------

bool DropBuffer::add(const std::vector<std::string>& paths) {
    // The result tells whether this call added something, not whether paths are pending from
    // earlier calls.
    if (paths.empty()) return false;
    pending.insert(pending.end(), paths.begin(), paths.end());
    return true;
}

std::vector<std::string> DropBuffer::take() {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (auto& path : pending) {
        // The first occurrence keeps its place: a, b, a gives a, b. The set takes its own copy of
        // the path before the path is moved into the result.
        if (seen.insert(path).second) out.push_back(std::move(path));
    }
    pending.clear();
    return out;
}

// Splits at blanks, except that braces keep an item with blanks whole: "{a b} c" gives "a b" and
// "c". A brace counts only at the start of an item; inside one it is an ordinary character.
std::vector<std::string> split_drop_text(const std::string& text) {
    std::vector<std::string> items;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    size_t at = 0;
    while (at < text.size()) {
        if (blank(text[at])) {
            ++at;
            continue;
        }
        if (text[at] == '{') {
            size_t end = text.find('}', at + 1);
            // Without a closing brace the rest of the text is one item. at then becomes size + 1,
            // which still ends the loop.
            if (end == std::string::npos) end = text.size();
            items.push_back(text.substr(at + 1, end - at - 1));
            at = end + 1;
            continue;
        }
        size_t end = at;
        while (end < text.size() && !blank(text[end])) ++end;
        items.push_back(text.substr(at, end - at));
        at = end;
    }
    return items;
}

// ---- the model ------------------------------------------------------------------------

CabinetModel::CabinetModel(orvex::FileCabinet& cabinet) : store(cabinet) {
    cabinet_changes = store.changed.connect([this](const std::vector<std::string>& keys) {
        std::lock_guard lock(facts_mutex);
        // The count goes up even when none of the keys is cached, because build_tree may be
        // working out facts for one of them right now and must learn that its reading may be old.
        ++facts_generation;
        for (const auto& key : keys) facts_cache.erase(key);
    });
}

void CabinetModel::say(const std::string& line) const {
    if (print) {
        print(line);
    } else {
        support::log_line(line);
    }
}

bool CabinetModel::_is_folder(const std::string& key) const {
    if (auto content = store.shared(key)) return orvex::ContentAnalyzer::get_type(*content) == "Folder";
    const auto keys = store.keys();
    return std::any_of(keys.begin(), keys.end(), [&](const std::string& k) { return key_is_below(k, key); });
}

// Works in four steps: facts for each key, a tree of levels built from the key parts, the counts
// from the leaves up, then cards from the top down. The lock is held only around the memo, not
// while entries are read and analysed.
CabinetTree CabinetModel::build_tree() const {
    CabinetTree tree;
    const std::vector<std::string> keys = store.keys();
    tree.total = keys.size();

    // Facts of the entries, from the memo where the entry did not change.
    std::map<std::string, EntryFacts> facts;
    std::vector<std::string> missing;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(facts_mutex);
        // Taken under the same lock as the lookups, so a change that arrives after them shows up
        // as a different number when the fresh facts are stored.
        generation = facts_generation;
        for (const auto& key : keys) {
            auto it = facts_cache.find(key);
            if (it != facts_cache.end()) {
                facts.emplace(key, it->second);
            } else {
                missing.push_back(key);
            }
        }
    }
    std::vector<std::pair<std::string, EntryFacts>> fresh;
    for (const auto& key : missing) {
        // Read where the cabinet holds it: a large entry is not copied.
        const std::shared_ptr<const std::string> content = store.shared(key);
        // The entry went away after the keys were listed. It gets no facts and so no level of its
        // own below, though tree.total still counts it.
        if (!content) continue;
        fresh.emplace_back(key, entry_facts(*content));
        facts.emplace(key, fresh.back().second);
    }
    if (!fresh.empty()) {
        std::lock_guard lock(facts_mutex);
        // A change since the read may have made these stale.
        if (generation == facts_generation) {
            for (auto& [key, value] : fresh) facts_cache.insert_or_assign(key, std::move(value));
        }
    }

    struct Level {
        // Points into the local facts map, whose nodes stay put, so the levels must not outlive
        // this call.
        const EntryFacts* facts = nullptr;  // null: no entry of this key
        std::map<std::string, Level> children;
        size_t data_entries = 0;  // entries below and at this level that are not folders
    };
    Level top;
    for (const auto& key : keys) {
        auto found = facts.find(key);
        if (found == facts.end()) continue;
        Level* level = &top;
        // Indexing creates the levels that are missing on the way. One that no key names itself
        // keeps null facts and is drawn as a folder.
        for (auto& part : key_levels(key)) level = &level->children[part];
        level->facts = &found->second;
    }
    std::function<size_t(Level&)> count = [&](Level& level) {
        // A document can have children and counts along with them: a folder holding two documents,
        // one of which has a child document, gets 0 + 1 + (1 + 1) = 3.
        size_t n = level.facts && !level.facts->folder ? 1 : 0;
        for (auto& [_, child] : level.children) n += count(child);
        level.data_entries = n;
        return n;
    };
    count(top);

    static const EntryFacts implied_folder = entry_facts(folder_entry_content(""));
    std::function<void(const std::string&, const std::string&, const Level&, int)> draw =
        [&](const std::string& key, const std::string& title, const Level& level, int depth) {
            CabinetCard card;
            card.key = key;
            card.title = title;
            card.depth = depth;
            card.entry = level.facts != nullptr;
            card.facts = level.facts ? *level.facts : implied_folder;
            card.folder = !card.entry || card.facts.folder;
            card.has_children = !level.children.empty();
            // A key may stay in expanded_parents after its last child is gone; without children
            // its card is still drawn closed.
            card.expanded = card.has_children && expanded_parents.count(key) > 0;
            const auto& meta = card.facts.meta;
            if (card.folder) {
                card.icon = FOLDER_ICON;
                card.stats = datasource_count_text(level.data_entries);
            } else {
                card.icon = meta.type == "Table"           ? TABLE_ICON
                            : meta.type == "Email Archive" ? MAIL_ICON
                            : meta.has_structure           ? STRUCTURED_ICON
                                                           : DOCUMENT_ICON;
                card.stats = meta.info;
            }
            // Read before the push, since the card is moved from there. A closed level returns
            // early, so nothing below it gets a card, though its count includes them.
            const bool open = card.expanded;
            tree.cards.push_back(std::move(card));
            if (!open) return;
            for (const auto& [part, child] : level.children) {
                draw(child_key(key, part), part, child, depth + 1);
            }
        };
    for (const auto& [part, level] : top.children) draw(part, part, level, 0);
    return tree;
}

// ---- selection and expansion ------------------------------------------------------------

void CabinetModel::toggle(const std::string& key) {
    if (!selected.erase(key)) selected.insert(key);
    // Set on deselecting as well: the last key toggled is where the next select_range starts.
    last_clicked = key;
}

void CabinetModel::select_range(const std::string& key, const std::vector<std::string>& visible) {
    // Adds to the selection and works in both directions: with a, b, c, d visible and d clicked
    // last, choosing b selects b, c and d. last_clicked does not move, so a further range starts
    // from d again. If either end is not visible, this is a plain toggle.
    auto from = last_clicked ? std::find(visible.begin(), visible.end(), *last_clicked) : visible.end();
    auto to = std::find(visible.begin(), visible.end(), key);
    if (from == visible.end() || to == visible.end()) {
        toggle(key);
        return;
    }
    if (from > to) std::swap(from, to);
    for (auto it = from; it <= to; ++it) selected.insert(*it);
}

void CabinetModel::toggle_expanded(const std::string& key) {
    if (!expanded_parents.erase(key)) expanded_parents.insert(key);
}

// ---- moves --------------------------------------------------------------------------------

namespace {

// The move of key into folder under the cabinet's lock; fills out.
void plan_and_move(orvex::FileCabinet::Editor& editor, const std::string& key, const std::string& folder,
                   MoveOutcome& out, std::vector<std::string>& lines) {
    const std::vector<std::string> keys = editor.keys();
    std::vector<std::string> moving;
    for (const auto& k : keys) {
        if (k == key || key_is_below(k, key)) moving.push_back(k);
    }
    if (moving.empty()) return;
    // Only the part above key is cut off, so the item keeps its own name and everything below it
    // keeps its place relative to it.
    const std::string parent = key_parent(key);
    const std::set<std::string> leaving(moving.begin(), moving.end());
    KeyAllocator allocator(editor, leaving);
    for (const auto& k : parents_first(moving)) {
        out.renamed[k] = allocator.give(child_key(folder, key_below(k, parent)), lines);
    }
    out.done = true;
    // The plan stays in out.renamed even when each key maps to itself, so done is true and the
    // caller still notifies.
    if (!all_unchanged(out.renamed)) apply_renames(editor, moving, out.renamed);
}

}  // namespace

MoveOutcome CabinetModel::_move_item_to_folder_internal(const std::string& key, const std::string& folder) {
    MoveOutcome out;
    // The new keys would lie below the very key that is being moved away.
    if (folder == key || key_is_below(folder, key)) {
        out.error = refused_move_text(key);
        return out;
    }
    std::vector<std::string> lines;
    store.edit([&](orvex::FileCabinet::Editor& editor) { plan_and_move(editor, key, folder, out, lines); });
    for (const auto& line : lines) say(line);
    if (!out.renamed.empty()) notify_renamed(out.renamed);
    return out;
}

MoveOutcome CabinetModel::organize_into_folder(const std::string& key, const std::string& name) {
    MoveOutcome out;
    const std::string folder = support::text::strip(name);
    if (folder.empty()) {
        out.error = EMPTY_FOLDER_NAME;
        return out;
    }
    if (folder == key || key_is_below(folder, key)) {
        out.error = refused_move_text(key);
        return out;
    }
    std::vector<std::string> lines;
    store.edit([&](orvex::FileCabinet::Editor& editor) {
        // Made in the same edit as the move, and before it, so the folder's key already counts as
        // taken when new keys are given out. An entry already under that name is left as it is.
        if (!editor.contains(folder)) editor.set(folder, folder_entry_content(folder));
        plan_and_move(editor, key, folder, out, lines);
    });
    for (const auto& line : lines) say(line);
    if (!out.renamed.empty()) notify_renamed(out.renamed);
    return out;
}

bool CabinetModel::drag_move(const std::string& pressed, const std::string& target) {
    if (target == pressed || !_is_folder(target)) return false;
    const std::set<std::string> items = is_selected(pressed) ? selected : std::set<std::string>{pressed};
    // All items are checked before the first one moves, so a refused drag changes nothing.
    for (const auto& item : items) {
        if (target == item || key_is_below(target, item)) return false;
    }
    // The set yields a folder before selected keys inside it. Once the folder has moved to a new
    // key, their old keys match nothing and they simply stay inside it.
    for (const auto& item : items) _move_item_to_folder_internal(item, target);
    selected.clear();
    return true;
}

void CabinetModel::notify_renamed(const RenameMap& renamed) {
    if (!on_keys_renamed) return;
    // The store has already changed by now, so a failing callback must not make the finished move
    // look failed to the caller.
    try {
        on_keys_renamed(renamed);
    } catch (const std::exception& e) {
        say(std::string("[Cabinet] Could not update the canvas after a move: ") + e.what());
    } catch (...) {
    }
}

// ---- deletes -------------------------------------------------------------------------------

bool CabinetModel::selection_has_folder() const {
    return std::any_of(selected.begin(), selected.end(),
                       [this](const std::string& k) { return _is_folder(k); });
}

void CabinetModel::erase_keys(const std::vector<std::string>& keys) {
    // When delete_files is set it takes over the deletion entirely, and the model erases nothing
    // itself.
    if (delete_files) {
        delete_files(keys);
        return;
    }
    store.edit([&](orvex::FileCabinet::Editor& editor) {
        for (const auto& key : keys) editor.erase(key);
    });
}

size_t CabinetModel::delete_selected() {
    if (selected.empty()) return 0;
    // Only the selected keys are passed on, not those below them. The result counts keys asked
    // for, whether or not each still had an entry.
    const std::vector<std::string> keys(selected.begin(), selected.end());
    selected.clear();
    erase_keys(keys);
    return keys.size();
}

void CabinetModel::delete_folders(FolderDelete choice) {
    const std::set<std::string> chosen = selected;
    selected.clear();
    if (chosen.empty()) return;
    std::vector<std::string> to_delete;
    if (choice == FolderDelete::FolderAndContents) {
        const std::vector<std::string> keys = store.keys();
        // A chosen key may also lie below another chosen folder; seen keeps it from being listed
        // twice.
        std::set<std::string> seen;
        auto add = [&](const std::string& key) {
            if (seen.insert(key).second) to_delete.push_back(key);
        };
        for (const auto& key : chosen) {
            add(key);
            if (!_is_folder(key)) continue;
            for (const auto& k : keys) {
                if (key_is_below(k, key)) add(k);
            }
        }
        erase_keys(to_delete);
        return;
    }

    // The other choice keeps the contents: what lies below a chosen folder loses the whole path of
    // that folder and goes to the top level, not to the folder's parent.
    RenameMap renamed;
    std::vector<std::string> lines;
    store.edit([&](orvex::FileCabinet::Editor& editor) {
        const std::vector<std::string> keys = editor.keys();
        std::vector<std::string> folders;
        for (const auto& key : chosen) {
            if (is_folder_in(editor, keys, key)) folders.push_back(key);
        }
        // The innermost chosen folder above a key is the one it leaves.
        auto folder_above = [&](const std::string& key) -> const std::string* {
            const std::string* best = nullptr;
            for (const auto& f : folders) {
                // The chosen folders above one key are all prefixes of it, so the longest is the
                // innermost.
                if (key_is_below(key, f) && (!best || f.size() > best->size())) best = &f;
            }
            return best;
        };
        std::set<std::string> deleting;
        for (const auto& f : folders) {
            if (editor.contains(f)) deleting.insert(f);
        }
        for (const auto& key : chosen) {
            // A chosen document inside a chosen folder is not deleted; it counts as contents and
            // moves out with the rest.
            if (!is_folder_in(editor, keys, key) && !folder_above(key)) deleting.insert(key);
        }
        std::vector<std::string> moving;
        std::map<std::string, std::string> wanted;
        for (const auto& k : keys) {
            if (deleting.count(k)) continue;
            const std::string* folder = folder_above(k);
            if (!folder) continue;
            std::string rest = support::text::strip(key_below(k, *folder));
            if (rest.empty()) continue;
            moving.push_back(k);
            wanted[k] = std::move(rest);
        }
        // The keys to be deleted are not in leaving, so they count as taken. If folder "A" holds
        // an entry named "A", that entry becomes "A (2)"; given plain "A", it would be erased with
        // the folder afterwards.
        const std::set<std::string> leaving(moving.begin(), moving.end());
        KeyAllocator allocator(editor, leaving);
        for (const auto& k : parents_first(moving)) renamed[k] = allocator.give(wanted[k], lines);
        apply_renames(editor, moving, renamed);
        to_delete.assign(deleting.begin(), deleting.end());
    });
    for (const auto& line : lines) say(line);
    if (!renamed.empty()) notify_renamed(renamed);
    // Runs after the edit because erase_keys opens its own edit or calls delete_files, and after
    // the notice, so the canvas hears of the new keys before the folders go.
    if (!to_delete.empty()) erase_keys(to_delete);
}

// ---- child entries ----------------------------------------------------------------------------

void CabinetModel::add_sub_files(const std::string& parent,
                                 const std::vector<std::pair<std::string, std::string>>& result) {
    store.edit([&](orvex::FileCabinet::Editor& editor) {
        for (const auto& [label, content] : result) {
            // No KeyAllocator here: results with the same label go to the same child key instead
            // of being numbered.
            editor.set(tool_result_child_key(parent, label), content);
        }
    });
    expand(parent);
}

// ---- the canvas -------------------------------------------------------------------------------

void rename_canvas_keys(GraphModel& graph, const orvex::FileCabinet& cabinet, const RenameMap& renamed) {
    if (renamed.empty()) return;
    // The store must already hold the new keys. The nodes are renamed first so that the dependency
    // check against the cabinet sees the new keys, not the old ones.
    graph.rename_source_keys(renamed);
    validate_node_dependencies(graph, cabinet);
    graph.request_redraw();
}

}  // namespace core
