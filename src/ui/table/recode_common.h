#pragma once

#include "core/base/prompter.h"
#include "core/cabinet/cabinet_tool_result.h"
#include "core/settings/dialog_geometry.h"
#include "core/workspace/project_manager.h"
#include "orvex_engine/agents/data_analyst.h"
#include "support/task_service.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QSize>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QComboBox;
class QPushButton;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QVBoxLayout;
class QWidget;

namespace ui {

inline constexpr const char* RECODE_ORANGE = colours::RECODE_ORANGE;
inline constexpr const char* RECODE_GREEN = colours::RECODE_GREEN;

// The opener's result callback: (the entry's key, the result).
using CabinetCallback =
    std::function<void(const std::string& filename, const core::CabinetToolResult& result)>;

// What the recode dialogs need around them: the task service their runs go
// on, the message boxes and file choosers (tests script them), the opener's
// status line, and where their files live.
struct RecodeDialogHooks {
    support::TaskService* tasks = nullptr;
    core::Prompter* prompter = nullptr;  // none: boxes of the asking dialog's own
    // title, default extension, file types; none when cancelled. Empty: the toolkit's chooser.
    std::function<std::optional<std::string>(const std::string&, const std::string&,
                                             const std::vector<core::FileType>&)>
        ask_save_path;
    std::function<std::optional<std::string>(const std::string&, const std::vector<core::FileType>&)>
        ask_open_path;
    // The opener's `_set_status`; empty when the opener has none.
    std::function<void(const std::string&)> master_status;
    std::string geometry_path;  // empty: _dialog_geometry_path()
    std::string presets_path;   // empty: TextRecodePresets::default_path()
};

enum class BoxKind { Info, Warning, Error };
void show_box(const RecodeDialogHooks& hooks, QWidget* parent, BoxKind kind, const std::string& title,
              const std::string& text);
// The save dialog's path as the file to write: the extension added to a name
// that has none, and then, for a file of that full name that exists, the same
// replace question the dialog asks for a full name (through prompter); none
// when cancelled (chosen empty) or not to be replaced.
std::optional<std::string> complete_save_path(core::Prompter& prompter, const std::string& title,
                                              const std::string& chosen, const std::string& extension);
// The save dialog, its path completed as above; the replace question goes
// through prompter (none: a box of its own over parent).
std::optional<std::string> choose_save_path(QWidget* parent, const std::string& title,
                                            const std::string& extension,
                                            const std::vector<core::FileType>& types,
                                            core::Prompter* prompter = nullptr);
std::optional<std::string> ask_save_path(const RecodeDialogHooks& hooks, QWidget* parent,
                                         const std::string& title, const std::string& extension,
                                         const std::vector<core::FileType>& types);
std::optional<std::string> ask_open_path(const RecodeDialogHooks& hooks, QWidget* parent,
                                         const std::string& title, const std::vector<core::FileType>& types);

// The footer of both dialogs: progress bar, status line and log box.
struct RecodeFooter {
    QProgressBar* progress = nullptr;
    QLabel* status = nullptr;
    QPlainTextEdit* log = nullptr;

    void add_to(QWidget* parent, QVBoxLayout* layout, const QString& first_log_line);
    // An empty colour leaves the status line's colour as it is.
    void set_status(const QString& text, const QString& colour = {});
    // The status line in capitals, the log box the message unchanged, scrolled to the end.
    void progress_message(const std::string& message);
    void busy(bool on);
};

// "(Global)" followed by the visible models when with_global; else the visible
// models, or one empty entry when there are none.
QComboBox* model_combo(QWidget* parent, bool with_global);
// Selects text, adding it first when the list lacks it (a saved or handed-in model).
void select_model(QComboBox* combo, const QString& text);

// The scrolling column area of both dialogs, with its "Global Model:" line at
// the top: the analyst's model chosen (or, when it has none, the first entry
// given to it). Returns the column the rows go into; area is its widget.
QVBoxLayout* add_column_area(QWidget* dialog, QVBoxLayout* layout,
                             const std::shared_ptr<orvex::DataAnalyst>& analyst, QComboBox*& global_model,
                             QWidget*& area);
// The "Run" and "Cancel" row at the foot of both dialogs (Cancel disabled).
void add_run_row(QWidget* dialog, QVBoxLayout* layout, QPushButton*& run, QPushButton*& cancel);

// A dialog's default and minimum size, then its saved geometry when there is
// one (never below the minimum), fitted into the screen as every window is.
void place_recode_dialog(OrvexWindow& window, QSize wanted, const std::optional<core::DialogGeometry>& saved);
core::DialogGeometry geometry_of(const QWidget& window);

}  // namespace ui
