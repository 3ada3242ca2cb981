/*
 * Opens the tools window of a cabinet entry from its card, works its buttons, and checks the
 * viewers and table tools that open from it. The fixture builds the whole application for each
 * test and puts a scripted router in place of the model. A test fills the cabinet, calls
 * open_tools(), presses buttons by their label, and picks up each further window with newest().
 * Results are read from the cabinet, the status line and the calls the scripted prompter has
 * recorded. Callbacks on the dialog stand in for the file choosers.
 */
#include "ui/cabinet/file_tools_dialog.h"

#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/table_entries.h"
#include "fakes/test_files.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/cabinet/ui_dialogs.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/table/numerical_recode_dialog.h"
#include "ui/table/table_operation_dialog.h"
#include "ui/table/text_recode_dialog.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace fs = std::filesystem;
using ui::FileToolsDialog;
using ui_test::wait_for;

const QString TOOLS = QString::fromUtf8("\U0001F6E0");
const QString TREE = QString::fromUtf8("\U0001F333");

// Builds a header c0|c1|... and cells worth row * 100 + column, so a cell tells where it came
// from: row 1, column 2 holds 102. The values stay distinct up to 100 columns.
std::string table_of(size_t rows, size_t columns) {
    std::string text;
    for (size_t c = 0; c < columns; ++c) text += (c ? "|c" : "c") + std::to_string(c);
    for (size_t r = 0; r < rows; ++r) {
        text += "\n";
        for (size_t c = 0; c < columns; ++c) text += (c ? "|" : "") + std::to_string(r * 100 + c);
    }
    return testkit::entry(text, "t");
}

// Each heading in the structure is also a line of the body. The levels 0, 1, 2, 1 put "Scope"
// beneath "Intro", and make "Intro" and "Results" siblings under "Report".
const std::string STRUCTURED =
    "<SourceDoc name='report'>\n<Structure>[{\"level\": 0, \"text\": \"Report\"}, {\"level\": 1, \"text\": "
    "\"Intro\"}, {\"level\": 2, \"text\": \"Scope\"}, {\"level\": 1, \"text\": \"Results\"}]</Structure>\n"
    "<Body>\nReport\nIntro\nhello\nScope\nwide\nResults\nfine\n</Body>\n</SourceDoc>";

// Returns the last open window of type W in the list of active windows, or null if there is none.
// A window that is closing can still be in that list, so it is passed over; otherwise a test could
// pick up one that is about to go.
template <class W>
W* newest() {
    W* found = nullptr;
    for (ui::OrvexWindow* window : ui::OrvexWindow::_active_windows()) {
        if (auto* w = qobject_cast<W*>(window); w && !w->closing()) found = w;
    }
    return found;
}

// The main window, its cabinet window and the entries; tools and viewers are
// opened with the card buttons the way a user opens them.
class FileToolsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("file_tools");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        ASSERT_TRUE(app->cabinet_window);
        ASSERT_TRUE(wait_for([&] { return app->cabinet_window->isVisible(); }));
        // From here on the model's answers come from the script. The test keeps its own handle to
        // the router to queue them.
        services->brain().router.swap(router);
    }
    void TearDown() override {
        // The app refers to the services and has to be destroyed before them.
        app.reset();
        services.reset();
        config::reset_for_tests();
    }
    ui::FileCabinetWindow& cabinet_window() { return *app->cabinet_window; }
    void fill(const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [key, content] : entries) services->cabinet().set(key, content);
        const QString total = QStringLiteral("Total Files: %1").arg(services->cabinet().size());
        ASSERT_TRUE(wait_for([&] { return cabinet_window().count_label->text() == total; }));
    }
    // Gives null both when the key has no card and when the card has no button with exactly this
    // text.
    QPushButton* card_button(const std::string& key, const QString& label) {
        QWidget* card = cabinet_window().card_list()->show_card(key);
        if (!card) return nullptr;
        for (auto* button : card->findChildren<QPushButton*>()) {
            if (button->text() == label) return button;
        }
        return nullptr;
    }
    FileToolsDialog* open_tools(const std::string& key) {
        QPushButton* button = card_button(key, TOOLS);
        EXPECT_NE(button, nullptr);
        // The function returns a pointer, so it cannot use ASSERT, which needs a void function. It
        // reports the failure and leaves by hand before the null button is used.
        if (!button) return nullptr;
        EXPECT_TRUE(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        FileToolsDialog* dialog = nullptr;
        EXPECT_TRUE(wait_for([&] {
            // Asked again on every round of the wait, since the window may appear or become
            // visible only after some events have run.
            dialog = newest<FileToolsDialog>();
            return dialog && dialog->isVisible();
        }));
        return dialog;
    }
    static void click(FileToolsDialog& dialog, const QString& label) {
        QPushButton* button = dialog.find_button(label);
        ASSERT_NE(button, nullptr) << label.toStdString();
        // Qt ignores a click on a disabled button without a word, so this is checked first;
        // otherwise the failure would surface later in some unrelated check.
        ASSERT_TRUE(button->isEnabled()) << label.toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
    }
    QString status() const { return app->cabinet_window->status_label->text(); }

    fs::path dir;
    fakes::ScriptedPrompter prompter;
    std::shared_ptr<fakes::ScriptedRouter> router = std::make_shared<fakes::ScriptedRouter>();
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(FileToolsFixture, RenamingFromTheCardMovesTheEntryAndItsCanvasNode) {
    fill({{"sales", table_of(3, 2)}});
    ASSERT_TRUE(services->add_data_source_node("sales"));
    FileToolsDialog* dialog = open_tools("sales");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Tools: sales"));
    EXPECT_EQ(dialog->minimumSize(), QSize(500, 650));
    EXPECT_EQ(dialog->name_field()->text(), QStringLiteral("sales"));

    // The model's suggestion lands in the field, from a background task.
    router->push_reply("quarterly_sales");
    // The reply has to be queued before this click, because the task that the click starts asks
    // for it.
    click(*dialog, QString::fromUtf8("\u2728 AI Suggest"));
    ASSERT_TRUE(wait_for([&] { return dialog->name_field()->text() == QStringLiteral("quarterly_sales"); }));
    EXPECT_TRUE(wait_for([&] { return dialog->waiting_window() == nullptr; }));
    EXPECT_TRUE(services->cabinet().contains("sales")) << "a suggestion is not saved by itself";

    // The name in the field takes effect only now: the entry changes its key, and the window's
    // title and the canvas node must follow.
    click(*dialog, QStringLiteral("Save Name"));
    EXPECT_TRUE(services->cabinet().contains("quarterly_sales"));
    EXPECT_FALSE(services->cabinet().contains("sales"));
    EXPECT_EQ(status(), QStringLiteral("Renamed."));
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Tools: quarterly_sales"));
    bool renamed_node = false;
    for (const auto& node : services->workspace().graph().nodes()) {
        if (node.title() == "quarterly_sales") renamed_node = true;
    }
    EXPECT_TRUE(renamed_node) << "the data-source node follows the new key";
}

TEST_F(FileToolsFixture, ATableGetsExportHeadersAndViewers) {
    // 31 rows are one more than a page of the viewer holds, which gives a second page with a
    // single row. The key contains " > " and ":" to see what becomes of them in a file name.
    fill(
        {{"Sales > Q1: north", table_of(31, 3)}, {"note", "<SourceFile name='note'>\nplain\n</SourceFile>"}});
    // The entry lies in a collapsed folder, so the folder is opened and the list redrawn before
    // its card is needed.
    cabinet_window().model().expand("Sales");
    cabinet_window().refresh();
    FileToolsDialog* dialog = open_tools("Sales > Q1: north");
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->header_box(), nullptr);
    EXPECT_EQ(dialog->header_box()->toPlainText(), QStringLiteral("c0|c1|c2"));
    for (const char* label :
         {"\u2702\uFE0F Subset", "\U0001F522 Numerical Recode", "\U0001F4DD Text Recode"}) {
        EXPECT_NE(dialog->find_button(QString::fromUtf8(label)), nullptr) << label;
    }

    std::string proposed;
    const std::string target = (dir / "export.csv").string();
    // Replaces the file chooser: it records the name offered to the user and answers with a path
    // in the test's directory.
    dialog->ask_export_path = [&](const std::string& name) -> std::optional<std::string> {
        proposed = name;
        return target;
    };
    click(*dialog, QString::fromUtf8("\U0001F4BE Export Table to CSV"));
    // The " > " of the key becomes "__" and the ": " becomes "_", so "Sales > Q1: north" gives
    // "Sales__Q1_north.csv".
    EXPECT_EQ(proposed, "Sales__Q1_north.csv");
    EXPECT_EQ(status(), QStringLiteral("File exported successfully."));
    // The tools window stays on top of the cabinet's status line: it says so itself.
    ASSERT_NE(dialog->status_label(), nullptr);
    EXPECT_EQ(dialog->status_label()->text(), QStringLiteral("File exported successfully."));
    EXPECT_TRUE(dialog->status_label()->isVisible());
    // The export uses commas in place of "|" and ends its lines with CR LF. The header comes
    // first, then row 0 with 0, 1, 2.
    EXPECT_TRUE(testkit::read_text(target).starts_with("c0,c1,c2\r\n0,1,2\r\n"));

    // The line break inside the box must not count as part of a name: "a|b|\nc" gives the three
    // headers a, b and c, and the rows stay as they were.
    dialog->header_box()->setPlainText(QStringLiteral("a|b|\nc"));
    click(*dialog, QStringLiteral("Apply New Headers"));
    EXPECT_EQ(status(), QStringLiteral("Headers updated."));
    EXPECT_TRUE(testkit::body(services->cabinet().get("Sales > Q1: north")).starts_with("a|b|c\n0|1|2"));

    click(*dialog, QString::fromUtf8("\U0001F441\uFE0F View Content"));
    ui::TableViewerDialog* viewer = nullptr;
    ASSERT_TRUE(wait_for([&] { return (viewer = newest<ui::TableViewerDialog>()) != nullptr; }));
    EXPECT_EQ(viewer->page_label()->text(), QStringLiteral("Page 1 / 2"));
    EXPECT_EQ(viewer->shape_label()->text(), QStringLiteral("Rows: 31 | Cols: 3"));
    EXPECT_EQ(viewer->table_widget()->rowCount(), 30);
    // Three columns get a width of 100 each; the table of 25 columns in the Screenshot test gets
    // 80.
    EXPECT_EQ(viewer->table_widget()->columnWidth(0), 100);
    // Going back from the first page stays on page 0, and two steps forward stop at page 1, the
    // last one.
    QTest::mouseClick(viewer->prev_button(), Qt::LeftButton);
    EXPECT_EQ(viewer->current_page(), 0u);
    QTest::mouseClick(viewer->next_button(), Qt::LeftButton);
    QTest::mouseClick(viewer->next_button(), Qt::LeftButton);
    EXPECT_EQ(viewer->current_page(), 1u);
    EXPECT_EQ(viewer->page_label()->text(), QStringLiteral("Page 2 / 2"));
    EXPECT_EQ(viewer->table_widget()->rowCount(), 1);
    // The only row on page 2 is row 30, so its first cell is 30 * 100 + 0 = 3000.
    EXPECT_EQ(viewer->table_widget()->item(0, 0)->text(), QStringLiteral("3000"));

    // A document has none of the table controls, and a text viewer.
    FileToolsDialog* note = open_tools("note");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->header_box(), nullptr);
    EXPECT_EQ(note->find_button(QString::fromUtf8("\U0001F4BE Export Table to CSV")), nullptr);
    EXPECT_EQ(note->find_button(QString::fromUtf8("\u2702\uFE0F Subset")), nullptr);
    click(*note, QString::fromUtf8("\U0001F441\uFE0F View Content"));
    ui::TextViewerDialog* text = nullptr;
    ASSERT_TRUE(wait_for([&] { return (text = newest<ui::TextViewerDialog>()) != nullptr; }));
    EXPECT_EQ(text->windowTitle(), QStringLiteral("View Text: note"));
    // The size counts the whole entry with its tags: 24 for the opening tag, 1 for the line break,
    // 5 for "plain", 1 for the next break and 13 for the closing tag make 44.
    EXPECT_EQ(text->size_label()->text(), QStringLiteral("Size: 44 chars"));
    EXPECT_TRUE(text->text_area()->toPlainText().startsWith(QStringLiteral("<SourceFile name='note'>")));
}

TEST_F(FileToolsFixture, LinkingThenRefreshingReadsTheFile) {
    const std::string source = (dir / "people.csv").string();
    // The file has commas and the entry has "|". After the refresh "Ann,30" must therefore be
    // found as "Ann|30".
    testkit::write_text(source, "name,age\nAnn,30\n");
    fill({{"people", testkit::entry("name|age\nOld|1", "people")}});
    FileToolsDialog* dialog = open_tools("people");
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->source_label(), nullptr);
    // Answers in place of the file chooser with the file written above.
    dialog->ask_source_file = [&]() -> std::optional<std::string> { return source; };
    click(*dialog, QString::fromUtf8("\U0001F517 Link to Source File"));
    EXPECT_EQ(status(), QStringLiteral("Source file linked. You can refresh data."));
    EXPECT_TRUE(wait_for([&] { return newest<FileToolsDialog>() == nullptr; }))
        << "linking closes the window";

    // Linking has closed the first window, so the old pointer must not be used again. The new
    // window shows the source label, which was null before there was a link.
    dialog = open_tools("people");
    ASSERT_NE(dialog, nullptr);
    ASSERT_NE(dialog->source_label(), nullptr);
    EXPECT_EQ(dialog->source_label()->text(), QStringLiteral("Source: people.csv"));
    click(*dialog, QString::fromUtf8("\U0001F504 Refresh from Source"));
    EXPECT_EQ(status(), QStringLiteral("Data updated from source file."));
    EXPECT_NE(services->cabinet().get("people")->find("Ann|30"), std::string::npos);

    // The file vanishes while the window is open, so the failure shows up only at the next
    // refresh. It is reported through the prompter and not in the status line.
    fs::remove(source);
    click(*dialog, QString::fromUtf8("\U0001F504 Refresh from Source"));
    ASSERT_FALSE(prompter.calls().empty());
    EXPECT_EQ(prompter.calls().back().title, "Error");
    EXPECT_EQ(prompter.calls().back().message, "Source file not found:\n" + source);
}

TEST_F(FileToolsFixture, TheStructureButtonOpensTheTreeAndExplodes) {
    fill({{"report", STRUCTURED}});
    QPushButton* button = card_button("report", TREE);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    ui::StructureViewerDialog* tree = nullptr;
    ASSERT_TRUE(wait_for([&] { return (tree = newest<ui::StructureViewerDialog>()) != nullptr; }));
    EXPECT_EQ(tree->windowTitle(), QStringLiteral("Structure: report"));
    EXPECT_EQ(tree->drawn_headings(), (std::vector<std::string>{"Report", "Intro", "Scope", "Results"}));

    // Collapse "Intro" with its toggle: "Scope" goes; expand it again.
    auto toggle_of = [&](size_t index) -> QPushButton* {
        // Goes through the toggles on each call, since a redraw may have replaced the buttons.
        // Each one is paired with the index of its heading, and index 1 is "Intro".
        for (const auto& [i, b] : tree->toggles()) {
            if (i == index) return b;
        }
        return nullptr;
    };
    ASSERT_NE(toggle_of(1), nullptr);
    EXPECT_EQ(toggle_of(1)->text(), QString::fromUtf8("\u25BC"));
    QTest::mouseClick(toggle_of(1), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return tree->drawn_headings().size() == 3; }));
    EXPECT_EQ(tree->drawn_headings(), (std::vector<std::string>{"Report", "Intro", "Results"}));
    EXPECT_EQ(toggle_of(1)->text(), QString::fromUtf8("\u25B6"));
    QTest::mouseClick(toggle_of(1), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return tree->drawn_headings().size() == 4; }));

    // The answer is queued before the click because the split asks for confirmation first. The
    // first recorded call is that question, the last one the success message.
    prompter.answer(true);
    QTest::mouseClick(tree->explode_button(), Qt::LeftButton);
    // The level 1 headings become entries beneath "report".
    EXPECT_TRUE(services->cabinet().contains("report > Intro"));
    EXPECT_TRUE(services->cabinet().contains("report > Results"));
    ASSERT_FALSE(prompter.calls().empty());
    EXPECT_EQ(prompter.calls().front().message, "Split 'report'?");
    EXPECT_EQ(prompter.calls().back().title, "Success");
}

// The table tools open over the tools window; their results land in the cabinet
// under the window's entry and their confirmations in the cabinet's status line.
TEST_F(FileToolsFixture, TheTableToolsHandTheirResultsToTheCabinet) {
    // "Region" holds text with a repeated value and "amount" only numbers, so the subset has a
    // value to filter by and the numerical recode finds exactly one column to offer.
    fill({{"sales", testkit::entry("Region|amount\nnorth|10\nsouth|9\nnorth|3", "sales")}});
    FileToolsDialog* dialog = open_tools("sales");
    ASSERT_NE(dialog, nullptr);

    click(*dialog, QString::fromUtf8("\u2702\uFE0F Subset"));
    ui::TableOperationDialog* subset = nullptr;
    ASSERT_TRUE(wait_for([&] { return (subset = newest<ui::TableOperationDialog>()) != nullptr; }));
    EXPECT_EQ(subset->parentWidget(), dialog);
    subset->column_menu->setCurrentText(QStringLiteral("Region"));
    subset->value_boxes[0].second->setChecked(true);  // north
    subset->_create_subset();
    // The subset becomes a new entry beneath the source, named after the filtered column; "sales"
    // itself stays in place for the next tool.
    EXPECT_TRUE(services->cabinet().contains("sales > filter_Region"))
        << testing::PrintToString(services->cabinet().keys());
    EXPECT_EQ(status(), QStringLiteral("Subset created."));

    click(*dialog, QString::fromUtf8("\U0001F522 Numerical Recode"));
    ui::NumericalRecodeDialog* recode = nullptr;
    ASSERT_TRUE(wait_for([&] { return (recode = newest<ui::NumericalRecodeDialog>()) != nullptr; }));
    ASSERT_EQ(recode->col_configs.size(), 1u);
    recode->col_configs[0].second.selected->setChecked(true);
    recode->run_button->click();
    // The result may arrive after the click has returned, so the test waits for the confirmation
    // before it reads the entry.
    ASSERT_TRUE(wait_for([&] { return status() == QStringLiteral("Numerical recode applied."); }));
    EXPECT_NE(services->cabinet().get("sales")->find("amount_desc"), std::string::npos)
        << "the recoded table replaces the entry";
    // The open tools window must hold the recoded table as well, or the next tool started from it
    // would work on the old content.
    EXPECT_EQ(dialog->model().content(), *services->cabinet().get("sales"));

    click(*dialog, QString::fromUtf8("\U0001F4DD Text Recode"));
    EXPECT_TRUE(wait_for([&] { return newest<ui::TextRecodeDialog>() != nullptr; }));
}

// A large entry shows its first lines at once and ends up whole, every
// character and line end as stored.
TEST(TextViewer, ALargeEntryIsShownWhole) {
    std::string content = "<SourceFile name='big'>\n";
    // Grows the text past 5 MiB. The lines differ in length, from 0 to 299 trailing x, and hold
    // characters of more than one byte, so text cut at a wrong byte or line would show in the
    // final comparison.
    for (int i = 0; content.size() < 5 * 1024 * 1024; ++i) {
        content += "line " + std::to_string(i) + " caf\u00e9 \u2014 " +
                   std::string(static_cast<size_t>(i % 300), 'x') + "\n";
    }
    // Two empty lines and an end without a line break are the places where a loss at the end would
    // show.
    content += "\n\nlast line without an end";
    ui::TextViewerDialog viewer(nullptr, "big", content);
    // The constructor returns before all of the text is in place; the rest is added while the wait
    // below runs the event loop.
    EXPECT_FALSE(viewer.fully_shown());
    EXPECT_TRUE(
        viewer.text_area()->toPlainText().startsWith(QStringLiteral("<SourceFile name='big'>\nline 0 ")));
    ASSERT_TRUE(wait_for([&] { return viewer.fully_shown(); }));
    EXPECT_EQ(viewer.text_area()->toPlainText(), QString::fromStdString(content));
}

TEST_F(FileToolsFixture, Screenshot) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    fill({{"sales", table_of(120, 25)}, {"report", STRUCTURED}});
    FileToolsDialog* dialog = open_tools("sales");
    ASSERT_NE(dialog, nullptr);
    click(*dialog, QString::fromUtf8("\U0001F441\uFE0F View Content"));
    ui::TableViewerDialog* viewer = nullptr;
    ASSERT_TRUE(wait_for([&] { return (viewer = newest<ui::TableViewerDialog>()) != nullptr; }));
    // With 25 columns the viewer uses the narrower width.
    EXPECT_EQ(viewer->table_widget()->columnWidth(0), 80);
    QTest::mouseClick(card_button("report", TREE), Qt::LeftButton);
    ui::StructureViewerDialog* tree = nullptr;
    ASSERT_TRUE(wait_for([&] { return (tree = newest<ui::StructureViewerDialog>()) != nullptr; }));
    // At 1280x800 every button of the tools window is on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Gives the three windows time to settle before the positions are read and the pictures taken.
    QTest::qWait(400);
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
        // The button's corner is mapped to global coordinates and joined with its size, so a
        // button that is cut off at the edge of the screen fails too.
        const QRect on_screen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(screen.contains(on_screen)) << button->text().toStdString();
    }
    ui_test::save_screenshot(*dialog, "file_tools.png");
    ui_test::save_screenshot(*viewer, "table_viewer.png");
    ui_test::save_screenshot(*tree, "structure_viewer.png");
}

}  // namespace
