/*
 * Lets the user choose one threshold per safety category and hands the full set to a callback as a
 * JSON object. The constructor makes one box for each entry of core::SAFETY_CATEGORIES, and
 * chosen() pairs boxes and categories again by index. The settings passed in are only read while
 * the window is built; a new map leaves through save().
 */
#include "ui/preferences/global_safety_dialog.h"

#include "core/base/safety_settings.h"
#include "ui/kit/buttons.h"
#include "ui/kit/theme.h"

#include <QComboBox>
#include <QFont>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

GlobalSafetyDialog::GlobalSafetyDialog(QWidget* parent, const support::json& current_settings,
                                       std::function<void(support::json)> callback)
    : OrvexWindow(parent, GLOBAL_SAFETY_WIDTH, GLOBAL_SAFETY_HEIGHT,
                  QString::fromLatin1(core::GLOBAL_SAFETY_TITLE)),
      update_callback(std::move(callback)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(10);
    auto* heading = new QLabel(QString::fromUtf8(GLOBAL_SAFETY_HEADING), this);
    QFont heading_font = heading->font();
    heading_font.setPointSize(16);
    heading_font.setBold(true);
    heading->setFont(heading_font);
    column->addWidget(heading);
    auto* note = new QLabel(QString::fromLatin1(GLOBAL_SAFETY_NOTE), this);
    note->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    column->addWidget(note);

    auto* grid = new QGridLayout();
    grid->setColumnStretch(1, 1);
    int row = 0;
    for (const core::SafetyCategory& category : core::SAFETY_CATEGORIES) {
        grid->addWidget(new QLabel(QString::fromLatin1(category.label), this), row, 0);
        auto* box = new QComboBox(this);
        // Being editable, the box can show a stored choice that is not among the options, and the
        // user can type one.
        box->setEditable(true);
        for (const char* option : core::SAFETY_OPTIONS) box->addItem(QString::fromLatin1(option));
        box->setCurrentText(QString::fromStdString(core::safety_choice(current_settings, category.key)));
        grid->addWidget(box, row, 1);
        // chosen() relies on this order: boxes[i] must belong to SAFETY_CATEGORIES[i], so each
        // category adds exactly one box.
        boxes.push_back(box);
        ++row;
    }
    column->addLayout(grid);
    column->addStretch(1);

    ButtonLook look = accent_look();
    look.min_height = 32;
    save_button = make_button(
        this, QString::fromLatin1(GLOBAL_SAFETY_SAVE), QString::fromLatin1(ACCENT_GREEN), true,
        [this] { save(); }, look);
    column->addWidget(save_button);
}

// Every category gets a key, changed or not, and an emptied box gives an empty string. The
// receiver thus gets a complete map, not a list of differences.
support::json GlobalSafetyDialog::chosen() const {
    support::json map = support::json::object();
    for (size_t i = 0; i < boxes.size(); ++i)
        map[core::SAFETY_CATEGORIES[i].key] = boxes[i]->currentText().toStdString();
    return map;
}

void GlobalSafetyDialog::save() {
    // Stops a second click during the closing from calling the callback twice.
    if (closing()) return;
    // The map is read and delivered before the closing starts. Without a callback the window just
    // closes.
    if (update_callback) update_callback(chosen());
    close_animate();
}

}  // namespace ui
