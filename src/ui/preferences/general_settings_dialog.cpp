/*
 * Builds the settings window from the stored values and passes whatever the user typed to the core
 * functions, which do the actual work. refresh_models() and save() both take a fresh copy of the
 * widgets through form() and send it along with the same hooks. Core answers with a message that
 * goes to the prompter, and after a save that message also decides whether the window closes. The
 * model list opens as a separate window that reports back through a callback.
 */
#include "ui/preferences/general_settings_dialog.h"

#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/lists.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/preferences/model_list_dialog.h"

#include <QComboBox>
#include <QFileDialog>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

// In the initialiser list, the name prompter inside the brackets is the parameter, which hides the
// member. own_prompter has to be built before prompter, because prompter only borrows its raw
// pointer; the header declares them in that order, and that order decides.
GeneralSettingsDialog::GeneralSettingsDialog(QWidget* parent, Callback on_save, Callback on_refresh_models,
                                             Callback on_model_visibility_changed, core::Prompter* prompter,
                                             std::function<bool(std::string* error)> save_state)
    : OrvexWindow(parent, 600, 650, QStringLiteral("General Settings")),
      visibility_changed(std::move(on_model_visibility_changed)),
      own_prompter(prompter_or_boxes(prompter, this)),
      prompter(own_prompter.get()) {
    // The hooks are read again at each refresh or save. claim_folder is not filled here; it comes
    // through set_folder_claim(), which has to run before the save it should affect.
    hooks.on_save = std::move(on_save);
    hooks.on_refresh_models = std::move(on_refresh_models);
    hooks.save_state = std::move(save_state);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // data_dir is still null at this point. The lambda reads it only when it is called, so the
    // chooser starts from the path then in the field, even an unsaved one.
    choose_folder = [this] {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("Select Orvex Data Directory"),
                                                 data_dir->text());
    };
    const core::GeneralSettingsForm current = core::current_general_settings();

    auto* outer = new QVBoxLayout(this);
    const ScrollingList list = make_list(this, outer, {.framed = false});
    scroll = list.scroll;
    QWidget* content = list.content;
    FormColumn col(content, list.column);
    const auto heading = [](int points) {
        return LabelLook{.bold = true, .point_size = points, .family = QStringLiteral("Arial")};
    };

    col.label(QStringLiteral("\u2699 Application Settings"), heading(16));
    col.space(8);
    col.label(QStringLiteral("\u2601\uFE0F Google Vertex AI / GenAI"), heading(12));
    col.note(
        QStringLiteral("Region determines which models are available. Refresh models after changing region."),
        460);

    project = new QLineEdit(qs(current.project_id), content);
    project->setPlaceholderText(QStringLiteral("e.g. my-project"));
    col.field(QStringLiteral("Project ID:"), project, 220);

    region = new QComboBox(content);
    region->setEditable(true);
    for (const auto& name : core::region_choices(current.region)) region->addItem(qs(name));
    // The box is editable, so setCurrentText shows the stored region even when no list entry
    // matches it.
    region->setCurrentText(qs(current.region));
    col.field(QStringLiteral("Region:"), region, 220);

    btn_refresh =
        col.add(new QPushButton(QStringLiteral("Refresh models from region"), content), 0, Qt::AlignLeft);
    btn_refresh->setFixedWidth(180);
    connect(btn_refresh, &QPushButton::clicked, this, [this] { refresh_models(); });

    col.space(8);
    col.label(QStringLiteral("Ollama Base URL (Local Inference):"));
    ollama = col.add(new QLineEdit(qs(current.ollama_url), content));
    ollama->setFixedWidth(300);
    col.note(QStringLiteral("Restart app or re-open config windows after changing."));

    col.space(8);
    col.label(QStringLiteral("Orvex Data Directory:"));
    data_dir = new QLineEdit(qs(current.data_dir), content);
    data_dir->setFixedWidth(320);
    btn_browse = new QPushButton(QStringLiteral("Browse"), content);
    btn_browse->setFixedWidth(70);
    col.row({data_dir, btn_browse, RowPart::gap()});
    connect(btn_browse, &QPushButton::clicked, this, [this] {
        // Cancelling the chooser gives an empty string, and so does an unset choose_folder. In
        // both cases the typed path stays as it is.
        const QString chosen = choose_folder ? choose_folder() : QString();
        if (!chosen.isEmpty()) data_dir->setText(chosen);
    });
    col.note(
        QStringLiteral("Changing the data directory will migrate existing orvex_data files and be used on "
                       "next startup."),
        440);

    btn_models =
        col.add(new QPushButton(QStringLiteral("\U0001F4CB Model list (show/hide in dropdowns)"), content), 0,
                Qt::AlignLeft);
    connect(btn_models, &QPushButton::clicked, this, [this] { open_model_list(); });

    col.space(8);
    col.label(QStringLiteral("\U0001F5B1\uFE0F Tooltips (hover help)"), heading(12));
    tooltips = new QComboBox(content);
    tooltips->addItems({QString::fromLatin1(core::TOOLTIPS_ON), QString::fromLatin1(core::TOOLTIPS_OFF)});
    // This box is not editable, so only a text equal to one of the two entries selects anything.
    // For another stored value the first entry, TOOLTIPS_ON, stays selected.
    tooltips->setCurrentText(qs(current.tooltips));
    col.field(QStringLiteral("Show tooltips:"), tooltips, 80);
    // A plain text field without a validator: form() passes on what was typed, not a number.
    delay = new QLineEdit(qs(current.delay), content);
    delay->setFixedWidth(70);
    col.row({new QLabel(QStringLiteral("Delay (ms):"), content), delay,
             make_note(content, QStringLiteral("(0\u20135000; 0 = show immediately)")), RowPart::gap()});

    // The button belongs to the window's outer layout and not to the scrolling column, so it stays
    // in view while the sections scroll.
    btn_save = make_button(
        this, QStringLiteral("Save Settings"), QString::fromLatin1(ACCENT_GREEN), true, [this] { save(); },
        accent_look());
    outer->addWidget(btn_save);
    raise();
}

// Reads the widgets at the moment of the call, so unsaved edits are included. The texts are
// neither trimmed nor checked: a delay typed as " 50" leaves here with its leading space.
core::GeneralSettingsForm GeneralSettingsDialog::form() const {
    core::GeneralSettingsForm values;
    values.project_id = project->text().toStdString();
    values.region = region->currentText().toStdString();
    values.ollama_url = ollama->text().toStdString();
    values.data_dir = data_dir->text().toStdString();
    values.tooltips = tooltips->currentText().toStdString();
    values.delay = delay->text().toStdString();
    return values;
}

void GeneralSettingsDialog::show_message(const core::SettingsMessage& message) {
    // Only the Error kind gets the error box; every other kind is shown as information.
    const bool error = message.kind == core::SettingsMessage::Kind::Error;
    if (error) {
        prompter->show_error(message.title, message.text);
    } else {
        prompter->show_info(message.title, message.text);
    }
}

// Passes on the form as it stands, so a region that was picked but not yet saved is the one core
// receives. The window stays open whatever the result.
void GeneralSettingsDialog::refresh_models() {
    show_message(core::refresh_region(form(), hooks));
}

// Core decides through close_dialog whether the window goes away, so after a result without that
// flag the user can correct the fields and try again.
void GeneralSettingsDialog::save() {
    // A second click while the window is already closing must not save again.
    if (closing()) return;
    const core::SettingsMessage message = core::save_general_settings(form(), hooks);
    // The message comes before the closing, because its box opens over this window.
    show_message(message);
    if (message.close_dialog) close_animate();
}

// Keeps at most one model list open per settings window. model_list_dialog is a QPointer, so it
// turns null by itself when that window is destroyed, and the next click then builds a new one.
void GeneralSettingsDialog::open_model_list() {
    if (model_list_dialog) {
        model_list_dialog->raise();
        model_list_dialog->activateWindow();
        return;
    }
    // visibility_changed may be empty, and calling an empty std::function throws, so the wrapper
    // tests it on each call.
    model_list_dialog = new ModelListDialog(this, [this] {
        if (visibility_changed) visibility_changed();
    });
}

}  // namespace ui
