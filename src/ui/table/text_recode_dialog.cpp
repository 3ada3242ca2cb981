/*
 * Recodes the text columns of one table with a language model, each column by its own instruction,
 * and hands the new table text back through a callback. Widgets are read on the window's thread
 * into plain values; a task works on those and posts every result back through the dialog's
 * handle. start_process begins a run, and its end goes through _idle, which makes the next run
 * possible. Columns marked for review open a window each, whose mapping is applied to
 * _current_content, the text shared by these hand-overs. Presets and window geometry are kept in
 * files between openings.
 */
#include "ui/table/text_recode_dialog.h"

#include "support/http.h"
#include "support/text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/table/mapping_review_window.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

namespace ui {

namespace {

const QString GREY = QString::fromLatin1(colours::QUIET_TEXT);
const QString ORANGE = QString::fromLatin1(RECODE_ORANGE);
const QString GREEN = QString::fromLatin1(RECODE_GREEN);

}  // namespace

// Later members are built from content, as content_in has been moved from; that needs content
// declared ahead of _current_content and table. The body relies on hooks being set already,
// because geometry_path and presets_path read it.
TextRecodeDialog::TextRecodeDialog(QWidget* parent, std::string filename_in, std::string content_in,
                                   CabinetCallback callback, std::shared_ptr<orvex::DataAnalyst> analyst_in,
                                   RecodeDialogHooks hooks_in)
    : OrvexWindow(parent, TEXT_RECODE_WIDTH, TEXT_RECODE_HEIGHT,
                  QStringLiteral("Text Recode: %1").arg(qs(filename_in))),
      filename(std::move(filename_in)),
      content(std::move(content_in)),
      _current_content(content),
      table(orvex::TableProcessor::_content_to_df(content)),
      cabinet_callback(std::move(callback)),
      analyst(std::move(analyst_in)),
      hooks(std::move(hooks_in)),
      self(this) {
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // Placing the window can raise move and resize events before geometry_timer exists. They are
    // harmless to the timer because following_geometry is switched on only at the end of the
    // constructor.
    place_recode_dialog(*this, QSize(TEXT_RECODE_WIDTH, TEXT_RECODE_HEIGHT),
                        core::_load_dialog_geometry(TEXT_RECODE_GEOMETRY_KEY, geometry_path()));
    // A single-shot timer restarted by each move or resize, so that dragging the window writes the
    // file once, after it has come to rest.
    geometry_timer = new QTimer(this);
    geometry_timer->setSingleShot(true);
    geometry_timer->setInterval(TEXT_RECODE_GEOMETRY_SAVE_MS);
    connect(geometry_timer, &QTimer::timeout, this, [this] {
        if (!closing())
            core::_save_dialog_geometry(TEXT_RECODE_GEOMETRY_KEY, geometry_of(*this), geometry_path());
    });
    status_reset = new QTimer(this);
    status_reset->setSingleShot(true);
    connect(status_reset, &QTimer::timeout, this,
            [this] { footer.set_status(QStringLiteral("Ready"), GREY); });

    // Text columns are those not reported as numeric. A table with age, city and comment, where
    // age is numeric, gets rows for city and comment. A table without rows gets none, as its
    // columns cannot be judged.
    std::vector<std::string> text_columns;
    if (table.row_count() > 0) {
        const auto numeric = orvex::TableProcessor::get_numeric_columns(content);
        for (const auto& name : table.columns)
            if (std::find(numeric.begin(), numeric.end(), name) == numeric.end())
                text_columns.push_back(name);
    }

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading_label(this, QString::fromUtf8("\xF0\x9F\x93\x9D Text Recode"), 16));
    auto* intro = new QLabel(
        QString::fromUtf8(
            "Per column: enter Goal, click \xE2\x9C\xA8 AI helper to build instruction (edit & undo), "
            "then run."),
        this);
    intro->setStyleSheet(text_colour_style(GREY));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    QWidget* area = nullptr;
    QVBoxLayout* column = add_column_area(this, layout, analyst, global_model, area);
    connect(global_model, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { _on_global_model_changed(text); });

    // With nothing to recode the window is finished here, without rows, presets or a Run button.
    // start_process and _idle test the buttons for null because of this case, and geometry
    // following has to be switched on here too.
    if (text_columns.empty()) {
        no_columns = new QLabel(QStringLiteral("No text/categorical columns in this table."), area);
        no_columns->setStyleSheet(text_colour_style(QString::fromLatin1(colours::WARNING_TEXT)));
        column->addWidget(no_columns);
        footer.add_to(this, layout, QStringLiteral("Log..."));
        following_geometry = true;
        return;
    }

    column->addWidget(new QLabel(QStringLiteral("Select columns to recode:"), area));
    auto* select_line = new QHBoxLayout();
    auto* none = new QPushButton(QStringLiteral("Deselect All"), area);
    auto* all = new QPushButton(QStringLiteral("Select All"), area);
    auto* save_all = new QPushButton(QString::fromUtf8("\xF0\x9F\x92\xBE Save all"), area);
    select_line->addWidget(none);
    select_line->addWidget(all);
    select_line->addStretch(1);
    select_line->addWidget(save_all);
    column->addLayout(select_line);
    connect(none, &QPushButton::clicked, this, [this] { deselect_all_columns(); });
    connect(all, &QPushButton::clicked, this, [this] { select_all_columns(); });
    connect(save_all, &QPushButton::clicked, this, [this] { _save_presets_global(); });

    // The index is there for certain, since the names were taken from table.columns.
    for (const std::string& name : text_columns) build_row(area, column, name, *table.column_index(name));

    footer.add_to(this, layout, QStringLiteral("Text Recode log..."));
    add_run_row(this, layout, run_button, cancel_button);
    connect(run_button, &QPushButton::clicked, this, [this] { start_process(); });
    connect(cancel_button, &QPushButton::clicked, this, [this] { request_cancel(); });

    // Comes after the rows because it fills their widgets, and before geometry following starts.
    _load_presets();
    following_geometry = true;
}

// Covers a dialog destroyed without close_animate: a run still going sees the flag and gives up.
// The flag is shared with the task, so it outlives the dialog.
TextRecodeDialog::~TextRecodeDialog() {
    gone->store(true);
}

// Builds one column's frame and records its widgets in col_configs. The frame owns the widgets, so
// the row is just a set of pointers that can be copied. The button handlers keep the column name
// and look the row up again, as the local r is gone once this method returns.
void TextRecodeDialog::build_row(QWidget* area, QVBoxLayout* into, const std::string& name, size_t at) {
    ColumnRow r;
    auto* frame = new QFrame(area);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* box = new QVBoxLayout(frame);
    auto* first = new QHBoxLayout();
    r.selected = new QCheckBox(button_label(name), frame);
    first->addWidget(r.selected);
    if (auto line = core::text_info_line(table, at)) {
        r.info = new QLabel(qs(*line), frame);
        r.info->setStyleSheet(text_colour_style(GREY));
        first->addWidget(r.info);
    }
    first->addStretch(1);
    r.model = model_combo(frame, true);
    first->addWidget(r.model);
    auto* tag = new QLabel(QStringLiteral("[Text]"), frame);
    tag->setStyleSheet(text_colour_style(QString::fromLatin1(colours::WARNING_TEXT)));
    first->addWidget(tag);
    box->addLayout(first);

    box->addWidget(new QLabel(QStringLiteral("Goal / Instruction (multi-line):"), frame));
    auto* tools = new QHBoxLayout();
    tools->addStretch(1);
    auto tool = [&](const QString& text) {
        auto* b = new QPushButton(text, frame);
        tools->addWidget(b);
        return b;
    };
    r.copy = tool(QString::fromUtf8("\xF0\x9F\x93\x8B Copy uniques"));
    r.test = tool(QStringLiteral("Test"));
    r.save = tool(QString::fromUtf8("\xF0\x9F\x92\xBE Save"));
    r.ai_helper = tool(QString::fromUtf8("\xE2\x9C\xA8 AI helper"));
    r.expand = tool(QString::fromUtf8("\xE2\x96\xBC Expand"));
    box->addLayout(tools);
    r.goal = new QPlainTextEdit(frame);
    r.goal->setFixedHeight(GOAL_COLLAPSED_HEIGHT);
    // Adds Ctrl+Y as a redo key. The widget context limits it to the goal field that has the
    // focus, so the same key in several rows does not clash.
    auto* redo = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Y), r.goal);
    redo->setContext(Qt::WidgetShortcut);
    connect(redo, &QShortcut::activated, r.goal, &QPlainTextEdit::redo);
    box->addWidget(r.goal);

    auto* options = new QHBoxLayout();
    options->addWidget(new QLabel(QStringLiteral("Uniques per Batch:"), frame));
    // The entry is free text; parse_batch_entry turns it into a number when a test or a run
    // starts.
    r.batch = new QLineEdit(QStringLiteral("30"), frame);
    r.batch->setMaximumWidth(70);
    options->addWidget(r.batch);
    options->addWidget(new QLabel(QStringLiteral("Skip values (regex):"), frame));
    r.skip = new QLineEdit(frame);
    r.skip->setPlaceholderText(QStringLiteral("e.g. ^[.\\-\\s]*$"));
    options->addWidget(r.skip, 1);
    r.review = new QCheckBox(QStringLiteral("Review before apply"), frame);
    options->addWidget(r.review);
    box->addLayout(options);
    into->addWidget(frame);

    // Uses clicked, which setChecked does not raise, so only the user's own tick opens the goal
    // field. Select All and loaded presets leave it as it is, and so does unticking.
    connect(r.selected, &QCheckBox::clicked, this, [this, name](bool on) {
        if (on) _set_goal_expanded(name, true);
    });
    connect(r.copy, &QPushButton::clicked, this, [this, name] { _copy_uniques_to_clipboard(name); });
    connect(r.test, &QPushButton::clicked, this, [this, name] { _test_column(name); });
    connect(r.save, &QPushButton::clicked, this, [this, name] { _save_presets_column(name); });
    connect(r.ai_helper, &QPushButton::clicked, this,
            [this, name] { _build_agent_instruction_for_column(name); });
    connect(r.expand, &QPushButton::clicked, this, [this, name] { _toggle_goal_expanded(name); });
    col_configs.emplace_back(name, r);
}

// Finds the row by its exact column name; null when there is none, which the callers treat as
// nothing to do. The pointer leads into col_configs, so it should not be kept.
TextRecodeDialog::ColumnRow* TextRecodeDialog::row(const std::string& col) {
    for (auto& [name, r] : col_configs)
        if (name == col) return &r;
    return nullptr;
}

std::string TextRecodeDialog::presets_path() const {
    return hooks.presets_path.empty() ? core::TextRecodePresets::default_path() : hooks.presets_path;
}

std::string TextRecodeDialog::geometry_path() const {
    return hooks.geometry_path.empty() ? core::_dialog_geometry_path() : hooks.geometry_path;
}

std::shared_ptr<const orvex::ModelRouter> TextRecodeDialog::router() const {
    return analyst ? analyst->router() : nullptr;
}

// The analyst's model comes first, as it may be shared with the opener. Without an analyst the
// menu's text is used.
std::string TextRecodeDialog::shared_model() const {
    return analyst ? analyst->model_name() : global_model->currentText().toStdString();
}

// False when there is no task service or the service gives back 0 in place of a task id.
bool TextRecodeDialog::start_task(const std::string& name, std::function<void(support::TaskContext&)> work) {
    return hooks.tasks && hooks.tasks->start(name, std::move(work)) != 0;
}

// Puts the status line back to "Ready" after ms milliseconds; another call before that starts the
// wait anew.
void TextRecodeDialog::ready_after(int ms) {
    status_reset->start(ms);
}

// ---- column tools -------------------------------------------------------------------

void TextRecodeDialog::select_all_columns() {
    for (auto& [name, r] : col_configs) r.selected->setChecked(true);
}

void TextRecodeDialog::deselect_all_columns() {
    for (auto& [name, r] : col_configs) r.selected->setChecked(false);
}

// The flag, the field's height and the button's text change together here, so the toggle can rely
// on the flag.
void TextRecodeDialog::_set_goal_expanded(const std::string& col, bool expanded) {
    ColumnRow* r = row(col);
    if (!r) return;
    r->expanded = expanded;
    r->goal->setFixedHeight(expanded ? GOAL_EXPANDED_HEIGHT : GOAL_COLLAPSED_HEIGHT);
    r->expand->setText(expanded ? QString::fromUtf8("\xE2\x96\xB2 Collapse")
                                : QString::fromUtf8("\xE2\x96\xBC Expand"));
}

void TextRecodeDialog::_toggle_goal_expanded(const std::string& col) {
    if (ColumnRow* r = row(col)) _set_goal_expanded(col, !r->expanded);
}

// Sets the model on the analyst itself, so an opener that shares it sees the change too.
void TextRecodeDialog::_on_global_model_changed(const QString& model) {
    if (analyst) analyst->set_model_name(model.toStdString());
}

void TextRecodeDialog::_set_column_instruction(const std::string& col, const std::string& text) {
    ColumnRow* r = row(col);
    if (!r) return;
    // Through the cursor, so that undo brings the goal back.
    QTextCursor cursor(r->goal->document());
    // The edit block joins the removal and the insertion into one undo step, so a single undo
    // restores the goal.
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(qs(text));
    cursor.endEditBlock();
}

// Turns the goal in the field into a fuller instruction by a model call in a task, then writes the
// returned text over the goal. An empty or blank goal is refused before any task starts.
void TextRecodeDialog::_build_agent_instruction_for_column(const std::string& col) {
    ColumnRow* r = row(col);
    if (!r) return;
    const std::string goal = support::text::strip(r->goal->toPlainText().toStdString());
    if (goal.empty()) {
        show_box(hooks, this, BoxKind::Info, "Text Recode",
                 "Enter a Goal in this column first, then click AI helper.");
        return;
    }
    footer.set_status(QStringLiteral("Building instruction for '%1'...").arg(qs(col)), ORANGE);
    // A separate analyst for the task, so a model chosen in the menu meanwhile does not alter the
    // call under way.
    auto builder = std::make_shared<orvex::DataAnalyst>(router(), shared_model());
    TextRecodeDialog* dialog = this;
    start_task("Text recode instruction", [builder, goal, col, dialog, self = self](support::TaskContext&) {
        const std::string text = core::instruction_or_error(*builder, goal);
        // Widgets may be touched only on the window's thread, so the task posts the change. The
        // raw dialog pointer is used only inside the posted call.
        self.post([dialog, col, text] {
            dialog->_set_column_instruction(col, text);
            dialog->footer.set_status(QStringLiteral("Ready"), GREY);
        });
    });
}

// Tries the instruction on one batch of the column's distinct values and shows the result in a
// window of its own. The table and _current_content are not changed.
void TextRecodeDialog::_test_column(const std::string& col) {
    ColumnRow* r = row(col);
    if (!r) return;
    const std::string goal = support::text::strip(r->goal->toPlainText().toStdString());
    if (goal.empty()) {
        show_box(hooks, this, BoxKind::Info, "Text Recode", "Enter Goal/Instruction for this column first.");
        return;
    }
    const long long batch = core::parse_batch_entry(r->batch->text().toStdString());
    std::vector<std::string> sample =
        core::column_uniques(table, *table.column_index(col), r->skip->text().toStdString());
    // With 120 distinct values and a batch of 30, the first 30 are tested.
    if (sample.size() > static_cast<size_t>(batch)) sample.resize(static_cast<size_t>(batch));
    // Checked before the status line changes, so an early return leaves no "Testing" text behind.
    if (sample.empty()) {
        show_box(hooks, this, BoxKind::Info, "Text Recode", "No values to test (all skipped or empty).");
        return;
    }
    footer.set_status(QStringLiteral("Testing '%1' (1 batch of %2)...").arg(qs(col)).arg(sample.size()),
                      ORANGE);
    // Both the shared model and the row's own choice are handed over, as the row may be set to
    // "(Global)".
    auto tester = core::column_analyst(router(), shared_model(), r->model->currentText().toStdString());
    TextRecodeDialog* dialog = this;
    start_task("Text recode test", [tester, sample, goal, col, dialog, self = self](support::TaskContext&) {
        std::string text;
        try {
            std::string error;
            auto outputs = tester->batch_process_text_values(sample, goal, &error);
            // Values the model never mapped show no output, under the reason.
            text = error.empty() ? core::test_result_text(sample, outputs)
                                 : core::test_result_text(sample, {}, error);
        } catch (const std::exception& e) {
            // An exception is turned into text here, with each value standing as its own output
            // under the reason. The post below then still runs and resets the status line.
            text = core::test_result_text(sample, {sample.begin(), sample.end()}, std::string(e.what()));
        }
        self.post([dialog, col, text] {
            dialog->_show_test_result(col, text);
            dialog->footer.set_status(QStringLiteral("Ready"), GREY);
        });
    });
}

void TextRecodeDialog::_show_test_result(const std::string& col, const std::string& text) {
    auto* window = new OrvexWindow(this, 500, 400, QStringLiteral("Test result: %1").arg(qs(col)));
    window->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    auto* layout = new QVBoxLayout(window);
    auto* body = new QPlainTextEdit(qs(text), window);
    body->setReadOnly(true);
    layout->addWidget(body, 1);
    auto* close = new QPushButton(QStringLiteral("Close"), window);
    layout->addWidget(close);
    connect(close, &QPushButton::clicked, window, [window] { window->close_animate(); });
    // Remembered so that closing the dialog closes this window as well.
    tests.emplace_back(window);
}

// Copies the column's distinct values, one per line, leaving out what the skip pattern matches.
void TextRecodeDialog::_copy_uniques_to_clipboard(const std::string& col) {
    ColumnRow* r = row(col);
    if (!r) return;
    const std::vector<std::string> values =
        core::column_uniques(table, *table.column_index(col), r->skip->text().toStdString());
    const QString joined = qs(support::text::join(values, "\n"));
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard) clipboard->setText(joined);
    // Setting the clipboard reports no failure, so the text is read back and compared; only an
    // equal text counts as copied.
    if (!clipboard || clipboard->text() != joined) {
        show_box(hooks, this, BoxKind::Warning, "Copy", "Could not copy to clipboard.");
        return;
    }
    footer.set_status(QStringLiteral("Copied %1 uniques for '%2'.").arg(values.size()).arg(qs(col)), GREEN);
    ready_after(2500);
}

// ---- the run --------------------------------------------------------------------------

void TextRecodeDialog::start_process() {
    // Ignores a second start during a run, and the window without text columns, which has no Run
    // button.
    if (is_running || !run_button) return;
    std::vector<core::TextRecodeColumn> columns;
    // Reads everything the run needs from the widgets now, on the window's thread; the task sees
    // only these copies.
    for (const auto& [name, r] : col_configs) {
        if (!r.selected->isChecked()) continue;
        core::TextRecodeColumn c;
        c.col = name;
        c.guidance = support::text::strip(r.goal->toPlainText().toStdString());
        // One ticked column without an instruction stops the whole run. With city and comment
        // ticked and the goal of comment blank, neither is recoded. No running state has been set
        // yet, so there is nothing to undo.
        if (c.guidance.empty()) {
            show_box(hooks, this, BoxKind::Info, "Text Recode",
                     "Enter Goal/Instruction for column '" + name + "' first.");
            return;
        }
        c.batch_size = core::parse_batch_entry(r.batch->text().toStdString());
        c.model = r.model->currentText().toStdString();
        c.skip = support::text::strip(r.skip->text().toStdString());
        c.review = r.review->isChecked();
        columns.push_back(std::move(c));
    }
    if (columns.empty()) {
        show_box(hooks, this, BoxKind::Info, "Text Recode", "Select at least one column.");
        return;
    }
    // From here the run counts as started; _idle reverses these settings. The flag is cleared
    // before the task can read it, so an earlier Cancel does not end the new run.
    is_running = true;
    cancel_flag->store(false);
    // Each run starts from the text the dialog was opened with, and mappings applied during it
    // build on the same text.
    _current_content = content;
    run_button->setEnabled(false);
    cancel_button->setEnabled(true);
    footer.busy(true);

    core::TextRecodeRun run{content, filename, std::move(columns), router(), shared_model()};
    // The dialog pointer is used only in calls posted through its handle, which
    // are dropped once the dialog is gone.
    TextRecodeDialog* dialog = this;
    // The lambda holds its own shares of the two flags, so they remain valid if the dialog is
    // deleted while the task is still running.
    auto work = [run = std::move(run), dialog, self = self, cancel = cancel_flag,
                 gone = gone](support::TaskContext& context) {
        // The dialog's Cancel ends the model call in flight, as the task's cancel does.
        support::http::AbortScope cancellable(*cancel);
        core::TextRecodeHooks run_hooks;
        // Two different ways to stop: abandoned means the dialog has gone or the task itself was
        // cancelled, while cancelled below is the user's Cancel button. They are reported as
        // separate ends.
        run_hooks.abandoned = [&] { return gone->load() || context.cancelled(); };
        run_hooks.cancelled = [&] { return cancel->load(); };
        run_hooks.status = [&](const std::string& message) {
            self.post([dialog, message] { dialog->_update_status(message); });
        };
        // The text passed here becomes the base for reviewed mappings, so applying one later keeps
        // what it already contains.
        run_hooks.direct_done = [&](const std::string& text) {
            self.post([dialog, text] { dialog->_current_content = text; });
        };
        run_hooks.mapping = [&](const std::string& col, const orvex::ValueMap& mapping) {
            self.post([dialog, col, mapping] { dialog->_open_mapping_review(col, mapping); });
        };
        // Does the whole run on the task's thread. The hooks refer to locals of this lambda, so
        // they may be used only until this call returns.
        core::RecodeRunEnd end = core::run_text_recode(run, run_hooks);
        self.post([dialog, end] {
            if (dialog->closing()) return;  // closed meanwhile: nothing more is handed back
            switch (end.kind) {
                case core::RecodeRunEnd::Kind::Finished:
                    return dialog->_finish(end.text, end.failures);
                // No table is handed back at this end, since each review window hands over its own
                // when applied. The dialog stays open, because those windows depend on it.
                case core::RecodeRunEnd::Kind::ReviewsDone:
                    dialog->_idle();
                    if (!end.failures.empty()) return dialog->_report_failures(end.failures);
                    return dialog->footer.set_status(
                        QStringLiteral("Ready (review windows may still be open)."), GREY);
                case core::RecodeRunEnd::Kind::Failed:
                    return dialog->_error(end.text);
                case core::RecodeRunEnd::Kind::Cancelled:
                    return dialog->_cancelled();
                // Reached with the dialog still open when the task was cancelled from outside; the
                // controls are just made usable again.
                case core::RecodeRunEnd::Kind::Abandoned:
                    return dialog->_idle();
            }
        });
    };
    // If no task started, no end will ever be posted, so the running state is taken back here.
    if (!start_task("Text recode", std::move(work))) _idle();
}

// Only raises the flag. The controls stay in their running state until the task notices and posts
// its end, so a new run cannot overlap the old one.
void TextRecodeDialog::request_cancel() {
    if (!is_running) return;
    cancel_flag->store(true);
    footer.set_status(QStringLiteral("Cancelling..."), ORANGE);
}

void TextRecodeDialog::_update_status(const std::string& message) {
    footer.progress_message(message);
}

// Common return to rest for the run's ends handled in the posted call, and for a run that could
// not start. The buttons are tested because a window without text columns has none.
void TextRecodeDialog::_idle() {
    is_running = false;
    cancel_flag->store(false);
    footer.busy(false);
    if (run_button) run_button->setEnabled(true);
    if (cancel_button) cancel_button->setEnabled(false);
}

// Hands the finished table back even when some values failed. With failures the dialog stays open
// to show them; with none it reports success to the opener and closes.
void TextRecodeDialog::_finish(const std::string& text, const std::string& failures) {
    _idle();
    if (cabinet_callback) cabinet_callback(filename, {{core::UPDATE_CONTENT, text}});
    if (!failures.empty()) {
        // What was mapped is handed back; the rest is said, and no success line.
        if (hooks.master_status) hooks.master_status("Text recode: " + failures);
        _report_failures(failures);
        return;
    }
    if (hooks.master_status) hooks.master_status("Text recode applied.");
    close_animate();
}

void TextRecodeDialog::_report_failures(const std::string& failures) {
    // The order matters: progress_message also writes the status line, in capitals, and the next
    // line replaces that with the plain text in the error colour.
    footer.progress_message(failures);  // into the log
    footer.set_status(qs(failures), QString::fromLatin1(colours::ERROR_TEXT));
    show_box(hooks, this, BoxKind::Warning, "Text Recode", failures);
}

void TextRecodeDialog::_error(const std::string& message) {
    _idle();
    footer.set_status(QStringLiteral("Error"));
    show_box(hooks, this, BoxKind::Error, "Error", message);
}

void TextRecodeDialog::_cancelled() {
    _idle();
    footer.set_status(QStringLiteral("Cancelled"), ORANGE);
}

// Opens a review window for one column's mapping. An empty mapping, or one that arrives while the
// dialog is closing, opens none.
void TextRecodeDialog::_open_mapping_review(const std::string& col, const orvex::ValueMap& mapping) {
    if (mapping.empty() || closing()) return;
    // The new mapping is combined with the one saved in the presets for this column, if there is
    // one, before it is shown.
    core::TextMapping shown =
        core::overlay_saved_mapping(core::text_mapping_of(mapping), _load_mapping_from_presets(col));
    MappingReviewHooks opener;
    // The window gets a pointer to this dialog's own hooks, and the handlers below hold this. Both
    // need the dialog to outlive the window, which is its child and is closed along with it.
    opener.dialog = &hooks;
    opener.apply = [this, col](const core::TextMapping& reviewed) { _apply_column_mapping(col, reviewed); };
    opener.set_status = [this](const QString& text, const QString& colour) {
        footer.set_status(text, colour);
    };
    opener.save_to_presets = [this](const std::string& column, const core::TextMapping& reviewed) {
        return _save_mapping_to_presets(column, reviewed);
    };
    auto* window = new TextRecodeMappingReviewWindow(this, col, std::move(shown), std::move(opener));
    reviews.emplace_back(window);
}

// Mappings add up in _current_content. If city is applied first and comment second, the second
// starts from the text with city already recoded, so the table handed over then carries both. An
// empty mapping changes nothing and calls nobody.
void TextRecodeDialog::_apply_column_mapping(const std::string& col, const core::TextMapping& mapping) {
    if (mapping.empty()) return;
    _current_content = orvex::TableProcessor::apply_text_mapping(_current_content, filename, col,
                                                                 core::value_map_of(mapping));
    // Hands over the whole table after each applied column, and the dialog stays open for the
    // other reviews.
    if (cabinet_callback) cabinet_callback(filename, {{core::UPDATE_CONTENT, _current_content}});
    if (hooks.master_status) hooks.master_status("Applied mapping for '" + col + "'.");
}

// Returns the windows that still exist and are not already closing, as a list of its own, so a
// caller can close them while going through it.
std::vector<TextRecodeMappingReviewWindow*> TextRecodeDialog::review_windows() const {
    std::vector<TextRecodeMappingReviewWindow*> out;
    for (const auto& w : reviews)
        if (w && !w->closing()) out.push_back(w.data());
    return out;
}

std::vector<OrvexWindow*> TextRecodeDialog::test_windows() const {
    std::vector<OrvexWindow*> out;
    for (const auto& w : tests)
        if (w && !w->closing()) out.push_back(w.data());
    return out;
}

// ---- presets ----------------------------------------------------------------------------

void TextRecodeDialog::_load_presets() {
    // Looks the presets up by the entry's key. Without a usable record the fields keep the values
    // they were built with.
    core::TextRecodePresets presets(presets_path());
    auto record = presets.table_record(filename);
    if (!record || !record->is_object()) return;
    auto gm = record->find("global_model");
    // The global model is restored before the columns are looked at, so it applies even when the
    // record holds no columns.
    if (gm != record->end() && gm->is_string() && !gm->get<std::string>().empty()) {
        select_model(global_model, qs(gm->get<std::string>()));
        // Set directly as well, since the menu raises no change signal when this model is already
        // the selected one.
        if (analyst) analyst->set_model_name(gm->get<std::string>());
    }
    auto columns = record->find("columns");
    if (columns == record->end() || !columns->is_object()) return;
    for (auto& [name, r] : col_configs) {
        auto it = columns->find(name);
        // A column without a saved preset, or with an empty one, keeps its defaults and the next
        // row is tried.
        if (it == columns->end() || !it->is_object() || it->empty()) continue;
        core::ColumnPresetFields fields;
        // The fields that could be read are applied even when the preset as a whole is refused. If
        // the second of three rows has a bad field, the first is fully restored, the second in
        // part, and the third keeps its defaults.
        const bool whole = core::read_column_preset(*it, &fields).has_value();
        // setPlainText clears the undo history, so undo does not lead back to the empty field.
        if (fields.goal) r.goal->setPlainText(qs(*fields.goal));
        if (fields.batch) r.batch->setText(qs(*fields.batch));
        if (fields.skip) r.skip->setText(qs(*fields.skip));
        if (fields.model) select_model(r.model, qs(*fields.model));
        if (fields.selected) r.selected->setChecked(*fields.selected);
        if (fields.review) r.review->setChecked(*fields.review);
        if (!whole) return;  // a field the dialog cannot take ends the loading
    }
}

// Takes a snapshot of every row, ticked or not, with the texts as typed and in the order of the
// rows.
std::vector<std::pair<std::string, core::ColumnPreset>> TextRecodeDialog::_gather_preset() const {
    std::vector<std::pair<std::string, core::ColumnPreset>> out;
    for (const auto& [name, r] : col_configs)
        out.emplace_back(name, core::ColumnPreset::of_row(
                                   r.goal->toPlainText().toStdString(), r.batch->text().toStdString(),
                                   r.skip->text().toStdString(), r.model->currentText().toStdString(),
                                   r.selected->isChecked(), r.review->isChecked()));
    return out;
}

// Saves the global model and all rows under this entry's key. A failure shows the reason and
// leaves the status line alone.
void TextRecodeDialog::_save_presets_global() {
    std::string error;
    core::TextRecodePresets presets(presets_path());
    if (!presets.save_all(filename, global_model->currentText().toStdString(), _gather_preset(), &error)) {
        show_box(hooks, this, BoxKind::Error, "Save preset", error);
        return;
    }
    footer.set_status(QStringLiteral("Preset saved."), GREEN);
    ready_after(2000);
}

// Picks the one column out of the full snapshot and saves it together with the global model. A
// name without a row saves nothing.
void TextRecodeDialog::_save_presets_column(const std::string& col) {
    for (const auto& [name, preset] : _gather_preset()) {
        if (name != col) continue;
        std::string error;
        core::TextRecodePresets presets(presets_path());
        if (!presets.save_column(filename, global_model->currentText().toStdString(), col, preset, &error)) {
            show_box(hooks, this, BoxKind::Error, "Save preset", error);
            return;
        }
        footer.set_status(QStringLiteral("Saved preset for '%1'.").arg(qs(col)), GREEN);
        ready_after(2000);
    }
}

// The result tells the review window whether the mapping was stored; on false the user has already
// seen the reason.
bool TextRecodeDialog::_save_mapping_to_presets(const std::string& col, const core::TextMapping& mapping) {
    std::string error;
    core::TextRecodePresets presets(presets_path());
    if (presets.save_mapping(filename, global_model->currentText().toStdString(), col, mapping, &error))
        return true;
    show_box(hooks, this, BoxKind::Error, "Save mapping", error);
    return false;
}

std::optional<core::TextMapping> TextRecodeDialog::_load_mapping_from_presets(const std::string& col) const {
    return core::TextRecodePresets(presets_path()).load_mapping(filename, col);
}

// ---- geometry and close ------------------------------------------------------------------

void TextRecodeDialog::_save_geometry_later() {
    // Ignores the events of the window's construction and those of its closing. Starting a timer
    // that is already running begins its wait again, which delays the save until the movement
    // stops.
    if (following_geometry && !closing()) geometry_timer->start();
}

void TextRecodeDialog::moveEvent(QMoveEvent* event) {
    OrvexWindow::moveEvent(event);
    _save_geometry_later();
}

void TextRecodeDialog::resizeEvent(QResizeEvent* event) {
    OrvexWindow::resizeEvent(event);
    _save_geometry_later();
}

// Later calls return at once, so the steps below run a single time. The flag stops a run in
// progress before anything else is taken down.
void TextRecodeDialog::close_animate() {
    if (closing()) return;
    gone->store(true);
    // A pending save would be lost with the timer, so the geometry is written directly, while the
    // window still has its final place and size.
    geometry_timer->stop();
    core::_save_dialog_geometry(TEXT_RECODE_GEOMETRY_KEY, geometry_of(*this), geometry_path());
    // The review and test windows go first, as the review handlers call into this dialog; its own
    // closing comes last.
    for (auto* w : review_windows()) w->close_animate();
    for (auto* w : test_windows()) w->close_animate();
    OrvexWindow::close_animate();
}

}  // namespace ui
