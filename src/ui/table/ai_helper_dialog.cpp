/*
 * Holds two dialogs that have a model write table code and then run it through the script runner.
 * Both follow the same pattern: a button handler copies its input into a background task, the task
 * calls the model or the script, and a posted callback updates the widgets on the window thread.
 * The member task is non-zero while work is pending and keeps a second job from starting, which is
 * why the callbacks reset it. The helper applies a script's result to its table and can run again;
 * the merge writes a new cabinet entry and closes.
 */
#include "ui/table/ai_helper_dialog.h"

#include "core/settings/config.h"
#include "core/table/table_scripts.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/table_processor.h"
#include "support/text.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"

#include <QComboBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ui {

namespace {

std::vector<std::string> model_options() {
    return config::MODEL_OPTIONS.get();
}

// The model named, else the default of the visible ones, else "".
std::string model_or_first(const std::string& name) {
    if (!name.empty()) return name;
    return config::default_model(model_options());
}

// One model call's text, or its failure as the error.
struct Answer {
    std::string text;
    std::string error;
};
// A reply counts as failed only if it also carries no text; partial text is kept as the answer. At
// most one of the two strings is filled, and both stay empty when the model succeeds without text.
Answer ask(const orvex::SwarmBrain& brain, const std::string& model, const std::string& prompt) {
    const orvex::ModelReply reply = brain.router.generate(model, prompt, std::nullopt);
    if (reply.failed && !reply.text)
        return {{}, reply.error.empty() ? "The model call failed." : reply.error};
    return {reply.text.value_or(""), {}};
}

}  // namespace

// ---- AI helper --------------------------------------------------------------------

AIHelperDialog::AIHelperDialog(QWidget* parent, orvex::Table table, ApplyCallback apply,
                               std::shared_ptr<orvex::SwarmBrain> brain,
                               std::optional<std::string> model_name, std::string file_key,
                               support::TaskService& tasks)
    : OrvexWindow(parent, 720, 560, QString::fromUtf8(core::AI_HELPER_TITLE)),
      current{std::move(table), std::nullopt},
      apply(std::move(apply)),
      brain(std::move(brain)),
      file_key(std::move(file_key)),
      tasks(tasks) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout();
    top->addWidget(new QLabel(QStringLiteral("Model:"), this));
    models = new QComboBox(this);
    models->setFixedWidth(220);
    auto options = model_options();
    // With no models configured the box gets one blank row; chosen_model then returns "", which is
    // not saved on closing and makes model_or_first fall back to the default.
    if (options.empty()) options.push_back("");
    for (const auto& option : options) models->addItem(qs(option));
    const std::string chosen =
        core::ai_helper_preselected_model(model_options(), core::_load_ai_helper_last_model(), model_name);
    // findText gives -1 for a model that is not listed, which max turns into 0, the first row.
    models->setCurrentIndex(std::max(0, models->findText(qs(chosen))));
    connect(models, &QComboBox::activated, this,
            [this](int) { core::_save_ai_helper_last_model(models->currentText().toStdString()); });
    top->addWidget(models);
    top->addStretch(1);
    layout->addLayout(top);

    auto* hint = new QLabel(QString::fromUtf8(core::AI_HELPER_HINT), this);
    hint->setWordWrap(true);
    hint->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    layout->addWidget(hint);

    script = new QPlainTextEdit(this);
    script->setFont(code_font());
    script->setMinimumHeight(280);
    script->setPlainText(QString::fromUtf8(core::AI_HELPER_EXAMPLES));
    layout->addWidget(script, 1);

    // Both lines can show text that comes from scripts or models, which a QLabel would by default
    // render as rich text if it looks like HTML.
    error = plain_text(make_label(this, {}, {.colour = colours::SOFT_ERROR_TEXT, .wrap = true}));
    result = plain_text(make_label(this, {}, {.colour = colours::RESULT_TEXT, .wrap = true}));
    for (QLabel* line : {error, result}) line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(error);
    layout->addWidget(result);

    auto* buttons = new QHBoxLayout();
    btn_generate = new QPushButton(QStringLiteral("Generate code"), this);
    btn_run = new QPushButton(QStringLiteral("Run"), this);
    btn_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    btn_stop = new QPushButton(QString::fromUtf8(core::AI_HELPER_STOP), this);
    btn_stop->setEnabled(false);
    for (auto* b : {btn_generate, btn_run, btn_stop, btn_cancel}) buttons->addWidget(b);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    connect(btn_generate, &QPushButton::clicked, this, [this] { _generate_code(); });
    connect(btn_run, &QPushButton::clicked, this, [this] { _run(); });
    connect(btn_stop, &QPushButton::clicked, this, [this] { _stop(); });
    connect(btn_cancel, &QPushButton::clicked, this, [this] { close_animate(); });
    raise();
}

// Requests a stop for a job still pending, so that a script does not go on for a window that is
// gone.
AIHelperDialog::~AIHelperDialog() {
    if (task) tasks.cancel(task);
}

std::string AIHelperDialog::chosen_model() const {
    return models->currentText().toStdString();
}

// The end of a job goes through set_busy(false), which also frees task for the next one. Turning
// busy on leaves Stop alone, because code generation uses this method too and does not check for
// cancellation.
void AIHelperDialog::set_busy(bool on) {
    btn_generate->setEnabled(!on);
    btn_run->setEnabled(!on);
    if (!on) {
        task = 0;
        btn_stop->setEnabled(false);
    }
}

// Only asks for cancellation: the dialog stays busy until the task's callback arrives.
// stop_pressed is kept separately because the bubblewrap check does not look at the task's
// cancelled state and its callback has to know of the press. Disabling the button first makes a
// second press do nothing.
void AIHelperDialog::_stop() {
    if (!task || !btn_stop->isEnabled()) return;
    btn_stop->setEnabled(false);
    stop_pressed = true;
    tasks.cancel(task);
}

void AIHelperDialog::on_close_request() {
    if (!chosen_model().empty()) core::_save_ai_helper_last_model(chosen_model());
    close_animate();
}

// The script box serves as input and output: its text is read as the instruction and replaced by
// the code that comes back. After an error or an answer without code it keeps the instruction, so
// the user can try again. This method saves the model as the last one used only once it has
// produced code.
void AIHelperDialog::_generate_code() {
    if (task) return;
    if (!brain) {
        error->setText(QString::fromUtf8(core::AI_HELPER_NO_CLIENT));
        return;
    }
    const std::string instruction = core::ai_helper_instruction(script->toPlainText().toStdString());
    error->setText(QString::fromUtf8(core::AI_HELPER_GENERATING));
    models->setEnabled(false);
    const std::string model = model_or_first(chosen_model());
    set_busy(true);
    UiHandle handle(this);
    task = tasks.start("AI helper: generate code", [handle, this, hub = brain, model,
                                                    instruction](support::TaskContext&) {
        const Answer answer = ask(*hub, model, core::ai_helper_prompt(instruction));
        const std::string code = answer.error.empty() ? core::code_from_answer(answer.text) : std::string();
        handle.post([this, answer, code, model] {
            if (!answer.error.empty()) {
                error->setText(qs(answer.error));
            } else if (code.empty()) {
                error->setText(QString::fromUtf8(core::AI_HELPER_NO_CODE));
            } else {
                error->clear();
                script->setPlainText(qs(code));
                core::_save_ai_helper_last_model(model);
            }
            models->setEnabled(true);
            set_busy(false);
        });
    });
    // A zero id means that no task was started and no callback will come, so the busy state is
    // undone here.
    if (!task) {
        models->setEnabled(true);
        set_busy(false);
    }
}

void AIHelperDialog::_run() {
    if (task) return;
    error->clear();
    result->clear();
    const std::string code = support::text::strip(script->toPlainText().toStdString());
    if (core::script_is_blank(code)) {
        error->setText(QString::fromUtf8(core::AI_HELPER_ENTER_CODE));
        return;
    }
    start_run(code);
}

// A prompter set from outside wins; otherwise one box is created on first use and kept for later
// questions.
core::Prompter& AIHelperDialog::question_box() {
    if (prompter) return *prompter;
    if (!own_prompter) own_prompter = std::make_unique<QtPrompter>(this);
    return *own_prompter;
}

// A yes holds for the life of this dialog: start_run copies the flag into its task, which then
// skips the bubblewrap check. A no ends the run with the script still in the box.
void AIHelperDialog::ask_without_bubblewrap(const std::string& code) {
    if (!question_box().ask_yes_no(core::AI_HELPER_TITLE, core::AI_HELPER_NO_BUBBLEWRAP)) {
        error->setText(QString::fromUtf8(core::AI_HELPER_NOT_RUN));
        return;
    }
    without_bubblewrap_accepted = true;
    start_run(code);
}

// Runs the code on a copy of current, so the dialog's table stays as it is until a result is
// posted back. Without bubblewrap the task ends early and posts the question instead; after a yes
// this method starts again from the top with the flag set.
void AIHelperDialog::start_run(const std::string& code) {
    stop_pressed = false;
    result->setText(qs(core::ai_helper_running_line(limits.wall_seconds)));
    set_busy(true);
    UiHandle handle(this);
    task = tasks.start("AI helper: run script", [handle, this, code, table = current, limits = limits,
                                                 accepted =
                                                     without_bubblewrap_accepted](support::TaskContext& ctx) {
        std::shared_ptr<core::HelperRun> run;
        try {
            // The probe may take seconds the first time, so it runs here, off the window thread.
            if (!accepted && !orvex::scripts::bubblewrap_available(orvex::scripts::script_runner_program())) {
                handle.post([this, code] {
                    set_busy(false);
                    result->clear();
                    // Stop during the check ends the run before the question:
                    // a yes would start the script the user has just stopped.
                    if (stop_pressed) {
                        error->setText(QString::fromUtf8(core::AI_HELPER_STOPPED));
                        return;
                    }
                    ask_without_bubblewrap(code);
                });
                return;
            }
            orvex::scripts::ScriptRunOptions options;
            options.limits = limits;
            options.cancelled = [&ctx] { return ctx.cancelled(); };
            run = std::make_shared<core::HelperRun>(core::run_ai_helper_script(code, table, options));
        } catch (const std::exception& e) {
            // An exception becomes a run without a table, so the callback below handles it like a
            // script that failed.
            run = std::make_shared<core::HelperRun>();
            run->error = core::shown_script_text(e.what());
        }
        // The shared pointer lets the callback be copied without copying the table and still move
        // the table out of it at the end.
        handle.post([this, run, code] {
            set_busy(false);
            result->clear();
            if (!run->table) {
                error->setText(qs(run->error));
                return;
            }
            try {
                // The order matters: apply reads the table before it is moved into current, and if
                // apply throws, current keeps the table from before this run. Once it is replaced,
                // the next run builds on it, so a column added by the first script is there for
                // the second.
                if (!chosen_model().empty()) core::_save_ai_helper_last_model(chosen_model());
                core::_save_ai_helper_snippet(file_key, code);
                if (apply) apply(run->table->table);
                current = std::move(*run->table);
                result->setText(qs(core::ai_helper_result_line(run->summary)));
                // The table has its new columns now: closing keeps them, nothing is cancelled.
                btn_cancel->setText(QStringLiteral("Close"));
            } catch (const std::exception& e) {
                error->setText(qs(e.what()));
            }
        });
    });
    if (!task) {
        set_busy(false);
        return;
    }
    // Enabled only now because _stop cancels by id, and the id is known once start has returned.
    btn_stop->setEnabled(true);
}

// ---- AI merge ------------------------------------------------------------------------

AiMergeDialog::AiMergeDialog(QWidget* parent, AiMergeContext context,
                             const std::vector<std::string>& candidates)
    : OrvexWindow(parent, 520, 420, QString::fromUtf8(core::AI_MERGE_TITLE)), context(std::move(context)) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(QString::fromUtf8(core::AI_MERGE_SELECT), this);
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    layout->addWidget(heading);

    other = new QComboBox(this);
    other->setEditable(true);
    other->setFixedWidth(420);
    for (const auto& key : candidates) other->addItem(qs(key));
    other->setCurrentIndex(0);
    layout->addWidget(other);

    describe = new QLabel(QString::fromUtf8(core::AI_MERGE_DESCRIBE), this);
    describe->setWordWrap(true);
    describe->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    layout->addWidget(describe);

    instructions = new QPlainTextEdit(this);
    instructions->setFont(fixed_font(QStringLiteral("Monospace")));
    instructions->setFixedHeight(160);
    instructions->setPlainText(QString::fromUtf8(core::AI_MERGE_EXAMPLE));
    layout->addWidget(instructions);

    // The generated code takes the instruction box's place until the user
    // runs it or declines it.
    confirm_panel = new QWidget(this);
    auto* panel = new QVBoxLayout(confirm_panel);
    panel->setContentsMargins(0, 0, 0, 0);
    code = new QPlainTextEdit(confirm_panel);
    code->setFont(code_font());
    panel->addWidget(code, 1);
    auto* confirm_row = new QHBoxLayout();
    confirm_row->addStretch(1);
    btn_confirm = new QPushButton(QStringLiteral("Run this code"), confirm_panel);
    btn_decline = new QPushButton(QStringLiteral("Don't run"), confirm_panel);
    confirm_row->addWidget(btn_confirm);
    confirm_row->addWidget(btn_decline);
    panel->addLayout(confirm_row);
    confirm_panel->hide();
    layout->addWidget(confirm_panel, 1);

    status = plain_text(new QLabel(this));
    status->setWordWrap(true);
    QFont small = status->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    status->setFont(small);
    set_status({}, colours::QUIET_TEXT);
    layout->addWidget(status);
    layout->addStretch(0);

    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    btn_run = new QPushButton(QStringLiteral("Run AI Merge"), this);
    btn_cancel = new QPushButton(QStringLiteral("Cancel"), this);
    buttons->addWidget(btn_run);
    buttons->addWidget(btn_cancel);
    layout->addLayout(buttons);
    connect(btn_run, &QPushButton::clicked, this, [this] { _run_ai_merge(); });
    connect(btn_cancel, &QPushButton::clicked, this, [this] { close_animate(); });
    connect(btn_confirm, &QPushButton::clicked, this, [this] { confirm(); });
    connect(btn_decline, &QPushButton::clicked, this, [this] { decline(); });
    raise();
}

AiMergeDialog::~AiMergeDialog() {
    if (task && context.tasks) context.tasks->cancel(task);
}

void AiMergeDialog::set_status(const QString& text, const char* colour) {
    status->setText(text);
    status->setStyleSheet(text_colour_style(QString::fromLatin1(colour)));
}

// Common exit for failures of both tasks, generating and running; it frees task and the button so
// the user can start over.
void AiMergeDialog::fail(const std::string& error) {
    task = 0;
    btn_run->setEnabled(true);
    set_status(QString::fromUtf8(core::AI_MERGE_FAILED) + qs(error), colours::SOFT_ERROR_TEXT);
}

// Checks first, then generates; the code is only shown, not run. other_key and merge_text are
// members because finished needs them for the new entry, long after this method returned, and they
// keep the values the code was written for even if the user edits the fields meanwhile.
void AiMergeDialog::_run_ai_merge() {
    if (task || !context.tasks) return;
    other_key = support::text::strip(other->currentText().toStdString());
    if (other_key.empty() || !context.brain || !context.brain->file_cabinet.contains(other_key)) {
        set_status(QString::fromUtf8(core::AI_MERGE_INVALID_OTHER), colours::SOFT_ERROR_TEXT);
        return;
    }
    merge_text = core::merge_instructions(instructions->toPlainText().toStdString());
    const auto analyst = context.analyst_model ? context.analyst_model() : std::nullopt;
    if (!analyst) {
        set_status(QString::fromUtf8(core::AI_MERGE_NO_CLIENT), colours::SOFT_ERROR_TEXT);
        return;
    }
    set_status(QString::fromUtf8(core::AI_MERGE_WORKING), colours::RESULT_TEXT);
    btn_run->setEnabled(false);
    // The tables are fetched before the task starts and copied into it; parsing the other entry's
    // text is left to the worker.
    orvex::Table own = context.current_table ? context.current_table() : orvex::Table{};
    const std::string other_text = context.brain->file_cabinet.get(other_key).value_or("");
    const std::string model = model_or_first(*analyst);
    UiHandle handle(this);
    task =
        context.tasks->start("AI merge: generate code", [handle, this, hub = context.brain, own, other_text,
                                                         model, text = merge_text](support::TaskContext&) {
            auto theirs = orvex::TableProcessor::_content_to_df(other_text);
            // Both sides need at least one row; otherwise the job ends here and the model is not
            // called.
            if (own.empty() || own.row_count() == 0 || theirs.empty() || theirs.row_count() == 0) {
                handle.post([this] { fail(core::AI_MERGE_EMPTY_TABLE); });
                return;
            }
            const Answer answer = ask(*hub, model, core::merge_prompt(own, theirs, text));
            const std::string script =
                answer.error.empty() ? core::merge_code_from_answer(answer.text) : std::string();
            handle.post([this, answer, script, own, theirs] {
                if (!answer.error.empty()) return fail(answer.error);
                if (script.empty()) return fail(core::AI_MERGE_NO_CODE);
                task = 0;
                // The run later uses these same two tables, so the code meets the data it was
                // written for even if the cabinet has changed since.
                left = own;
                right = theirs;
                show_code(script);
            });
        });
    if (!task) btn_run->setEnabled(true);
}

// Swaps the instructions for the code and keeps Run AI Merge disabled, so no new generation can
// replace the code while the user reads it. From here the way on is confirm or decline.
void AiMergeDialog::show_code(const std::string& script) {
    code->setPlainText(qs(script));
    describe->hide();
    instructions->hide();
    confirm_panel->show();
    btn_run->setEnabled(false);
    set_status(QStringLiteral("Read the merge code above; it runs only when you press \"Run this code\"."),
               colours::QUIET_TEXT);
}

void AiMergeDialog::decline() {
    confirm_panel->hide();
    describe->show();
    instructions->show();
    btn_run->setEnabled(true);
    set_status(QString::fromUtf8(core::AI_MERGE_DECLINED), colours::QUIET_TEXT);
}

// Takes the code from the box and not from the model's answer, so changes made by the user are
// what runs. btn_run stays disabled from show_code on, until the run ends without a result or the
// dialog closes.
void AiMergeDialog::confirm() {
    if (task || !context.tasks) return;
    const std::string script = code->toPlainText().toStdString();
    confirm_panel->hide();
    describe->show();
    instructions->show();
    run_code(script);
}

// As every confined run: without bubblewrap the code runs only after the user's yes.
void AiMergeDialog::ask_without_bubblewrap(const std::string& script) {
    const auto box = prompter_or_boxes(context.prompter, this);
    if (!box->ask_yes_no(core::AI_MERGE_TITLE, core::AI_HELPER_NO_BUBBLEWRAP)) {
        btn_run->setEnabled(true);
        set_status(QString::fromUtf8(core::AI_HELPER_NOT_RUN), colours::QUIET_TEXT);
        return;
    }
    without_bubblewrap_accepted = true;
    run_code(script);
}

// Works like start_run of the helper: the first pass may end at the bubblewrap question, and a yes
// calls it again with the flag set. The script gets copies of left and right, and the limits stay
// at the defaults of ScriptRunOptions.
void AiMergeDialog::run_code(const std::string& script) {
    set_status(QString::fromUtf8(core::AI_MERGE_RUNNING_CODE), colours::RESULT_TEXT);
    UiHandle handle(this);
    task = context.tasks->start(
        "AI merge: run code", [handle, this, script, l = left, r = right,
                               accepted = without_bubblewrap_accepted](support::TaskContext& ctx) {
            // The probe may take seconds the first time, so it runs here, off the window thread.
            if (!accepted && !orvex::scripts::bubblewrap_available(orvex::scripts::script_runner_program())) {
                handle.post([this, script] {
                    task = 0;
                    ask_without_bubblewrap(script);
                });
                return;
            }
            orvex::scripts::ScriptRunOptions options;
            options.cancelled = [&ctx] { return ctx.cancelled(); };
            auto run = std::make_shared<core::MergeRun>(core::run_merge_script(script, l, r, options));
            handle.post([this, run] {
                if (!run->table) return fail(run->error);
                task = 0;
                finished(*run->table);
            });
        });
    if (!task) btn_run->setEnabled(true);
}

// context.brain is not null here, since _run_ai_merge checked it before any code was generated.
// The entry is stored before on_merged is called, so the callback can already look it up under the
// key.
void AiMergeDialog::finished(const orvex::Table& merged) {
    orvex::FileCabinet& cabinet = context.brain->file_cabinet;
    const std::string key = core::merged_key(cabinet, context.file_key, other_key);
    cabinet.set(key, core::merged_entry_text(key, context.file_key, other_key, merge_text, merged));
    if (context.set_status) context.set_status(core::AI_MERGE_DONE + key, false);
    if (context.on_merged) context.on_merged(key);
    close_animate();
}

// A missing brain is treated like a cabinet without candidates: the status callback, if set, gets
// the message and the result is null, so callers must check it.
AiMergeDialog* _open_ai_merge(QWidget* parent, AiMergeContext context) {
    const auto candidates = context.brain
                                ? core::merge_candidates(context.brain->file_cabinet, context.file_key)
                                : std::vector<std::string>{};
    if (candidates.empty()) {
        if (context.set_status) context.set_status(core::AI_MERGE_NO_CANDIDATE, true);
        return nullptr;
    }
    return new AiMergeDialog(parent, std::move(context), candidates);
}

}  // namespace ui
