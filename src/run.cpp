// Entry point of the program: start-up, the first-run wizard, the main window and
// the crash question around it.
#include <QApplication>
#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app/app_core.h"
#include "core/online/startup.h"
#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "support/big_buffer.h"
#include "support/instance_lock.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/shell/signal_close.h"
#include "ui/shell/ui_setup.h"
#include "ui/shell/velmora_application.h"

namespace {

// The data folders this process has claimed; held until the process ends.
std::vector<support::InstanceLock> folder_locks;

// False when another instance runs on the folder: it has been told, and the
// program ends without touching any file there.
bool claim_data_folder(ui::QtPrompter& prompter, const std::string& dir) {
    if (core::startup::claim_data_folder(dir, folder_locks)) return true;
    // Nothing here needs an orderly close: SIGTERM and SIGINT end the program
    // at once, also while the box waits.
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
    prompter.show_error(config::PROJECT_NAME.get(), core::startup::already_running_message(dir));
    return false;
}
// The window that SIGTERM and SIGINT close: the wizard, then the main window.
QPointer<QWidget> signal_target;

// Runs the main window's event loop. An error that leaves its construction (or,
// past the guard of notify, its loop) ends in the crash question. The services
// outlive the window: runs still under way are released and joined after it.
int launch_main_app(QApplication& app, ui::QtPrompter& prompter) {
    // The settings may have moved the data folder away from the one claimed at start.
    if (!claim_data_folder(prompter, config::get_data_dir())) return 1;
    core::AppCoreOptions options;
    options.prompter = &prompter;
    options.connectivity = core::ConnectivityOptions{};
    options.claim_data_folder = [](const std::string& dir) {
        return core::startup::claim_data_folder(dir, folder_locks);
    };
    options.auth.open_browser = [](const std::string& url) {
        return QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    };
    auto services = std::make_unique<core::AppCore>(std::move(options));

    int rc = 1;
    std::optional<std::string> error;
    try {
        auto window = std::make_unique<ui::DrevantApp>(*services);
        QObject::connect(window.get(), &ui::DrevantApp::closed, &app, &QCoreApplication::quit);
        signal_target = window.get();
        prompter.set_parent(window.get());
        window->show();
        rc = app.exec();
        // A loop ended by other means than the close still writes the workspace.
        window->on_close();
        prompter.set_parent(nullptr);
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    prompter.set_parent(nullptr);
    if (error) core::startup::handle_crash(*error, prompter);
    // Background callers waiting for an answer must not keep the joins below waiting.
    prompter.shutdown();
    services->shutdown();
    return error ? 1 : rc;
}

// Runs the wizard's event loop; the main window follows when it was finished,
// closing it ends the program.
int launch_setup_wizard(QApplication& app, ui::QtPrompter& prompter) {
    bool completed = false;
    auto* wizard = new ui::SetupWizard([&completed] {
        config::load_user_config();
        completed = true;
        QCoreApplication::exit(0);
    });
    signal_target = wizard;
    wizard->show();
    const int rc = app.exec();
    if (!completed) return rc;
    return launch_main_app(app, prompter);
}

}  // namespace

int main(int argc, char** argv) {
    support::tune_allocator();
    ui::VelmoraApplication app(argc, argv);
    ui::apply_dark_theme(app);
    const auto signals_close = ui::close_on_signals(signal_target);
    ui::QtPrompter prompter;

    // Before anything in the data folder is read or written; start-up clean-ups
    // of the folder's own files belong after this claim.
    if (!claim_data_folder(prompter, config::DATA_DIR())) {
        prompter.shutdown();
        return 1;
    }

    std::error_code ec;
    const auto working_dir = std::filesystem::current_path(ec);
    const auto target = core::startup::prepare_start(ec ? std::filesystem::path(".") : working_dir);
    // The settings may have moved the data folder away from the one claimed above;
    // that one is claimed too before its leftovers are swept.
    if (!claim_data_folder(prompter, config::get_data_dir())) {
        prompter.shutdown();
        return 1;
    }
    core::startup::remove_unfinished_saves();
    config::install_engine_settings();

    const int rc = target == core::startup::StartTarget::Wizard ? launch_setup_wizard(app, prompter)
                                                                : launch_main_app(app, prompter);
    prompter.shutdown();
    return rc;
}
