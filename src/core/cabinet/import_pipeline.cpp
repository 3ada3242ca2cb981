/*
 * Turns chosen files, folders, mail archives and edited output into cabinet entries. A batch is
 * split into archives and ordinary files, a dialog callback supplies the paths to link, and the
 * work then runs as a task; mail archives go through the same task starter. The work collects the
 * keys it wrote, and the task's end handler announces them, validates, refreshes the windows and
 * closes the wait display. The dialog models at the end hold ticks and scan state, and decide what
 * the mail dialog shows and accepts.
 */
#include "core/cabinet/import_pipeline.h"

#include "connectors/takeout_importer.h"
#include "core/workspace/workspace.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/log.h"
#include "support/text.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace core {

namespace fs = std::filesystem;

std::string batch_loading_text(size_t count) {
    return "Importing " + std::to_string(count) + " files...";
}

std::string imported_line(size_t count) {
    return "[Import] Imported " + std::to_string(count) + " items.";
}

// The length test comes first because the subtraction would wrap around for names under five
// characters. Case does not matter, so "Old.MBOX" counts.
bool is_mbox_path(const std::string& path) {
    return path.size() >= 5 && support::text::lower(path.substr(path.size() - 5)) == ".mbox";
}

BatchPlan plan_batch_import(const std::vector<std::string>& paths) {
    BatchPlan plan;
    std::vector<std::string> archives;
    for (const std::string& path : paths) {
        if (is_mbox_path(path)) {
            archives.push_back(path);
        } else {
            plan.files.push_back(path);
        }
    }
    // An archive is named only when it is the sole one. With two or more, mbox stays empty and
    // several_mbox is set, while the ordinary files remain in the plan in their given order.
    if (archives.size() == 1) plan.mbox = archives.front();
    plan.several_mbox = archives.size() > 1;
    return plan;
}

namespace {

// Lists a folder's own files first and descends into its subfolders after the iteration has ended.
// The order within a folder is whatever the file system delivers.
void walk(const fs::path& folder, std::vector<std::string>& out) {
    std::vector<fs::path> folders;
    std::error_code ec;
    // The error_code forms keep the iteration from throwing on an unreadable folder. Such a folder
    // adds nothing, and an error midway ends that folder but keeps the files already found.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // Folder links are not followed (a link back up would never end).
        if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) {
            folders.push_back(it->path());
        } else if (it->is_regular_file(type_ec)) {
            out.push_back(it->path().string());
        }
    }
    for (const fs::path& sub : folders) walk(sub, out);
}

}  // namespace

std::vector<std::string> files_below(const std::string& folder) {
    std::vector<std::string> out;
    walk(fs::path(folder), out);
    return out;
}

// Returns base itself when free, otherwise counts up from 2: with "A" and "A (2)" taken the result
// is "A (3)". Nothing is reserved here; the key is occupied once the caller stores under it.
std::string next_free_key(const orvex::FileCabinet& cabinet, const std::string& base,
                          const std::set<std::string>& also_taken) {
    auto taken = [&](const std::string& key) { return cabinet.contains(key) || also_taken.count(key) > 0; };
    if (!taken(base)) return base;
    for (long long n = 2;; ++n) {
        std::string key = base + " (" + std::to_string(n) + ")";
        if (!taken(key)) return key;
    }
}

std::string with_link_line(const std::string& content, const std::string& path) {
    // Looks at the trailer alone, so a SourcePath tag quoted in the body does not pass for a link.
    // An existing link line is kept even if it names another path.
    const std::string_view trailer =
        std::string_view(content).substr(orvex::ContentAnalyzer::trailer_start(content));
    if (trailer.find("<SourcePath>") != std::string_view::npos) return content;
    return content + "\n<SourcePath>" + path + "</SourcePath>";
}

// ---- ImportPipeline --------------------------------------------------------------

ImportPipeline::ImportPipeline(Workspace& ws, support::TaskService& service,
                               std::function<void()> validate_fn)
    : label_scanner([](const std::string& path) {
          // The reader's scan gives no labels for an archive it cannot read;
          // the dialog tells that apart from an archive without labels.
          std::error_code ec;
          // The file is opened as a test, since a regular file may still be unreadable. Throwing
          // is what sets a failed scan apart from an empty label list.
          if (!fs::is_regular_file(path, ec) || !std::ifstream(path, std::ios::binary))
              throw std::runtime_error("cannot read " + path);
          return connectors::extract_unique_labels(path);
      }),
      mail_reader([](const std::string& path, const std::string& label, const std::string& sender_filter,
                     const std::atomic<bool>&) {
          // An empty label leaves the label filter unset, which _finalize_mbox relies on to read
          // an archive without labels. This reader ignores the cancel flag, so a read that has
          // begun runs to its end.
          connectors::MboxFilterOptions filter;
          if (!label.empty()) filter.allowed_labels = {label};
          filter.sender_contains = sender_filter;
          const connectors::MboxImportResult read = connectors::process_mbox_filtered(path, filter);
          return MailReadResult{read.text, read.count};
      }),
      workspace(ws),
      tasks(service),
      validate(std::move(validate_fn)) {}

// Archives and ordinary files are handled independently: the notice about several archives does
// not hold up the other files. Missing dialog callbacks skip their step, and without choose_links
// no ordinary file is imported.
void ImportPipeline::initiate_batch_import(const std::vector<std::string>& paths,
                                           const ImportDialogs& dialogs) {
    if (paths.empty()) return;
    const BatchPlan plan = plan_batch_import(paths);
    if (plan.several_mbox) {
        if (dialogs.prompter) dialogs.prompter->show_info(MBOX_IMPORT_TITLE, MBOX_MULTIPLE_TEXT);
    } else if (plan.mbox && dialogs.open_mbox) {
        dialogs.open_mbox(*plan.mbox);
    }
    if (plan.files.empty() || !dialogs.choose_links) return;
    // The wait callback is copied into the lambda because the answer may arrive after dialogs is
    // gone. The pipeline itself is captured by pointer and must still exist then.
    dialogs.choose_links(plan.files, [this, please_wait = dialogs.please_wait](std::vector<std::string> all,
                                                                               std::set<std::string> linked) {
        _process_batch_import(all, linked, please_wait);
    });
}

void ImportPipeline::import_folder(const std::string& folder, const ImportDialogs& dialogs) {
    if (folder.empty()) return;
    std::vector<std::string> files = files_below(folder);
    if (files.empty()) {
        if (dialogs.prompter) dialogs.prompter->show_info(IMPORT_EMPTY_TITLE, IMPORT_EMPTY_TEXT);
        return;
    }
    // From here a folder behaves like a hand-picked batch, so a single archive anywhere below it
    // opens the mail dialog.
    initiate_batch_import(files, dialogs);
}

// The result says whether the task was started, not whether anything was imported; the keys arrive
// later through _on_import_complete.
bool ImportPipeline::start(std::string name,
                           std::function<std::vector<std::string>(support::TaskContext&)> work,
                           const PleaseWait& please_wait, const std::string& wait_text) {
    if (tasks.closing()) return false;
    // Opened before the task starts, so that the end handler already holds the function that
    // closes it.
    std::function<void()> close_wait = please_wait ? please_wait(wait_text) : std::function<void()>();
    // The keys live beside the task, so that a cancelled import still reports
    // what it wrote before it stopped.
    auto keys = std::make_shared<std::vector<std::string>>();
    support::TaskHandlers handlers;
    handlers.done = [this, keys, close_wait](const support::TaskEnd&) {
        _on_import_complete(close_wait, *keys);
    };
    // The key list is filled when work returns. If work throws instead, the list stays empty and
    // completion reports no keys.
    const support::TaskId id = tasks.start(
        std::move(name), [keys, work = std::move(work)](support::TaskContext& task) { *keys = work(task); },
        std::move(handlers));
    // Id 0 means that no task was started, so no end handler will close the wait display and it
    // has to be closed here.
    if (id == 0 && close_wait) close_wait();
    return id != 0;
}

bool ImportPipeline::_process_batch_import(const std::vector<std::string>& paths,
                                           const std::set<std::string>& linked,
                                           const PleaseWait& please_wait) {
    // Paths and links are captured by value because the task outlives this call.
    auto work = [this, paths, linked](support::TaskContext& task) {
        orvex::FileCabinet& cabinet = workspace.cabinet();
        std::vector<std::string> keys;
        // Keys this batch wrote: a later file landing on one of them must not
        // overwrite the earlier file's entry.
        std::set<std::string> written;
        for (size_t i = 0; i < paths.size(); ++i) {
            if (task.cancelled()) break;
            const std::string& path = paths[i];
            // Reports the share finished before this file: with four files 0, 0.25, 0.5 and 0.75.
            task.progress(static_cast<double>(i) / static_cast<double>(paths.size()));
            // The try block covers one file, so a failure is logged and the batch moves on.
            // Entries that file had already stored stay in place and are still reported.
            try {
                const bool link = linked.count(path) > 0;
                std::vector<std::string> notes;
                orvex::ContentMap loaded = parse(path, &notes);
                for (const std::string& note : notes) support::log_line("[Import] " + note);
                for (auto& [loaded_key, content] : loaded) {
                    std::string key = loaded_key;
                    // Only keys from this batch trigger a new name; a key that was in the cabinet
                    // beforehand is reused, so importing a file again keeps its key. If two files
                    // both yield "notes", the second is stored as "notes (2)", or a higher number
                    // if the cabinet holds that too.
                    if (written.count(key)) {
                        key = next_free_key(cabinet, loaded_key, written);
                        support::log_line("[Import] '" + loaded_key + "' is already taken by this import; " +
                                          path + " stored as '" + key + "'.");
                    }
                    cabinet.set(key, link ? with_link_line(content, path) : content);
                    // Recorded after set, so a store that throws leaves no key behind in the
                    // report.
                    written.insert(key);
                    keys.push_back(key);
                }
            } catch (const std::exception& e) {
                support::log_line("Failed to import " + path + ": " + e.what());
            } catch (...) {
                support::log_line("Failed to import " + path + ": unknown error");
            }
        }
        return keys;
    };
    return start("Import files", std::move(work), please_wait, batch_loading_text(paths.size()));
}

// Makes one read and at most one entry per label. With base "Mail" and the label "Work" the key is
// "Mail_Work"; without labels it is "Mail". Keys are not checked against existing entries.
bool ImportPipeline::_finalize_mbox(const std::string& path, const std::string& base,
                                    const std::vector<std::string>& labels, const std::string& sender_filter,
                                    const PleaseWait& please_wait) {
    auto work = [this, path, base, labels, sender_filter](support::TaskContext& task) {
        std::vector<std::string> keys;
        if (!mail_reader) return keys;
        // No label: one read of every message (an archive without labels).
        const std::vector<std::string> reads = labels.empty() ? std::vector<std::string>{""} : labels;
        for (const std::string& label : reads) {
            if (task.cancelled()) break;
            MailReadResult read;
            try {
                read = mail_reader(path, label, sender_filter, task.cancel_flag());
            } catch (const std::exception& e) {
                support::log_line("Failed to import " + path + ": " + e.what());
                continue;
            }
            // Cancellation is tested again after the read because a reader that heeds the flag may
            // return partial text, which must not be stored. A read without messages makes no
            // entry.
            if (read.count <= 0 || task.cancelled()) continue;
            const std::string key = label.empty() ? base : base + "_" + label;
            workspace.cabinet().set(key, "<Source>" + read.records + "</Source>");
            keys.push_back(key);
        }
        return keys;
    };
    return start("Import mail archive", std::move(work), please_wait, MBOX_LOADING_TEXT);
}

// Runs for an import without keys as well; only the log line depends on them. The wait display is
// closed after listeners, validation and window refresh have finished.
void ImportPipeline::_on_import_complete(const std::function<void()>& close_wait,
                                         const std::vector<std::string>& keys) {
    import_completed.emit(keys);
    if (validate) validate();
    _sync_all_windows();
    if (close_wait) close_wait();
    if (!keys.empty()) support::log_line(imported_line(keys.size()));
}

void ImportPipeline::_sync_all_windows() {
    sync_windows.emit();
}

// Returns the key written, or none when the text is blank. The store lies outside the try block,
// so its failure reaches the caller, whereas errors from listeners are swallowed.
std::optional<std::string> ImportPipeline::create_cabinet_file_from_monitor(const std::string& title,
                                                                            const std::string& text,
                                                                            Prompter* prompter) {
    const std::string body = support::text::strip(text);
    if (body.empty()) {
        if (prompter) prompter->show_info(CREATE_FILE_TITLE, CREATE_FILE_EMPTY_TEXT);
        return std::nullopt;
    }
    std::string base = support::text::strip(title);
    if (base.empty()) base = JOB_OUTPUT_TITLE;
    orvex::FileCabinet& cabinet = workspace.cabinet();
    // Unlike a batch import, this also avoids keys already in the cabinet, so saving the same
    // title twice gives two entries.
    const std::string key = next_free_key(cabinet, base);
    cabinet.set(key, "<Body>\n" + body + "\n</Body>");
    try {
        import_completed.emit({key});
        _sync_all_windows();
    } catch (...) {
        // A window that fails to redraw does not undo the copy.
    }
    if (prompter)
        prompter->show_info(CREATE_FILE_TITLE, "Saved edited output as '" + key + "' in the File Cabinet.");
    return key;
}

// ---- dialog models ---------------------------------------------------------------

BatchLinkModel::BatchLinkModel(std::vector<std::string> paths)
    : all(std::move(paths)), ticks(all.size(), true) {}

std::string BatchLinkModel::title() const {
    return "Importing " + std::to_string(all.size()) + " Files";
}

std::string BatchLinkModel::display_name(const std::string& path) {
    return fs::path(path).filename().string();
}

void BatchLinkModel::select_all(bool value) {
    ticks.assign(all.size(), value);
}

// Relies on ticks having one element per path. A path listed twice appears once in the set, and is
// linked if either of its ticks is on.
std::set<std::string> BatchLinkModel::linked() const {
    std::set<std::string> out;
    for (size_t i = 0; i < all.size(); ++i) {
        if (ticks[i]) out.insert(all[i]);
    }
    return out;
}

// Having no value means the scan failed, while an empty list means an archive without labels. A
// result arriving after the dialog was closed changes nothing and returns false. Labels start
// unticked, unlike the files in BatchLinkModel.
bool MboxImportModel::scan_finished(std::optional<std::vector<std::string>> found) {
    if (was_closed) return false;
    scan_running = false;
    scan_failed = !found;
    found_labels = found ? std::move(*found) : std::vector<std::string>();
    ticks.assign(found_labels.size(), false);
    return true;
}

void MboxImportModel::select_all(bool value) {
    ticks.assign(found_labels.size(), value);
}

// None means there are labels to list. The scan state is tested first because the label list says
// nothing until a scan has finished.
std::optional<std::string> MboxImportModel::placeholder() const {
    if (scan_running) return std::string(MBOX_SCANNING_TEXT);
    if (!found_labels.empty()) return std::nullopt;
    return std::string(MBOX_NO_LABELS_TEXT) + "\n" +
           (scan_failed ? MBOX_UNREADABLE_TEXT : MBOX_WITHOUT_LABELS_TEXT);
}

// The failure test matters because a failed scan also leaves the label list empty.
bool MboxImportModel::imports_all() const {
    return !scan_running && !scan_failed && found_labels.empty();
}

std::string MboxImportModel::button_text() const {
    if (scan_running) return MBOX_SCANNING_BUTTON;
    return imports_all() ? MBOX_IMPORT_ALL_BUTTON : MBOX_PROCESS_BUTTON;
}

// Ticks play no part here; pressing the button with none set is answered by process().
bool MboxImportModel::button_enabled() const {
    return !scan_running && !scan_failed;
}

MboxImportModel::Verdict MboxImportModel::process() const {
    if (scan_running || scan_failed) return Verdict::Ignored;
    // Must precede the tick test: an archive without labels has nothing to tick and would
    // otherwise be refused.
    if (imports_all()) return Verdict::Accepted;
    if (chosen().empty()) return Verdict::NoLabelTicked;
    return Verdict::Accepted;
}

// Labels come back in scan order. An empty result is ambiguous, and _finalize_mbox takes it as the
// whole archive, so process() has to accept first.
std::vector<std::string> MboxImportModel::chosen() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < found_labels.size(); ++i) {
        if (ticks[i]) out.push_back(found_labels[i]);
    }
    return out;
}

}  // namespace core
