/*
 * Drives the Live Table window through the main window, the cabinet and the core services, while a
 * scripted prompter answers the message boxes and a scripted router stands in for the model. A
 * test calls open_app, fills the cabinet, opens a window by its entry key and works the buttons
 * and dialogs, then reads the outcome from the working copy, the grid model, the status line and
 * the cabinet. Two texts have to be kept apart throughout: the working copy that the tools change,
 * and the cabinet entry that waits for Save. Loading, model calls and closing finish later through
 * the event loop, so results are polled with wait_for before they are read. The script tests run
 * once for each of two confinements, and the last two tests need the xcb platform.
 */
#include "ui/table/live_table_window.h"

#include "core/settings/config.h"
#include "core/table/table_scripts.h"
#include "core/writer/live_writer.h"
#include "fakes/built_script_runner.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/table_entries.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/scripts/script_runner.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/parallel.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/table/ai_helper_dialog.h"
#include "ui/table/live_table_dialogs.h"
#include "ui/table/numerical_recode_dialog.h"
#include "ui/table/table_operation_dialog.h"
#include "ui/table/text_recode_dialog.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegion>
#include <QScreen>
#include <QScrollBar>
#include <QTableView>

#include <gtest/gtest.h>

#include <cstdlib>

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

using fakes::ScriptedPrompter;
using ui::LiveTableWindow;
using ui_test::wait_for;

// The amounts tell a numeric sort from a text sort: ascending they run 3, 9, 10 as numbers but 10,
// 3, 9 as text. "north" stands twice, so a filter on it yields two rows and a recode sees two
// distinct values in three rows. Many expected texts below are worked out from these rows, so a
// change here reaches most tests.
const std::string SALES = testkit::entry("Region|amount\nnorth|10\nsouth|9\nnorth|3\n", "Sales");
const std::string PEOPLE = testkit::entry("first|last\nAda|Lovelace\nAlan|Turing\n", "people");

// Expected values are built as std::string, while widgets and models return QString; the
// conversion reads the bytes as UTF-8, which the ellipsis and other non-ASCII text depend on.
QString text_of(const std::string& s) {
    return QString::fromStdString(s);
}

// The main window over services that stay off the network; the model calls
// go to a scripted router that looks signed in.
class LiveTableFixture : public ::testing::Test {
  protected:
    // The data directory is set before open_app makes the core, so the state file is written under
    // a directory of the test's own. An ASSERT that fails in SetUp makes googletest skip the test
    // body.
    void SetUp() override {
        dir = ui_test::fresh_dir("live_table");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
    }
    // The order matters: the main window holds a reference to the core, so it goes first, and the
    // configuration is reset last, while nothing that was built on it is left alive.
    void TearDown() override {
        app.reset();
        services.reset();
        config::reset_for_tests();
    }

    // Builds the core and the main window, then puts the scripted router into the brain. The tests
    // go on using the router member to queue replies and read calls, so a test that wants another
    // router or other model options sets them before this call, as the offline test does.
    ui::DrevantApp& open_app() {
        core::AppCoreOptions options = ui_test::offline_core_options(&prompter);
        services = std::make_unique<core::AppCore>(std::move(options));
        app = std::make_unique<ui::DrevantApp>(*services);
        services->brain().router.swap(router);
        return *app;
    }
    orvex::FileCabinet& cabinet() { return services->cabinet(); }
    // Gives null when no window is open for the key, which the tests use to see that a window was
    // refused or has gone. The key is the entry's full cabinet path, not the shorter name in the
    // window title.
    LiveTableWindow* table_window(const std::string& key) { return app->_live_table_windows.find(key); }
    // Opens the entry as the cabinet card's button does and waits until the grid shows it.
    LiveTableWindow& open_table(const std::string& key) {
        app->open_live_table(key);
        LiveTableWindow* window = table_window(key);
        // Checked with EXPECT because the ASSERT macros return without a value and so cannot be
        // used in a function that returns one.
        EXPECT_NE(window, nullptr);
        EXPECT_TRUE(wait_for([&] { return window->loaded() && window->first_rows_drawn(); }));
        return *window;
    }
    // Clicks the entry card's "📊 Live Table" in the File Cabinet window.
    LiveTableWindow* open_from_card(const std::string& key) {
        // Takes the longer way a user takes: find the card, find its button, click it. A failed
        // step records the failure and returns null, so callers test the result with ASSERT_NE
        // before they use it.
        ui::FileCabinetWindow& cabinet_window = *app->cabinet_window;
        QWidget* card = nullptr;
        // A card need not exist right after cabinet().set, so the lambda asks again on each poll
        // and leaves the card it found in the outer variable.
        EXPECT_TRUE(wait_for([&] { return (card = cabinet_window.card_list()->show_card(key)) != nullptr; }))
            << key;
        if (!card) return nullptr;
        QPushButton* button = nullptr;
        // The button is picked by its visible text, so renaming it in the window means renaming it
        // here as well.
        for (auto* b : card->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("\U0001F4CA Live Table")) button = b;
        EXPECT_NE(button, nullptr);
        EXPECT_TRUE(button && button->isEnabled());
        // A click on a disabled button does nothing, so going on would only end in a slow timeout
        // further down.
        if (!button || !button->isEnabled()) return nullptr;
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(wait_for([&] { return table_window(key) != nullptr; }));
        LiveTableWindow* window = table_window(key);
        EXPECT_TRUE(window && wait_for([&] { return window->loaded() && window->first_rows_drawn(); }));
        return window;
    }
    QString status_of(LiveTableWindow& w) { return w.status_label()->text(); }
    // An error and an ordinary message share one label and differ in the colour of its style
    // sheet, so the colour is what gets checked.
    bool status_is_error(LiveTableWindow& w) {
        return w.status_label()->styleSheet().contains(QLatin1String(ui::LIVE_TABLE_ERROR_COLOUR));
    }
    // Casts the dialog that the window opened last. qobject_cast gives null both when there is no
    // dialog and when it is of another class, so the one check covers a button that opened nothing
    // and a button that opened the wrong tool.
    template <class T>
    T* dialog_of(LiveTableWindow& w) {
        auto* d = qobject_cast<T*>(w.last_dialog.data());
        EXPECT_NE(d, nullptr);
        return d;
    }
    // Clicks a toolbar button after checking that it is enabled, since a click on a disabled one
    // would pass unnoticed. An ASSERT here leaves this helper and not the calling test, which goes
    // on with the failure recorded. Labels are UTF-8 because many begin with a symbol.
    void click(LiveTableWindow& w, const char* label) {
        QPushButton* button = w.find_button(QString::fromUtf8(label));
        ASSERT_NE(button, nullptr) << label;
        ASSERT_TRUE(button->isEnabled()) << label;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Returns the boxes of one kind shown since the test began. Nothing clears the record, so the
    // expected counts grow through a test and a later check must include the earlier boxes.
    std::vector<ScriptedPrompter::Call> boxes(ScriptedPrompter::Kind kind) { return prompter.calls_of(kind); }
    // "↕ Sort" by the column, ascending, through its dialog.
    void sort_by(LiveTableWindow& w, const char* column) {
        // The status check at the end makes sure the sort took place before a test builds on it;
        // the closing and quitting tests need the unsaved work that this leaves behind.
        click(w, "\u2195 Sort");
        auto* sort = dialog_of<ui::SortColumnsDialog>(w);
        ASSERT_NE(sort, nullptr);
        sort->column->setCurrentText(QString::fromUtf8(column));
        sort->ascending->setChecked(true);
        sort->_apply();
        ASSERT_EQ(status_of(w), QStringLiteral("Sort applied."));
    }

    std::filesystem::path dir;
    // The core is given a pointer to this object. Members are destroyed in reverse order, so its
    // place above services keeps it alive for as long as the core can ask a question.
    ScriptedPrompter prompter;
    // The cloud client given here makes the router look signed in, so cloud models count as usable
    // although none can be reached. The offline test swaps in a router built without one.
    std::shared_ptr<fakes::ScriptedRouter> router =
        std::make_shared<fakes::ScriptedRouter>("model", fakes::unreachable_cloud_client());
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

// ---- opening ---------------------------------------------------------------------------

TEST_F(LiveTableFixture, SidebarOpensTheOnlyTableAtOnceOrPicksAmongSeveral) {
    // Walks through what the sidebar button does with no table, with one table and with several.
    // The steps build on each other, because the cabinet and the open windows carry over from one
    // to the next.
    ui::DrevantApp& main = open_app();
    QPushButton* sidebar = main.find_button(QStringLiteral("\U0001F4CA Live Table"));
    ASSERT_NE(sidebar, nullptr);
    ASSERT_TRUE(sidebar->isEnabled());

    QTest::mouseClick(sidebar, Qt::LeftButton);
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Info).size(), 1u);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].title, "Live Table");
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Info)[0].message,
              "No table data in File Cabinet. Import a CSV or delimited file first.");

    // An entry that is not a table does not count: with this one and Sales in the cabinet the
    // click still finds a single table and opens it without the picker.
    cabinet().set("doc", "<SourceFile>text</SourceFile>");
    cabinet().set("Data > Sales", SALES);
    QTest::mouseClick(sidebar, Qt::LeftButton);
    LiveTableWindow* window = table_window("Data > Sales");
    ASSERT_NE(window, nullptr) << "one table opens without the picker";
    EXPECT_FALSE(main.live_table_picker);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Live Table: Sales"));
    EXPECT_EQ(window->minimumSize(), QSize(1100, 750));
    // Nothing has waited since the click, so the load has not been delivered yet. The zero count
    // and the cover can be seen only in this gap, and a wait placed before these lines would lose
    // them.
    EXPECT_EQ(status_of(*window), QStringLiteral("0 rows \u00D7 0 columns")) << "while loading";
    ASSERT_NE(window->loading_cover(), nullptr);
    ASSERT_TRUE(wait_for([&] { return window->loaded(); }));
    EXPECT_EQ(window->loading_cover(), nullptr);
    EXPECT_EQ(status_of(*window), QStringLiteral("3 rows \u00D7 2 columns"));
    EXPECT_EQ(window->grid_model()->rowCount(), 3);
    EXPECT_EQ(window->grid_model()->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Region"));
    // Row and column count from zero, so (1, 1) is the amount of the second data row, "south|9".
    EXPECT_EQ(window->grid_model()->index(1, 1).data().toString(), QStringLiteral("9"));
    EXPECT_EQ(window->grid()->horizontalHeader()->sectionSize(0), 80);

    // The last part of the path has 61 letters, one above what the picker shows: the button is
    // expected to read 60 letters and an ellipsis, while the window is still found under the full
    // key.
    const std::string long_key = "Zeta > " + std::string(61, 'z');
    cabinet().set(long_key, PEOPLE);
    QTest::mouseClick(sidebar, Qt::LeftButton);
    ASSERT_TRUE(main.live_table_picker);
    auto* picker = qobject_cast<ui::LiveTablePicker*>(main.live_table_picker.data());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Live Table \u2014 Pick file"));
    std::vector<QString> labels;
    for (auto* b : picker->findChildren<QPushButton*>()) labels.push_back(b->text());
    // Comparing the whole list also shows that "doc" is not offered and that Cancel comes last.
    EXPECT_EQ(labels, (std::vector<QString>{QStringLiteral("Sales"), text_of(std::string(60, 'z') + "\u2026"),
                                            QStringLiteral("Cancel")}));
    QTest::mouseClick(picker->find_button(text_of(std::string(60, 'z') + "\u2026")), Qt::LeftButton);
    ASSERT_NE(table_window(long_key), nullptr);
    // The table opened earlier stays open beside the new one, hence two windows.
    EXPECT_EQ(main._live_table_windows.size(), 2u);
    EXPECT_TRUE(picker->closing());

    QTest::mouseClick(sidebar, Qt::LeftButton);
    auto* again = qobject_cast<ui::LiveTablePicker*>(main.live_table_picker.data());
    ASSERT_NE(again, nullptr);
    QTest::mouseClick(again->find_button(QStringLiteral("Cancel")), Qt::LeftButton);
    EXPECT_TRUE(again->closing());
    EXPECT_EQ(main._live_table_windows.size(), 2u);
}

TEST_F(LiveTableFixture, CabinetCardButtonOpensTheTableAndAnOpenWindowIsRaised) {
    ui::DrevantApp& main = open_app();
    ui::FileCabinetWindow& cabinet_window = *main.cabinet_window;
    // The source path follows the table element, as it does in an entry linked to a file, so that
    // the end of the test can check that closing left the link in the cabinet.
    cabinet().set("Sales", SALES + "\n<SourcePath>/nowhere/sales.csv</SourcePath>");
    // The cabinet window takes up new entries through the event loop; its count label tells when
    // it has done so.
    ASSERT_TRUE(
        wait_for([&] { return cabinet_window.count_label->text() == QStringLiteral("Total Files: 1"); }));
    LiveTableWindow* window = open_from_card("Sales");
    ASSERT_NE(window, nullptr);
    // A script runner waits ahead while the window is open.
    int waiting = 0;
    // The value kept in waiting is the process id of the runner, or zero while there is none. It
    // is needed at the end, when the process itself is looked for.
    EXPECT_TRUE(wait_for([&] { return (waiting = orvex::scripts::runner_waiting_ahead()) != 0; }));

    // A change, then opening again: the same window, its working copy kept.
    window->_apply_sort("amount", true);
    const std::string changed = window->working_content();
    main.open_live_table("Sales");
    EXPECT_EQ(main._live_table_windows.size(), 1u);
    EXPECT_EQ(table_window("Sales"), window);
    EXPECT_EQ(window->working_content(), changed);

    // Closing discards the copy; the registry lets go; the cabinet keeps its text.
    window->close_animate();
    // Closing is animated and ends in the event loop, so the registry still holds the window right
    // after the call.
    ASSERT_TRUE(wait_for([&] { return main._live_table_windows.empty(); }));
    EXPECT_NE(cabinet().get("Sales")->find("<SourcePath>"), std::string::npos);
    // The waiting runner went with the window.
    EXPECT_TRUE(wait_for([] { return orvex::scripts::runner_waiting_ahead() == 0; }));
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH means that it has
    // ended and was also reaped, since a child that had ended without being waited for would still
    // be found.
    EXPECT_TRUE(::kill(waiting, 0) != 0 && errno == ESRCH);
}

// Under the loading cover the tools cannot be used: a click on one does
// nothing (no dialog, no line about an empty table, no save), and once the
// table is in they work, each as its own state allows.
TEST_F(LiveTableFixture, ToolsWaitForTheTableToLoad) {
    ui::DrevantApp& main = open_app();
    // One table is enough for the sidebar button to open it directly. From the click to the wait
    // for loaded() the test must not let the load arrive, because all checks in between are about
    // the covered window.
    cabinet().set("Sales", SALES);
    QTest::mouseClick(main.find_button(QStringLiteral("\U0001F4CA Live Table")), Qt::LeftButton);
    LiveTableWindow* window = table_window("Sales");
    ASSERT_NE(window, nullptr);
    ASSERT_NE(window->loading_cover(), nullptr) << "still loading";
    EXPECT_FALSE(window->tool_bar()->isEnabled());
    const char* labels[] = {
        "\u2195 Sort",          "\U0001F517 Concat Cols",      "\U0001F5D1 Drop Cols",
        "\u2702\uFE0F Subset",  "\u2728 AI Infer Headers",     "\U0001F4BE Save to Cabinet",
        "\U0001F40D AI Helper", "\U0001F9EC AI Merge Datasets"};
    for (const char* label : labels) {
        QPushButton* button = window->find_button(QString::fromUtf8(label));
        ASSERT_NE(button, nullptr) << label;
        EXPECT_FALSE(button->isEnabled()) << label;
        // The click goes to a disabled button on purpose. Had the tool run, the table would still
        // be empty and the status would change to a line such as "Table has no columns.", so an
        // unchanged count shows that nothing ran.
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(window->last_dialog) << label;
        EXPECT_EQ(status_of(*window), QStringLiteral("0 rows \u00D7 0 columns")) << label;
    }
    // Both kinds of box are looked at because the tools refuse with warnings while opening a table
    // refuses with an information box.
    EXPECT_TRUE(boxes(ScriptedPrompter::Kind::Warning).empty());
    EXPECT_TRUE(boxes(ScriptedPrompter::Kind::Info).empty());

    ASSERT_TRUE(wait_for([&] { return window->loaded(); }));
    EXPECT_TRUE(window->tool_bar()->isEnabled());
    for (const char* label : labels)
        EXPECT_TRUE(window->find_button(QString::fromUtf8(label))->isEnabled()) << label;
    // Undo is left out of the list above: it depends on the history as well as on the load, and a
    // freshly loaded table has no earlier state.
    EXPECT_FALSE(window->find_button(QStringLiteral("\u21B6 Undo"))->isEnabled()) << "nothing to undo yet";
    click(*window, "\u2195 Sort");
    EXPECT_NE(window->last_dialog, nullptr);
}

TEST_F(LiveTableFixture, ClosingWhileTheTableLoadsIsSafe) {
    open_app();
    std::string rows = "n|text\n";
    // The size is there to keep the background parse busy until the window closes. Far fewer rows
    // could be parsed before the close, and the test would then pass without touching the case it
    // is about.
    for (int i = 0; i < 250000; ++i) rows += std::to_string(i) + "|row " + std::to_string(i) + "\n";
    cabinet().set("big", testkit::entry(rows));
    app->open_live_table("big");
    LiveTableWindow* window = table_window("big");
    ASSERT_NE(window, nullptr);
    // The parse starts as the window opens: closed while it runs.
    window->close_animate();
    ASSERT_TRUE(wait_for([&] { return app->_live_table_windows.empty(); }));
    // The order counts: first the background load runs to its end and posts its result, then the
    // event loop delivers it, at a time when the window has already left the registry.
    services->tasks().wait_all();
    QCoreApplication::processEvents();  // the load's result for a window that is gone
    EXPECT_TRUE(app->_live_table_windows.empty());
}

// A large table is read in pieces, and the grid takes its shape before its
// cells: opened from the main window it shows the same first rows, count and
// column widths as a table read at once, and the script runner is started
// ahead once those rows are drawn.
TEST_F(LiveTableFixture, LargeTableShowsItsFirstRowsAsReadAtOnce) {
    ui::DrevantApp& main = open_app();
    std::string rows = "n|word|ratio|flag\n";
    // Each column holds another kind of value: whole numbers, words, decimals and True or False.
    // Row 10, for example, is "10|w10|1.25|True" only in part: its flag is "False", because odd
    // numbers give "True".
    for (int i = 0; i < 150000; ++i)
        rows += std::to_string(i) + "|w" + std::to_string(i % 31) + "|" + std::to_string(i % 9) + ".25|" +
                (i % 2 ? "True" : "False") + "\n";
    const std::string content = testkit::entry(rows, "big");
    cabinet().set("big", content);
    QTest::mouseClick(main.find_button(QStringLiteral("\U0001F4CA Live Table")), Qt::LeftButton);
    LiveTableWindow* window = table_window("big");
    ASSERT_NE(window, nullptr);
    // Gets one entry for each reset of the grid model, true when the model had its row and column
    // counts but not its cells. The connections are made before the first wait, so the first reset
    // is not missed.
    std::vector<bool> shape_only_at_reset;
    QObject::connect(window->grid_model(), &QAbstractItemModel::modelReset, window->grid_model(),
                     [&] { shape_only_at_reset.push_back(window->grid_model()->shape_only()); });
    // Once the shape is laid out, the cells fill it: no column changes width
    // after they are in, which would lay the grid out again and draw it twice.
    // The last column stretches with the window, which on a busy machine may
    // still be taking its size.
    std::vector<int> resized_after_shape;
    QObject::connect(window->grid()->horizontalHeader(), &QHeaderView::sectionResized, window,
                     [&](int section, int, int) {
                         // A resize counts only after the first reset and once the cells are in.
                         // Changes made while the shape is being laid out are expected, and the
                         // last column follows the window's width, so it is left out.
                         if (!shape_only_at_reset.empty() && !window->grid_model()->shape_only() &&
                             section != window->grid_model()->columnCount() - 1)
                             resized_after_shape.push_back(section);
                     });
    ASSERT_TRUE(wait_for([&] { return window->first_rows_drawn(); }));
    // Read by one thread, the table comes whole.
    const std::vector<bool> resets =
        support::loader_threads() > 1 ? std::vector<bool>{true} : std::vector<bool>{false};
    EXPECT_EQ(shape_only_at_reset, resets) << "the shape first, then the cells into it";
    if (support::loader_threads() > 1) {
        EXPECT_TRUE(resized_after_shape.empty()) << resized_after_shape.size() << " columns resized";
    }

    // The reference comes from parsing the same text in one call, so the comparison covers the
    // joints between the pieces as well as the first and last rows.
    const orvex::Table expected = orvex::TableProcessor::_content_to_df(content);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 150,000 rows, which EXPECT_EQ
    // would try to do.
    EXPECT_TRUE(window->table()->rows == expected.rows);
    EXPECT_EQ(status_of(*window), QStringLiteral("150,000 rows \u00D7 4 columns"));
    ui::LiveTableModel& model = *window->grid_model();
    ASSERT_EQ(model.rowCount(), 150000);
    ASSERT_EQ(model.columnCount(), 4);
    // The row at the top edge of the view is the first one, so filling in the cells has not
    // scrolled the grid.
    EXPECT_EQ(window->grid()->rowAt(0), 0);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(model.headerData(c, Qt::Horizontal).toString(), text_of(expected.columns[size_t(c)]));
        for (int r = 0; r < 3; ++r)
            EXPECT_EQ(model.index(r, c).data().toString(),
                      text_of(std::string(*expected.cell(size_t(r), size_t(c)))));
    }
    // The loop stops before the fourth column, since that one stretches and has no fixed width.
    for (int c = 0; c < 3; ++c) EXPECT_EQ(window->grid()->horizontalHeader()->sectionSize(c), 80) << c;
    EXPECT_TRUE(wait_for([] { return orvex::scripts::runner_waiting_ahead() != 0; }));
}

// An entry of many megabytes is copied for the window in blocks side by side:
// the working copy is the entry's text byte for byte, on any number of blocks.
TEST_F(LiveTableFixture, LargeEntryOpensWithItsWholeTextAsTheWorkingCopy) {
    ui::DrevantApp& main = open_app();
    std::string rows = "n|word\n";
    // Rows are added until the text reaches 9 MiB and 7 bytes, that is 9,437,191 bytes. The
    // accented letter takes two bytes in UTF-8, so a block may end in the middle of a character,
    // and the copy has to be right byte by byte rather than letter by letter.
    for (int i = 0; rows.size() < (size_t{9} << 20) + 7; ++i)
        rows += std::to_string(i) + "|w\u00e9" + std::to_string(i % 977) + "\n";
    const std::string content = testkit::entry(rows, "huge");
    cabinet().set("huge", content);
    const char* saved = std::getenv("VELMORA_LOADER_THREADS");
    // The value is copied into a string because the pointer from getenv may no longer be valid
    // once setenv has changed the variable.
    const std::string kept = saved ? saved : "";
    // Three threads are asked for, whatever the machine has. The setting is needed during the
    // click alone, as the working copy is made when the window opens, and it is put back before an
    // ASSERT can leave the test and pass it on to later ones.
    setenv("VELMORA_LOADER_THREADS", "3", 1);
    QTest::mouseClick(main.find_button(QStringLiteral("\U0001F4CA Live Table")), Qt::LeftButton);
    if (saved)
        setenv("VELMORA_LOADER_THREADS", kept.c_str(), 1);
    else
        unsetenv("VELMORA_LOADER_THREADS");
    LiveTableWindow* window = table_window("huge");
    ASSERT_NE(window, nullptr);
    // Read before the rows are drawn: the text is there as soon as the window is, ahead of the
    // parsed table. EXPECT_TRUE again keeps megabytes out of a failure message.
    EXPECT_TRUE(window->working_content() == content) << "the working copy differs from the entry";
    ASSERT_TRUE(wait_for([&] { return window->first_rows_drawn(); }));
}

TEST_F(LiveTableFixture, TheLastGeometryOpensTheNextWindow) {
    open_app();
    cabinet().set("Sales", SALES);
    {
        // The inner block ends the life of this reference together with the window, so the code
        // after it cannot use a window that has closed.
        LiveTableWindow& w = open_table("Sales");
        ASSERT_TRUE(wait_for([&] { return w.isVisible(); }));
        // The size lies above the window's minimum of 1100 by 750. A smaller one would be raised
        // to the minimum and the expected text would not match.
        w.resize(1150, 770);
        w.move(40, 60);
        ASSERT_TRUE(services->save_state());
        const support::json state = support::json::parse(std::ifstream(config::STATE_FILE.get()));
        // The geometry is stored as width, height and position in one string, so 1150 by 770 at
        // (40, 60) becomes "1150x770+40+60".
        EXPECT_EQ(state["windows"]["live_table"]["geometry"], "1150x770+40+60");
        w.close_animate();
        // Without this wait the second open would find the old window still registered and raise
        // it, and the stored geometry would not be put to use.
        ASSERT_TRUE(wait_for([&] { return app->_live_table_windows.empty(); }));
    }
    LiveTableWindow& again = open_table("Sales");
    EXPECT_EQ(again.size(), QSize(1150, 770));
    EXPECT_EQ(again.pos(), QPoint(40, 60));
}

TEST_F(LiveTableFixture, EntriesThatAreNotTablesAreRefused) {
    open_app();
    cabinet().set("doc", "<SourceFile>text</SourceFile>");
    cabinet().set("empty", "");
    // Three ways of not being a table get the same answer: text of another kind, an empty entry,
    // and a key the cabinet does not have. Each leads to one box and no window.
    for (const char* key : {"doc", "empty", "missing"}) {
        app->open_live_table(key);
        EXPECT_EQ(table_window(key), nullptr) << key;
    }
    const auto infos = boxes(ScriptedPrompter::Kind::Info);
    ASSERT_EQ(infos.size(), 3u);
    for (const auto& box : infos) {
        EXPECT_EQ(box.title, "Live Table");
        EXPECT_EQ(box.message, "Selected file is not a table. Choose a table/delimited data source.");
    }
}

// ---- changes, undo, save ----------------------------------------------------------------

TEST_F(LiveTableFixture, SortThroughItsDialogUndoRedoAndSave) {
    open_app();
    // The link and refresh lines stand after the table element. Keeping the full text in a
    // variable lets the test compare the cabinet entry byte for byte after each step.
    const std::string linked =
        SALES + "\n<SourcePath>/nowhere/sales.csv</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    cabinet().set("Sales", linked);
    LiveTableWindow& w = open_table("Sales");
    EXPECT_FALSE(w.find_button(QStringLiteral("\u21B6 Undo"))->isEnabled());
    EXPECT_FALSE(w.find_button(QStringLiteral("\u21B7 Redo"))->isEnabled());
    // A width other than the usual 80, so that the check after the sort can tell a kept width from
    // one that was set afresh.
    w.grid()->horizontalHeader()->resizeSection(0, 133);

    click(w, "\u2195 Sort");
    auto* sort = dialog_of<ui::SortColumnsDialog>(w);
    ASSERT_NE(sort, nullptr);
    EXPECT_EQ(sort->windowTitle(), QStringLiteral("Sort Table"));
    EXPECT_EQ(sort->column->currentText(), QStringLiteral("Region"));
    sort->column->setCurrentText(QStringLiteral("amount"));
    // Descending by number gives 10, 9, 3, the order the rows already have; descending by text
    // would give 9, 3, 10. The unchanged body below therefore shows that the column is compared as
    // numbers.
    sort->ascending->setChecked(false);
    sort->_apply();
    EXPECT_EQ(status_of(w), QStringLiteral("Sort applied."));
    EXPECT_FALSE(status_is_error(w));
    EXPECT_EQ(testkit::body(w.working_content()), "Region|amount\nnorth|10\nsouth|9\nnorth|3\n");
    // A changed working copy holds the table element alone. The link is absent from it and is put
    // back from the cabinet entry when the table is saved.
    EXPECT_EQ(w.working_content().find("SourcePath"), std::string::npos);
    EXPECT_EQ(w.grid()->horizontalHeader()->sectionSize(0), 133) << "widths survive by column name";
    EXPECT_EQ(*cabinet().get("Sales"), linked) << "the cabinet is written only by Save";

    // A column typed into the drop-down that the table does not have.
    click(w, "\u2195 Sort");
    sort = dialog_of<ui::SortColumnsDialog>(w);
    sort->column->setCurrentText(QStringLiteral("nope"));
    sort->_apply();
    // The failed sort leaves no undo step behind: one Undo below goes straight back to the text
    // that was opened, and the button is then disabled.
    EXPECT_EQ(status_of(w), QStringLiteral("Sort failed."));
    EXPECT_TRUE(status_is_error(w));

    click(w, "\u21B6 Undo");
    EXPECT_EQ(status_of(w), QStringLiteral("Undo."));
    EXPECT_EQ(w.working_content(), linked) << "the first snapshot keeps the link";
    EXPECT_FALSE(w.find_button(QStringLiteral("\u21B6 Undo"))->isEnabled());
    click(w, "\u21B7 Redo");
    EXPECT_EQ(status_of(w), QStringLiteral("Redo."));
    EXPECT_EQ(w.grid_model()->index(0, 1).data().toString(), QStringLiteral("10"));

    // Capturing begins just before the save, so the check for refresh lines looks at what the save
    // wrote to the log and not at the opening of the table.
    support::LogCapture log;
    click(w, "\U0001F4BE Save to Cabinet");
    EXPECT_EQ(status_of(w), QStringLiteral("Saved to Cabinet."));
    // The entry began with SALES, so what follows position SALES.size() is the line break and the
    // two link lines. The saved entry is the working table with exactly that tail.
    EXPECT_EQ(*cabinet().get("Sales"), w.working_content() + linked.substr(SALES.size()))
        << "the changed table is stored with the entry's link";
    EXPECT_FALSE(log.contains("[Refresh]")) << "and is not read again from its source";

    // The line goes back to the grey count 5 s after the last message.
    ASSERT_TRUE(wait_for([&] { return status_of(w) == QStringLiteral("3 rows \u00D7 2 columns"); }));
    EXPECT_TRUE(w.status_label()->styleSheet().contains(QLatin1String(ui::LIVE_TABLE_REST_COLOUR)));
}

// Closing with work not in the cabinet asks as the writer does, with Save
// beside Discard and Cancel; a table without such work closes unasked.
TEST_F(LiveTableFixture, ClosingWithUnsavedWorkAsksSaveDiscardOrCancel) {
    open_app();
    cabinet().set("Sales", SALES);
    const std::string sorted = "Region|amount\nnorth|3\nsouth|9\nnorth|10\n";

    // Unchanged, or changed and undone: no question.
    LiveTableWindow* w = open_from_card("Sales");
    ASSERT_NE(w, nullptr);
    sort_by(*w, "amount");
    // Undo brings the working copy back to the cabinet's text. The close is expected to go by that
    // and not by whether something was once changed.
    click(*w, "\u21B6 Undo");
    w->close();
    ASSERT_TRUE(wait_for([&] { return table_window("Sales") == nullptr; }));
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 0u);

    // Cancel keeps the window and its work.
    w = open_from_card("Sales");
    ASSERT_NE(w, nullptr);
    sort_by(*w, "amount");
    // The answer is queued before close(), because the question is asked and answered during that
    // call.
    prompter.answer(false);
    w->close();
    auto asked = boxes(ScriptedPrompter::Kind::OptOutQuestion);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].opt_out.heading, "Unsaved changes");
    EXPECT_EQ(asked[0].opt_out.alternative_label, "Save to Cabinet");
    EXPECT_EQ(asked[0].opt_out.confirm_label, "Discard");
    EXPECT_EQ(asked[0].opt_out.cancel_label, "Cancel");
    EXPECT_EQ(asked[0].message, core::unsaved_table_message("Sales"));
    // A close that had wrongly begun would need the event loop to finish; this short wait gives it
    // the chance, so that the checks after it mean something.
    QTest::qWait(100);
    ASSERT_EQ(table_window("Sales"), w) << "Cancel keeps the window";
    EXPECT_FALSE(w->closing());
    EXPECT_EQ(testkit::body(w->working_content()), sorted);
    EXPECT_EQ(*cabinet().get("Sales"), SALES);

    // Save to Cabinet: the work is stored and the window closes.
    prompter.answer_alternative();
    // The alternative button is the one labelled "Save to Cabinet". The cabinet now holds the
    // order 3, 9, 10, and the next part starts from it.
    w->close();
    ASSERT_TRUE(wait_for([&] { return table_window("Sales") == nullptr; }));
    EXPECT_EQ(testkit::body(*cabinet().get("Sales")), sorted);

    // Discard: the window closes and the cabinet keeps what it had.
    w = open_from_card("Sales");
    ASSERT_NE(w, nullptr);
    // Sorting by amount again would change nothing, as the entry is stored in that order. By
    // Region the rows go from north, south, north to north, north, south, so there is work to
    // discard.
    sort_by(*w, "Region");
    prompter.answer(true);
    w->close();
    ASSERT_TRUE(wait_for([&] { return table_window("Sales") == nullptr; }));
    // Three questions so far: cancelled, saved and discarded. The same count at the end shows that
    // a table saved by hand closes without one.
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 3u);
    EXPECT_EQ(testkit::body(*cabinet().get("Sales")), sorted);

    // A saved table closes without a question.
    w = open_from_card("Sales");
    ASSERT_NE(w, nullptr);
    sort_by(*w, "Region");
    click(*w, "\U0001F4BE Save to Cabinet");
    w->close();
    ASSERT_TRUE(wait_for([&] { return table_window("Sales") == nullptr; }));
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 3u);
}

// Quitting with a table's work not in the cabinet: the program's one question names it.
TEST_F(LiveTableFixture, QuittingWithUnsavedWorkAsksTheOneQuestionFirst) {
    open_app();
    cabinet().set("Sales", SALES);
    // The main window is shown so that its visibility after a cancelled quit says something.
    app->show();
    LiveTableWindow* w = open_from_card("Sales");
    ASSERT_NE(w, nullptr);
    sort_by(*w, "amount");

    prompter.answer(false);  // Cancel
    // QWidget::close returns false when the close event was refused, which is how the cancelled
    // quit is seen here.
    EXPECT_FALSE(app->close());
    auto asked = boxes(ScriptedPrompter::Kind::OptOutQuestion);
    ASSERT_EQ(asked.size(), 1u);
    // This is the program's message with a list of names, not the one a table asks with when it is
    // closed alone.
    EXPECT_EQ(asked[0].message, core::writer::unsaved_message({"Sales"}));
    QTest::qWait(100);
    EXPECT_TRUE(app->isVisible());
    EXPECT_EQ(table_window("Sales"), w);
    EXPECT_FALSE(w->closing());

    prompter.answer(true);  // Discard
    EXPECT_TRUE(app->close());
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::OptOutQuestion).size(), 2u) << "the table does not ask again";
}

TEST_F(LiveTableFixture, ColumnDialogsRefuseMissingChoicesAndApplyInTableOrder) {
    open_app();
    // The first row has an empty B. The new column will also be called B, which tests replacing a
    // column where it stands instead of adding one at the end.
    cabinet().set("people", testkit::entry("A|B|C\n1||x\n2|b|y\n", "people"));
    LiveTableWindow& w = open_table("people");

    click(w, "\U0001F517 Concat Cols");
    auto* concat = dialog_of<ui::ConcatColumnsDialog>(w);
    ASSERT_NE(concat, nullptr);
    EXPECT_EQ(concat->separator->text(), QStringLiteral(" "));
    concat->_apply();
    ASSERT_EQ(boxes(ScriptedPrompter::Kind::Warning).size(), 1u);
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Warning)[0].title, "Concat");
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Warning)[0].message,
              "Select at least one column and enter a new column name.");
    EXPECT_FALSE(concat->closing());
    concat->chosen[2]->setChecked(true);  // C first, then A: table order wins
    concat->chosen[0]->setChecked(true);
    concat->with_names[2]->setChecked(true);
    concat->separator->setText(QStringLiteral(" - "));
    // The blanks around the name are dropped before it is used; kept, they would name a fourth
    // column instead of the existing B.
    concat->new_name->setText(QStringLiteral("  B "));
    concat->_apply();
    EXPECT_EQ(status_of(w), QStringLiteral("Concat applied."));
    // For the first row A gives "1" and C, with its name, gives "C: x". Joined they read "1-C: x":
    // the dash has lost the blanks typed around it, and A comes first although C was ticked first.
    EXPECT_EQ(testkit::body(w.working_content()), "A|B|C\n1|1-C: x|x\n2|2-C: y|y\n") << "B replaced in place";

    click(w, "\U0001F5D1 Drop Cols");
    auto* drop = dialog_of<ui::DropColumnsDialog>(w);
    ASSERT_NE(drop, nullptr);
    drop->_drop();
    drop->_keep();
    const auto warnings = boxes(ScriptedPrompter::Kind::Warning);
    // The list still contains the warning from Concat at index 0, so Drop and Keep are at 1 and 2.
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[1].title, "Drop");
    EXPECT_EQ(warnings[1].message, "Select at least one column to drop.");
    EXPECT_EQ(warnings[2].title, "Keep");
    EXPECT_EQ(warnings[2].message, "Select at least one column to keep.");
    // Index 1 is column B, which the new content below does not have. The tick stays in the open
    // dialog, and Keep has to notice that the column is gone.
    drop->chosen[1]->setChecked(true);
    // The working copy changes meanwhile and no longer has the ticked column.
    w._apply_content(testkit::entry("A\n1\n", "people"));
    drop->_keep();
    EXPECT_EQ(status_of(w), QStringLiteral("Keep columns failed."));
    EXPECT_TRUE(status_is_error(w));
}

// Column names are shown as they are, "&" included, in every column chooser.
TEST_F(LiveTableFixture, ColumnChoosersShowAmpersandsInNames) {
    open_app();
    // One column is numeric and the other is text, because the two recodes each offer only columns
    // of their own kind. That is also why the check below is content with either name.
    cabinet().set("rd", testkit::entry("R&D|Q&A\n1|x\n2|y\n", "rd"));
    LiveTableWindow& w = open_table("rd");
    for (const char* button : {"\U0001F517 Concat Cols", "\U0001F5D1 Drop Cols",
                               "\U0001F522 Numerical Recode", "\U0001F4DD Text Recode"}) {
        SCOPED_TRACE(button);
        click(w, button);
        QPointer<QWidget> dialog = w.last_dialog;
        ASSERT_TRUE(dialog);
        QStringList shown;
        // In Qt a lone "&" in a check box text marks a shortcut letter and is not drawn, so the
        // names are compared as shown rather than as stored in the widget.
        for (auto* box : dialog->findChildren<QCheckBox*>()) shown << ui::shown_label(box->text());
        EXPECT_TRUE(shown.contains(QStringLiteral("R&D")) || shown.contains(QStringLiteral("Q&A")))
            << shown.join(QLatin1Char(',')).toStdString();
        ui_test::expect_no_shortcut_marks(*dialog);
        dialog->close();
        // Waiting until the dialog is destroyed keeps the tools from overlapping, so the next
        // round looks at its own dialog.
        ASSERT_TRUE(wait_for([&] { return dialog.isNull(); }));
    }
}

TEST_F(LiveTableFixture, HeaderOnlyTableRefusesTheColumnTools) {
    open_app();
    cabinet().set("t", testkit::entry("a|b\n"));
    LiveTableWindow& w = open_table("t");
    // A header without data rows is treated as no table at all: two named columns still give a
    // count of zero columns.
    EXPECT_EQ(status_of(w), QStringLiteral("0 rows \u00D7 0 columns"));
    EXPECT_EQ(w.grid_model()->columnCount(), 0);
    for (const char* label : {"\u2195 Sort", "\U0001F517 Concat Cols", "\U0001F5D1 Drop Cols"}) {
        // Cleared in each round, so that a dialog found afterwards could only come from the click
        // just made.
        w.last_dialog.clear();
        click(w, label);
        EXPECT_EQ(status_of(w), QStringLiteral("Table has no columns.")) << label;
        EXPECT_FALSE(status_is_error(w));
        EXPECT_FALSE(w.last_dialog) << label;
    }
    int helper_opened = 0;
    ui::LiveTableTools tools;
    // The hook counts its calls. The window refuses an empty table before it reaches the hook, so
    // the count must stay at zero.
    tools.ai_helper = [&](LiveTableWindow&) { ++helper_opened; };
    w.set_tools(tools);
    click(w, "\U0001F40D AI Helper");
    EXPECT_EQ(status_of(w), QStringLiteral("Table is empty."));
    EXPECT_EQ(helper_opened, 0);
}

TEST_F(LiveTableFixture, ToolsOfOtherWindowsAreOpenedThroughTheirHooks) {
    open_app();
    cabinet().set("Sales", SALES);
    LiveTableWindow& w = open_table("Sales");
    const char* labels[] = {"\U0001F4DD Text Recode", "\U0001F522 Numerical Recode", "\U0001F40D AI Helper",
                            "\U0001F9EC AI Merge Datasets"};
    for (const char* label : labels)
        EXPECT_TRUE(w.find_button(QString::fromUtf8(label))->isEnabled()) << label;
    // With no hooks set there is nothing to open, and the four buttons become disabled rather than
    // doing nothing when clicked.
    w.set_tools({});
    for (const char* label : labels)
        EXPECT_FALSE(w.find_button(QString::fromUtf8(label))->isEnabled()) << "no opener: " << label;

    std::vector<std::string> opened;
    // Makes a hook that records its name and the key of the window it was called with. The list is
    // captured by reference and the name as a pointer to a literal, so both outlive the hooks' use
    // in this test.
    auto note = [&](const char* name) {
        return
            [&opened, name](LiveTableWindow& window) { opened.push_back(name + (":" + window.file_key())); };
    };
    // The hooks are given by position: text recode, numerical recode, AI helper, merge. A field
    // moved within the struct would show up as a wrong name in the recorded list.
    w.set_tools({note("text"), note("numerical"), note("helper"), note("merge")});
    click(w, "\U0001F4DD Text Recode");
    click(w, "\U0001F522 Numerical Recode");
    click(w, "\U0001F40D AI Helper");
    // Sales is the only table, so the window refuses the merge itself and the hook is not called.
    // After a second table is added the same click gets through, which is why "merge" is recorded
    // once for two clicks.
    click(w, "\U0001F9EC AI Merge Datasets");
    EXPECT_EQ(status_of(w), QStringLiteral("No other table datasources available to merge."));
    EXPECT_TRUE(status_is_error(w));
    cabinet().set("Other", PEOPLE);
    click(w, "\U0001F9EC AI Merge Datasets");
    EXPECT_EQ(opened,
              (std::vector<std::string>{"text:Sales", "numerical:Sales", "helper:Sales", "merge:Sales"}));

    // A recode's result changes the working copy only, as one undo step.
    w._on_tool_result("Sales", {{"UPDATE_CONTENT", testkit::entry("Region\nwest\n", "Sales")}});
    EXPECT_EQ(w.grid_model()->rowCount(), 1);
    EXPECT_EQ(*cabinet().get("Sales"), SALES);
    w._apply_df(orvex::TableProcessor::_content_to_df(testkit::entry("x|y\n1|2\n")));
    EXPECT_EQ(status_of(w), QStringLiteral("AI Helper applied."));
    // Two steps: the recode result was the first and the table applied just before was the second.
    // Each way of changing the table adds one step of its own.
    EXPECT_EQ(w.working().undo_depth(), 2u);
}

TEST_F(LiveTableFixture, ModelToolsNeedAModel) {
    // The list is emptied before the main window is built, so the Live Table finds no model when
    // it opens and has no analyst.
    config::MODEL_OPTIONS.set({});
    open_app();
    cabinet().set("Sales", SALES);
    LiveTableWindow& w = open_table("Sales");
    EXPECT_EQ(w.analyst(), nullptr);
    int opened = 0;
    ui::LiveTableTools tools;
    // The hook is set although it must not run: without one the button would be disabled, and the
    // missing model would not be what stops the tool.
    tools.text_recode = [&](LiveTableWindow&) { ++opened; };
    w.set_tools(tools);
    click(w, "\u2728 AI Infer Headers");
    click(w, "\U0001F4DD Text Recode");
    EXPECT_EQ(opened, 0);
    const auto warnings = boxes(ScriptedPrompter::Kind::Warning);
    ASSERT_EQ(warnings.size(), 2u);
    for (const auto& box : warnings) {
        EXPECT_EQ(box.title, "Live Table");
        EXPECT_EQ(box.message, "AI requires a configured model.");
    }
}

// Offline, a cloud model in the list cannot run: the three model tools refuse
// as without any model, and a local model in the list is taken instead.
TEST_F(LiveTableFixture, OfflineTheModelToolsNeedALocalModel) {
    // Replaced before open_app, which hands the router to the brain; a router set later would not
    // be used.
    router = std::make_shared<fakes::ScriptedRouter>("model");  // no cloud client
    config::MODEL_OPTIONS.set({"gemini-2.5-flash", "gemini-2.5-pro"});
    open_app();
    cabinet().set("Sales", SALES);
    LiveTableWindow& w = open_table("Sales");
    EXPECT_EQ(w.analyst(), nullptr);
    int opened = 0;
    ui::LiveTableTools tools;
    tools.text_recode = [&](LiveTableWindow&) { ++opened; };
    tools.numerical_recode = [&](LiveTableWindow&) { ++opened; };
    w.set_tools(tools);
    for (const char* label :
         {"\u2728 AI Infer Headers", "\U0001F4DD Text Recode", "\U0001F522 Numerical Recode"})
        click(w, label);
    EXPECT_EQ(opened, 0);
    // The header tool has no hook and opens its own dialog, so its refusal shows in the missing
    // dialog and not in the counter.
    EXPECT_EQ(w.last_dialog.data(), nullptr);
    const auto warnings = boxes(ScriptedPrompter::Kind::Warning);
    ASSERT_EQ(warnings.size(), 3u);
    for (const auto& box : warnings) {
        EXPECT_EQ(box.title, "Live Table");
        EXPECT_EQ(box.message, "AI requires a configured model.");
    }

    // The cloud model comes first in the list and is passed over. The new list is meant for a
    // window opened after this point, which is why a second table is used instead of the first
    // window.
    config::MODEL_OPTIONS.set({"gemini-2.5-flash", "Local: llama3"});
    cabinet().set("People", PEOPLE);
    LiveTableWindow& local = open_table("People");
    ASSERT_NE(local.analyst(), nullptr);
    EXPECT_EQ(local.analyst()->model_name(), "Local: llama3");
    local.set_tools(tools);
    click(local, "\U0001F4DD Text Recode");
    EXPECT_EQ(opened, 1);
    // Still the three warnings from the first window, so the click with a local model went through
    // without one.
    EXPECT_EQ(boxes(ScriptedPrompter::Kind::Warning).size(), 3u);
}

TEST_F(LiveTableFixture, HeaderDialogTakesTheModelsLineAndReplacesTheHeader) {
    open_app();
    cabinet().set("raw",
                  testkit::entry("c1|c2\nAda|36\nBob|41\n", "raw") + "\n<SourcePath>/x.csv</SourcePath>");
    LiveTableWindow& w = open_table("raw");
    ASSERT_NE(w.analyst(), nullptr);
    click(w, "\u2728 AI Infer Headers");
    auto* headers = dialog_of<ui::InferHeadersDialog>(w);
    ASSERT_NE(headers, nullptr);
    EXPECT_EQ(headers->header_box->toPlainText(), QStringLiteral("c1|c2"));
    // The model is asked off the window thread, behind a please-wait window.
    QPushButton* suggest = ui::find_button(*headers, QStringLiteral("\u2728 AI Infer Headers"));
    ASSERT_NE(suggest, nullptr);
    // The reply is queued before the click, since the call may start at once. Its backticks and
    // line break are taken off, leaving "name | age" in the box.
    router->push_reply("`name | age`\n");
    QTest::mouseClick(suggest, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return headers->header_box->toPlainText() == QStringLiteral("name | age"); }));
    auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    // The test runs on the window thread, so another thread id shows that the model call does not
    // block the window.
    ASSERT_NE(calls[0].thread, std::this_thread::get_id());
    EXPECT_TRUE(wait_for([&] { return headers->waiting_window() == nullptr; }));
    // Holding the router keeps the second call unfinished, so the please-wait window can be
    // checked without racing the reply. The steps depend on their order: wait until the call has
    // arrived, look at the window, queue the reply, then release.
    router->hold();
    QTest::mouseClick(suggest, Qt::LeftButton);
    router->wait_for_calls(2);
    EXPECT_NE(headers->waiting_window(), nullptr);
    router->push_reply("`first | years`\n");
    router->release();
    ASSERT_TRUE(
        wait_for([&] { return headers->header_box->toPlainText() == QStringLiteral("first | years"); }));
    EXPECT_TRUE(wait_for([&] { return headers->waiting_window() == nullptr; }));
    calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 2u);
    // The prompt carries the header and the data rows as they are in the table, and not the
    // suggestion from a call before it.
    EXPECT_NE(calls[0].prompt_text().find("Data:\nc1|c2\nAda|36\nBob|41"), std::string::npos)
        << calls[0].prompt_text();

    // Prose, or a failed call: the line stays as it was and the reason is shown.
    router->push_reply("I would call them name and age.");
    headers->_suggest();
    ASSERT_TRUE(wait_for([&] { return boxes(ScriptedPrompter::Kind::Error).size() == 1; }));
    // The error box can appear before the please-wait window has gone, so both are waited for
    // before the next suggestion is asked for.
    ASSERT_TRUE(wait_for([&] { return headers->waiting_window() == nullptr; }));
    router->push_failure("quota exceeded");
    headers->_suggest();
    ASSERT_TRUE(wait_for([&] { return boxes(ScriptedPrompter::Kind::Error).size() == 2; }));
    EXPECT_EQ(headers->header_box->toPlainText(), QStringLiteral("first | years"));
    EXPECT_TRUE(wait_for([&] { return headers->waiting_window() == nullptr; }));
    const auto errors = boxes(ScriptedPrompter::Kind::Error);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].message,
              "The model's suggestion was not used: the model's answer was not a header line.");
    EXPECT_EQ(errors[1].message, "The model's suggestion was not used: quota exceeded.");

    // Names on separate lines are taken like names separated by bars, so "name" and "age" become
    // the header "name|age" and the two data lines stay as they were.
    headers->header_box->setPlainText(QStringLiteral("name\nage"));
    headers->_apply();
    EXPECT_EQ(w.working_content(), "<SourceTable name='raw'>\nname|age\nAda|36\nBob|41\n</SourceTable>")
        << "the element alone, its own lines kept";
    EXPECT_EQ(w.grid_model()->headerData(1, Qt::Horizontal).toString(), QStringLiteral("age"));
    EXPECT_TRUE(w.working().can_undo());
}

// ---- cells -----------------------------------------------------------------------------------

TEST_F(LiveTableFixture, DoubleClickShowsACellAndRightClickCopiesIt) {
    open_app();
    cabinet().set("people", PEOPLE);
    LiveTableWindow& w = open_table("people");
    // The cell's rectangle is taken from the layout, so the window has to be on screen first.
    ASSERT_TRUE(wait_for([&] { return w.isVisible(); }));
    QTableView* grid = w.grid();
    const QRect cell = grid->visualRect(grid->model()->index(1, 1));
    // Sends a left-button event to the viewport, where the cells are drawn, and not to the table
    // view around it. The second argument gives the buttons still down after the event, so it is
    // empty for a release.
    auto send = [&](QEvent::Type type, Qt::MouseButtons held) {
        const QPointF at = cell.center();
        QMouseEvent event(type, at, grid->viewport()->mapToGlobal(at), Qt::LeftButton, held, Qt::NoModifier);
        QApplication::sendEvent(grid->viewport(), &event);
    };
    // The full sequence is needed. Qt's item views accept a double click on a cell only if the
    // press before it hit the same cell; without that press the double click would be handled as a
    // plain press and no viewer would open.
    send(QEvent::MouseButtonPress, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    send(QEvent::MouseButtonDblClick, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, Qt::NoButton);
    ASSERT_TRUE(w.last_dialog);
    QWidget* viewer = w.last_dialog.data();
    EXPECT_EQ(viewer->windowTitle(), QStringLiteral("Cell: last"));
    EXPECT_EQ(viewer->findChild<QPlainTextEdit*>()->toPlainText(), QStringLiteral("Turing"));
    EXPECT_TRUE(viewer->findChild<QPlainTextEdit*>()->isReadOnly());

    QApplication::clipboard()->setText(QStringLiteral("before"));
    // The signal is emitted directly with a point inside the cell, in the viewport's coordinates,
    // which is what the view itself sends for a context menu.
    Q_EMIT grid->customContextMenuRequested(grid->visualRect(grid->model()->index(0, 0)).center());
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("Ada"));
    EXPECT_EQ(status_of(w), QStringLiteral("Cell copied to clipboard."));

    // Empty space below the rows finds no cell.
    QApplication::clipboard()->setText(QStringLiteral("kept"));
    // Two rows do not reach the bottom of the viewport, so a point 3 pixels above its lower edge
    // lies below them. The clipboard text set before shows that nothing was copied.
    Q_EMIT grid->customContextMenuRequested(QPoint(5, grid->viewport()->height() - 3));
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("kept"));
}

// ---- subsets ------------------------------------------------------------------------------------

TEST_F(LiveTableFixture, SubsetsBecomeNumberedChildEntriesOpenedInTheirOwnTable) {
    open_app();
    cabinet().set("Sales", SALES);
    LiveTableWindow& w = open_table("Sales");
    // The second round makes the same subset again under a name that is taken, so it must get a
    // number and leave the first entry alone.
    for (int round = 1; round <= 2; ++round) {
        click(w, "\u2702\uFE0F Subset");
        auto* dialog = dialog_of<ui::TableOperationDialog>(w);
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Table Ops: Sales"));
        EXPECT_EQ(dialog->column_menu->currentText(), QStringLiteral("Region"));
        dialog->_create_subset();  // nothing ticked: nothing happens
        EXPECT_FALSE(dialog->closing());
        dialog->column_menu->setCurrentText(QStringLiteral("amount"));
        std::vector<QString> values;
        for (const auto& [value, box] : dialog->value_boxes) values.push_back(box->text());
        // The values come in text order, "10" before "3" before "9", although the column holds
        // numbers.
        EXPECT_EQ(values,
                  (std::vector<QString>{QStringLiteral("10"), QStringLiteral("3"), QStringLiteral("9")}));
        // Going back to Region replaces the value boxes, so boxes picked up before the change must
        // not be used after it. North is then the first value.
        dialog->column_menu->setCurrentText(QStringLiteral("Region"));
        dialog->value_boxes[0].second->setChecked(true);  // north
        for (auto* box : dialog->output_boxes) box->setChecked(false);
        dialog->_create_subset();
        EXPECT_TRUE(dialog->closing());
    }
    const std::string first = "Sales > Sales_filter_Region";
    ASSERT_TRUE(cabinet().contains(first));
    ASSERT_TRUE(cabinet().contains(first + " (2)"));
    // With the output boxes unticked both columns are kept, and the two north rows stay in their
    // order from the table. The blank line before the closing tag is part of the expected text.
    EXPECT_EQ(*cabinet().get(first),
              "<SourceTable name='Sales_filter_Region'>\nRegion|amount\nnorth|10\nnorth|3\n\n</SourceTable>")
        << "all columns when no output column is ticked";
    EXPECT_NE(table_window(first), nullptr) << "the new entry opens in a Live Table of its own";
    EXPECT_NE(table_window(first + " (2)"), nullptr);
    EXPECT_EQ(status_of(w), QStringLiteral("Subset created."));
    EXPECT_FALSE(w.working().can_undo()) << "a subset is no change of the working copy";
}

TEST_F(LiveTableFixture, UniqueFilterOffersTheFirstHundredValuesInTextOrder) {
    open_app();
    std::string rows = "v|w\n";
    // The values are written from 150 down to 1, so sorting and cutting have to happen in the
    // right order. Cutting to one hundred before sorting would keep 150 to 51, and "1" and "10"
    // would be missing from the boxes.
    for (int i = 150; i >= 1; --i) rows += std::to_string(i) + "|x\n";
    cabinet().set("many", testkit::entry(rows));
    LiveTableWindow& w = open_table("many");
    click(w, "\u2702\uFE0F Subset");
    auto* dialog = dialog_of<ui::TableOperationDialog>(w);
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->value_boxes.size(), 100u);
    EXPECT_EQ(dialog->value_boxes[0].second->text(), QStringLiteral("1"));
    EXPECT_EQ(dialog->value_boxes[1].second->text(), QStringLiteral("10"));
    EXPECT_EQ(dialog->value_boxes[2].second->text(), QStringLiteral("100"));
    for (const auto& [value, box] : dialog->value_boxes) EXPECT_FALSE(box->isChecked());
    dialog->choose_operation(QStringLiteral("Column Selector"));
    EXPECT_TRUE(dialog->value_boxes.empty()) << "the option area is rebuilt";
    ASSERT_EQ(dialog->column_boxes.size(), 2u);
    // The second box is column "w". The new entry is named after the table and the operation, and
    // its first lines are the header "w" and one "x".
    dialog->column_boxes[1]->setChecked(true);
    dialog->_create_subset();
    EXPECT_EQ(testkit::body(cabinet().get("many > many_cols")).substr(0, 4), "w\nx\n");
}

TEST_F(LiveTableFixture, SubsetFailuresKeepTheDialogOpen) {
    open_app();
    cabinet().set("Sales", SALES);
    LiveTableWindow& w = open_table("Sales");
    click(w, "\u2702\uFE0F Subset");
    auto* dialog = dialog_of<ui::TableOperationDialog>(w);
    ASSERT_NE(dialog, nullptr);
    // Each case names an operation and fills its fields so that it must fail. The reference type
    // is spelled out here, so the lambdas below can take their dialog as auto.
    struct Case {
        const char* operation;
        std::function<void(ui::TableOperationDialog&)> fill;
    };
    const Case cases[] = {
        {"Random Sampler", [](auto& d) { d.amount->setText(QStringLiteral("-2")); }},
        {"Random Sampler", [](auto& d) { d.amount->setText(QStringLiteral("0")); }},
        {"Random Sampler",
         [](auto& d) {
             // As a fraction 1.5 asks for more than the whole table and is refused, while a count
             // above the number of rows is accepted, as the end of this test shows.
             d.by_fraction->setChecked(true);
             d.amount->setText(QStringLiteral("1.5"));
         }},
        {"Random Sampler",
         [](auto& d) {
             // Zero is refused as a fraction just as it is as a count, so a sample without rows
             // cannot be created.
             d.by_fraction->setChecked(true);
             d.amount->setText(QStringLiteral("0"));
         }},
        {"Random Sampler", [](auto& d) { d.amount->setText(QStringLiteral("many")); }},
        {"Numerical Filter",
         [](auto& d) {
             d.column_menu->setCurrentText(QStringLiteral("amount"));
             d.value1->setText(QStringLiteral("5"));
             d.value2->setText(QStringLiteral("text"));  // read although ">" does not use it
         }},
        {"Numerical Filter",
         [](auto& d) {
             // "Between" needs two bounds, and this case fills in the first one alone.
             d.column_menu->setCurrentText(QStringLiteral("amount"));
             d.operator_menu->setCurrentText(QStringLiteral("Between"));
             d.value1->setText(QStringLiteral("5"));
         }},
    };
    size_t errors = 0;
    for (const Case& c : cases) {
        dialog->choose_operation(QString::fromLatin1(c.operation));
        c.fill(*dialog);
        dialog->_create_subset();
        const auto shown = boxes(ScriptedPrompter::Kind::Error);
        // The expected number grows by one in each round, so a case that succeeds or shows two
        // boxes fails at that case.
        ASSERT_EQ(shown.size(), ++errors) << c.operation;
        EXPECT_EQ(shown.back().title, "Error");
        EXPECT_EQ(shown.back().message, "Operation failed.");
        EXPECT_FALSE(dialog->closing());
    }
    // The entry count is still one, so none of the failed attempts left a subset behind.
    EXPECT_EQ(cabinet().size(), 1u);

    // The same dialog is used after all the failures, which shows that it still works. Five rows
    // are asked for and the table has three.
    dialog->choose_operation(QStringLiteral("Random Sampler"));
    dialog->amount->setText(QStringLiteral("5"));
    dialog->_create_subset();
    ASSERT_TRUE(cabinet().contains("Sales > Sales_sample"));
    EXPECT_EQ(orvex::TableProcessor::_content_to_df(*cabinet().get("Sales > Sales_sample")).row_count(), 3u)
        << "a count above the rows draws every row";
}

// ---- the recodes, the AI helper and the merge ------------------------------------------------

// The four buttons of the other windows' tools open their dialogs over the
// window's working table, not over the cabinet entry.
TEST_F(LiveTableFixture, ToolButtonsOpenTheirDialogsOverTheWorkingTable) {
    open_app();
    cabinet().set("Sales", SALES);
    cabinet().set("People", PEOPLE);
    LiveTableWindow* opened = open_from_card("Sales");
    ASSERT_NE(opened, nullptr);
    LiveTableWindow& w = *opened;
    ASSERT_NE(w.analyst(), nullptr);
    // The working copy now has a column and values that the cabinet entry lacks, so each dialog
    // below shows by its contents which of the two it was given.
    w._apply_content(testkit::entry("Region|amount|units\nnorth|10|1\neast|9|2\nwest|3|\n", "Sales"));

    click(w, "\U0001F522 Numerical Recode");
    auto* numerical = dialog_of<ui::NumericalRecodeDialog>(w);
    ASSERT_NE(numerical, nullptr);
    EXPECT_EQ(numerical->parentWidget(), &w);
    EXPECT_EQ(numerical->windowTitle(), QStringLiteral("Numerical Recode: Sales"));
    ASSERT_EQ(numerical->col_configs.size(), 2u);
    EXPECT_EQ(numerical->col_configs[1].first, "units");
    // Units holds 1, 2 and one empty cell: the scale runs from 1 to 2, and one missing value in
    // three rows is 33.3%.
    EXPECT_EQ(numerical->col_configs[1].second.info->text(),
              QString::fromUtf8("Scale: 1 \xE2\x80\x93 2 | Missing: 33.3%"));

    click(w, "\U0001F4DD Text Recode");
    auto* text = dialog_of<ui::TextRecodeDialog>(w);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->parentWidget(), &w);
    EXPECT_EQ(text->windowTitle(), QStringLiteral("Text Recode: Sales"));
    ASSERT_EQ(text->col_configs.size(), 1u);
    // North, east and west make three distinct values. The cabinet entry has two, so a dialog
    // reading the entry would show 2 here.
    EXPECT_EQ(text->col_configs[0].second.info->text(), QStringLiteral("Unique: 3 | Missing: 0.0%"));

    click(w, "\U0001F40D AI Helper");
    auto* helper = dialog_of<ui::AIHelperDialog>(w);
    ASSERT_NE(helper, nullptr);
    EXPECT_EQ(helper->parentWidget(), &w);
    EXPECT_EQ(orvex::write_table_text(helper->table().table),
              "Region|amount|units\nnorth|10|1\neast|9|2\nwest|3|\n");
    EXPECT_EQ(helper->model_box()->currentText().toStdString(), w.analyst()->model_name());

    click(w, "\U0001F9EC AI Merge Datasets");
    auto* merge = dialog_of<ui::AiMergeDialog>(w);
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->parentWidget(), &w);
    // Two tables are in the cabinet and one is offered, as a table is not offered for a merge with
    // itself.
    ASSERT_EQ(merge->other_box()->count(), 1);
    EXPECT_EQ(merge->other_box()->currentText(), QStringLiteral("People"));
    EXPECT_EQ(*cabinet().get("Sales"), SALES);
}

// A finished recode replaces the working table as one undo step with the
// dialog's line; the cabinet entry waits for "💾 Save to Cabinet".
TEST_F(LiveTableFixture, RecodeRunsChangeTheWorkingTableAsOneUndoStep) {
    open_app();
    const std::string linked = SALES + "\n<SourcePath>/nowhere/sales.csv</SourcePath>";
    cabinet().set("Sales", linked);
    LiveTableWindow* opened = open_from_card("Sales");
    ASSERT_NE(opened, nullptr);
    LiveTableWindow& w = *opened;
    // Each case carries the button, the steps inside its dialog, the status line that marks the
    // end of the run and the table expected afterwards.
    struct Case {
        const char* button;
        std::function<void(QWidget*)> run;
        const char* status;
        std::string body;
    } cases[] = {
        {"\U0001F522 Numerical Recode",
         [](QWidget* d) {
             auto* dialog = qobject_cast<ui::NumericalRecodeDialog*>(d);
             ASSERT_NE(dialog, nullptr);
             // The dialog lists numeric columns, so index 0 is amount. The result goes into a new
             // column beside it: 10 and 9 become High and 3 becomes Low.
             dialog->col_configs[0].second.selected->setChecked(true);
             dialog->run_button->click();
         },
         "Numerical recode applied.",
         "Region|amount|amount_desc\nnorth|10|High\nsouth|9|High\nnorth|3|Low\n"},
        {"\U0001F4DD Text Recode",
         [this](QWidget* d) {
             auto* dialog = qobject_cast<ui::TextRecodeDialog*>(d);
             ASSERT_NE(dialog, nullptr);
             auto& row = dialog->col_configs[0].second;
             row.selected->setChecked(true);
             row.goal->setPlainText(QStringLiteral("Upper case"));
             // The reply has one item for each distinct value, not for each row: north becomes
             // NORTH in rows one and three, and south becomes SOUTH in row two.
             router->push_reply("[\"NORTH\", \"SOUTH\"]");
             dialog->run_button->click();
         },
         "Text recode applied.", "Region|amount\nNORTH|10\nSOUTH|9\nNORTH|3\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        click(w, c.button);
        QPointer<QWidget> dialog = w.last_dialog;
        ASSERT_TRUE(dialog);
        c.run(dialog);
        ASSERT_TRUE(wait_for([&] { return status_of(w) == QString::fromUtf8(c.status); }))
            << status_of(w).toStdString();
        EXPECT_FALSE(status_is_error(w));
        EXPECT_EQ(testkit::body(w.working_content()), c.body);
        EXPECT_EQ(w.grid_model()->columnCount(), static_cast<int>(w.table()->column_count()));
        // The depth is one in both rounds because the Undo at the end of each round takes the step
        // back before the next recode starts.
        EXPECT_EQ(w.working().undo_depth(), 1u);
        EXPECT_EQ(*cabinet().get("Sales"), linked);
        EXPECT_TRUE(wait_for([&] { return dialog.isNull(); })) << "the dialog closes after its run";

        click(w, "\u21B6 Undo");
        EXPECT_EQ(w.working_content(), linked);
        EXPECT_EQ(w.grid_model()->columnCount(), 2);
    }
    // Redo brings back the change undone last, the text recode, so the second case's body is
    // expected.
    click(w, "\u21B7 Redo");
    EXPECT_EQ(testkit::body(w.working_content()), cases[1].body);
    click(w, "\U0001F4BE Save to Cabinet");
    // The saved table keeps the entry's link.
    EXPECT_EQ(*cabinet().get("Sales"), w.working_content() + orvex::ContentAnalyzer::link_lines(linked));
}

// The Live Table's script tools in both confinements of the script runner.
// Where scripts cannot run inside bubblewrap the AI Helper asks first, and
// the user lets them run.
class LiveTableScripts : public LiveTableFixture, public ::testing::WithParamInterface<testkit::Confinement> {
  protected:
    void SetUp() override {
        // The base fixture comes first, and the confinement is in place before a test opens the
        // app and with it can start a runner.
        LiveTableFixture::SetUp();
        confined.emplace(GetParam());
        // A standing answer to this one message, so a script run does not stop at the question. It
        // also helps in the other confinement on a machine where bubblewrap is not available.
        prompter.answer_whenever(core::AI_HELPER_NO_BUBBLEWRAP, true);
    }
    void TearDown() override {
        // The base fixture destroys the windows and the core first, so the confinement is lifted
        // after whatever used it has gone.
        LiveTableFixture::TearDown();
        confined.reset();
    }
    // Counts the questions with this exact text; other questions shown during the test do not
    // enter into it.
    size_t bubblewrap_questions() {
        size_t n = 0;
        for (const auto& call : boxes(ScriptedPrompter::Kind::Question))
            n += call.message == core::AI_HELPER_NO_BUBBLEWRAP;
        return n;
    }
    // Optional because the scope needs the test's parameter to begin and has to end at a set point
    // in TearDown, not with the fixture object.
    std::optional<testkit::ConfinementScope> confined;
};

INSTANTIATE_TEST_SUITE_P(Confinements, LiveTableScripts, ::testing::ValuesIn(testkit::BOTH_CONFINEMENTS),
                         [](const auto& info) {
                             // The returned text becomes part of the test's name, where googletest
                             // allows letters, digits and underscores but no spaces or hyphens.
                             return std::string(info.param == testkit::Confinement::WithoutBubblewrap
                                                    ? "WithoutBubblewrap"
                                                    : "AsTheSystemAllows");
                         });

// A column that a tool adds is in view afterwards, not beyond the edge that
// the stretched last column used to reach.
TEST_P(LiveTableScripts, ColumnsAToolAddsAreInView) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    open_app();
    cabinet().set("Sales", SALES);
    LiveTableWindow* opened = open_from_card("Sales");
    ASSERT_NE(opened, nullptr);
    LiveTableWindow& w = *opened;
    // Header positions are measured below, so the window must have its real size on screen first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    struct Case {
        const char* button;
        std::function<void(QWidget*)> run;
        const char* column;
    } cases[] = {
        {"\U0001F522 Numerical Recode",
         [](QWidget* d) {
             auto* dialog = qobject_cast<ui::NumericalRecodeDialog*>(d);
             ASSERT_NE(dialog, nullptr);
             dialog->col_configs[0].second.selected->setChecked(true);
             dialog->run_button->click();
         },
         "amount_desc"},
        {"\U0001F40D AI Helper",
         [this](QWidget* d) {
             auto* helper = qobject_cast<ui::AIHelperDialog*>(d);
             ASSERT_NE(helper, nullptr);
             router->push_reply("```python\ndf['twice'] = df['amount'] * 2\n```");
             QTest::mouseClick(helper->generate_button(), Qt::LeftButton);
             // The script must be written before it can be run, so each step waits until the
             // helper is no longer busy.
             ASSERT_TRUE(wait_for([&] { return !helper->busy(); }));
             QTest::mouseClick(helper->run_button(), Qt::LeftButton);
             ASSERT_TRUE(wait_for([&] { return !helper->busy(); }));
         },
         "twice"},
    };
    QHeaderView* header = w.grid()->horizontalHeader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        // Columns count from zero, so the old number of columns is also the index of the one to be
        // added: 2 for "amount_desc" in the first round and 3 for "twice" in the second, as the
        // first change is kept.
        const int before = w.grid_model()->columnCount();
        click(w, c.button);
        QPointer<QWidget> dialog = w.last_dialog;
        ASSERT_TRUE(dialog);
        c.run(dialog);
        ASSERT_TRUE(wait_for([&] { return w.grid_model()->columnCount() == before + 1; }));
        const auto& columns = w.table()->columns;
        ASSERT_EQ(columns.back(), c.column);
        // Lets pending layout and scrolling finish; without it the positions could still be those
        // from before the new column.
        QCoreApplication::processEvents();
        const int added = before;
        // The position is relative to the visible part of the header: below zero the column would
        // be scrolled out on the left, and a right end beyond the viewport's width would be cut
        // off.
        const int x = header->sectionViewportPosition(added);
        EXPECT_GE(x, 0);
        EXPECT_LE(x + header->sectionSize(added), header->viewport()->width())
            << x << " + " << header->sectionSize(added) << " in " << header->viewport()->width();
        // A recode dialog closes itself after its run while the AI helper stays open. The guarded
        // pointer turns null in the first case, so close() is called only on a dialog that still
        // exists.
        if (dialog) dialog->close();
        ASSERT_TRUE(wait_for([&] { return dialog.isNull(); }));
    }
}

TEST_P(LiveTableScripts, AiHelperRunChangesTheWorkingTableAsOneUndoStep) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    open_app();
    cabinet().set("Sales", SALES);
    LiveTableWindow* opened = open_from_card("Sales");
    ASSERT_NE(opened, nullptr);
    LiveTableWindow& w = *opened;
    click(w, "\U0001F40D AI Helper");
    auto* helper = dialog_of<ui::AIHelperDialog>(w);
    ASSERT_NE(helper, nullptr);
    // The script keeps rows with an amount above 5, so 10 and 9 stay and 3 goes. The code fence
    // around it is taken off before it reaches the script box.
    router->push_reply("```python\ndf = df[df['amount'] > 5]\n```");
    QTest::mouseClick(helper->generate_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !helper->busy(); }));
    EXPECT_EQ(helper->script_box()->toPlainText(), QStringLiteral("df = df[df['amount'] > 5]"));
    ASSERT_EQ(router->generate_calls().size(), 1u);
    EXPECT_EQ(router->generate_calls()[0].model, w.analyst()->model_name());

    QTest::mouseClick(helper->run_button(), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return !helper->busy(); }));
    ASSERT_TRUE(helper->error_line()->text().isEmpty()) << helper->error_line()->text().toStdString();
    EXPECT_EQ(status_of(w), QStringLiteral("AI Helper applied."));
    // The exact count is checked only where bubblewrap is switched off; in the other confinement
    // it depends on the machine whether the question comes up.
    if (GetParam() == testkit::Confinement::WithoutBubblewrap) {
        EXPECT_EQ(bubblewrap_questions(), 1u) << "asked before the run";
    }
    EXPECT_EQ(testkit::body(w.working_content()), "Region|amount\nnorth|10\nsouth|9\n");
    EXPECT_EQ(w.grid_model()->rowCount(), 2);
    EXPECT_EQ(w.working().undo_depth(), 1u);
    EXPECT_EQ(*cabinet().get("Sales"), SALES);

    click(w, "\u21B6 Undo");
    // Compared with the whole entry text and not just its rows, so Undo has to restore the
    // original bytes.
    EXPECT_EQ(w.working_content(), SALES);
    EXPECT_EQ(w.grid_model()->rowCount(), 3);
    click(w, "\u21B7 Redo");
    click(w, "\U0001F4BE Save to Cabinet");
    EXPECT_EQ(testkit::body(*cabinet().get("Sales")), "Region|amount\nnorth|10\nsouth|9\n");
}

// The merge writes a new entry, which the cabinet window lists and which
// opens in a Live Table of its own; the first window's table is unchanged.
TEST_P(LiveTableScripts, AiMergeOpensTheNewEntryInItsOwnLiveTable) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    open_app();
    cabinet().set("Sales", SALES);
    cabinet().set("Regions", testkit::entry("Region|manager\nnorth|Ann\nsouth|Bo\n", "Regions"));
    LiveTableWindow* opened = open_from_card("Sales");
    ASSERT_NE(opened, nullptr);
    LiveTableWindow& w = *opened;
    click(w, "\U0001F9EC AI Merge Datasets");
    auto* merge = dialog_of<ui::AiMergeDialog>(w);
    ASSERT_NE(merge, nullptr);
    EXPECT_EQ(merge->other_box()->currentText(), QStringLiteral("Regions"));
    // A left merge keeps all the Sales rows in their order and looks up the manager for each: Ann
    // appears for both north rows and Bo for south.
    router->push_reply("# CODE\nmerged = pd.merge(df_left, df_right, on='Region', how='left')");
    QTest::mouseClick(merge->run_button(), Qt::LeftButton);
    // isVisibleTo asks whether the confirmation would be seen once the dialog is shown, so the
    // check does not depend on the dialog itself being on screen yet.
    ASSERT_TRUE(wait_for([&] { return merge->confirmation()->isVisibleTo(merge); }))
        << merge->status_line()->text().toStdString();
    EXPECT_EQ(router->generate_calls()[0].model, w.analyst()->model_name());
    QTest::mouseClick(merge->confirm_button(), Qt::LeftButton);

    const std::string key = "Sales + Regions";
    ASSERT_TRUE(wait_for([&] { return table_window(key) != nullptr; }))
        << merge->status_line()->text().toStdString();
    EXPECT_EQ(status_of(w), text_of("Merged into new table: " + key));
    if (GetParam() == testkit::Confinement::WithoutBubblewrap) {
        EXPECT_EQ(bubblewrap_questions(), 1u) << "asked before the merge code runs";
    }
    LiveTableWindow* merged = table_window(key);
    // The new window is registered before its table has been read, so its content is looked at
    // after loading.
    ASSERT_TRUE(wait_for([&] { return merged->loaded(); }));
    EXPECT_EQ(testkit::body(merged->working_content()),
              "Region|amount|manager\nnorth|10|Ann\nsouth|9|Bo\nnorth|3|Ann\n");
    EXPECT_TRUE(wait_for([&] { return app->cabinet_window->card_list()->show_card(key) != nullptr; }));
    EXPECT_FALSE(w.working().can_undo()) << "a merge is no change of the working copy";
    EXPECT_EQ(*cabinet().get("Sales"), SALES);
}

// ---- under a real display -----------------------------------------------------------------------

std::string rows_table(size_t rows) {
    // Builds an inventory table of the given length for the tests on a real display. The cells are
    // worked out from the row number alone, so the same length gives the same text in each run.
    static const char* REGIONS[] = {"north", "south", "east", "west", "centre"};
    std::string text = "id|region|product|quantity|price|in_stock|note\n";
    for (size_t i = 1; i <= rows; ++i) {
        // Row 4 comes out as "4|centre|item 4|28|52.45|True|restock before the end of the month":
        // 4 times 7 is 28, 4 times 13 is 52, and the note is filled in when the number divides by
        // four.
        text += std::to_string(i) + "|" + REGIONS[i % 5] + "|item " + std::to_string(i % 37) + "|" +
                std::to_string((i * 7) % 120) + "|" + std::to_string((i * 13) % 900) + "." +
                std::to_string(i % 10) + "5|" + (i % 3 ? "True" : "False") + "|" +
                (i % 4 ? "" : "restock before the end of the month") + "\n";
    }
    return testkit::entry(text, "inventory");
}

TEST_F(LiveTableFixture, Screenshot) {
    // On other platforms the test counts as skipped, not as passed. The pictures are saved for
    // someone to look at and are not compared with stored ones.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    open_app();
    cabinet().set("Stores > inventory", rows_table(4000));
    LiveTableWindow& w = open_table("Stores > inventory");
    ASSERT_TRUE(wait_for([&] { return w.isVisible(); }));
    w._apply_sort("quantity", false);
    w.grid()->selectRow(2);
    w.raise();
    ui_test::save_screenshot(w, "live_table.png");

    // The tool windows over it.
    w._open_subset();
    auto* subset = dialog_of<ui::TableOperationDialog>(w);
    ASSERT_NE(subset, nullptr);
    ASSERT_TRUE(wait_for([&] { return subset->isVisible(); }));
    subset->value_boxes[1].second->setChecked(true);
    ui_test::save_screenshot(*subset, "live_table_subset.png");
    // Closed before the next tool opens, so the two dialogs do not lie over each other in the
    // second picture.
    subset->close_animate();
    w._open_concat();
    auto* concat = dialog_of<ui::ConcatColumnsDialog>(w);
    ASSERT_NE(concat, nullptr);
    ASSERT_TRUE(wait_for([&] { return concat->isVisible(); }));
    concat->chosen[1]->setChecked(true);
    concat->chosen[2]->setChecked(true);
    concat->new_name->setText(QStringLiteral("label"));
    ui_test::save_screenshot(*concat, "live_table_concat.png");
}

// At 1280x800 the window fits the screen and every toolbar button is in sight.
TEST_F(LiveTableFixture, ButtonsReachableOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The screen must have exactly this size with nothing reserved by a panel. The window's
    // minimum height of 750 leaves 50 pixels for its frame, and on a larger screen the test would
    // say nothing.
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    open_app();
    cabinet().set("inventory", rows_table(3000));
    LiveTableWindow& w = open_table("inventory");
    ASSERT_TRUE(wait_for([&] { return w.isVisible(); }));
    // Gives the window manager time to add the frame and settle the position, both of which enter
    // into the geometry checked next.
    QTest::qWait(150);
    // The frame is measured, not the inside of the window, so a title bar pushed off the screen
    // fails as well.
    EXPECT_TRUE(available.contains(w.frameGeometry()))
        << w.frameGeometry().x() << "," << w.frameGeometry().y();
    for (QPushButton* button : w.findChildren<QPushButton*>()) {
        // findChildren also goes into dialogs owned by the window; buttons that belong to another
        // top-level window are passed over.
        if (button->window() != &w) continue;
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(button->isVisible());
        // A button can count as visible while a parent cuts part of it off. The visible region
        // equals the full rectangle only when no part is hidden, and the width check after it
        // catches a button squeezed below what its label needs.
        EXPECT_EQ(button->visibleRegion(), QRegion(button->rect())) << "clipped";
        EXPECT_GE(button->width(), button->sizeHint().width()) << "label cut";
    }
    ui_test::save_screenshot(w, "live_table_1280x800.png");
}

}  // namespace
