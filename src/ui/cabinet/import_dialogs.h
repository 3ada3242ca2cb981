#pragma once

#include "core/base/prompter.h"
#include "core/cabinet/import_pipeline.h"
#include "support/task_service.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ui {

// Which of the files being imported keep a link to their file on disk. Every
// path is imported; a tick only decides the link.
class BatchLinkDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Callback = std::function<void(std::vector<std::string> paths, std::set<std::string> linked)>;
    BatchLinkDialog(QWidget* parent, std::vector<std::string> paths, Callback callback);

    const core::BatchLinkModel& model() const { return state; }
    const std::vector<QCheckBox*>& tick_boxes() const { return boxes; }
    QPushButton* select_all_button() const { return btn_all; }
    QPushButton* select_none_button() const { return btn_none; }
    QPushButton* cancel_button() const { return btn_cancel; }
    QPushButton* import_button() const { return btn_import; }

  private:
    void set_all(bool value);
    void confirm();

    core::BatchLinkModel state;
    Callback callback;
    std::vector<QCheckBox*> boxes;
    QPushButton* btn_all = nullptr;
    QPushButton* btn_none = nullptr;
    QPushButton* btn_cancel = nullptr;
    QPushButton* btn_import = nullptr;
};

// The labels of a mail archive to import: scanned on a background task when
// the dialog opens, all unticked; "Process Selected" hands the choice on. An
// archive without labels is said to be one, and "Import All Messages" hands on
// no label (every message).
class MboxImportDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Callback =
        std::function<void(const std::string& path, const std::string& base,
                           const std::vector<std::string>& labels, const std::string& sender_filter)>;
    // The scan runs on tasks (a scanner that is empty finds no labels); the
    // warning goes through prompter (null: a box of its own over it).
    MboxImportDialog(QWidget* parent, std::string path, Callback callback, core::LabelScanner scanner,
                     support::TaskService& tasks, core::Prompter* prompter = nullptr);

    const core::MboxImportModel& model() const { return state; }
    QLineEdit* base_entry() const { return base; }
    QLineEdit* sender_entry() const { return sender; }
    QLabel* list_placeholder() const { return placeholder; }
    const std::vector<QCheckBox*>& tick_boxes() const { return boxes; }
    QPushButton* select_all_button() const { return btn_all; }
    QPushButton* select_none_button() const { return btn_none; }
    QPushButton* process_button() const { return btn_process; }

    void close_animate() override;

  private:
    void on_labels(std::optional<std::vector<std::string>> labels);
    void set_all(bool value);
    void process();

    core::MboxImportModel state;
    Callback callback;
    std::unique_ptr<core::Prompter> own_prompter;  // the given one, for this window
    core::Prompter* prompter;
    QLineEdit* base = nullptr;
    QLineEdit* sender = nullptr;
    QLabel* placeholder = nullptr;
    QVBoxLayout* list_layout = nullptr;
    std::vector<QCheckBox*> boxes;
    QPushButton* btn_all = nullptr;
    QPushButton* btn_none = nullptr;
    QPushButton* btn_process = nullptr;
};

}  // namespace ui
