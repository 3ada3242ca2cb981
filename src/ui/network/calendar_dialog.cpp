/*
 * Lets the user describe a calendar, have a model turn the description into code, edit the result
 * and store it. The constructor fills the boxes from the stored calendar; _generate() hands the
 * description to a background task whose answer is posted back into the code box, and _save()
 * writes what the boxes then hold. The task id doubles as the busy flag: nonzero while a call is
 * out. The free functions at the end run the dialog modally in a local event loop, so their caller
 * continues only after it has closed.
 */
#include "ui/network/calendar_dialog.h"

#include "core/app/app_core.h"
#include "core/network/calendar_code.h"
#include "core/network/entity_network_store.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "support/task_service.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/network/entity_network_window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

CalendarDialog::CalendarDialog(QWidget* parent, CalendarDialogContext context_in)
    : OrvexWindow(parent, core::CALENDAR_DIALOG_WIDTH, core::CALENDAR_DIALOG_HEIGHT,
                  QString::fromUtf8(core::CALENDAR_DIALOG_TITLE)),
      context(std::move(context_in)) {
    core::CustomCalendar stored;
    // Without a store, with nothing stored, or when loading throws, the dialog opens with a
    // default calendar instead of failing.
    if (context.store) {
        try {
            stored = context.store->_load_custom_calendar().value_or(core::CustomCalendar{});
        } catch (const std::exception&) {
            stored = {};
        }
    }
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QString::fromUtf8(core::CALENDAR_DESCRIPTION_LABEL), this));
    description = new QPlainTextEdit(this);
    description->setFont(fixed_font(QStringLiteral("Monospace")));
    description->setPlainText(qs(stored.description));
    layout->addWidget(description, 1);

    auto* generate_row = new QHBoxLayout();
    btn_generate = new QPushButton(QString::fromUtf8(core::CALENDAR_GENERATE_BUTTON), this);
    generate_row->addWidget(btn_generate);
    generate_row->addWidget(new QLabel(QString::fromUtf8(core::CALENDAR_MODEL_LABEL), this));
    model = make_model_menu(this);
    model->setObjectName(QStringLiteral("calendar_model"));
    generate_row->addWidget(model, 1);
    layout->addLayout(generate_row);

    layout->addWidget(new QLabel(QString::fromUtf8(core::CALENDAR_CODE_LABEL), this));
    code = new QPlainTextEdit(this);
    code->setFont(code_font());
    code->setPlainText(qs(stored.generated_code));
    layout->addWidget(code, 2);

    layout->addWidget(new QLabel(QString::fromUtf8(core::CALENDAR_PATTERN_LABEL), this));
    pattern = new QLineEdit(qs(stored.label_extract_regex), this);
    layout->addWidget(pattern);

    llm_extract = new QCheckBox(QString::fromUtf8(core::CALENDAR_LLM_EXTRACT_CHECK), this);
    llm_extract->setChecked(stored.use_llm_extract);
    layout->addWidget(llm_extract);

    btn_save = new QPushButton(QString::fromUtf8(core::CALENDAR_SAVE_BUTTON), this);
    layout->addWidget(btn_save, 0, Qt::AlignLeft);

    connect(btn_generate, &QPushButton::clicked, this, [this] { _generate(); });
    connect(btn_save, &QPushButton::clicked, this, [this] { _save(); });
}

CalendarDialog::~CalendarDialog() {
    // The answer has no dialog left to go to, so a call still out is cancelled; task is 0 when
    // none is.
    if (task && context.tasks) context.tasks->cancel(task);
}

void CalendarDialog::set_info(const std::string& text) {
    if (context.set_info) context.set_info(text);
}

core::Prompter& CalendarDialog::boxes() {
    if (!own_boxes) own_boxes = prompter_or_boxes(context.prompter, this);
    return *own_boxes;
}

void CalendarDialog::_generate() {
    // _generate() is public, so the disabled button alone would not stop a second call.
    if (task) return;
    const std::string text = support::text::strip(description->toPlainText().toStdString());
    if (text.empty()) {
        boxes().show_info(core::CALENDAR_BOX_TITLE, core::CALENDAR_NO_DESCRIPTION);
        return;
    }
    // Tested after the description, so an empty text is reported even without a task service or
    // hub.
    if (!context.tasks || !context.hub) return;
    set_info(core::CALENDAR_GENERATING);
    btn_generate->setEnabled(false);
    const std::string chosen = support::text::strip(model->currentText().toStdString());
    UiHandle handle(this);
    // hub is copied into the task and keeps the router alive while the model call runs.
    task = context.tasks->start(
        "Calendar: generate code", [handle, this, hub = context.hub, chosen, text](support::TaskContext&) {
            const core::CalendarCodeAnswer answer = core::generate_calendar_code(hub->router, chosen, text);
            // Widgets may be touched only on the window thread, so the answer travels back through
            // the handle.
            handle.post([this, answer] {
                // The busy state is undone before the outcome is looked at, so a failed call can
                // be tried again.
                task = 0;
                btn_generate->setEnabled(true);
                set_info({});
                if (answer.failed) {
                    boxes().show_error(core::CALENDAR_BOX_TITLE, answer.error);
                    return;
                }
                code->setPlainText(qs(answer.code));
            });
        });
    // An id of 0 means that nothing was started, so no answer will come to enable the button
    // again.
    if (!task) {
        btn_generate->setEnabled(true);
        set_info({});
    }
}

void CalendarDialog::_save() {
    if (!context.store) return;
    std::string error;
    const bool saved = context.store->_save_custom_calendar(
        support::text::strip(description->toPlainText().toStdString()),
        support::text::strip(code->toPlainText().toStdString()),
        support::text::strip(pattern->text().toStdString()), llm_extract->isChecked(), &error);
    // A failed write leaves the dialog open with its texts, so the user can try again.
    if (!saved) {
        boxes().show_error(core::CALENDAR_BOX_TITLE, "Could not save the network store: " + error);
        return;
    }
    // Copied out first, so that the notice after closing does not rely on the dialog's members.
    const auto set = context.set_info;
    close_animate();
    if (set) set(core::CALENDAR_SAVED);
}

void _define_custom_calendar(QWidget* parent, CalendarDialogContext context) {
    QEventLoop loop;
    auto* dialog = new CalendarDialog(parent, std::move(context));
    make_modal(*dialog);
    // Either signal ends the loop: destroyed covers a dialog deleted, say with its parent, without
    // closed having been sent.
    QObject::connect(dialog, &OrvexWindow::closed, &loop, &QEventLoop::quit);
    QObject::connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
    loop.exec();
}

void _define_custom_calendar(EntityNetworkWindow& window, core::AppCore& core) {
    CalendarDialogContext context;
    context.store = &core::entity_network_store();
    context.hub = core.hub();
    context.tasks = &core.tasks();
    context.prompter = core.prompter();
    // The QPointer turns null when the window is destroyed, so a message that comes later is
    // dropped.
    context.set_info = [target = QPointer<EntityNetworkWindow>(&window)](const std::string& text) {
        if (target) target->set_info(text);
    };
    _define_custom_calendar(&window, std::move(context));
}

}  // namespace ui
