/*
 * Two windows that collect persona input and hand it to a callback, storing nothing themselves.
 * StyleSamplePicker turns ticked boxes into a set of keys, and ManualStyleDialog returns a name
 * and an instruction, either edited or reset. Their actions do nothing once the window is closing,
 * so one window gives at most one result from its buttons. The picker starts closing before it
 * calls back, while the persona editor calls back first.
 */
#include "ui/preferences/persona_dialogs.h"

#include "core/preferences/persona.h"
#include "core/workspace/workspace_state.h"
#include "ui/kit/buttons.h"
#include "ui/kit/lists.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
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
    layout->addWidget(make_label(this, QStringLiteral("Select 3-5 text samples:"),
                                 {.bold = true, .point_size = 12, .family = QStringLiteral("Arial")}));

    const ScrollingList list = make_list(this, layout);
    // One box is added per key in the same order, because analyze() finds the key of a ticked box
    // by its index and not by its label.
    for (const auto& key : keys) {
        auto* box = new QCheckBox(button_label(key), list.content);
        list.column->addWidget(box);
        boxes.push_back(box);
    }

    btn_analyze = make_button(
        this, QStringLiteral("Analyze"), QString::fromLatin1(ACCENT_GREEN), true, [this] { analyze(); },
        accent_look());
    layout->addWidget(btn_analyze);
    raise();
}

// Collects the ticked keys into a std::set, so they arrive sorted and without duplicates: with
// keys b, a, c and the first two ticked, the callback gets a, b.
void StyleSamplePicker::analyze() {
    if (closing()) return;
    std::set<std::string> ticked;
    for (size_t i = 0; i < boxes.size(); ++i) {
        if (boxes[i]->isChecked()) ticked.insert(keys[i]);
    }
    // With nothing ticked the window stays open and the callback is not run; a single tick is
    // enough to go on.
    if (ticked.empty()) return;
    // The keys were copied into a local set beforehand, so the callback does not depend on the
    // boxes any more.
    close_animate();
    if (callback) callback(ticked);
}

// ---- ManualStyleDialog -------------------------------------------------------------

ManualStyleDialog::ManualStyleDialog(QWidget* parent, const std::string& current_name,
                                     const std::string& current_instruction, Callback save,
                                     core::Prompter* prompter)
    : OrvexWindow(parent, 600, 500, QStringLiteral("Edit Global Persona")),
      on_save(std::move(save)),
      prompter(prompter_or_boxes(prompter, this)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(make_label(this, QStringLiteral("\U0001F3AD Global Voice / Persona Settings"),
                                 {.bold = true, .point_size = 16, .family = QStringLiteral("Arial")}));

    layout->addWidget(new QLabel(QStringLiteral("Persona Name (Display Label):"), this));
    name = new QLineEdit(qs(current_name), this);
    layout->addWidget(name);

    layout->addWidget(new QLabel(QStringLiteral("System Instruction (The 'Voice'):"), this));
    instruction = new QPlainTextEdit(this);
    instruction->setPlainText(qs(current_instruction));
    instruction->setFont(fixed_font(QStringLiteral("Courier"), 12));
    instruction->setMinimumHeight(300);
    // The stretch factor gives the editor the extra height when the window grows, while the
    // minimum above keeps it at 300 px or more.
    layout->addWidget(instruction, 1);

    auto* foot = new QHBoxLayout();
    btn_clear = make_button(
        this, QStringLiteral("Clear / Reset"), QString::fromLatin1(colours::CANCEL_BUTTON), true,
        [this] { clear_style(); }, accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON_HOVER)));
    btn_save = make_button(
        this, QStringLiteral("Save Persona"), QString::fromLatin1(colours::CONFIRM_BUTTON), true,
        [this] { save_style(); }, accent_look(QString::fromLatin1(colours::CONFIRM_BUTTON_HOVER)));
    foot->addWidget(btn_clear);
    foot->addStretch(1);
    foot->addWidget(btn_save);
    layout->addLayout(foot);
    raise();
}

// Both texts go through core::manual_persona_values(), and the callback gets that result, not the
// raw fields.
void ManualStyleDialog::save_style() {
    if (closing()) return;
    const core::PersonaValues values =
        core::manual_persona_values(name->text().toStdString(), instruction->toPlainText().toStdString());
    if (on_save) on_save(values.name, values.instruction);
    close_animate();
}

// Reset uses the same callback as saving, with the default name and an empty instruction, so the
// receiver needs no separate case for it.
void ManualStyleDialog::clear_style() {
    if (closing()) return;
    const char* title = "Reset";
    const char* question = "Clear global style settings?";
    // Answering no leaves the window open with the typed texts untouched. The fields are not
    // emptied after a yes either, because the window closes right away.
    if (!prompter->ask_yes_no(title, question)) return;
    if (on_save) on_save(core::DEFAULT_PERSONA_NAME, "");
    close_animate();
}

}  // namespace ui
