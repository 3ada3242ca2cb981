/*
 * Builds the manager-mode panel of a worker settings window and keeps its source blocks, target
 * lists and sub-agent estimate in step with the user's choices. The panel opens on the node's
 * batch config; edits stay in the widgets, and nothing here writes to the node. A change of mode
 * runs the longest chain: value field, target lists, "Skip Header?" and then a new estimate, while
 * a change of strategy or target runs the part that concerns its own block. Counting and pattern
 * suggestion run as tasks on copied inputs and post their results back to the window, where late
 * ones are dropped once it is closing.
 */
#include "ui/worker/ui_worker_config.h"

#include "core/app/app_core.h"
#include "core/run/execution_core.h"
#include "core/run/fan_out.h"
#include "core/settings/config.h"
#include "core/worker/spell_checker.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/chunkers.h"
#include "orvex_engine/data/fan_out_modes.h"
#include "orvex_engine/data/spell_check_learner.h"
#include "support/log.h"
#include "ui/kit/buttons.h"
#include "ui/kit/geometry_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/ui_thread.h"
#include "ui/kit/window_placement.h"
#include "ui/worker/worker_config_parts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ui {

using namespace worker_config;

namespace {

const char* const MANAGER_FILL = colours::MANAGER_FILL;
const char* const MANAGER_BORDER = colours::MANAGER_BORDER;

}  // namespace

// Initial values go into the widgets before their signals are connected, because the handlers
// touch widgets built further down. The target lists are still empty on return;
// _refresh_target_list fills them, and does so only while the manager switch is on.
QFrame* WorkerConfigWindow::_build_fan_out_panel(QWidget* parent, const core::NodeData& data) {
    const core::BatchConfig batch = data.batch_config(core::BatchConfig::panel_defaults());
    auto* frame = new QFrame(parent);
    frame->setObjectName(QStringLiteral("manager_frame"));
    frame->setStyleSheet(
        QStringLiteral("QFrame#manager_frame { background-color: %1; border: 1px solid %2; }")
            .arg(QLatin1String(MANAGER_FILL), QLatin1String(MANAGER_BORDER)));
    auto* col = new QVBoxLayout(frame);
    col->setContentsMargins(8, 6, 8, 6);
    manager_switch = new QCheckBox(QStringLiteral("MANAGER MODE (Fan-Out Strategy)"), frame);
    // Set before the connection below: for an enabled node, toggled would otherwise run
    // toggle_batch_ui while manager_body is still null.
    manager_switch->setChecked(batch.enabled);
    bind_tooltip(manager_switch,
                 QStringLiteral("Split work across multiple sub-agents. Choose a Fan-Out Mode (e.g. Rows, "
                                "Percentage, Combinatorial) and configure the data source and chunk size."));
    connect(manager_switch, &QCheckBox::toggled, this, [this] { toggle_batch_ui(); });
    col->addWidget(manager_switch);

    manager_body = new QWidget(frame);
    auto* body = new QVBoxLayout(manager_body);
    body->setContentsMargins(0, 0, 0, 0);
    auto* mode_row = new QHBoxLayout();
    mode_row->addWidget(make_label(manager_body, QStringLiteral("Fan-Out Mode:"), pane_heading()));
    fan_out_mode = new QComboBox(manager_body);
    fan_out_mode->setFixedWidth(200);
    // Filled before the signal is connected, since update_batch_placeholder uses std_ui.row and
    // combo_area, which do not exist yet.
    fill_choices(fan_out_mode, core::FanOutStrategy::node_labels(), batch.strategy);
    bind_tooltip(fan_out_mode, qs(orvex::fan_out_modes_tip()));
    connect(fan_out_mode, &QComboBox::currentTextChanged, this,
            [this](const QString& choice) { update_batch_placeholder(choice); });
    mode_row->addWidget(fan_out_mode);
    mode_row->addStretch(1);
    body->addLayout(mode_row);

    // The main block has no strategy list of its own, so the Fan-Out Mode serves as its strategy.
    const core::FanOutSource main{batch.target_source, batch.strategy, batch.threshold, batch.skip_header};
    _build_source_ui(manager_body, body, QStringLiteral("Source:"), std_ui, main, false);
    combo_area = new QWidget(manager_body);
    auto* combo = new QVBoxLayout(combo_area);
    combo->setContentsMargins(0, 0, 0, 0);
    _build_source_ui(combo_area, combo, QStringLiteral("Source A:"), combo_a, batch.combo_a, true);
    combo->addWidget(separator_line(combo_area));
    _build_source_ui(combo_area, combo, QStringLiteral("Source B:"), combo_b, batch.combo_b, true);
    body->addWidget(combo_area);

    auto* foot = new QHBoxLayout();
    auto* group_label = new QLabel(QStringLiteral("Group Size:"), manager_body);
    bind_tooltip(group_label,
                 QStringLiteral("Number of chunks to combine into one sub-agent task (e.g. 2 = each "
                                "agent gets 2 chunks)."));
    foot->addWidget(group_label);
    group_size_entry = new QLineEdit(QString::number(batch.grouping_factor), manager_body);
    group_size_entry->setFixedWidth(50);
    // textEdited fires for typing and not for setText; the debounced call spares a count for each
    // digit.
    connect(group_size_entry, &QLineEdit::textEdited, this, [this] { calculate_est_agents(true); });
    foot->addWidget(group_size_entry);
    sequential_check = new QCheckBox(QStringLiteral("\U0001F517 Sequential Context"), manager_body);
    sequential_check->setChecked(batch.creative_mode);
    bind_tooltip(sequential_check,
                 QStringLiteral("When grouping chunks, pass previous chunks as context so each "
                                "sub-agent sees prior results."));
    foot->addWidget(sequential_check);
    foot->addStretch(1);
    // The figures on a line of their own, so that the hint is never cut.
    auto* figures = new QHBoxLayout();
    estimate_label = new QLabel(QString::fromLatin1(core::ESTIMATE_START_TEXT), manager_body);
    estimate_label->setStyleSheet(text_colour_style(QString::fromLatin1(colours::MUTED_TEXT)));
    figures->addWidget(estimate_label);
    figures->addSpacing(12);
    runtime_hint = new QLabel(qs(core::runtime_hint(data.manager_estimates())), manager_body);
    runtime_hint->setStyleSheet(text_colour_style(QString::fromLatin1(colours::STATUS_TEXT)));
    bind_tooltip(runtime_hint,
                 QStringLiteral("From last run. Per agent = average time per sub-agent; Total = sum "
                                "of all sub-agent runtimes. Run a test to populate."));
    figures->addWidget(runtime_hint);
    figures->addStretch(1);
    auto* max_label = new QLabel(QStringLiteral("Test Agents Max:"), manager_body);
    bind_tooltip(
        max_label,
        QStringLiteral("Maximum number of sub-agents to run when using Test Run (limits cost and time)."));
    foot->addWidget(max_label);
    // Neither this limit nor the sequential box is part of the estimate request, so changing them
    // starts no count.
    max_agents_entry = new QLineEdit(QString::number(data.max_agents_for_test()), manager_body);
    max_agents_entry->setFixedWidth(60);
    foot->addWidget(max_agents_entry);
    body->addLayout(foot);
    body->addLayout(figures);
    col->addWidget(manager_body);
    // Sets the opening visibility directly instead of calling toggle_batch_ui, which would also
    // refresh the targets and start an estimate during construction. The rule must match
    // update_batch_placeholder: either the main row or the two-source area is shown, never both.
    manager_body->setVisible(batch.enabled);
    const bool combinatorial = core::shows_two_sources(batch.strategy);
    combo_area->setVisible(combinatorial);
    std_ui.row->setVisible(!combinatorial);
    return frame;
}

void WorkerConfigWindow::_build_source_ui(QWidget* parent, QVBoxLayout* layout, const QString& label_text,
                                          SourceBlockUi& block, const core::FanOutSource& values,
                                          bool include_strategy) {
    // The lambdas below keep a reference to the block, so it must live as long as the window. The
    // callers pass std_ui, combo_a and combo_b, which are members of it.
    block.row = new QWidget(parent);
    auto* row = new QHBoxLayout(block.row);
    row->setContentsMargins(0, 0, 0, 0);
    block.label = new QLabel(label_text, block.row);
    block.label->setFixedWidth(70);
    row->addWidget(block.label);
    block.target = values.target;
    block.stored = values;
    // Recording the stored split here makes follow_split leave the saved "Skip Header?" alone
    // until the strategy or target differs from what the block opened with.
    block.split_strategy = values.strategy;
    block.split_target = values.target;
    block.target_list = new QComboBox(block.row);
    block.target_list->setFixedWidth(180);
    // activated fires when the user picks an entry, not when code refills the list, so
    // _set_valid_target can rebuild the list without running this handler.
    connect(block.target_list, &QComboBox::activated, this, [this, &block](int index) {
        block.target = str(block.target_list->itemText(index));
        follow_split(block);
        calculate_est_agents();
    });
    row->addWidget(block.target_list);
    if (include_strategy) {
        // Stays null for the main block; block_strategy relies on that to tell the two kinds of
        // block apart.
        block.strategy_list = new QComboBox(block.row);
        block.strategy_list->setFixedWidth(130);
        // Must come before the connection: _on_sub_strategy_change writes to the value field and
        // the buttons, which are created further down.
        fill_choices(block.strategy_list, core::FanOutStrategy::source_labels(), values.strategy);
        connect(block.strategy_list, &QComboBox::currentTextChanged, this,
                [this, &block] { _on_sub_strategy_change(block); });
        row->addWidget(block.strategy_list);
    }
    block.value_label = new QLabel(QStringLiteral("Val:"), block.row);
    block.value_label->setFixedWidth(60);
    row->addWidget(block.value_label);
    block.value = new QLineEdit(qs(values.threshold), block.row);
    block.value->setFixedWidth(120);
    // Code that fills this field with setText does not trigger this, so it has to ask for the
    // estimate itself.
    connect(block.value, &QLineEdit::textEdited, this, [this] { calculate_est_agents(true); });
    row->addWidget(block.value);
    block.skip_header = new QCheckBox(QStringLiteral("Skip Header?"), block.row);
    block.skip_header->setFixedWidth(100);
    block.skip_header->setChecked(values.skip_header);
    bind_tooltip(block.skip_header,
                 QStringLiteral("For table/data sources: skip the first row (header) when "
                                "splitting into chunks so only data rows are sent to sub-agents."));
    // The estimate counts what the run sends, with or without the header.
    connect(block.skip_header, &QCheckBox::toggled, this, [this] { calculate_est_agents(); });
    row->addWidget(block.skip_header);
    // At least 60 pixels wide; the emoji and the word would not fit in exactly 60.
    block.regex_button =
        make_button(block.row, QStringLiteral("\u2728 Regex"), QString::fromLatin1(colours::AI_BUTTON), true,
                    {}, accent_look(QString::fromLatin1(colours::AI_BUTTON)));
    block.regex_button->setMinimumWidth(60);
    connect(block.regex_button, &QPushButton::clicked, this, [this, &block] { ai_suggest_regex(block); });
    row->addWidget(block.regex_button);
    block.detect_button =
        make_button(block.row, QStringLiteral("\U0001F50D Detect"), QString::fromLatin1(colours::FILE_BUTTON),
                    true, {}, accent_look(QString::fromLatin1(colours::FILE_BUTTON)));
    block.detect_button->setMinimumWidth(60);
    connect(block.detect_button, &QPushButton::clicked, this, [this, &block] { auto_detect_headers(block); });
    row->addWidget(block.detect_button);
    row->addStretch(1);
    layout->addWidget(block.row);
    // Comes last because it needs the value field, the check box and both buttons. When the
    // strategy has a fixed value, that value replaces the stored threshold in the field.
    _update_source_ui_state(block, values.strategy);
}

// ---- fan-out panel ----------------------------------------------------------------------------

void WorkerConfigWindow::_update_source_ui_state(SourceBlockUi& block, const std::string& strategy) {
    const core::StrategyUi look = core::strategy_ui(strategy);
    // Unlocks the field first, since the previous strategy may have locked it.
    block.value->setEnabled(true);
    block.skip_header->setVisible(false);
    block.regex_button->setVisible(false);
    block.detect_button->setVisible(false);
    block.value_label->setText(qs(look.value_label));
    // A fixed value is written into the field and locked there, so estimate_request reads it like
    // typed text. The text stays when a later strategy has no fixed value, and can then be edited.
    if (look.fixed_value) {
        block.value->setText(qs(*look.fixed_value));
        block.value->setEnabled(false);
    }
    block.skip_header->setVisible(look.skip_header);
    block.regex_button->setVisible(look.pattern_buttons);
    block.detect_button->setVisible(look.pattern_buttons);
}

// The look is updated first so that a fixed value is already in the field, then the header box is
// settled, and the estimate reads both. If follow_split flips the box, its toggled signal starts a
// count too; the call here comes later and supersedes it.
void WorkerConfigWindow::_on_sub_strategy_change(SourceBlockUi& block) {
    _update_source_ui_state(block, str(block.strategy_list->currentText()));
    follow_split(block);
    calculate_est_agents();
}

std::string WorkerConfigWindow::block_strategy(const SourceBlockUi& block) const {
    return str((block.strategy_list ? block.strategy_list : fan_out_mode)->currentText());
}

void WorkerConfigWindow::follow_split(SourceBlockUi& block) {
    const std::string strategy = block_strategy(block);
    // An unchanged split returns here, which is what keeps a user's click on the box through list
    // refreshes that end on the same target.
    if (core::same_split(strategy, block.target, block.split_strategy, block.split_target)) return;
    block.split_strategy = strategy;
    block.split_target = block.target;
    // The start value depends on what the block opened with, the new split, and whether the
    // target's cabinet entry holds a table.
    block.skip_header->setChecked(core::skip_header_start(
        block.stored, strategy, block.target, orvex::holds_table(core.cabinet().shared(block.target))));
}

// Switching off just hides the body, and the fields keep their values. Switching on goes through
// the mode handler because _refresh_target_list does nothing while the switch is off, so the lists
// may lag behind the prompt.
void WorkerConfigWindow::toggle_batch_ui() {
    if (closing()) return;
    const bool on = manager_switch->isChecked();
    manager_body->setVisible(on);
    if (on) update_batch_placeholder(fan_out_mode->currentText());
}

void WorkerConfigWindow::update_batch_placeholder(const QString& choice) {
    if (closing()) return;
    if (core::shows_two_sources(str(choice))) {
        // Blocks a and b need no new look here: theirs follows their own strategy lists, not the
        // mode.
        std_ui.row->setVisible(false);
        combo_area->setVisible(true);
    } else {
        combo_area->setVisible(false);
        std_ui.row->setVisible(true);
        _update_source_ui_state(std_ui, str(choice));
    }
    _refresh_target_list();
    // Covers the case where _refresh_target_list returned early because the switch is off.
    // Otherwise that call has just started a count, and this newer one supersedes it.
    calculate_est_agents();
}

void WorkerConfigWindow::_set_valid_target(SourceBlockUi& block, const std::vector<std::string>& options) {
    // The target is settled before the list is filled with it as the choice. It may have changed
    // in the process, so follow_split runs afterwards.
    block.target = core::valid_target(block.target, options);
    fill_choices(block.target_list, options, block.target);
    follow_split(block);
}

void WorkerConfigWindow::_refresh_target_list() {
    if (closing() || !manager_switch->isChecked()) return;
    const orvex::FileCabinet& cabinet = core.cabinet();
    const std::vector<std::string> files = core::plain_file_targets(
        prompt_text(), [&](const std::string& key) { return cabinet.contains(key); });
    if (core::targets_upstream_nodes(str(fan_out_mode->currentText()))) {
        std::map<core::NodeId, std::string> titles;
        std::vector<core::ConnectionRecord> edges;
        // Copies titles and edges out of the graph, so json_targets works on them after the read
        // has ended and no reference outlives the callback.
        core.graph().read([&](const std::vector<core::NodeRecord>& nodes,
                              const std::vector<core::ConnectionRecord>& connections) {
            for (const core::NodeRecord& n : nodes) titles.emplace(n.id(), n.title());
            edges = connections;
        });
        // These modes offer upstream nodes as targets to the main block alone; blocks a and b keep
        // the targets they had.
        _set_valid_target(std_ui, core::json_targets(node, titles, edges));
    } else {
        // Hidden blocks get the new list as well, because estimate_request reads all three blocks
        // whatever the mode.
        for (SourceBlockUi* block : {&std_ui, &combo_a, &combo_b}) _set_valid_target(*block, files);
    }
    calculate_est_agents();
}

// Takes a snapshot of the widgets as plain values, so it must run on the window thread. The values
// and the group size stay as typed text; the group size is parsed later, inside the task.
core::EstimateRequest WorkerConfigWindow::estimate_request() const {
    core::EstimateRequest request;
    const std::string mode = str(fan_out_mode->currentText());
    request.combinatorial = core::shows_two_sources(mode);
    auto count = [this](const SourceBlockUi& block) {
        return core::SourceCount{block_strategy(block), block.target, str(block.value->text()),
                                 block.skip_header->isChecked()};
    };
    request.main = count(std_ui);
    request.a = count(combo_a);
    request.b = count(combo_b);
    request.group_size = str(group_size_entry->text());
    return request;
}

void WorkerConfigWindow::calculate_est_agents(bool debounced) {
    if (closing()) return;
    if (debounced) {
        // Each call restarts the wait. With keys at 0, 100 and 200 ms, the timer runs out at 500
        // ms, which is 300 ms after the last key.
        estimate_timer->start(ESTIMATE_DEBOUNCE_MS);
        return;
    }
    // Cancels a pending debounced request, since the count started now already reads the latest
    // text.
    estimate_timer->stop();
    _start_estimate();
}

// Counting reads the whole target entry (a table of many megabytes, maybe),
// so it runs on a task; only the newest request's answer is shown.
void WorkerConfigWindow::_start_estimate() {
    if (closing()) return;
    // With requests 4 and 5 under way the current number is 5: if 4 answers last, 4 != 5 and its
    // text is dropped.
    const std::uint64_t sequence = ++estimate_sequence;
    const UiHandle here(this);
    // The captures are made now, on the window thread: estimate_request() reads the widgets here,
    // and the cabinet and cache are held by shared pointers, so the counting itself never touches
    // the window.
    core.tasks().start_for_result<std::string>(
        "Estimate agents",
        [cabinet = core.workspace().shared_cabinet(), cache = estimate_cache,
         request = estimate_request()](support::TaskContext&) {
            const long long raw = core::raw_estimate(*cabinet, request, cache.get());
            return core::estimate_text(raw, core::group_size_of(request.group_size));
        },
        [here, this, sequence](std::string text) {
            here.post([this, sequence, text = std::move(text)] {
                // Raised before the check, so estimates_finished() counts superseded answers too.
                ++estimates_done;
                if (closing() || sequence != estimate_sequence) return;
                estimate_label->setText(qs(text));
            });
        });
}

void WorkerConfigWindow::_refresh_manager_runtime_hint() {
    if (closing()) return;
    const auto record = core.graph().node(node);
    // If the node is no longer in the graph, the old hint stays.
    if (record) runtime_hint->setText(qs(core::runtime_hint(record->data().manager_estimates())));
}

// Gives up silently when the target has no cabinet entry, the question is cancelled or the answer
// is empty. The question is asked on the window thread; the analyst then works in a task, and its
// pattern replaces the text of the block's value field.
void WorkerConfigWindow::ai_suggest_regex(SourceBlockUi& block) {
    const std::optional<std::string> content = core.cabinet().get(block.target);
    if (!content) return;
    const std::string sample = core::regex_sample(*content);
    std::optional<std::string> intent;
    if (hooks.ask_text) {
        intent = hooks.ask_text("AI Regex", "Describe the header format:");
    } else {
        bool ok = false;
        const QString answer = QInputDialog::getText(this, QStringLiteral("AI Regex"),
                                                     QStringLiteral("Describe the header format:"),
                                                     QLineEdit::Normal, QString(), &ok);
        if (ok) intent = str(answer);
    }
    if (!intent || intent->empty()) return;
    const UiHandle here(this);
    QLineEdit* field = block.value;
    // The task holds its own shared pointer to the analyst and copies of the sample and intent, so
    // it does not depend on the window's members while it runs.
    core.tasks().start_for_result<std::string>(
        "Suggest pattern",
        [analyst = analyst, sample, intent = *intent](support::TaskContext&) {
            return analyst->suggest_regex(sample, intent);
        },
        [here, this, field](std::string pattern) {
            here.post([this, field, pattern = std::move(pattern)] {
                if (closing()) return;
                field->setText(qs(pattern));
                // setText does not emit textEdited, so the estimate must be requested here. The
                // pattern arrives in one piece, so no debounce is needed.
                calculate_est_agents();
            });
        });
}

// Looks for header patterns in the block's target and offers them in a window of buttons. With no
// target content or no candidates, it adds a message at the end of the instruction text instead
// and opens no window.
void WorkerConfigWindow::auto_detect_headers(SourceBlockUi& block) {
    auto append = [this](const char* message) {
        // A separate cursor inserts at the end without replacing what the user has selected in the
        // editor.
        QTextCursor cursor(prompt_editor->document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertText(QString::fromLatin1(message));
    };
    const std::optional<std::string> content = core.cabinet().get(block.target);
    if (!content) {
        append(core::HEADER_NO_TARGET);
        return;
    }
    const std::vector<core::HeaderCandidate> candidates = core::header_candidates(*content);
    if (candidates.empty()) {
        append(core::HEADER_NONE_FOUND);
        return;
    }
    auto* chooser = new OrvexWindow(this, 400, 600, QStringLiteral("Detected Patterns"));
    chooser->setWindowFlag(Qt::WindowStaysOnTopHint, true);
    // The QPointer turns null by itself when the chooser is deleted, so nothing has to reset it.
    patterns_window = chooser;
    auto* col = new QVBoxLayout(chooser);
    col->addWidget(make_label(chooser, QStringLiteral("Select a Pattern to Use"),
                              pane_heading(QString::fromLatin1(colours::PLAIN_TEXT), 14)));
    auto* scroll = new QScrollArea(chooser);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    auto* buttons = new QVBoxLayout(list);
    QLineEdit* field = block.value;
    for (const core::HeaderCandidate& candidate : candidates) {
        auto* button = new QPushButton(button_label(core::candidate_label(candidate)), list);
        button->setStyleSheet(
            QStringLiteral("QPushButton { background-color: %1; text-align: left; padding: 4px; }")
                .arg(QLatin1String(colours::NEUTRAL_BUTTON)));
        // The chooser can be captured as a plain pointer because the button sits inside it and
        // cannot be clicked after it is gone. The candidate's text is copied, as the candidates
        // vector ends with this call.
        connect(button, &QPushButton::clicked, this, [this, chooser, field, text = candidate.text] {
            field->setText(qs(core::pattern_for_candidate(text)));
            calculate_est_agents();
            chooser->close_animate();
        });
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    scroll->setWidget(list);
    col->addWidget(scroll, 1);
}

}  // namespace ui
