/*
 * Builds a modal form from a list of field names and reads the choice straight from its widgets.
 * The constructor makes one row of two check boxes per name and keeps the pointers in field_lines,
 * then fills the anchor box from the same names. Nothing is copied when the dialog closes, so the
 * getters must be called while it still exists, and it is the dialog's result, not the getters,
 * that tells Paste from Cancel.
 */
#include "ui/mass_editor/guidance_fields_dialog.h"

#include "ui/kit/buttons.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

namespace mass = core::mass_editor;

GuidanceFieldsDialog::GuidanceFieldsDialog(QWidget* parent, const std::vector<std::string>& fields)
    : QDialog(parent) {
    setWindowTitle(QStringLiteral("Select fields for guidance"));
    setModal(true);
    resize(460, 380);
    setMinimumSize(460, 380);
    auto* column = new QVBoxLayout(this);
    column->addWidget(
        make_label(this,
                   QStringLiteral("Include JSON fields in each task's guidance. Tick 'Prefix' to add "
                                  "the field name. Set 'Document anchor' to the key whose value is "
                                  "used to find the location in the document."),
                   {.wrap = true}));
    auto* heads = new QHBoxLayout();
    for (const char* head : {"Include", "Prefix with name", "Field"})
        heads->addWidget(make_label(this, QString::fromUtf8(head), {.bold = true}));
    column->addLayout(heads);

    auto* scroll = new QScrollArea(this);
    // The fixed height makes a long list scroll instead of pushing the anchor row and buttons
    // down.
    scroll->setFixedHeight(180);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* grid = new QGridLayout(list);
    int row = 0;
    for (const auto& name : fields) {
        // The boxes belong to their Qt parent; Line only points at them and must not delete them.
        Line line{name, new QCheckBox(list), new QCheckBox(list)};
        line.include->setChecked(mass::field_ticked_at_first(name));
        line.prefix->setChecked(mass::field_prefixed_at_first(name));
        grid->addWidget(line.include, row, 0);
        grid->addWidget(line.prefix, row, 1);
        grid->addWidget(make_label(list, qs(name), {.plain = true}), row, 2);
        field_lines.push_back(line);
        ++row;
    }
    // row is now one past the last field. This empty row takes the spare height, so that a few
    // fields stay together at the top.
    grid->setRowStretch(row, 1);
    scroll->setWidget(list);
    column->addWidget(scroll);

    auto* anchor_row = new QHBoxLayout();
    anchor_row->addWidget(make_label(this, QStringLiteral("Document anchor (find in doc):")));
    anchor = new QComboBox(this);
    // The empty first entry stands for no anchor and becomes the current one. It has to be added
    // before setCurrentText, which leaves the selection alone when no entry matches.
    anchor->addItem(QString());
    for (const auto& name : fields) anchor->addItem(qs(name));
    anchor->setCurrentText(qs(mass::first_anchor_field(fields)));
    anchor_row->addWidget(anchor, 1);
    column->addLayout(anchor_row);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    buttons->addWidget(make_button(
        this, QStringLiteral("Paste"), QString::fromLatin1(colours::CONFIRM_BUTTON), true,
        [this] { accept(); }, accent_look()));
    buttons->addWidget(make_button(
        this, QStringLiteral("Cancel"), QString::fromLatin1(colours::NEUTRAL_BUTTON), true,
        [this] { reject(); }, accent_look()));
    column->addLayout(buttons);
}

std::vector<mass::GuidanceField> GuidanceFieldsDialog::chosen_fields() const {
    std::vector<mass::GuidanceField> chosen;
    // The prefix box counts only on a ticked line: with "a" included, and "b" merely prefixed, the
    // result holds "a" alone.
    for (const auto& line : field_lines)
        if (line.include->isChecked()) chosen.push_back({line.name, line.prefix->isChecked()});
    return chosen;
}

std::optional<std::string> GuidanceFieldsDialog::anchor_field() const {
    const std::string name = anchor->currentText().toStdString();
    if (name.empty()) return std::nullopt;
    return name;
}

}  // namespace ui
