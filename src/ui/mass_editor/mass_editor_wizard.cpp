#include "ui/mass_editor/mass_editor_wizard.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "support/fs.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/mass_editor/guidance_fields_dialog.h"
#include "ui/mass_editor/mass_editor_apply.h"
#include "ui/writer/live_writer_window.h"

#include <QButtonGroup>
#include <QClipboard>
#include <QColor>
#include <QComboBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ui {

namespace {

namespace mass = core::mass_editor;
using support::json;

const char* const PANES[] = {mass::PANE_EDIT, mass::PANE_COMMENT, mass::PANE_RESEARCH};
constexpr const char* AI_HELPER_CONTEXT =
    "Task instruction for batch document editing. Output only the refined instruction.";
constexpr const char* ERROR_PREFIX = "Error: ";

QString colour(const char* name) {
    return QString::fromLatin1(name);
}

QComboBox* combo(QWidget* parent, const std::vector<std::string>& items, int width, bool editable = false) {
    auto* box = new QComboBox(parent);
    for (const auto& item : items) box->addItem(qs(item));
    if (width > 0) box->setFixedWidth(width);
    box->setEditable(editable);
    return box;
}

void select_text(QComboBox* box, const std::string& text) {
    const int at = box->findText(qs(text));
    if (at >= 0)
        box->setCurrentIndex(at);
    else if (box->isEditable())
        box->setEditText(qs(text));
}

std::vector<std::string> model_options() {
    return config::MODEL_OPTIONS.get();
}
// Where a model box without a choice starts, and the model of a task without one.
std::string default_model_choice() {
    return config::default_model(model_options());
}

// The colour of a run's end on the progress bar and the review page: green
// only when every task was applied.
const char* end_tint(mass::RunEnd end) {
    return end == mass::RunEnd::AllApplied      ? ACCENT_GREEN
           : end == mass::RunEnd::PartlyApplied ? colours::WARNING_TEXT
                                                : colours::ERROR_TEXT;
}

void paint_bar(QProgressBar* bar, mass::RunEnd end) {
    QPalette palette = bar->palette();
    palette.setColor(QPalette::Highlight, QColor(QString::fromLatin1(end_tint(end))));
    bar->setPalette(palette);
}

QLabel* labelled(QWidget* parent, QHBoxLayout* row, const char* label, QWidget* box) {
    auto* name = make_label(parent, QString::fromUtf8(label));
    name->setBuddy(box);
    row->addWidget(name);
    row->addWidget(box);
    return name;
}

QLabel* heading(QWidget* parent, const char* text) {
    return heading_label(parent, QString::fromUtf8(text), 14);
}

}  // namespace

MassEditorWizard* open_mass_editor(LiveWriterWindow* writer) {
    if (!writer) return nullptr;
    for (auto* open : writer->findChildren<MassEditorWizard*>(Qt::FindDirectChildrenOnly)) {
        if (open->closing()) continue;
        if (open->isMinimized()) open->showNormal();
        open->raise();
        open->activateWindow();
        return open;
    }
    return new MassEditorWizard(writer);
}

MassEditorWizard::MassEditorWizard(LiveWriterWindow* owner)
    : OrvexWindow(owner, MASS_EDITOR_WIDTH, MASS_EDITOR_HEIGHT,
                  QStringLiteral("Mass Editor \u2014 ") + qs(owner->file_key())),
      writer(owner),
      core(owner->app_core()),
      key(owner->file_key()) {
    _global_defaults.model = default_model_choice();
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(15, 15, 15, 15);
    step_lbl = make_label(this, QString(), {.colour = colour(colours::HEADING_CYAN), .bold = true});
    column->addWidget(step_lbl);
    region = new QWidget(this);
    column->addWidget(region, 1);
    auto* nav = new QHBoxLayout();
    btn_back = make_button(
        this, QStringLiteral("Back"), colour(colours::NEUTRAL_BUTTON), true, [this] { _on_back(); },
        accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON_HOVER), 80));
    btn_next = make_button(this, QStringLiteral("Next"), colour(colours::AI_BUTTON), true, {},
                           accent_look(QString::fromLatin1(colours::AI_BUTTON)));
    // At least as wide as "Back", and wider for "Next: Review" after a run.
    btn_next->setMinimumWidth(80);
    connect(btn_next, &QPushButton::clicked, this, [this] {
        if (_step == 4 && btn_next->text() == QStringLiteral("Run"))
            _on_run();
        else if (_step == 5)
            close_animate();
        else
            _on_next();
    });
    nav->addWidget(btn_back);
    nav->addWidget(btn_next);
    nav->addStretch(1);
    column->addLayout(nav);
    status_lbl =
        make_label(this, QString(), {.colour = colour(colours::QUIET_TEXT), .point_size = 9, .plain = true});
    column->addWidget(status_lbl);
    _show_step();
    _animate_in();
}

MassEditorWizard::~MassEditorWizard() = default;

void MassEditorWizard::on_close_request() {
    close_animate();
}

void MassEditorWizard::end_work() {
    if (run_task) core.tasks().cancel(run_task);
    run_task = 0;
}

std::unique_ptr<core::Prompter> MassEditorWizard::boxes() {
    return prompter_or_boxes(core.prompter(), this);
}

void MassEditorWizard::_set_status(const std::string& message, const char* tint) {
    status_lbl->setStyleSheet(text_colour_style(colour(tint ? tint : colours::QUIET_TEXT)));
    status_lbl->setText(qs(message));
}

std::vector<std::string> MassEditorWizard::task_names() const {
    std::vector<std::string> names;
    if (writer)
        for (const auto& [name, tpl] : writer->templates().items()) names.push_back(name);
    return names;
}

// ---- steps --------------------------------------------------------------------------------

void MassEditorWizard::clear_region() {
    radio_table = radio_manual = nullptr;
    global_type = global_model = nullptr;
    _manual_task_widgets.clear();
    mapping_boxes.clear();
    default_type = default_model = default_method = nullptr;
    progress = nullptr;
    log_area = nullptr;
    table_group = nullptr;
    table_panel = manual_panel = nullptr;
    rows_column = nullptr;
    delete region->layout();
    for (auto* child : region->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

QVBoxLayout* MassEditorWizard::region_column() {
    auto* column = new QVBoxLayout(region);
    column->setContentsMargins(0, 0, 0, 0);
    return column;
}

void MassEditorWizard::_show_step() {
    clear_region();
    step_lbl->setText(QStringLiteral("Step %1 of 5").arg(_step));
    btn_back->setEnabled(_step >= 2);
    btn_next->setEnabled(true);
    btn_next->setText(_step == 4   ? QStringLiteral("Run")
                      : _step == 5 ? QStringLiteral("Close")
                                   : QStringLiteral("Next"));
    if (_step == 4 && running) btn_next->setEnabled(false);
    switch (_step) {
        case 1:
            show_step1();
            break;
        case 2:
            show_step2();
            break;
        case 3:
            show_step3();
            break;
        case 4:
            show_step4();
            break;
        default:
            show_step5();
            break;
    }
}

void MassEditorWizard::show_step1() {
    auto* column = region_column();
    column->addWidget(heading(region, "Confirm document"));
    column->addWidget(make_label(region, QStringLiteral("Document: ") + qs(key), {.plain = true}));
    column->addWidget(make_label(
        region,
        QStringLiteral("The Mass Editor will apply tasks from a table or manual list to this document."),
        {.wrap = true}));
    column->addStretch(1);
}

void MassEditorWizard::show_step2() {
    auto* column = region_column();
    column->addWidget(heading(region, "Task source: Table or Manual"));
    mass::MassEditorState state(mass::MassEditorState::default_path());
    const auto stored = state.setup_of(key);
    if (stored) {
        column->addWidget(make_button(
            region, QStringLiteral("Reopen last setup"), colour(colours::CONFIRM_BUTTON), true,
            [this, setup = *stored] { _reopen_last_setup(setup); }, accent_look()));
    }
    radio_table = new QRadioButton(QStringLiteral("Select a table from File Cabinet"), region);
    radio_manual = new QRadioButton(QStringLiteral("Define tasks manually"), region);
    auto* choice = new QButtonGroup(region);
    choice->addButton(radio_table);
    choice->addButton(radio_manual);
    column->addWidget(radio_table);
    column->addWidget(radio_manual);
    (stored && !stored->use_table ? radio_manual : radio_table)->setChecked(true);

    table_panel = new QWidget(region);
    auto* table_column = new QVBoxLayout(table_panel);
    table_column->setContentsMargins(0, 0, 0, 0);
    fill_table_list(table_column);
    column->addWidget(table_panel, 1);

    manual_panel = new QWidget(region);
    auto* manual_column = new QVBoxLayout(manual_panel);
    manual_column->setContentsMargins(0, 0, 0, 0);
    if (_manual_tasks.empty()) {
        _manual_tasks.push_back(mass::default_manual_task("Edit"));
        task_ids.push_back(next_task_id++);
    }
    build_manual_task_ui(manual_column);
    column->addWidget(manual_panel, 1);

    connect(radio_table, &QRadioButton::toggled, this, [this] { _on_source_choice(); });
    _on_source_choice();
}

void MassEditorWizard::fill_table_list(QVBoxLayout* column) {
    std::vector<std::string> tables;
    auto& cabinet = core.cabinet();
    for (const auto& name : cabinet.keys()) {
        const auto content = cabinet.get(name);
        if (!content || content->empty()) continue;
        if (orvex::ContentAnalyzer::get_meta(*content).type == "Table") tables.push_back(name);
    }
    std::sort(tables.begin(), tables.end());
    if (tables.empty()) {
        column->addWidget(make_label(
            table_panel,
            QStringLiteral("No table datasources in File Cabinet. Import a CSV or Excel file first."),
            {.colour = colour(colours::WARNING_TEXT), .wrap = true}));
        column->addStretch(1);
        return;
    }
    column->addWidget(make_label(table_panel, QStringLiteral("Select a table:")));
    auto* scroll = new QScrollArea(table_panel);
    scroll->setFixedHeight(200);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* list_column = new QVBoxLayout(list);
    table_group = new QButtonGroup(list);
    for (const auto& name : tables) {
        auto* radio = new QRadioButton(qs(name), list);
        radio->setProperty("table_key", qs(name));
        table_group->addButton(radio);
        list_column->addWidget(radio);
    }
    list_column->addStretch(1);
    table_group->buttons().front()->setChecked(true);
    scroll->setWidget(list);
    column->addWidget(scroll);
    column->addStretch(1);
}

std::optional<std::string> MassEditorWizard::selected_table() const {
    if (pending_table_choice) return pending_table_choice;
    if (!table_group || !table_group->checkedButton()) return std::nullopt;
    return table_group->checkedButton()->property("table_key").toString().toStdString();
}

void MassEditorWizard::_on_source_choice() {
    if (!radio_table) return;
    const bool use_table = radio_table->isChecked();
    table_panel->setVisible(use_table);
    manual_panel->setVisible(!use_table);
}

void MassEditorWizard::_reopen_last_setup(const mass::MassEditorSetup& setup) {
    _column_mapping = setup.column_mapping;
    if (setup.global_defaults) _global_defaults = *setup.global_defaults;
    if (setup.use_table && setup.table_datasource_key) {
        table_key = setup.table_datasource_key;
        table = std::make_shared<const orvex::Table>(
            orvex::TableProcessor::_content_to_df(core.cabinet().get(*table_key).value_or("")));
        if (radio_table) radio_table->setChecked(true);
        pending_table_choice.reset();
        bool listed = false;
        if (table_group)
            for (auto* button : table_group->buttons())
                if (button->property("table_key").toString().toStdString() == *table_key) {
                    button->setChecked(true);
                    listed = true;
                }
        if (!listed) pending_table_choice = table_key;
    } else {
        _manual_tasks =
            setup.manual_tasks.value_or(std::vector<mass::MassEditTask>{mass::default_manual_task()});
        task_ids.clear();
        for (size_t i = 0; i < _manual_tasks.size(); ++i) task_ids.push_back(next_task_id++);
        if (radio_manual) radio_manual->setChecked(true);
        refresh_manual_task_rows();
    }
    _on_source_choice();
    _set_status("Last setup restored. Click Next to continue or change selection.");
}

// ---- the manual task list -------------------------------------------------------------------

std::string MassEditorWizard::global_type_value() const {
    const std::string chosen = global_type ? global_type->currentText().toStdString() : std::string();
    const auto names = task_names();
    if (std::find(names.begin(), names.end(), chosen) != names.end()) return chosen;
    return "Edit";
}

std::string MassEditorWizard::global_model_value() const {
    if (global_model) return global_model->currentText().toStdString();
    return chosen_global_model;
}

void MassEditorWizard::build_manual_task_ui(QVBoxLayout* column) {
    column->addWidget(make_label(
        manual_panel,
        QStringLiteral("Manual task list (add rows below). Save/Export to learn the table format.")));
    auto* global_row = new QHBoxLayout();
    global_row->addWidget(make_label(manual_panel, QStringLiteral("Global Task Type:")));
    global_type = combo(manual_panel, task_names(), 140);
    global_row->addWidget(global_type);
    global_row->addWidget(make_label(manual_panel, QStringLiteral("Global Model:")));
    global_model = combo(manual_panel, model_options(), 220);
    // Shown again, the box keeps the model last chosen in it.
    select_text(global_model,
                !chosen_global_model.empty() && global_model->findText(qs(chosen_global_model)) >= 0
                    ? chosen_global_model
                    : default_model_choice());
    chosen_global_model = global_model->currentText().toStdString();
    connect(global_model, &QComboBox::currentTextChanged, this,
            [this](const QString& text) { chosen_global_model = text.toStdString(); });
    global_row->addWidget(global_model);
    global_row->addStretch(1);
    column->addLayout(global_row);
    // The list's file buttons on a line of their own, at the right: beside the
    // two boxes they would not fit the wizard's width.
    auto* file_row = new QHBoxLayout();
    file_row->addStretch(1);
    auto grey = colour(colours::NEUTRAL_BUTTON);
    file_row->addWidget(make_button(
        manual_panel, QStringLiteral("Save preset"), grey, true, [this] { _save_manual_preset(); },
        accent_look()));
    file_row->addWidget(make_button(
        manual_panel, QStringLiteral("Export to table"), grey, true, [this] { _export_manual_tasks(); },
        accent_look()));
    file_row->addWidget(make_button(
        manual_panel, QStringLiteral("Paste from clipboard"), grey, true, [this] { _paste_json_tasks(); },
        accent_look()));
    column->addLayout(file_row);

    auto* scroll = new QScrollArea(manual_panel);
    scroll->setWidgetResizable(true);
    auto* rows = new QWidget(scroll);
    rows_column = new QVBoxLayout(rows);
    scroll->setWidget(rows);
    column->addWidget(scroll, 1);
    refresh_manual_task_rows();
}

void MassEditorWizard::refresh_manual_task_rows() {
    if (!rows_column) return;
    _manual_task_widgets.clear();
    QWidget* rows = rows_column->parentWidget();
    while (QLayoutItem* item = rows_column->takeAt(0)) {
        if (item->widget()) item->widget()->deleteLater();
        delete item;
    }
    const auto names = task_names();
    std::vector<std::string> models = {mass::GLOBAL_MODEL};
    for (const auto& m : model_options()) models.push_back(m);
    for (size_t i = 0; i < _manual_tasks.size(); ++i) {
        const auto& task = _manual_tasks[i];
        auto* frame = new QFrame(rows);
        frame->setFrameShape(QFrame::StyledPanel);
        auto* frame_column = new QVBoxLayout(frame);
        auto* head = new QHBoxLayout();
        head->addWidget(make_label(frame, QStringLiteral("Task %1").arg(i + 1), {.bold = true}));
        head->addStretch(1);
        TaskRow row;
        row.frame = frame;
        row.pane = combo(frame, {std::begin(PANES), std::end(PANES)}, 0);
        select_text(row.pane, task.output_pane.empty() ? mass::default_output_for_task_type(task.task_type)
                                                       : task.output_pane);
        row.model = combo(frame, models, 0);
        select_text(row.model, task.model);
        row.task_type = combo(frame, names, 0, true);
        select_text(row.task_type, task.task_type);
        labelled(frame, head, "Pane:", row.pane);
        labelled(frame, head, "Model:", row.model);
        labelled(frame, head, "Task type:", row.task_type);
        head->addWidget(make_button(
            frame, QStringLiteral("Remove"), colour(colours::DANGER_BUTTON), true,
            [this, id = task_ids[i]] {
                auto it = std::find(task_ids.begin(), task_ids.end(), id);
                if (it != task_ids.end()) _remove_manual_task(static_cast<size_t>(it - task_ids.begin()));
            },
            accent_look()));
        frame_column->addLayout(head);
        frame_column->addWidget(make_label(frame, QStringLiteral("Task / Guidance (multi-line):")));
        row.guidance = new QPlainTextEdit(frame);
        row.guidance->setFixedHeight(70);
        row.guidance->setPlainText(qs(task.guidance));
        row.guidance->document()->clearUndoRedoStacks();
        frame_column->addWidget(row.guidance);
        auto* foot = new QHBoxLayout();
        foot->addStretch(1);
        auto* area = row.guidance;
        foot->addWidget(make_button(
            frame, QStringLiteral("\u2728 AI helper"), colour(colours::AI_BUTTON), true,
            [this, id = task_ids[i]] {
                auto it = std::find(task_ids.begin(), task_ids.end(), id);
                if (it != task_ids.end()) _ai_helper_manual_task(static_cast<size_t>(it - task_ids.begin()));
            },
            accent_look()));
        foot->addWidget(make_button(
            frame, QStringLiteral("Redo"), colour(colours::NEUTRAL_BUTTON), true, [area] { area->redo(); },
            accent_look()));
        foot->addWidget(make_button(
            frame, QStringLiteral("Undo"), colour(colours::NEUTRAL_BUTTON), true, [area] { area->undo(); },
            accent_look()));
        frame_column->addLayout(foot);
        rows_column->addWidget(frame);
        _manual_task_widgets.push_back(row);
    }
    rows_column->addWidget(make_button(
        rows, QStringLiteral("+ Add task"), colour(colours::CONFIRM_BUTTON), true,
        [this] { _add_manual_task(); }, accent_look()));
    rows_column->addStretch(1);
}

void MassEditorWizard::_gather_manual_tasks() {
    for (size_t i = 0; i < _manual_task_widgets.size(); ++i) {
        const TaskRow& row = _manual_task_widgets[i];
        if (!row.guidance) continue;
        if (i >= _manual_tasks.size()) {
            _manual_tasks.push_back(mass::default_manual_task(global_type_value()));
            task_ids.push_back(next_task_id++);
        }
        auto& task = _manual_tasks[i];
        task.task_type = row.task_type->currentText().toStdString();
        task.model = row.model->currentText().toStdString();
        task.guidance = support::text::strip(row.guidance->toPlainText().toStdString());
        task.output_pane =
            row.pane->currentText().isEmpty() ? mass::PANE_EDIT : row.pane->currentText().toStdString();
    }
}

void MassEditorWizard::_add_manual_task() {
    _gather_manual_tasks();
    _manual_tasks.push_back(mass::default_manual_task(global_type_value()));
    task_ids.push_back(next_task_id++);
    refresh_manual_task_rows();
}

void MassEditorWizard::_remove_manual_task(size_t index) {
    if (index >= _manual_tasks.size()) return;
    _gather_manual_tasks();
    _manual_tasks.erase(_manual_tasks.begin() + static_cast<long>(index));
    task_ids.erase(task_ids.begin() + static_cast<long>(index));
    refresh_manual_task_rows();
}

void MassEditorWizard::_paste_json_tasks() {
    const char* title = "Paste from clipboard";
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!clipboard) {
        boxes()->show_warning(title, "Could not read clipboard.");
        return;
    }
    const std::string text = clipboard->text().toStdString();
    if (support::text::strip(text).empty()) {
        boxes()->show_info(title, "Clipboard is empty.");
        return;
    }
    const mass::PastedObjects read = mass::read_pasted_objects(text);
    if (read.problem) {
        auto prompter = boxes();
        switch (read.problem->kind) {
            case mass::PasteProblem::Kind::Error:
                prompter->show_error(title, read.problem->text);
                break;
            case mass::PasteProblem::Kind::Warning:
                prompter->show_warning(title, read.problem->text);
                break;
            case mass::PasteProblem::Kind::Information:
                prompter->show_info(title, read.problem->text);
                break;
        }
        return;
    }
    std::optional<FieldChoice> choice;
    if (choose_fields) {
        choice = choose_fields(read.fields);
    } else {
        auto* dialog = new GuidanceFieldsDialog(this, read.fields);
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        last_dialog = dialog;
        if (dialog->exec() == QDialog::Accepted)
            choice = FieldChoice{dialog->chosen_fields(), dialog->anchor_field()};
        dialog->deleteLater();
    }
    if (!choice) return;
    _gather_manual_tasks();
    const size_t before = _manual_tasks.size();
    const bool blank_first =
        !_manual_tasks.empty() && support::text::strip(_manual_tasks.front().guidance).empty();
    const size_t added = mass::add_pasted_tasks(_manual_tasks, read.objects, choice->fields, choice->anchor,
                                                global_type_value());
    if (blank_first && added > 0) task_ids.front() = next_task_id++;
    while (task_ids.size() < _manual_tasks.size()) task_ids.push_back(next_task_id++);
    (void)before;
    refresh_manual_task_rows();
    _set_status("Added " + std::to_string(added) + " task(s) from clipboard.");
}

void MassEditorWizard::_ai_helper_manual_task(size_t index) {
    if (index >= _manual_task_widgets.size() || index >= task_ids.size()) return;
    const TaskRow& row = _manual_task_widgets[index];
    const std::string old_guidance = support::text::strip(row.guidance->toPlainText().toStdString());
    if (old_guidance.empty()) {
        boxes()->show_info(MASS_EDITOR_TITLE, "Enter some task text first, then click AI helper.");
        return;
    }
    std::string model = row.model->currentText().toStdString();
    if (model == mass::GLOBAL_MODEL) model = global_model_value();
    if (model.empty()) model = default_model_choice();
    const uint64_t id = task_ids[index];
    if (model.empty()) {
        _set_status("AI helper error: no model is available. Add a model to the model list first.",
                    colours::ERROR_TEXT);
        return;
    }
    auto hub = core.hub();
    std::shared_ptr<const orvex::ModelRouter> router = hub ? hub->router.current() : nullptr;
    _set_status("Refining task with AI...", colours::WARNING_TEXT);
    const UiHandle handle(this);
    const QPointer<MassEditorWizard> self(this);
    core.tasks().start("Mass Editor AI helper",
                       [handle, self, router, model, old_guidance, id](support::TaskContext&) {
                           std::string refined;
                           std::string error;
                           try {
                               orvex::DataAnalyst analyst(router, model);
                               refined = analyst.improve_prompt(old_guidance, AI_HELPER_CONTEXT);
                               if (refined.rfind(ERROR_PREFIX, 0) == 0)
                                   error = refined.substr(std::string(ERROR_PREFIX).size());
                           } catch (const std::exception& e) {
                               error = e.what();
                           }
                           handle.post([self, id, refined, error, old_guidance] {
                               MassEditorWizard* wizard = self.data();
                               if (!wizard) return;
                               if (!error.empty()) {
                                   wizard->set_manual_task_guidance(id, old_guidance);
                                   wizard->_set_status("AI helper error: " + error, colours::ERROR_TEXT);
                                   return;
                               }
                               wizard->set_manual_task_guidance(id, refined.empty() ? old_guidance : refined);
                               wizard->_set_status("");
                           });
                       });
}

void MassEditorWizard::set_manual_task_guidance(uint64_t id, const std::string& text) {
    auto it = std::find(task_ids.begin(), task_ids.end(), id);
    if (it == task_ids.end()) return;
    const size_t index = static_cast<size_t>(it - task_ids.begin());
    if (index < _manual_task_widgets.size() && _manual_task_widgets[index].guidance)
        _manual_task_widgets[index].guidance->setPlainText(qs(text));
    if (index < _manual_tasks.size()) _manual_tasks[index].guidance = text;
}

void MassEditorWizard::_save_manual_preset() {
    _gather_manual_tasks();
    std::optional<std::string> path;
    if (ask_save_path) {
        path = ask_save_path("Save task list preset", "task_list_preset.json");
    } else {
        const QString chosen = QFileDialog::getSaveFileName(this, QStringLiteral("Save task list preset"),
                                                            QString(), QStringLiteral("JSON (*.json)"));
        if (!chosen.isEmpty()) path = chosen.toStdString();
    }
    if (!path || path->empty()) return;
    if (!path->ends_with(".json") && path->find('.') == std::string::npos) *path += ".json";
    std::string error;
    const json preset = mass::task_list_preset(key, global_model_value(), _manual_tasks);
    if (!support::save_json_file(*path, preset, 2, &error)) {
        boxes()->show_error("Save preset", error);
        return;
    }
    _set_status("Saved to " + *path);
}

void MassEditorWizard::_export_manual_tasks() {
    _gather_manual_tasks();
    std::optional<std::string> path;
    if (ask_save_path) {
        path = ask_save_path("Export to table", "tasks.csv");
    } else {
        const QString chosen = QFileDialog::getSaveFileName(
            this, QStringLiteral("Export to table"), QString(), QStringLiteral("CSV (*.csv);;All (*)"));
        if (!chosen.isEmpty()) path = chosen.toStdString();
    }
    if (!path || path->empty()) return;
    if (path->find('.') == std::string::npos) *path += ".csv";
    std::string error;
    if (!support::atomic_write_file(*path, mass::export_tasks_csv(_manual_tasks), &error)) {
        boxes()->show_error("Export", error);
        return;
    }
    _set_status("Exported to " + *path);
}

// ---- navigation -----------------------------------------------------------------------------

void MassEditorWizard::_on_next() {
    if (_step == 1) {
        _step = 2;
    } else if (_step == 2) {
        if (radio_table && radio_table->isChecked()) {
            const auto chosen = selected_table();
            if (!chosen) {
                boxes()->show_warning(MASS_EDITOR_TITLE, "Select a table.");
                return;
            }
            table_key = chosen;
            table = std::make_shared<const orvex::Table>(
                orvex::TableProcessor::_content_to_df(core.cabinet().get(*chosen).value_or("")));
            _use_table = true;
            page = 0;
            _step = 3;
        } else {
            _gather_manual_tasks();
            _use_table = false;
            _step = 4;
        }
    } else if (_step == 4) {
        if (running) return;
        _step = 5;
    } else if (_step == 3) {
        if (!mapping_boxes.empty() && table) {
            _column_mapping.clear();
            for (size_t i = 0; i < mapping_boxes.size(); ++i) {
                std::string value = mapping_boxes[i]->currentText().toStdString();
                if (i == 0 && (value.empty() || value == mass::DEFAULT_MAPPING)) {
                    value.clear();
                    for (const auto& name : table->columns)
                        if (!name.empty()) {
                            value = name;
                            break;
                        }
                }
                _column_mapping.emplace_back(mass::MAPPED_FIELDS[i].first, value);
            }
            _global_defaults.task_type = default_type->currentText().toStdString();
            _global_defaults.model = default_model->currentText().toStdString();
            _global_defaults.apply_method = default_method->currentText().toStdString();
        }
        _step = 4;
    } else {
        return;
    }
    pending_table_choice.reset();
    _show_step();
}

void MassEditorWizard::_on_back() {
    if (_step <= 1) return;
    if (_step == 4 && _use_table == false)
        _step = 2;
    else
        --_step;
    if (_step == 2) pending_table_choice.reset();
    _show_step();
}

void MassEditorWizard::show_step3() {
    auto* column = region_column();
    column->addWidget(heading(region, "Column mapping & defaults"));
    if (!table || table->row_count() == 0) {
        column->addWidget(
            make_label(region, QStringLiteral("Using manual task list \u2014 global defaults from Step 2.")));
        _global_defaults.task_type = "Edit";
        _global_defaults.model = !chosen_global_model.empty() ? chosen_global_model : default_model_choice();
        _global_defaults.apply_method = "inline_doc";
        column->addStretch(1);
        return;
    }
    column->addWidget(
        make_label(region, QStringLiteral("Map spreadsheet columns to task fields. Required: guidance.")));
    if (auto line = mass::page_line(table->row_count(), page)) {
        auto* row = new QHBoxLayout();
        row->addWidget(make_label(region, qs(*line), {.colour = colour(colours::QUIET_TEXT)}));
        row->addStretch(1);
        auto small = accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON_HOVER));
        row->addWidget(make_button(
            region, QStringLiteral("Prev"), colour(colours::NEUTRAL_BUTTON), true,
            [this] {
                if (page == 0) return;
                --page;
                _show_step();
            },
            small));
        row->addWidget(make_button(
            region, QStringLiteral("Next"), colour(colours::NEUTRAL_BUTTON), true,
            [this] {
                if ((page + 1) * mass::PAGE_SIZE >= table->row_count()) return;
                ++page;
                _show_step();
            },
            small));
        column->addLayout(row);
    }
    std::vector<std::string> columns = table->columns;
    std::vector<std::string> with_default = {mass::DEFAULT_MAPPING};
    with_default.insert(with_default.end(), columns.begin(), columns.end());
    for (size_t i = 0; i < std::size(mass::MAPPED_FIELDS); ++i) {
        const auto& [field, label] = mass::MAPPED_FIELDS[i];
        auto* row = new QHBoxLayout();
        auto* name = make_label(region, qs(label));
        name->setFixedWidth(140);
        row->addWidget(name);
        auto* box = combo(region, i == 0 ? columns : with_default, 220, true);
        std::string initial = mass::DEFAULT_MAPPING;
        bool stored = false;
        for (const auto& [f, c] : _column_mapping)
            if (f == field) {
                initial = c;
                stored = true;
            }
        if (!stored && i == 0) initial = columns.empty() ? std::string() : columns.front();
        select_text(box, initial);
        row->addWidget(box);
        row->addStretch(1);
        column->addLayout(row);
        mapping_boxes.push_back(box);
    }
    // The anchor is not mapped: the run takes it from the first anchor column the table has.
    const bool anchored = !mass::anchor_columns(*table).empty();
    column->addWidget(make_label(
        region, qs(mass::anchor_column_line(*table)),
        {.colour = anchored ? QString() : colour(colours::WARNING_TEXT), .plain = true, .wrap = true}));
    column->addWidget(
        make_label(region, QStringLiteral("Global defaults (when column missing):"), {.bold = true}));
    auto add_default = [&](const char* label, const std::vector<std::string>& items,
                           const std::string& initial) {
        auto* row = new QHBoxLayout();
        auto* name = make_label(region, QString::fromUtf8(label));
        name->setFixedWidth(140);
        row->addWidget(name);
        auto* box = combo(region, items, 220);
        select_text(box, initial);
        row->addWidget(box);
        row->addStretch(1);
        column->addLayout(row);
        return box;
    };
    default_type = add_default("Task type", task_names(),
                               _global_defaults.task_type.empty() ? "Edit" : _global_defaults.task_type);
    default_model =
        add_default("Model", model_options(),
                    _global_defaults.model.empty() ? default_model_choice() : _global_defaults.model);
    default_method =
        add_default("Apply method", {std::begin(mass::APPLY_METHODS), std::end(mass::APPLY_METHODS)},
                    _global_defaults.apply_method.empty() ? "inline_doc" : _global_defaults.apply_method);
    column->addStretch(1);
}

void MassEditorWizard::show_step4() {
    auto* column = region_column();
    column->addWidget(heading(region, "Run"));
    column->addWidget(make_label(
        region, QStringLiteral("Click Run to process all tasks. Progress and agent log appear below.")));
    if (const auto notice = anchorless_notice())
        column->addWidget(
            make_label(region, qs(*notice), {.colour = colour(colours::WARNING_TEXT), .wrap = true}));
    progress = new QProgressBar(region);
    progress->setRange(0, 1000);
    progress->setValue(0);
    progress->setTextVisible(false);
    column->addWidget(progress);
    column->addWidget(make_label(region, QStringLiteral("Agent log:")));
    log_area = new QPlainTextEdit(region);
    log_area->setReadOnly(true);
    log_area->setFixedHeight(220);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(9);
    log_area->setFont(mono);
    log_area->setPlainText(QStringLiteral("Agent log will show progress when you run."));
    column->addWidget(log_area);
    column->addStretch(1);
}

void MassEditorWizard::show_step5() {
    auto* column = region_column();
    column->addWidget(heading(region, "Review"));
    if (last_run)
        column->addWidget(make_label(region, qs(last_run->review),
                                     {.colour = colour(end_tint(last_run->end)), .wrap = true}));
    std::string summary = "Edit-type changes: " + std::to_string(_mass_edits) +
                          ". Review and Accept/Reject in the Edits pane (below the document).";
    const bool notes = comment_count > 0 || research_count > 0;
    if (notes)
        summary += "  Critiques: " + std::to_string(comment_count) +
                   ". Research: " + std::to_string(research_count) + " (Comments / Research panes).";
    column->addWidget(make_label(region, qs(summary), {.wrap = true}));
    auto* buttons = new QHBoxLayout();
    buttons->addWidget(make_button(
        region, QStringLiteral("Open Edits pane"), colour(colours::ACTIVE_BUTTON), true,
        [this] { _open_edits_pane(); }, accent_look()));
    if (notes) {
        auto open_pane = [this](LiveWriterWindow::Action action, const char* flag) {
            if (!writer || writer->settings().flag(flag)) return;
            if (auto* button = writer->action_button(action); button && button->isEnabled()) button->click();
        };
        buttons->addWidget(make_button(
            region, QStringLiteral("Open Comments pane"), colour(colours::NEUTRAL_BUTTON), true,
            [open_pane] { open_pane(LiveWriterWindow::Action::Comments, "critique_pane_visible"); },
            accent_look()));
        buttons->addWidget(make_button(
            region, QStringLiteral("Open Research pane"), colour(colours::NEUTRAL_BUTTON), true,
            [open_pane] { open_pane(LiveWriterWindow::Action::Research, "research_pane_visible"); },
            accent_look()));
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    if (!_agent_log_lines.empty()) {
        column->addWidget(make_label(region, QStringLiteral("Last run \u2014 Agent log:")));
        auto* last = new QPlainTextEdit(region);
        last->setReadOnly(true);
        last->setFixedHeight(100);
        const size_t from = _agent_log_lines.size() > 50 ? _agent_log_lines.size() - 50 : 0;
        std::vector<std::string> tail(_agent_log_lines.begin() + static_cast<long>(from),
                                      _agent_log_lines.end());
        last->setPlainText(qs(support::text::join(tail, "\n")));
        column->addWidget(last);
    }
    column->addWidget(make_label(
        region,
        QStringLiteral("Use the Edits pane (Ctrl+Shift+E) to Accept or Reject each document change.")));
    column->addStretch(1);
}

void MassEditorWizard::_open_edits_pane() {
    if (!writer) return;
    if (!writer->edits_pane_visible()) writer->edits().toggle();
    writer->_refresh_edits_pane();
}

// ---- the run ----------------------------------------------------------------------------------

void MassEditorWizard::append_agent_log(const std::string& line) {
    _agent_log_lines.push_back(line);
    if (!log_area) return;
    log_area->appendPlainText(qs(line));
    log_area->verticalScrollBar()->setValue(log_area->verticalScrollBar()->maximum());
}

void MassEditorWizard::_on_run() {
    if (running || !writer) return;
    running = true;
    _mass_edits = comment_count = research_count = 0;
    last_run.reset();
    _agent_log_lines.clear();
    btn_next->setEnabled(false);
    if (progress) {
        progress->setPalette(QPalette());
        progress->setValue(0);
    }
    if (log_area) log_area->setPlainText(QStringLiteral("Running..."));

    const std::string snapshot = writer->text();
    const std::string global = !chosen_global_model.empty() ? chosen_global_model : std::string();
    const bool from_table = _use_table.value_or(false) && table && table->row_count() > 0;
    auto source_table = table;
    const auto mapping = _column_mapping;
    const auto defaults = _global_defaults;
    const auto manual = _manual_tasks;
    const core::writer::TaskMap templates = writer->templates();
    auto hub = core.hub();
    std::shared_ptr<const orvex::ModelRouter> router = hub ? hub->router.current() : nullptr;
    const UiHandle to_writer(writer.data());
    const QPointer<MassEditorWizard> wizard(this);
    const QPointer<LiveWriterWindow> target(writer);
    support::TaskService& tasks = core.tasks();

    auto log = [to_writer, wizard](const std::string& line) {
        to_writer.post([wizard, line] {
            if (wizard) wizard->append_agent_log(line);
        });
    };
    const support::TaskId started = tasks.start("Mass Editor run", [=,
                                                                    &tasks](support::TaskContext& context) {
        mass::RunResult result;
        try {
            std::vector<mass::MassEditTask> list;
            if (from_table) {
                auto made = mass::tasks_from_table(*source_table, mapping, defaults, model_options());
                if (made.error) log(*made.error);
                list = std::move(made.tasks);
                if (made.error) list.clear();
                if (!made.error && list.empty()) log("No tasks to run.");
            } else {
                list = mass::tasks_from_manual(manual, global, model_options());
                if (list.empty()) log("No tasks to run.");
            }
            if (!list.empty()) {
                if (!router) throw std::runtime_error("no model router");
                mass::RunHooks hooks;
                hooks.log = log;
                hooks.progress = [to_writer, wizard](size_t done, size_t total) {
                    to_writer.post([wizard, done, total] {
                        if (wizard && wizard->progress)
                            wizard->progress->setValue(
                                static_cast<int>(done * 1000 / std::max<size_t>(1, total)));
                    });
                };
                hooks.file_note = [to_writer, target](core::writer::NoteKind kind, const std::string& action,
                                                      const std::string& passage, const std::string& start,
                                                      const std::string& end, const std::string& reply) {
                    to_writer.post([target, kind, action, passage, start, end, reply] {
                        if (!target) return;
                        if (kind == core::writer::NoteKind::Research)
                            target->_add_research_result(action, passage, start, end, reply);
                        else
                            target->_add_critique_feedback(action, passage, start, end, reply);
                    });
                };
                hooks.stop = &context.cancel_flag();
                result = mass::run_mass_tasks(list, snapshot, *router, templates, hooks);
            }
        } catch (const std::exception& e) {
            log(std::string("Error: ") + e.what());
        }
        if (result.stopped || context.cancelled()) return;
        to_writer.post([wizard, target, result, &tasks] {
            // A writer on its way out keeps the text the user left it with.
            if (!target || target->closing() || tasks.closing()) return;
            auto log_line = [wizard](const std::string& line) {
                if (wizard) wizard->append_agent_log(line);
            };
            const size_t applied = apply_pending_edits(*target, result.batch, log_line);
            if (!wizard) return;
            wizard->_mass_edits = applied;
            wizard->run_finished(result, false);
        });
    });
    run_task = started;
    if (started == 0) {
        running = false;
        btn_next->setEnabled(true);
    }
}

void MassEditorWizard::run_finished(const mass::RunResult& result, bool) {
    comment_count = result.comments;
    research_count = result.research;
    running = false;
    run_task = 0;
    last_run = mass::summarize_run(result, _mass_edits);
    if (_step == 4) {
        btn_next->setEnabled(true);
        btn_next->setText(QStringLiteral("Next: Review"));
        if (progress) {
            progress->setValue(1000);
            paint_bar(progress, last_run->end);
        }
    }
    for (const std::string& line : last_run->lines) append_agent_log(line);
    save_state();
}

std::optional<std::string> MassEditorWizard::anchorless_notice() const {
    if (_use_table.value_or(false) && table && table->row_count() > 0) {
        const auto made = mass::tasks_from_table(*table, _column_mapping, _global_defaults, model_options());
        if (made.error) return std::nullopt;
        return mass::anchorless_notice(made.tasks, true);
    }
    return mass::anchorless_notice(
        mass::tasks_from_manual(_manual_tasks, chosen_global_model, model_options()), false);
}

void MassEditorWizard::save_state() {
    mass::MassEditorSetup setup;
    setup.file_key = key;
    setup.table_datasource_key = table_key;
    setup.use_table = _use_table.value_or(true);
    setup.column_mapping = _column_mapping;
    setup.global_defaults = _global_defaults;
    if (!setup.use_table) {
        if (!_manual_task_widgets.empty()) _gather_manual_tasks();
        setup.manual_tasks = _manual_tasks;
    }
    mass::MassEditorState state(mass::MassEditorState::default_path());
    if (!state.store(setup)) support::log_line("[Mass Editor] Could not save the setup file.");
}

}  // namespace ui
