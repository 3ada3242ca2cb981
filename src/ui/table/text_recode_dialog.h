#pragma once

#include "core/table/mapping_exchange.h"
#include "core/table/text_recode.h"
#include "core/table/text_recode_presets.h"
#include "orvex_engine/agents/data_analyst.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/ui_thread.h"
#include "ui/table/recode_common.h"

#include <QPointer>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTimer;

namespace ui {

class TextRecodeMappingReviewWindow;

inline constexpr int TEXT_RECODE_WIDTH = 700;
inline constexpr int TEXT_RECODE_HEIGHT = 1300;
inline constexpr int GOAL_COLLAPSED_HEIGHT = 70;
inline constexpr int GOAL_EXPANDED_HEIGHT = 200;
inline constexpr int TEXT_RECODE_GEOMETRY_SAVE_MS = 400;
inline constexpr const char* TEXT_RECODE_GEOMETRY_KEY = "text_recode";

// Standardises, recodes or classifies the values of text columns with a model,
// batch by batch of distinct values. Columns marked for review open a review
// window with their mapping instead of changing at once. Results go to the
// opener's callback as "UPDATE_CONTENT"; the cabinet is never written here.
// Window thread only.
class TextRecodeDialog : public OrvexWindow {
    Q_OBJECT

  public:
    struct ColumnRow {
        QCheckBox* selected = nullptr;
        QComboBox* model = nullptr;
        QLabel* info = nullptr;  // null for a table without rows
        QPlainTextEdit* goal = nullptr;
        QPushButton* copy = nullptr;
        QPushButton* test = nullptr;
        QPushButton* save = nullptr;
        QPushButton* ai_helper = nullptr;
        QPushButton* expand = nullptr;
        QLineEdit* batch = nullptr;
        QLineEdit* skip = nullptr;
        QCheckBox* review = nullptr;
        bool expanded = false;
    };

    TextRecodeDialog(QWidget* parent, std::string filename, std::string content,
                     CabinetCallback cabinet_callback, std::shared_ptr<orvex::DataAnalyst> analyst,
                     RecodeDialogHooks hooks);
    ~TextRecodeDialog() override;

    void start_process();
    void request_cancel();
    void select_all_columns();
    void deselect_all_columns();
    void _build_agent_instruction_for_column(const std::string& col);
    void _set_column_instruction(const std::string& col, const std::string& text);
    void _test_column(const std::string& col);
    void _show_test_result(const std::string& col, const std::string& text);
    void _copy_uniques_to_clipboard(const std::string& col);
    void _toggle_goal_expanded(const std::string& col);
    void _set_goal_expanded(const std::string& col, bool expanded);
    void _on_global_model_changed(const QString& model);
    void _apply_column_mapping(const std::string& col, const core::TextMapping& mapping);
    void _open_mapping_review(const std::string& col, const orvex::ValueMap& mapping);
    void close_animate() override;

    // Presets (text_recode_presets.json).
    void _load_presets();
    std::vector<std::pair<std::string, core::ColumnPreset>> _gather_preset() const;
    void _save_presets_global();
    void _save_presets_column(const std::string& col);
    bool _save_mapping_to_presets(const std::string& col, const core::TextMapping& mapping);
    std::optional<core::TextMapping> _load_mapping_from_presets(const std::string& col) const;

    bool running() const { return is_running; }
    const std::string& current_content() const { return _current_content; }
    const RecodeDialogHooks& dialog_hooks() const { return hooks; }
    ColumnRow* row(const std::string& col);
    std::vector<TextRecodeMappingReviewWindow*> review_windows() const;
    std::vector<OrvexWindow*> test_windows() const;

    std::vector<std::pair<std::string, ColumnRow>> col_configs;  // the text columns, in table order
    QComboBox* global_model = nullptr;
    QLabel* no_columns = nullptr;
    RecodeFooter footer;
    QPushButton* run_button = nullptr;     // null without text columns
    QPushButton* cancel_button = nullptr;  // null without text columns

  protected:
    void moveEvent(class QMoveEvent* event) override;
    void resizeEvent(class QResizeEvent* event) override;

  private:
    void build_row(QWidget* area, class QVBoxLayout* into, const std::string& column, size_t at);
    void _save_geometry_later();
    void _update_status(const std::string& message);
    // The table handed back; with failures the dialog stays open and says them.
    void _finish(const std::string& text, const std::string& failures = {});
    // The status line, the log and a warning box: batches whose values were left unchanged.
    void _report_failures(const std::string& failures);
    void _error(const std::string& message);
    void _cancelled();
    void _idle();
    void ready_after(int ms);
    std::string presets_path() const;
    std::string geometry_path() const;
    std::shared_ptr<const orvex::ModelRouter> router() const;
    std::string shared_model() const;
    // Starts background work posting back through the dialog's handle.
    bool start_task(const std::string& name, std::function<void(support::TaskContext&)> work);

    std::string filename;
    std::string content;
    std::string _current_content;
    orvex::Table table;  // as opened: the info lines, Test and Copy uniques
    CabinetCallback cabinet_callback;
    std::shared_ptr<orvex::DataAnalyst> analyst;
    RecodeDialogHooks hooks;
    UiHandle self;
    bool is_running = false;
    bool following_geometry = false;
    QTimer* geometry_timer = nullptr;
    QTimer* status_reset = nullptr;
    std::vector<QPointer<TextRecodeMappingReviewWindow>> reviews;
    std::vector<QPointer<OrvexWindow>> tests;
    std::shared_ptr<std::atomic<bool>> cancel_flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

// The class as both openers name it.
using AdvancedTableRecodeDialog = TextRecodeDialog;

}  // namespace ui
