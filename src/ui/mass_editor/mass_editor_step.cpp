/*
 * Supplies the helpers the step pages share: filled combo boxes, selection by text, the model list
 * with its default, and the colour for a run's end. None of them keeps state between calls.
 */
#include "ui/mass_editor/mass_editor_step.h"

#include "core/settings/config.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QComboBox>

namespace ui::mass_steps {

namespace mass = core::mass_editor;

QString colour(const char* name) {
    return QString::fromLatin1(name);
}

QComboBox* combo(QWidget* parent, const std::vector<std::string>& items, int width, bool editable) {
    auto* box = new QComboBox(parent);
    for (const auto& item : items) box->addItem(qs(item));
    if (width > 0) box->setFixedWidth(width);
    box->setEditable(editable);
    return box;
}

void select_text(QComboBox* box, const std::string& text) {
    // The match is exact and case-sensitive. When the box is not editable and the text is no item,
    // the selection stays as it was, which in a newly filled box is the first item.
    const int at = box->findText(qs(text));
    if (at >= 0)
        box->setCurrentIndex(at);
    else if (box->isEditable())
        box->setEditText(qs(text));
}

std::vector<std::string> model_options() {
    return config::MODEL_OPTIONS.get();
}

std::string default_model_choice() {
    return config::default_model(model_options());
}

const char* end_tint(mass::RunEnd end) {
    return end == mass::RunEnd::AllApplied      ? ACCENT_GREEN
           : end == mass::RunEnd::PartlyApplied ? colours::WARNING_TEXT
                                                : colours::ERROR_TEXT;
}

}  // namespace ui::mass_steps
