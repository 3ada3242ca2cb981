/*
 * Drives a live writer window with synthetic keys, clicks and menus, then checks its outline,
 * colours, undo history, find bar and entity highlighting. The fixture points the configuration at
 * a fresh directory, puts an entry into the cabinet and opens a window on it, so the window has to
 * be opened after the entry is stored. Expected positions are offsets into the shown text, without
 * the SourceFile lines around it. Results that arrive by timer or through the window system are
 * polled with wait_for, while the others are checked straight after the event. One plain test
 * leaves the window out and compares the range bookkeeping with real text cursors.
 */
#include "core/network/entity_network_store.h"
#include "core/settings/config.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/moving_ranges.h"
#include "core/writer/task_templates.h"
#include "fakes/scripted_prompter.h"
#include "fakes/zip_builder.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/fs.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"
#include "ui/writer/live_writer_window.h"
#include "ui/writer/record_panes.h"
#include "ui/writer/writer_aid_widgets.h"
#include "ui/writer/writer_window_support.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTextLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

namespace {

namespace fs = std::filesystem;
using ui::LiveWriterWindow;
using ui_test::wait_for;

// A word-processor package with (style id, text) paragraphs.
std::string docx(const std::vector<std::pair<std::string, std::string>>& paragraphs) {
    const std::string w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
    // The texts go into the XML as they are, without escaping, so callers must pass text free of
    // markup characters such as & and <.
    std::string body;
    for (const auto& [style, text] : paragraphs) {
        body += "<w:p>";
        // A paragraph with an empty style id gets no properties at all, which makes it body text
        // in the default style.
        if (!style.empty()) body += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
        // The preserve attribute keeps spaces at either end of a run, which XML readers of this
        // format may otherwise drop.
        body += "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
    }
    // Paragraphs refer to a style by its id, while the heading level is told by the style's name,
    // so both are written: id "Heading1" carries the name "heading 1".
    auto style = [](const std::string& id, const std::string& name) {
        return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name +
               "\"/></w:style>";
    };
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
    // A reader finds the parts by following relationships: the package's own points to
    // word/document.xml, and that document's points to styles.xml. Without the second one the
    // style ids in the body would have no definitions.
    return testkit::stored_zip({
        {"[Content_Types].xml",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default Extension=\"rels\" "
         "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
         "Extension=\"xml\" "
         "ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "</Types>"},
        {"_rels/.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"" +
             rel + "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
        {"word/_rels/document.xml.rels",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
         "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Id=\"rId1\" "
         "Type=\"" +
             rel + "styles\" Target=\"styles.xml\"/></Relationships>"},
        {"word/styles.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:styles xmlns:w=\"" + w + "\">" +
                                style("Title", "Title") + style("Heading1", "heading 1") +
                                style("Heading2", "heading 2") + "</w:styles>"},
        {"word/document.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document xmlns:w=\"" + w +
                                  "\"><w:body>" + body + "</w:body></w:document>"},
    });
}

// The body: "Quarterly Report\nOverview\nSales rose in spring.\nCosts held steady.\nOutlook\nMore growth
// ahead."
const std::vector<std::pair<std::string, std::string>> REPORT_PARAGRAPHS{
    {"Title", "Quarterly Report"}, {"Heading1", "Overview"}, {"", "Sales rose in spring."},
    {"", "Costs held steady."},    {"Heading2", "Outlook"},  {"", "More growth ahead."}};

// Offsets used by the tests, counted from the first "one": the three "one" start at 0, 8 and 16,
// "Two" at 4 and "tWO" at 12. The second line starts at 20, so "bold" covers 22 to 26 and "it"
// covers 34 to 36.
const std::string NOTES = "<SourceFile name='notes'>\none Two one tWO one\n**bold** and *it*\n</SourceFile>";

// Owns one application per test, created on the first open_writer call. The windows it returns
// belong to that application, so references to them hold only until TearDown resets it.
class LiveWriterAidsFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("live_writer_aids");
        // The data directory has to be set before clean() runs, since the files to delete are
        // looked up below it.
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        clean();
    }
    void TearDown() override {
        // The application holds a reference to the services, so it goes first. The files are
        // deleted while the configured directory is still known, and the configuration is reset
        // last.
        app.reset();
        services.reset();
        clean();
        config::reset_for_tests();
    }
    // Removes the saved writer settings, the task templates and the entity networks, so that no
    // test starts with what another one stored. Removing a file that does not exist is no error
    // here.
    void clean() {
        for (const char* name :
             {core::writer::LIVE_WRITER_SETTINGS_FILE, core::writer::LIVE_WRITER_TEMPLATES_FILE})
            fs::remove(fs::path(config::DATA_DIR()) / name);
        fs::remove(core::ENTITY_NETWORKS_PATH());
    }

    void open_app() {
        // The services keep working with the scripted prompter given here by address, so it must
        // outlive them. The order of the members below sees to that.
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
    }
    // The entry of a word-processor file, loaded as an import loads it.
    std::string report_entry() {
        const fs::path path = dir / "report.docx";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // loader below reads a complete file.
        std::ofstream(path, std::ios::binary) << docx(REPORT_PARAGRAPHS);
        const auto content = orvex::UniversalLoader::parse_file(path.string());
        // A fatal assertion can't be used in a function that returns a value, so a failed load is
        // recorded here and an empty entry is returned in place of reading a missing element.
        EXPECT_EQ(content.size(), 1u);
        return content.empty() ? std::string() : content[0].second;
    }
    // Stores the entry under the key and opens a window on it, starting the application if the
    // test has none yet. The returned window is activated and its text area focused, because
    // shortcuts and typed keys depend on both.
    LiveWriterWindow& open_writer(const std::string& key, const std::string& entry) {
        if (!app) open_app();
        // The window reads its text from the cabinet, so the entry must be there before it opens.
        services->cabinet().set(key, entry);
        LiveWriterWindow& window = ui_test::open_writer(*app, key);
        window.activateWindow();
        window.txt->setFocus();
        return window;
    }
    // Places the cursor at a position, or selects from anchor to that position when an anchor is
    // given. The cursor's own end is always at the first argument, so passing a later anchor gives
    // a backward selection.
    static void put_cursor(LiveWriterWindow& w, int at, int anchor = -1) {
        QTextCursor cursor = w.txt->textCursor();
        cursor.setPosition(anchor < 0 ? at : anchor);
        if (anchor >= 0) cursor.setPosition(at, QTextCursor::KeepAnchor);
        w.txt->setTextCursor(cursor);
    }
    // Gives the offset in UTF-16 units, the same unit that text cursors and tag ranges use, or -1
    // when the text is absent. Only the first occurrence is found, so callers pass enough text to
    // make it the right one.
    static int find(LiveWriterWindow& w, const char* part) {
        return static_cast<int>(w.txt->toPlainText().indexOf(QString::fromUtf8(part)));
    }
    static std::string selected(LiveWriterWindow& w) {
        // Qt returns a line break inside a selection as a paragraph separator character and not as
        // a newline, so comparisons with "\n" work only for selections within one line.
        return w.txt->textCursor().selectedText().toStdString();
    }
    // Presses a button found by its label. A missing or disabled button ends this helper with a
    // failure, but the calling test goes on.
    static void click(LiveWriterWindow& w, const char* label) {
        QPushButton* button = ui_test::writer_button(w, QString::fromUtf8(label));
        ASSERT_NE(button, nullptr) << label;
        ASSERT_TRUE(button->isEnabled()) << label;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // Picks an entry of the context menu's "Assign Structure Level".
    static void assign_from_menu(LiveWriterWindow& w, const char* entry) {
        // The menu is built but never shown: its actions are triggered directly, so the effect is
        // there when this helper returns. The caller of build_context_menu owns the menu, and the
        // smart pointer deletes it on each way out.
        std::unique_ptr<QMenu> menu(w.build_context_menu());
        for (QAction* action : menu->actions()) {
            if (action->text() != QStringLiteral("Assign Structure Level")) continue;
            ASSERT_TRUE(action->isEnabled());
            for (QAction* level : action->menu()->actions())
                if (level->text() == QString::fromUtf8(entry)) {
                    ASSERT_TRUE(level->isEnabled());
                    level->trigger();
                    return;
                }
        }
        FAIL() << "no entry " << entry;
    }
    // Gives the outline's lines from top to bottom. The result is empty both without a pane and
    // with a pane that has no lines, so tests that care about the difference look at the pane
    // itself.
    static std::vector<std::string> outline(LiveWriterWindow& w) {
        std::vector<std::string> out;
        if (!w.structure().outline_pane()) return out;
        for (QLabel* line : w.structure().outline_pane()->line_labels())
            out.push_back(line->text().toStdString());
        return out;
    }
    static std::string status(LiveWriterWindow& w) { return w.status_lbl->text().toStdString(); }
    // The texts a tag covers, range by range.
    static QStringList tagged(LiveWriterWindow& w, const std::string& tag) {
        QStringList out;
        const QString all = w.txt->toPlainText();
        for (auto [from, to] : w.editor().tag_ranges(tag)) out << all.mid(from, to - from);
        return out;
    }
    // The texts the blocks' layouts draw with a format property set, range by range.
    static QStringList drawn(LiveWriterWindow& w, int property) {
        QStringList out;
        for (QTextBlock block = w.txt->document()->begin(); block.isValid(); block = block.next())
            for (const auto& range : block.layout()->formats())
                if (range.format.hasProperty(property)) out << block.text().mid(range.start, range.length);
        return out;
    }
    void write_networks(const std::string& text) {
        // Opening the stream this way replaces any earlier content, so a test can call this
        // several times to switch between broken, empty and filled files.
        std::ofstream(core::ENTITY_NETWORKS_PATH(), std::ios::binary) << text;
    }

    // Members are destroyed in reverse order: the application before the services it refers to,
    // and the services before the prompter they were given.
    fs::path dir;
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

// ---- structure mode -------------------------------------------------------------------------

TEST_F(LiveWriterAidsFixture, WordDocumentShowsItsOutlineAndHintsAndFollowsEdits) {
    LiveWriterWindow& w = open_writer("report", report_entry());
    ASSERT_TRUE(w.structure().flag());
    ASSERT_NE(w.structure().outline_pane(), nullptr);
    EXPECT_EQ(w.structure().outline_pane()->parentWidget(), w.comments_slot());
    // The outline holds the title and the two headings, while the three body paragraphs have no
    // line in it.
    EXPECT_EQ(outline(w), (std::vector<std::string>{"Quarterly Report", "Overview", "Outlook"}));
    // The hints come 50 ms after the opening: headings in their colours, body text white.
    ASSERT_TRUE(wait_for([&] { return !w.editor().tag_ranges("struct_heading_2").empty(); }));
    // "Quarterly Report" has 16 characters and stands first, hence 0 to 16. The end of a range is
    // exclusive, and the line break is not coloured.
    EXPECT_EQ(w.editor().tag_ranges("struct_heading_0"), (std::vector<std::pair<int, int>>{{0, 16}}));
    EXPECT_EQ(w.editor().tag_ranges("struct_normal").size(), 3u);

    // Text typed above a heading: its outline line selects the heading where it is now.
    put_cursor(w, find(w, "Costs"));
    QTest::keyClicks(w.txt, QStringLiteral("Prices fell. "));
    // The third line is "Outlook". The 13 typed characters moved the heading down, so a position
    // remembered from the opening would select the wrong text.
    QTest::mouseClick(w.structure().outline_pane()->line_labels()[2], Qt::LeftButton);
    EXPECT_EQ(selected(w), "Outlook");
    // The jump also marks its target for a short while, as exactly one range.
    EXPECT_EQ(w.editor().tag_ranges(ui::TAG_RECENT_EDIT).size(), 1u);
    EXPECT_TRUE(
        wait_for([&] { return w.editor().tag_ranges(ui::TAG_RECENT_EDIT).empty(); }));  // the flash ends

    // Anchors of a span of the edited text are counted in the paragraphs as opened.
    const int at = find(w, "held");
    auto anchors = w.structure().anchors(at, at + 4);
    ASSERT_TRUE(anchors.anchor_node_ids);
    EXPECT_EQ(*anchors.anchor_node_ids, std::vector<std::string>{"p_3"});
    EXPECT_EQ(*anchors.local_offsets, (std::vector<std::pair<long long, long long>>{{6, 10}}));
    // Typed after the last paragraph: the last node, held to its length.
    w.txt->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.txt, QStringLiteral(" More."));
    const int end = w.txt->textCursor().position();
    anchors = w.structure().anchors(end - 5, end);
    EXPECT_EQ(*anchors.anchor_node_ids, std::vector<std::string>{"p_5"});
    EXPECT_EQ(*anchors.local_offsets, (std::vector<std::pair<long long, long long>>{{18, 18}}));
}

// Levels are assigned by paragraph and not by character: a bare cursor means its own line, and a
// partial selection means each paragraph it touches.
TEST_F(LiveWriterAidsFixture, AssignStructureLevelToTheLineOrTheSelection) {
    LiveWriterWindow& w = open_writer("report", report_entry());
    // The cursor on a line, nothing selected: that paragraph.
    put_cursor(w, find(w, "rose"));
    assign_from_menu(w, "Header 2");
    EXPECT_EQ(status(w), "Assigned Header 2 to 1 structural node(s): \"Sales rose in spring.\"");
    // The new level and the matching style name are kept in the structure itself, so the outline
    // and the colours can be derived from it. Index 2 is the first body paragraph, after the title
    // and one heading.
    EXPECT_EQ(w.structure().structure()[2].level, 2);
    EXPECT_EQ(w.structure().structure()[2].style_name, "Heading 2");
    EXPECT_EQ(outline(w),
              (std::vector<std::string>{"Quarterly Report", "Overview", "Sales rose in spring.", "Outlook"}));
    EXPECT_TRUE(w.modified());
    // Two paragraphs are now at level 2: the one just assigned and "Outlook", which was so from
    // the start.
    EXPECT_EQ(w.editor().tag_ranges("struct_heading_2").size(), 2u);

    // A selection across three paragraphs changes all three.
    put_cursor(w, find(w, "Outlook") + 3, find(w, "spring"));
    assign_from_menu(w, "Normal Text");
    EXPECT_EQ(status(w),
              "Assigned Normal Text to 3 structural node(s): \"Sales rose in spring.\" \u2026 \"Outlook\"");
    EXPECT_EQ(outline(w), (std::vector<std::string>{"Quarterly Report", "Overview"}));
    EXPECT_EQ(w.structure().structure()[4].style_name, "Normal");

    // Undo rebuilds the text: the colours are drawn again over it.
    w._push_undo();
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.editor().tag_ranges("struct_heading_0"), (std::vector<std::pair<int, int>>{{0, 16}}));
    // The title is assigned the level it already has. The range must come out once, neither
    // doubled nor missing.
    put_cursor(w, 2);
    assign_from_menu(w, "Title / Subtitle");
    EXPECT_EQ(w.editor().tag_ranges("struct_heading_0"), (std::vector<std::pair<int, int>>{{0, 16}}));
}

// Undo and redo put a whole text in place: every paragraph keeps the colour
// of its level, as when the document is opened again.
TEST_F(LiveWriterAidsFixture, StructureColoursFollowUndoAndRedo) {
    LiveWriterWindow& w = open_writer("report", report_entry());
    ASSERT_TRUE(wait_for([&] { return !w.editor().tag_ranges("struct_heading_2").empty(); }));
    // Body text must stay last in this list: the loop at the end of the test leaves out the last
    // tag and treats it separately.
    const std::vector<std::string> tags{"struct_heading_0", "struct_heading_1", "struct_heading_2",
                                        "struct_normal"};
    // Collects the ranges of the four tags in the order of the list, so that a single comparison
    // covers the complete colouring.
    auto colours_now = [&] {
        std::vector<std::vector<std::pair<int, int>>> out;
        for (const std::string& tag : tags) out.push_back(w.editor().tag_ranges(tag.c_str()));
        return out;
    };
    const auto opened = colours_now();

    // Text typed at the end, then undone and redone.
    w.txt->setFocus();
    w.txt->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.txt, QStringLiteral(" Soon."));
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_FALSE(w.txt->toPlainText().endsWith(QStringLiteral("Soon.")));
    // Undo takes away the typed text, so ranges of every listed tag must equal those of the
    // opening, the last paragraph's included.
    EXPECT_EQ(colours_now(), opened);
    QTest::keyClick(w.txt, Qt::Key_Y, Qt::ControlModifier);
    ASSERT_TRUE(w.txt->toPlainText().endsWith(QStringLiteral("Soon.")));
    // The headings stand before the typed text: where they were at the opening.
    const auto redone = colours_now();
    // The text was typed at the very end, so no heading moved and the heading ranges must match
    // exactly. The last body paragraph now holds more text, so for body text only the number of
    // ranges is compared.
    for (size_t i = 0; i + 1 < tags.size(); ++i) EXPECT_EQ(redone[i], opened[i]) << tags[i];
    EXPECT_EQ(redone.back().size(), opened.back().size()) << "every body paragraph keeps its colour";
}

// After a Find the user clicks elsewhere and uses the context menu: the menu's
// work acts where the cursor is, and the cursor stays there after it closes.
TEST_F(LiveWriterAidsFixture, TheContextMenuActsAtTheClickedLineAndLeavesTheCursorThere) {
    LiveWriterWindow& w = open_writer("report", report_entry());
    ASSERT_TRUE(wait_for([&] { return w.txt->hasFocus(); }));
    QTest::keyClick(w.txt, Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(w.find().bar(), nullptr);
    QTest::keyClicks(w.find().bar()->entry(), QStringLiteral("Overview"));
    QTest::keyClick(w.find().bar()->entry(), Qt::Key_Return);
    // The match is now a selection in the text area. If the menu used this selection, the level
    // would go to "Overview", which is what the rest of the test rules out.
    ASSERT_EQ(selected(w), "Overview");

    // A click on the body paragraph "Costs held steady.", then the menu by a right click there.
    auto point_at = [&](int position) {
        QTextCursor at(w.txt->document());
        at.setPosition(position);
        return w.txt->cursorRect(at).center();
    };
    const int costs = find(w, "held");
    QTest::mouseClick(w.txt->viewport(), Qt::LeftButton, {}, point_at(costs));
    // The click must have dropped the selection and put the cursor just before "held". The later
    // checks of the cursor's place build on this.
    ASSERT_EQ(w.txt->textCursor().position(), costs);
    // Imitates a complete right click: press, context menu event and release. The menu is then
    // picked up as the application's active popup, which may take a moment to appear, and null is
    // returned if it doesn't.
    auto open_menu = [&]() -> QMenu* {
        const QPoint at = point_at(costs);
        QTest::mousePress(w.txt->viewport(), Qt::RightButton, {}, at);
        QContextMenuEvent right_click(QContextMenuEvent::Mouse, at, w.txt->viewport()->mapToGlobal(at));
        QApplication::sendEvent(w.txt->viewport(), &right_click);
        QTest::mouseRelease(w.txt->viewport(), Qt::RightButton, {}, at);
        QMenu* menu = nullptr;
        EXPECT_TRUE(wait_for(
            [&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) != nullptr; }));
        return menu;
    };
    auto entry = [](QMenu* menu, const QString& text) -> QAction* {
        for (QAction* action : menu->actions())
            if (action->text() == text) return action;
        return nullptr;
    };
    QMenu* menu = open_menu();
    ASSERT_NE(menu, nullptr);
    QAction* levels = entry(menu, QStringLiteral("Assign Structure Level"));
    ASSERT_NE(levels, nullptr);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(levels).center());
    QMenu* sub = levels->menu();
    // The geometry of the submenu's entries is only used once it is on the screen, since the click
    // below needs their final places.
    ASSERT_TRUE(wait_for([&] { return sub->isVisible(); }));
    QAction* header_3 = entry(sub, QStringLiteral("Header 3"));
    ASSERT_NE(header_3, nullptr);
    QTest::mouseClick(sub, Qt::LeftButton, {}, sub->actionGeometry(header_3).center());
    // Both the submenu and its parent must be gone before focus is checked, because an open popup
    // takes the keyboard input.
    ASSERT_TRUE(wait_for([&] { return QApplication::activePopupWidget() == nullptr; }));
    EXPECT_EQ(w.structure().structure()[3].level, 3) << "the clicked paragraph";
    EXPECT_EQ(w.structure().structure()[1].level, 1) << "the Find match keeps its level";
    EXPECT_EQ(status(w), "Assigned Header 3 to 1 structural node(s): \"Costs held steady.\"");
    ASSERT_TRUE(wait_for([&] { return w.txt->hasFocus(); }));
    EXPECT_EQ(w.txt->textCursor().position(), costs);

    // A menu closed with Escape: typing goes where the click put the cursor.
    menu = open_menu();
    ASSERT_NE(menu, nullptr);
    QTest::keyClick(menu, Qt::Key_Escape);
    ASSERT_TRUE(wait_for([&] { return QApplication::activePopupWidget() == nullptr && w.txt->hasFocus(); }));
    QTest::keyClicks(w.txt, QStringLiteral("XYZ"));
    // "Costs " has six characters, so the expected text starts six before the place of the click.
    // The letters went in exactly there, neither at the old match nor at the end.
    EXPECT_EQ(find(w, "Costs XYZheld steady."), costs - 6);
}

// The Comments pane shares its slot with the outline: its newest card is shown whole.
TEST_F(LiveWriterAidsFixture, ACommentBesideTheOutlineShowsItsWholeCard) {
    LiveWriterWindow& w = open_writer("report", report_entry());
    std::string feedback;
    // Eight sentences are long enough to wrap over several lines, which is what makes a card that
    // is too low show up.
    for (int i = 0; i < 8; ++i) feedback += "Sentence " + std::to_string(i) + " of the feedback. ";
    w._add_critique_feedback("Critique", "Sales rose in spring.", "3.0", "3.21", feedback);
    ui::NotePane* pane = ui_test::writer_part<ui::WriterRecordPanes>(w).pane(core::writer::NoteKind::Comment);
    ASSERT_NE(pane, nullptr);
    ASSERT_EQ(pane->parentWidget(), w.structure().outline_pane()->parentWidget()) << "one slot";
    auto* scroll = pane->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QWidget* card = pane->cards_widget()->findChild<QWidget*>(QStringLiteral("note_card"));
    ASSERT_NE(card, nullptr);
    ASSERT_TRUE(wait_for([&] { return card->isVisible(); }));
    QTest::qWait(50);  // the layouts settle
    // The card's bottom edge is measured within the scrolled widget. If the visible height reaches
    // at least that far, the whole card fits without scrolling.
    EXPECT_GE(scroll->viewport()->height(), card->geometry().bottom()) << "the card needs no scrolling";
    for (QLabel* label : card->findChildren<QLabel*>()) {
        SCOPED_TRACE(label->text().toStdString());
        // A wrapping label needs a height that depends on its width, so its real height is
        // compared with the one needed at the width it was given.
        EXPECT_GE(label->height(), label->heightForWidth(label->width())) << "its text is not cut";
    }
}

// A plain entry has no paragraph structure, so there is no outline, the anchors are left unset
// instead of being empty lists, and the menu does not offer the level entry at all.
TEST_F(LiveWriterAidsFixture, DocumentsWithoutStructureHaveNoneOfIt) {
    LiveWriterWindow& w = open_writer("notes", NOTES);
    EXPECT_FALSE(w.structure().flag());
    EXPECT_EQ(w.structure().outline_pane(), nullptr);
    const auto anchors = w.structure().anchors(0, 3);
    EXPECT_FALSE(anchors.anchor_node_ids);
    EXPECT_FALSE(anchors.local_offsets);
    std::unique_ptr<QMenu> menu(w.build_context_menu());
    for (QAction* action : menu->actions())
        EXPECT_NE(action->text(), QStringLiteral("Assign Structure Level"));
}

// ---- undo, redo, markdown ------------------------------------------------------------------------

TEST_F(LiveWriterAidsFixture, TypingUndoAndRedoByKeysAndButtons) {
    LiveWriterWindow& w = open_writer("notes", NOTES);
    double now = 1000;
    // The undo code reads this clock to tell quick typing from a pause, so the test decides when a
    // second has passed and does not depend on how fast the keys are sent.
    w.undo().clock = [&] { return now; };
    const std::string opened = w.text();
    EXPECT_EQ(w.editor().tag_ranges(ui::TAG_BOLD), (std::vector<std::pair<int, int>>{{22, 26}}));
    EXPECT_EQ(w.editor().tag_ranges(ui::TAG_ITALIC), (std::vector<std::pair<int, int>>{{34, 36}}));

    w.txt->moveCursor(QTextCursor::End);
    QTest::keyClicks(w.txt, QStringLiteral(" ab"));  // the first key takes a snapshot, the rest are quick
    now += 1;
    QTest::keyClicks(w.txt, QStringLiteral("cd"));  // a second later: one more
    // The two snapshots are the opened text, taken before the space, and the text ending in " ab",
    // taken before the "c". A snapshot holds the text before the key that caused it.
    EXPECT_EQ(w.undo_history().undo_stack().size(), 2u);
    const std::string typed = w.text();

    // Ctrl+V takes no snapshot; the next key does, with the pasted text in it.
    QApplication::clipboard()->setText(QStringLiteral(" *new*"));
    now += 1;
    QTest::keyClick(w.txt, Qt::Key_V, Qt::ControlModifier);
    // Pasting alone leaves the history as it was. The pasted text enters it with the next key that
    // takes a snapshot.
    EXPECT_EQ(w.undo_history().undo_stack().size(), 2u);
    const std::string pasted = w.text();
    EXPECT_EQ(pasted, typed + " *new*");
    QTest::keyClick(w.txt, Qt::Key_Shift);  // a modifier alone: none
    EXPECT_EQ(w.undo_history().undo_stack().size(), 2u);
    QTest::keyClicks(w.txt, QStringLiteral("!"));
    // The third snapshot is the text with " *new*" and without the "!", since it was taken before
    // that key took effect.
    EXPECT_EQ(w.undo_history().undo_stack().size(), 3u);
    // The markdown pass follows the key release.
    EXPECT_TRUE(wait_for([&] { return w.editor().tag_ranges(ui::TAG_ITALIC).size() == 2; }));

    // A tag set by hand, to see what becomes of other tags when undo puts a whole text in place.
    w.editor().tag_add(ui::TAG_FIND_HIGHLIGHT, 0, 3);
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.text(), pasted);
    EXPECT_TRUE(
        w.editor().tag_ranges(ui::TAG_FIND_HIGHLIGHT).empty());  // tags other than bold and italic are lost
    EXPECT_EQ(w.editor().tag_ranges(ui::TAG_BOLD).size(), 1u);
    click(w, "\u21A9 Undo");
    // The text ending in " abcd" never had a snapshot of its own, because Ctrl+V took none. Undo
    // therefore goes from the pasted text straight to the one ending in " ab", two characters
    // shorter than the typed one.
    EXPECT_EQ(w.text(), typed.substr(0, typed.size() - 2));
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.text(), opened);
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);  // nothing more to undo
    // With an empty stack the key leaves the text alone. The window still counts as modified, even
    // though the text equals the opened one again.
    EXPECT_EQ(w.text(), opened);
    EXPECT_TRUE(w.modified());

    QTest::keyClick(w.txt, Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(w.text(), typed.substr(0, typed.size() - 2));
    // Ctrl+Shift+Z is a second shortcut for redo, so the three redo steps here go by two different
    // keys and the button.
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(w.text(), pasted);
    click(w, "\u21AA Redo");
    EXPECT_EQ(w.text(), pasted + "!");
    // The cursor goes back to its place in the snapshot.
    EXPECT_EQ(w.txt->textCursor().position(), static_cast<int>(QString::fromStdString(pasted).size()) + 1);

    // A new snapshot after undos empties the redo stack.
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    // The undo just before left one text to redo. The new snapshot discards it, so the Redo button
    // has nothing to put back and the text stays as it is.
    w._push_undo();
    click(w, "\u21AA Redo");
    EXPECT_EQ(w.text(), pasted);
}

// A snapshot taken by a key holds the text as it reads then, whatever the
// edits since the last one: the text area's changes, wherever they lie, are
// all in it.
TEST_F(LiveWriterAidsFixture, EverySnapshotOfTypingHoldsTheWholeTextAsItReads) {
    // In this test edits made by paste pile up without a snapshot, and the next typed "x" must
    // record all of them at once. The steps build on each other: each one starts from the text the
    // previous one left.
    LiveWriterWindow& w = open_writer("notes", NOTES);
    double now = 1000;
    w.undo().clock = [&] { return now; };
    auto paste = [&](const QString& text) {
        QApplication::clipboard()->setText(text);
        QTest::keyClick(w.txt, Qt::Key_V, Qt::ControlModifier);
    };
    // Qt counts the closing paragraph separator as a character, so the last cursor position is one
    // less than the count.
    auto end = [&] { return w.txt->document()->characterCount() - 1; };
    struct Step {
        const char* what;
        std::function<void()> edit;
    };
    const Step steps[] = {
        {"letters of two and four bytes, and a pair of units, pasted",
         [&] {
             put_cursor(w, find(w, "Two"));
             // These three characters take 1, 1 and 2 units in the text area but 2, 3 and 4 bytes
             // in UTF-8. From here on an offset in the text area no longer equals the offset in
             // the UTF-8 text, so code that mixes the two gives a wrong snapshot.
             paste(QStringLiteral("\u00e9\u4e2d\U0001F600"));
         }},
        {"typed right after the pair", [&] { QTest::keyClicks(w.txt, QStringLiteral("q")); }},
        {"typed right before the pair",
         [&] {
             // Searching for the pair puts the cursor before its first unit. The pair has to stay
             // whole when text goes in beside it.
             put_cursor(w, find(w, "\U0001F600"));
             QTest::keyClicks(w.txt, QStringLiteral("r"));
         }},
        {"a no-break space pasted: read as a space",
         [&] {
             put_cursor(w, find(w, "tWO"));
             paste(QStringLiteral("a\u00a0b"));
         }},
        {"a line broken", [&] { QTest::keyClick(w.txt, Qt::Key_Return); }},
        {"two lines joined",
         [&] {
             put_cursor(w, find(w, "**bold"));
             QTest::keyClick(w.txt, Qt::Key_Backspace);
         }},
        {"far-apart edits between two keys",
         [&] {
             put_cursor(w, 0);
             // Two pastes at opposite ends with no snapshot between them: a record of only the
             // latest changed place would miss the first one.
             paste(QStringLiteral("<"));
             put_cursor(w, end());
             paste(QStringLiteral(">"));
         }},
        {"a selection over a line break replaced",
         [&] {
             put_cursor(w, find(w, "it*") + 1, find(w, "bold"));
             paste(QStringLiteral("Z"));
         }},
        {"undone, then edited",
         [&] {
             // Undo replaces the whole text, so anything remembered about the edits before it no
             // longer applies to the text that is edited next.
             QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
             put_cursor(w, end());
             paste(QStringLiteral(" after"));
         }},
        {"everything replaced",
         [&] {
             w.txt->selectAll();
             paste(QStringLiteral("all new\nlines"));
         }},
        {"a line break deleted at the end",
         [&] {
             put_cursor(w, end());
             QTest::keyClick(w.txt, Qt::Key_Return);
             // The pause lets the Backspace count as a key of its own, after the Return, so the
             // line break is there at one snapshot and gone by the next.
             now += 1;
             QTest::keyClick(w.txt, Qt::Key_Backspace);
         }},
    };
    std::vector<std::string> taken;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Moving the clock before the step and again before the "x" makes the "x" come after a
        // pause, so it takes a snapshot in every step.
        now += 1;
        step.edit();
        // Read before the "x" is typed, because the snapshot taken by that key must hold the text
        // without it.
        const std::string before = w.text();
        now += 1;
        QTest::keyClicks(w.txt, QStringLiteral("x"));
        EXPECT_EQ(w.undo_history().marker_text(), before);
        taken.push_back(before);
    }
    // The fourth step pasted its text right in front of "tWO". Three bytes back from there is
    // where "a b" starts when the no-break space is read as a plain one; the no-break space itself
    // would take two bytes.
    EXPECT_EQ(taken[3].find("a b"), taken[3].find("tWO") - 3);
    // Undo walks back through them.
    now += 1;
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.text(), taken.back());
}

// Follows the bold range in the short time between a key and the next markdown pass, when only the
// edits themselves move it. Text typed at either edge stays outside, and text typed inside becomes
// bold.
TEST_F(LiveWriterAidsFixture, TypingNextToBoldTextKeepsTheRightCharactersBold) {
    LiveWriterWindow& w = open_writer("notes", NOTES);
    // The clock stands still, so only the first key takes a snapshot, and the single Ctrl+Z
    // further down goes back to the opened text past all five steps.
    w.undo().clock = [] { return 1000.0; };
    ASSERT_EQ(tagged(w, ui::TAG_BOLD), QStringList{QStringLiteral("bold")});
    EXPECT_EQ(drawn(w, QTextFormat::FontWeight), QStringList{QStringLiteral("bold")});
    EXPECT_EQ(drawn(w, QTextFormat::FontItalic), QStringList{QStringLiteral("it")});

    // Each step before the markdown pass runs again: the tag follows the text.
    struct Step {
        const char* what;
        const char* before;  // the cursor goes in front of this text
        int key;             // typed: a letter (lower case), or Backspace
        const char* bold;
    };
    // The steps run on one text. After the first three the marked word reads "xboyldz" with
    // "boyld" bold, and the Backspace then removes the "y", which leaves "xboldz" with "bold"
    // bold.
    const Step steps[] = {
        {"typed at its start: outside", "bold**", Qt::Key_X, "bold"},
        {"typed inside: covered", "ld**", Qt::Key_Y, "boyld"},
        {"typed at its end: outside", "** and", Qt::Key_Z, "boyld"},
        {"a character inside deleted", "ldz", Qt::Key_Backspace, "bold"},
        {"typed on the line above", "one Two", Qt::Key_Q, "bold"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        put_cursor(w, find(w, step.before));
        QTest::keyClick(w.txt, static_cast<Qt::Key>(step.key));
        // The tag and the painted format are checked at once, with no waiting, so both must be
        // right before the delayed pass hides a mistake. The italic text lies after all the edits
        // and only has to shift along.
        EXPECT_EQ(tagged(w, ui::TAG_BOLD), QStringList{QString::fromUtf8(step.bold)});
        EXPECT_EQ(drawn(w, QTextFormat::FontWeight), QStringList{QString::fromUtf8(step.bold)});
        EXPECT_EQ(drawn(w, QTextFormat::FontItalic), QStringList{QStringLiteral("it")});
    }
    EXPECT_EQ(w.txt->toPlainText(), QStringLiteral("qone Two one tWO one\n**xboldz** and *it*"));

    // The markdown pass after the pause takes the whole text between the pairs.
    ASSERT_TRUE(wait_for([&] { return tagged(w, ui::TAG_BOLD) == QStringList{QStringLiteral("xboldz")}; }));
    EXPECT_EQ(drawn(w, QTextFormat::FontWeight), QStringList{QStringLiteral("xboldz")});

    // Undo gives back the opened text, bold where it was.
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    ASSERT_EQ(w.text(), "one Two one tWO one\n**bold** and *it*");
    EXPECT_EQ(drawn(w, QTextFormat::FontWeight), QStringList{QStringLiteral("bold")});
    EXPECT_EQ(drawn(w, QTextFormat::FontItalic), QStringList{QStringLiteral("it")});
    QTest::keyClick(w.txt, Qt::Key_Y, Qt::ControlModifier);
    // Redo runs the markdown over the text it puts back, so the full word between the pairs is
    // bold and not the narrower range that typing had left.
    EXPECT_EQ(drawn(w, QTextFormat::FontWeight), QStringList{QStringLiteral("xboldz")});
    // Copying takes the text alone: the drawn formats are no part of the document.
    put_cursor(w, find(w, "z**") + 1, find(w, "xboldz"));
    ASSERT_EQ(selected(w), "xboldz");
    // The HTML of a selection comes from the document's own formats. Bold found there would mean
    // the drawing had been written into the text and would travel along with a copy.
    EXPECT_FALSE(w.txt->textCursor().selection().toHtml().contains(QStringLiteral("font-weight:700")));
}

// The three Returns leave three line breaks at the end, and the snapshot is taken with them. Undo
// gives the text back without them, so adding three line breaks must produce the text from before.
TEST_F(LiveWriterAidsFixture, UndoDropsTheBlankLinesAtTheEnd) {
    LiveWriterWindow& w = open_writer("notes", NOTES);
    w.txt->moveCursor(QTextCursor::End);
    for (int i = 0; i < 3; ++i) QTest::keyClick(w.txt, Qt::Key_Return);
    const std::string blank_end = w.text();
    w._push_undo();
    QTest::keyClicks(w.txt, QStringLiteral("x"));
    QTest::keyClick(w.txt, Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(w.text() + "\n\n\n", blank_end);
}

// The offset lists of the block tags move as selections of the text area do,
// for single edits of every kind reported by the document's change signal.
TEST(WriterTagRanges, MoveAsTheTextAreasSelectionsDo) {
    // Without keeping typed text outside, as the toolkit's cursors move; with
    // it, as the window's cursor tags move (a cursor that ends where text was
    // put is taken back to the text's start).
    for (const bool keep_typed_outside : {false, true}) {
        SCOPED_TRACE(keep_typed_outside);
        QTextDocument doc;
        doc.documentLayout();  // a document reports its changes once it has a layout, as the text area's has
        // 200 characters with a line break at 40, so the document has two blocks from the start
        // and edits can also join them.
        doc.setPlainText(QString(200, QLatin1Char('a')).replace(40, 1, QLatin1Char('\n')));
        // The fixed seed gives the same edits on each run, so a failure at a certain step can be
        // repeated.
        std::mt19937 random(7);
        // Gives a number from 0 up to but not including n, so n must be at least 1. The calls
        // below therefore add one to the length, which may reach zero.
        auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        std::vector<QTextCursor> cursors;
        core::writer::TextRanges given;
        for (int i = 0; i < 40; ++i) {
            const int from = below(200);
            // A range is at most 15 characters long and is cut off at 199, inside the text. Ranges
            // may overlap or repeat, as nothing here keeps them apart.
            const int to = std::min(199, from + 1 + below(15));
            QTextCursor cursor(&doc);
            cursor.setPosition(from);
            cursor.setPosition(to, QTextCursor::KeepAnchor);
            cursors.push_back(cursor);
            given.emplace_back(from, to);
        }
        core::writer::MovingRanges ranges;
        ranges.assign(given);
        QObject::connect(&doc, &QTextDocument::contentsChange, [&](int at, int removed, int added) {
            // The signal arrives after the document has moved its cursors, so the ranges and the
            // cursors are both up to date when they are compared below.
            ranges.edit(at, removed, added, keep_typed_outside);
            if (!keep_typed_outside || added == 0) return;
            // A Qt cursor standing where text is inserted moves behind it. For a selection from 10
            // to 15 and two characters typed at 15, Qt gives 10 to 17, and this takes it back to
            // 10 to 15. Selections that start at the insertion point need no change, since their
            // start has already moved past the new text.
            for (QTextCursor& cursor : cursors)
                if (cursor.selectionStart() < at && cursor.selectionEnd() == at + added) {
                    const int start = cursor.selectionStart();
                    cursor.setPosition(start);
                    cursor.setPosition(at, QTextCursor::KeepAnchor);
                }
        });
        for (int step = 0; step < 300; ++step) {
            SCOPED_TRACE(step);
            const int length = doc.characterCount() - 1;
            const int at = below(length + 1);
            // A quarter of the edits remove nothing. The others remove up to 11 characters, never
            // past the end of the text.
            const int removed = below(4) == 0 ? 0 : std::min(length - at, below(12));
            const QString added = below(3) == 0 ? QString() : QString(below(6) + 1, QLatin1Char('b'));
            if (removed == 0 && added.isEmpty()) continue;
            QTextCursor edit(&doc);
            // Selecting the old text and inserting over it makes a replacement a single edit, with
            // its removed and added parts reported together.
            edit.setPosition(at);
            edit.setPosition(at + removed, QTextCursor::KeepAnchor);
            edit.insertText(step % 10 == 0 ? added + QStringLiteral("\n") : added);
            core::writer::TextRanges held;
            // A selection whose text was deleted completely has collapsed and is left out, so the
            // tested class must not report emptied ranges either.
            for (const QTextCursor& cursor : cursors)
                if (cursor.hasSelection()) held.emplace_back(cursor.selectionStart(), cursor.selectionEnd());
            // Both lists are sorted because only the set of ranges is compared, not the order in
            // which either side keeps them.
            std::sort(held.begin(), held.end());
            core::writer::TextRanges moved = ranges.ranges();
            std::sort(moved.begin(), moved.end());
            ASSERT_EQ(moved, held);
        }
    }
}

// ---- find bar --------------------------------------------------------------------------------------

TEST_F(LiveWriterAidsFixture, FindBarWalksTheOccurrencesBothWaysAndWraps) {
    LiveWriterWindow& w = open_writer("notes", NOTES);
    put_cursor(w, 0);
    QTest::keyClick(w.txt, Qt::Key_F, Qt::ControlModifier);
    ui::WriterFindBar* bar = w.find().bar();
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(bar->parentWidget(), &w);
    EXPECT_EQ(bar->entry()->width(), 200);
    ASSERT_TRUE(wait_for([&] { return bar->entry()->hasFocus(); }));
    QTest::keyClick(w.txt, Qt::Key_F, Qt::ControlModifier);  // shown already: the same bar
    EXPECT_EQ(w.find().bar(), bar);

    // The spaces around the word and its lower case are on purpose: the search drops the first and
    // ignores the second, so both "Two" and "tWO" match.
    QTest::keyClicks(bar->entry(), QStringLiteral("  two "));
    QTest::keyClick(bar->entry(), Qt::Key_Return);  // Return is Find Next
    EXPECT_EQ(selected(w), "Two");
    EXPECT_EQ(bar->status()->text(), QStringLiteral("1 of 2 matches"));
    // The highlight marks only the current match. After the next search it has moved to the other
    // one, so the old mark is taken away each time.
    EXPECT_EQ(w.editor().tag_ranges(ui::TAG_FIND_HIGHLIGHT), (std::vector<std::pair<int, int>>{{4, 7}}));
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("Find Next")), Qt::LeftButton);
    EXPECT_EQ(selected(w), "tWO");
    EXPECT_EQ(bar->status()->text(), QStringLiteral("2 of 2 matches"));
    EXPECT_EQ(w.editor().tag_ranges(ui::TAG_FIND_HIGHLIGHT), (std::vector<std::pair<int, int>>{{12, 15}}));
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("Find Next")),
                      Qt::LeftButton);  // wraps to the first
    EXPECT_EQ(w.txt->textCursor().selectionStart(), 4);
    // After a forward search the cursor is at the end of the match, so the next search starts
    // behind it.
    EXPECT_EQ(w.txt->textCursor().position(), 7);

    // Find Prev from after the second of three: its start, the first, then the last.
    bar->entry()->clear();
    QTest::keyClicks(bar->entry(), QStringLiteral("ONE"));
    // Position 11 is the end of the second "one", and a backward search may find a match that ends
    // right there. So the starts come out as 8, then 0, and then 16 after wrapping round to the
    // last.
    put_cursor(w, 11);
    for (int start : {8, 0, 16}) {
        QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("Find Prev")), Qt::LeftButton);
        // Going backwards leaves the cursor at the start of the match although the word is
        // selected. That lets the next step continue before it and not find the same one again.
        EXPECT_EQ(w.txt->textCursor().position(), start);
        EXPECT_EQ(selected(w), "one");
    }

    // Nothing found: the bar says so; Ctrl+V puts the clipboard in once.
    bar->entry()->clear();
    QApplication::clipboard()->setText(QStringLiteral("three"));
    QTest::keyClick(bar->entry(), Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(bar->entry()->text(), QStringLiteral("three"));
    QTest::keyClick(bar->entry(), Qt::Key_Return);
    EXPECT_EQ(bar->status()->text(), QStringLiteral("No more occurrences."));
    // A search without a result removes the old highlight, so no mark is left for a word that is
    // no longer searched for.
    EXPECT_TRUE(w.editor().tag_ranges(ui::TAG_FIND_HIGHLIGHT).empty());
    EXPECT_EQ(selected(w), "one");  // the earlier selection stays

    bar->entry()->setText(QStringLiteral("bold"));
    QTest::keyClick(bar->entry(), Qt::Key_Return);
    QTest::mouseClick(ui_test::writer_button(w, QStringLiteral("Close")), Qt::LeftButton);
    // Closing drops the bar and its highlight, but the last match stays selected, so the user can
    // go on working from it.
    EXPECT_EQ(w.find().bar(), nullptr);
    EXPECT_TRUE(w.editor().tag_ranges(ui::TAG_FIND_HIGHLIGHT).empty());
    EXPECT_EQ(selected(w), "bold");
    // With no bar open, a find message goes to the window's status line and is not lost.
    w.find().set_status("Shown on the status line without a bar.");
    EXPECT_EQ(status(w), "Shown on the status line without a bar.");
}

// ---- entity highlighting -----------------------------------------------------------------------------

const char* NETWORKS = R"({"networks": [
  {"name": "Staff", "nodes": [{"id": "Ada Lovelace", "type": "People"}, {"id": "Vienna", "type": "Places"}],
   "classification": {"Vienna": "Events", "Widget": "Gadgets"}},
  {"nodes": [{"id": "one", "type": "Objects"}, {"id": "bold", "type": "Key Places"}]}
]})";

// Offsets used below: "Ada Lovelace" covers 0 to 12, "Vienna" 21 to 27, "ada lovelace" 29 to 41,
// and the two "one" start at 50 and 54.
const std::string PEOPLE =
    "<SourceFile name='people'>\nAda Lovelace went to Vienna; ada lovelace stayed. one one\n</SourceFile>";

// Goes through the states of the saved file in turn: missing, broken, empty and with two networks.
// Each of the first three gives its own message and opens no picker.
TEST_F(LiveWriterAidsFixture, HighlightEntitiesFromTheChosenNetwork) {
    LiveWriterWindow& w = open_writer("people", PEOPLE);
    click(w, "\U0001F50D Highlight entities\u2026");
    EXPECT_EQ(status(w), "No saved entity networks. Build and save one from Entity Network first.");

    write_networks("{\"networks\": [");
    click(w, "\U0001F50D Highlight entities\u2026");
    EXPECT_EQ(status(w), "Could not load entity networks.");
    // A file that can't be parsed must be left untouched, so that the user's data is not replaced
    // by an empty list.
    EXPECT_EQ(support::read_file(core::ENTITY_NETWORKS_PATH()), "{\"networks\": [");  // never written
    write_networks("{\"networks\": []}");
    click(w, "\U0001F50D Highlight entities\u2026");
    EXPECT_EQ(status(w), "No saved entity networks.");

    // Several networks: the picker over the main window, in the file's order.
    write_networks(NETWORKS);
    click(w, "\U0001F50D Highlight entities\u2026");
    auto* picker = qobject_cast<ui::NetworkPicker*>(w.last_dialog.data());
    ASSERT_NE(picker, nullptr);
    EXPECT_EQ(picker->parentWidget(), app.get());
    EXPECT_EQ(picker->windowTitle(), QStringLiteral("Select network"));
    EXPECT_EQ(picker->requested_size(), QSize(420, 320));
    // The second network has no name in the file and is offered under this substitute label.
    ASSERT_NE(picker->find_button(QStringLiteral("Unnamed")), nullptr);
    QTest::mouseClick(picker->find_button(QStringLiteral("Staff")), Qt::LeftButton);
    // Every entity counts; only the five types are drawn, each occurrence in any case.
    EXPECT_EQ(status(w), "Highlighted 3 entities.");
    EXPECT_EQ(w.editor().tag_ranges("entity_People"), (std::vector<std::pair<int, int>>{{0, 12}, {29, 41}}));
    // The node lists Vienna under Places, but the network's classification says Events, and the
    // classification wins. That is why the Places tag is empty in the next check.
    EXPECT_EQ(w.editor().tag_ranges("entity_Events"), (std::vector<std::pair<int, int>>{{21, 27}}));
    EXPECT_TRUE(w.editor().tag_ranges("entity_Places").empty());
    EXPECT_EQ(drawn(w, QTextFormat::BackgroundBrush),
              (QStringList{QStringLiteral("Ada Lovelace"), QStringLiteral("ada lovelace"),
                           QStringLiteral("Vienna")}));

    // Another run replaces the highlights; Cancel ends the action quietly.
    click(w, "\U0001F50D Highlight entities\u2026");
    picker = qobject_cast<ui::NetworkPicker*>(w.last_dialog.data());
    ASSERT_TRUE(wait_for([&] { return picker && picker->isVisible(); }));
    QTest::mouseClick(picker->find_button(QStringLiteral("Unnamed")), Qt::LeftButton);
    // Both entities of the second network count, although "bold" does not occur in this text.
    EXPECT_EQ(status(w), "Highlighted 2 entities.");
    // The tags of the earlier run are cleared first, so a type that the new network does not use
    // keeps no ranges.
    EXPECT_TRUE(w.editor().tag_ranges("entity_People").empty());
    EXPECT_EQ(w.editor().tag_ranges("entity_Objects"),
              (std::vector<std::pair<int, int>>{{50, 53}, {54, 57}}));
    EXPECT_EQ(drawn(w, QTextFormat::BackgroundBrush),
              (QStringList{QStringLiteral("one"), QStringLiteral("one")}));
    click(w, "\U0001F50D Highlight entities\u2026");
    picker = qobject_cast<ui::NetworkPicker*>(w.last_dialog.data());
    ASSERT_NE(picker, nullptr);
    QTest::mouseClick(picker->find_button(QStringLiteral("Cancel")), Qt::LeftButton);
    // After Cancel the earlier message and the earlier highlights are both still there, so the
    // action must not clear anything before a network is chosen.
    EXPECT_EQ(status(w), "Highlighted 2 entities.");
    EXPECT_EQ(w.editor().tag_ranges("entity_Objects").size(), 2u);
}

// ---- on the screen --------------------------------------------------------------------------------------

TEST_F(LiveWriterAidsFixture, ScreenshotsOnASmallScreen) {
    LiveWriterWindow& w = open_writer("report", report_entry());
    // The available geometry leaves out space reserved by the desktop, such as panels, so the
    // window has to fit into what is really free.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    ASSERT_TRUE(wait_for([&] { return !w.editor().tag_ranges("struct_heading_0").empty(); }));
    // The find shortcut belongs to the active window; on a real display the
    // activation arrives from the server some time after it was asked for.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
    QTest::keyClick(w.txt, Qt::Key_F, Qt::ControlModifier);
    ASSERT_NE(w.find().bar(), nullptr);
    QTest::keyClicks(w.find().bar()->entry(), QStringLiteral("growth"));
    QTest::keyClick(w.find().bar()->entry(), Qt::Key_Return);
    // The frame, with its title bar, is placed by the window system and may arrive late, so it is
    // polled. The picture is only taken once the whole window is on the screen.
    ASSERT_TRUE(wait_for([&] { return screen.contains(w.frameGeometry()); }));
    ui_test::expect_buttons_reachable(w);
    ui_test::save_screenshot(w, "live_writer_outline_find_1280x800.png");

    write_networks(NETWORKS);
    click(w, "\U0001F50D Highlight entities\u2026");
    auto* picker = qobject_cast<ui::NetworkPicker*>(w.last_dialog.data());
    ASSERT_NE(picker, nullptr);
    // The picker must be visible and entirely on the screen before its buttons are checked and its
    // picture is saved.
    ASSERT_TRUE(wait_for([&] { return picker->isVisible() && screen.contains(picker->frameGeometry()); }));
    EXPECT_TRUE(app->frameGeometry().intersects(picker->frameGeometry())) << "opens over the main window";
    ui_test::expect_buttons_reachable(*picker);
    ui_test::save_screenshot(*picker, "live_writer_network_picker_1280x800.png");
}

}  // namespace
