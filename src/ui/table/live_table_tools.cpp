/*
 * Connects the Live Table's recode, AI helper and AI merge tools to the dialogs behind them. Each
 * opener gathers what its dialog needs from the window, such as the table, entry key and analyst,
 * and leaves the dialog in `last_dialog`. Results come back through callbacks that hold the window
 * in a QPointer, so a result arriving after the window is gone is dropped.
 */
#include "ui/table/live_table_tools.h"

#include "core/app/app_core.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/data/table_processor.h"
#include "ui/table/ai_helper_dialog.h"
#include "ui/table/recode_openers.h"

#include <QPointer>

namespace ui {

namespace {

// The table as the window shows it; before its first load ends, the reading
// of the working copy that the load will show.
orvex::Table table_now(const LiveTableWindow& window) {
    // Returned by value, so a dialog works on its own copy and changes reach the window only
    // through a callback.
    if (window.loaded() && window.table()) return *window.table();
    return orvex::TableProcessor::_content_to_df(window.working_content());
}

std::function<void(orvex::Table)> recode_apply(LiveTableWindow& window) {
    return [self = QPointer<LiveTableWindow>(&window)](orvex::Table table) {
        if (self) self->_apply_table(std::move(table));
    };
}

std::function<void(const std::string&)> status_line(LiveTableWindow& window) {
    return [self = QPointer<LiveTableWindow>(&window)](const std::string& text) {
        if (self) self->_set_status(text);
    };
}

void open_numerical(LiveTableWindow& window) {
    window.last_dialog =
        open_numerical_recode(&window, window.app_core(), window.file_key(), table_now(window),
                              recode_apply(window), window.analyst(), status_line(window));
}

void open_text(LiveTableWindow& window) {
    window.last_dialog = open_text_recode(&window, window.app_core(), window.file_key(), table_now(window),
                                          recode_apply(window), window.analyst(), status_line(window));
}

void open_helper(LiveTableWindow& window) {
    // The model name and the table are fixed when the helper opens; the merge below asks for both
    // through functions instead.
    std::optional<std::string> model;
    if (window.analyst()) model = window.analyst()->model_name();
    auto* helper = new AIHelperDialog(
        &window, table_now(window),
        [self = QPointer<LiveTableWindow>(&window)](const orvex::Table& result) {
            if (self) self->_apply_df(result);
        },
        window.brain(), std::move(model), window.file_key(), window.app_core().tasks());
    helper->set_prompter(window.app_core().prompter());
    window.last_dialog = helper;
}

void open_merge(LiveTableWindow& window) {
    QPointer<LiveTableWindow> self(&window);
    AiMergeContext context;
    context.file_key = window.file_key();
    // Called later, when the window may be gone; the merge then gets an empty table.
    context.current_table = [self] { return self ? table_now(*self) : orvex::Table(); };
    context.brain = window.brain();
    context.analyst_model = [self]() -> std::optional<std::string> {
        if (!self || !self->analyst()) return std::nullopt;
        return self->analyst()->model_name();
    };
    // Kept as a plain pointer, so the task service has to outlive the dialog.
    context.tasks = &window.app_core().tasks();
    context.prompter = window.app_core().prompter();
    context.set_status = [self](const std::string& text, bool error) {
        if (self) self->_set_status(text, error);
    };
    // The cabinet window redraws on the cabinet's own change signal.
    context.on_merged = [self](const std::string& key) {
        // `open_entry` may be unset, so it is tested as well as the window.
        if (self && self->open_entry) self->open_entry(key);
    };
    // Without a dialog, `last_dialog` keeps its earlier value.
    if (AiMergeDialog* dialog = _open_ai_merge(&window, std::move(context))) window.last_dialog = dialog;
}

}  // namespace

LiveTableTools standard_live_table_tools() {
    LiveTableTools tools;
    tools.text_recode = open_text;
    tools.numerical_recode = open_numerical;
    tools.ai_helper = open_helper;
    tools.ai_merge = open_merge;
    return tools;
}

}  // namespace ui
