#pragma once

#include <QString>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <functional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ui {

inline constexpr const char* OLLAMA_PROJECT_URL = "https://ollama.com";
inline constexpr const char* OLLAMA_DOWNLOAD_URL = "https://ollama.com/download";
inline constexpr const char* CONFIG_GUIDE_FILE = "CONFIG_GUIDE.md";

// The first-run wizard: a root window of its own in which the user picks cloud
// or local-only mode, is pointed to the local model server and, for the cloud,
// picks the OAuth client-secrets file and enters project id and region.
// finish() closes and destroys the window and then calls on_complete; closing it
// otherwise writes nothing and calls nothing. Window thread only.
class SetupWizard : public QWidget {
    Q_OBJECT

  public:
    // working_dir: where client-secrets files are looked for (empty: the
    // process's working folder at the time of the scan).
    explicit SetupWizard(std::function<void()> on_complete_callback, std::filesystem::path working_dir = {},
                         QWidget* parent = nullptr);

    void clear_content();
    void build_step_one();
    void _go_ollama_step(const QString& mode);
    void build_step_ollama_optional();
    void _after_ollama_step();
    void setup_offline_mode();
    void build_step_gcp_scan();
    void _auto_fill_project_id();
    void browse_cred();
    void finalize_gcp();
    void finish();

    // Changes selected_cred the way a radio button or the file dialog does.
    void set_selected_cred(const QString& value);

    // The file dialog of browse_cred (returns "" when cancelled) and the opener of
    // web addresses; both replaceable so that tests need no modal dialog.
    void set_file_chooser(std::function<QString()> chooser) { file_chooser = std::move(chooser); }
    void set_url_opener(std::function<void(const QUrl&)> opener) { url_opener = std::move(opener); }

    // The address behind "Open config guide" for the guide at path.
    static QUrl config_guide_url(const QString& path);
    // CONFIG_GUIDE_FILE in the program's folder.
    static QString config_guide_path();

    // State, as the pages leave it (read by tests).
    std::function<void()> on_complete;
    QString _wizard_mode;
    QWidget* header = nullptr;
    QWidget* content = nullptr;
    QLabel* status_lbl = nullptr;
    QString selected_cred;
    QLabel* lbl_manual_path = nullptr;
    QLineEdit* ent_project = nullptr;
    QLineEdit* ent_location = nullptr;
    QLineEdit* ent_ollama_url = nullptr;   // page 2: the local model server's address
    QString _ollama_url;                   // what page 2 holds, saved with the setup
    QButtonGroup* cred_buttons = nullptr;  // the radio buttons of page 3

  private:
    std::filesystem::path scan_dir() const;
    void set_status(const QString& text);

    std::filesystem::path working_dir;
    std::function<QString()> file_chooser;
    std::function<void(const QUrl&)> url_opener;
    bool finished = false;
};

}  // namespace ui
