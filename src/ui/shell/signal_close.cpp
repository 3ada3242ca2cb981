/*
 * Turns SIGTERM and SIGINT into ordinary work for the Qt event loop. close_on_signals creates a
 * SignalClose, which opens a socket pair, watches its read end and only then installs the
 * handlers, so a signal does not find the pipe missing. The pipe is global because a signal
 * handler receives no object, which is why only one SignalClose may exist at a time.
 */
#include "ui/shell/signal_close.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace ui {

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    // write() may be called inside a signal handler; closing a widget or quitting Qt from there
    // may not.
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
}

// The handlers' pipe and its reader: the signal handler only writes a byte,
// the window thread reads it and closes the window.
class SignalClose final : public QObject {
  public:
    explicit SignalClose(const QPointer<QWidget>& target) : target(target) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) != 0) return;
        auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
        QObject::connect(notifier, &QSocketNotifier::activated, this, [this] { on_readable(); });
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
    }
    ~SignalClose() override {
        // The default actions come back before the ends are closed, so a late signal does not make
        // on_signal write to a closed descriptor.
        std::signal(SIGTERM, SIG_DFL);
        std::signal(SIGINT, SIG_DFL);
        for (int& end : signal_pipe) {
            if (end >= 0) ::close(end);
            end = -1;
        }
    }

  private:
    void on_readable() {
        char byte;
        [[maybe_unused]] auto got = ::read(signal_pipe[0], &byte, 1);
        QWidget* window = target.data();
        if (window && window->isVisible()) {
            window->close();
        } else {
            QCoreApplication::quit();
        }
    }

    // A reference to the caller's pointer, not a copy: when the caller points it at another
    // window, the next signal closes that one. The caller's pointer must outlive this object.
    const QPointer<QWidget>& target;
};

}  // namespace

std::unique_ptr<QObject> close_on_signals(const QPointer<QWidget>& target) {
    return std::make_unique<SignalClose>(target);
}

}  // namespace ui
