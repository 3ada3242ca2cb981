#pragma once

#include "core/mass_editor/mass_edit_tasks.h"

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;

namespace ui {

// "Select fields for guidance": which fields of pasted JSON objects make up
// each task's guidance (with or without the field's name in front) and which
// one anchors the task in the document. Modal over the wizard.
class GuidanceFieldsDialog : public QDialog {
    Q_OBJECT

  public:
    GuidanceFieldsDialog(QWidget* parent, const std::vector<std::string>& fields);

    struct Line {
        std::string name;
        QCheckBox* include = nullptr;
        QCheckBox* prefix = nullptr;
    };
    const std::vector<Line>& lines() const { return field_lines; }
    QComboBox* anchor_box() const { return anchor; }

    // After "Paste": the ticked fields in list order and the anchor field (none
    // when the box is empty).
    std::vector<core::mass_editor::GuidanceField> chosen_fields() const;
    std::optional<std::string> anchor_field() const;

  private:
    std::vector<Line> field_lines;
    QComboBox* anchor = nullptr;
};

}  // namespace ui
