/*
 * Shows the filed comments and research results as cards in two side panes and carries out what
 * the cards' buttons and menus ask for. WriterRecordPanes holds the shared record book, the hooks
 * and the visibility of each pane; a NotePane reads the book and hands each action back to its
 * owner. Changes go to the book first, then the pane rebuilds its whole card list from it. Cards
 * know their record only by index, so a change to the book must be followed by a refresh. Notices
 * from the book are fetched after the change and shown as status.
 */
#include "ui/writer/record_panes.h"

#include "ui/kit/qt_text.h"
#include "ui/kit/rich_clipboard.h"
#include "ui/kit/theme.h"
#include "ui/writer/note_detail_window.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <utility>

namespace ui {

namespace {

using core::writer::NoteKind;
using core::writer::NoteRecord;

constexpr int PANE_WIDTH = 300;
// Must fit inside the pane: 300 less 6 pixels of margin on both sides of the pane and of the card
// leaves 276, so 16 remain for the scroll bar.
constexpr int PREVIEW_WRAP = 260;
constexpr const char* PANE_GROUND = colours::NOTE_PANE_GROUND;
constexpr const char* CARD_GROUND = colours::NOTE_CARD_GROUND;
constexpr const char* ARCHIVED_GROUND = colours::NOTE_ARCHIVED_GROUND;
constexpr const char* HEADER_GREY = colours::NOTE_HEADER_TEXT;
constexpr const char* SNIPPET_COLOUR = colours::NOTE_SNIPPET_TEXT;
constexpr const char* DIM_TEXT = colours::NOTE_DIM_TEXT;

// A card: a left click outside its texts and buttons opens the detail window,
// a right click the menu.
class CardFrame : public QFrame {
  public:
    CardFrame(QWidget* parent, std::function<void()> on_click, std::function<void(const QPoint&)> on_menu)
        : QFrame(parent), on_click(std::move(on_click)), on_menu(std::move(on_menu)) {}

  protected:
    void mousePressEvent(QMouseEvent* event) override {
        // An empty callback lets the click fall through to QFrame; archived cards use this by
        // passing no menu callback.
        if (event->button() == Qt::LeftButton && on_click) {
            on_click();
            event->accept();
            return;
        }
        if (event->button() == Qt::RightButton && on_menu) {
            on_menu(event->globalPosition().toPoint());
            event->accept();
            return;
        }
        QFrame::mousePressEvent(event);
    }

  private:
    std::function<void()> on_click;
    std::function<void(const QPoint&)> on_menu;
};

// A wrapped text whose text and font stay as made: the height it needs at a
// width is laid out once. Layouts ask it again and again while a pane of a
// few hundred cards is built and shown, and every answer of QLabel's own lays
// the text out anew (its size hints alone try up to five widths). The card
// gives it its width; the hints only say it takes up to its wrap width and at
// least a line.
class PreviewLabel : public QLabel {
  public:
    PreviewLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {}

    // Relies on a maximum width having been set, as text_label does; the hint is that width and
    // the height the text needs there.
    QSize sizeHint() const override { return {maximumWidth(), heightForWidth(maximumWidth())}; }
    QSize minimumSizeHint() const override {
        // Ten average characters wide, or the maximum width if that is smaller, and one line high.
        const QFontMetrics metrics(font());
        return {std::min(maximumWidth(), metrics.averageCharWidth() * 10), metrics.lineSpacing()};
    }

    // Looks through four remembered widths before laying out the text, and a new width replaces
    // the oldest entry. After 260, 250, 240 and 230 a fifth width takes the slot of 260. Nothing
    // empties the slots, so changing the text or font after the first answer would leave wrong
    // heights.
    int heightForWidth(int width) const override {
        for (const auto& [w, h] : heights)
            if (w == width) return h;
        const int h = QLabel::heightForWidth(width);
        heights[next] = {width, h};
        next = (next + 1) % heights.size();
        return h;
    }

  private:
    // The width -2 marks an unused slot, since no layout asks for it. Both fields are mutable
    // because heightForWidth is const.
    mutable std::array<std::pair<int, int>, 4> heights{{{-2, 0}, {-2, 0}, {-2, 0}, {-2, 0}}};
    mutable size_t next = 0;
};

QLabel* text_label(QWidget* parent, const std::string& text, const char* colour, const QFont& font) {
    auto* label = new PreviewLabel(qs(text), parent);
    // Notes are shown literally, so tags in a note's text are not rendered.
    label->setTextFormat(Qt::PlainText);
    // Word wrap is what makes the label's height depend on its width, and so brings heightForWidth
    // into play.
    label->setWordWrap(true);
    label->setMaximumWidth(PREVIEW_WRAP);
    label->setFont(font);
    set_text_colour(label, colour);
    // Selectable texts keep their clicks, so only the card's free space opens it.
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QLabel* bold_label(QWidget* parent, const std::string& text, const char* colour) {
    return palette_label(parent, qs(text), colour, true);
}

// The first call for a slot creates its layout and later calls return the same one, so panes and
// other widgets in a slot are stacked together.
QVBoxLayout* slot_layout(QWidget* slot) {
    if (auto* layout = qobject_cast<QVBoxLayout*>(slot->layout())) return layout;
    auto* layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    return layout;
}

}  // namespace

// Card buttons are tool buttons: they take only the room of their label (a
// push button is at least 75 pixels wide), and palettes keep a rebuild cheap.
QToolButton* pane_card_button(QWidget* parent, const QString& label, std::function<void()> action) {
    auto* button = new QToolButton(parent);
    button->setText(button_label(label));
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setAutoRaise(false);
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::Button, QColor(QString::fromLatin1(colours::NEUTRAL_BUTTON)));
    palette.setColor(QPalette::ButtonText, QColor(QString::fromLatin1(colours::MESSAGE_TEXT)));
    button->setPalette(palette);
    // The parent is the context of the connection, so the action is not called once the card is
    // gone.
    QObject::connect(button, &QToolButton::clicked, parent, [action = std::move(action)] { action(); });
    return button;
}

// A style sheet is affordable here, because a header button is made once per pane and not at each
// rebuild of the cards.
QPushButton* pane_header_button(QWidget* parent, const QString& label, std::function<void()> action) {
    auto* button = new QPushButton(button_label(label), parent);
    button->setStyleSheet(dialog_button_style(QString::fromLatin1(colours::NEUTRAL_BUTTON)));
    QObject::connect(button, &QPushButton::clicked, parent, [action = std::move(action)] { action(); });
    return button;
}

// ---- NotePane ----

NotePane::NotePane(WriterRecordPanes& owner, NoteKind kind, QWidget* slot)
    : QFrame(slot), owner(owner), pane_kind(kind) {
    // The constructor builds only the frame and the header. The scroll area stays empty until
    // refresh fills it, so a new pane needs a refresh after it is made.
    setObjectName(kind == NoteKind::Comment ? QStringLiteral("critique_pane")
                                            : QStringLiteral("research_pane"));
    setFixedWidth(PANE_WIDTH);
    set_ground(this, PANE_GROUND);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* header = new QHBoxLayout();
    title_label = bold_label(this, core::writer::note_pane_spec(kind).title, HEADER_GREY);
    title_label->setObjectName(QStringLiteral("pane_title"));
    header->addWidget(title_label);
    header->addStretch(1);
    // Written as this->owner because the constructor's parameter of the same name hides the member
    // inside the lambda.
    header->addWidget(
        pane_header_button(this, QStringLiteral("Hide"), [this] { this->owner.toggle_pane(pane_kind); }));
    layout->addLayout(header);
    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll, 1);
    // Beside the outline (stretch 1) in a shared slot the cards get two thirds of the height.
    slot_layout(slot)->addWidget(this, 2);
}

// Builds a complete new list beside the old one and swaps it in at the end. The cards are never
// patched, so their indexes match the book as it stands at this moment.
void NotePane::refresh() {
    // The old toggle goes away with the old list; the pointer stays null unless the archive row is
    // built below.
    archive_button = nullptr;
    // Made without a parent; the scroll area takes ownership in setWidget.
    inner = new QWidget();
    inner->setObjectName(QStringLiteral("pane_cards"));
    set_ground(inner, PANE_GROUND);
    cards = new QVBoxLayout(inner);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(6);
    const auto& list = owner.book().notes(pane_kind);
    title_label->setText(qs(core::writer::note_pane_title(pane_kind, list)));
    // Counts down so that the newest note, which is last in the book, comes out on top. With three
    // notes the indexes are 2, 1, 0, and an empty list ends at once without the unsigned index
    // wrapping into use.
    for (size_t i = list.size(); i-- > 0;) cards->addWidget(make_card(i));
    const auto& archive = owner.book().records().critique_archive;
    // The archive belongs to comments alone, so the research pane skips this part, and an empty
    // archive shows no row at all.
    if (pane_kind == NoteKind::Comment && !archive.empty()) {
        auto* row = new QHBoxLayout();
        row->addWidget(bold_label(inner, "Archived comments", HEADER_GREY));
        row->addStretch(1);
        const bool expanded = owner.archive_visible();
        archive_button =
            pane_card_button(inner, qs(core::writer::archive_toggle_label(archive.size(), expanded)),
                             [this] { owner.toggle_archive_visible(); });
        archive_button->setObjectName(QStringLiteral("archive_toggle"));
        row->addWidget(archive_button);
        cards->addLayout(row);
        // Collapsed, the archive shows only its row with the toggle, and no archived cards are
        // built.
        if (expanded)
            for (size_t i = archive.size(); i-- > 0;) cards->addWidget(make_archived_card(i));
    }
    // Takes up the spare height, so a few cards stay at the top and are not spread over the pane.
    cards->addStretch(1);
    // A card's own button may have asked for this: its list goes once the click is done.
    if (QWidget* old = scroll->takeWidget()) old->deleteLater();
    // setWidget deletes a widget it replaces at once, which is why the old list had to be taken
    // out first.
    scroll->setWidget(inner);
}

// The callbacks capture the index and not the record, because a reference into the book's list
// could dangle after a note is added or removed. The reference below is used only while the card
// is built.
QWidget* NotePane::make_card(size_t index) {
    const NoteRecord& record = owner.book().notes(pane_kind).at(index);
    const core::writer::NotePaneSpec& spec = core::writer::note_pane_spec(pane_kind);
    auto* card = new CardFrame(
        inner, [this, index] { owner.open_detail(pane_kind, index); },
        [this, index](const QPoint& at) { owner.show_menu(pane_kind, index, at); });
    card->setObjectName(QStringLiteral("note_card"));
    set_ground(card, CARD_GROUND);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* header = new QHBoxLayout();
    header->addWidget(bold_label(card, record.action, HEADER_GREY), 1);
    // One flag governs both buttons. In a pane without an archive the cards have no delete button,
    // and deleting is done from the right click menu.
    if (spec.has_archive) {
        header->addWidget(pane_card_button(card, QStringLiteral("✕"),
                                           [this, index] { owner.delete_note(pane_kind, index); }));
        header->addWidget(
            pane_card_button(card, QStringLiteral("📥"), [this, index] { owner.archive_comment(index); }));
    }
    layout->addLayout(header);

    // One point smaller than the editor, but at least 9: 12 gives 11 and 9 stays 9. A font sized
    // in pixels reports -1 as its point size and also ends at 9.
    QFont font = owner.hooks().editor_font ? owner.hooks().editor_font() : card->font();
    font.setPointSize(std::max(9, font.pointSize() - 1));
    layout->addWidget(text_label(card, core::writer::snippet_preview(record.snippet), SNIPPET_COLOUR, font));
    layout->addWidget(
        text_label(card, core::writer::card_text_preview(record, pane_kind), spec.preview_colour, font));

    auto* buttons = new QHBoxLayout();
    // A record without positions has nothing to show in the document, so the button is left out.
    if (core::writer::has_span(record))
        buttons->addWidget(pane_card_button(card, QStringLiteral("Show in document"),
                                            [this, index] { owner.show_span(pane_kind, index); }));
    buttons->addWidget(pane_card_button(card, QStringLiteral("View full"),
                                        [this, index] { owner.open_detail(pane_kind, index); }));
    buttons->addWidget(
        pane_card_button(card, QStringLiteral("Copy"), [this, index] { owner.copy_note(pane_kind, index); }));
    buttons->addStretch(1);
    layout->addLayout(buttons);
    return card;
}

// The index counts in the archive and not in the list of current comments, so its callbacks must
// be the archive's own.
QWidget* NotePane::make_archived_card(size_t index) {
    const NoteRecord& record = owner.book().records().critique_archive.at(index);
    auto* card = new CardFrame(
        inner, [this, index] { owner.open_archived_detail(index); }, nullptr);
    card->setObjectName(QStringLiteral("archived_card"));
    set_ground(card, ARCHIVED_GROUND);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(6, 4, 6, 4);
    auto* header = new QHBoxLayout();
    header->addWidget(bold_label(card, core::writer::archived_title(record), DIM_TEXT), 1);
    header->addWidget(
        pane_card_button(card, QStringLiteral("✕"), [this, index] { owner.delete_archived_comment(index); }));
    layout->addLayout(header);
    QFont font = owner.hooks().editor_font ? owner.hooks().editor_font() : card->font();
    font.setPointSize(std::max(9, font.pointSize() - 1));
    layout->addWidget(
        text_label(card, core::writer::snippet_preview(record.snippet, core::writer::ARCHIVED_SNIPPET_CHARS),
                   DIM_TEXT, font));
    layout->addWidget(
        text_label(card, core::writer::archived_text_preview(record), colours::NOTE_ARCHIVED_TEXT, font));
    return card;
}

// ---- WriterRecordPanes ----

WriterRecordPanes::WriterRecordPanes(std::shared_ptr<core::writer::WriterRecordBook> book,
                                     RecordPaneHooks hooks, RecordPaneSettings settings, QObject* parent)
    : QObject(parent), records(std::move(book)), pane_hooks(std::move(hooks)) {
    // The swap state has to be set before the panes are shown, because show_pane picks the slot by
    // it.
    panes_swapped = settings.swapped;
    zoom = settings.detail_zoom;
    // The layouts are made even if both panes start hidden. A slot that is null is skipped here
    // and in show_pane.
    if (pane_hooks.left_slot) slot_layout(pane_hooks.left_slot);
    if (pane_hooks.right_slot) slot_layout(pane_hooks.right_slot);
    // Goes through show_pane and not toggle_pane, so restoring the settings does not save them
    // again.
    if (settings.critique_visible) show_pane(NoteKind::Comment);
    if (settings.research_visible) show_pane(NoteKind::Research);
}

WriterRecordPanes::~WriterRecordPanes() = default;

QWidget* WriterRecordPanes::slot_of(NoteKind kind) const {
    // Comments go left and research right, and the swap turns both around. Unswapped, a comment
    // gives true != false, so left; swapped, true != true, so right.
    const bool left = (kind == NoteKind::Comment) != panes_swapped;
    return left ? pane_hooks.left_slot : pane_hooks.right_slot;
}

void WriterRecordPanes::status(const std::string& text) {
    if (pane_hooks.set_status) pane_hooks.set_status(text);
}

void WriterRecordPanes::show_pane(NoteKind kind) {
    const size_t i = index_of(kind);
    QWidget* slot = slot_of(kind);
    // Returns before the visible flag is set, so a pane without a slot keeps counting as hidden.
    if (!slot) return;
    // A pane is built when it is first shown. Hiding keeps it, and showing it again uses the same
    // widget.
    if (!panes[i]) {
        panes[i] = new NotePane(*this, kind, slot);
    }
    panes[i]->show();
    visible[i] = true;
    // Needed above all for a pane just built, whose scroll area is still empty.
    panes[i]->refresh();
}

void WriterRecordPanes::hide_pane(NoteKind kind) {
    const size_t i = index_of(kind);
    visible[i] = false;
    if (panes[i]) panes[i]->hide();
}

void WriterRecordPanes::refresh(NoteKind kind) {
    // A pane never shown does not exist yet and is skipped; it reads the book when show_pane
    // builds it.
    if (auto* p = panes[index_of(kind)].data()) p->refresh();
}

void WriterRecordPanes::toggle_pane(NoteKind kind) {
    if (visible[index_of(kind)])
        hide_pane(kind);
    else
        show_pane(kind);
    // Saves the state that came out and not the one asked for: with no slot, show_pane leaves the
    // flag false and false is saved.
    if (pane_hooks.save_setting)
        pane_hooks.save_setting(core::writer::note_pane_spec(kind).visibility_key, visible[index_of(kind)]);
}

// A pane is tied to its slot when it is built, so swapping deletes both panes and builds them anew
// on the other side. The visible flags outlive the deletion and decide which panes come back.
void WriterRecordPanes::swap_panes() {
    panes_swapped = !panes_swapped;
    if (pane_hooks.save_setting) pane_hooks.save_setting("panes_swapped", panes_swapped);
    for (NoteKind kind : {NoteKind::Comment, NoteKind::Research}) {
        const size_t i = index_of(kind);
        // Deleted at once and before any pane is shown, so that show_pane finds none and builds a
        // new one in the new slot.
        if (panes[i]) delete panes[i].data();
    }
    for (NoteKind kind : {NoteKind::Comment, NoteKind::Research})
        if (visible[index_of(kind)]) show_pane(kind);
    status(panes_swapped ? "Research left, Comments right." : "Comments left, Research right.");
}

// The common way in for both kinds of note: store, highlight, drop the pending span, show the
// card, then pass on any notice.
void WriterRecordPanes::file(NoteKind kind, NoteRecord record) {
    // Without an action the card and the detail window would have an empty heading.
    if (record.action.empty()) record.action = core::writer::note_default_action(kind);
    records->add_note(kind, record);
    // Highlights the book's own record, which is the last one in the list after the add.
    if (pane_hooks.highlight) pane_hooks.highlight(kind, records->notes(kind).back(), false);
    if (pane_hooks.clear_pending_span) pane_hooks.clear_pending_span();
    // A new note opens a hidden pane. This bypasses toggle_pane, so the saved visibility setting
    // stays as the user left it.
    if (!visible[index_of(kind)])
        show_pane(kind);
    else
        refresh(kind);
    if (auto notice = records->take_notice()) status(*notice);
}

void WriterRecordPanes::add_critique_feedback(const std::string& action, const std::string& snippet,
                                              const core::writer::WriterPosition& start_index,
                                              const core::writer::WriterPosition& end_index,
                                              const std::string& feedback) {
    file(NoteKind::Comment, NoteRecord{action, snippet, feedback, start_index, end_index});
}

void WriterRecordPanes::add_research_result(const std::string& action, const std::string& snippet,
                                            const core::writer::WriterPosition& start_index,
                                            const core::writer::WriterPosition& end_index,
                                            const std::string& result, bool web_search) {
    file(NoteKind::Research, NoteRecord{action, snippet, result, start_index, end_index, web_search});
}

// The closing step of each deletion and archiving. The refresh is essential, because the indexes
// held by the remaining cards have shifted: after note 1 of 3 is deleted, the former note 2 is at
// index 1.
void WriterRecordPanes::after_change(NoteKind kind) {
    refresh(kind);
    if (auto notice = records->take_notice()) status(*notice);
}

void WriterRecordPanes::delete_note(NoteKind kind, size_t index) {
    // When the book reports that nothing was deleted, the cards are left as they are and no status
    // is set.
    if (records->delete_note(kind, index)) after_change(kind);
}

void WriterRecordPanes::archive_comment(size_t index) {
    // The comments and their archive share one pane, so a single refresh shows the card gone from
    // one list and present in the other.
    if (records->archive_comment(index)) after_change(NoteKind::Comment);
}

void WriterRecordPanes::delete_archived_comment(size_t index) {
    if (records->delete_archived_comment(index)) after_change(NoteKind::Comment);
}

void WriterRecordPanes::toggle_archive_visible() {
    // This state is not passed to save_setting; it lasts as long as this object.
    archive_expanded = !archive_expanded;
    refresh(NoteKind::Comment);
}

void WriterRecordPanes::show_span(NoteKind kind, size_t index) {
    const auto& list = records->notes(kind);
    // The index is checked against the list as it is now, and without a highlight hook there is
    // nothing to do.
    if (index >= list.size() || !pane_hooks.highlight) return;
    pane_hooks.highlight(kind, list[index], true);
}

// Each detail window starts at the zoom last chosen in any of them. A change reaches windows
// opened later, while those already open keep their size.
NoteDetailWindow* WriterRecordPanes::open_detail_of(const NoteRecord& record, NoteKind kind, bool archived) {
    // The window belongs to detail_owner and may outlive the panes; the guarded pointer then turns
    // a zoom change into no action here.
    QPointer<WriterRecordPanes> self(this);
    auto* window =
        new NoteDetailWindow(pane_hooks.detail_owner, record, kind, archived, zoom, [self](double value) {
            if (!self) return;
            self->zoom = value;
            if (self->pane_hooks.save_setting) self->pane_hooks.save_setting("detail_zoom", value);
        });
    window->_animate_in();
    return window;
}

NoteDetailWindow* WriterRecordPanes::open_detail(NoteKind kind, size_t index) {
    const auto& list = records->notes(kind);
    // An index past the end opens nothing, so callers have to expect a null pointer.
    if (index >= list.size()) return nullptr;
    return open_detail_of(list[index], kind, false);
}

NoteDetailWindow* WriterRecordPanes::open_archived_detail(size_t index) {
    const auto& archive = records->records().critique_archive;
    if (index >= archive.size()) return nullptr;
    return open_detail_of(archive[index], NoteKind::Comment, true);
}

void WriterRecordPanes::copy_note(NoteKind kind, size_t index) {
    const auto& list = records->notes(kind);
    if (index >= list.size()) return;
    // Copies the bare text of the note, whereas the menu's copy actions use the text that
    // note_copy_text puts together.
    QGuiApplication::clipboard()->setText(qs(list[index].text));
}

void WriterRecordPanes::show_menu(NoteKind kind, size_t index, const QPoint& global) {
    const auto& list = records->notes(kind);
    if (index >= list.size()) return;
    // Taken as a copy when the menu opens, so both copy actions give the note that was clicked
    // even if the list changes meanwhile.
    const std::string text = core::writer::note_copy_text(list[index], kind);
    QWidget* parent = panes[index_of(kind)] ? panes[index_of(kind)].data() : nullptr;
    auto* menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("note_card_menu"));
    // popup returns at once and nobody keeps the pointer, so the menu has to delete itself when it
    // closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setStyleSheet(menu_style());
    menu->addAction(QStringLiteral("Copy text"), [text] { QGuiApplication::clipboard()->setText(qs(text)); });
    menu->addAction(QStringLiteral("Copy rich text"), [text] { RichClipboard::copy(text); });
    menu->addSeparator();
    // The choice is made after this method has returned, possibly when the panes are gone, so the
    // delete action checks first.
    QPointer<WriterRecordPanes> self(this);
    menu->addAction(qs(core::writer::note_pane_spec(kind).menu_delete), [self, kind, index] {
        if (self) self->delete_note(kind, index);
    });
    menu->popup(global);
}

}  // namespace ui
