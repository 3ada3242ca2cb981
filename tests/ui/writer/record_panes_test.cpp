/*
 * Tests the comment and research panes of the writer inside a bare host window. The fixture builds
 * two slots around a text editor, and make() joins a record book on a fresh file, hooks that write
 * into the fixture's fields, and the panes under test. A test then files results or clicks buttons
 * on the cards, and compares what must agree: the widgets in the pane, the records in the book
 * and, in some tests, the JSON file on disk. Since make() creates the book and the panes, it has
 * to run before cards() is used.
 */
#include "ui/writer/record_panes.h"

#include "fakes/test_files.h"
#include "ui/ui_test_support.h"
#include "ui/writer/note_detail_window.h"

#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using core::writer::NoteKind;
using ui_test::wait_for;

// The panes between two slots of a bare host, with hooks that record what
// the writer window would do.
class RecordPanesFixture : public ::testing::Test {
  protected:
    // The slots and the editor are children of the host, so the fixture keeps plain pointers to
    // the slots and resetting the host frees them. Stretch 1 gives the spare width to the editor.
    void SetUp() override {
        dir = ui_test::fresh_dir("record_panes");
        host = std::make_unique<QWidget>();
        host->resize(1280, 700);
        auto* row = new QHBoxLayout(host.get());
        left = new QWidget(host.get());
        right = new QWidget(host.get());
        row->addWidget(left);
        row->addWidget(new QPlainTextEdit(host.get()), 1);
        row->addWidget(right);
    }
    // The panes go first, while the slots and the detail owner their hooks point to still exist.
    // Windows a test left open are deleted next, so that the next test does not find them in the
    // list of active windows.
    void TearDown() override {
        panes.reset();
        for (auto* w : ui::OrvexWindow::_active_windows()) delete w;
        host.reset();
    }

    // The book is shared between the fixture and the panes, so a test can read or change records
    // directly and see what the panes make of them. The hooks capture this fixture, which
    // therefore has to outlive the panes.
    ui::WriterRecordPanes& make(ui::RecordPaneSettings settings = {}) {
        ui::RecordPaneHooks hooks;
        hooks.left_slot = left;
        hooks.right_slot = right;
        hooks.detail_owner = host.get();
        // The record is cut down to its snippet, which is enough to tell which card asked. The
        // flag separates a request to show the span (true) from one to take the highlight away
        // (false).
        hooks.highlight = [this](NoteKind kind, const core::writer::NoteRecord& record, bool show) {
            highlights.push_back({kind, record.snippet, show});
        };
        hooks.set_status = [this](const std::string& text) { statuses.push_back(text); };
        hooks.save_setting = [this](const std::string& key, const support::json& value) {
            saved[key] = value;
        };
        hooks.clear_pending_span = [this] { ++pending_cleared; };
        book = std::make_shared<core::writer::WriterRecordBook>((dir / "live_writer_history.json").string(),
                                                                "doc");
        panes = std::make_unique<ui::WriterRecordPanes>(book, hooks, settings);
        host->show();
        return *panes;
    }

    // Gives an empty list when the pane is not built, as after hiding and swapping, so emptiness
    // alone does not prove that the records are gone. Tests ask again after a change instead of
    // keeping old pointers, because cards may be replaced. The name picks active cards or, with
    // "archived_card", the archived ones.
    std::vector<QWidget*> cards(NoteKind kind, const char* name = "note_card") {
        std::vector<QWidget*> out;
        ui::NotePane* pane = panes->pane(kind);
        if (!pane || !pane->cards_widget()) return out;
        for (auto* w : pane->cards_widget()->findChildren<QWidget*>(QString::fromLatin1(name)))
            out.push_back(w);
        return out;
    }
    static QStringList texts_of(QWidget* card) {
        QStringList out;
        for (auto* label : card->findChildren<QLabel*>()) out << label->text();
        return out;
    }
    // Matches the whole label and returns null when there is none, which the tests also use to
    // prove that a button is absent. Searching for the abstract base finds push buttons and tool
    // buttons alike.
    static QAbstractButton* button_of(QWidget* card, const QString& label) {
        for (auto* b : card->findChildren<QAbstractButton*>())
            if (b->text() == label) return b;
        return nullptr;
    }

    struct Highlight {
        NoteKind kind;
        std::string snippet;
        bool show;
    };
    std::filesystem::path dir;
    std::unique_ptr<QWidget> host;
    QWidget* left = nullptr;
    QWidget* right = nullptr;
    std::shared_ptr<core::writer::WriterRecordBook> book;
    std::unique_ptr<ui::WriterRecordPanes> panes;
    std::vector<Highlight> highlights;
    std::vector<std::string> statuses;
    // Holds the last value saved under each key. A key that was never saved is missing, so an
    // empty map proves that no setting was written.
    std::map<std::string, support::json> saved;
    int pending_cleared = 0;
};

// Files three results into panes that start hidden and checks the route of each: pane shown, slot,
// card order, buttons and file.
TEST_F(RecordPanesFixture, AFiledResultOpensItsHiddenPaneWithTheNewCardOnTop) {
    auto& p = make();
    p.add_critique_feedback("Tone", "first words", "1.0", "1.5", "too flat");
    p.add_critique_feedback("", "second words", "2.0", "2.6", "");
    p.add_research_result("", "", std::nullopt, std::nullopt, "found it");

    EXPECT_TRUE(p.pane_visible(NoteKind::Comment));
    EXPECT_TRUE(p.pane_visible(NoteKind::Research));
    EXPECT_TRUE(saved.empty()) << "filing does not save the visibility";
    EXPECT_EQ(p.pane(NoteKind::Comment)->parentWidget(), left);
    EXPECT_EQ(p.pane(NoteKind::Research)->parentWidget(), right);
    // One clearing for each of the three filed results, and likewise one highlight request with
    // show false, so filing removes marks and adds none.
    EXPECT_EQ(pending_cleared, 3);
    ASSERT_EQ(highlights.size(), 3u);
    EXPECT_EQ(highlights[1].snippet, "second words");
    EXPECT_FALSE(highlights[1].show);

    auto comments = cards(NoteKind::Comment);
    ASSERT_EQ(comments.size(), 2u);
    // Newest first, with the default action and the empty texts.
    const QStringList top = texts_of(comments[0]);
    EXPECT_TRUE(top.contains(QStringLiteral("Critique")));
    EXPECT_TRUE(top.contains(QStringLiteral("\"second words\"")));
    EXPECT_TRUE(top.contains(QStringLiteral("(no feedback)")));
    EXPECT_NE(button_of(comments[0], QStringLiteral("📥")), nullptr);
    EXPECT_NE(button_of(comments[0], QStringLiteral("Show in document")), nullptr);
    auto research = cards(NoteKind::Research);
    ASSERT_EQ(research.size(), 1u);
    EXPECT_TRUE(texts_of(research[0]).contains(QStringLiteral("\"(no text)\"")));
    EXPECT_EQ(button_of(research[0], QStringLiteral("Show in document")), nullptr) << "no positions";
    EXPECT_EQ(button_of(research[0], QStringLiteral("✕")), nullptr);

    // Index 1 is the older card, since the newest comes first. The click adds a fourth request
    // after the three from filing, this time with show true.
    QTest::mouseClick(button_of(comments[1], QStringLiteral("Show in document")), Qt::LeftButton);
    ASSERT_EQ(highlights.size(), 4u);
    EXPECT_EQ(highlights[3].snippet, "first words");
    EXPECT_TRUE(highlights[3].show);

    // The history file has all three.
    const auto file = testkit::read_json(dir / "live_writer_history.json");
    // "doc" is the key make() gave the book, so the records sit under it in the file.
    EXPECT_EQ(file["doc"]["critiques"].size(), 2u);
    EXPECT_EQ(file["doc"]["research"][0]["result"], "found it");
}

TEST_F(RecordPanesFixture, PanesKeepAHundredCardsAndTheArchiveTwoHundred) {
    // Entries are named by their number, which makes the dropped one visible: 101 filed with room
    // for 100 means that "0" is gone and "1" is at the front.
    auto& p = make();
    for (int i = 0; i < 101; ++i)
        p.add_critique_feedback(std::to_string(i), "", std::nullopt, std::nullopt, "x");
    for (int i = 0; i < 101; ++i)
        p.add_research_result(std::to_string(i), "", std::nullopt, std::nullopt, "x");
    EXPECT_EQ(cards(NoteKind::Comment).size(), 100u);
    EXPECT_EQ(cards(NoteKind::Research).size(), 100u);
    EXPECT_EQ(book->records().critiques.front().action, "1");
    EXPECT_EQ(book->records().research.front().action, "1");
    // The archive: 200 put aside through the records, one more through the card's button.
    for (int i = 0; i < 200; ++i) {
        // The note just added is the last one, so size() - 1 archives exactly that note, whatever
        // the list already holds.
        book->add_note(NoteKind::Comment, core::writer::NoteRecord{"a" + std::to_string(i), "", "", {}, {}});
        book->archive_comment(book->records().critiques.size() - 1);
    }
    p.add_critique_feedback("last", "", {}, {}, "x");
    QTest::mouseClick(button_of(cards(NoteKind::Comment)[0], QStringLiteral("📥")), Qt::LeftButton);
    // The click takes effect through the event loop, so the test waits for the record. The archive
    // then got 201 entries, "a0" to "a199" and "last", and keeps 200: "a0" fell out and "a1"
    // leads.
    ASSERT_TRUE(wait_for([&] { return book->records().critique_archive.back().action == "last"; }));
    EXPECT_EQ(book->records().critique_archive.size(), 200u);
    EXPECT_EQ(book->records().critique_archive.front().action, "a1");
    ASSERT_NE(p.pane(NoteKind::Comment)->archive_toggle(), nullptr);
    EXPECT_EQ(p.pane(NoteKind::Comment)->archive_toggle()->text(), QStringLiteral("Show (200)"));
}

// Follows one comment from the active list into the archive, through its compact card and detail
// window, to its deletion.
TEST_F(RecordPanesFixture, ArchivingShowsTheArchiveRowAndItsCardsDeleteAlone) {
    auto& p = make();
    p.add_critique_feedback("Only", "the snippet", "1.0", "1.3", "the feedback");
    auto comments = cards(NoteKind::Comment);
    ASSERT_EQ(comments.size(), 1u);
    QTest::mouseClick(button_of(comments[0], QStringLiteral("📥")), Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return cards(NoteKind::Comment).empty(); }));
    QToolButton* toggle = p.pane(NoteKind::Comment)->archive_toggle();
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->text(), QStringLiteral("Show (1)"));
    // Archived cards do not exist while the archive is folded. They appear after the toggle is
    // clicked, which also turns its label from "Show" to "Hide" with the same count.
    EXPECT_TRUE(cards(NoteKind::Comment, "archived_card").empty());
    QTest::mouseClick(toggle, Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return cards(NoteKind::Comment, "archived_card").size() == 1; }));
    EXPECT_EQ(p.pane(NoteKind::Comment)->archive_toggle()->text(), QStringLiteral("Hide (1)"));
    QWidget* archived = cards(NoteKind::Comment, "archived_card")[0];
    EXPECT_TRUE(texts_of(archived).contains(QStringLiteral("Only (archived)")));
    EXPECT_EQ(button_of(archived, QStringLiteral("View full")), nullptr);

    // A click on the compact card opens the archived detail window.
    QTest::mouseClick(archived, Qt::LeftButton, {}, QPoint(archived->width() - 3, archived->height() - 3));
    ASSERT_FALSE(ui::OrvexWindow::_active_windows().empty());
    EXPECT_EQ(ui::OrvexWindow::_active_windows().back()->windowTitle(),
              QStringLiteral("Comment (archived) — Only"));

    // This second comment stays active, so the deletion below can be seen to take the archived
    // entry and leave the active list with one.
    p.add_critique_feedback("Second", "", {}, {}, "");
    QTest::mouseClick(button_of(cards(NoteKind::Comment, "archived_card")[0], QStringLiteral("✕")),
                      Qt::LeftButton);
    ASSERT_TRUE(wait_for([&] { return book->records().critique_archive.empty(); }));
    EXPECT_EQ(book->records().critiques.size(), 1u);
    // The toggle exists only while something is archived, so callers must expect null from
    // archive_toggle().
    EXPECT_EQ(p.pane(NoteKind::Comment)->archive_toggle(), nullptr);
    EXPECT_EQ(testkit::read_json(dir / "live_writer_history.json")["doc"]["critique_archive"].size(), 0u);
}

TEST_F(RecordPanesFixture, CopyAndTheCardMenu) {
    auto& p = make();
    // Long enough that a card showing a shortened text would be caught: the copy has to return all
    // 1000 characters.
    const std::string long_text(1000, 'f');
    p.add_critique_feedback("Tone", "snip", "1.0", "1.2", long_text);
    p.add_research_result("Facts", "claim", "1.0", "1.2", "true");
    QTest::mouseClick(button_of(cards(NoteKind::Comment)[0], QStringLiteral("Copy")), Qt::LeftButton);
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), long_text);

    QWidget* card = cards(NoteKind::Research)[0];
    QTest::mouseClick(card, Qt::RightButton, {}, QPoint(card->width() - 3, card->height() - 3));
    QMenu* menu = nullptr;
    ASSERT_TRUE(
        wait_for([&] { return (menu = p.pane(NoteKind::Research)->findChild<QMenu*>()) != nullptr; }));
    QStringList entries;
    // Separators become "-" so that positions in this list equal positions in the menu, which the
    // triggers below rely on: 0 copies the plain text, 3 deletes the entry.
    for (QAction* action : menu->actions())
        entries << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(entries, (QStringList{"Copy text", "Copy rich text", "-", "Delete research entry"}));
    menu->actions()[0]->trigger();
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("Facts\n\nSelection:\nclaim\n\nResult:\ntrue"));
    menu->actions()[3]->trigger();
    // Triggering an action from code does not dismiss a popup menu, so it is closed by hand.
    menu->close();
    ASSERT_TRUE(wait_for([&] { return cards(NoteKind::Research).empty(); }));
    EXPECT_TRUE(book->records().research.empty());
}

TEST_F(RecordPanesFixture, TogglingAndSwappingMoveThePanesAndSaveTheSettings) {
    // The values are given by position: both panes visible, not swapped, zoom 1.0. Starting
    // unswapped is what makes the first swap put research on the left.
    auto& p = make(ui::RecordPaneSettings{true, true, false, 1.0});
    p.add_critique_feedback("C", "", {}, {}, "");
    p.add_research_result("R", "", {}, {}, "");
    p.swap_panes();
    EXPECT_EQ(statuses.back(), "Research left, Comments right.");
    EXPECT_EQ(saved["panes_swapped"], true);
    EXPECT_EQ(p.pane(NoteKind::Comment)->parentWidget(), right);
    EXPECT_EQ(p.pane(NoteKind::Research)->parentWidget(), left);
    EXPECT_EQ(cards(NoteKind::Comment).size(), 1u);
    EXPECT_EQ(cards(NoteKind::Research).size(), 1u);

    p.toggle_pane(NoteKind::Research);
    EXPECT_EQ(saved["research_pane_visible"], false);
    // Swapping back while research is hidden changes its future place without building it. It has
    // no widget until the toggle below, which then puts it in the right slot and fills it from the
    // book.
    p.swap_panes();
    EXPECT_EQ(statuses.back(), "Comments left, Research right.");
    EXPECT_EQ(p.pane(NoteKind::Research), nullptr) << "a hidden pane is built at its next show";
    // The pane's own "Hide".
    QTest::mouseClick(ui::find_button(*p.pane(NoteKind::Comment), QStringLiteral("Hide")), Qt::LeftButton);
    EXPECT_EQ(saved["critique_pane_visible"], false);
    EXPECT_FALSE(p.pane_visible(NoteKind::Comment));
    p.toggle_pane(NoteKind::Research);
    EXPECT_EQ(p.pane(NoteKind::Research)->parentWidget(), right);
    EXPECT_EQ(cards(NoteKind::Research).size(), 1u);
}

TEST_F(RecordPanesFixture, DetailWindowsShareTheirZoom) {
    auto& p = make(ui::RecordPaneSettings{false, false, false, 1.6});
    p.add_research_result("Facts", "", {}, {}, "");
    ui::NoteDetailWindow* first = p.open_detail(NoteKind::Research, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->windowTitle(), QStringLiteral("Research — Facts"));
    EXPECT_EQ(first->selection_box()->toPlainText(), QStringLiteral("(no selection text)"));
    EXPECT_EQ(first->text_box()->toPlainText(), QStringLiteral("(no result)"));
    // The expected sizes are ten times the zoom with the fraction dropped: 1.6 gives 16, 1.55
    // gives 15 and 0.7 gives 7.
    EXPECT_EQ(first->text_box()->font().pointSize(), 16);
    EXPECT_EQ(first->zoom_label()->text(), QStringLiteral("160%"));

    // The event goes to the viewport because that is where a text area receives its wheel input. A
    // delta of 120 is one notch, and sendEvent returns after delivery, so the zoom can be read at
    // once.
    auto ctrl_wheel = [](QWidget* target, int delta) {
        QWheelEvent event(QPointF(5, 5), target->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(target, &event);
    };
    ctrl_wheel(first->text_box()->viewport(), 120);
    // 1.6 is the upper end, so a notch up changes nothing, while a notch down takes off 0.05.
    EXPECT_DOUBLE_EQ(first->zoom(), 1.6);
    ctrl_wheel(first->selection_box()->viewport(), -120);
    EXPECT_NEAR(first->zoom(), 1.55, 1e-9);
    EXPECT_EQ(first->text_box()->font().pointSize(), 15);
    first->zoom_slider()->setValue(0);
    EXPECT_EQ(first->zoom_label()->text(), QStringLiteral("70%"));
    EXPECT_NEAR(saved["detail_zoom"].get<double>(), 0.7, 1e-9);

    ui::NoteDetailWindow* second = p.open_detail(NoteKind::Research, 0);
    // The new window opens with the zoom last set in the first one, not with the 1.6 from the
    // settings.
    EXPECT_NEAR(second->zoom(), 0.7, 1e-9);
    EXPECT_EQ(second->text_box()->font().pointSize(), 7);
    // There is one research record, so index 1 is past the end and gives null instead of a window.
    EXPECT_EQ(p.open_detail(NoteKind::Research, 1), nullptr);
}

}  // namespace
