#pragma once

#include "core/base/prompter.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/signal.h"
#include "support/task_service.h"

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace orvex {
class FileCabinet;
}

namespace core {

class Workspace;

inline constexpr const char* IMPORT_EMPTY_TITLE = "Empty";
inline constexpr const char* IMPORT_EMPTY_TEXT = "No files found in folder.";
inline constexpr const char* MBOX_IMPORT_TITLE = "MBOX Import";
inline constexpr const char* MBOX_MULTIPLE_TEXT =
    "Multiple MBOX files detected.\nPlease import them one at a time via the Import Mbox button.";
inline constexpr const char* CREATE_FILE_TITLE = "Create File";
inline constexpr const char* CREATE_FILE_EMPTY_TEXT = "Edited copy is empty; nothing to save.";
inline constexpr const char* JOB_OUTPUT_TITLE = "Job Output";
inline constexpr const char* MBOX_LOADING_TEXT = "Importing MBOX...";

// "Importing {n} files..."
std::string batch_loading_text(size_t count);
// "[Import] Imported {n} items."
std::string imported_line(size_t count);

// True for a path whose name ends with ".mbox" in any letter case.
bool is_mbox_path(const std::string& path);

// How initiate_batch_import splits the paths it is given.
struct BatchPlan {
    std::optional<std::string> mbox;  // the one archive, for the mbox dialog
    bool several_mbox = false;        // more than one: none is imported
    std::vector<std::string> files;   // the other paths, for the link dialog
};
BatchPlan plan_batch_import(const std::vector<std::string>& paths);

// Every regular file below folder in a top-down walk: a folder's own files
// (in the order the file system lists them) before those of its sub-folders.
std::vector<std::string> files_below(const std::string& folder);

// The first of base, "base (2)", "base (3)" ... that is neither a cabinet key
// nor in also_taken.
std::string next_free_key(const orvex::FileCabinet& cabinet, const std::string& base,
                          const std::set<std::string>& also_taken = {});

// The text with the link line appended, unless its trailer already holds a
// link (markup of the same form inside the body is content, not a link).
std::string with_link_line(const std::string& content, const std::string& path);

// The mail-archive reader as the pipeline sees it; the program points these at
// the connector, tests at stubs.
// Archive path -> its distinct labels, sorted (a failure gives none).
using LabelScanner = std::function<std::vector<std::string>(const std::string& path)>;
struct MailReadResult {
    std::string records;  // the joined EmailTextRecords
    long long count = 0;  // 0: nothing to store (also a read failure)
};
// (archive, the one allowed label or "" for every message, sender filter,
// cancel token) -> records.
using MailReader =
    std::function<MailReadResult(const std::string& path, const std::string& label,
                                 const std::string& sender_filter, const std::atomic<bool>& cancelled)>;

// Opens a please-wait window with the message on the window thread; the
// function it returns closes it.
using PleaseWait = std::function<std::function<void()>(const std::string& message)>;

// What the pipeline needs from the window around it; every member may be empty.
struct ImportDialogs {
    // The link dialog over the paths; calls back with (all paths, paths to
    // link) when confirmed, never when cancelled.
    std::function<void(const std::vector<std::string>& paths,
                       std::function<void(std::vector<std::string>, std::set<std::string>)> confirmed)>
        choose_links;
    // Opens the mbox dialog on one archive.
    std::function<void(const std::string& path)> open_mbox;
    PleaseWait please_wait;
    Prompter* prompter = nullptr;
};

// Files and mail archives into the file cabinet. The work runs on the task
// service, so the program's close waits for it (and cancels it between files);
// the completion comes back through the service's poster (the window thread).
class ImportPipeline {
  public:
    // validate: re-checks the workers' prompts after an import.
    ImportPipeline(Workspace& workspace, support::TaskService& tasks, std::function<void()> validate);

    // Windows that list cabinet sources (the worker configuration windows)
    // re-read the cabinet on it; sent by _sync_all_windows.
    support::Signal<> sync_windows;
    // After every import, with the keys it wrote (the cabinet window redraws).
    support::Signal<const std::vector<std::string>&> import_completed;

    LabelScanner label_scanner;
    MailReader mail_reader;
    // The loader; tests replace it. Its notes (a file read as Windows-1252) are
    // printed as "[Import]" lines.
    std::function<orvex::ContentMap(const std::string& path, std::vector<std::string>* notes)> parse =
        orvex::UniversalLoader::parse_file;

    // The one entry of file imports: archives to the mbox dialog (one) or the
    // "MBOX Import" message (several), the rest to the link dialog and then
    // _process_batch_import.
    void initiate_batch_import(const std::vector<std::string>& paths, const ImportDialogs& dialogs);
    // Every file below folder to initiate_batch_import; "Empty" when there is none.
    void import_folder(const std::string& folder, const ImportDialogs& dialogs);

    // Loads and stores the paths in order on a task behind "Importing {n}
    // files..."; the completion follows through the service's poster. False
    // when the service refused the task (closing): nothing is imported.
    bool _process_batch_import(const std::vector<std::string>& paths, const std::set<std::string>& linked,
                               const PleaseWait& please_wait = {});
    // One entry "{base}_{label}" per chosen label that matched a message,
    // behind "Importing MBOX..."; without labels every message of the
    // archive, as the one entry "{base}".
    bool _finalize_mbox(const std::string& path, const std::string& base,
                        const std::vector<std::string>& labels, const std::string& sender_filter,
                        const PleaseWait& please_wait = {});
    // What follows every import: the redraw signal, prompts re-checked, windows
    // synced, the please-wait window closed, the line printed.
    void _on_import_complete(const std::function<void()>& close_wait, const std::vector<std::string>& keys);
    void _sync_all_windows();

    // The Job Monitor's copy of an edited output as "<Body>" entry; the key
    // stored, or none when the text is blank.
    std::optional<std::string> create_cabinet_file_from_monitor(const std::string& title,
                                                                const std::string& text, Prompter* prompter);

  private:
    bool start(std::string name, std::function<std::vector<std::string>(support::TaskContext&)> work,
               const PleaseWait& please_wait, const std::string& wait_text);

    Workspace& workspace;
    support::TaskService& tasks;
    std::function<void()> validate;
};

// ---- the dialogs' models (widget-free) ------------------------------------------

inline constexpr const char* LINK_HEADING = "\U0001F517 Link to Source Files?";
inline constexpr const char* LINK_HELP = "Select files to maintain a link to disk (allows 'Refresh').";

// The link dialog: one tick per path, all ticked at first.
class BatchLinkModel {
  public:
    explicit BatchLinkModel(std::vector<std::string> paths);
    // "Importing {n} Files"
    std::string title() const;
    const std::vector<std::string>& paths() const { return all; }
    // The file's name without its folder.
    static std::string display_name(const std::string& path);
    bool ticked(size_t index) const { return ticks.at(index); }
    void set_ticked(size_t index, bool value) { ticks.at(index) = value; }
    void select_all(bool value);
    std::set<std::string> linked() const;

  private:
    std::vector<std::string> all;
    std::vector<bool> ticks;
};

inline constexpr const char* MBOX_DIALOG_TITLE = "Gmail Filter";
inline constexpr const char* MBOX_HEADING = "Gmail Import";
inline constexpr const char* MBOX_DEFAULT_BASE = "gmail_export";
inline constexpr const char* MBOX_SCANNING_TEXT = "Scanning file for labels...";
inline constexpr const char* MBOX_NO_LABELS_TEXT = "No labels found.";
// Below "No labels found." when the archive was read: what the dialog offers instead.
inline constexpr const char* MBOX_WITHOUT_LABELS_TEXT =
    "This archive has no Gmail labels (no X-Gmail-Labels headers), as mail programs other than Gmail "
    "export it. \"Import All Messages\" imports every message as one entry, named by the base name above.";
// Below "No labels found." when the scan failed.
inline constexpr const char* MBOX_UNREADABLE_TEXT = "The archive could not be read.";
inline constexpr const char* MBOX_SCANNING_BUTTON = "Scanning...";
inline constexpr const char* MBOX_PROCESS_BUTTON = "Process Selected";
inline constexpr const char* MBOX_IMPORT_ALL_BUTTON = "Import All Messages";
inline constexpr const char* MBOX_NO_LABELS_TITLE = "No Labels";
inline constexpr const char* MBOX_SELECT_ONE_TEXT = "Select at least one.";

// The mbox dialog: the label scan's state and the user's choice.
class MboxImportModel {
  public:
    explicit MboxImportModel(std::string path) : archive(std::move(path)) {}

    const std::string& path() const { return archive; }
    std::string base_name = MBOX_DEFAULT_BASE;
    std::string sender_filter;

    bool scanning() const { return scan_running; }
    bool closed() const { return was_closed; }
    void close() { was_closed = true; }
    // The scan's labels, none when it failed; dropped once the dialog was
    // closed. False when dropped.
    bool scan_finished(std::optional<std::vector<std::string>> found);

    const std::vector<std::string>& labels() const { return found_labels; }
    bool ticked(size_t index) const { return ticks.at(index); }
    void set_ticked(size_t index, bool value) { ticks.at(index) = value; }
    void select_all(bool value);

    // The text in place of the list: the scan's, "No labels found." and why
    // (the archive has none, or could not be read), or none.
    std::optional<std::string> placeholder() const;
    // "Scanning...", "Process Selected", or "Import All Messages" for an
    // archive read without labels.
    std::string button_text() const;
    bool button_enabled() const;
    // The archive was read and has no labels: the button imports every message.
    bool imports_all() const;

    enum class Verdict { Ignored, NoLabelTicked, Accepted };
    // The button: nothing while the scan runs, the warning without a ticked
    // label, else accepted with chosen() for the callback (no label at all
    // when the archive has none: every message).
    Verdict process() const;
    std::vector<std::string> chosen() const;

  private:
    std::string archive;
    bool scan_running = true;
    bool scan_failed = false;
    bool was_closed = false;
    std::vector<std::string> found_labels;
    std::vector<bool> ticks;
};

}  // namespace core
