// Entry point of the program.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>
#include <QPalette>
#include <QSocketNotifier>
#include <QStyleFactory>
#include <QTimer>

#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

#include "core/config.h"

namespace {

int signal_pipe[2] = {-1, -1};

void on_signal(int) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(signal_pipe[1], &byte, 1);
}

void apply_dark_theme(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(36, 36, 36));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(28, 28, 28));
    palette.setColor(QPalette::AlternateBase, QColor(44, 44, 44));
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(48, 48, 48));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(46, 160, 67));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    app.setPalette(palette);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    apply_dark_theme(app);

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
