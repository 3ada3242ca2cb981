#pragma once

#include "connectors/google_api.h"
#include "core/cabinet/google_import.h"
#include "core/run/execution_core.h"
#include "support/task_service.h"
#include "ui/kit/orvex_window.h"

#include <QPointer>

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace orvex {
class FileCabinet;
}

namespace ui {

class LoadingWindow;

// What the Google dialogs use of the services; all outlive the dialogs.
struct GoogleDialogServices {
    support::TaskService* tasks = nullptr;  // background work; none: nothing starts
    connectors::GoogleApi google;           // sign-in and hosts of Drive and Gmail
    orvex::FileCabinet* cabinet = nullptr;  // where the imports write
    core::ModelCall ask_model;              // the query helper's model step
};

// Receives the keys an import wrote, on the window thread.
using ImportDone = std::function<void(const std::vector<std::string>& keys)>;

// A model turns a wish in plain words into a search expression, which goes to
// on_apply; the helper then closes.
class AIQueryHelperDialog : public OrvexWindow {
    Q_OBJECT

  public:
    AIQueryHelperDialog(QWidget* parent, GoogleDialogServices services, std::string model,
                        std::string prompt_context, std::function<void(const std::string&)> on_apply);

    QPlainTextEdit* wish_box() const { return wish; }
    QLabel* status() const { return status_label; }
    QPushButton* generate_button() const { return btn_generate; }

    void generate_query();

  private:
    GoogleDialogServices services;
    std::string model;
    std::string prompt_context;
    std::function<void(const std::string&)> on_apply;
    QPlainTextEdit* wish = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* btn_generate = nullptr;
};

// Searches Google Drive and imports the ticked files, one linked entry each.
class GDriveImportDialog : public OrvexWindow {
    Q_OBJECT

  public:
    GDriveImportDialog(QWidget* parent, GoogleDialogServices services, ImportDone on_import_cb,
                       std::string model);

    QLineEdit* query_entry() const { return query; }
    QLabel* status() const { return status_label; }
    QPushButton* ai_button() const { return btn_ai; }
    QPushButton* search_button() const { return btn_search; }
    QPushButton* import_button() const { return btn_import; }
    const std::vector<QCheckBox*>& tick_boxes() const { return boxes; }
    QLabel* empty_line() const { return empty_label; }
    const core::DriveSearchState& state() const { return search_state; }
    // The open query helper and please-wait window (tests).
    QPointer<AIQueryHelperDialog> query_helper;
    QPointer<LoadingWindow> please_wait;

    void search();
    void import_selected();
    void open_query_helper();

  private:
    void show_results(std::vector<connectors::DriveFile> files);
    void clear_list();

    GoogleDialogServices services;
    ImportDone on_import_cb;
    std::string model;
    core::DriveSearchState search_state;
    QLineEdit* query = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* btn_ai = nullptr;
    QPushButton* btn_search = nullptr;
    QPushButton* btn_import = nullptr;
    QVBoxLayout* list_layout = nullptr;
    QLabel* empty_label = nullptr;
    std::vector<QCheckBox*> boxes;
};

// Runs one Gmail search and stores the matching messages as one entry.
class GmailImportDialog : public OrvexWindow {
    Q_OBJECT

  public:
    GmailImportDialog(QWidget* parent, GoogleDialogServices services, ImportDone on_import_cb,
                      std::string model);

    QLineEdit* query_entry() const { return query; }
    QLineEdit* limit_entry() const { return limit; }
    QLineEdit* name_entry() const { return save_name; }
    QLabel* status() const { return status_label; }
    QPushButton* ai_button() const { return btn_ai; }
    QPushButton* import_button() const { return btn_import; }
    QPointer<AIQueryHelperDialog> query_helper;
    QPointer<LoadingWindow> please_wait;

    void import_emails();
    void open_query_helper();

  private:
    GoogleDialogServices services;
    ImportDone on_import_cb;
    std::string model;
    QLineEdit* query = nullptr;
    QLineEdit* limit = nullptr;
    QLineEdit* save_name = nullptr;
    QLabel* status_label = nullptr;
    QPushButton* btn_ai = nullptr;
    QPushButton* btn_import = nullptr;
};

}  // namespace ui
