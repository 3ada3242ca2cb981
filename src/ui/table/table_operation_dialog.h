#pragma once

#include "core/base/prompter.h"
#include "core/cabinet/cabinet_tool_result.h"
#include "orvex_engine/data/table_processor.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QVBoxLayout;

namespace ui {

inline constexpr const char* OPERATION_FAILED_TEXT = "Operation failed.";

// The subset dialog: a new table from an entry's text by chosen values of a
// column, chosen columns, a numeric condition or a random sample, handed to
// the callback as one child label and its table text. It writes nothing
// itself and works on the text it was opened with.
class TableOperationDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Callback =
        std::function<void(const std::string& parent_key, const core::CabinetToolResult& result)>;
    TableOperationDialog(QWidget* parent, std::string file_key, std::string content, Callback callback,
                         core::Prompter* prompter);

    // The opener's status line, when it has one: "Subset created." after a hand-over.
    std::function<void(const std::string& message, bool error)> set_status;

    // Rebuilds the option area for one of the four operation texts.
    void choose_operation(const QString& name);
    void _create_subset();

    QComboBox* operation = nullptr;
    // The option area's widgets of the operation shown (the others are null or empty).
    QComboBox* column_menu = nullptr;                                  // unique filter, numerical filter
    std::vector<std::pair<orvex::CellValue, QCheckBox*>> value_boxes;  // unique filter's values
    std::vector<QCheckBox*> output_boxes;                              // unique filter's output columns
    std::vector<QCheckBox*> column_boxes;                              // column selector
    QComboBox* operator_menu = nullptr;
    QLineEdit* value1 = nullptr;
    QLineEdit* value2 = nullptr;
    QRadioButton* by_count = nullptr;
    QRadioButton* by_fraction = nullptr;
    QLineEdit* amount = nullptr;

  private:
    void _fill_values();
    std::optional<std::pair<std::string, std::optional<std::string>>> run_operation();
    std::vector<std::string> ticked(const std::vector<QCheckBox*>& boxes) const;

    std::string filename;
    std::string content;
    Callback cabinet_callback;
    std::unique_ptr<core::Prompter> own_prompter;  // the given one, for this window
    core::Prompter* prompter;
    std::vector<std::string> columns;
    QWidget* options = nullptr;
    QVBoxLayout* options_holder = nullptr;
    QVBoxLayout* value_list = nullptr;
};

}  // namespace ui
