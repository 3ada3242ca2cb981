/*
 * Drives the job monitor window through simulated clicks, keys and wheel events, and compares what
 * it shows with the run history behind it. The fixture's helpers write runs, nodes and sub-agent
 * output straight into the history, so most tests need no real job. The window picks up such a
 * change when it redraws, through refresh_ui() or a tick of auto_refresh(). A redraw can be put
 * off while the history is held, so the tests poll with wait_for where that may happen. The last
 * two tests need a real display and skip themselves without one.
 */
#include "support/log.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/monitor_fixture.h"
#include "ui/shell/collapsible_console.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QRegion>
#include <QScreen>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <QWheelEvent>

#include <QScrollArea>

#include <fstream>
#include <future>
#include <thread>
#include <tuple>

namespace {

using fakes::ScriptedPrompter;
using support::json;
using ui::JobMonitorWindow;
using ui_test::MonitorFixture;
using ui_test::wait_for;

// Reads the colour out of the style sheet text: what follows the first "background-color: ", up to
// the next semicolon. "background-color: #444400; color: white" gives "#444400". Without that
// property the result is empty. Callers compare the result as text, so the case of the hex digits
// counts.
QString colour_of(QPushButton* button) {
    return button->styleSheet().section(QStringLiteral("background-color: "), 1, 1).section(';', 0, 0);
}

// Each run of equal formatting in the document: its start, length, colour and weight.
std::vector<std::tuple<int, int, QString, bool, int>> formats_of(const QPlainTextEdit& edit) {
    // The fifth value is the point size. Two documents with the same text and equal lists from
    // here look alike in these properties, which is how an appended chunk is compared with a full
    // rebuild.
    std::vector<std::tuple<int, int, QString, bool, int>> out;
    for (QTextBlock block = edit.document()->begin(); block.isValid(); block = block.next()) {
        for (const QTextLayout::FormatRange& range : block.textFormats()) {
            // Qt counts a range's start from its own block, so the block's position is added to
            // get a place in the document: a range at 2 in a block at 14 is stored as 16.
            out.emplace_back(block.position() + range.start, range.length,
                             range.format.foreground().color().name(), range.format.font().bold(),
                             range.format.font().pointSize());
        }
    }
    return out;
}

// Monitors over a prepared history.
class JobMonitorFixture : public MonitorFixture {
  protected:
    // Builds the application and waits for the monitor to come up by itself. The check is an
    // EXPECT because gtest's ASSERT macros return without a value, which a function returning a
    // reference does not allow.
    JobMonitorWindow& open_monitor() {
        open();
        JobMonitorWindow& window = monitor();
        EXPECT_TRUE(wait_for([&] { return window.isVisible(); })) << "shown at the first start";
        return window;
    }
    // A node entry that ran once.
    void single(const std::string& run, long long id, const std::string& title, const std::string& output,
                const std::string& prompt = "Write it") {
        // The order follows a node's life: registered it is pending, started it has a prompt and a
        // start time, and the last call gives it output and the done status. Tests that need an
        // earlier state make just the first calls themselves.
        history().register_nodes({core::NodeRef{id, title}}, run);
        history().update_node_start(id, title, prompt, run);
        history().update_node_output(id, output, core::NODE_DONE, json(), std::nullopt, run);
    }
    // A row fan-out entry: one sub-agent per row, the consolidated output
    // with one "--- Batch i ---" block per line given.
    void fan_out(const std::string& run, long long id, size_t rows, const std::vector<std::string>& lines,
                 bool finished = true) {
        // The number of rows and the number of lines are independent, so a test can build output
        // that does not match its input, such as 3 rows with 4 lines.
        history().register_nodes({core::NodeRef{id, "Rows"}}, run);
        history().update_node_start(id, "Rows", "Summarise each row", run);
        for (size_t i = 0; i < rows; ++i) {
            history().append_sub_agent(id,
                                       json{{"name", "Batch " + std::to_string(i)},
                                            {"input", "row " + std::to_string(i)},
                                            {"output", "line " + std::to_string(i)}},
                                       run);
        }
        std::string consolidated;
        // The lines "one" and "two" give "--- Batch 0 ---\none\n\n--- Batch 1 ---\ntwo\n\n". An
        // empty line still gets its separator, which makes output with nothing but separators.
        for (size_t i = 0; i < lines.size(); ++i)
            consolidated += "--- Batch " + std::to_string(i) + " ---\n" + lines[i] + "\n\n";
        // With finished false no output is written and the lines go unused: the node stays
        // started, with its sub-agents as its content.
        if (finished)
            history().update_node_output(id, consolidated, core::NODE_DONE, json(), std::nullopt, run);
    }
    void show_node(JobMonitorWindow& window, const std::string& run, long long id) {
        // The run is selected before the node, since the same node id can occur in several runs.
        // The ASSERT at the end leaves this helper alone; the calling test goes on after a
        // failure.
        window.select_run(run);
        window.select_node(std::to_string(id));
        // A history save may hold the history for a moment; the window then draws at its retry.
        ASSERT_TRUE(wait_for([&] { return window.refresh_ui(); }));
    }
    QString clipboard() { return QGuiApplication::clipboard()->text(); }
};

// The window object has to outlive its close: the same reference is used before it, while hidden
// and after the sidebar button shows it again.
TEST_F(JobMonitorFixture, OpensFromTheSidebarAndOnlyHidesOnClose) {
    JobMonitorWindow& window = open_monitor();
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("\U0001F4E1 Job Monitor & History"));
    EXPECT_EQ(window.minimumSize(), QSize(1000, 600));
    EXPECT_TRUE(window.listed_runs().empty());
    EXPECT_EQ(window.text->toPlainText(), QStringLiteral("Select a Run."));
    EXPECT_FALSE(window.stop_button->isEnabled());
    for (QPushButton* b : {window.clean_button, window.validate_button, window.create_button})
        EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();

    window.close();
    // Lets events posted by the close run before the window is looked at, so that their effects
    // are part of what is checked.
    QCoreApplication::processEvents();
    ASSERT_TRUE(app->monitor_window) << "closing only hides the window";
    EXPECT_FALSE(window.isVisible());
    QTest::mouseClick(app->find_button(QStringLiteral("Job Monitor / History")), Qt::LeftButton);
    EXPECT_TRUE(wait_for([&] { return window.isVisible(); }));
}

// A run history that cannot be read is not shown as an empty history without
// a word: the console and the monitor name where the file is kept, and once
// the next save (after a run of the plan) has moved it aside, where it went.
TEST_F(JobMonitorFixture, AnUnreadableHistoryIsNamedWhereItIsKept) {
    const std::string path = (dir / "orvex_history.json").string();
    // The explicit length of 16 matters: the bytes contain NULs, and a string built from the bare
    // literal would end at the first one. The file is written before the monitor opens, so the
    // first load already meets it.
    std::ofstream(path, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    JobMonitorWindow& window = open_monitor();
    // The messages expected below are built from this path, so the test stops here if the history
    // is kept elsewhere.
    ASSERT_EQ(config::HISTORY_FILE.get(), path);
    const QString kept = QStringLiteral(
                             "The run history file could not be read. It is kept unchanged at %1 and "
                             "moved aside before the next save.")
                             .arg(QString::fromStdString(path));
    EXPECT_TRUE(window.listed_runs().empty());
    EXPECT_TRUE(wait_for([&] { return window.history_notice->isVisible(); }));
    EXPECT_EQ(window.history_notice->text(), kept);
    // A picture is taken under xcb alone; the checks around it run on other platforms too.
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        ui_test::save_screenshot(window, "job_monitor_unreadable_history.png");
    auto console = [&] { return app->console->text_area()->toPlainText(); };
    EXPECT_TRUE(wait_for([&] { return console().contains(QStringLiteral("[History] ") + kept); }))
        << console().toStdString();

    services->set_connected(true);
    // Gives the plan one worker, so that executing it has a node to run and leaves a run in the
    // history.
    services->graph().add_worker("Writer", core::DEFAULT_WORKER_ICON);
    QTest::mouseClick(app->find_button(QStringLiteral("\u25B6 EXECUTE PLAN")), Qt::LeftButton);
    // Blocks until the run has ended, so the save that follows does not compete with a run still
    // writing its record.
    services->scheduler()->wait_for_runs();
    ASSERT_TRUE(history().save_history());
    // The copy's name has a further part after "corrupt-", so the folder is searched by prefix.
    // Exactly one copy is expected: the bad file is set aside once, however many saves took place.
    std::vector<std::string> copies;
    for (const auto& item : std::filesystem::directory_iterator(dir))
        if (item.path().filename().string().starts_with("orvex_history.json.corrupt-"))
            copies.push_back(item.path().string());
    ASSERT_EQ(copies.size(), 1u);
    const QString moved = QStringLiteral("The run history file could not be read. It was kept as %1.")
                              .arg(QString::fromStdString(copies[0]));
    // The notice is a label that changes with a later redraw, so its new text is waited for and
    // not read at once.
    EXPECT_TRUE(wait_for([&] { return window.history_notice->text() == moved; }))
        << window.history_notice->text().toStdString();
    EXPECT_TRUE(window.history_notice->isVisible());
    EXPECT_TRUE(console().contains(QString::fromStdString("Unreadable data file kept as " + copies[0])))
        << console().toStdString();
    // The one run listed is that of the plan just executed. The unreadable file adds none, and it
    // does not keep new runs from being listed.
    EXPECT_TRUE(wait_for([&] { return window.listed_runs().size() == 1; }));
}

// The state file keeps the monitor's place and visibility.
TEST_F(JobMonitorFixture, PlacementIsSavedWithTheWorkspace) {
    JobMonitorWindow& window = open_monitor();
    window.close();
    // Saved after the close, so the state on disk holds the hidden window that the second start
    // must respect.
    ASSERT_TRUE(services->save_state());
    json state;
    std::ifstream(dir / "orvex_state.json") >> state;
    ASSERT_TRUE(state["windows"].contains("monitor"));
    EXPECT_EQ(state["windows"]["monitor"]["visible"], false);
    EXPECT_EQ(state["windows"]["monitor"]["geometry"], ui::geometry_text(window));

    // The next start builds it hidden again.
    app.reset();
    services.reset();
    // Plain open() is used here because open_monitor() expects a visible window. The reference
    // from the first start is dead by now, so monitor() is asked again below.
    open();
    // Nothing signals that a window stays hidden, so the visibility delay is waited out with 100
    // ms to spare. A check made at once would also pass for a window that appears a moment later.
    QTest::qWait(core::WINDOW_VISIBILITY_DELAY_MS + 100);
    EXPECT_FALSE(monitor().isVisible());
}

TEST_F(JobMonitorFixture, RunsCurrentFirstAndNodesByStart) {
    JobMonitorWindow& window = open_monitor();
    const std::string older = history().start_new_run("Old");
    single(older, 1, "Writer", "Done.");
    history().set_run_status(older, core::RUN_COMPLETED);
    const std::string stopped = history().start_new_run("Stopped");
    history().register_nodes({core::NodeRef{1, "Writer"}}, stopped);
    history().set_run_status(stopped, core::RUN_CANCELLED);
    const std::string current = history().start_new_run("Now");
    // Registered as 7 then 3, with 3 alone started. The expected order 3, 7 therefore cannot come
    // from the order of registration.
    history().register_nodes({core::NodeRef{7, "Later"}, core::NodeRef{3, "First"}}, current);
    history().update_node_start(3, "First", "p", current);
    window.refresh_ui();

    EXPECT_EQ(window.listed_runs(), (std::vector<std::string>{current, stopped, older}));
    // The timestamp differs with each test run, so the expected label takes it from the record.
    auto run = run_record(current);
    EXPECT_EQ(window.run_button(current)->text(),
              QString::fromStdString(run->timestamp + "\nID: " + current + " [running]"));
    // No run is selected yet, so the colours show the status: running, cancelled, completed.
    // Selection replaces the status colour, so the current run's "#444400" turns into "#0066AA"
    // after the click below, and node 3 goes from "#666600" to the same blue.
    EXPECT_EQ(colour_of(window.run_button(current)), "#444400");
    EXPECT_EQ(colour_of(window.run_button(stopped)), "#440000");
    EXPECT_EQ(colour_of(window.run_button(older)), "#004400");

    QTest::mouseClick(window.run_button(current), Qt::LeftButton);
    // A history save may hold the history for a moment; the window then draws at its retry.
    ASSERT_TRUE(wait_for([&] { return window.refresh_ui(); }));
    EXPECT_EQ(colour_of(window.run_button(current)), "#0066AA");
    EXPECT_EQ(window.listed_nodes(), (std::vector<std::string>{"3", "7"})) << "pending ones last";
    EXPECT_EQ(window.node_button("7")->text(), QStringLiteral("Later\nPENDING"));
    EXPECT_EQ(colour_of(window.node_button("7")), "#333333");
    EXPECT_EQ(colour_of(window.node_button("3")), "#666600");
    EXPECT_EQ(window.text->toPlainText(), QStringLiteral("Select a Node.")) << "a run is selected";

    QTest::mouseClick(window.node_button("3"), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return window.refresh_ui(); }));
    EXPECT_EQ(colour_of(window.node_button("3")), "#0066AA");
    EXPECT_TRUE(window.text->toPlainText().startsWith(QStringLiteral("Title: First\nStart: ")));

    // Deleting the selected run returns to "Select a Run."; Clear Cancelled drops the cancelled one.
    QTest::mouseClick(window.delete_button, Qt::LeftButton);
    EXPECT_EQ(window.listed_runs(), (std::vector<std::string>{stopped, older}));
    EXPECT_EQ(window.text->toPlainText(), QStringLiteral("Select a Run."));
    EXPECT_TRUE(window.listed_nodes().empty());
    QTest::mouseClick(window.clear_button, Qt::LeftButton);
    EXPECT_EQ(window.listed_runs(), std::vector<std::string>{older});
}

// A run's and a node's button show an "&" of the node's title as it stands.
TEST_F(JobMonitorFixture, NodeTitlesKeepTheirAmpersands) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Test");
    single(run, 1, "Q&A", "Done.");
    window.refresh_ui();
    window.select_run(run);
    ASSERT_NE(window.node_button("1"), nullptr);
    // In the text of a Qt button a single "&" marks a shortcut and "&&" draws one. The comparison
    // therefore goes through shown_label() and not the raw text.
    EXPECT_EQ(ui::shown_label(window.node_button("1")->text()), QStringLiteral("Q&A\nDONE"));
    ui_test::expect_no_shortcut_marks(window);
}

TEST_F(JobMonitorFixture, OutputAndAuditViews) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Test");
    single(run, 1, "Writer", "Intro\n# Heading\nA **bold** word and `code`.");
    show_node(window, run, 1);
    const QString shown = window.text->toPlainText();
    // content_start_mark is the position where the header ends and the content begins. The header
    // closes with 40 dashes and a blank line.
    const QString header = shown.left(*window.content_start_mark);
    EXPECT_TRUE(header.endsWith(QString(40, '-') + "\n\n")) << header.toStdString();
    // The markup characters stay in the text; styling changes their look and removes nothing.
    EXPECT_EQ(window.content_text(), QStringLiteral("Intro\n# Heading\nA **bold** word and `code`."));
    // A plain entry without batch blocks has no rows to clean or count, so both buttons are off.
    // For a fan-out they are on.
    EXPECT_FALSE(window.clean_button->isEnabled());
    EXPECT_FALSE(window.validate_button->isEnabled());
    auto format_at = [&](const QString& needle) {
        QTextCursor cursor(window.text->document());
        // charFormat() describes the character before the cursor, so the cursor goes one past the
        // start of the needle to read its first character. Without the 1 it could report the
        // format of the text in front.
        cursor.setPosition(static_cast<int>(shown.indexOf(needle)) + 1);
        return cursor.charFormat();
    };
    EXPECT_EQ(format_at("# Heading").foreground().color(), QColor("#FF5555"));
    EXPECT_EQ(format_at("# Heading").font().pointSize(), 16);
    EXPECT_EQ(format_at("**bold**").foreground().color(), QColor("#FFD700"));
    EXPECT_TRUE(format_at("**bold**").font().bold());
    EXPECT_EQ(format_at("`code`").background().color(), QColor("#444"));

    window.show_audit(true);
    EXPECT_EQ(window.content_text(), QStringLiteral("=== SYSTEM PROMPT / TEMPLATE ===\nWrite it\n\n"));
    // Read again, because positions found in the output view do not hold in the audit view.
    const QString audit = window.text->toPlainText();
    QTextCursor cursor(window.text->document());
    cursor.setPosition(static_cast<int>(audit.indexOf("Write it")) + 1);
    EXPECT_EQ(cursor.charFormat().background().color(), QColor("#222244"));
    window.show_audit(false);
    EXPECT_TRUE(window.content_text().startsWith(QStringLiteral("Intro")));
}

TEST_F(JobMonitorFixture, CleanDataAndValidateRowsOfAFanOut) {
    JobMonitorWindow& window = open_monitor();
    // One output to check against a fan-out of three rows. An empty marked means that no line may
    // be highlighted; otherwise it is the exact text of the one highlighted line.
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        ScriptedPrompter::Kind kind;
        std::string message;
        QString marked;
    };
    const std::vector<Case> cases = {
        {"match",
         {"alpha", "beta", "gamma"},
         ScriptedPrompter::Kind::Info,
         "\u2705 Row counts match.\n\nInput rows: 3\nCleaned output rows: 3",
         {}},
        {"one line too many",
         {"alpha", "beta", "gamma", "delta"},
         ScriptedPrompter::Kind::Warning,
         "Row counts do NOT match.\n\nInput rows: 3\nCleaned output rows: 4\n\n"
         "Jumped to a likely problem area where an extra or split line may exist.",
         "delta"},
        {"one short",
         {"alpha", "beta"},
         ScriptedPrompter::Kind::Warning,
         "Row counts do NOT match.\n\nInput rows: 3\nCleaned output rows: 2\n\n"
         "Jumped to a likely problem area where an extra or split line may exist.",
         "beta"},
    };
    long long id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = history().start_new_run("Fan");
        fan_out(run, id, 3, c.lines);
        show_node(window, run, id);
        ++id;
        EXPECT_TRUE(window.clean_button->isEnabled());
        EXPECT_EQ(colour_of(window.validate_button), "#006688");
        QTest::mouseClick(window.clean_button, Qt::LeftButton);
        std::string joined;
        // Puts a newline between lines and none in front of the first, so "alpha" and "beta"
        // become "alpha\nbeta". This is the expected clipboard: the batch separators and blank
        // lines are gone.
        for (const auto& line : c.lines) joined += (joined.empty() ? "" : "\n") + line;
        EXPECT_EQ(clipboard().toStdString(), joined);
        EXPECT_EQ(window.clean_button->text(), QStringLiteral("Cleaned!"));

        // The prompter keeps the calls of earlier cases, so the count is taken first to show that
        // this click raised exactly one message.
        const size_t before = prompter.count();
        QTest::mouseClick(window.validate_button, Qt::LeftButton);
        ASSERT_EQ(prompter.count(), before + 1);
        const auto call = prompter.calls().back();
        EXPECT_EQ(call.kind, c.kind);
        EXPECT_EQ(call.title, "Validate Rows");
        EXPECT_EQ(call.message, c.message);
        const auto marks = window.text->extraSelections();
        if (c.marked.isEmpty()) {
            EXPECT_TRUE(marks.empty());
        } else {
            // With 4 lines for 3 rows the mark is on "delta", the first line beyond the third.
            // With 2 lines it is on "beta", the last line there is.
            ASSERT_EQ(marks.size(), 1);
            EXPECT_EQ(marks[0].cursor.selectedText(), c.marked);
            EXPECT_EQ(marks[0].format.background().color(), QColor("#552222"));
        }
    }

    // Only separator lines: "Empty", and the clipboard is left alone.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    const std::string run = history().start_new_run("Fan");
    fan_out(run, 9, 2, {"", ""});
    show_node(window, run, 9);
    QTest::mouseClick(window.clean_button, Qt::LeftButton);
    EXPECT_EQ(window.clean_button->text(), QStringLiteral("Empty"));
    EXPECT_EQ(clipboard(), QStringLiteral("kept"));
    // The label goes back by itself after a while, so "Empty" is checked first and the usual text
    // is then waited for.
    EXPECT_TRUE(
        wait_for([&] { return window.clean_button->text() == QString::fromUtf8(ui::CLEAN_DATA_LABEL); }));
}

TEST_F(JobMonitorFixture, EditCopyBecomesACabinetEntry) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Test");
    fan_out(run, 4, 2, {"one", "two"});
    show_node(window, run, 4);
    EXPECT_FALSE(window.create_button->isEnabled());
    QTest::mouseClick(window.edit_button, Qt::LeftButton);
    EXPECT_TRUE(window.edit_mode);
    EXPECT_EQ(window.edit_button->text(), QString::fromUtf8("\u2705 Editing Copy"));
    EXPECT_TRUE(window.create_button->isEnabled());

    // Clean Data works on the copy, and a redraw leaves the copy alone.
    QTest::mouseClick(window.clean_button, Qt::LeftButton);
    // The separators are removed in the editor itself here, beyond what goes to the clipboard,
    // because the text is now an editable copy.
    EXPECT_EQ(window.content_text(), QStringLiteral("one\ntwo"));
    // Changes the record behind the copy. The redraw must not bring this text in while editing,
    // and leaving edit mode must.
    history().update_node_output(4, "changed", core::NODE_DONE, json(), std::nullopt, run);
    window.refresh_ui();
    EXPECT_EQ(window.content_text(), QStringLiteral("one\ntwo"));

    QTest::mouseClick(window.create_button, Qt::LeftButton);
    // The entry takes the node's title as its name, and the edited text is wrapped in Body tags.
    // The header above the content is not part of it.
    EXPECT_EQ(services->cabinet().get("Rows"), std::optional<std::string>("<Body>\none\ntwo\n</Body>"));
    EXPECT_EQ(window.create_button->text(), QStringLiteral("Saved!"));

    // An empty copy creates nothing.
    QTextCursor cursor(window.text->document());
    // Selects from the end of the header to the end of the document, so the content goes and the
    // header stays. A window that took the whole text for the copy would still find something to
    // save.
    cursor.setPosition(*window.content_start_mark);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    const size_t entries = services->cabinet().size();
    QTest::mouseClick(window.create_button, Qt::LeftButton);
    EXPECT_EQ(services->cabinet().size(), entries);
    auto infos = prompter.calls_of(ScriptedPrompter::Kind::Info);
    ASSERT_FALSE(infos.empty());
    EXPECT_EQ(infos.back().title, "Create File");
    EXPECT_EQ(infos.back().message, "Edited copy is empty; nothing to save.");

    // Leaving edit mode shows the record again.
    QTest::mouseClick(window.edit_button, Qt::LeftButton);
    EXPECT_FALSE(window.create_button->isEnabled());
    // The output written during editing appears now, so the update was held back and not lost.
    EXPECT_TRUE(window.content_text().endsWith(QStringLiteral("changed")));
}

TEST_F(JobMonitorFixture, AWaitingNodeCanBeCancelled) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Queue");
    history().register_nodes({core::NodeRef{2, "Local"}}, run);
    history().update_node_start(2, "Local", "p", run);
    // Waiting is set through the output call with an empty output; the node has been started but
    // has produced nothing.
    history().update_node_output(2, "", core::NODE_WAITING, json(), std::nullopt, run);
    window.select_run(run);
    EXPECT_EQ(window.node_button("2")->text(), QStringLiteral("Local\nWAITING"));
    EXPECT_EQ(colour_of(window.node_button("2")), "#885500");
    QPushButton* cancel = window.cancel_button("2");
    // Stops before the click if there is no button, since a click needs a widget.
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // The record is read before the window is redrawn, so the click itself must have written the
    // cancelled status.
    EXPECT_EQ(entry(*run_record(run), 2)->status, "cancelled");
    window.refresh_ui();
    EXPECT_EQ(window.node_button("2")->text(), QStringLiteral("Local\nCANCELLED"));
    // A cancelled node offers no cancel button any more. The pointer taken earlier is not used
    // after the redraw.
    EXPECT_EQ(window.cancel_button("2"), nullptr);
}

// STOP RUN follows the current run's status; a tick redraws only after a change.
TEST_F(JobMonitorFixture, TicksRedrawOnlyWhatChanged) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Stuck");
    // An unfinished fan-out keeps the node under way, with three sub-agents, Batch 0 to Batch 2,
    // as its text.
    fan_out(run, 5, 3, {}, false);
    show_node(window, run, 5);
    window.auto_refresh();
    EXPECT_TRUE(window.stop_button->isEnabled());
    // Taken after the first tick, so the drawing done to show the entry is not counted against the
    // ticks that follow.
    const size_t rebuilt = window.text_rebuilds();
    const QString button_text = window.run_button(run)->text();

    // A run stuck "running" with nothing new: the view is left as it is.
    window.auto_refresh();
    window.auto_refresh();
    window.refresh_ui();
    // Neither a tick nor a direct refresh_ui() may rebuild unchanged text.
    EXPECT_EQ(window.text_rebuilds(), rebuilt);

    // Another node of the run changes: lists follow, the shown entry is not redrawn.
    history().register_nodes({core::NodeRef{6, "Other"}}, run);
    window.auto_refresh();
    EXPECT_EQ(window.listed_nodes().size(), 2u);
    EXPECT_EQ(window.text_rebuilds(), rebuilt);

    // The shown entry gets a chunk: it goes in, styled as a whole rebuild would style it.
    history().append_sub_agent(5, json{{"name", "Batch 3"}, {"input", "x"}, {"output", "**late** line 0"}},
                               run);
    window.auto_refresh();
    // One new chunk counts as one rebuild. Together with the two unchanged counts above, this
    // shows that the counter follows the shown entry and not the run as a whole.
    EXPECT_EQ(window.text_rebuilds(), rebuilt + 1);
    EXPECT_TRUE(window.content_text().contains(QStringLiteral(">>> AGENT: Batch 3\n**late** line 0")));
    // Text and formats are kept as the append left them. The rebuild from the record must give the
    // same, or the look of an entry would depend on how it arrived.
    const QString grown = window.text->toPlainText();
    const auto grown_formats = formats_of(*window.text);
    window.show_audit(false);  // rebuilds from the record
    EXPECT_EQ(window.text->toPlainText(), grown);
    EXPECT_EQ(formats_of(*window.text), grown_formats);
    // The forced rebuild above may have moved the counter, so a new starting value is taken.
    const size_t after_append = window.text_rebuilds();

    // The run ends: STOP RUN goes off at the next tick; the view is not touched.
    history().set_run_status(run, core::RUN_CANCELLED);
    window.auto_refresh();
    EXPECT_EQ(window.text_rebuilds(), after_append);
    EXPECT_FALSE(window.stop_button->isEnabled());
    // Just the status word may differ from the label kept earlier. QString::replace changes its
    // object in place, so it works on a copy of the constant text.
    EXPECT_EQ(window.run_button(run)->text(), QString(button_text).replace("[running]", "[cancelled]"));
}

// A redraw never waits for the history: while another thread holds it, the
// redraw is put off and made once the history is free.
TEST_F(JobMonitorFixture, ARedrawNeverWaitsForTheHistory) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Test");
    single(run, 1, "Writer", "Done.");
    // Two promises set the order of the threads: held tells the test that the lock is taken,
    // release tells the thread to let it go.
    std::promise<void> held;
    std::promise<void> release;
    std::thread holder([&] {
        // The lock lives until the lambda returns, so the history stays held while the thread
        // waits for release.
        auto lock = history().lock();
        held.set_value();
        release.get_future().wait();
    });
    // Without this wait refresh_ui() could run before the thread has the lock and succeed.
    held.get_future().wait();
    // These two checks are EXPECTs so that the test goes on to release and join the thread.
    // Leaving early would destroy a thread that can still be joined, which ends the program.
    EXPECT_FALSE(window.refresh_ui());
    EXPECT_TRUE(window.listed_runs().empty());
    release.set_value();
    holder.join();
    // refresh_ui() is not called again: the window has to make the postponed redraw by itself.
    EXPECT_TRUE(wait_for([&] { return window.listed_runs() == std::vector<std::string>{run}; }));
}

TEST_F(JobMonitorFixture, RetentionDialog) {
    JobMonitorWindow& window = open_monitor();
    QTest::mouseClick(window.settings_button, Qt::LeftButton);
    // A QPointer turns null when its object is destroyed, which lets the test wait for the dialog
    // to be gone without touching a dead object.
    QPointer<ui::LogSettingsDialog> dialog = window.findChild<ui::LogSettingsDialog*>();
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Log Retention Settings"));
    EXPECT_EQ(dialog->entry->text(), QStringLiteral("7"));
    // One text that is no number and one number below the range. Both leave the dialog open with a
    // message, so the same dialog serves for the next try.
    for (const char* bad : {"abc", "-1"}) {
        dialog->entry->setText(QString::fromLatin1(bad));
        QTest::mouseClick(dialog->save_button, Qt::LeftButton);
        EXPECT_EQ(dialog->status->text(), QStringLiteral("Please enter a positive integer (0 or higher)."));
        EXPECT_FALSE(dialog->closing());
    }
    // A second run is started so that the first is no longer the current one when the retention is
    // applied.
    const std::string old = history().start_new_run("Test");
    history().start_new_run("Now");
    // Spaces around the number are accepted: " 0 " is stored as 0, the lowest value allowed.
    dialog->entry->setText(QStringLiteral(" 0 "));
    QTest::mouseClick(dialog->save_button, Qt::LeftButton);
    EXPECT_TRUE(wait_for([&] { return dialog.isNull(); }));
    EXPECT_EQ(services->workspace_state().log_retention_days(), 0);
    EXPECT_TRUE(run_record(old).has_value()) << "0 prunes nothing";
}

TEST_F(JobMonitorFixture, ZoomStopsAtEightPoints) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Test");
    single(run, 1, "Writer", "Done.");
    show_node(window, run, 1);
    const size_t rebuilt = window.text_rebuilds();
    for (int i = 0; i < 10; ++i) {
        // An angle delta of -120 is one notch of a usual mouse wheel, turned towards the user, and
        // Ctrl makes it a zoom. The event goes to the viewport, which is where a scroll area
        // receives the wheel.
        QWheelEvent wheel(QPointF(10, 10), window.text->viewport()->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, -120), Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(window.text->viewport(), &wheel);
    }
    EXPECT_EQ(window.font_size, 8);
    EXPECT_EQ(window.text->font().pointSize(), 8);
    // Ten events give ten rebuilds, so a step redraws the text even if the size is already at its
    // lower limit.
    EXPECT_EQ(window.text_rebuilds(), rebuilt + 10);
    // One step up from the limit gives 9 at once: the steps refused at 8 are not saved up.
    window.on_zoom(1);
    EXPECT_EQ(window.font_size, 9);
}

TEST_F(JobMonitorFixture, CopiesTheSelectionAndTheContent) {
    JobMonitorWindow& window = open_monitor();
    const std::string run = history().start_new_run("Test");
    // The spaces at both ends are there to be trimmed. The copy button drops them and keeps the
    // line break inside.
    single(run, 1, "Writer", "  first line\nsecond line  ");
    show_node(window, run, 1);
    QTest::mouseClick(window.copy_text_button, Qt::LeftButton);
    EXPECT_EQ(clipboard(), QStringLiteral("first line\nsecond line"));
    EXPECT_EQ(window.copy_text_button->text(), QStringLiteral("Copied!"));

    QTextCursor cursor(window.text->document());
    const int at = static_cast<int>(window.text->toPlainText().indexOf(QStringLiteral("second")));
    cursor.setPosition(at);
    // Moves the cursor 6 characters on while the anchor stays, which selects exactly "second".
    cursor.setPosition(at + 6, QTextCursor::KeepAnchor);
    window.text->setTextCursor(cursor);
    QTest::keyClick(window.text, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(clipboard(), QStringLiteral("second"));
    // Capturing starts before the key press, so the message it logs is caught. Ctrl+Shift+C above
    // copies plain text and needs no such check.
    support::LogCapture capture;
    QTest::keyClick(window.text, Qt::Key_C, Qt::ControlModifier);
    // Without xclip the copy falls back to plain text and says so.
    EXPECT_TRUE(capture.contains("Rich text copied to clipboard.") ||
                capture.contains("Failed to copy rich text."));
    EXPECT_EQ(clipboard(), QStringLiteral("second"));
}

// ---- under a real display ---------------------------------------------------------------

// A fan-out run under way, its node shown.
std::string fill_sample(core::HistoryManager& history) {
    // Writes two runs and returns the id of the second, which is the current one. Its nodes are in
    // three different states: 2 is done, 3 is at work and 4 is not started.
    const std::string done = history.start_new_run("Full Plan");
    history.register_nodes({core::NodeRef{1, "Researcher"}}, done);
    history.update_node_start(1, "Researcher", "Find the sources", done);
    history.update_node_output(1, "Found 12 sources.", core::NODE_DONE, json(), std::nullopt, done);
    const std::string run = history.start_new_run("Full Plan");
    history.register_nodes(
        {core::NodeRef{2, "Quarterly data"}, core::NodeRef{3, "Row analyst"}, core::NodeRef{4, "Writer"}},
        run);
    history.update_node_start(2, "Quarterly data", "Summarise", run);
    history.update_node_output(2, "Table of 4 rows.", core::NODE_DONE, json(), std::nullopt, run);
    history.update_node_start(3, "Row analyst", "Classify each row: **region** and `trend`", run);
    const char* rows[] = {"North | rising", "South | flat", "East | falling", "West | rising"};
    std::string consolidated;
    for (int i = 0; i < 4; ++i) {
        history.append_sub_agent(3,
                                 json{{"name", "Batch " + std::to_string(i)},
                                      {"input", std::string("row ") + rows[i]},
                                      {"output", std::string("**") + rows[i] + "**"}},
                                 run);
        // The consolidated text holds the rows without the asterisks that the sub-agents' outputs
        // have around them.
        consolidated += "--- Batch " + std::to_string(i) + " ---\n" + rows[i] + "\n\n";
    }
    // The output is complete, but the status stays at working, so the sample shows a node under
    // way with text in it.
    history.update_node_output(3, consolidated, core::NODE_WORKING, json(), std::nullopt, run);
    return run;
}

TEST_F(JobMonitorFixture, Screenshot) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    // The theme is applied before the window is built, so the window has it from the start.
    ui::apply_dark_theme(*qApp);
    JobMonitorWindow& window = open_monitor();
    const std::string run = fill_sample(history());
    // A tick brings the STOP RUN button in line with the running sample before the picture is
    // taken.
    window.auto_refresh();
    show_node(window, run, 3);
    window.raise();
    ui_test::save_screenshot(window, "job_monitor.png");
}

// At 1280x800 the monitor fits the screen and its controls are in sight.
TEST_F(JobMonitorFixture, ButtonsReachableOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The available area leaves out panels and docks, so a 1280x800 screen with a panel is skipped
    // as well.
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    JobMonitorWindow& window = open_monitor();
    const std::string run = fill_sample(history());
    show_node(window, run, 3);
    // Gives layout and painting time to settle; positions read earlier could still change.
    QTest::qWait(150);
    // frameGeometry() includes the title bar and borders, so the whole window has to fit and not
    // just its content.
    EXPECT_TRUE(available.contains(window.frameGeometry()));
    for (QPushButton* button : window.findChildren<QPushButton*>()) {
        // The search goes through all descendants, so it also finds buttons of dialogs that belong
        // to the window. Those have coordinates of their own and are passed over, as are hidden
        // buttons.
        if (button->window() != &window || !button->isVisible()) continue;
        SCOPED_TRACE(button->text().toStdString());
        const QRect in_window(button->mapTo(&window, QPoint(0, 0)), button->size());
        EXPECT_TRUE(window.rect().contains(in_window));
        // An entry in a scrolling list sits in a content widget, that in the viewport, and that in
        // the QScrollArea, hence three steps up. The first two parents are checked for null;
        // qobject_cast accepts a null third one. Such entries have already passed the check
        // against the window's area.
        if (button->parentWidget() && button->parentWidget()->parentWidget() &&
            qobject_cast<QScrollArea*>(button->parentWidget()->parentWidget()->parentWidget()))
            continue;  // list entries scroll
        // visibleRegion() is what the parents leave uncovered. It equals the full rectangle just
        // when no edge is cut off, which the check against the window's area would not notice
        // inside a narrower parent.
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
    }
    ui_test::save_screenshot(window, "job_monitor_1280x800.png");
}

}  // namespace
