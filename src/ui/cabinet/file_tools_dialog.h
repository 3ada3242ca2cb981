#pragma once

#include "core/base/prompter.h"
#include "core/cabinet/cabinet_tool_result.h"
#include "core/cabinet/file_tools.h"
#include "orvex_engine/agents/data_analyst.h"
#include "ui/kit/orvex_window.h"

#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace support {
class TaskService;
}

namespace ui {

class FileToolsDialog;
class LoadingWindow;

// What the tools window of an entry works with, handed over by the main window.
struct FileToolsEnvironment {
    core::Workspace* workspace = nullptr;
    // The engine hub's router and the model chosen in the cabinet window.
    std::shared_ptr<const orvex::ModelRouter> router;
    std::string model_name;
    // The model suggestions run there, behind a please-wait window.
    support::TaskService* tasks = nullptr;
    core::FileToolsModel::Hooks hooks;
    // The cabinet window's status line (the tools window shows the text too).
    std::function<void(const QString&)> set_status;
    // Null: message boxes.
    core::Prompter* prompter = nullptr;
    // The table tools, opened on this window; an empty one leaves its button disabled.
    std::function<void(FileToolsDialog&)> open_subset;
    std::function<void(FileToolsDialog&)> open_numerical_recode;
    std::function<void(FileToolsDialog&)> open_text_recode;
};

// The tools window of one cabinet entry: its name, export, source link and
// refresh, viewers and report, and for tables the subset, recode and header
// tools. Each press of the card's tools button opens one.
class FileToolsDialog : public OrvexWindow {
    Q_OBJECT

  public:
    FileToolsDialog(QWidget* parent, const std::string& key, FileToolsEnvironment environment);
    ~FileToolsDialog() override;

    core::FileToolsModel& model() { return tools; }
    // The window's analyst (the cabinet's chosen model), shared with the recode tools.
    const std::shared_ptr<orvex::DataAnalyst>& analyst() const { return data_analyst; }
    const std::string& file_key() const { return tools.key(); }
    // The cabinet callback of the table tools: (parent key, result).
    void on_tool_result(const std::string& parent_key, const core::CabinetToolResult& result,
                        core::ToolResultReceiver receiver);
    void _set_status(const QString& text);

    // The save and open dialogs; tests replace them. Empty answer: cancelled.
    std::function<std::optional<std::string>(const std::string& proposed_name)> ask_export_path;
    std::function<std::optional<std::string>()> ask_source_file;

    QLineEdit* name_field() const { return name; }
    QPlainTextEdit* header_box() const { return headers; }
    QLabel* source_label() const { return source; }
    // The window's own status line: what an action said, where the user is looking.
    QLabel* status_label() const { return status; }
    // A button of this window by its label; null when it has none.
    QPushButton* find_button(const QString& label) const;
    // The please-wait window of a running suggestion (tests).
    LoadingWindow* waiting_window() const { return waiting.data(); }

    void ai_suggest_name();
    void save_name();
    void export_table();
    void link_source();
    void refresh_source();
    void view_content();
    void show_report();
    void ai_infer_headers();
    void apply_headers();

  private:
    core::Prompter& ask();
    void show(const core::ToolsFeedback& feedback);
    // Runs a model request off the window thread; done gets its answer while the window lives.
    void suggest(std::function<std::string(const orvex::DataAnalyst&)> request,
                 std::function<void(const QString&)> done);

    FileToolsEnvironment env;
    core::FileToolsModel tools;
    std::unique_ptr<core::Prompter> own_prompter;
    std::shared_ptr<orvex::DataAnalyst> data_analyst;
    QLineEdit* name = nullptr;
    QPlainTextEdit* headers = nullptr;
    QLabel* source = nullptr;
    QLabel* status = nullptr;
    QPointer<LoadingWindow> waiting;
};

}  // namespace ui
