/*
 * Tests how the writer window puts its text back: into the source file with a backup, or into the
 * document as the output of a canvas branch run. The first fixture builds the services and the
 * main window, links cabinet entries to temporary files, and drives the editor with real key and
 * mouse events. The second adds a fake model server and helpers that walk through the run's chain
 * of dialogs. Checks compare the status line, the editor, the records and the bytes on disk.
 * open_app() must come before link() or open_writer(), which use the services and the window it
 * creates.
 */
#include "ui/writer/live_writer_window.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/writer/canvas_branch.h"
#include "core/writer/write_back.h"
#include "core/writer/writer_history.h"
#include "core/writer/writer_text.h"
#include "fakes/docx_changes.h"
#include "fakes/fake_ollama.h"
#include "fakes/scripted_prompter.h"
#include "fakes/test_files.h"
#include "fakes/zip_builder.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/engine_settings.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/fs.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/branch_pickers.h"
#include "ui/writer/record_panes.h"
#include "ui/writer/writer_aid_widgets.h"
#include "ui/writer/writer_branch_runs.h"
#include "ui/writer/writer_window_support.h"
#include "ui/writer/writer_write_back.h"

#include <QApplication>
#include <QButtonGroup>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <QTextDocument>
#include <QTimer>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;
namespace writer = core::writer;
using fakes::ScriptedPrompter;
using testkit::read_text;
using ui::LiveWriterWindow;
using ui_test::wait_for;

const char* const OVERWRITE = "\u2699\uFE0F Overwrite (backup)";

// Builds a small word processor file in memory from pairs of style id and text. An empty style
// writes no paragraph properties and an empty text writes no run, which gives a truly empty
// paragraph. The text goes into the XML as it is, so it must not contain markup characters. Runs
// are italic so that a test can see whether formatting survives a rewrite.
std::string docx(const std::vector<std::pair<std::string, std::string>>& paragraphs) {
    std::string body;
    for (const auto& [style, text] : paragraphs) {
        body += "<w:p>";
        if (!style.empty()) body += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
        if (!text.empty()) body += "<w:r><w:rPr><w:i/></w:rPr><w:t>" + text + "</w:t></w:r>";
        body += "</w:p>";
    }
    testkit::ZipBuilder zip;
    zip.add("word/document.xml",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document "
            "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                body + "</w:body></w:document>");
    // Paragraphs refer to a style by its id, "Heading1", while the reader reports a name, so this
    // part is needed to map one to the other.
    zip.add("word/styles.xml",
            "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
            "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name "
            "w:val=\"Normal\"/></w:style>"
            "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
            "</w:styles>");
    return zip.build();
}

// The main window over services that stay off the network; the writer is
// opened from it, as the user opens it.
class WriteBackFixture : public ::testing::Test {
  protected:
    // The data directory is set before the files are removed, because their paths are built from
    // it. Without the removal, writer settings such as the last canvas mode could leak from one
    // test into another.
    void SetUp() override {
        data = ui_test::fresh_dir("write_back");
        ASSERT_TRUE(config::set_data_dir(data.string()));
        for (const char* name : {writer::LIVE_WRITER_SETTINGS_FILE, writer::LIVE_WRITER_TEMPLATES_FILE,
                                 writer::WRITER_HISTORY_FILE})
            fs::remove(fs::path(config::DATA_DIR()) / name);
    }
    // The window holds a reference to the services, so it goes first. Clearing the engine settings
    // drops those a derived fixture installed, and the configuration is reset last because the
    // removal still needs the data directory.
    void TearDown() override {
        app.reset();
        services.reset();
        orvex::set_engine_settings(nullptr);
        for (const char* name : {writer::LIVE_WRITER_SETTINGS_FILE, writer::LIVE_WRITER_TEMPLATES_FILE,
                                 writer::WRITER_HISTORY_FILE})
            fs::remove(fs::path(config::DATA_DIR()) / name);
        config::reset_for_tests();
    }

    // The prompter is handed over as a pointer and has to live as long as questions can be asked.
    // The overload without arguments passes the scripted one, whose answers a test queues in
    // advance.
    ui::DrevantApp& open_app(core::Prompter* questions) {
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(questions));
        app = std::make_unique<ui::DrevantApp>(*services);
        return *app;
    }
    ui::DrevantApp& open_app() { return open_app(&prompter); }
    LiveWriterWindow& open_writer(const std::string& key) { return ui_test::open_writer(*app, key); }
    // The entry the loader makes of the file, linked to it, in the cabinet.
    void link(const std::string& key, const std::string& path) {
        // The single entry expected here is the file's content as the loader wraps it. The path
        // tag added after it is what ties the cabinet entry to the file that an overwrite writes
        // to.
        const orvex::ContentMap map = orvex::UniversalLoader::parse_file(path);
        ASSERT_EQ(map.size(), 1u);
        services->cabinet().set(key, map.front().second + "\n<SourcePath>" + path + "</SourcePath>");
    }
    // Sends real key events, which need the focus, so that the window notices the edit as it would
    // a user's and sets its modified flag.
    void type_at_end(LiveWriterWindow& w, const QString& text) {
        w.activateWindow();
        w.txt->setFocus();
        w.txt->moveCursor(QTextCursor::End);
        QTest::keyClicks(w.txt, text);
    }
    // A failed assertion leaves this helper but not the calling test. The click is handled before
    // the helper returns, including the questions it raises, so callers can check the results
    // right away.
    void press_overwrite(LiveWriterWindow& w) {
        QPushButton* button = w.action_button(LiveWriterWindow::Action::Overwrite);
        ASSERT_NE(button, nullptr);
        ASSERT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }
    std::string status(const LiveWriterWindow& w) { return w.status_lbl->text().toStdString(); }
    size_t questions() { return prompter.calls_of(ScriptedPrompter::Kind::Question).size(); }

    fs::path data;
    testkit::TempDir files{"write_back_files"};
    // Declared before the services and the window, so it is destroyed after them.
    ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

// ---- overwrite ---------------------------------------------------------------------------------

TEST_F(WriteBackFixture, ATextSourceIsOverwrittenAfterOneQuestionAndItsBackupThenReadBack) {
    const std::string path = files.write("notes.txt", "First line\nSecond line\n");
    open_app();
    link("notes", path);
    LiveWriterWindow& w = open_writer("notes");
    // The file ends with a line break that the editor does not show. That difference alone does
    // not count as an edit, as the first press proves.
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line\nSecond line"));

    press_overwrite(w);
    EXPECT_EQ(status(w), writer::NO_CHANGES_TEXT);
    EXPECT_FALSE(fs::exists(path + writer::BACKUP_SUFFIX));
    EXPECT_EQ(questions(), 0u);

    // The two blanks at the end are deliberate: the file is expected without them below, and
    // without a final line break.
    type_at_end(w, QStringLiteral(" and more  "));
    ASSERT_TRUE(w.modified());
    prompter.answer(false);
    press_overwrite(w);
    ASSERT_EQ(questions(), 1u);
    EXPECT_NE(prompter.calls_of(ScriptedPrompter::Kind::Question)[0].message.find(path), std::string::npos)
        << "the question names the file";
    EXPECT_FALSE(fs::exists(path + writer::BACKUP_SUFFIX)) << "declined: nothing is written";
    EXPECT_EQ(read_text(path), "First line\nSecond line\n");
    EXPECT_TRUE(w.modified());

    // A refusal is not remembered, so this press asks a second time. A yes is remembered, and the
    // third press below goes through without a question.
    prompter.answer(true);
    press_overwrite(w);
    EXPECT_EQ(questions(), 2u);
    EXPECT_EQ(status(w), "Saved with backup at: " + path + writer::BACKUP_SUFFIX);
    EXPECT_EQ(read_text(path), "First line\nSecond line and more");
    EXPECT_EQ(read_text(path + writer::BACKUP_SUFFIX), "First line\nSecond line\n");
    EXPECT_FALSE(w.modified());
    EXPECT_EQ(ui_test::writer_part<ui::WriterWriteBack>(w).body(), "First line\nSecond line and more");
    EXPECT_NE(ui_test::writer_part<ui::WriterWriteBack>(w).source().find("Second line and more"),
              std::string::npos)
        << "the entry was re-read";

    type_at_end(w, QStringLiteral("!"));
    press_overwrite(w);
    EXPECT_EQ(questions(), 2u) << "asked once per window";
    EXPECT_EQ(read_text(path), "First line\nSecond line and more!");
    // The backup holds the text from just before the latest save, not the first original: the
    // third press replaced the earlier backup.
    EXPECT_EQ(read_text(path + writer::BACKUP_SUFFIX), "First line\nSecond line and more");
}

// A source marked read-only is left alone: the status line says so, and the
// editor keeps its text as not saved.
TEST_F(WriteBackFixture, AReadOnlySourceIsNotOverwrittenAndTheStatusSaysSo) {
    const std::string path = files.write("notes.txt", "First line\n");
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    open_app();
    link("notes", path);
    LiveWriterWindow& w = open_writer("notes");
    type_at_end(w, QStringLiteral(" and more"));
    // With a yes ready, the untouched file cannot be the result of a declined question.
    prompter.answer(true);
    press_overwrite(w);
    EXPECT_EQ(status(w), "Save failed: " + path + " is read-only");
    // Said in a box over the writer too, as every failed save is.
    const auto boxes = prompter.calls_of(fakes::ScriptedPrompter::Kind::Error);
    // Exactly one box appears and it repeats the status text, so the two messages cannot drift
    // apart.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, writer::OVERWRITE_FAILED_TITLE);
    EXPECT_EQ(boxes[0].message, "Save failed: " + path + " is read-only");
    EXPECT_EQ(read_text(path), "First line\n");
    EXPECT_FALSE(fs::exists(path + writer::BACKUP_SUFFIX));
    EXPECT_TRUE(w.modified());
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("First line and more"));
}

TEST_F(WriteBackFixture, AWordProcessorSourceIsWrittenParagraphByParagraphAndItsStructureReRead) {
    const std::string path =
        files.write("paper.docx", docx({{"Heading1", "Intro"}, {"", "Body text"}, {"", ""}, {"", "End"}}));
    open_app();
    link("paper", path);
    LiveWriterWindow& w = open_writer("paper");
    ASSERT_TRUE(w.structure().flag());
    // Four paragraphs give three structure nodes, as the empty one is left out. The editor
    // likewise shows three lines, so line numbers and paragraph numbers differ after "Body text".
    ASSERT_EQ(w.structure().structure().size(), 3u);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Intro\nBody text\nEnd"));

    // A line typed between the heading and its body paragraph goes into that paragraph.
    w.activateWindow();
    // The cursor is moved to the end of "Intro", so Return opens the new line directly below the
    // heading.
    w.txt->setFocus();
    w.txt->moveCursor(QTextCursor::Start);
    w.txt->moveCursor(QTextCursor::EndOfLine);
    QTest::keyClick(w.txt, Qt::Key_Return);
    QTest::keyClicks(w.txt, QStringLiteral("Added first"));
    prompter.answer(true);
    press_overwrite(w);
    EXPECT_EQ(status(w), "Saved DOCX with backup at: " + path + writer::BACKUP_SUFFIX);

    orvex::io::DocxDocument doc;
    std::string error;
    ASSERT_TRUE(orvex::io::read_docx(path, doc, &error)) << error;
    // The count stays at four: the added line became part of paragraph 1, joined by a line break,
    // and the empty paragraph 2 that the editor never showed is still in its place.
    ASSERT_EQ(doc.paragraphs.size(), 4u);
    EXPECT_EQ(doc.paragraphs[0].text, "Intro");
    EXPECT_EQ(doc.paragraphs[0].style_name, "Heading 1");
    EXPECT_EQ(doc.paragraphs[1].text, "Added first\nBody text");
    EXPECT_TRUE(doc.paragraphs[1].runs[0].italic) << "the first run's formatting";
    EXPECT_EQ(doc.paragraphs[2].text, "");
    EXPECT_EQ(doc.paragraphs[3].text, "End");

    // The structure now describes the body the editor shows.
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Intro\nAdded first\nBody text\nEnd"));
    ASSERT_EQ(w.structure().structure().size(), 3u);
    const std::string body = ui_test::writer_part<ui::WriterWriteBack>(w).body();
    // Start and end offsets must cut each node's own text out of the new body. Offsets left from
    // before the save would be short by the added line from the second node on.
    for (const orvex::DocStructureNode& node : w.structure().structure())
        EXPECT_EQ(support::text::slice(body, static_cast<size_t>(node.start_offset),
                                       static_cast<size_t>(node.end_offset - node.start_offset)),
                  node.text);
    EXPECT_EQ(w.structure().structure()[1].text, "Added first\nBody text");

    // Its levels are shown again as they were read back: the heading's colour,
    // the body's, and the outline.
    auto tagged = [&](const char* tag) {
        QStringList out;
        const QString all = w.txt->toPlainText();
        // Tag ranges are start and end positions in the shown text, so the length is their
        // difference: 0 and 5 cut out "Intro".
        for (auto [from, to] : w.editor().tag_ranges(tag)) out << all.mid(from, to - from);
        return out;
    };
    EXPECT_EQ(tagged("struct_heading_1"), QStringList{QStringLiteral("Intro")});
    EXPECT_EQ(tagged("struct_normal"),
              (QStringList{QStringLiteral("Added first\nBody text"), QStringLiteral("End")}));
    ASSERT_NE(w.structure().outline_pane(), nullptr);
    EXPECT_EQ(w.structure().outline_pane()->parentWidget(), w.comments_slot());
    // Three nodes but one label: the outline lists the heading and leaves out the normal
    // paragraphs.
    ASSERT_EQ(w.structure().outline_pane()->line_labels().size(), 1u);
    EXPECT_EQ(w.structure().outline_pane()->line_labels()[0]->text(), QStringLiteral("Intro"));
    EXPECT_EQ(w.findChildren<ui::StructureOutlinePane*>().size(), 1)
        << "the outline of the earlier body is gone";
}

// A chapter the office suite made from a web page, opened with "✏️ Live" on
// its card and one line edited at the keys: the overwrite rewrites that
// paragraph alone, with its no-break space, and leaves every other paragraph
// (no-break spaces, links, bookmarks, separators) and every other part byte
// for byte.
TEST_F(WriteBackFixture, AnOfficeSuiteDocumentEditedInOneLineHasOnlyThatParagraphRewritten) {
    const std::optional<std::string> original =
        support::read_file(std::string(VELMORA_CORPUS_DIR) + "/docx/syntax-chapter.docx");
    ASSERT_TRUE(original);
    // The test works on a copy in the temporary directory, which leaves the corpus file unchanged
    // and the original bytes at hand for comparison.
    const std::string path = files.write("syntax-chapter.docx", *original);
    open_app();
    link("chapter", path);
    LiveWriterWindow* opened = ui_test::open_writer_from_card(*app, "chapter");
    ASSERT_NE(opened, nullptr);
    LiveWriterWindow& w = *opened;
    ASSERT_TRUE(w.structure().flag());
    // The stored body still has the no-break space. The text area's plain text gives such
    // characters back as ordinary blanks, so the two are compared through shown_text() and not
    // directly.
    ASSERT_NE(ui_test::writer_part<ui::WriterWriteBack>(w).body().find("6.1.1.\u00A0Syntax"),
              std::string::npos);
    EXPECT_EQ(w.txt->toPlainText().toStdString(),
              writer::shown_text(ui_test::writer_part<ui::WriterWriteBack>(w).body()))
        << "the text as the text area gives it back";

    // A letter typed before the full stop of the line with "10 km" and taken
    // back with Ctrl+Z (the text area then holds the text as it gave it, its
    // no-break spaces blanks), then two words typed there.
    const QString line = QStringLiteral("Bold start then plain words, and 10 km of road.");
    // The search can use an ordinary blank in "10 km" because it runs on the plain text, where the
    // no-break space already reads as one.
    const int at = w.txt->toPlainText().indexOf(line);
    ASSERT_GE(at, 0);
    w.activateWindow();
    w.txt->setFocus();
    auto type_before_the_stop = [&](const QString& typed) {
        QTextCursor cursor = w.txt->textCursor();
        // The line has 47 characters, so the cursor lands 46 after its start, between "road" and
        // the full stop. The position is computed anew for each call, which works because the undo
        // restores the text in between.
        cursor.setPosition(at + static_cast<int>(line.size()) - 1);
        w.txt->setTextCursor(cursor);
        QTest::keyClicks(w.txt, typed);
    };
    type_before_the_stop(QStringLiteral("s"));
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(w.txt->toPlainText().toStdString(),
              writer::shown_text(ui_test::writer_part<ui::WriterWriteBack>(w).body()));
    // Plain text would hide a no-break space, so the raw text is checked. It shows that the editor
    // no longer has one, and that the one in the saved file must come from the stored body.
    EXPECT_FALSE(w.txt->document()->toRawText().contains(QChar(0x00A0)));
    type_before_the_stop(QStringLiteral(" and rail"));
    prompter.answer(true);
    press_overwrite(w);
    EXPECT_EQ(status(w), "Saved DOCX with backup at: " + path + writer::BACKUP_SUFFIX);

    const testkit::DocxChanges changes = testkit::docx_changes(*original, read_text(path));
    ASSERT_TRUE(changes.readable);
    // Paragraphs are counted from zero, so 6 is the seventh, the same index that is read back
    // below. The next two checks cover what lies between the paragraphs and the other parts of the
    // package.
    EXPECT_EQ(changes.rewritten, std::vector<size_t>{6});
    EXPECT_FALSE(changes.between);
    EXPECT_EQ(changes.parts, std::vector<std::string>{});
    orvex::io::DocxDocument doc;
    std::string error;
    ASSERT_TRUE(orvex::io::read_docx(path, doc, &error)) << error;
    // The typed words arrive while the no-break space in "10 km" survives, although the editor
    // held an ordinary blank there.
    EXPECT_EQ(doc.paragraphs[6].text, "Bold start then plain words, and 10\u00A0km of road and rail.");
    EXPECT_EQ(read_text(path + writer::BACKUP_SUFFIX), *original);
}

TEST_F(WriteBackFixture, SourcesThatCannotTakeTheTextAreRefusedBeforeAnyQuestion) {
    // The byte e9 followed by a blank is not valid UTF-8. The file must come out of the refusal
    // with that byte unchanged.
    const std::string latin = files.write("latin.txt", "caf\xe9 au lait");
    open_app();
    link("latin", latin);
    // This entry does have a source path, but one that names a remote document and not a local
    // file, so the answer is the text for a missing source.
    services->cabinet().set("drive",
                            "<SourceFile name='d'>\nx\n</SourceFile>\n<SourcePath>gdrive://f1</SourcePath>");
    struct Case {
        const char* key;
        const char* expected;
    };
    for (const Case& c :
         {Case{"latin", writer::REFUSED_SOURCE_TEXT}, Case{"drive", writer::NO_SOURCE_TEXT}}) {
        LiveWriterWindow& w = open_writer(c.key);
        // An edit is needed first, since an unmodified window answers that there are no changes
        // and would hide the refusal.
        type_at_end(w, QStringLiteral("x"));
        press_overwrite(w);
        EXPECT_EQ(status(w), c.expected) << c.key;
        EXPECT_TRUE(w.modified());
    }
    EXPECT_EQ(questions(), 0u);
    EXPECT_EQ(read_text(latin), "caf\xe9 au lait");
    EXPECT_FALSE(fs::exists(latin + writer::BACKUP_SUFFIX));
}

// A failed overwrite is said in a box over the writer (the program's own
// boxes, owned by the asking window), with the write-back's own text, not
// only on the status line; the editor keeps its text, still modified, and
// the file stays as it was.
TEST_F(WriteBackFixture, AFailedOverwriteIsSaidInABoxOverTheWriter) {
    // Real message boxes are used here, because the scripted prompter could not show which window
    // owns them. They need a parent window, which is set once the app exists.
    ui::QtPrompter questions;
    open_app(&questions);
    questions.set_parent(app.get());
    app->show();
    const std::string notes = files.write("notes.txt", "Kept line\n");
    fs::create_directory(notes + writer::BACKUP_SUFFIX);  // the backup cannot take its name
    link("notes", notes);
    // The entry is written by hand because the loader has no document to parse in this file. The
    // backup can be made here, so the failure comes from the save step, where the other case
    // already fails at the backup.
    const std::string broken = files.write("broken.docx", "not a zip");
    services->cabinet().set("broken",
                            "<SourceDoc name='b'>\n<Body>\nKept line\n</Body>\n</SourceDoc>\n"
                            "<SourcePath>" +
                                broken + "</SourcePath>");
    // Title and text are copied because the box is closed by the time they are checked. The
    // guarded pointer turns null if the owner is destroyed, so comparing it stays harmless.
    struct Seen {
        QString title;
        QString text;
        QPointer<QWidget> owner;
    };
    std::vector<Seen> seen;
    // A box blocks the test in its own event loop, so nothing after the button press could answer
    // it. The timer keeps firing inside that loop and clicks for the user.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (!box || !box->isVisible()) continue;
            seen.push_back({box->windowTitle(), box->text(), box->parentWidget()});
            // The question has a Yes button and the failure box does not, so one rule answers
            // both. Hidden boxes are skipped above, so an answered box is not recorded again.
            box->button(box->button(QMessageBox::Yes) ? QMessageBox::Yes : QMessageBox::Ok)->click();
        }
    });
    answer.start(10);
    struct Case {
        const char* key;
        std::string path;
        const char* failure;
    };
    for (const Case& c : {Case{"notes", notes, "Backup failed: "}, Case{"broken", broken, "Save failed: "}}) {
        SCOPED_TRACE(c.key);
        LiveWriterWindow& w = open_writer(c.key);
        type_at_end(w, QStringLiteral(" more"));
        // Cleared for each case, so that index 0 is this window's question and index 1 its failure
        // message. Each writer window asks for itself, hence two boxes both times.
        seen.clear();
        press_overwrite(w);  // returns once the boxes are answered
        ASSERT_TRUE(wait_for([&] { return seen.size() == 2; })) << seen.size();
        EXPECT_EQ(seen[0].title, QString::fromLatin1(writer::OVERWRITE_QUESTION_TITLE));
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix and leaves the rest of the message open.
        EXPECT_EQ(status(w).rfind(c.failure, 0), 0u) << status(w);
        EXPECT_EQ(seen[1].title, QString::fromLatin1(writer::OVERWRITE_FAILED_TITLE));
        EXPECT_EQ(seen[1].text.toStdString(), status(w)) << "the write-back's own text";
        EXPECT_EQ(seen[1].owner.data(), &w) << "over the writer";
        EXPECT_TRUE(w.modified());
        EXPECT_TRUE(w.txt->toPlainText().endsWith(QStringLiteral(" more")));
    }
    answer.stop();
    // The prompter lets go of its parent before the window is torn down.
    questions.set_parent(nullptr);
    EXPECT_EQ(read_text(notes), "Kept line\n");
    EXPECT_EQ(read_text(broken), "not a zip");
}

// ---- canvas branch runs --------------------------------------------------------------------------

class BranchRunFixture : public WriteBackFixture {
  protected:
    // The base part runs first because it prepares the data directory. The engine is then pointed
    // at the fake server, so model calls stay on this machine, and two local models are offered
    // for the dialogs to choose from.
    void SetUp() override {
        WriteBackFixture::SetUp();
        ASSERT_TRUE(ollama.start());
        auto settings = std::make_shared<orvex::StaticEngineSettings>();
        settings->ollama_url = ollama.base_url();
        orvex::set_engine_settings(settings);
        config::MODEL_OPTIONS.set({"Local: llama3", "Local: mistral"});
    }
    // Returns the record because tests need the node's id for wires and for placeholders such as
    // {{NODE:1}}. The defaults make a worker on llama3, so that a test names a model only when it
    // matters.
    core::NodeRecord add(const std::string& title, const std::string& type, const std::string& prompt = "",
                         const std::string& model = "Local: llama3") {
        support::json data = {{"prompt", prompt}, {"model", model}, {"ignore_global_style", true}};
        return services->graph().add_worker(title, core::DEFAULT_WORKER_ICON, 0.0, 0.0, core::NodeData(data),
                                            std::nullopt, type);
    }
    // Start and end are character positions with the end left out: 0 and 9 in "Some text to file."
    // select "Some text". The second call keeps the anchor, which turns the move into a selection.
    LiveWriterWindow& writer_with_selection(const QString& text, int start, int end) {
        services->cabinet().set("draft",
                                "<SourceFile name='draft'>\n" + text.toStdString() + "\n</SourceFile>");
        LiveWriterWindow& w = open_writer("draft");
        QTextCursor cursor = w.txt->textCursor();
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        w.txt->setTextCursor(cursor);
        return w;
    }
    // "Use canvas node (template)…" from the context menu.
    void use_canvas_node(LiveWriterWindow& w) {
        // The menu is built but not shown, and its action is triggered directly. It is deleted
        // when the helper returns, so dialogs opened by the action must not depend on it.
        std::unique_ptr<QMenu> menu(w.build_context_menu());
        for (QAction* action : menu->actions()) {
            if (action->text() != QStringLiteral("Use canvas node (template)\u2026")) continue;
            ASSERT_TRUE(action->isEnabled());
            action->trigger();
            return;
        }
        FAIL() << "no canvas entry";
    }
    template <class Dialog>
    Dialog* dialog(LiveWriterWindow& w) {
        // Waits until the writer's latest dialog has the wanted type, and gives null after a
        // failed wait. An earlier dialog of the same type matches too, so a test that expects a
        // second picker has to check its title or its pointer.
        Dialog* shown = nullptr;
        EXPECT_TRUE(
            wait_for([&] { return (shown = qobject_cast<Dialog*>(w.last_dialog.data())) != nullptr; }));
        return shown;
    }
    void click(QWidget* window, const QString& label) {
        ASSERT_NE(window, nullptr);
        QPushButton* button = ui::find_button(*window, label);
        ASSERT_NE(button, nullptr) << label.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The mode is a button id: 0 replaces the selection, 1 files the output as a comment. An empty
    // model keeps the one the dialog proposes.
    void choose_mode(LiveWriterWindow& w, int mode, const QString& model) {
        auto* modes = dialog<ui::CanvasModeDialog>(w);
        ASSERT_NE(modes, nullptr);
        EXPECT_EQ(modes->windowTitle(), QStringLiteral("Live Writer \u2014 Canvas output type"));
        modes->modes->button(mode)->setChecked(true);
        if (!model.isEmpty()) modes->model->setCurrentText(model);
        click(modes, QStringLiteral("OK"));
    }

    fakes::FakeOllama ollama;
};

TEST_F(BranchRunFixture, TheSelectionStandsInForTheEntryAndTheOutputReplacesIt) {
    open_app();
    const auto source = add("Report", core::NODE_TYPE_DATA_SOURCE);
    // Named twice, by a placeholder and by a wire: one inject source, no inject picker.
    const auto start = add("Polish", core::NODE_TYPE_WORKER, "Polish {{FILE:Report}}");
    // The placeholder takes the start node's output, which makes this node the end of the branch.
    // Its output, and not the start node's, is what reaches the document.
    const auto after =
        add("Shorten", core::NODE_TYPE_WORKER, "Shorten {{NODE:" + std::to_string(start.id()) + "}}");
    services->graph().add_connection(source.id(), start.id(), core::PORT_RIGHT);
    services->graph().add_connection(start.id(), after.id(), core::PORT_RIGHT);
    services->cabinet().set("Report", "<SourceFile name='Report'>\nthe stored report\n</SourceFile>");
    // Replies are handed out in the order of the calls: the first to "Polish", the second to
    // "Shorten".
    ollama.push_reply("polished words");
    ollama.push_reply("short");

    // Positions 11 to 22 are "rough words". With "short" in their place the line reads "Keep these
    // short here.", and "polished words" never appears in it.
    LiveWriterWindow& w = writer_with_selection(QStringLiteral("Keep these rough words here."), 11, 22);
    use_canvas_node(w);
    auto* modes = dialog<ui::CanvasModeDialog>(w);
    ASSERT_NE(modes, nullptr);
    EXPECT_EQ(modes->model->currentText(), QStringLiteral("Local: llama3")) << "the node's own model";
    EXPECT_EQ(modes->modes->checkedId(), 0) << "edit at opening";
    choose_mode(w, 0, QStringLiteral("Local: mistral"));
    EXPECT_EQ(status(w), "Running branch from 'Polish' with selection as inject\u2026");
    EXPECT_TRUE(ui_test::writer_part<ui::WriterTaskRuns>(w).running());

    ASSERT_TRUE(wait_for([&] { return !ui_test::writer_part<ui::WriterTaskRuns>(w).running(); }));
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Keep these short here."));
    const auto requests = ollama.generate_requests();
    ASSERT_EQ(requests.size(), 2u);
    const support::json first = support::json::parse(requests[0].body);
    const support::json second = support::json::parse(requests[1].body);
    // The start node is wired to "Report", yet its prompt must carry the selected words and not
    // the stored report. The cabinet entry itself stays as it was, which is checked below.
    EXPECT_NE(first["prompt"].get<std::string>().find("rough words"), std::string::npos);
    EXPECT_EQ(first["prompt"].get<std::string>().find("stored report"), std::string::npos);
    EXPECT_EQ(first["model"], "mistral") << "the chosen model for the start node";
    EXPECT_EQ(second["model"], "llama3") << "the nodes after it keep their own";
    EXPECT_EQ(services->cabinet().get("Report").value_or(""),
              "<SourceFile name='Report'>\nthe stored report\n</SourceFile>");
    ASSERT_EQ(w.records().edits().size(), 1u);
    EXPECT_EQ(w.records().edits().back().action, "Polish") << "the start node's title";
    EXPECT_EQ(w.records().edits().back().before, "rough words");
}

TEST_F(BranchRunFixture, PickersChooseNodeAndInjectAndSeveralLeavesAskWhichOutput) {
    open_app();
    // The title has 65 characters. The picker shows the first 50 and an ellipsis, while the filed
    // comment carries the full title. Two placeholders in the prompt are what bring up the inject
    // picker.
    const auto a = add("A worker with a rather long title that goes past fifty characters",
                       core::NODE_TYPE_WORKER, "{{FILE:One}} {{FILE:Two}}");
    // A second node that reads a file, so there is a choice to make and the node picker opens.
    add("Other", core::NODE_TYPE_WORKER, "{{FILE:One}}");
    // The literal 1 relies on the long-titled worker being the first node of a fresh graph. Both
    // nodes read its output, which gives the branch two ends.
    const auto left = add("Left", core::NODE_TYPE_WORKER, "L {{NODE:1}}");
    const auto right = add("Right", core::NODE_TYPE_WORKER, "R {{NODE:1}}");
    services->graph().add_connection(a.id(), left.id(), core::PORT_RIGHT);
    services->graph().add_connection(a.id(), right.id(), core::PORT_RIGHT);
    ollama.push_reply("start");
    ollama.push_reply("left out");
    ollama.push_reply("right out");

    LiveWriterWindow& w = writer_with_selection(QStringLiteral("Some text to file."), 0, 9);
    use_canvas_node(w);
    auto* nodes = dialog<ui::BranchChoicePicker>(w);
    ASSERT_NE(nodes, nullptr);
    EXPECT_EQ(nodes->windowTitle(), QStringLiteral("Live Writer \u2014 Pick node"));
    click(nodes, QStringLiteral("Node 1: A worker with a rather long title that goes past f\u2026"));
    auto* injects = dialog<ui::BranchChoicePicker>(w);
    ASSERT_NE(injects, nullptr);
    // Both pickers have the same type, so the pointers are compared to be sure that the first one
    // was not found again.
    ASSERT_NE(injects, nodes);
    EXPECT_EQ(injects->windowTitle(), QStringLiteral("Live Writer \u2014 Pick inject source"));
    click(injects, QStringLiteral("FILE: Two"));
    choose_mode(w, 1, QString());  // comment

    auto* outputs = dialog<ui::BranchChoicePicker>(w);
    // The title is part of the condition because the inject picker is of the same type and could
    // still be the latest dialog while the branch runs.
    ASSERT_TRUE(wait_for([&] {
        return (outputs = qobject_cast<ui::BranchChoicePicker*>(w.last_dialog.data())) &&
               outputs->windowTitle() == QStringLiteral("Live Writer \u2014 Pick output");
    }));
    EXPECT_FALSE(ui_test::writer_part<ui::WriterTaskRuns>(w).running());
    // A comment filed meanwhile does not take the run's span away.
    w._add_critique_feedback("Other", "text", std::string("1.10"), std::string("1.14"), "unrelated");
    click(outputs, QStringLiteral("Right: right out"));
    // Two comments: the unrelated one and then the run's, which is last in the book although cards
    // show the newest on top.
    ASSERT_EQ(w.records().records().critiques.size(), 2u);
    const auto& filed = w.records().records().critiques.back();
    EXPECT_EQ(filed.text, "right out");
    EXPECT_EQ(filed.snippet, "Some text");
    EXPECT_EQ(filed.action, "A worker with a rather long title that goes past fifty characters");
    EXPECT_EQ(filed.start_index, std::string("1.0"));
    EXPECT_EQ(filed.end_index, std::string("1.9"));
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Some text to file.")) << "the text is unchanged";
    EXPECT_EQ(ui_test::writer_part<ui::WriterBranchRuns>(w).mode(), "comment");

    // The next run proposes the last use; Cancel on the output picker applies nothing.
    ollama.push_reply("start");
    ollama.push_reply("l2");
    ollama.push_reply("r2");
    use_canvas_node(w);
    click(dialog<ui::BranchChoicePicker>(w),
          QStringLiteral("Node 1: A worker with a rather long title that goes past f\u2026"));
    click(dialog<ui::BranchChoicePicker>(w), QStringLiteral("FILE: One"));
    auto* modes = dialog<ui::CanvasModeDialog>(w);
    ASSERT_NE(modes, nullptr);
    // The dialog opens on comment because that was the mode of the last run. In the earlier test,
    // without a run before it, it opens on edit.
    EXPECT_EQ(modes->modes->checkedId(), 1);
    click(modes, QStringLiteral("OK"));
    ASSERT_TRUE(wait_for([&] {
        return (outputs = qobject_cast<ui::BranchChoicePicker*>(w.last_dialog.data())) &&
               outputs->windowTitle() == QStringLiteral("Live Writer \u2014 Pick output");
    }));
    click(outputs, QStringLiteral("Cancel"));
    // Still two: the branch ran to its end, but cancelling the choice of output files nothing.
    EXPECT_EQ(w.records().records().critiques.size(), 2u);
}

TEST_F(BranchRunFixture, AFailedLeafOrNoCandidateReplacesNothing) {
    open_app();
    LiveWriterWindow& w = writer_with_selection(QStringLiteral("Plain words."), 0, 5);
    // The canvas has no nodes yet, so the run stops at the status text before any dialog opens.
    use_canvas_node(w);
    EXPECT_EQ(status(w), writer::NO_CANDIDATES_TEXT);

    QTextCursor cursor = w.txt->textCursor();
    cursor.clearSelection();
    w.txt->setTextCursor(cursor);
    use_canvas_node(w);
    EXPECT_EQ(status(w), writer::CANVAS_NO_SELECTION_TEXT);

    // The model server knows only llama3: the node's call fails and its error is its output.
    ollama.set_models({"llama3"});
    // One worker with one file placeholder leaves nothing to pick, so the mode dialog comes first.
    add("Broken", core::NODE_TYPE_WORKER, "{{FILE:Draft}}", "Local: missing-model");
    cursor.setPosition(0);
    cursor.setPosition(5, QTextCursor::KeepAnchor);
    w.txt->setTextCursor(cursor);
    use_canvas_node(w);
    // The empty model leaves the node's own missing model in place, which is what makes the call
    // fail.
    choose_mode(w, 0, QStringLiteral(""));
    ASSERT_TRUE(wait_for([&] { return !ui_test::writer_part<ui::WriterTaskRuns>(w).running(); }));
    // The error comes back as the branch's output, and applying it would overwrite the selection
    // with an error text. It has to end in the status line, with the document and the edit records
    // untouched.
    EXPECT_EQ(status(w).rfind(writer::BRANCH_ERROR_PREFIX, 0), 0u) << status(w);
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("Plain words."));
    EXPECT_TRUE(w.records().edits().empty());
}

// ---- on the screen -----------------------------------------------------------------------------

// At 1280x800 the four pickers and the overwrite question are whole on the
// screen over the writer, every button in sight; pictures in build/screenshots.
TEST_F(WriteBackFixture, ScreenshotsOnASmallScreen) {
    // Sizes and window frames mean something only on a real screen of the expected size, so the
    // test skips itself elsewhere instead of failing.
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    open_app(nullptr);  // the program's own boxes
    const std::string path = files.write("notes.txt", "Some notes\n");
    link("notes", path);
    LiveWriterWindow& w = open_writer("notes");
    w.raise();

    // Checks one window and saves its picture. Frame geometry is used so that the title bar counts
    // as well, and a failed wait leaves this function but not the test.
    auto check = [&](QWidget& shown, const char* picture) {
        ASSERT_TRUE(wait_for([&] { return shown.isVisible(); }));
        EXPECT_TRUE(available.contains(shown.frameGeometry())) << picture;
        EXPECT_TRUE(w.frameGeometry().intersects(shown.frameGeometry()))
            << picture << " opens over the writer";
        // Buttons of a scrolling list are reached by scrolling: the list is whole in the window.
        for (QPushButton* button : shown.findChildren<QPushButton*>()) {
            SCOPED_TRACE(button->text().toStdString());
            QWidget* reach = button;
            // Climbs from the button to the window. If there is a scroll area on the way, the
            // outermost one is checked in the button's place, because a button scrolled out of
            // sight is still reachable.
            for (QWidget* up = button->parentWidget(); up && up != &shown; up = up->parentWidget())
                if (qobject_cast<QScrollArea*>(up)) reach = up;
            EXPECT_TRUE(reach->isVisible());
            EXPECT_TRUE(shown.rect().contains(QRect(reach->mapTo(&shown, QPoint(0, 0)), reach->size())));
            if (reach == button) {
                // A button outside a scrolling list must be visible over its whole rectangle. A
                // smaller visible region means that a parent cuts it off.
                EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
            }
        }
        ui_test::save_screenshot(shown, picture);
    };
    std::vector<std::string> many;
    // Twelve entries make the list long, and the row of 80 letters in the output picker tests the
    // width in the same way.
    for (int i = 1; i <= 12; ++i)
        many.push_back("Node " + std::to_string(i) + ": A worker node of the canvas");
    struct Picker {
        // A function and not a window, so that each dialog is created when its turn comes and told
        // to close before the next one opens.
        std::function<ui::OrvexWindow*()> open;
        const char* picture;
    };
    const std::vector<Picker> pickers = {
        {[&] { return ui::pick_node_dialog(&w, many, [](std::optional<size_t>) {}); },
         "writer_pick_node.png"},
        {[&] {
             return ui::pick_inject_dialog(&w, {"FILE: Report", "Data: Notes"}, [](std::optional<size_t>) {});
         },
         "writer_pick_inject.png"},
        {[&] {
             return ui::pick_output_dialog(&w, {"Left: " + std::string(80, 'x') + "\u2026", "Right: (empty)"},
                                           [](std::optional<size_t>) {});
         },
         "writer_pick_output.png"},
        {[&] {
             return new ui::CanvasModeDialog(&w, "edit", {"gemini-2.5-flash", "Local: llama3"},
                                             "Local: llama3", [](auto) {});
         },
         "writer_canvas_output_type.png"},
    };
    for (const Picker& picker : pickers) {
        ui::OrvexWindow* shown = picker.open();
        check(*shown, picker.picture);
        shown->close_animate();
    }

    type_at_end(w, QStringLiteral(" more"));
    bool seen = false;
    // Scheduled before the press, because the press blocks in the box's event loop and the
    // callback has to run inside it.
    QTimer::singleShot(0, &w, [&] {
        QMessageBox* box = nullptr;
        ASSERT_TRUE(wait_for([&] {
            for (QWidget* top : QApplication::topLevelWidgets())
                if ((box = qobject_cast<QMessageBox*>(top)) && box->isVisible()) return true;
            return false;
        }));
        // Set once a box was found. Without this flag a press that asked nothing would pass, since
        // the file would be unchanged then too.
        seen = true;
        EXPECT_NE(box->text().toStdString().find(path), std::string::npos);
        check(*box, "writer_overwrite_question.png");
        // Rejecting the box counts as a no: it ends the blocked press and leaves the file as it
        // was.
        box->reject();
    });
    press_overwrite(w);
    EXPECT_TRUE(seen);
    EXPECT_EQ(read_text(path), "Some notes\n") << "declined";
}

}  // namespace
