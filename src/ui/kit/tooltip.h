#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <string>

class QTimer;
class QWidget;

namespace ui {

// Hover help of one widget: a dark borderless window under the widget after the
// configured delay, removed when the pointer leaves, when a popup (a drop-down,
// a menu) opens, when the focus moves and at any click. Lives as a child of the
// widget.
class HoverHelp : public QObject {
    Q_OBJECT

  public:
    HoverHelp(QWidget* widget, const QString& text, bool enabled, int delay_ms);
    ~HoverHelp() override;

    // The help window while it is open, else null.
    QWidget* help_window() const { return popup.data(); }
    bool show_pending() const;
    int delay_ms() const { return delay; }
    const QString& text() const { return help_text; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void on_enter();
    void on_leave();
    void show_help();
    void hide_help();
    void watch_ancestors(bool on);
    void watch_application(bool on);

    QWidget* widget;
    QString help_text;
    bool enabled;
    int delay;
    QTimer* timer;
    QPointer<QWidget> popup;
    QObject* program_watch;  // filters every event of the program while the help is shown
    QMetaObject::Connection focus_watch;
};

// Gives widget hover help showing text. TOOLTIP_ENABLED and TOOLTIP_DELAY_MS are
// read now, so a changed setting applies to help bound afterwards. A text that is
// empty or only white space binds nothing (null result). Binding a widget again
// replaces its earlier help.
HoverHelp* bind_tooltip(QWidget* widget, const QString& text);
HoverHelp* bind_tooltip(QWidget* widget, const std::string& text);

}  // namespace ui
