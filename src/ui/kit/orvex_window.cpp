/*
 * Gives windows their shared life: a constructor that places them, a timed fade-in, fitting to the
 * screen at each show, and a fade-out that ends in deletion. Live windows are listed in one
 * registry, which the placement reads to learn where the others stand. A close request goes
 * through on_close_request to close_animate and, after a short delay, _finish_close; close_started
 * and close_finished let each stage run once. The steps between are single-shot timers bound to
 * the window, so they need a running event loop and lapse when the window is destroyed.
 */
#include "ui/kit/orvex_window.h"

#include "core/settings/config.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/window_placement.h"

#include <QCloseEvent>
#include <QFileInfo>
#include <QGuiApplication>
#include <QIcon>
#include <QImageReader>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <filesystem>

namespace ui {

namespace {

constexpr int FADE_IN_DELAY_MS = 10;
constexpr int CLOSE_DELAY_MS = 30;
constexpr double CLOSE_OPACITY = 0.8;
// On Windows the toolkit puts its own icon on a new top-level window about
// 200 ms after creating it, so the icon is applied once more after that.
constexpr int ICON_REAPPLY_MS = 250;
// By then a window manager has framed a window that was just shown.
constexpr int FRAME_SETTLE_MS = 250;

// The QPointers don't own the windows; an entry turns null when its window is destroyed. There is
// no lock, so the list belongs to the window thread.
std::vector<QPointer<OrvexWindow>>& registry() {
    static std::vector<QPointer<OrvexWindow>> windows;
    return windows;
}

void prune_registry() {
    auto& windows = registry();
    windows.erase(std::remove_if(windows.begin(), windows.end(), [](const auto& w) { return w.isNull(); }),
                  windows.end());
}

// Runs from _finish_close and again from the destructor; the second time finds no entry and
// changes nothing.
void unregister(const OrvexWindow* window) {
    auto& windows = registry();
    windows.erase(
        std::remove_if(windows.begin(), windows.end(), [window](const auto& w) { return w == window; }),
        windows.end());
}

// Other platform plugins (Wayland, offscreen) warn at every opacity change.
bool window_opacity_supported() {
    // Worked out at the first call and kept, so the application object must exist by then.
    static const bool supported = [] {
        const QString platform = QGuiApplication::platformName();
        return platform == QLatin1String("xcb") || platform == QLatin1String("windows") ||
               platform == QLatin1String("cocoa");
    }();
    return supported;
}

}  // namespace

std::string app_icon_path() {
    try {
        std::filesystem::path data_dir(config::DATA_DIR());
        // A path with a trailing separator has no file name, and its parent is the same folder
        // without the separator. So "/opt/app/data/" first becomes "/opt/app/data", and the icon
        // is then looked for in "/opt/app" either way.
        if (!data_dir.has_filename()) data_dir = data_dir.parent_path();
        return (data_dir.parent_path() / APP_ICON_FILE).string();
    } catch (const std::exception&) {
        return {};
    }
}

QPushButton* find_button(const QWidget& root, const QString& label, bool own_window_only) {
    for (QPushButton* button : root.findChildren<QPushButton*>()) {
        // findChildren also descends into child windows; a button's window() tells which window it
        // really sits in.
        if (own_window_only && button->window() != &root) continue;
        if (button->text() == label || shown_label(button->text()) == label) return button;
    }
    return nullptr;
}

void apply_app_icon(QWidget& window) {
    const QString path = QString::fromStdString(app_icon_path());
    if (path.isEmpty() || !QFileInfo::exists(path)) return;
    // QIcon loads a file only when it needs the pixels, so an unreadable image is turned away here
    // and the window keeps the icon it has.
    if (!QImageReader(path).canRead()) return;
    QIcon icon(path);
    if (!icon.isNull()) window.setWindowIcon(icon);
}

void fit_window_to_screen(QWidget& window) {
    if (window.isMaximized() || window.isFullScreen()) return;
    QScreen* where = window.screen() ? window.screen() : QGuiApplication::primaryScreen();
    if (!where) return;
    const QRect available = where->availableGeometry();
    if (available.isEmpty()) return;
    // The frame (title bar, borders) is the window manager's: the real one once
    // known, an estimate until then.
    const QRect outer = window.frameGeometry();
    const QRect inner = window.geometry();
    // Outer left 100 and inner left 108 give a left margin of 8. QRect's right() and bottom() lie
    // one pixel inside the true edge, but on both rectangles, so the difference is exact.
    const QMargins real(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                        outer.bottom() - inner.bottom());
    const QMargins frame = counted_frame(real, window.windowFlags().testFlag(Qt::FramelessWindowHint));
    const FittedWindow fitted =
        fit_framed(window.size(), window.minimumSize(), outer.topLeft(), frame, available);
    // The minimum goes first, because Qt would hold a smaller resize at the old minimum. Each
    // setter runs only on a real change, so the repeated calls from fit_when_shown leave a fitted
    // window alone.
    if (fitted.minimum != window.minimumSize()) window.setMinimumSize(fitted.minimum);
    if (fitted.size != window.size()) window.resize(fitted.size);
    if (fitted.frame_pos != outer.topLeft()) window.move(fitted.frame_pos);
}

void fit_when_shown(QWidget& window) {
    fit_window_to_screen(window);
    // The window manager puts its frame up a moment after the window shows.
    for (int delay : {0, FRAME_SETTLE_MS}) {
        QTimer::singleShot(delay, &window, [w = &window] {
            if (w->isVisible()) fit_window_to_screen(*w);
        });
    }
}

void make_modal(QWidget& dialog, Qt::WindowModality modality) {
    // The window type is a value within the mask, not a free flag, so the old type is cleared
    // before Qt::Dialog is put in; the other flags stay.
    const Qt::WindowFlags kept = dialog.windowFlags() & ~Qt::WindowType_Mask;
    dialog.setWindowFlags(kept | Qt::Dialog | Qt::WindowStaysOnTopHint);
    dialog.setWindowModality(modality);
}

OrvexWindow::OrvexWindow(QWidget* parent, int width, int height, const QString& title)
    : QWidget(parent, Qt::Window), requested(width, height) {
    keep_labels_plain();
    hide();
    setWindowTitle(title);
    _apply_icon();
    // The window is listed before it is placed, so _place_smartly has to leave it out of the
    // others itself. The fade-in waits for the event loop, by which time the subclass constructors
    // have normally finished.
    prune_registry();
    registry().emplace_back(this);
    _place_smartly();
    setMinimumSize(width, height);
    QTimer::singleShot(FADE_IN_DELAY_MS, this, [this] { _animate_in(); });
}

OrvexWindow::~OrvexWindow() {
    // The QPointer would turn null only in the base destructors; until then a half-destroyed
    // window would still be listed.
    unregister(this);
}

std::vector<OrvexWindow*> OrvexWindow::_active_windows() {
    std::vector<OrvexWindow*> live;
    for (const auto& window : registry()) {
        if (window) live.push_back(window.data());
    }
    return live;
}

void OrvexWindow::_place_smartly() {
    std::optional<QPoint> parent_pos;
    if (QWidget* owner = parentWidget()) {
        // pos() of a child widget is relative to its parent, so an owner that is no window is
        // mapped to screen coordinates.
        parent_pos = owner->isWindow() ? owner->pos() : owner->mapToGlobal(QPoint(0, 0));
    }
    QScreen* screen = parentWidget() ? parentWidget()->screen() : QGuiApplication::primaryScreen();
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QSize screen_size = screen ? screen->geometry().size() : QSize(1920, 1080);

    std::vector<QPoint> others;
    // Hidden windows and those still fading out count as well, since an entry stays until
    // _finish_close or the destructor.
    for (OrvexWindow* window : _active_windows()) {
        if (window != this) others.push_back(window->pos());
    }
    const QPoint pos = smart_position(parent_pos, screen_size, requested, others);
    resize(requested);
    move(pos);
}

void OrvexWindow::_apply_icon() {
    apply_app_icon(*this);
}

void OrvexWindow::set_fade_opacity(double value) {
    opacity = value;
    if (window_opacity_supported()) setWindowOpacity(value);
}

void OrvexWindow::_animate_in() {
    set_fade_opacity(0.0);
    show();
    _apply_icon();
    QTimer::singleShot(ICON_REAPPLY_MS, this, [this] { _apply_icon(); });
    set_fade_opacity(0.2);
    // All delays count from this call, not from the step before. After a close has begun the steps
    // do nothing: with a close at 70 ms, the step at 90 ms would otherwise lift the opacity from
    // 0.8 back to 1.0.
    const std::pair<int, double> steps[] = {{30, 0.5}, {60, 0.8}, {90, 1.0}};
    for (const auto& [delay, level] : steps) {
        QTimer::singleShot(delay, this, [this, level = level] {
            if (!close_started) set_fade_opacity(level);
        });
    }
}

void OrvexWindow::close_animate() {
    if (close_started) return;
    close_started = true;
    set_fade_opacity(CLOSE_OPACITY);
    QTimer::singleShot(CLOSE_DELAY_MS, this, [this] { _finish_close(); });
}

void OrvexWindow::close_unasked() {
    if (close_started) return;
    // Work ends before the close starts. close_animate is virtual, so a subclass's own steps still
    // run.
    end_work();
    close_animate();
}

void OrvexWindow::_finish_close() {
    if (close_finished) return;
    close_finished = true;
    // Listeners to closed() no longer find the window in the registry but can still use the
    // object: deleteLater destroys it only once control is back in the event loop.
    unregister(this);
    Q_EMIT closed();
    hide();
    deleteLater();
}

void OrvexWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous show events come from the window system, for instance after un-minimising, and
    // leave the geometry as it is.
    if (!event->spontaneous()) fit_when_shown(*this);
}

void OrvexWindow::on_close_request() {
    close_animate();
}

void OrvexWindow::closeEvent(QCloseEvent* event) {
    if (close_started) {
        event->accept();
        return;
    }
    // The window's end is always the owner's or close_animate's decision.
    event->ignore();
    on_close_request();
}

}  // namespace ui
