#pragma once

#include "core/table/mapping_review.h"
#include "ui/kit/orvex_window.h"
#include "ui/table/recode_common.h"

#include <QString>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPushButton;

namespace ui {

// What a review window reaches of the dialog that opened it. Each may be
// empty: a window without an opener (the benchmark's) applies, saves and
// reports to no one.
struct MappingReviewHooks {
    // The opener's boxes and file choosers, read at each use; none: the window's own.
    const RecodeDialogHooks* dialog = nullptr;
    // Apply: the reviewed mapping into the table.
    std::function<void(const core::TextMapping&)> apply;
    // The opener's status line: text and colour.
    std::function<void(const QString&, const QString&)> set_status;
    // Save mapping: the column's mapping into the presets; false when it was not saved.
    std::function<bool(const std::string& column, const core::TextMapping&)> save_to_presets;
};

// One column's old-to-new mapping after a text recode run: edit the new values
// row by row (up to 500 entries) or, for a larger mapping, export, edit
// elsewhere and import; then apply it to the table, save it to the presets or
// export it. Closing without Apply applies nothing. Window thread only.
class TextRecodeMappingReviewWindow : public OrvexWindow {
    Q_OBJECT

  public:
    TextRecodeMappingReviewWindow(QWidget* parent, const std::string& column_name, core::TextMapping mapping,
                                  MappingReviewHooks opener);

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
    MappingReviewHooks opener;
};

}  // namespace ui
