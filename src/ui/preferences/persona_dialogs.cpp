#include "ui/preferences/persona_dialogs.h"

#include "core/preferences/persona.h"
#include "core/workspace/workspace_state.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

// ---- StyleSamplePicker -------------------------------------------------------------

StyleSamplePicker::StyleSamplePicker(QWidget* parent, const std::vector<std::string>& cabinet_keys,
                                     Callback on_analyze)
    : OrvexWindow(parent, 400, 500, QStringLiteral("Select Style Samples")),
      callback(std::move(on_analyze)),
      keys(cabinet_keys) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("Select 3-5 text samples:"), this);
    heading->setFont(QFont(QStringLiteral("Arial"), 12, QFont::Bold));
    layout->addWidget(heading);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    auto* content = new QWidget(scroll);
    auto* column = new QVBoxLayout(content);
    column->setAlignment(Qt::AlignTop);
    scroll->setWidget(content);
    layout->addWidget(scroll, 1);
    for (const auto& key : keys) {
        auto* box = new QCheckBox(button_label(key), content);
        column->addWidget(box);
        boxes.push_back(box);
    }

    btn_analyze = new QPushButton(QStringLiteral("Analyze"), this);
    btn_analyze->setStyleSheet(accent_button_style());
    layout->addWidget(btn_analyze);
    connect(btn_analyze, &QPushButton::clicked, this, [this] { analyze(); });
    raise();
}

void StyleSamplePicker::analyze() {
    if (closing()) return;
    std::set<std::string> ticked;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i]->isChecked()) ticked.insert(keys[i]);
    }
    if (ticked.empty()) return;
    close_animate();
    if (callback) callback(ticked);
}

// ---- ManualStyleDialog -------------------------------------------------------------

ManualStyleDialog::ManualStyleDialog(QWidget* parent, const std::string& current_name,
                                     const std::string& current_instruction, Callback save,
                                     core::Prompter* prompter)
    : OrvexWindow(parent, 600, 500, QStringLiteral("Edit Global Persona")),
      on_save(std::move(save)),
      prompter(prompter) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QStringLiteral("\U0001F3AD Global Voice / Persona Settings"), this);
    heading->setFont(QFont(QStringLiteral("Arial"), 16, QFont::Bold));
    layout->addWidget(heading);

    layout->addWidget(new QLabel(QStringLiteral("Persona Name (Display Label):"), this));
    name = new QLineEdit(qs(current_name), this);
    layout->addWidget(name);

    layout->addWidget(new QLabel(QStringLiteral("System Instruction (The 'Voice'):"), this));
    instruction = new QPlainTextEdit(this);
    instruction->setPlainText(qs(current_instruction));
    QFont mono(QStringLiteral("Courier"), 12);
    mono.setStyleHint(QFont::Monospace);
    instruction->setFont(mono);
    instruction->setMinimumHeight(300);
    layout->addWidget(instruction, 1);

    auto* foot = new QHBoxLayout();
    btn_clear = new QPushButton(QStringLiteral("Clear / Reset"), this);
    btn_clear->setStyleSheet(accent_button_style(QString::fromLatin1(colours::CANCEL_BUTTON),
                                                 QString::fromLatin1(colours::NEUTRAL_BUTTON_HOVER)));
    btn_save = new QPushButton(QStringLiteral("Save Persona"), this);
    btn_save->setStyleSheet(accent_button_style(QString::fromLatin1(colours::CONFIRM_BUTTON),
                                                QString::fromLatin1(colours::CONFIRM_BUTTON_HOVER)));
    foot->addWidget(btn_clear);
    foot->addStretch(1);
    foot->addWidget(btn_save);
    layout->addLayout(foot);
    connect(btn_clear, &QPushButton::clicked, this, [this] { clear_style(); });
    connect(btn_save, &QPushButton::clicked, this, [this] { save_style(); });
    raise();
}

void ManualStyleDialog::save_style() {
    if (closing()) return;
    const core::PersonaValues values =
        core::manual_persona_values(name->text().toStdString(), instruction->toPlainText().toStdString());
    if (on_save) on_save(values.name, values.instruction);
    close_animate();
}

void ManualStyleDialog::clear_style() {
    if (closing()) return;
    const char* title = "Reset";
    const char* question = "Clear global style settings?";
    bool yes = false;
    if (prompter) {
        yes = prompter->ask_yes_no(title, question);
    } else {
        yes = QMessageBox::question(this, QString::fromLatin1(title), QString::fromLatin1(question)) ==
              QMessageBox::Yes;
    }
    if (!yes) return;
    if (on_save) on_save(core::DEFAULT_PERSONA_NAME, "");
    close_animate();
}

}  // namespace ui
