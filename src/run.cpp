// Entry point of the program.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"
#include "ui/theme.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    ui::apply_dark_theme(app);

    config::load_user_config();
    config::install_engine_settings();

    QMainWindow window;
    window.setWindowTitle(QString::fromStdString(config::PROJECT_NAME.get()));
    window.resize(1400, 900);
    window.setMinimumSize(1000, 700);
    auto* label = new QLabel(QStringLiteral("Velmora"), &window);
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    window.show();

    // SIGTERM and SIGINT close the window in order, as a window close does.
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signal_pipe) == 0) {
        auto* notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &window, [&window] {
            char byte;
            [[maybe_unused]] auto got = ::read(signal_pipe[0], &byte, 1);
            window.close();
        });
        std::signal(SIGTERM, on_signal);
        std::signal(SIGINT, on_signal);
    }
    return app.exec();
}
