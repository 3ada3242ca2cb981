#pragma once

#include <QString>
#include <QWidget>

#include <string>
#include <vector>

class QCloseEvent;
class QShowEvent;
class QPushButton;

namespace ui {

inline constexpr const char* APP_ICON_FILE = "icon001.ico";

// "icon001.ico" in the folder that holds the default data folder (the
// executable's folder).
std::string app_icon_path();
// Puts the application icon on window where the file is there and readable.
void apply_app_icon(QWidget& window);

// The first push button below root with this label, as written or as shown
// ("&&" shows as "&"); own_window_only leaves out
// the buttons of the windows root owns. Null when there is none.
QPushButton* find_button(const QWidget& root, const QString& label, bool own_window_only = false);
// The placement rule of every window: a window larger than its screen's free
// area would hide its foot below the screen's edge, so size and minimum shrink
// until the window and its frame fit that area, and the window moves inside it.
// Maximised and full-screen windows are left as they are.
void fit_window_to_screen(QWidget& window);
// fit_window_to_screen now and again once the window manager has framed the
// window; for a window that is being shown.
void fit_when_shown(QWidget& window);
// The rule of every modal dialog: it belongs to the window that opened it (its
// parent). It becomes a dialog of that window, which the window system keeps
// above it (on X11 only a dialog carries the owner as WM_TRANSIENT_FOR), it
// stays above the other windows, as message boxes do, and it blocks input with
// the given reach. Call it before the dialog is first shown.
void make_modal(QWidget& dialog, Qt::WindowModality modality = Qt::WindowModal);

// Base of every tool window and dialog: a top-level window owned by its parent
// that opens on a free spot near the parent, fades in, carries the application
// icon and closes with a short fade. Each time it is shown, new or with a
// restored geometry, it is fitted into its screen's free area
// (fit_when_shown). Window thread only.
class OrvexWindow : public QWidget {
    Q_OBJECT

  public:
    // Hidden until the fade-in, which starts 10 ms after the event loop runs.
    // width x height is also the minimum size.
    OrvexWindow(QWidget* parent, int width, int height, const QString& title = QStringLiteral("Velmora"));
    ~OrvexWindow() override;

    // The live windows in order of construction, hidden ones included.
    static std::vector<OrvexWindow*> _active_windows();

    // Fades out a little and destroys the window 30 ms later. Subclasses that
    // must save or report something first override it and then call the base.
    // Further calls while the close runs do nothing.
    virtual void close_animate();
    // The program's close, once its one question has been answered: the window
    // closes without asking anything, and its work that would still change a
    // document the user discarded ends first (end_work).
    void close_unasked();
    // Shows the window with the fade-in; owners also use it to show a window
    // they had hidden.
    void _animate_in();
    void _apply_icon();

    QSize requested_size() const { return requested; }
    // The current step of the fade (0.0 to 1.0), also where the platform cannot
    // show window opacity and the window is simply shown.
    double fade_opacity() const { return opacity; }
    bool closing() const { return close_started; }

  Q_SIGNALS:
    // Just before the window is destroyed by its close.
    void closed();

  protected:
    // The window manager's close button (and close()). The default closes with
    // close_animate; windows that only hide themselves or ask first override it.
    virtual void on_close_request();
    // For close_unasked: ends the runs under way whose results would still
    // change a document. The default has none.
    virtual void end_work() {}
    // A close asked while the window's own close runs goes through, so that it
    // never holds up the program's quit.
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    void _place_smartly();
    void _finish_close();
    void set_fade_opacity(double value);

    QSize requested;
    double opacity = 1.0;
    bool close_started = false;
    bool close_finished = false;
};

}  // namespace ui
