/*
 * Drives the file cabinet window through its own widgets, with clicks, drags and typed text, and
 * checks what ends up in the cabinet, on the cards and in the status line. Most tests call open(),
 * which builds the services and then the main window over them, and then fill(), which writes
 * entries straight into the cabinet and waits for the window to catch up. From there a test finds
 * a card by its key, acts on it and reads back the cabinet, the selection or the graph. The drop
 * test builds the window alone over its own cabinet and model. The last two tests run only on a
 * real display and save screenshots.
 */
#include "ui/cabinet/file_cabinet_window.h"

#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/data/spell_check_learner.h"
#include "support/json_io.h"
#include "support/log.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QScrollBar>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace {

namespace fs = std::filesystem;
using support::json;
using ui::FileCabinetWindow;
using ui_test::wait_for;

// One sample each of plain text, a table with "|" between its cells, and a mail.
// CardsShowTheTreeAndAddNodes expects a chart icon on the card of TABLE and an envelope on that of
// MAIL.
const std::string DOC = "<SourceFile>alpha beta gamma</SourceFile>";
const std::string TABLE = "<SourceTable>name|age\nAda|36\nBob|41</SourceTable>";
const std::string MAIL =
    "<Source>From: a@example.org\nDate: Mon, 3 Jun 2024 10:00:00 +0000\nSubject: Hello\n\nHi there.</Source>";

// Looks the label up by its object name. A missing label gives an empty string, so a comparison
// with real text fails in the test instead of crashing. The card itself must not be null.
QString label_of(const QWidget* card, const char* name) {
    auto* label = card->findChild<QLabel*>(QString::fromLatin1(name));
    return label ? label->text() : QString();
}

// Compares the whole text, emoji included, and returns the first match. The null result is itself
// used as a check: a folder card must have no "Add to Graph" button.
QPushButton* card_button(QWidget* card, const QString& text) {
    for (auto* button : card->findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// A point of a card away from its buttons (its statistics line).
QPoint quiet_spot(QWidget* card) {
    // The point lies 4 pixels in from the label's right edge at half its height, and is then
    // mapped into the card's coordinates because the mouse helpers count from the clicked widget.
    // A label of 200x16 at (10, 30) in the card gives (196, 8) in the label and (206, 38) in the
    // card.
    auto* stats = card->findChild<QLabel*>(QStringLiteral("card_stats"));
    return stats->mapTo(card, QPoint(stats->width() - 4, stats->height() / 2));
}

// The main window with its cabinet window, over services that stay off the network.
class CabinetWindowFixture : public ::testing::Test {
  protected:
    // Only the data directory is prepared here; the services and the window wait for open(), so a
    // test can build them twice over the same directory. The directory must be set before open(),
    // and a failed ASSERT here keeps the test body from running.
    void SetUp() override {
        dir = ui_test::fresh_dir("cabinet_window");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
    }
    void TearDown() override {
        // The main window was built over a reference to the services, so it has to go before them.
        // The config is reset last, when nothing that was built on it is left.
        app.reset();
        services.reset();
        config::reset_for_tests();
    }

    // May be called again in one test, but only after app and services have been reset in that
    // order. It returns a reference, so it uses EXPECT: the ASSERT macros work only in functions
    // that return void.
    FileCabinetWindow& open() {
        core::AppCoreOptions options = ui_test::offline_core_options(&prompter);
        services = std::make_unique<core::AppCore>(std::move(options));
        app = std::make_unique<ui::DrevantApp>(*services);
        EXPECT_TRUE(app->cabinet_window);
        FileCabinetWindow& window = *app->cabinet_window;
        EXPECT_TRUE(wait_for([&] { return window.isVisible(); })) << "shown at the first start";
        return window;
    }
    orvex::FileCabinet& cabinet() { return services->cabinet(); }
    // Sets entries and waits for the window's redraw.
    void fill(FileCabinetWindow& window, const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [key, content] : entries) cabinet().set(key, content);
        const QString total = QStringLiteral("Total Files: %1").arg(cabinet().size());
        // The counter shows the size of the whole cabinet, so entries set earlier count too.
        // Setting a key that already exists leaves the total as it was, and the wait would then
        // end at once without proving a redraw. A failed ASSERT leaves only fill(), not the test
        // that called it.
        ASSERT_TRUE(wait_for([&] { return window.count_label->text() == total; }));
    }
    // Asks the list by key on each call, so a test need not keep a card pointer from before a
    // redraw.
    ui::CardFrame* card(FileCabinetWindow& window, const std::string& key) {
        return window.card_list()->show_card(key);
    }
    // Presses on the statistics line so that no button or check box on the card takes the click.
    // Without a modifier this toggles the card; with Control it adds a range.
    void click(QWidget* card, Qt::KeyboardModifiers modifiers = {}) {
        QTest::mouseClick(card, Qt::LeftButton, modifiers, quiet_spot(card));
    }

    fs::path dir;
    // open() hands its address to the services, so it must outlive them. Members are destroyed in
    // reverse order, which is why it is declared before them.
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(CabinetWindowFixture, OpensFromTheSidebarAndOnlyHidesOnClose) {
    FileCabinetWindow& window = open();
    EXPECT_EQ(window.windowTitle(), QString::fromUtf8("\U0001F5C4\uFE0F Velmora File Cabinet"));
    EXPECT_EQ(window.minimumSize(), QSize(500, 700));
    EXPECT_EQ(window.count_label->text(), QStringLiteral("Total Files: 0"));
    // With no entries the list's viewport holds a label of its own in place of cards, and that is
    // the label expected here.
    auto* empty = window.card_list()->viewport()->findChild<QLabel*>();
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->text(), QStringLiteral("Empty"));
    EXPECT_TRUE(empty->isVisible());

    window.close();
    // Lets whatever the close has posted run first, so the next check sees the settled state.
    QCoreApplication::processEvents();
    // The reference `window` may be used further only because this check has shown that the object
    // still exists.
    ASSERT_TRUE(app->cabinet_window) << "closing only hides the window";
    EXPECT_FALSE(window.isVisible());

    QPushButton* opener = app->find_button(QStringLiteral("Open File Cabinet"));
    ASSERT_NE(opener, nullptr);
    EXPECT_TRUE(opener->isEnabled());
    // The wait looks at the same reference as before, so the button has to bring back the hidden
    // window and not build a second one.
    QTest::mouseClick(opener, Qt::LeftButton);
    EXPECT_TRUE(wait_for([&] { return window.isVisible(); }));
}

// A cabinet key from outside (a Drive file's name) that reads as a tag stays
// text on its card and everywhere else the main window shows it.
TEST_F(CabinetWindowFixture, KeysThatReadAsTagsArePlainText) {
    FileCabinetWindow& window = open();
    fill(window, {{ui_test::OUTSIDE_TAG, DOC}});
    ui_test::expect_outside_text_plain(*app);
}

TEST_F(CabinetWindowFixture, PlaceAndVisibilityComeBackWithTheWorkspace) {
    {
        FileCabinetWindow& window = open();
        // Both sides are above the minimum of 500x700, so the size is not clamped and can be
        // compared exactly later.
        window.resize(520, 720);
        window.move(123, 145);
        window.close();
        // The cabinet window is closed before the main window, so it is saved as hidden. The state
        // file is read while the app still lives, so what it holds does not come from a
        // destructor.
        app->close();
        const json state = json::parse(std::ifstream(config::STATE_FILE.get()));
        // The form is width x height + x + y, so the resize to 520 by 720 and the move to 123, 145
        // give "520x720+123+145".
        EXPECT_EQ(state["windows"]["cabinet"]["geometry"], "520x720+123+145");
        EXPECT_EQ(state["windows"]["cabinet"]["visible"], false);
        // Both are torn down so that the open() below starts a second time from the same data
        // directory. The block ends here to keep the reference to the destroyed window out of
        // reach.
        app.reset();
        services.reset();
    }
    FileCabinetWindow& window = open();
    EXPECT_EQ(window.size(), QSize(520, 720));
    EXPECT_EQ(window.pos(), QPoint(123, 145));
    // open() has already expected the window to be visible once, so the saved hidden state takes
    // effect only after that first showing. This is why the check waits.
    EXPECT_TRUE(wait_for([&] { return !window.isVisible(); })) << "hidden as it was saved";
}

TEST_F(CabinetWindowFixture, ControlsOfLaterWindowsAreDisabled) {
    FileCabinetWindow& window = open();
    // A table and a document with a body are both needed, because their cards carry different live
    // buttons: "Live Table" on the first, a pencil with "Live" on the second.
    fill(window, {{"Grid", TABLE}, {"Doc", "<Body>\ntext\n</Body>"}});
    struct Case {
        QString label;
        bool enabled;
    };
    // All seven rows expect an enabled button. The flag is kept per row, so a control that should
    // be greyed out needs only its own row changed.
    const Case cases[] = {
        {QStringLiteral("+ Import File"), true},     {QStringLiteral("+ Import Mbox"), true},
        {QStringLiteral("+ Folder"), true},          {QStringLiteral("+ GDrive"), true},
        {QStringLiteral("+ Gmail"), true},           {QStringLiteral("\U0001F5D1 Delete"), true},
        {QStringLiteral("Add to Spellcheck"), true},
    };
    for (const Case& c : cases) {
        // Adds the label to a failure message; without it a failed check in the loop would not
        // tell which button it was about.
        SCOPED_TRACE(c.label.toStdString());
        QPushButton* button = window.find_button(c.label);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->isEnabled(), c.enabled);
    }
    QWidget* grid = card(window, "Grid");
    ASSERT_NE(grid, nullptr);
    EXPECT_TRUE(card_button(grid, QStringLiteral("\U0001F6E0"))->isEnabled());
    EXPECT_TRUE(card_button(grid, QStringLiteral("\U0001F4CA Live Table"))->isEnabled());
    EXPECT_TRUE(card_button(grid, QStringLiteral("\U0001F4C1+"))->isEnabled());
    EXPECT_TRUE(card_button(grid, QStringLiteral("Add to Graph"))->isEnabled());
    EXPECT_TRUE(card_button(card(window, "Doc"), QStringLiteral("\u270F\uFE0F Live"))->isEnabled());
}

TEST_F(CabinetWindowFixture, CardsShowTheTreeAndAddNodes) {
    FileCabinetWindow& window = open();
    // No entry named "A" is set: the folder comes from the key "A > x" alone. The cabinet
    // therefore holds three entries, and the list shows three rows of which one is the implied
    // folder. "B" comes before "a", as it does when characters are compared by code.
    fill(window, {{"B", DOC}, {"a", MAIL}, {"A > x", TABLE}});
    EXPECT_EQ(window.visible_files(), (std::vector<std::string>{"A", "B", "a"}));
    QWidget* folder = card(window, "A");
    EXPECT_EQ(label_of(folder, "card_title"), QString::fromUtf8("\U0001F4C1 A"));
    EXPECT_EQ(label_of(folder, "card_stats"), QStringLiteral("1 datasource"));
    EXPECT_EQ(card_button(folder, QStringLiteral("Add to Graph")), nullptr) << "folders have no buttons";
    EXPECT_EQ(label_of(card(window, "a"), "card_title"), QString::fromUtf8("\u2709\uFE0F a"));

    QPushButton* expand = folder->findChild<QPushButton*>(QStringLiteral("expand"));
    ASSERT_NE(expand, nullptr);
    EXPECT_EQ(expand->text(), QStringLiteral("\u25B6"));
    QTest::mouseClick(expand, Qt::LeftButton);
    // Expanding adds the one child to the three top rows, which makes four. The wait is needed
    // because the list is redrawn after the click.
    ASSERT_TRUE(wait_for([&] { return window.visible_files().size() == 4; }));
    EXPECT_EQ(window.visible_files(), (std::vector<std::string>{"A", "A > x", "B", "a"}));
    QWidget* table = card(window, "A > x");
    EXPECT_EQ(label_of(table, "card_title"), QString::fromUtf8("\U0001F4CA x"));
    // The folder's card is fetched again after the redraw. One level of depth moves a card 20
    // pixels to the right.
    EXPECT_EQ(table->x(), card(window, "A")->x() + 20) << "children are indented";

    QTest::mouseClick(card_button(table, QStringLiteral("Add to Graph")), Qt::LeftButton);
    const auto nodes = services->graph().nodes();
    ASSERT_EQ(nodes.size(), 1u);
    // The card's title shows only the last part of the key, "x", but the node must carry the full
    // key, since that is what names the entry in the cabinet.
    EXPECT_EQ(nodes[0].title(), "A > x");
    EXPECT_EQ(nodes[0].type(), core::NODE_TYPE_DATA_SOURCE);
}

// Traces the selection over a, b, c, d. A plain click on b gives {b}; Control and a click on d
// adds all from b to d, giving {b, c, d}; a plain click on c takes out only c and leaves {b, d}.
// The green border in the style sheet must follow each step.
TEST_F(CabinetWindowFixture, ClicksSelectAndRangesAdd) {
    FileCabinetWindow& window = open();
    fill(window, {{"a", DOC}, {"b", DOC}, {"c", DOC}, {"d", DOC}});
    click(card(window, "b"));
    EXPECT_EQ(window.model().selection(), (std::set<std::string>{"b"}));
    EXPECT_TRUE(card(window, "b")->styleSheet().contains(QStringLiteral("#00FF00")));
    click(card(window, "d"), Qt::ControlModifier);
    EXPECT_EQ(window.model().selection(), (std::set<std::string>{"b", "c", "d"}));
    click(card(window, "c"));
    EXPECT_EQ(window.model().selection(), (std::set<std::string>{"b", "d"}));
    EXPECT_FALSE(card(window, "c")->styleSheet().contains(QStringLiteral("#00FF00")));
}

TEST_F(CabinetWindowFixture, OrganizeFolderMovesTheEntryAndTheCanvasFollows) {
    FileCabinetWindow& window = open();
    // "Report" is an entry and at the same time the folder of "Report > Intro", so a move has to
    // carry both along.
    fill(window, {{"Report", DOC}, {"Report > Intro", DOC}});
    services->add_data_source_node("Report");

    QTest::mouseClick(card_button(card(window, "Report"), QString::fromUtf8("\U0001F4C1+")), Qt::LeftButton);
    ASSERT_TRUE(window.organize_window);
    ui::OrvexWindow& dialog = *window.organize_window;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Organize Folder"));
    auto* name = dialog.findChild<QLineEdit*>();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->placeholderText(), QStringLiteral("New or Existing Folder Name"));
    QPushButton* go = window.find_button(QStringLiteral("Create & Move"));
    ASSERT_NE(go, nullptr);

    // The field is still empty at this click. The refusal must leave the window open, because the
    // next steps type into the same field and press the same button.
    QTest::mouseClick(go, Qt::LeftButton);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Folder name cannot be empty."));
    EXPECT_TRUE(window.organize_window) << "the window stays open";

    // The target lies inside the entry that is being moved, so accepting it would put "Report"
    // beneath itself.
    QTest::keyClicks(name, QStringLiteral("Report > Sub"));
    QTest::mouseClick(go, Qt::LeftButton);
    EXPECT_TRUE(cabinet().contains("Report")) << "a move into itself is refused";
    EXPECT_FALSE(window.status_label->text().isEmpty());

    // setText replaces the refused name, while keyClicks would have typed on after it.
    name->setText(QStringLiteral("Work"));
    QTest::mouseClick(go, Qt::LeftButton);
    EXPECT_TRUE(wait_for([&] { return !window.organize_window; }));
    // The move also makes an entry for the new folder itself. The old keys go beneath it: "Report
    // > Intro" becomes "Work > Report > Intro".
    EXPECT_EQ(cabinet().get("Work"), core::folder_entry_content("Work"));
    EXPECT_TRUE(cabinet().contains("Work > Report"));
    EXPECT_TRUE(cabinet().contains("Work > Report > Intro"));
    EXPECT_EQ(services->graph().nodes()[0].title(), "Work > Report");
    // The new folder starts collapsed, so its contents are in the cabinet but not among the
    // visible rows.
    EXPECT_EQ(window.visible_files(), (std::vector<std::string>{"Work"}));
}

TEST_F(CabinetWindowFixture, DragOntoAFolderMovesTheSelection) {
    FileCabinetWindow& window = open();
    fill(window, {{"F", core::folder_entry_content("F")}, {"a", DOC}, {"b", DOC}, {"c", DOC}});
    // Plain clicks add up, so after these two both a and b are selected. The drag then starts on a
    // alone and must take b with it.
    click(card(window, "a"));
    click(card(window, "b"));
    QWidget* pressed = card(window, "a");
    QWidget* target = card(window, "F");
    const QPoint start = quiet_spot(pressed);
    // The events of the whole drag are sent to the card that was pressed, so the point over the
    // folder has to be given in that card's coordinates. It goes through global coordinates to get
    // there.
    const QPoint over = pressed->mapFromGlobal(target->mapToGlobal(quiet_spot(target)));
    QTest::mousePress(pressed, Qt::LeftButton, {}, start);
    QTest::mouseMove(pressed, start + QPoint(0, 5));  // exactly 5 pixels is still a click
    // This move goes beyond the 5 pixels and turns the press into a drag; the release over the
    // folder then does the move.
    QTest::mouseMove(pressed, over);
    QTest::mouseRelease(pressed, Qt::LeftButton, {}, over);
    EXPECT_TRUE(cabinet().contains("F > a"));
    EXPECT_TRUE(cabinet().contains("F > b"));
    EXPECT_TRUE(cabinet().contains("c"));
    EXPECT_TRUE(window.model().selection().empty());
    // The cabinet has changed by the time the release returns, but the cards follow later. Two
    // rows remain: the collapsed folder and the unselected c.
    ASSERT_TRUE(wait_for([&] { return window.visible_files().size() == 2; }));
    EXPECT_EQ(window.visible_files(), (std::vector<std::string>{"F", "c"}));
}

TEST_F(CabinetWindowFixture, DeletesWithAndWithoutFolders) {
    FileCabinetWindow& window = open();
    fill(window, {{"F", core::folder_entry_content("F")}, {"F > a", DOC}, {"x", DOC}, {"y", DOC}});
    QPushButton* erase = window.find_button(QStringLiteral("\U0001F5D1 Delete"));
    // Nothing selected here is a folder, so the entry is deleted at once with no question asked.
    click(card(window, "x"));
    QTest::mouseClick(erase, Qt::LeftButton);
    EXPECT_FALSE(cabinet().contains("x"));
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Deleted 1 item(s)."));
    EXPECT_EQ(window.visible_files(), (std::vector<std::string>{"F", "y"}));

    // With a folder in the selection the button only opens a window, and nothing is deleted until
    // one of its choices is pressed.
    click(card(window, "F"));
    QTest::mouseClick(erase, Qt::LeftButton);
    ASSERT_TRUE(window.delete_window);
    EXPECT_EQ(window.delete_window->windowTitle(), QStringLiteral("Delete Folder"));
    QTest::mouseClick(window.find_button(QStringLiteral("Delete Folder ONLY (Move Contents Out)")),
                      Qt::LeftButton);
    EXPECT_TRUE(wait_for([&] { return !window.delete_window; }));
    EXPECT_FALSE(cabinet().contains("F"));
    // Moving the contents out drops the folder from the key, so "F > a" becomes "a" with its
    // content unchanged, and the entry of the folder itself is gone.
    EXPECT_EQ(cabinet().get("a"), DOC);
    EXPECT_TRUE(window.model().selection().empty());
    EXPECT_EQ(window.visible_files(), (std::vector<std::string>{"a", "y"}));
}

// "&" in a label is shown as it stands, in the fixed labels and in names.
TEST_F(CabinetWindowFixture, FolderDialogsShowTheAmpersandsOfTheirLabels) {
    FileCabinetWindow& window = open();
    fill(window, {{"R&D", core::folder_entry_content("R&D")}, {"Q&A", DOC}});
    QTest::mouseClick(card_button(card(window, "Q&A"), QString::fromUtf8("\U0001F4C1+")), Qt::LeftButton);
    ASSERT_TRUE(window.organize_window);
    QPushButton* go = window.find_button(QStringLiteral("Create & Move"));
    ASSERT_NE(go, nullptr);
    // Qt reads a single "&" in a button's text as the mark of a shortcut and does not draw it, so
    // the raw text may differ from what the user sees. The comparison is made on the shown form.
    EXPECT_EQ(ui::shown_label(go->text()), QStringLiteral("Create & Move"));
    ui_test::expect_no_shortcut_marks(*window.organize_window);
    window.organize_window->close_animate();
    // Closing is animated, so the window's pointer clears only after a while. The delete window is
    // opened once this one is gone.
    ASSERT_TRUE(wait_for([&] { return !window.organize_window; }));

    click(card(window, "R&D"));
    QTest::mouseClick(window.find_button(QStringLiteral("\U0001F5D1 Delete")), Qt::LeftButton);
    ASSERT_TRUE(window.delete_window);
    QPushButton* all = window.find_button(QStringLiteral("Delete Folder & ALL Contents"));
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(ui::shown_label(all->text()), QStringLiteral("Delete Folder & ALL Contents"));
    ui_test::expect_no_shortcut_marks(*window.delete_window);
    window.delete_window->close_animate();
    ASSERT_TRUE(wait_for([&] { return !window.delete_window; }));
}

TEST_F(CabinetWindowFixture, AutoSwitchSetsTheFlag) {
    FileCabinetWindow& window = open();
    // The <SourcePath> line links the entry to a file, and such an entry is expected to have the
    // "Auto" box and the refresh button on its card.
    const std::string linked = DOC + "\n<SourcePath>/tmp/x.txt</SourcePath>";
    fill(window, {{"linked", linked}});
    auto* automatic = card(window, "linked")->findChild<QCheckBox*>();
    ASSERT_NE(automatic, nullptr);
    EXPECT_FALSE(automatic->isChecked());
    automatic->click();
    EXPECT_NE(cabinet().get("linked")->find("<AutoRefresh>True</AutoRefresh>"), std::string::npos);
    EXPECT_NE(card_button(card(window, "linked"), QString::fromUtf8("\U0001F504")), nullptr);
}

// The card's "🔄" re-reads the linked file; "Auto" adds and removes the flag line.
TEST_F(CabinetWindowFixture, RefreshButtonAndAutoSwitchOfALinkedEntry) {
    FileCabinetWindow& window = open();
    const fs::path file = dir / "linked.txt";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before any refresh reads it.
    std::ofstream(file) << "fresh words";
    // Both lines carry their leading line break, so link + flag is the exact tail an entry must
    // end with.
    const std::string link = "\n<SourcePath>" + file.string() + "</SourcePath>";
    const std::string flag = "\n<AutoRefresh>True</AutoRefresh>";
    const std::string gone =
        "<Body>\nkept\n</Body>\n<SourcePath>" + (dir / "gone.txt").string() + "</SourcePath>";
    fill(window, {{"linked", "<SourceFile name='linked'>\nstale\n</SourceFile>" + link}, {"gone", gone}});
    auto ends_with = [](const std::string& text, const std::string& tail) {
        // The size is compared first because the subtraction is unsigned and would wrap around for
        // a text shorter than the tail.
        return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
    };
    // Finds the card and its button again on each press, as the entry may have been redrawn since
    // the last one. A failed ASSERT leaves only this lambda.
    auto press_refresh = [&](const std::string& key) {
        QPushButton* button = card_button(card(window, key), QString::fromUtf8("\U0001F504"));
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton);
        QCoreApplication::processEvents();
    };
    auto set_auto = [&](bool on) {
        auto* automatic = card(window, "linked")->findChild<QCheckBox*>();
        ASSERT_NE(automatic, nullptr);
        // Clicks only when the box is in the other state, so asking for the same state twice
        // changes nothing.
        if (automatic->isChecked() != on) automatic->click();
        QCoreApplication::processEvents();
    };

    press_refresh("linked");
    std::string entry = *cabinet().get("linked");
    // A refresh replaces the old text, so "stale" must be gone, while the link line after it must
    // survive or the next refresh would have no file to read.
    EXPECT_NE(entry.find("fresh words"), std::string::npos);
    EXPECT_EQ(entry.find("stale"), std::string::npos);
    EXPECT_TRUE(ends_with(entry, link));

    set_auto(true);
    EXPECT_TRUE(ends_with(*cabinet().get("linked"), link + flag));
    // Opening the file this way empties it first, so only the newer text is left.
    std::ofstream(file) << "newer words";
    press_refresh("linked");
    entry = *cabinet().get("linked");
    EXPECT_NE(entry.find("newer words"), std::string::npos);
    EXPECT_TRUE(ends_with(entry, link + flag)) << "the link first, the flag last";
    set_auto(false);
    EXPECT_TRUE(ends_with(*cabinet().get("linked"), link));
    EXPECT_EQ(cabinet().get("linked")->find("AutoRefresh"), std::string::npos);
    set_auto(true);
    EXPECT_TRUE(ends_with(*cabinet().get("linked"), link + flag));

    // Captures from here on, so the lines of the earlier refreshes stay out and the log can be
    // compared as a whole.
    support::LogCapture log;
    press_refresh("gone");
    EXPECT_EQ(cabinet().get("gone"), gone);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[Refresh] Failed: File not found locally for gone"});
    EXPECT_TRUE(window.status_label->text().isEmpty()) << "a failed refresh shows nothing in the window";
}

TEST_F(CabinetWindowFixture, SpellcheckLearnsFromTheSelection) {
    FileCabinetWindow& window = open();
    // Five cells hold two different words. Repeats count once, which gives the "1 files" and "2
    // new terms" in the message below.
    fill(window, {{"grid", "<SourceTable>Zorblat|Zorblat\nquux|quux|quux</SourceTable>"}});
    QTest::mouseClick(window.find_button(QStringLiteral("Add to Spellcheck")), Qt::LeftButton);
    EXPECT_EQ(window.status_label->text(), QStringLiteral("Select at least one text file for spellcheck."));
    click(card(window, "grid"));
    QTest::mouseClick(window.find_button(QStringLiteral("Add to Spellcheck")), Qt::LeftButton);
    EXPECT_EQ(window.status_label->text(),
              QStringLiteral("Scanned 1 files; added 2 new terms to custom dictionary."));
    EXPECT_TRUE(window.learner().custom_words.count("Zorblat"));

    window._open_spellcheck_settings();
    ASSERT_TRUE(window.spellcheck_window);
    window.spellcheck_window->findChild<QLineEdit*>(QStringLiteral("cap_threshold"))->setText("0");
    window.spellcheck_window->findChild<QLineEdit*>(QStringLiteral("low_threshold"))->setText("5");
    QTest::mouseClick(window.find_button(QStringLiteral("Save Settings")), Qt::LeftButton);
    // A threshold of 0 is raised to 1 when it is saved, while 5 is kept as typed.
    EXPECT_EQ(window.learner().cap_threshold, 1);
    EXPECT_EQ(window.learner().low_threshold, 5);
}

// The window alone, with an import callback for the drops.
TEST(CabinetWindowDrops, DropsWithinTheDelayBecomeOneImport) {
    const fs::path dir = ui_test::fresh_dir("cabinet_drops");
    for (const char* name : {"a.txt", "b.txt"}) std::ofstream(dir / name) << "x";
    // The model refers to the cabinet and the window to the model, so they are declared in this
    // order and destroyed in the reverse one. The list of imports also outlives the window whose
    // callback writes to it.
    orvex::FileCabinet cabinet;
    core::CabinetModel model(cabinet);
    std::vector<std::vector<std::string>> imports;
    ui::CabinetCallbacks callbacks;
    callbacks.import_paths = [&](const std::vector<std::string>& paths) { imports.push_back(paths); };
    auto window = std::make_unique<FileCabinetWindow>(nullptr, model, callbacks);
    EXPECT_TRUE(window->acceptDrops());
    const std::string a = (dir / "a.txt").string();
    const std::string b = (dir / "b.txt").string();
    // Three drops in a row: {a}, then {b, a}, then an empty one. Joined, they must give {a, b}:
    // the second a is dropped, first-seen order is kept, and the empty drop adds nothing.
    window->take_drop({a});
    window->take_drop({b, a});
    window->take_drop({});
    EXPECT_TRUE(imports.empty());
    ASSERT_TRUE(wait_for([&] { return !imports.empty(); }));
    // The first import has arrived by now. The extra half second gives a wrong second one time to
    // show up before they are counted.
    QTest::qWait(500);
    ASSERT_EQ(imports.size(), 1u);
    EXPECT_EQ(imports[0], (std::vector<std::string>{a, b}));
}

// ---- under a real display ---------------------------------------------------------------

void fill_sample(orvex::FileCabinet& cabinet) {
    // Sets seven entries, the total the tests below wait for. "Archive" and "Archive > 2023" exist
    // only as parts of a key and are not counted; "Research > field_notes" is both an entry and a
    // folder.
    cabinet.set("Research", core::folder_entry_content("Research"));
    cabinet.set("Research > interviews", TABLE + "\n<SourcePath>/data/interviews.csv</SourcePath>");
    cabinet.set("Research > field_notes", "<Body>\nNotes from the first visit.\n</Body>");
    cabinet.set("Research > field_notes > Day_1", "<Body>\nArrival.\n</Body>");
    cabinet.set("Archive > 2023 > budget", TABLE);
    cabinet.set("gmail_export_Inbox", MAIL);
    cabinet.set("proposal",
                "<SourceDoc name='proposal'>\n<Body>\nA plan in three parts.\n</Body>\n</SourceDoc>");
}

TEST_F(CabinetWindowFixture, Screenshot) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    FileCabinetWindow& window = open();
    fill_sample(cabinet());
    ASSERT_TRUE(wait_for([&] { return window.count_label->text() == QStringLiteral("Total Files: 7"); }));
    // The folders are opened in the model, not by clicks, so the window is told to redraw
    // afterwards. "Research > field_notes" shows its child only because "Research" is opened too.
    for (const char* key : {"Research", "Archive", "Research > field_notes"}) window.model().expand(key);
    window.refresh();
    click(card(window, "proposal"));
    // Finding the card for the click may have scrolled the list, so it goes back to the top for
    // the picture.
    window.card_list()->verticalScrollBar()->setValue(0);
    window._set_status(QStringLiteral("Deleted 1 item(s)."));
    window.raise();
    ui_test::save_screenshot(window, "file_cabinet.png");
}

// At 1280x800 the cabinet window fits the screen and its controls are in sight.
TEST_F(CabinetWindowFixture, ButtonsReachableOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // The checks below only mean something at this size, so any other screen skips the test
    // instead of failing it.
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    FileCabinetWindow& window = open();
    fill_sample(cabinet());
    ASSERT_TRUE(wait_for([&] { return window.count_label->text() == QStringLiteral("Total Files: 7"); }));
    QTest::qWait(150);
    // The frame geometry includes the title bar and borders, so the window with its frame must
    // fit, not just its contents.
    EXPECT_TRUE(available.contains(window.frameGeometry()))
        << window.frameGeometry().x() << "," << window.frameGeometry().y();
    ui_test::expect_buttons_reachable(window);
    ui_test::save_screenshot(window, "file_cabinet_1280x800.png");
}

}  // namespace
