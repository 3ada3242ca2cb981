#pragma once

#include "core/base/prompter.h"
#include "core/cabinet/cabinet_tool_result.h"
#include "orvex_engine/data/table_form.h"
#include "support/compressed_text.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace orvex {
class FileCabinet;
}

// The Live Table without widgets: the working copy of one table entry, its
// parsed table, the undo and redo steps and the column tools' change paths.
// The window draws what it holds and shows the status lines it returns.
namespace core {

inline constexpr size_t LIVE_TABLE_UNDO_MAX = 50;

inline constexpr const char* LIVE_TABLE_TITLE = "Live Table";
// The question before a table's unsaved work is thrown away (closing its window):
// "Save to Cabinet" (the alternative), Discard or Cancel.
inline constexpr const char* LIVE_TABLE_SAVE_LABEL = "Save to Cabinet";
std::string unsaved_table_message(const std::string& key);
OptOutQuestion unsaved_table_question(const std::string& key);
inline constexpr const char* NOT_A_TABLE_TEXT =
    "Selected file is not a table. Choose a table/delimited data source.";
inline constexpr const char* NO_TABLES_TEXT =
    "No table data in File Cabinet. Import a CSV or delimited file first.";
inline constexpr const char* NEEDS_MODEL_TEXT = "AI requires a configured model.";
inline constexpr const char* NO_COLUMNS_TEXT = "Table has no columns.";
inline constexpr const char* TABLE_EMPTY_TEXT = "Table is empty.";
inline constexpr const char* NO_OTHER_TABLES_TEXT = "No other table datasources available to merge.";
inline constexpr size_t PICKER_LABEL_MAX = 60;

// "{rows} rows × {cols} columns", the rows grouped by thousands with ","; a
// table without rows or without columns counts as "0 rows × 0 columns".
std::string table_count_text(size_t rows, size_t columns);
std::string table_count_text(const orvex::Table& table);

// The keys of the cabinet's table entries, in ascending text order.
std::vector<std::string> table_entry_keys(const orvex::FileCabinet& cabinet);
// A picker button's text: the key's last " > " level, its first 60 characters
// and "…" when it is longer.
std::string picker_label(const std::string& key);

// The model of the Live Table's model tools: the chosen one (none or empty: the
// first visible model) when it can run, that is a local model or a cloud model
// with a cloud client; otherwise the first visible local model; none when no
// model can run.
std::optional<std::string> live_table_model(bool has_cloud_client, const std::optional<std::string>& chosen,
                                            const std::vector<std::string>& visible_models);

// One line for the window's status line.
struct StatusLine {
    std::string text;
    bool error = false;
    bool operator==(const StatusLine&) const = default;
};

// The subset dialog's results as new entries below the parent: the child name
// is the parent's last level, "_" and the label with blanks as "_" and no
// ">"; a taken key gets " (2)", " (3)" ... Written in the result's order; the
// keys written are returned.
std::vector<std::string> store_subsets(orvex::FileCabinet& cabinet, const std::string& parent_key,
                                       const CabinetToolResult& result);

// The sampler's entry: a whole number for "Count", a decimal fraction for
// "Percentage" (0.25 is a quarter). None for a text that is not such a number,
// a negative count or a fraction outside 0 to 1.
struct SampleAmount {
    std::optional<long long> count;
    std::optional<double> fraction;
};
std::optional<SampleAmount> parse_sample_amount(bool percentage, const std::string& text);

// One undo step: the text, shared with whoever held it last, until a packer
// deflates it; from then on only the deflated form is kept. A step taken from
// a table whose text was not written yet (the result of a sort) holds the
// table, and its text is written by the packer, or when asked for first.
class PackedSnapshot {
  public:
    explicit PackedSnapshot(std::shared_ptr<const std::string> text) : plain(std::move(text)) {}
    // The text of table_content(name, *table).
    PackedSnapshot(std::string name, std::shared_ptr<const orvex::Table> table)
        : table_name(std::move(name)), unwritten(std::move(table)) {}
    std::shared_ptr<const std::string> text() const;
    // Deflates the text (on the packer's thread); nothing when already done.
    void pack();
    size_t stored_bytes() const;

  private:
    // The text in hand, written from the table when there is none yet; null once packed.
    std::shared_ptr<const std::string> plain_text() const;

    mutable std::mutex mutex;
    mutable std::shared_ptr<const std::string> plain;
    std::string table_name;
    mutable std::shared_ptr<const orvex::Table> unwritten;
    support::CompressedText packed;
    bool is_packed = false;
};

// Deflates snapshots on a thread of its own, so that a change of a large table
// does not wait for it; a snapshot dropped meanwhile is passed over. The
// thread runs below the window's priority: on few processors a change made
// right after another (a second sort) takes the processors from it rather
// than sharing them. The destructor stops and joins the thread.
class SnapshotPacker {
  public:
    SnapshotPacker();
    ~SnapshotPacker();
    SnapshotPacker(const SnapshotPacker&) = delete;
    SnapshotPacker& operator=(const SnapshotPacker&) = delete;
    void add(const std::shared_ptr<PackedSnapshot>& snapshot);
    // Returns once every snapshot added so far is packed (tests, benchmarks).
    void wait_idle();

  private:
    void run();
    std::mutex mutex;
    std::condition_variable wake, idle;
    std::deque<std::weak_ptr<PackedSnapshot>> queue;
    bool busy = false;
    bool stopping = false;
    std::thread worker;
};

// The working copy of one Live Table and its history. Not thread-safe: the
// window thread owns it; only the first load parses elsewhere and hands the
// table over with set_loaded_table.
class LiveTableSession {
  public:
    LiveTableSession(std::string file_key, std::string content);
    // The entry's text shared as the cabinet holds it: the working copy is
    // replaced by every change, never changed in place, so it needs no copy.
    LiveTableSession(std::string file_key, std::shared_ptr<const std::string> content);

    const std::string& file_key() const { return key; }
    // The working copy: the entry's whole text as it stands in the window. A
    // sort leaves it to be written from the table when first asked for.
    const std::string& content() const { return *shared_content(); }
    // The same text shared, for a reader on another thread (the first load).
    std::shared_ptr<const std::string> shared_content() const;
    // Its parsed table; an empty table until the first load finished. Shared so
    // that a grid can keep drawing the table it was given.
    const std::shared_ptr<const orvex::Table>& table() const { return df; }
    // No rows or no columns.
    bool table_empty() const { return df->row_count() == 0 || df->column_count() == 0; }

    // The first load's result (no undo step).
    void set_loaded_table(orvex::Table table);

    // Whether the working copy differs from the entry as opened or as last
    // saved (a change undone again is no change).
    bool unsaved() const;
    // The working copy is now what the cabinet holds.
    void mark_saved();

    // ---- the change paths (each one undo step) ----------------------------------

    // A new working-copy text, parsed into the table.
    void apply_content(std::string new_text);
    // "UPDATE_CONTENT" when the result has it, else its first value, goes
    // through apply_content; false (no change) for an empty result.
    bool apply_tool_result(const CabinetToolResult& result);
    // A table made elsewhere (the AI helper): it becomes the table, and its
    // table text under the entry key the working copy.
    void apply_table(orvex::Table table);

    // ---- the column tools: the change and the line to show ---------------------

    StatusLine apply_concat(const std::vector<std::string>& columns, const std::string& new_name,
                            const std::string& separator, const std::vector<bool>& name_flags);
    StatusLine apply_sort(const std::string& column, bool ascending);
    StatusLine apply_drop(const std::vector<std::string>& columns);
    StatusLine apply_keep(const std::vector<std::string>& columns);

    // ---- undo ---------------------------------------------------------------------

    // The newest snapshot becomes the working copy (parsed again); false when
    // there is none.
    bool undo();
    bool redo();
    bool can_undo() const { return !undo_stack.empty(); }
    bool can_redo() const { return !redo_stack.empty(); }
    size_t undo_depth() const { return undo_stack.size(); }
    size_t redo_depth() const { return redo_stack.size(); }
    // Bytes the undo and redo steps hold.
    size_t history_bytes() const;
    // Waits until every step is held deflated (tests, benchmarks).
    void wait_packed() { packer->wait_idle(); }

  private:
    void push_snapshot();
    void set_working(std::string text, std::shared_ptr<const orvex::Table> table);
    void set_working(std::shared_ptr<const std::string> text, std::shared_ptr<const orvex::Table> table);
    std::shared_ptr<PackedSnapshot> snapshot_of_working();

    std::string key;
    // Null while the working copy is the table's text not yet written.
    mutable std::shared_ptr<const std::string> working;
    std::shared_ptr<const orvex::Table> df;
    // The text as opened or last saved.
    std::shared_ptr<const std::string> saved;
    // Snapshots are deflated: 50 plain copies of a large entry would not fit in memory.
    std::deque<std::shared_ptr<PackedSnapshot>> undo_stack;  // newest last
    std::deque<std::shared_ptr<PackedSnapshot>> redo_stack;
    std::unique_ptr<SnapshotPacker> packer = std::make_unique<SnapshotPacker>();
};

}  // namespace core
