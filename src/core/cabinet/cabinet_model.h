#pragma once

#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/signal.h"

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The File Cabinet's tree of folders and entries without widgets: key levels,
// the card tree, selection, moves, deletes and child entries, over the
// workspace's guarded cabinet. The window draws what build_tree gives.
namespace core {

class GraphModel;

using orvex::child_key;
using orvex::key_below;
using orvex::key_levels;
inline constexpr const char* FOLDER_ICON = "\U0001F4C1";
inline constexpr const char* TABLE_ICON = "\U0001F4CA";
inline constexpr const char* MAIL_ICON = "\u2709\uFE0F";
inline constexpr const char* STRUCTURED_ICON = "\U0001F4D1";
inline constexpr const char* DOCUMENT_ICON = "\U0001F4C4";
inline constexpr const char* EMPTY_FOLDER_NAME = "Folder name cannot be empty.";

// Old key → new key of every entry one operation re-keyed.
using RenameMap = std::map<std::string, std::string>;

// ---- keys -------------------------------------------------------------------------

// The key rule itself is the engine's (orvex_engine/cabinet/cabinet_keys.h).
using orvex::clean_key_level;
using orvex::key_is_below;
using orvex::key_parent;
using orvex::key_title;
// "<SourceFolder name='{name}'></SourceFolder>"
std::string folder_entry_content(const std::string& name);
// base, else base " (2)", " (3)" ... the first that taken refuses.
std::string next_free_key(const std::string& base, const std::function<bool(const std::string&)>& taken);

// ---- the card tree ----------------------------------------------------------------

// What a card shows of its entry, worked out once per content.
struct EntryFacts {
    orvex::ContentMeta meta;
    bool folder = false;         // type "Folder"
    bool empty = true;           // the text is empty
    bool source_is_pdf = false;  // SourcePath ends in ".pdf" or names application/pdf
    bool live_writer = false;    // "✏️ Live" applies
};
EntryFacts entry_facts(const std::string& content);

struct CabinetCard {
    std::string key;
    std::string title;  // the key's last level
    int depth = 0;      // 0 for a root
    bool entry = true;  // false: an implied folder (no entry of its own)
    bool folder = false;
    bool has_children = false;
    bool expanded = false;
    std::string icon;
    std::string stats;  // the info text, or "{n} datasource(s)" for a folder
    EntryFacts facts;
};

struct CabinetTree {
    size_t total = 0;                // keys of the cabinet ("Total Files: ")
    std::vector<CabinetCard> cards;  // drawing order: depth first, a card before its children
};

// "{n} datasource" / "{n} datasources"
std::string datasource_count_text(size_t count);

// The result of a move or a re-keying.
struct MoveOutcome {
    bool done = false;  // false: refused (the error says why) or nothing to move
    std::string error;  // for the status line
    RenameMap renamed;  // every key that moved, old → new (the real new key)
};

enum class FolderDelete {
    FolderOnly,         // "Delete Folder ONLY (Move Contents Out)"
    FolderAndContents,  // "Delete Folder & ALL Contents"
};

// Collects dropped paths until the import: several drops in quick
// succession become one import of their distinct paths.
class DropBuffer {
  public:
    static constexpr int DELAY_MS = 400;
    // True when paths came (the caller then (re)starts its delay).
    bool add(const std::vector<std::string>& paths);
    // The distinct paths in first-seen order; the buffer is empty afterwards.
    std::vector<std::string> take();
    bool empty() const { return pending.empty(); }

  private:
    std::vector<std::string> pending;
};

// Splits the desktop's drop text: items separated by blanks, a path holding
// blanks in curly braces.
std::vector<std::string> split_drop_text(const std::string& text);

class CabinetModel {
  public:
    explicit CabinetModel(orvex::FileCabinet& cabinet);
    CabinetModel(const CabinetModel&) = delete;
    CabinetModel& operator=(const CabinetModel&) = delete;

    // The main window's `on_datasource_keys_renamed`; a failure is ignored.
    std::function<void(const RenameMap&)> on_keys_renamed;
    // The main window's `delete_files`; empty: the keys are erased here.
    std::function<void(const std::vector<std::string>&)> delete_files;
    // A console line of this model (collisions); empty: log_line.
    std::function<void(const std::string&)> print;

    orvex::FileCabinet& cabinet() { return store; }

    // Cards of every key, with implied folders at every level that has keys
    // below it and no entry; the children of keys not in `expanded` are left out.
    CabinetTree build_tree() const;
    // The key is an implied folder (no entry, keys below it) or a folder entry.
    bool _is_folder(const std::string& key) const;

    // ---- selection ----------------------------------------------------------
    const std::set<std::string>& selection() const { return selected; }
    bool is_selected(const std::string& key) const { return selected.count(key) > 0; }
    // A plain click: toggles the key and makes it the anchor.
    void toggle(const std::string& key);
    // A Shift/Control click: every key drawn between the anchor and key (both
    // in `visible`) joins the selection; without such an anchor it is a toggle.
    void select_range(const std::string& key, const std::vector<std::string>& visible);
    const std::optional<std::string>& anchor() const { return last_clicked; }

    // ---- expansion ----------------------------------------------------------
    const std::set<std::string>& expanded() const { return expanded_parents; }
    bool is_expanded(const std::string& key) const { return expanded_parents.count(key) > 0; }
    void toggle_expanded(const std::string& key);
    void expand(const std::string& key) { expanded_parents.insert(key); }

    // ---- moves --------------------------------------------------------------
    // Moves key and every key below it into folder as one change: a root key
    // K becomes "folder > K"; a nested key's parent path is replaced by folder
    // ("A > B > c" into "F" gives "F > c"). A new key taken by another entry
    // gets the next free " (n)"; keys below follow. Refused into itself or
    // below itself. The rename map goes to on_keys_renamed when not empty.
    MoveOutcome _move_item_to_folder_internal(const std::string& key, const std::string& folder);
    // "Organize Folder": the trimmed name, a folder entry made for it when no
    // entry has that key, then the move (one change).
    MoveOutcome organize_into_folder(const std::string& key, const std::string& name);
    // A drag from pressed onto target: the selection when pressed is selected,
    // else pressed alone, each moved into target when it is a folder and lies
    // in none of them; the selection is cleared then. False when nothing moved.
    bool drag_move(const std::string& pressed, const std::string& target);

    // ---- deletes -------------------------------------------------------------
    bool selection_has_folder() const;
    // Without a folder in the selection: delete_files with the selected keys,
    // selection cleared; the number of keys (0: nothing selected).
    size_t delete_selected();
    // With a folder selected, one of the two deleting choices; clears the selection.
    void delete_folders(FolderDelete choice);

    // ---- child entries -------------------------------------------------------
    // Each (label, content) becomes the entry "parent > label" (label cleaned
    // by clean_key_level; an existing one is replaced), in order, as one change;
    // the parent is expanded.
    void add_sub_files(const std::string& parent,
                       const std::vector<std::pair<std::string, std::string>>& result);

  private:
    void notify_renamed(const RenameMap& renamed);
    void say(const std::string& line) const;
    void erase_keys(const std::vector<std::string>& keys);

    orvex::FileCabinet& store;
    std::set<std::string> selected;
    std::set<std::string> expanded_parents;
    std::optional<std::string> last_clicked;

    // Facts by key, dropped when the cabinet names the key as changed.
    mutable std::mutex facts_mutex;
    mutable std::map<std::string, EntryFacts> facts_cache;
    mutable std::uint64_t facts_generation = 0;
    support::Connection cabinet_changes;
};

// `on_datasource_keys_renamed` over the canvas records: data-source titles,
// every node's source lists, FILE / RAG:FILE tags and fan-out sources follow
// the map; then the prompts are checked again and the canvas redrawn.
void rename_canvas_keys(GraphModel& graph, const orvex::FileCabinet& cabinet, const RenameMap& renamed);

}  // namespace core
