/*
 * Holds one table as a working copy, in text and parsed form, with undo and redo, and offers
 * helpers for choosing tables and models and for storing results. An edit first saves the present
 * state as a snapshot, then replaces text and table together. A sort leaves the text unset, and
 * shared_content writes it from the table when someone asks. Snapshots go to a SnapshotPacker,
 * whose thread compresses them in the background; each snapshot's own mutex guards the change from
 * table to text to packed form. The session has no lock of its own.
 */
#include "core/table/live_table.h"

#include "core/cabinet/cabinet_model.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/chunkers.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace core {

using orvex::Table;
using orvex::TableProcessor;

namespace {

// The packer deflates tens of megabytes at a time on every processor it may
// use; below the window's priority it takes only what the window leaves.
void lower_this_threads_priority() {
#if defined(__linux__)
    // On Linux the nice value belongs to the thread (and the threads it starts).
    constexpr int PACKER_NICE = 10;
    // Has to run on the packer's thread itself, since it names the calling thread. The result is
    // not looked at: if the call fails, packing goes on at the priority it had.
    setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), PACKER_NICE);
#endif
}

std::string grouped(size_t n) {
    std::string digits = std::to_string(n);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in when the digits still to come are a multiple of three: 1234567 gets one
        // at i = 1 (six left) and i = 4 (three left), giving 1,234,567. The test i > 0 keeps
        // 123456 from starting with a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::shared_ptr<const Table> parsed(const std::string& text) {
    return std::make_shared<const Table>(TableProcessor::_content_to_df(text));
}

}  // namespace

std::string table_count_text(size_t rows, size_t columns) {
    // A table lacking either dimension is shown as empty in both: 5 rows without columns read "0
    // rows × 0 columns".
    if (rows == 0 || columns == 0) rows = columns = 0;
    return grouped(rows) + " rows \u00D7 " + std::to_string(columns) + " columns";
}

std::string table_count_text(const Table& table) {
    return table_count_text(table.row_count(), table.column_count());
}

std::vector<std::string> table_entry_keys(const orvex::FileCabinet& cabinet) {
    std::vector<std::string> keys;
    for (const std::string& key : cabinet.keys())
        if (orvex::holds_table(cabinet.shared(key))) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string picker_label(const std::string& key) {
    const std::string title = key_title(key);
    if (support::text::length(title) <= PICKER_LABEL_MAX) return title;
    // The label is for display only: two long titles with the same beginning are cut to the same
    // label, so it cannot be turned back into a key.
    return support::text::slice(title, 0, PICKER_LABEL_MAX) + "\u2026";
}

std::optional<std::string> live_table_model(bool has_cloud_client, const std::optional<std::string>& chosen,
                                            const std::vector<std::string>& visible_models) {
    // The chosen model comes first, then the first visible one; either is returned only if it can
    // run now. Without a cloud client, a chosen cloud model gives way to the first local model in
    // the visible list, and to none if there is no such model.
    std::string model = chosen.value_or("");
    if (model.empty() && !visible_models.empty()) model = visible_models.front();
    if (!model.empty() && (has_cloud_client || orvex::is_local_model(model))) return model;
    for (const auto& name : visible_models)
        if (orvex::is_local_model(name)) return name;
    return std::nullopt;
}

std::vector<std::string> store_subsets(orvex::FileCabinet& cabinet, const std::string& parent_key,
                                       const CabinetToolResult& result) {
    std::vector<std::string> written;
    const std::string prefix = orvex::child_key(parent_key, key_title(parent_key) + "_");
    for (const auto& [label, text] : result) {
        // The cabinet is asked again for each item, after the previous one was stored, so two
        // labels that clean to the same text still get different keys.
        const std::string key = next_free_key(prefix + clean_key_level(label),
                                              [&](const std::string& k) { return cabinet.contains(k); });
        cabinet.set(key, text);
        written.push_back(key);
    }
    return written;
}

std::optional<SampleAmount> parse_sample_amount(bool percentage, const std::string& text) {
    // Stripped first because from_chars does not skip leading blanks.
    const std::string t(support::text::strip(text));
    if (t.empty()) return std::nullopt;
    const char* end = t.data() + t.size();
    SampleAmount amount;
    if (!percentage) {
        long long n = 0;
        auto [at, ec] = std::from_chars(t.data(), end, n);
        // The comparison with end refuses trailing text such as "12abc", which from_chars would
        // otherwise read as 12. Zero is accepted.
        if (ec != std::errc() || at != end || n < 0) return std::nullopt;
        amount.count = n;
    } else {
        double f = 0;
        auto [at, ec] = std::from_chars(t.data(), end, f);
        // from_chars also reads "nan" and "inf", and a NaN would pass both range comparisons,
        // hence the finite test. The amount is a fraction: "0.25" is accepted, "25" is refused.
        if (ec != std::errc() || at != end || !std::isfinite(f) || f < 0 || f > 1) return std::nullopt;
        amount.fraction = f;
    }
    return amount;
}

// ---- snapshots ----------------------------------------------------------------------

std::shared_ptr<const std::string> PackedSnapshot::plain_text() const {
    // A snapshot holds a table not yet written, a plain text, or packed bytes. A null result means
    // that it is packed.
    std::shared_ptr<const Table> table;
    {
        std::lock_guard lock(mutex);
        if (is_packed || plain) return plain;
        // This shared pointer keeps the table alive once the lock is released, even if another
        // thread finishes first and drops the member.
        table = unwritten;
    }
    // Written outside the lock: the packer and the window thread may both ask,
    // and both get the same text.
    auto written = std::make_shared<const std::string>(orvex::table_content(table_name, *table));
    std::lock_guard lock(mutex);
    // Another thread may have packed the snapshot meanwhile; the text is then handed out without
    // being stored, so the memory that packing saved is not taken up again.
    if (is_packed) return written;
    // The first writer stores its text and a later one returns that same object, so only one copy
    // stays alive.
    if (!plain) {
        plain = std::move(written);
        unwritten.reset();
    }
    return plain;
}

std::shared_ptr<const std::string> PackedSnapshot::text() const {
    if (auto text = plain_text()) return text;
    // Nothing sets is_packed back, so the packed bytes can be relied on after the null above. The
    // unpacked text is not kept here; each call unpacks anew.
    std::lock_guard lock(mutex);
    return std::make_shared<const std::string>(packed.text());
}

void PackedSnapshot::pack() {
    const std::shared_ptr<const std::string> source = plain_text();
    if (!source) return;  // packed already
    // Compressing happens outside the lock, so a reader asking for the text meanwhile is not held
    // up by it.
    support::CompressedText deflated(*source);
    std::lock_guard lock(mutex);
    if (is_packed) return;
    packed = std::move(deflated);
    is_packed = true;
    // Only the snapshot's own hold is given up; a caller that already has the text keeps it alive
    // through its own pointer.
    plain.reset();
    unwritten.reset();
}

size_t PackedSnapshot::stored_bytes() const {
    std::lock_guard lock(mutex);
    if (is_packed) return packed.stored_bytes();
    return plain ? plain->size() : unwritten->memory_usage();
}

// The thread starts inside the initialiser and run() uses the mutex, the queue and the flags at
// once, so those members must be declared before worker.
SnapshotPacker::SnapshotPacker()
    : worker([this] {
          lower_this_threads_priority();
          run();
      }) {}

SnapshotPacker::~SnapshotPacker() {
    {
        std::lock_guard lock(mutex);
        // Set under the lock, so the worker cannot miss it between testing its condition and going
        // to sleep. Waiting snapshots are dropped unpacked; one already being packed is finished
        // before join returns.
        stopping = true;
        queue.clear();
    }
    wake.notify_all();
    worker.join();
}

void SnapshotPacker::add(const std::shared_ptr<PackedSnapshot>& snapshot) {
    {
        std::lock_guard lock(mutex);
        queue.push_back(snapshot);
    }
    wake.notify_one();
}

void SnapshotPacker::wait_idle() {
    std::unique_lock lock(mutex);
    // An empty queue is not enough: the snapshot being packed has already left it, and busy stands
    // for that one.
    idle.wait(lock, [this] { return queue.empty() && !busy; });
}

void SnapshotPacker::run() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return stopping || !queue.empty(); });
        if (stopping) break;
        // The queue holds weak references, so a step that has since fallen out of the history is
        // not kept alive or packed for nothing.
        std::shared_ptr<PackedSnapshot> next = queue.front().lock();
        queue.pop_front();
        if (!next) continue;
        busy = true;
        // Released during packing so that add() on the window thread does not wait for a long
        // compression.
        lock.unlock();
        try {
            next->pack();
        } catch (const std::exception&) {
            // Out of memory: the step stays as plain text.
        }
        // This may be the last owner, so the snapshot is let go before the lock is taken again and
        // its memory is freed outside it.
        next.reset();
        lock.lock();
        busy = false;
        if (queue.empty()) idle.notify_all();
    }
    busy = false;
    idle.notify_all();
}

// ---- the session ------------------------------------------------------------------

LiveTableSession::LiveTableSession(std::string file_key, std::string content)
    : LiveTableSession(std::move(file_key), std::make_shared<const std::string>(std::move(content))) {}

// Null content becomes an empty text, so working starts non-null and is not written from the
// table. The table itself starts empty until set_loaded_table supplies the reading of this text;
// saved shares the same object, so a new session has nothing unsaved.
LiveTableSession::LiveTableSession(std::string file_key, std::shared_ptr<const std::string> content)
    : key(std::move(file_key)),
      working(content ? std::move(content) : std::make_shared<const std::string>()),
      df(std::make_shared<const Table>()),
      saved(working) {}

void LiveTableSession::set_loaded_table(Table table) {
    // Leaves the text and the history alone, so the table given must be the reading of the text in
    // hand.
    df = std::make_shared<const Table>(std::move(table));
}

bool LiveTableSession::unsaved() const {
    const std::shared_ptr<const std::string> now = shared_content();
    // Comparing pointers first spares the comparison of large texts in the common case. Different
    // objects with equal text, as after an edit and its undo, count as saved.
    return now != saved && *now != *saved;
}

void LiveTableSession::mark_saved() {
    saved = shared_content();
}

std::string unsaved_table_message(const std::string& key) {
    return "'" + key + "' has changes that are not in the cabinet. Save them to the cabinet or discard them?";
}

OptOutQuestion unsaved_table_question(const std::string& key) {
    return unsaved_changes_question(LIVE_TABLE_TITLE, unsaved_table_message(key), LIVE_TABLE_SAVE_LABEL);
}

std::shared_ptr<const std::string> LiveTableSession::shared_content() const {
    // The text is missing after a sort; it is written once and kept until the next change. This
    // const method thus changes the session, so it must not run on two threads at a time.
    if (!working) working = std::make_shared<const std::string>(orvex::table_content(key, *df));
    return working;
}

std::shared_ptr<PackedSnapshot> LiveTableSession::snapshot_of_working() {
    // Shares the present text, or the table when no text exists yet, so taking a snapshot copies
    // neither.
    auto snapshot =
        working ? std::make_shared<PackedSnapshot>(working) : std::make_shared<PackedSnapshot>(key, df);
    packer->add(snapshot);
    return snapshot;
}

void LiveTableSession::push_snapshot() {
    // Must come before set_working, which would replace the state to be kept. When the limit is
    // passed the oldest step is lost, and a new edit ends what could be redone.
    undo_stack.push_back(snapshot_of_working());
    while (undo_stack.size() > LIVE_TABLE_UNDO_MAX) undo_stack.pop_front();
    redo_stack.clear();
}

void LiveTableSession::set_working(std::string text, std::shared_ptr<const Table> table) {
    set_working(std::make_shared<const std::string>(std::move(text)), std::move(table));
}

void LiveTableSession::set_working(std::shared_ptr<const std::string> text,
                                   std::shared_ptr<const Table> table) {
    working = std::move(text);
    df = std::move(table);
}

void LiveTableSession::apply_content(std::string new_text) {
    push_snapshot();
    // Parsed before new_text is moved from on the next line.
    auto table = parsed(new_text);
    set_working(std::move(new_text), std::move(table));
}

bool LiveTableSession::apply_tool_result(const CabinetToolResult& result) {
    if (result.empty()) return false;
    // The item labelled UPDATE_CONTENT is preferred; without one the first item becomes the new
    // content. Other items are not used here.
    auto chosen = std::find_if(result.begin(), result.end(),
                               [](const auto& item) { return item.first == UPDATE_CONTENT; });
    if (chosen == result.end()) chosen = result.begin();
    apply_content(chosen->second);
    return true;
}

void LiveTableSession::apply_table(Table table) {
    push_snapshot();
    // Written before the table is moved from. The given table is kept as it is instead of being
    // read back from this text.
    std::string text = TableProcessor::_df_to_content(table, key);
    set_working(std::move(text), std::make_shared<const Table>(std::move(table)));
}

StatusLine LiveTableSession::apply_concat(const std::vector<std::string>& columns,
                                          const std::string& new_name, const std::string& separator,
                                          const std::vector<bool>& name_flags) {
    auto out = TableProcessor::concat_columns(content(), key, columns, new_name, separator, name_flags);
    // A failure returns before apply_content, so neither the history nor the working copy changes;
    // drop and keep follow the same order.
    if (!out) return {"Concat failed.", true};
    apply_content(std::move(*out));
    return {"Concat applied.", false};
}

StatusLine LiveTableSession::apply_sort(const std::string& column, bool ascending) {
    // The table in hand is the working copy's reading, so sorting it gives what
    // sort_by would give for the text, without reading the text again.
    try {
        auto order = TableProcessor::sort_order(*df, column, ascending);
        if (!order) return {"Sort failed.", true};
        auto table = std::make_shared<const Table>(df->select_rows(*order));
        // Taken only after the order was found and the sorted table built, so a failure in either
        // leaves no step in the history.
        push_snapshot();
        // The grid needs only the table: its text is written when first asked
        // for (a save, a tool), or by the packer as the next step's snapshot.
        set_working(std::shared_ptr<const std::string>(), std::move(table));
    } catch (const std::exception&) {
        return {"Sort failed.", true};
    }
    return {"Sort applied.", false};
}

StatusLine LiveTableSession::apply_drop(const std::vector<std::string>& columns) {
    auto out = TableProcessor::drop_columns(content(), key, columns);
    if (!out) return {"Drop failed.", true};
    apply_content(std::move(*out));
    return {"Columns dropped.", false};
}

StatusLine LiveTableSession::apply_keep(const std::vector<std::string>& columns) {
    auto out = TableProcessor::keep_columns(content(), key, columns);
    if (!out) return {"Keep columns failed.", true};
    apply_content(std::move(*out));
    return {"Kept selected columns.", false};
}

bool LiveTableSession::undo() {
    if (undo_stack.empty()) return false;
    std::shared_ptr<const std::string> text = undo_stack.back()->text();
    undo_stack.pop_back();
    // The present state goes straight to the redo list; push_snapshot would clear that list.
    redo_stack.push_back(snapshot_of_working());
    auto table = parsed(*text);
    set_working(std::move(text), std::move(table));
    return true;
}

bool LiveTableSession::redo() {
    if (redo_stack.empty()) return false;
    std::shared_ptr<const std::string> text = redo_stack.back()->text();
    redo_stack.pop_back();
    // No limit is needed here: undo and redo move steps between the two lists, so their sum does
    // not grow beyond what push_snapshot allowed.
    undo_stack.push_back(snapshot_of_working());
    auto table = parsed(*text);
    set_working(std::move(text), std::move(table));
    return true;
}

size_t LiveTableSession::history_bytes() const {
    // Each step counts at its present size, so the sum changes without an edit while the packer
    // works.
    size_t n = 0;
    for (const auto& s : undo_stack) n += s->stored_bytes();
    for (const auto& s : redo_stack) n += s->stored_bytes();
    return n;
}

}  // namespace core
