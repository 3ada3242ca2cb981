/*
 * Lets the user pick numeric columns, gathers one job per ticked row and runs them on a background
 * task. start_process copies all the task needs out of the widgets first, since widgets may be
 * touched only on the window thread. The task sends status lines and its end back through the UI
 * handle, and that end leads to exactly one of _finish, _error, _cancelled or _idle. Two shared
 * flags travel with the task: cancel_flag for the Cancel button, and gone for a dialog that is
 * closing or destroyed. A finished run hands its text to the opener's callback and closes the
 * dialog.
 */
#include "ui/table/numerical_recode_dialog.h"

#include "orvex_engine/data/table_processor.h"
#include "support/http.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

// The table is parsed here once to build the rows, while the content string is kept for the run.
// Without numeric columns the constructor returns early, leaving the run and cancel buttons null.
NumericalRecodeDialog::NumericalRecodeDialog(QWidget* parent, std::string filename_in, std::string content_in,
                                             CabinetCallback callback,
                                             std::shared_ptr<orvex::DataAnalyst> analyst_in,
                                             RecodeDialogHooks hooks_in)
    : OrvexWindow(parent, NUMERICAL_RECODE_WIDTH, NUMERICAL_RECODE_HEIGHT,
                  QStringLiteral("Numerical Recode: %1").arg(qs(filename_in))),
      filename(std::move(filename_in)),
      content(std::move(content_in)),
      cabinet_callback(std::move(callback)),
      analyst(std::move(analyst_in)),
      hooks(std::move(hooks_in)),
      self(this) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // close_animate resolves the path in the same way, so the geometry is read from the file it
    // was saved to.
    const std::string geometry_file =
        hooks.geometry_path.empty() ? core::_dialog_geometry_path() : hooks.geometry_path;
    place_recode_dialog(*this, QSize(NUMERICAL_RECODE_WIDTH, NUMERICAL_RECODE_HEIGHT),
                        core::_load_dialog_geometry(NUMERICAL_RECODE_GEOMETRY_KEY, geometry_file));

    const orvex::Table table = orvex::TableProcessor::_content_to_df(content);
    const std::vector<std::string> numeric = orvex::TableProcessor::get_numeric_columns(content);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_label(this, QString::fromUtf8("\xF0\x9F\x94\xA2 Numerical Recode"), 16));
    auto* intro = new QLabel(
        QStringLiteral("Recode multiple numeric columns to ordinal scales (Simple or LLM)."), this);
    intro->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    layout->addWidget(intro);

    QWidget* area = nullptr;
    // This call also fills global_model and area, so it has to come before the widgets that use
    // area as their parent.
    QVBoxLayout* column = add_column_area(this, layout, analyst, global_model, area);

    column->addWidget(
        new QLabel(QStringLiteral("Value overrides (optional, applies to all columns):"), area));
    auto* example = new QLabel(QStringLiteral("e.g. 0=None or 0=None, -1=Missing"), area);
    example->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    column->addWidget(example);
    overrides = new QLineEdit(area);
    overrides->setPlaceholderText(QStringLiteral("0=None"));
    column->addWidget(overrides);

    column->addWidget(new QLabel(QStringLiteral("Select columns to recode:"), area));
    auto* select_line = new QHBoxLayout();
    auto* none = new QPushButton(QStringLiteral("Deselect All"), area);
    auto* all = new QPushButton(QStringLiteral("Select All"), area);
    select_line->addWidget(none);
    select_line->addWidget(all);
    select_line->addStretch(1);
    column->addLayout(select_line);
    connect(none, &QPushButton::clicked, this, [this] { _deselect_all(); });
    connect(all, &QPushButton::clicked, this, [this] { _select_all(); });

    if (numeric.empty()) {
        no_columns = new QLabel(QStringLiteral("No numeric columns in this table."), area);
        no_columns->setStyleSheet(text_colour_style(QString::fromLatin1(colours::WARNING_TEXT)));
        column->addWidget(no_columns);
        // Only the status label of the footer is created in this branch. set_status needs nothing
        // more, but busy and progress_message would need the bar and the log that add_to makes.
        footer.status = new QLabel(this);
        footer.set_status(QStringLiteral("Ready"), QString::fromLatin1(colours::QUIET_TEXT));
        layout->addWidget(footer.status);
        return;
    }
    // The index is dereferenced unchecked: every name comes from the same content as the table, so
    // it is expected to be found there.
    for (const std::string& name : numeric) build_row(area, column, name, table, *table.column_index(name));

    footer.add_to(this, layout, QStringLiteral("Numerical recode log..."));
    add_run_row(this, layout, run_button, cancel_button);
    connect(run_button, &QPushButton::clicked, this, [this] { start_process(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { request_cancel(); });
}

// Covers a dialog destroyed without close_animate. The task holds its own reference to the flag,
// so it can still read it afterwards and give up.
NumericalRecodeDialog::~NumericalRecodeDialog() {
    gone->store(true);
}

// Builds the three lines of controls for one column and records their pointers under its name. The
// frame owns the widgets through Qt's parent chain; the row struct only refers to them.
void NumericalRecodeDialog::build_row(QWidget* area, QVBoxLayout* into, const std::string& name,
                                      const orvex::Table& table, size_t at) {
    ColumnRow row;
    auto* frame = new QFrame(area);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* box = new QVBoxLayout(frame);
    auto* first = new QHBoxLayout();
    row.selected = new QCheckBox(button_label(name), frame);
    first->addWidget(row.selected);
    // Without an info line the label stays null, so readers of the row must check it.
    if (auto line = core::numeric_info_line(table, at)) {
        row.info = new QLabel(qs(*line), frame);
        row.info->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
        first->addWidget(row.info);
    }
    first->addStretch(1);
    // The row's list starts with the entry that stands for the global model, so a row follows the
    // global choice until the user picks another.
    row.model = model_combo(frame, true);
    first->addWidget(row.model);
    auto* tag = new QLabel(QStringLiteral("[Numeric]"), frame);
    tag->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    first->addWidget(tag);
    box->addLayout(first);

    auto* second = new QHBoxLayout();
    second->addWidget(new QLabel(QStringLiteral("Strategy:"), frame));
    row.simple = new QRadioButton(QStringLiteral("Simple"), frame);
    row.llm = new QRadioButton(QStringLiteral("LLM"), frame);
    row.simple->setChecked(true);
    // The group makes the two strategies exclusive within this row, and Simple is already checked,
    // so llm alone tells which one applies.
    auto* strategy = new QButtonGroup(frame);
    strategy->addButton(row.simple);
    strategy->addButton(row.llm);
    second->addWidget(row.simple);
    second->addWidget(row.llm);
    row.overwrite = new QCheckBox(QStringLiteral("Overwrite column"), frame);
    second->addWidget(row.overwrite);
    row.new_name = new QLineEdit(frame);
    row.new_name->setPlaceholderText(QStringLiteral("New column name (if not overwrite)"));
    second->addWidget(row.new_name, 1);
    box->addLayout(second);

    auto* third = new QHBoxLayout();
    third->addWidget(new QLabel(QStringLiteral("Guidance (LLM):"), frame));
    row.guidance = new QLineEdit(frame);
    row.guidance->setPlaceholderText(QStringLiteral("e.g. 1=best, 5=worst"));
    third->addWidget(row.guidance, 1);
    box->addLayout(third);
    into->addWidget(frame);
    // The row is copied, which is fine as it holds only pointers. Rows are appended in the order
    // of the numeric columns, and the jobs later follow that order.
    col_configs.emplace_back(name, row);
}

void NumericalRecodeDialog::_select_all() {
    for (auto& [name, row] : col_configs) row.selected->setChecked(true);
}

void NumericalRecodeDialog::_deselect_all() {
    for (auto& [name, row] : col_configs) row.selected->setChecked(false);
}

// Ignores a second start while a run is active and any start in a dialog without numeric columns.
// Ticked rows become jobs, the controls switch to the running state, and the task is started last.
void NumericalRecodeDialog::start_process() {
    if (is_running || !run_button) return;
    std::vector<core::NumericRecodeJob> jobs;
    for (const auto& [name, row] : col_configs) {
        if (!row.selected->isChecked()) continue;
        jobs.push_back(core::NumericRecodeJob::of_row(
            name, row.overwrite->isChecked(), row.new_name->text().toStdString(), row.llm->isChecked(),
            row.guidance->text().toStdString(), row.model->currentText().toStdString()));
    }
    if (jobs.empty()) {
        show_box(hooks, this, BoxKind::Info, "Numerical Recode", "Select at least one column.");
        return;
    }
    is_running = true;
    // Clears a cancel left over from the previous run, which would otherwise end this one at once.
    cancel_flag->store(false);
    run_button->setEnabled(false);
    cancel_button->setEnabled(true);
    footer.busy(true);

    const std::string global = global_model->currentText().toStdString();
    const auto router = analyst ? analyst->router() : nullptr;
    // The shared analyst is switched to the global model only when the jobs would use it. This has
    // to precede the building of run, which reads the analyst's model name and moves jobs away.
    if (analyst && !global.empty() && core::uses_shared_analyst(jobs, router != nullptr))
        analyst->set_model_name(global);
    core::NumericRecodeRun run{content,         filename,
                               std::move(jobs), core::_parse_overrides(overrides->text().toStdString()),
                               router,          analyst ? analyst->model_name() : global};

    // The dialog pointer is used only in calls posted through its handle, which
    // are dropped once the dialog is gone.
    NumericalRecodeDialog* dialog = this;
    // Captures hold copies or shared pointers, so the task can outlive the dialog. The raw dialog
    // pointer is never followed on the task's own thread.
    auto task = [run = std::move(run), self = self, dialog, cancel = cancel_flag,
                 gone = gone](support::TaskContext& context) {
        // The dialog's Cancel ends the model call in flight, as the task's cancel does.
        support::http::AbortScope cancellable(*cancel);
        core::RecodeRunHooks run_hooks;
        // Abandoned means that no one is waiting any more, because the dialog is gone or the task
        // was cancelled from outside. It is kept apart from the Cancel button, whose end is still
        // reported in the dialog.
        run_hooks.abandoned = [&] { return gone->load() || context.cancelled(); };
        run_hooks.cancelled = [&] { return cancel->load(); };
        run_hooks.status = [&](const std::string& message) {
            // The message is captured by value because the posted call runs later, after the
            // task's reference may have expired.
            self.post([dialog, message] { dialog->_update_status(message); });
        };
        core::RecodeRunEnd end = core::run_numerical_recode(run, run_hooks);
        self.post([dialog, end] {
            if (dialog->closing()) return;  // closed meanwhile: nothing is handed back
            switch (end.kind) {
                case core::RecodeRunEnd::Kind::Finished:
                    return dialog->_finish(end.text);
                case core::RecodeRunEnd::Kind::Failed:
                    return dialog->_error(end.text);
                case core::RecodeRunEnd::Kind::Cancelled:
                    return dialog->_cancelled();
                // Any other end, such as an abandoned run, only resets the controls.
                default:
                    return dialog->_idle();
            }
        });
    };
    // A start result of 0 counts as not started. No end would ever be posted then, so the running
    // state is undone here.
    if (!hooks.tasks || hooks.tasks->start("Numerical recode", std::move(task)) == 0) _idle();
}

// Only raises the flag. The dialog stays in its running state, with Run disabled, until the task
// posts its end, so a new run cannot overlap the old one.
void NumericalRecodeDialog::request_cancel() {
    if (!is_running) return;
    cancel_flag->store(true);
    footer.set_status(QStringLiteral("Cancelling..."), QString::fromLatin1(RECODE_ORANGE));
}

void NumericalRecodeDialog::_update_status(const std::string& message) {
    footer.progress_message(message);
}

// Takes back what start_process switched on; every way a run can end in an open dialog passes
// through here first.
void NumericalRecodeDialog::_idle() {
    is_running = false;
    footer.busy(false);
    if (run_button) run_button->setEnabled(true);
    if (cancel_button) cancel_button->setEnabled(false);
}

// The callback receives the file name and the new text before the close begins. The dialog's own
// content is not updated, which is harmless only because it closes right after.
void NumericalRecodeDialog::_finish(const std::string& text) {
    _idle();
    if (cabinet_callback) cabinet_callback(filename, {{core::UPDATE_CONTENT, text}});
    if (hooks.master_status) hooks.master_status("Numerical recode applied.");
    close_animate();
}

// The dialog stays open with its rows unchanged, so the user can adjust them and run again.
void NumericalRecodeDialog::_error(const std::string& message) {
    _idle();
    footer.set_status(QStringLiteral("Error"));
    show_box(hooks, this, BoxKind::Error, "Error", message);
}

// The callback is not called, so columns recoded before the cancel are not handed over.
void NumericalRecodeDialog::_cancelled() {
    _idle();
    footer.set_status(QStringLiteral("Cancelled"), QString::fromLatin1(RECODE_ORANGE));
}

// A repeated call returns at once, so the geometry is saved once per close. Setting gone tells a
// running task to stop, and the closing check in its posted end discards a result that arrives
// during the animation.
void NumericalRecodeDialog::close_animate() {
    if (closing()) return;
    gone->store(true);
    core::_save_dialog_geometry(
        NUMERICAL_RECODE_GEOMETRY_KEY, geometry_of(*this),
        hooks.geometry_path.empty() ? core::_dialog_geometry_path() : hooks.geometry_path);
    OrvexWindow::close_animate();
}

}  // namespace ui
