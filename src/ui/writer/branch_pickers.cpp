/*
 * Asks the user for the choices a canvas branch run needs, either one entry from a list of buttons
 * or an output mode with a model. The dialogs do not block: constructors only build the widgets,
 * and the answer arrives later through the callback. Buttons and closing the window all lead to
 * finish, which replies at most once, with an empty optional for a cancel.
 */
#include "ui/writer/branch_pickers.h"

#include "core/settings/config.h"
#include "core/writer/canvas_branch.h"
#include "ui/kit/lists.h"
#include "ui/kit/qt_text.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace ui {

BranchChoicePicker::BranchChoicePicker(QWidget* parent, int width, int height, const std::string& title,
                                       const std::string& prompt, const std::vector<std::string>& labels,
                                       std::function<void(std::optional<size_t>)> on_answer)
    : OrvexWindow(parent, width, height, qs(title)), answer(std::move(on_answer)) {
    auto* layout = new QVBoxLayout(this);
    auto* line = new QLabel(qs(prompt), this);
    line->setWordWrap(true);
    // Keeps Qt from reading a prompt with angle brackets as rich text.
    line->setTextFormat(Qt::PlainText);
    layout->addWidget(line);
    QVBoxLayout* list = make_list(this, layout).column;
    for (size_t i = 0; i < labels.size(); ++i) {
        // Made without a parent; adding it to the list's layout gives it one, which then deletes
        // it.
        auto* button = new QPushButton(button_label(labels[i]));
        // i is captured by value, so each button answers its own index in labels.
        connect(button, &QPushButton::clicked, this, [this, i] { finish(i); });
        list->addWidget(button);
    }
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    connect(cancel, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    layout->addWidget(cancel);
}

QPushButton* BranchChoicePicker::find_button(const QString& label) const {
    return ui::find_button(*this, label);
}

void BranchChoicePicker::on_close_request() {
    finish(std::nullopt);
}

// Answers and closes. The callback is moved out and cleared first, so a second click during the
// closing animation finds nothing to call. It runs last, after the dialog has begun to close, so
// it is free to open the next picker.
void BranchChoicePicker::finish(std::optional<size_t> choice) {
    if (closing()) return;
    auto reply = std::move(answer);
    answer = nullptr;
    close_animate();
    if (reply) reply(choice);
}

// Returns at once with the new dialog, which is a child of parent; the chosen index comes through
// answer.
BranchChoicePicker* pick_node_dialog(QWidget* parent, const std::vector<std::string>& labels,
                                     std::function<void(std::optional<size_t>)> answer) {
    return new BranchChoicePicker(parent, 420, 320, core::writer::PICK_NODE_TITLE,
                                  core::writer::PICK_NODE_PROMPT, labels, std::move(answer));
}

BranchChoicePicker* pick_inject_dialog(QWidget* parent, const std::vector<std::string>& labels,
                                       std::function<void(std::optional<size_t>)> answer) {
    return new BranchChoicePicker(parent, 400, 220, core::writer::PICK_INJECT_TITLE,
                                  core::writer::PICK_INJECT_PROMPT, labels, std::move(answer));
}

BranchChoicePicker* pick_output_dialog(QWidget* parent, const std::vector<std::string>& labels,
                                       std::function<void(std::optional<size_t>)> answer) {
    return new BranchChoicePicker(parent, 480, 300, core::writer::PICK_OUTPUT_TITLE,
                                  core::writer::PICK_OUTPUT_PROMPT, labels, std::move(answer));
}

CanvasModeDialog::CanvasModeDialog(QWidget* parent, const std::string& mode,
                                   const std::vector<std::string>& models, const std::string& default_model,
                                   Answer on_answer)
    : OrvexWindow(parent, 360, 260, qs(core::writer::OUTPUT_TYPE_TITLE)), answer(std::move(on_answer)) {
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(qs(core::writer::OUTPUT_TYPE_PROMPT), this));
    modes = new QButtonGroup(this);
    int id = 0;
    // Ids count up from 0 in table order, because finish uses the checked id as an index into
    // CANVAS_MODES.
    for (const core::writer::CanvasMode& choice : core::writer::CANVAS_MODES) {
        auto* radio = new QRadioButton(qs(choice.label), this);
        radio->setChecked(mode == choice.mode);
        modes->addButton(radio, id++);
        layout->addWidget(radio);
    }
    // A mode that matches no entry falls back to the first, so one button is checked from the
    // start.
    if (!modes->checkedButton()) modes->button(0)->setChecked(true);
    layout->addWidget(new QLabel(qs(core::writer::OUTPUT_TYPE_MODEL), this));
    model = new QComboBox(this);
    for (const std::string& name : models) model->addItem(qs(name));
    // A node's model that the list no longer offers is still the node's default.
    if (!default_model.empty() && model->findText(qs(default_model)) < 0)
        model->insertItem(0, qs(default_model));
    // With models m1 and m2 and default m9, the list is now m9, m1, m2 and preset is 0. With an
    // empty default the name comes from config::default_model, and if the list lacks it, findText
    // gives -1 and the first entry is used.
    const int preset =
        model->findText(qs(default_model.empty() ? config::default_model(models) : default_model));
    model->setCurrentIndex(preset >= 0 ? preset : 0);
    layout->addWidget(model);
    layout->addStretch(1);
    auto* row = new QHBoxLayout();
    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), this);
    ok->setDefault(true);
    connect(ok, &QPushButton::clicked, this, [this] { finish(true); });
    connect(cancel, &QPushButton::clicked, this, [this] { finish(false); });
    row->addStretch(1);
    row->addWidget(ok);
    row->addWidget(cancel);
    layout->addLayout(row);
}

QPushButton* CanvasModeDialog::find_button(const QString& label) const {
    return ui::find_button(*this, label);
}

void CanvasModeDialog::on_close_request() {
    finish(false);
}

// Same order as in BranchChoicePicker: take the callback, close, then reply. The choice is read
// from the widgets before closing starts.
void CanvasModeDialog::finish(bool ok) {
    if (closing()) return;
    auto reply = std::move(answer);
    answer = nullptr;
    std::optional<std::pair<std::string, std::string>> choice;
    if (ok) {
        // checkedId() is -1 when nothing is checked; max turns that into the first mode and keeps
        // the index valid.
        const int checked = std::max(0, modes->checkedId());
        choice.emplace(core::writer::CANVAS_MODES[checked].mode, model->currentText().toStdString());
    }
    close_animate();
    if (reply) reply(std::move(choice));
}

}  // namespace ui
