#pragma once

#include "core/table/numerical_recode.h"
#include "orvex_engine/agents/data_analyst.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/ui_thread.h"
#include "ui/table/recode_common.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace ui {

inline constexpr int NUMERICAL_RECODE_WIDTH = 760;
inline constexpr int NUMERICAL_RECODE_HEIGHT = 720;
inline constexpr const char* NUMERICAL_RECODE_GEOMETRY_KEY = "numerical_recode";

// Turns numeric columns of one table entry into ordinal label columns, by the
// Simple rule or a model's scale, one column after the other on a task of its
// own; the finished table goes to the opener's callback as "UPDATE_CONTENT".
// It never writes the cabinet. Window thread only.
class NumericalRecodeDialog : public OrvexWindow {
    Q_OBJECT

  public:
    struct ColumnRow {
        QCheckBox* selected = nullptr;
        QComboBox* model = nullptr;
        QLabel* info = nullptr;  // null when the column has no number
        QRadioButton* simple = nullptr;
        QRadioButton* llm = nullptr;
        QCheckBox* overwrite = nullptr;
        QLineEdit* new_name = nullptr;
        QLineEdit* guidance = nullptr;
    };

    NumericalRecodeDialog(QWidget* parent, std::string filename, std::string content,
                          CabinetCallback cabinet_callback, std::shared_ptr<orvex::DataAnalyst> analyst,
                          RecodeDialogHooks hooks);
    ~NumericalRecodeDialog() override;

    void start_process();
    void request_cancel();
    void _select_all();
    void _deselect_all();
    void close_animate() override;
    bool running() const { return is_running; }

    // Widgets, in table order of the numeric columns (tests read and drive them).
    std::vector<std::pair<std::string, ColumnRow>> col_configs;
    QComboBox* global_model = nullptr;
    QLineEdit* overrides = nullptr;
    QLabel* no_columns = nullptr;
    RecodeFooter footer;
    QPushButton* run_button = nullptr;     // null without numeric columns
    QPushButton* cancel_button = nullptr;  // null without numeric columns

  private:
    void _update_status(const std::string& message);
    void _finish(const std::string& text);
    void _error(const std::string& message);
    void _cancelled();
    void _idle();
    void build_row(QWidget* area, class QVBoxLayout* into, const std::string& column,
                   const orvex::Table& table, size_t at);

    std::string filename;
    std::string content;
    CabinetCallback cabinet_callback;
    std::shared_ptr<orvex::DataAnalyst> analyst;
    RecodeDialogHooks hooks;
    UiHandle self;
    bool is_running = false;
    // Shared with the run's task, which outlives the dialog.
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace ui
