#include "ui/kit/tooltip.h"

#include "core/settings/config.h"
#include "ui/kit/theme.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QRect>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <functional>
#include <utility>

namespace ui {

namespace {
constexpr int OFFSET_X = 20;
constexpr int OFFSET_Y = 4;
constexpr int WRAP_WIDTH = 320;

// Anywhere in the program, what ends the help: a click, or a popup window (a
// combo box's drop-down, a menu) being shown.
bool ends_help(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
            return true;
        case QEvent::Show: {
            auto* shown = qobject_cast<QWidget*>(watched);
            return shown && shown->isWindow() && shown->windowType() == Qt::Popup;
        }
        default:
            return false;
    }
}

class ProgramWatch : public QObject {
  public:
    ProgramWatch(QObject* parent, std::function<void()> on_end)
        : QObject(parent), on_end(std::move(on_end)) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (ends_help(watched, event)) on_end();
        return false;
    }

  private:
    std::function<void()> on_end;
};
}  // namespace

HoverHelp::HoverHelp(QWidget* widget, const QString& text, bool enabled, int delay_ms)
    : QObject(widget),
      widget(widget),
      help_text(text),
      enabled(enabled),
      delay(std::max(delay_ms, 0)),
      timer(new QTimer(this)),
      program_watch(new ProgramWatch(this, [this] { hide_help(); })) {
    timer->setSingleShot(true);
    timer->setInterval(delay);
    connect(timer, &QTimer::timeout, this, &HoverHelp::show_help);
    widget->installEventFilter(this);
}

HoverHelp::~HoverHelp() {
    // The help window is a top-level of its own and would outlive the widget.
    delete popup.data();
}

bool HoverHelp::show_pending() const {
    return timer->isActive();
}

bool HoverHelp::eventFilter(QObject* watched, QEvent* event) {
    if (watched == widget) {
        if (event->type() == QEvent::Enter) {
            on_enter();
        } else if (event->type() == QEvent::Leave || event->type() == QEvent::Hide ||
                   event->type() == QEvent::Wheel) {
            on_leave();
        }
    } else if (popup && (event->type() == QEvent::Move || event->type() == QEvent::Hide)) {
        // An ancestor moved (a scroll area scrolled, the window was dragged):
        // the help would be left pointing at the place the widget has left.
        hide_help();
    }
    return QObject::eventFilter(watched, event);
}

void HoverHelp::watch_ancestors(bool on) {
    for (QWidget* w = widget->parentWidget(); w; w = w->parentWidget()) {
        if (on) {
            w->installEventFilter(this);
        } else {
            w->removeEventFilter(this);
        }
        if (w->isWindow()) break;
    }
}

// While the help is shown, every event of the program passes by, and a change
// of the focus closes it.
void HoverHelp::watch_application(bool on) {
    if (!qApp) return;
    if (on) {
        qApp->installEventFilter(program_watch);
        focus_watch = connect(qApp, &QApplication::focusChanged, this, &HoverHelp::hide_help);
    } else {
        qApp->removeEventFilter(program_watch);
        disconnect(focus_watch);
    }
}

void HoverHelp::on_enter() {
    hide_help();
    if (!enabled) return;
    timer->start();
}

void HoverHelp::on_leave() {
    hide_help();
}

void HoverHelp::hide_help() {
    timer->stop();
    if (popup) {
        watch_ancestors(false);
        watch_application(false);
        popup->hide();
        popup->deleteLater();
        popup = nullptr;
    }
}

void HoverHelp::show_help() {
    if (!enabled || !widget->isVisible()) return;
    const QPoint corner = widget->mapToGlobal(QPoint(0, widget->height())) + QPoint(OFFSET_X, OFFSET_Y);

    // The outer window is see-through so that the frame's rounded corners show.
    auto* window = new QWidget(nullptr, Qt::ToolTip | Qt::FramelessWindowHint);
    window->setAttribute(Qt::WA_TranslucentBackground);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setAttribute(Qt::WA_DeleteOnClose);
    auto* frame = new QFrame(window);
    frame->setObjectName(QStringLiteral("hoverHelpFrame"));
    frame->setStyleSheet(hover_help_frame_style());
    auto* label = new QLabel(help_text.trimmed(), frame);
    label->setFont(sans_font(10));
    label->setStyleSheet(hover_help_label_style());
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    label->setTextFormat(Qt::PlainText);
    // A word-wrapped label picks a narrow width of its own; short texts keep one line.
    const int natural = label->fontMetrics()
                            .boundingRect(QRect(0, 0, WRAP_WIDTH, 10000), Qt::TextWordWrap, label->text())
                            .width();
    label->setWordWrap(true);
    label->setFixedWidth(std::min(natural + 1, WRAP_WIDTH));
    auto* inner = new QVBoxLayout(frame);
    inner->setContentsMargins(10, 8, 10, 8);
    inner->addWidget(label);
    auto* outer = new QVBoxLayout(window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(frame);

    window->adjustSize();
    window->move(corner);
    window->show();
    popup = window;
    watch_ancestors(true);
    watch_application(true);
}

HoverHelp* bind_tooltip(QWidget* widget, const QString& text) {
    if (!widget || text.trimmed().isEmpty()) return nullptr;
    for (HoverHelp* earlier : widget->findChildren<HoverHelp*>(Qt::FindDirectChildrenOnly)) {
        earlier->deleteLater();
        widget->removeEventFilter(earlier);
    }
    return new HoverHelp(widget, text, config::TOOLTIP_ENABLED.get(), config::TOOLTIP_DELAY_MS.get());
}

HoverHelp* bind_tooltip(QWidget* widget, const std::string& text) {
    return bind_tooltip(widget, QString::fromStdString(text));
}

}  // namespace ui
