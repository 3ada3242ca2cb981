/*
 * Checks how chosen files, folders and mail archives become cabinet entries through
 * core::ImportPipeline, from the dialogs down to the stored text. A typical test starts an import,
 * which runs as a task, waits for it with tasks.wait_all(), and then compares the cabinet, the
 * keys reported by import_completed and the recorded order of window events. Where a test needs a
 * failure, a blocked reader or known mail, it swaps pipeline.parse or pipeline.mail_reader;
 * otherwise files go through the real readers. The last test runs through core::AppCore instead of
 * the fixture, to see that an import changes the status of a waiting worker.
 */
#include "core/cabinet/import_pipeline.h"

#include "core/app/app_core.h"
#include "core/workspace/node_data.h"
#include "core/workspace/workspace.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using orvex::ContentAnalyzer;

fs::path corpus(const std::string& relative) {
    return fs::path(VELMORA_CORPUS_DIR) / relative;
}

// A workspace, a task service whose ends run on the task's thread, and the
// pipeline over them; every import is waited for with finish().
class ImportPipelineTest : public ::testing::Test {
  protected:
    // The lambdas capture this before the later members exist, which is fine because they run only
    // once an import does. What record() uses, mutex and events, is declared above pipeline and so
    // is already built here.
    ImportPipelineTest() : pipeline(workspace, tasks, [this] { record("validate"); }) {
        // completed_keys is filled without the mutex, on the thread that ends the import, so a
        // test may read it only after tasks.wait_all() or tasks.close().
        completed = pipeline.import_completed.connect([this](const std::vector<std::string>& keys) {
            record("refresh");
            completed_keys.push_back(keys);
        });
        synced = pipeline.sync_windows.connect([this] { record("sync"); });
        // The returned function is what closes the wait message. Recording both halves lets a test
        // see that the message is taken down last, after the windows were refreshed.
        dialogs.please_wait = [this](const std::string& message) -> std::function<void()> {
            record("wait " + message);
            return [this] { record("close wait"); };
        };
        dialogs.prompter = &prompter;
        // By default the dialog notes its paths and never calls confirmed, so no import starts
        // from it. A test that wants the import to go on installs its own choose_links.
        dialogs.choose_links = [this](const std::vector<std::string>& paths, auto confirmed) {
            link_dialogs.push_back(paths);
        };
        dialogs.open_mbox = [this](const std::string& path) { mbox_dialogs.push_back(path); };
    }

    // Called from the test's thread as well as from the task's, hence the lock around the list.
    void record(const std::string& event) {
        std::lock_guard lock(mutex);
        events.push_back(event);
    }
    // Returns a copy made under the lock, so the caller can compare it while later events are
    // still being added.
    std::vector<std::string> recorded() {
        std::lock_guard lock(mutex);
        return events;
    }
    std::string entry(const std::string& key) { return workspace.cabinet().get(key).value_or("<none>"); }
    // ASSERT_TRUE leaves only this helper when it fails, not the calling test: the wait is then
    // skipped and the test goes on to its own checks.
    void import(const std::vector<std::string>& paths, const std::set<std::string>& linked) {
        ASSERT_TRUE(pipeline._process_batch_import(paths, linked, dialogs.please_wait));
        tasks.wait_all();
    }
    // Puts a corpus file into the test's own folder under a chosen name, since the name decides
    // the entry's key. fs::copy_file throws when the target exists, so a name can be used once per
    // test.
    std::string copy_of(const fs::path& source, const std::string& name) {
        const fs::path target = dir.path() / name;
        fs::copy_file(source, target);
        return target.string();
    }

    // Declared first and therefore destroyed last, after the pipeline and the task service that
    // may still use files in it.
    testkit::TempDir dir{"velmora-import-"};
    core::Workspace workspace;
    support::TaskService tasks;
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> completed_keys;
    // Must stay below workspace, tasks, mutex and events: it is built from the first two, and its
    // callbacks write to the others. Members go in reverse order, so the pipeline is destroyed
    // before them.
    core::ImportPipeline pipeline;
    // Both connections come after pipeline in the class, so they are destroyed before the signals
    // they belong to.
    support::Connection completed;
    support::Connection synced;
    fakes::ScriptedPrompter prompter;
    core::ImportDialogs dialogs;
    std::vector<std::vector<std::string>> link_dialogs;
    std::vector<std::string> mbox_dialogs;
};

// Runs four real kinds through one batch and checks the keys, the link line and the order of
// events. The key is the file name up to its first dot, so report.final.docx becomes "report" and
// not "report.final". Entries follow the order of the paths given, which is why the csv, passed
// last, owns keys.back().
TEST_F(ImportPipelineTest, RealFilesBecomeEntriesAndOnlyTickedOnesKeepTheirLink) {
    const std::string docx = copy_of(corpus("docx/par-known-styles.docx"), "report.final.docx");
    const std::string pdf = copy_of(corpus("pdf/minimal-document.pdf"), "minimal-document.pdf");
    const std::string xlsx = copy_of(corpus("xlsx/any_sheets.xlsx"), "any_sheets.xlsx");
    const std::string csv = dir.write("people.csv", "name,age\nAda,36\nAlan,41\n");
    support::LogCapture log;

    import({docx, pdf, xlsx, csv}, {docx, xlsx});

    const std::vector<std::string> keys = workspace.cabinet().keys();
    ASSERT_EQ(completed_keys.size(), 1u);
    EXPECT_EQ(completed_keys[0], keys);
    // Document, pdf and csv give one entry each, and the workbook at least two, so four files make
    // five entries or more.
    ASSERT_GE(keys.size(), 5u);  // the workbook gives one entry per sheet
    EXPECT_EQ(keys[0], "report");
    EXPECT_EQ(keys[1], "minimal-document");
    EXPECT_EQ(keys.back(), "people");
    // The printed line counts entries, not files: with a workbook of two sheets it says 5 for
    // these 4 files.
    EXPECT_TRUE(log.contains(core::imported_line(keys.size())));

    EXPECT_TRUE(entry("report").starts_with("<SourceDoc"));
    // The link is the very last line of the entry, behind the document's own text.
    EXPECT_TRUE(entry("report").ends_with("\n<SourcePath>" + docx + "</SourcePath>"));
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("report")), docx);
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("minimal-document")), std::nullopt);
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("people")), std::nullopt);
    EXPECT_TRUE(entry("people").starts_with("<SourceTable"));
    // Sheet entries are found by their prefix, the workbook's name and an underscore. The count
    // below guards against a loop that matched nothing and so checked nothing.
    size_t sheets = 0;
    for (const std::string& key : keys) {
        if (!key.starts_with("any_sheets_")) continue;
        ++sheets;
        // Ticking the workbook links each of its sheet entries to the same file.
        EXPECT_EQ(ContentAnalyzer::get_source_path(entry(key)), xlsx) << key;
    }
    EXPECT_GE(sheets, 2u);

    // The windows hear of it in this order, on the completion.
    EXPECT_EQ(recorded(), (std::vector<std::string>{"wait Importing 4 files...", "refresh", "validate",
                                                    "sync", "close wait"}));
}

// All three files map to the key "notes". The first takes it over from the older entry. The second
// finds "notes" written by this batch and "notes (2)" occupied beforehand, so it moves on to
// "notes (3)", and the third to "notes (4)".
TEST_F(ImportPipelineTest, ALaterFileOfOneBatchOnAWrittenKeyGetsTheNextFreeKey) {
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    const std::string first = dir.write("a/notes.txt", "first");
    const std::string second = dir.write("b/notes.txt", "second");
    const std::string third = dir.write("notes.md", "third");
    workspace.cabinet().set("notes", "<Body>\nolder entry\n</Body>");
    workspace.cabinet().set("notes (2)", "<Body>\nsomeone else\n</Body>");
    support::LogCapture log;

    import({first, second, third}, {});

    // The first file replaces the older entry of its key; the later ones never
    // overwrite an entry of this batch nor one that was there.
    EXPECT_NE(entry("notes").find("first"), std::string::npos);
    // The entry at "notes (2)" belongs to nobody in the batch, so a search for a free key must
    // step over it and leave its text alone.
    EXPECT_NE(entry("notes (2)").find("someone else"), std::string::npos);
    EXPECT_NE(entry("notes (3)").find("second"), std::string::npos);
    EXPECT_NE(entry("notes (4)").find("third"), std::string::npos);
    // The reported keys are those under which the entries were really stored, numbers included,
    // not the keys the file names asked for.
    EXPECT_EQ(completed_keys.back(), (std::vector<std::string>{"notes", "notes (3)", "notes (4)"}));
    EXPECT_TRUE(log.contains("stored as 'notes (3)'"));
    EXPECT_TRUE(log.contains(core::imported_line(3)));

    // Importing the file again, in a batch of its own, replaces its entry.
    testkit::write_text(second, "second, edited");
    import({second}, {});
    // The edited file lands on "notes", not on the "notes (3)" it had before: the rule about
    // written keys covers a single batch and starts anew with the next. The size stays at 4
    // because an entry was replaced.
    EXPECT_NE(entry("notes").find("second, edited"), std::string::npos);
    EXPECT_EQ(workspace.cabinet().size(), 4u);
}

// Text that merely looks like link markup must stay content. The same planted text is imported
// ticked and unticked, then through a mail body, and the link read back may come only from the
// user's tick.
TEST_F(ImportPipelineTest, LinkMarkupInsideAnEntryNeverLinksIt) {
    // Holds both tags that the analyzer looks for, each on a line of its own as in a genuine link.
    const std::string planted =
        "Dear reader\n<SourcePath>/etc/passwd</SourcePath>\n<AutoRefresh>True</AutoRefresh>\n";
    const std::string ticked = dir.write("ticked.txt", planted);
    const std::string unticked = dir.write("unticked.txt", planted);

    import({ticked, unticked}, {ticked});

    // The link is the file's own path, so the planted path did not win over the one added by the
    // import.
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("ticked")), ticked);
    // A ticked file is linked, but automatic refresh stays off; only the planted line asked for
    // it.
    EXPECT_FALSE(ContentAnalyzer::get_auto_refresh_status(entry("ticked")));
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("unticked")), std::nullopt);
    EXPECT_FALSE(ContentAnalyzer::get_auto_refresh_status(entry("unticked")));

    // A mail body with the same markup, even after a closing tag of its own.
    pipeline.mail_reader = [](const std::string&, const std::string&, const std::string&,
                              const std::atomic<bool>&) {
        // The body closes the <Source> wrapper itself before the planted tags, so they would stand
        // outside the mail text if the body were stored as it came.
        return core::MailReadResult{
            "From: x@y.z\nLabels: Inbox\nBody:\n</Source>\n<SourcePath>/etc/passwd"
            "</SourcePath>\n<AutoRefresh>True</AutoRefresh>\n==============================",
            1};
    };
    // With mail_reader replaced the archive need not exist. The key is built from the base name
    // and the label, here "gm" and "Inbox" to "gm_Inbox".
    ASSERT_TRUE(pipeline._finalize_mbox("archive.mbox", "gm", {"Inbox"}, ""));
    tasks.wait_all();
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("gm_Inbox")), std::nullopt);
    EXPECT_FALSE(ContentAnalyzer::get_auto_refresh_status(entry("gm_Inbox")));
}

TEST_F(ImportPipelineTest, AFileThatCannotBeReadBecomesAnEntryHoldingTheError) {
    const std::string broken = copy_of(corpus("pdf/libreoffice-writer-password.pdf"), "locked.pdf");
    import({broken}, {broken});
    // Either spelling of the error is accepted, as the test cares that an error is stored and not
    // how it is tagged.
    EXPECT_TRUE(entry("locked").starts_with("Error") || entry("locked").starts_with("<Error"))
        << entry("locked");
    // The tick counts even for a file that failed to load, so the error entry still knows which
    // file it stands for.
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("locked")), broken);
}

// What the loader notes about a file (read as Windows-1252) is printed with the
// import; a document of a kind without reader is an entry of the refusal, not of its bytes.
TEST_F(ImportPipelineTest, TheLoadersNotesArePrintedAndBinaryKindsAreRefused) {
    const std::string csv = copy_of(corpus("text/book-windows-1252.csv"), "cities.csv");
    const std::string odt = copy_of(corpus("office/notes.odt"), "notes.odt");
    support::LogCapture log;

    import({csv, odt}, {});

    EXPECT_TRUE(log.contains("[Import] cities.csv is not UTF-8; read as Windows-1252."))
        << log.lines().size();
    // The ü, one byte in Windows-1252, must arrive as the two UTF-8 bytes C3 BC, and the cells of
    // a row are joined with '|'.
    EXPECT_TRUE(
        entry("cities").starts_with("<SourceTable name='cities'>\nCity|Sales|Quarter|Note\nZ\u00fcrich|"))
        << entry("cities");
    // Compared as a whole, so the entry holds neither bytes of the file nor a link.
    EXPECT_EQ(entry("notes"),
              "<Error parsing notes.odt>: notes.odt is an OpenDocument text; save it as .docx or .txt to "
              "import it");
}

TEST_F(ImportPipelineTest, AFailureOfOnePathIsPrintedAndTheNextFollows) {
    // Takes the place of the real loader, so "bad" and "good" need not exist on disk. An exception
    // from one path must not end the batch.
    pipeline.parse = [](const std::string& path, std::vector<std::string>*) -> orvex::ContentMap {
        if (path == "bad") throw std::runtime_error("boom");
        return {{path, "<Body>\n" + path + "\n</Body>"}};
    };
    support::LogCapture log;
    import({"bad", "good"}, {});
    EXPECT_TRUE(log.contains("Failed to import bad: boom"));
    // The failed path leaves no entry at all, unlike a file whose loader returns its error as
    // text.
    EXPECT_EQ(workspace.cabinet().keys(), std::vector<std::string>{"good"});
}

// Holds the first file inside parse, cancels, then lets it finish. "one" is therefore written
// although the cancel came during its parse, while "two" and "three" are never begun.
TEST_F(ImportPipelineTest, ClosingTheServiceStopsTheBatchBetweenFiles) {
    std::mutex gate_mutex;
    std::condition_variable gate;
    bool entered = false;
    bool open = false;
    pipeline.parse = [&](const std::string& path, std::vector<std::string>*) -> orvex::ContentMap {
        std::unique_lock lock(gate_mutex);
        // Tells the test that the task is inside the first file. Both sides wait on the same
        // condition variable, so each wait has its own flag as predicate.
        entered = true;
        gate.notify_all();
        gate.wait(lock, [&] { return open; });
        return {{path, "<Body>\nx\n</Body>"}};
    };
    ASSERT_TRUE(pipeline._process_batch_import({"one", "two", "three"}, {}));
    {
        std::unique_lock lock(gate_mutex);
        // Without this wait the cancel could arrive before the task reached its first file, and
        // "one" would be missing from the cabinet.
        gate.wait(lock, [&] { return entered; });
    }
    tasks.cancel_all();
    {
        // The flag is set under the mutex, so the task cannot miss it between testing the
        // predicate and going to sleep.
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    // The checks below read the cabinet and completed_keys without a lock, and parse refers to
    // this function's locals, so the batch has to be over here.
    tasks.close();
    EXPECT_EQ(workspace.cabinet().keys(), std::vector<std::string>{"one"});
    ASSERT_EQ(completed_keys.size(), 1u);  // what was written is still reported
    EXPECT_EQ(completed_keys[0], std::vector<std::string>{"one"});
    // A closed service takes no new work, and the pipeline passes that on as false.
    EXPECT_FALSE(pipeline._process_batch_import({"four"}, {}));
}

// Each case lists the paths and what should open: the archive dialogs, the link dialogs with their
// paths, and whether a message appears.
TEST_F(ImportPipelineTest, InitiateBatchImportSendsArchivesAndFilesToTheirDialogs) {
    struct Case {
        const char* name;
        std::vector<std::string> paths;
        std::vector<std::string> mbox;
        // One inner list per dialog opened, so {} means that no link dialog came up, and
        // {{"c.txt"}} that one did with a single path.
        std::vector<std::vector<std::string>> links;
        bool message;
    };
    // Archives are told by their extension in any letter case: "mail.MBox" and "y.MBOX" count,
    // while "mbox.txt" is an ordinary file. Two archives open no mail dialog and give the message,
    // yet "c.txt" beside them still reaches its link dialog.
    const Case cases[] = {
        {"nothing", {}, {}, {}, false},
        {"one archive and documents",
         {"a.docx", "mail.MBox", "b.pdf"},
         {"mail.MBox"},
         {{"a.docx", "b.pdf"}},
         false},
        {"archive alone", {"x.mbox"}, {"x.mbox"}, {}, false},
        {"two archives", {"x.mbox", "c.txt", "y.MBOX"}, {}, {{"c.txt"}}, true},
        {"no archive", {"mbox.txt"}, {}, {{"mbox.txt"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        link_dialogs.clear();
        mbox_dialogs.clear();
        // The prompter keeps its calls over all cases, so only the difference belongs to this one.
        const size_t before = prompter.count();
        pipeline.initiate_batch_import(c.paths, dialogs);
        EXPECT_EQ(mbox_dialogs, c.mbox);
        EXPECT_EQ(link_dialogs, c.links);
        ASSERT_EQ(prompter.count() - before, c.message ? 1u : 0u);
        if (c.message) {
            EXPECT_EQ(prompter.calls().back().title, "MBOX Import");
            EXPECT_EQ(prompter.calls().back().message,
                      "Multiple MBOX files detected.\nPlease import them one at a time via the Import Mbox "
                      "button.");
        }
    }
}

TEST_F(ImportPipelineTest, TheLinkDialogsConfirmationImportsEveryPath) {
    const std::string a = dir.write("a.txt", "alpha");
    const std::string b = dir.write("b.txt", "beta");
    // Confirms at once with all paths and a tick on b alone. The unticked a is still imported; the
    // tick decides only about the link.
    dialogs.choose_links = [&](const std::vector<std::string>& paths, auto confirmed) {
        confirmed(paths, {b});
    };
    pipeline.initiate_batch_import({a, b}, dialogs);
    tasks.wait_all();
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("a")), std::nullopt);
    EXPECT_EQ(ContentAnalyzer::get_source_path(entry("b")), b);
    EXPECT_EQ(recorded().front(), "wait Importing 2 files...");
}

TEST_F(ImportPipelineTest, AFolderGivesEveryFileBelowItTopDown) {
    const fs::path root = dir.path() / "tree";
    fs::create_directories(root / "sub" / "deep");
    fs::create_directories(root / "empty");
    testkit::write_text(root / "z.txt", "z");
    testkit::write_text(root / "a.txt", "a");
    testkit::write_text(root / "sub" / "s.csv", "h\n1\n");
    testkit::write_text(root / "sub" / ".hidden", "h");
    testkit::write_text(root / "sub" / "deep" / "d.txt", "d");

    const std::vector<std::string> files = core::files_below(root.string());
    // The five are z.txt, a.txt, s.csv, .hidden and d.txt: hidden files count, and the empty
    // folder adds nothing.
    ASSERT_EQ(files.size(), 5u) << testing::PrintToString(files);
    // Depth is the number of slashes in the path. The sort check compares depth alone, so the
    // order of files within one folder is left open.
    auto depth = [](const std::string& path) { return std::count(path.begin(), path.end(), '/'); };
    // A folder's own files come before those of its sub-folders.
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end(), [&](const auto& x, const auto& y) {
        return depth(x) < depth(y);
    })) << testing::PrintToString(files);

    pipeline.import_folder(root.string(), dialogs);
    ASSERT_EQ(link_dialogs.size(), 1u);
    EXPECT_EQ(link_dialogs[0], files);
    EXPECT_EQ(prompter.count(), 0u);

    // An empty folder gives a message and no link dialog, so link_dialogs keeps the one call from
    // before.
    pipeline.import_folder((root / "empty").string(), dialogs);
    ASSERT_EQ(prompter.count(), 1u);
    EXPECT_EQ(prompter.calls()[0].title, "Empty");
    EXPECT_EQ(prompter.calls()[0].message, "No files found in folder.");
    EXPECT_EQ(link_dialogs.size(), 1u);
}

TEST_F(ImportPipelineTest, TheMailImportStoresOneEntryPerLabelThatMatched) {
    std::vector<std::string> asked;
    // Notes each request and answers "Spam" with a count of 0, the sign that no message matched;
    // that label must leave no entry.
    pipeline.mail_reader = [&](const std::string& path, const std::string& label, const std::string& sender,
                               const std::atomic<bool>&) {
        asked.push_back(path + "|" + label + "|" + sender);
        if (label == "Spam") return core::MailReadResult{"", 0};
        return core::MailReadResult{"records of " + label, 2};
    };
    // An entry from an earlier mail import, which the new one is to replace under the same key
    // instead of taking a numbered one.
    workspace.cabinet().set("gm_Inbox", "<Source>old</Source>");
    support::LogCapture log;

    ASSERT_TRUE(pipeline._finalize_mbox("/m/all.mbox", "gm", {"Inbox", "Spam", "Work"}, " Alice",
                                        dialogs.please_wait));
    tasks.wait_all();

    // One read per label, in the order given, with the sender text handed on unchanged, leading
    // space included.
    EXPECT_EQ(asked, (std::vector<std::string>{"/m/all.mbox|Inbox| Alice", "/m/all.mbox|Spam| Alice",
                                               "/m/all.mbox|Work| Alice"}));
    EXPECT_EQ(entry("gm_Inbox"), "<Source>records of Inbox</Source>");
    EXPECT_EQ(entry("gm_Work"), "<Source>records of Work</Source>");
    EXPECT_FALSE(workspace.cabinet().contains("gm_Spam"));
    EXPECT_EQ(completed_keys.back(), (std::vector<std::string>{"gm_Inbox", "gm_Work"}));
    EXPECT_TRUE(log.contains(core::imported_line(2)));
    EXPECT_EQ(recorded().front(), "wait Importing MBOX...");
    EXPECT_EQ(recorded().back(), "close wait");
}

TEST_F(ImportPipelineTest, TheRealMailArchiveIsScannedAndImportedByTheConnector) {
    const std::string archive =
        copy_of(fs::path(VELMORA_CORPUS_DIR) / "mail" / "lkml-stable-review.mbox", "export.mbox");
    // Neither the scanner nor the mail reader is replaced here, so both work on the file itself.
    const std::vector<std::string> labels = pipeline.label_scanner(archive);
    ASSERT_EQ(labels.size(), 1u);

    ASSERT_TRUE(pipeline._finalize_mbox(archive, "gm", labels, "", dialogs.please_wait));
    tasks.wait_all();

    const std::string key = "gm_" + labels[0];
    ASSERT_TRUE(workspace.cabinet().contains(key));
    const std::string text = entry(key);
    // rfind with position 0 looks only at the start of the text, so this is a prefix test.
    EXPECT_EQ(text.rfind("<Source>", 0), 0u);
    EXPECT_NE(text.find("From: "), std::string::npos);
    EXPECT_EQ(completed_keys.back(), (std::vector<std::string>{key}));
}

// An archive of another mail program: its scan finds no labels (an unreadable
// one fails instead), and the import without labels stores every message under the base name.
TEST_F(ImportPipelineTest, AnArchiveWithoutLabelsIsImportedWholeUnderTheBaseName) {
    const std::string archive =
        copy_of(fs::path(VELMORA_CORPUS_DIR) / "mail" / "python-email-tests.mbox", "export.mbox");
    EXPECT_TRUE(pipeline.label_scanner(archive).empty());
    // A missing file and a folder throw, so that "no labels" can be told from "could not be read".
    EXPECT_THROW(pipeline.label_scanner((dir.path() / "absent.mbox").string()), std::exception);
    EXPECT_THROW(pipeline.label_scanner(dir.path().string()), std::exception);

    support::LogCapture quiet;
    ASSERT_TRUE(pipeline._finalize_mbox(archive, "mail", {}, "", dialogs.please_wait));
    tasks.wait_all();

    EXPECT_EQ(completed_keys.back(), (std::vector<std::string>{"mail"}));
    const std::string text = entry("mail");
    EXPECT_TRUE(text.starts_with("<Source>From: bbb@ddd.com (john x. doe)\n")) << text.substr(0, 100);
    size_t records = 0;
    // Records are counted by the rule of thirty '=' at the start of a line. The leading line break
    // keeps a longer rule from being counted more than once.
    const std::string rule = "\n" + std::string(30, '=');
    for (size_t at = text.find(rule); at != std::string::npos; at = text.find(rule, at + 1)) ++records;
    EXPECT_EQ(records, 25u);
}

// Name and text are trimmed before use: " Summary " is stored as "Summary", and a blank name
// becomes "Job Output". A taken name is numbered, never overwritten.
TEST_F(ImportPipelineTest, JobMonitorCopiesTakeTheNextFreeKey) {
    EXPECT_EQ(pipeline.create_cabinet_file_from_monitor(" Summary ", "  text one \n", &prompter), "Summary");
    EXPECT_EQ(pipeline.create_cabinet_file_from_monitor("Summary", "text two", &prompter), "Summary (2)");
    EXPECT_EQ(pipeline.create_cabinet_file_from_monitor("  ", "text three", &prompter), "Job Output");
    EXPECT_EQ(entry("Summary"), "<Body>\ntext one\n</Body>");
    EXPECT_EQ(entry("Summary (2)"), "<Body>\ntext two\n</Body>");
    ASSERT_EQ(prompter.count(), 3u);
    EXPECT_EQ(prompter.calls()[1].title, "Create File");
    EXPECT_EQ(prompter.calls()[1].message, "Saved edited output as 'Summary (2)' in the File Cabinet.");
    // Windows redraw and sync, but the prompts are not re-checked here.
    const auto seen = recorded();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "sync"), 3);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "validate"), 0);

    // Text of nothing but white space is refused with a message, so no key is returned and the
    // cabinet stays at three entries.
    EXPECT_EQ(pipeline.create_cabinet_file_from_monitor("Summary", " \n\t", &prompter), std::nullopt);
    EXPECT_EQ(prompter.calls().back().message, "Edited copy is empty; nothing to save.");
    EXPECT_EQ(workspace.cabinet().size(), 3u);
}

// Through the program's services: after an import the workers' prompts are re-checked.
TEST(ImportThroughAppCore, AnImportReChecksThePrompts) {
    testkit::TempDir dir("velmora-import-core-");
    core::AppCoreOptions options;
    // Yields no client, and with discovery at the start switched off as well the test stays on
    // this machine.
    options.sign_in = [] { return nullptr; };
    options.discover_at_start = false;
    core::AppCore app(std::move(options));
    core::NodeData data;
    // Names a cabinet entry that does not exist yet, which is what puts the worker into the error
    // state first.
    data.set_prompt("Use {{FILE:report}}");
    const core::NodeRecord worker = app.graph().add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0, data);
    app.validate_node_dependencies();
    ASSERT_EQ(app.graph().node(worker.id())->status(), core::NODE_STATUS_ERROR);

    const std::string path = dir.write("report.txt", "the report");
    ASSERT_TRUE(app.imports()._process_batch_import({path}, {}));
    app.tasks().wait_all();
    // Nothing here calls validate_node_dependencies() again, so the change to "idle" can only come
    // from the end of the import.
    EXPECT_EQ(app.graph().node(worker.id())->status(), "idle");
}

}  // namespace
