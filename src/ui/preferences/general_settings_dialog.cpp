#include "ui/preferences/general_settings_dialog.h"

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
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

namespace {

QLabel* bold_label(QWidget* parent, const QString& text, int points) {
    auto* label = new QLabel(text, parent);
    label->setFont(QFont(QStringLiteral("Arial"), points, QFont::Bold));
    return label;
}

QLabel* grey_note(QWidget* parent, const QString& text, int wrap_width = 0) {
    auto* label = new QLabel(text, parent);
    label->setFont(QFont(QStringLiteral("Arial"), 10));
    label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    if (wrap_width > 0) {
        label->setWordWrap(true);
        label->setMaximumWidth(wrap_width);
        // The column asks the note's height for the column's width, which is
        // wider than the note: the height of its own width is the least it gets.
        label->setMinimumHeight(label->heightForWidth(wrap_width));
    }
    return label;
}

// A label and its field in one row, left-aligned.
QHBoxLayout* field_row(QWidget* parent, const QString& label, QWidget* field, int width) {
    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(label, parent));
    field->setFixedWidth(width);
    row->addWidget(field);
    row->addStretch(1);
    return row;
}

}  // namespace

GeneralSettingsDialog::GeneralSettingsDialog(QWidget* parent, Callback on_save, Callback on_refresh_models,
                                             Callback on_model_visibility_changed, core::Prompter* prompter,
                                             std::function<bool(std::string* error)> save_state)
    : OrvexWindow(parent, 600, 650, QStringLiteral("General Settings")),
      visibility_changed(std::move(on_model_visibility_changed)),
      own_prompter(prompter_for(prompter, this)),
      prompter(own_prompter.get()) {
    hooks.on_save = std::move(on_save);
    hooks.on_refresh_models = std::move(on_refresh_models);
    hooks.save_state = std::move(save_state);
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    choose_folder = [this] {
        return QFileDialog::getExistingDirectory(this, QStringLiteral("Select Orvex Data Directory"),
                                                 data_dir->text());
    };
    const core::GeneralSettingsForm current = core::current_general_settings();

    auto* outer = new QVBoxLayout(this);
    scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    auto* col = new QVBoxLayout(content);
    col->setAlignment(Qt::AlignTop);

    col->addWidget(bold_label(content, QStringLiteral("\u2699 Application Settings"), 16));
    col->addSpacing(8);
    col->addWidget(bold_label(content, QStringLiteral("\u2601\uFE0F Google Vertex AI / GenAI"), 12));
    col->addWidget(grey_note(content,
                             QStringLiteral("Region determines which models are available. Refresh models "
                                            "after changing region."),
                             460));

    project = new QLineEdit(qs(current.project_id), content);
    project->setPlaceholderText(QStringLiteral("e.g. my-project"));
    col->addLayout(field_row(content, QStringLiteral("Project ID:"), project, 220));

    region = new QComboBox(content);
    region->setEditable(true);
    for (const auto& name : core::region_choices(current.region)) region->addItem(qs(name));
    region->setCurrentText(qs(current.region));
    col->addLayout(field_row(content, QStringLiteral("Region:"), region, 220));

    btn_refresh = new QPushButton(QStringLiteral("Refresh models from region"), content);
    btn_refresh->setFixedWidth(180);
    col->addWidget(btn_refresh, 0, Qt::AlignLeft);
    connect(btn_refresh, &QPushButton::clicked, this, [this] { refresh_models(); });

    col->addSpacing(8);
    col->addWidget(new QLabel(QStringLiteral("Ollama Base URL (Local Inference):"), content));
    ollama = new QLineEdit(qs(current.ollama_url), content);
    ollama->setFixedWidth(300);
    col->addWidget(ollama);
    col->addWidget(
        grey_note(content, QStringLiteral("Restart app or re-open config windows after changing.")));

    col->addSpacing(8);
    col->addWidget(new QLabel(QStringLiteral("Orvex Data Directory:"), content));
    auto* dir_row = new QHBoxLayout();
    data_dir = new QLineEdit(qs(current.data_dir), content);
    data_dir->setFixedWidth(320);
    btn_browse = new QPushButton(QStringLiteral("Browse"), content);
    btn_browse->setFixedWidth(70);
    dir_row->addWidget(data_dir);
    dir_row->addWidget(btn_browse);
    dir_row->addStretch(1);
    col->addLayout(dir_row);
    connect(btn_browse, &QPushButton::clicked, this, [this] {
        const QString chosen = choose_folder ? choose_folder() : QString();
        if (!chosen.isEmpty()) data_dir->setText(chosen);
    });
    col->addWidget(
        grey_note(content,
                  QStringLiteral("Changing the data directory will migrate existing orvex_data files "
                                 "and be used on next startup."),
                  440));

    btn_models = new QPushButton(QStringLiteral("\U0001F4CB Model list (show/hide in dropdowns)"), content);
    col->addWidget(btn_models, 0, Qt::AlignLeft);
    connect(btn_models, &QPushButton::clicked, this, [this] { open_model_list(); });

    col->addSpacing(8);
    col->addWidget(bold_label(content, QStringLiteral("\U0001F5B1\uFE0F Tooltips (hover help)"), 12));
    tooltips = new QComboBox(content);
    tooltips->addItems({QString::fromLatin1(core::TOOLTIPS_ON), QString::fromLatin1(core::TOOLTIPS_OFF)});
    tooltips->setCurrentText(qs(current.tooltips));
    col->addLayout(field_row(content, QStringLiteral("Show tooltips:"), tooltips, 80));
    delay = new QLineEdit(qs(current.delay), content);
    auto* delay_row = field_row(content, QStringLiteral("Delay (ms):"), delay, 70);
    delay_row->insertWidget(2, grey_note(content, QStringLiteral("(0\u20135000; 0 = show immediately)")));
    col->addLayout(delay_row);

    btn_save = new QPushButton(QStringLiteral("Save Settings"), this);
    btn_save->setStyleSheet(accent_button_style());
    outer->addWidget(btn_save);
    connect(btn_save, &QPushButton::clicked, this, [this] { save(); });
    raise();
}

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
    const bool error = message.kind == core::SettingsMessage::Kind::Error;
    if (prompter) {
        if (error) {
            prompter->show_error(message.title, message.text);
        } else {
            prompter->show_info(message.title, message.text);
        }
    } else {
        QMessageBox box(error ? QMessageBox::Critical : QMessageBox::Information, qs(message.title),
                        qs(message.text), QMessageBox::Ok, this);
        box.setTextFormat(Qt::PlainText);
        box.exec();
    }
}

void GeneralSettingsDialog::refresh_models() {
    show_message(core::refresh_region(form(), hooks));
}

void GeneralSettingsDialog::save() {
    if (closing()) return;
    const core::SettingsMessage message = core::save_general_settings(form(), hooks);
    show_message(message);
    if (message.close_dialog) close_animate();
}

void GeneralSettingsDialog::open_model_list() {
    if (model_list_dialog) {
        model_list_dialog->raise();
        model_list_dialog->activateWindow();
        return;
    }
    model_list_dialog = new ModelListDialog(this, [this] {
        if (visibility_changed) visibility_changed();
    });
}

}  // namespace ui
