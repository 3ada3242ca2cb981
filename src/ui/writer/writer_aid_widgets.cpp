/*
 * Implements three small helpers around the writer's text: a clickable outline, a search bar and a
 * list to pick a network from. Each builds its widgets once in its constructor and reports back
 * through the callbacks it was given, so none of them edits or searches the document itself.
 * Outline lines and network buttons hand over a position in a list rather than their text. The
 * search bar also steers Ctrl+V from its entry, its buttons and its own surface into one paste
 * method.
 */
#include "ui/writer/writer_aid_widgets.h"

#include "core/base/colours.h"
#include "core/writer/entity_highlight.h"
#include "ui/kit/buttons.h"
#include "ui/kit/lists.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

namespace {

// Builds a style sheet fragment: a colour of "red" gives "color: red;", and with bold set "color:
// red; font-weight: bold;".
QString colour_style(const char* colour, bool bold = false) {
    return QStringLiteral("color: %1;%2").arg(QString::fromLatin1(colour), bold ? " font-weight: bold;" : "");
}

// One outline line: its level's colour, white under the pointer, a hand cursor.
class OutlineLabel : public QLabel {
  public:
    // The colour is kept as a bare pointer and read again whenever the pointer leaves the label,
    // so the string behind it must outlive the label.
    OutlineLabel(const QString& text, const char* colour, std::function<void()> click, QWidget* parent)
        : QLabel(text, parent), colour(colour), click(std::move(click)) {
        plain_text(this);
        setCursor(Qt::PointingHandCursor);
        setStyleSheet(colour_style(colour));
    }

  protected:
    void enterEvent(QEnterEvent* event) override {
        QLabel::enterEvent(event);
        setStyleSheet(colour_style(core::colours::STRUCT_NORMAL));
    }
    void leaveEvent(QEvent* event) override {
        QLabel::leaveEvent(event);
        setStyleSheet(colour_style(colour));
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        QLabel::mouseReleaseEvent(event);
        // Acts on release, not on press: a left press dragged off the label and let go outside its
        // rectangle does nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) click();
    }

  private:
    const char* colour;
    std::function<void()> click;
};

}  // namespace

StructureOutlinePane::StructureOutlinePane(QWidget* parent,
                                           const std::vector<core::writer::OutlineLine>& lines,
                                           std::function<void(size_t node)> focus)
    : QFrame(parent) {
    // The style sheet's selector uses this object name, which keeps the background rule on this
    // frame instead of passing it down to the child widgets.
    setObjectName(QStringLiteral("structure_outline"));
    setStyleSheet(QStringLiteral("QFrame#structure_outline { background-color: %1; }")
                      .arg(QString::fromLatin1(core::colours::OUTLINE_BACKGROUND)));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(6, 6, 6, 6);
    auto* title = plain_text(new QLabel(qs(core::writer::OUTLINE_TITLE), this));
    title->setStyleSheet(colour_style(core::colours::OUTLINE_HEADER, true));
    layout->addWidget(title);
    auto* legend = new QHBoxLayout();
    legend->setSpacing(6);
    for (const auto& level : core::writer::structure_levels()) {
        // Entries with a negative level get no name in the legend.
        if (level.level < 0) continue;
        auto* name = plain_text(new QLabel(qs(level.legend), this));
        name->setStyleSheet(colour_style(level.colour));
        legend->addWidget(name);
    }
    legend->addStretch(1);
    layout->addLayout(legend);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* inner = new QWidget(scroll);
    inner->setObjectName(QStringLiteral("structure_outline_list"));
    inner->setStyleSheet(QStringLiteral("QWidget#structure_outline_list { background-color: %1; }")
                             .arg(QString::fromLatin1(core::colours::OUTLINE_BACKGROUND)));
    auto* list = new QVBoxLayout(inner);
    list->setContentsMargins(0, 0, 0, 0);
    list->setSpacing(2);
    for (const auto& line : lines) {
        // The callback and the node's place are captured by value, since a click comes long after
        // the constructor and its list of lines are gone.
        auto* label = new OutlineLabel(
            qs(line.label), line.colour, [focus, node = line.node] { focus(node); }, inner);
        label->setContentsMargins(line.indent, 0, 0, 0);
        labels.push_back(label);
        list->addWidget(label);
    }
    // The stretch takes up the spare height, so a short outline stays packed at the top.
    list->addStretch(1);
    scroll->setWidget(inner);
    layout->addWidget(scroll, 1);
}

WriterFindBar::WriterFindBar(QWidget* parent, std::function<void()> next, std::function<void()> prev,
                             std::function<void()> close)
    : QFrame(parent) {
    setObjectName(QStringLiteral("find_bar"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 0);
    row->setSpacing(4);
    row->addWidget(plain_text(new QLabel(QStringLiteral("Find:"), this)));
    search = new QLineEdit(this);
    search->setFixedWidth(200);
    // Key events go to the focused child before the bar, so the entry and each button are watched
    // through eventFilter.
    search->installEventFilter(this);
    row->addWidget(search);
    auto add = [this, row](const char* label, std::function<void()> work) {
        auto* b = make_button(this, QString::fromLatin1(label), QString::fromLatin1(colours::NEUTRAL_BUTTON),
                              true, std::move(work));
        b->installEventFilter(this);
        row->addWidget(b);
    };
    // Copied rather than moved, because the Return connection at the end of the constructor needs
    // the same callback.
    add("Find Next", next);
    add("Find Prev", std::move(prev));
    add("Close", std::move(close));
    status_label = plain_text(new QLabel(this));
    status_label->setStyleSheet(colour_style(colours::QUIET_TEXT));
    row->addWidget(status_label, 1);
    connect(search, &QLineEdit::returnPressed, this, [next] { next(); });
}

void WriterFindBar::paste() {
    const QClipboard* clipboard = QApplication::clipboard();
    const QString text = clipboard ? clipboard->text() : QString();
    // QLineEdit::insert replaces selected text, so inserting an empty string would delete the
    // selection; an empty clipboard therefore leaves the entry alone.
    if (!text.isEmpty()) search->insert(text);
}

namespace {

// Only Ctrl, Alt and Shift are compared, and of these Ctrl must be held alone: Ctrl+Shift+V does
// not match, while other modifier bits make no difference.
bool is_paste(const QKeyEvent* key) {
    return key->key() == Qt::Key_V && (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier |
                                                           Qt::ShiftModifier)) == Qt::ControlModifier;
}

}  // namespace

// The entry's own paste is held back so that the text goes in once.
bool WriterFindBar::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ShortcutOverride || event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (is_paste(key)) {
            if (event->type() == QEvent::ShortcutOverride) {
                // Accepting the override makes Qt send Ctrl+V on as an ordinary key press instead
                // of firing a shortcut bound to it. Nothing is inserted yet; that happens on the
                // KeyPress that follows.
                event->accept();
                return true;
            }
            // With one of the buttons focused, the text still goes into the entry.
            paste();
            return true;
        }
    }
    return QFrame::eventFilter(watched, event);
}

// Handles the keys that reach the bar itself, which has no event filter of its own.
void WriterFindBar::keyPressEvent(QKeyEvent* event) {
    if (is_paste(event)) {
        paste();
        return;
    }
    QFrame::keyPressEvent(event);
}

NetworkPicker::NetworkPicker(QWidget* parent, const std::vector<std::string>& labels,
                             std::function<void(size_t)> chosen)
    : OrvexWindow(parent, 420, 320, QString::fromLatin1(core::writer::PICK_NETWORK_TITLE)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plain_text(new QLabel(qs(core::writer::PICK_NETWORK_PROMPT), this)));
    ListLook look;
    look.horizontal_bar = false;
    const ScrollingList list = make_list(this, layout, look);
    for (size_t i = 0; i < labels.size(); ++i) {
        auto* button = new QPushButton(button_label(labels[i]), list.content);
        // The place is captured instead of the text, so two networks with the same label stay
        // distinct. The window starts closing before the callback runs, which leaves the callback
        // free to open something else.
        connect(button, &QPushButton::clicked, this, [this, i, chosen] {
            close_animate();
            chosen(i);
        });
        list.column->addWidget(button);
    }
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    connect(cancel, &QPushButton::clicked, this, [this] { close_animate(); });
    layout->addWidget(cancel);
}

// The wanted label goes through button_label as the buttons' texts did, so the two compare alike.
// With duplicate labels the first match is returned, and null when there is none.
QPushButton* NetworkPicker::find_button(const QString& label) const {
    for (auto* b : findChildren<QPushButton*>())
        if (b->text() == button_label(label)) return b;
    return nullptr;
}

}  // namespace ui
