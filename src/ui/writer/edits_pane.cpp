/*
 * Shows the writer's edit records as a scrolling list of cards and passes clicks, hovers and
 * button presses on to the callbacks in EditsPaneActions; it changes no record itself. refresh()
 * throws the whole list away and has make_card build one card per record, keeping pointers to its
 * boxes in cards under the record's index. style_card later uses those pointers to recolour a card
 * for a preview without a rebuild. The generation counter ties each card's callbacks to the list
 * they were made for.
 */
#include "ui/writer/edits_pane.h"

#include "core/writer/edits_pane_model.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/writer_records.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/writer/record_panes.h"
#include "ui/writer/writer_editor.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

namespace ui {

namespace {

namespace writer = core::writer;

// The 6-pixel bar at the pane's top: dragging it up makes the pane taller.
class DragBar : public QWidget {
  public:
    DragBar(QWidget* pane, std::function<void(int)> resized) : QWidget(pane), resized(std::move(resized)) {
        setObjectName(QStringLiteral("edits_drag_bar"));
        setFixedHeight(writer::EDITS_DRAG_BAR_HEIGHT);
        setCursor(Qt::SizeVerCursor);
        set_ground(this, colours::EDITS_DRAG_BAR);
    }

  protected:
    // Positions are taken in global coordinates because the bar moves along with the pane's top
    // edge while it is dragged; a position relative to the bar would shift under a pointer that
    // stands still.
    void mousePressEvent(QMouseEvent* event) override {
        press_y = static_cast<int>(event->globalPosition().y());
        height_at_press = parentWidget()->height();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (!(event->buttons() & Qt::LeftButton)) return;
        // Each move is worked out from the height and position at the press, not from the previous
        // move, so errors of single steps do not add up.
        resized(writer::dragged_pane_height(height_at_press, press_y,
                                            static_cast<int>(event->globalPosition().y())));
        event->accept();
    }

  private:
    std::function<void(int)> resized;
    int press_y = 0;
    int height_at_press = 0;
};

// A card: a click on its free space shows the edit, a double click shows it
// with the view moved to it.
class EditCardFrame : public QFrame {
  public:
    EditCardFrame(QWidget* parent, std::function<void(bool)> shown)
        : QFrame(parent), shown(std::move(shown)) {}

  protected:
    // Qt sends a plain press before the double click, so a double click on a card calls shown
    // twice: first with false, then with true.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return QFrame::mousePressEvent(event);
        shown(false);
        event->accept();
    }
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return QFrame::mouseDoubleClickEvent(event);
        shown(true);
        event->accept();
    }

  private:
    std::function<void(bool)> shown;
};

// Accept and Reject: entering one starts its preview, leaving it ends it.
class HoverButton : public QToolButton {
  public:
    // The press callback lives in the clicked connection, while entered and left are kept as
    // members because the event handlers below call them.
    HoverButton(QWidget* parent, const QString& label, std::function<void()> entered,
                std::function<void()> left, std::function<void()> pressed)
        : QToolButton(parent), entered(std::move(entered)), left(std::move(left)) {
        setText(label);
        setToolButtonStyle(Qt::ToolButtonTextOnly);
        setCursor(Qt::PointingHandCursor);
        QPalette palette = this->palette();
        palette.setColor(QPalette::Button, QColor(QString::fromLatin1(colours::NEUTRAL_BUTTON)));
        palette.setColor(QPalette::ButtonText, QColor(QString::fromLatin1(colours::MESSAGE_TEXT)));
        setPalette(palette);
        connect(this, &QToolButton::clicked, this, [pressed = std::move(pressed)] { pressed(); });
    }

  protected:
    void enterEvent(QEnterEvent* event) override {
        QToolButton::enterEvent(event);
        entered();
    }
    void leaveEvent(QEvent* event) override {
        QToolButton::leaveEvent(event);
        left();
    }

  private:
    std::function<void()> entered;
    std::function<void()> left;
};

// Sets the ground and the strike for the whole box. The strike goes through the box's font rather
// than through character formats, so the word marks set by mark_words stay in place when a preview
// comes and goes.
void style_box(QPlainTextEdit* box, const char* ground, bool struck) {
    if (!box) return;
    QPalette palette = box->palette();
    palette.setColor(QPalette::Base, QColor(QString::fromLatin1(ground)));
    palette.setColor(QPalette::Text, QColor(QString::fromLatin1(colours::EDIT_BOX_TEXT)));
    box->setPalette(palette);
    QFont font = box->font();
    font.setStrikeOut(struck);
    box->setFont(font);
}

// The tallest a box grows; a longer text scrolls in it.
constexpr int EDIT_BOX_MAX_HEIGHT = 150;

// A box as tall as its text wrapped at the box's width (within the card's
// limits), so that a change at the end of a long paragraph is in sight.
class EditBox : public QPlainTextEdit {
  public:
    EditBox(QWidget* parent, int font_size) : QPlainTextEdit(parent), font_size(font_size) {}

  protected:
    // The width decides where the text wraps, so the height has to be worked out again whenever
    // the box is resized.
    void resizeEvent(QResizeEvent* event) override {
        QPlainTextEdit::resizeEvent(event);
        fit_height();
    }

  private:
    // Takes the larger of two heights: the one the model gives for the wrapped line count, and the
    // measured text height capped at EDIT_BOX_MAX_HEIGHT. With a text height of 45.2, a document
    // margin of 2, no contents margins and a frame width of 1, needed is 50 + 0 + 2 + 1 = 53. A
    // needed height of 200 would count as 150; the cap does not apply to the model's height.
    void fit_height() {
        const qreal width = viewport()->width() - 2 * document()->documentMargin();
        // Before the box has been laid out there may be no room to wrap in; the height it has is
        // kept until a later resize brings a usable width.
        if (width <= 0) return;
        // The card's height for the wrapped lines, or what the font's lines
        // take where that is more, so that no line the box can hold is cut.
        long long lines = 0;
        qreal text_height = 0;
        // Goes through the paragraphs once for both measures: the height the box itself gives each
        // block, and the number of lines a separate layout makes of the same text at the same
        // width.
        for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
            text_height += blockBoundingRect(block).height();
            QTextLayout layout(block.text(), font());
            QTextOption option = document()->defaultTextOption();
            option.setWrapMode(QTextOption::WordWrap);
            layout.setTextOption(option);
            layout.beginLayout();
            long long in_block = 0;
            for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
                line.setLineWidth(width);
                ++in_block;
            }
            layout.endLayout();
            // A paragraph counts as at least one line, so blank lines take up room too.
            lines += std::max(1LL, in_block);
        }
        const QMargins margins = contentsMargins();
        const int needed = static_cast<int>(std::ceil(text_height + 2 * document()->documentMargin())) +
                           margins.top() + margins.bottom() + 2 * frameWidth() + 1;
        const int height = std::max(writer::edit_box_height_for_lines(lines, font_size),
                                    std::min(needed, EDIT_BOX_MAX_HEIGHT));
        // Setting the height causes another resize event and so another call of this method. The
        // comparison ends that chain once the height has settled.
        if (height != this->height()) setFixedHeight(height);
    }

    int font_size;
};

// The changed words of a box on a stronger ground of its colour, underlined.
void mark_words(QPlainTextEdit* box, const std::vector<std::pair<size_t, size_t>>& spans, const char* mark) {
    // The spans are UTF-16 positions in the box's own text, from inclusive, to exclusive. Only the
    // background and the underline are merged in, so other character properties stay as they are.
    QTextCharFormat format;
    format.setBackground(QColor(QString::fromLatin1(mark)));
    format.setFontUnderline(true);
    // characterCount() includes the closing paragraph separator. For "abc" it is 4, so length is
    // 3: a span from 1 to 3 marks "bc", while one from 2 to 5 is skipped as a whole, since the
    // cursor cannot be set beyond the end.
    const int length = box->document()->characterCount() - 1;
    for (const auto& [from, to] : spans) {
        if (static_cast<int>(to) > length) continue;
        QTextCursor cursor(box->document());
        cursor.setPosition(static_cast<int>(from));
        cursor.setPosition(static_cast<int>(to), QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(format);
    }
}

// Builds a read-only box in the editor's font family, at a size derived from the editor's. The
// height set here comes from the text alone and holds until the first resize with a usable width,
// when EditBox fits it to the real wrapping.
QPlainTextEdit* text_box(QWidget* parent, const std::string& text, const QFont& editor_font,
                         const char* ground) {
    const int size = writer::edit_box_font_size(editor_font.pointSize());
    auto* box = new EditBox(parent, size);
    const std::string shown = writer::edit_box_text(text);
    box->setPlainText(qs(shown));
    box->setReadOnly(true);  // keys do nothing; the text can still be selected and copied
    // Has to follow setReadOnly, which sets interaction flags of its own and would replace these.
    box->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WordWrap);
    QFont font(editor_font.family());
    font.setPointSize(size);
    box->setFont(font);
    box->document()->setDocumentMargin(2);
    box->setFixedHeight(writer::edit_box_height(shown, size));
    style_box(box, ground, false);
    return box;
}

}  // namespace

// The records, the editor and the settings are held by reference and have to outlive the pane.
EditsPane::EditsPane(const writer::WriterRecordBook& records, const WriterEditor& text,
                     writer::LiveWriterSettings& pane_settings, EditsPaneActions pane_actions, QWidget* slot)
    : QFrame(slot), book(records), editor(text), settings(pane_settings), actions(std::move(pane_actions)) {
    setObjectName(QStringLiteral("edits_pane"));
    set_ground(this, colours::EDITS_PANE_GROUND);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 4);
    layout->setSpacing(4);
    // Runs for each move of the drag, so the pane follows the pointer and the setting holds the
    // latest height without waiting for the release.
    bar = new DragBar(this, [this](int height) {
        set_pane_height(height);
        settings.set(writer::EDITS_PANE_HEIGHT_SETTING, height);
    });
    layout->addWidget(bar);

    auto* header = new QHBoxLayout();
    header->setContentsMargins(6, 0, 6, 0);
    header->addWidget(palette_label(this, qs(writer::EDITS_PANE_TITLE), colours::NOTE_HEADER_TEXT, true));
    header->addStretch(1);
    header->addWidget(pane_header_button(this, QStringLiteral("Next"), [this] { actions.next(); }));
    header->addWidget(pane_header_button(this, QStringLiteral("Hide"), [this] { actions.hide(); }));
    header->addWidget(pane_header_button(this, QStringLiteral("Clear"), [this] { actions.clear(); }));
    layout->addLayout(header);

    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    layout->addWidget(scroll, 1);
    // Calls set_pane_height directly instead of the bar's callback, so the height just read is not
    // written back to the settings.
    set_pane_height(settings.edits_pane_height());
}

void EditsPane::set_pane_height(int height) {
    setFixedHeight(height);
}

void EditsPane::refresh() {
    // Has to change before the new cards are made, since make_card copies the number into their
    // callbacks. When it goes from 4 to 5, the cards made under 4 find 4 != 5 and do nothing, even
    // though their widgets live on until the deferred delete below.
    ++generation;
    cards.clear();
    inner = new QWidget();
    inner->setObjectName(QStringLiteral("edit_cards"));
    set_ground(inner, colours::EDITS_PANE_GROUND);
    auto* list = new QVBoxLayout(inner);
    list->setContentsMargins(6, 0, 6, 0);
    list->setSpacing(6);
    const auto& edits = book.records().edits;
    // make_card writes to cards[index] and keeps a reference to that entry while it works, so the
    // vector gets its full size first and does not grow during the loop.
    cards.resize(edits.size());
    // Whether each open edit's text is still in the document, read once for all cards.
    const std::string document = edits.empty() ? std::string() : editor.text();
    // Counts down without letting the unsigned index fall below zero: three edits give 2, 1, 0,
    // and an empty list gives no pass. The layout thus starts with the last record, while cards
    // stays ordered by record index.
    for (size_t i = edits.size(); i-- > 0;) list->addWidget(make_card(i, document));
    // Takes up the spare height, so that a few cards stay at the top instead of spreading over the
    // pane.
    list->addStretch(1);
    // The click that asked for this may come from a card's own button: the
    // old list goes once that click is done.
    if (QWidget* old = scroll->takeWidget()) old->deleteLater();
    // The scroll area takes ownership of the new list here. setWidget deletes a widget it still
    // holds at once, which is why the old one is taken out first.
    scroll->setWidget(inner);
}

// Builds the widgets for one record and enters them in cards[index], which must already exist. The
// callbacks carry the index rather than the record, so they hold only as long as the list matches
// the records; the generation check ends them at the next refresh.
QWidget* EditsPane::make_card(size_t index, const std::string& document) {
    const writer::EditRecord& record = book.records().edits.at(index);
    const writer::EditCardState state = writer::edit_card_state(record, document);
    const unsigned made_in = generation;
    // A card's callbacks act only while its list is the one shown.
    auto live = [this, made_in](std::function<void()> work) {
        return [this, made_in, work = std::move(work)] {
            if (generation == made_in) work();
        };
    };
    // Makes the generation check itself, because live wraps only callbacks without arguments and
    // this one has to pass center on.
    auto* card = new EditCardFrame(inner, [this, made_in, index](bool center) {
        if (generation == made_in) actions.focus(index, center);
    });
    card->setObjectName(QStringLiteral("edit_card"));
    set_ground(card, colours::EDIT_CARD_GROUND);
    auto* layout = new QVBoxLayout(card);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(4);

    auto* header = new QHBoxLayout();
    header->addWidget(palette_label(card, qs(record.action.empty() ? std::string("Edit") : record.action),
                                    colours::NOTE_HEADER_TEXT, true),
                      1);
    header->addWidget(
        pane_card_button(card, QStringLiteral("\u2715"), live([this, index] { actions.remove(index); })));
    layout->addLayout(header);

    const QFont editor_font = editor.area()->font();
    auto row = [&](const char* label, const char* colour, const std::string& text, const char* ground) {
        auto* line = new QHBoxLayout();
        auto* name = palette_label(card, QString::fromLatin1(label), colour, false);
        name->setFixedWidth(50);
        name->setAlignment(Qt::AlignTop | Qt::AlignLeft);
        line->addWidget(name);
        QPlainTextEdit* box = text_box(card, text, editor_font, ground);
        line->addWidget(box, 1);
        layout->addLayout(line);
        return box;
    };
    Card& shown = cards[index];
    shown.frame = card;
    shown.before = row("Before:", colours::EDIT_BEFORE_LABEL, record.before, colours::EDIT_BEFORE_GROUND);
    shown.before->setObjectName(QStringLiteral("edit_before"));
    shown.after = row("After:", colours::EDIT_AFTER_LABEL, record.after, colours::EDIT_AFTER_GROUND);
    shown.after->setObjectName(QStringLiteral("edit_after"));
    // Compares what the boxes show, not the record's texts: edit_box_text stands between the two,
    // and the spans have to fit the boxes' documents for mark_words to hit the right characters.
    const writer::ChangedWords changed = writer::changed_words(shown.before->toPlainText().toStdU16String(),
                                                               shown.after->toPlainText().toStdU16String());
    mark_words(shown.before, changed.before, colours::EDIT_BEFORE_MARK);
    mark_words(shown.after, changed.after, colours::EDIT_AFTER_MARK);
    // Kept so that style_card can bring back the right strike after a preview without looking at
    // the record or the document again.
    shown.state = state;
    // A closed edit's text that left the document is struck through.
    if (state == writer::EditCardState::Accepted) style_box(shown.before, colours::EDIT_BEFORE_GROUND, true);
    if (state == writer::EditCardState::Rejected) style_box(shown.after, colours::EDIT_AFTER_GROUND, true);
    if (state != writer::EditCardState::Open) {
        const char* colour = state == writer::EditCardState::Accepted   ? colours::EDIT_AFTER_LABEL
                             : state == writer::EditCardState::Rejected ? colours::EDIT_BEFORE_LABEL
                                                                        : colours::NOTE_DIM_TEXT;
        QLabel* said = palette_label(card, qs(writer::edit_state_text(state)), colour, true);
        said->setObjectName(QStringLiteral("edit_state"));
        said->setWordWrap(true);
        layout->addWidget(said);
    }

    if (state == writer::EditCardState::Open) {
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        auto end_preview = live([this] { actions.end_preview(); });
        // Without a span the card offers Accept alone.
        if (writer::edit_has_span(record))
            buttons->addWidget(new HoverButton(card, QStringLiteral("Reject"),
                                               live([this, index] { actions.preview_reject(index); }),
                                               end_preview, live([this, index] { actions.reject(index); })));
        buttons->addWidget(new HoverButton(card, QStringLiteral("Accept"),
                                           live([this, index] { actions.preview_accept(index); }),
                                           end_preview, live([this, index] { actions.accept(index); })));
        layout->addLayout(buttons);
    }
    return card;
}

// Only changes the look of the existing boxes, so the button under the pointer survives its own
// preview. An index beyond the list is ignored.
void EditsPane::style_card(size_t index, EditBoxLook look) {
    if (index >= cards.size()) return;
    const Card& shown = cards[index];
    switch (look) {
        // Puts back the grounds and strikes make_card gave the card: Before struck for an accepted
        // edit, After struck for a rejected one, neither for an open one.
        case EditBoxLook::Normal:
            style_box(shown.before, colours::EDIT_BEFORE_GROUND,
                      shown.state == writer::EditCardState::Accepted);
            style_box(shown.after, colours::EDIT_AFTER_GROUND,
                      shown.state == writer::EditCardState::Rejected);
            break;
        case EditBoxLook::RejectPreview:
            style_box(shown.before, colours::EDIT_KEPT_PREVIEW, false);
            style_box(shown.after, colours::EDIT_DROPPED_PREVIEW, true);
            break;
        // Leaves After as it is, so a card coming from a Reject preview has to go back to Normal
        // first, or After would keep its struck look. The buttons see to this by ending the
        // preview when the pointer leaves them.
        case EditBoxLook::AcceptPreview:
            style_box(shown.before, colours::EDIT_DROPPED_PREVIEW, true);
            break;
    }
}

// This pointer and those of the two box getters belong to the current list; refresh() replaces
// them, so callers should ask again rather than keep one.
QWidget* EditsPane::card(size_t index) const {
    return index < cards.size() ? cards[index].frame : nullptr;
}

QPlainTextEdit* EditsPane::before_box(size_t index) const {
    return index < cards.size() ? cards[index].before : nullptr;
}

QPlainTextEdit* EditsPane::after_box(size_t index) const {
    return index < cards.size() ? cards[index].after : nullptr;
}

}  // namespace ui
