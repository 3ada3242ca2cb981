#pragma once

#include "core/table/mapping_review.h"
#include "ui/kit/orvex_window.h"
#include "ui/table/recode_common.h"

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

class TextRecodeDialog;

// One column's old-to-new mapping after a text recode run: edit the new values
// row by row (up to 500 entries) or, for a larger mapping, export, edit
// elsewhere and import; then apply it to the table, save it to the presets or
// export it. Closing without Apply applies nothing. Window thread only.
class TextRecodeMappingReviewWindow : public OrvexWindow {
    Q_OBJECT

  public:
    using ApplyCallback = std::function<void(const core::TextMapping&)>;

    TextRecodeMappingReviewWindow(QWidget* parent, const std::string& column_name, core::TextMapping mapping,
                                  std::string filename, TextRecodeDialog* dialog_ref,
                                  ApplyCallback on_apply_callback);

    core::TextMapping _get_mapping() const;
    void _apply();
    void _save_to_presets();
    void _export();
    void _import();

    const core::MappingReview& review() const { return model; }
    // Editable form: one entry per row, in row order.
    std::vector<QLineEdit*> row_entries;
    std::vector<QLabel*> row_labels;
    QPushButton* find_button(const QString& text) const;

  private:
    std::vector<std::string> row_texts() const;
    const RecodeDialogHooks& hooks() const;

    core::MappingReview model;
    std::string filename;
    TextRecodeDialog* dialog_ref;
    ApplyCallback on_apply;
};

}  // namespace ui
