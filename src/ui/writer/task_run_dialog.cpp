/*
 * Collects the input for one writer task run and passes it to a callback at most once. The
 * constructor lays out two text boxes, a check box and two buttons. The run button leads to
 * press_run, which takes the callback out of the dialog, reads the inputs, starts the close and
 * only then makes the call. The cancel button just starts the close, so the callback is never
 * reached that way.
 */
#include "ui/writer/task_run_dialog.h"

#include "core/writer/task_run.h"
#include "ui/kit/buttons.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

namespace {

constexpr int GUIDANCE_BOX_HEIGHT = 80;
constexpr int SYSTEM_BOX_HEIGHT = 140;
const ButtonLook DIALOG_LOOK{ButtonLook::Kind::Dialog};

}  // namespace

TaskRunDialog::TaskRunDialog(QWidget* writer, const std::string& task, const std::string& system, Run on_run)
    : OrvexWindow(writer, TASK_RUN_DIALOG_WIDTH, TASK_RUN_DIALOG_HEIGHT,
                  qs(task + core::writer::RUN_DIALOG_TITLE_SUFFIX)),
      run(std::move(on_run)) {
    make_modal(*this);
    auto* column = new QVBoxLayout(this);
    column->addWidget(new QLabel(QStringLiteral("Guidance (optional):"), this));
    guidance_box = new QPlainTextEdit(this);
    guidance_box->setObjectName(QStringLiteral("guidance_box"));
    guidance_box->setFixedHeight(GUIDANCE_BOX_HEIGHT);
    column->addWidget(guidance_box);
    column->addWidget(new QLabel(QStringLiteral("System prompt for this agent (edit to override):"), this));
    system_box = new QPlainTextEdit(this);
    system_box->setObjectName(QStringLiteral("system_box"));
    system_box->setFixedHeight(SYSTEM_BOX_HEIGHT);
    system_box->setPlainText(qs(system));
    column->addWidget(system_box);
    save_default = new QCheckBox(qs(core::writer::SAVE_SYSTEM_DEFAULT_LABEL), this);
    column->addWidget(save_default);
    column->addStretch(1);

    auto* buttons = new QHBoxLayout();
    run_button = make_button(
        this, QStringLiteral("Run"), QString::fromLatin1(colours::CONFIRM_BUTTON), true,
        [this] { press_run(); }, DIALOG_LOOK);
    cancel_button = make_button(
        this, QStringLiteral("Cancel"), QString::fromLatin1(colours::NEUTRAL_BUTTON), true,
        [this] { close_animate(); }, DIALOG_LOOK);
    buttons->addStretch(1);
    buttons->addWidget(run_button);
    buttons->addWidget(cancel_button);
    column->addLayout(buttons);
    guidance_box->setFocus();
}

void TaskRunDialog::press_run() {
    // A press that arrives while the window is already closing is ignored.
    if (closing()) return;
    // A moved-from std::function is left in an unspecified state, so the member is set to null
    // explicitly; a later call then finds nothing to run.
    Run work = std::move(run);
    run = nullptr;
    // The texts and the check mark are copied out before the close starts, so the callback's
    // arguments do not depend on the widgets still being there.
    const std::string guidance = guidance_box->toPlainText().toStdString();
    const std::string system = system_box->toPlainText().toStdString();
    const bool save = save_default->isChecked();
    close_animate();
    // An empty callback is allowed: the dialog then simply closes.
    if (work) work(guidance, system, save);
}

}  // namespace ui
