/*
 * Keeps the run list, the node list and the entry's text in step with the job history without ever
 * waiting for its lock. auto_refresh decides whether anything moved, and refresh_ui copies what it
 * needs under a try-lock, releases it and only then touches widgets. Selections are kept as ids
 * and looked up again on each redraw, so a deleted run or node simply stops being found. Buttons
 * are kept by id and reused, and curr_node_data is the copy of the entry that the text view is
 * built from.
 */
#include "ui/monitor/job_monitor_window.h"

#include "core/cabinet/import_pipeline.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/rich_clipboard.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/monitor/job_monitor_parts.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <mutex>
#include <unordered_set>

namespace ui {

namespace {

// Puts the widgets in this order before the column's closing stretch.
void reorder(QVBoxLayout* column, const std::vector<QWidget*>& widgets) {
    // Taking the widgets out first leaves the closing stretch as what follows, so three widgets
    // put back at 0, 1 and 2 have it at 3. removeWidget only detaches a widget from the layout; it
    // does not delete it.
    for (QWidget* w : widgets) column->removeWidget(w);
    for (size_t i = 0; i < widgets.size(); ++i) column->insertWidget(static_cast<int>(i), widgets[i]);
}

// A list button takes a new text or colour only when it differs from what it shows.
void restyle(QPushButton* button, std::string& shown_text, std::string& shown_colour, const std::string& text,
             const std::string& colour) {
    // The last text and colour are remembered by the caller, because setting a style sheet makes
    // Qt work out the button's style again even when nothing changed.
    if (shown_text != text) {
        shown_text = text;
        button->setText(button_label(text));
    }
    if (shown_colour != colour) {
        shown_colour = colour;
        button->setStyleSheet(main_window_button_style(qs(colour)));
    }
}

// After a redraw of a list: the entries no longer listed go, and the widgets
// of the listed ones take the list's order when it changed.
template <class Entries, class WidgetOf>
void settle(Entries& entries, std::vector<std::string>& shown, std::vector<std::string> order,
            const std::vector<QWidget*>& widgets, QVBoxLayout* column, WidgetOf widget_of) {
    const std::unordered_set<std::string> listed(order.begin(), order.end());
    for (auto it = entries.begin(); it != entries.end();) {
        if (listed.count(it->first)) {
            ++it;
            continue;
        }
        // Deleting a widget also takes it out of its layout, and erase gives the next valid
        // iterator.
        delete widget_of(it->second);
        it = entries.erase(it);
    }
    // An unchanged order means no widget has to move. With a, b, c shown and a, c now listed, b is
    // deleted above and a and c are laid out again. A new entry always changes the order, which is
    // how its widget first enters the column.
    if (order == shown) return;
    reorder(column, widgets);
    shown = std::move(order);
}

}  // namespace

// ---- redraw -------------------------------------------------------------------------------

void JobMonitorWindow::show_history_notice() {
    const std::optional<core::UnreadableHistory> file = history.unreadable_file();
    const QString said = file ? QString::fromStdString(core::unreadable_history_text(*file)) : QString();
    if (history_notice->text() != said) history_notice->setText(said);
    history_notice->setVisible(file.has_value());
}

void JobMonitorWindow::auto_refresh() {
    // A hidden window does no work and leaves the changed flag set, so the first tick after it is
    // shown catches up.
    if (!isVisible()) return;
    // A save moves an unreadable file aside without a change of the runs.
    show_history_notice();
    std::unique_lock<core::HistoryMutex> lock(history.mutex(), std::try_to_lock);
    if (!lock.owns_lock()) {
        // Makes the next tick redraw even if the run's status has not moved by then.
        changed->store(true);
        return;  // the next tick tries again
    }
    const core::RunRecord* current = history.current_run();
    // The record belongs to the history, so its status is copied before the lock is released and
    // the pointer is not used after that.
    const std::optional<std::string> status = current ? std::optional(current->status) : std::nullopt;
    lock.unlock();
    const bool moved = status != last_run_status;
    // The flag is cleared before the history is read, so a change arriving during the redraw sets
    // it again and is picked up next time. If the redraw could not get the lock, last_run_status
    // keeps its old value and the move is still seen on the next tick.
    if (changed->exchange(false, std::memory_order_acq_rel) || moved) {
        if (!refresh_ui()) return;
    }
    last_run_status = status;
    // With no current run the status is empty, which never equals the running status, so the
    // button is disabled.
    stop_button->setEnabled(status == std::string(core::RUN_RUNNING));
}

// Returns false only when the history was locked and nothing was redrawn. The local structs hold
// copies, so the widget work further down needs no lock.
bool JobMonitorWindow::refresh_ui() {
    struct Listed {
        std::string id;
        std::string text;
        std::string colour;
    };
    struct Row {
        std::string key;
        std::string text;
        std::string colour;
        bool cancel = false;
    };
    std::vector<Listed> runs;
    bool run_found = false;
    std::vector<Row> rows;
    std::optional<core::RunNodeEntry> fresh;  // the shown entry, when it changed
    bool node_found = false;
    {
        std::unique_lock<core::HistoryMutex> lock(history.mutex(), std::try_to_lock);
        if (!lock.owns_lock()) {
            // A write holds the history (a project load); never wait for it here.
            changed->store(true);
            // However many calls fail meanwhile, one retry is waiting at a time. Passing this as
            // the timer's context drops the retry if the window is destroyed first.
            if (!retry_pending) {
                retry_pending = true;
                QTimer::singleShot(100, this, [this] {
                    retry_pending = false;
                    refresh_ui();
                });
            }
            return false;
        }
        // Points into the history, so it must not be used outside this block; run_found and rows
        // carry the result out.
        const core::RunRecord* selected = nullptr;
        auto list = [&](const core::RunRecord& run) {
            const bool is_selected = selected_run_id && run.run_id == *selected_run_id;
            if (is_selected) selected = &run;
            runs.push_back({run.run_id, core::monitor::run_button_text(run),
                            core::monitor::run_colour(run, is_selected)});
        };
        // The current run is listed ahead of the earlier ones.
        if (const core::RunRecord* current = history.current_run()) list(*current);
        for (const auto& run : history.history()) list(*run);
        if (selected) {
            run_found = true;
            for (size_t i : core::monitor::node_order(*selected)) {
                const auto& [key, entry] = selected->nodes[i];
                const bool is_selected = selected_node_id && key == *selected_node_id;
                rows.push_back({key, core::monitor::node_button_text(entry),
                                core::monitor::node_colour(entry.status, is_selected),
                                entry.status == core::NODE_WAITING && bool(callbacks.cancel_node)});
                if (is_selected) {
                    node_found = true;
                    // The entry is copied only when it differs from the one held. An empty fresh
                    // with node_found set therefore means the node is still there, unchanged.
                    if (!curr_node_data || !core::monitor::same_entry(*curr_node_data, entry)) fresh = entry;
                }
            }
        }
    }

    show_history_notice();
    // Run buttons: made once per run, changed only where their look changed.
    std::vector<std::string> order;
    std::vector<QWidget*> widgets;
    for (const Listed& run : runs) {
        auto [it, made] = run_buttons.try_emplace(run.id);
        RunButton& entry = it->second;
        if (made) {
            entry.button = new QPushButton(run_column->parentWidget());
            entry.button->setMinimumHeight(40);
            // The handler keeps its own copy of the id, since the button outlives this call's
            // list.
            const std::string id = run.id;
            connect(entry.button, &QPushButton::clicked, this, [this, id] { select_run(id); });
        }
        restyle(entry.button, entry.text, entry.colour, run.text, run.colour);
        order.push_back(run.id);
        widgets.push_back(entry.button);
    }
    settle(run_buttons, run_order, std::move(order), widgets, run_column,
           [](RunButton& entry) { return entry.button; });

    // Reached when nothing is selected and also when the selected run has been deleted. Resetting
    // the mark makes the copy actions do nothing on the prompt, and the placeholder check keeps
    // the prompt from being set again on each redraw.
    if (!run_found) {
        selected_run_id.reset();
        selected_node_id.reset();
        curr_node_data.reset();
        clear_node_rows();
        if (placeholder != Placeholder::SelectRun) {
            set_text(QString::fromLatin1(core::monitor::SELECT_A_RUN));
            placeholder = Placeholder::SelectRun;
            content_start_mark.reset();
        }
        return true;
    }
    // A run is chosen now: the next step is one of its nodes.
    if (!selected_node_id && placeholder == Placeholder::SelectRun) {
        set_text(QString::fromLatin1(core::monitor::SELECT_A_NODE));
        placeholder = Placeholder::SelectNode;
    }

    std::vector<std::string> keys;
    std::vector<QWidget*> row_widgets;
    for (const Row& row : rows) {
        auto [it, made] = node_rows.try_emplace(row.key);
        NodeRow& entry = it->second;
        if (made) {
            entry.row = new QWidget(node_column->parentWidget());
            auto* layout = new QHBoxLayout(entry.row);
            layout->setContentsMargins(0, 0, 0, 0);
            layout->setSpacing(4);
            entry.button = new QPushButton(entry.row);
            entry.button->setMinimumHeight(40);
            entry.button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
            layout->addWidget(entry.button);
            const std::string key = row.key;
            connect(entry.button, &QPushButton::clicked, this, [this, key] { select_node(key); });
        }
        restyle(entry.button, entry.text, entry.colour, row.text, row.colour);
        // A cancel button is made the first time its node can be cancelled, and from then on is
        // only shown or hidden. Its handler reads the selected run at the moment of the click.
        if (row.cancel && !entry.cancel) {
            const std::string key = row.key;
            ui::ButtonLook look;
            look.width = 60;
            entry.cancel = ui::make_button(
                entry.row, QStringLiteral("Cancel"), QString::fromLatin1(colours::NODE_CANCEL_BUTTON), true,
                [this, key] {
                    if (callbacks.cancel_node && selected_run_id)
                        callbacks.cancel_node(*selected_run_id, key);
                },
                look);
            entry.row->layout()->addWidget(entry.cancel);
        }
        // Equal values mean the button is in the wrong state: hidden but wanted, or shown but not
        // wanted. isHidden is asked because isVisible would also be false when just a parent is
        // hidden.
        if (entry.cancel && entry.cancel->isHidden() == row.cancel) entry.cancel->setVisible(row.cancel);
        keys.push_back(row.key);
        row_widgets.push_back(entry.row);
    }
    settle(node_rows, node_order, std::move(keys), row_widgets, node_column,
           [](NodeRow& entry) { return entry.row; });

    if (node_found) {
        if (fresh) {
            using core::monitor::ViewChange;
            // With no earlier entry, or a view already out of date, there is nothing sound to
            // build on, and the change counts as Other.
            const ViewChange change = curr_node_data && !view_stale ? core::monitor::compare_for_view(
                                                                          *curr_node_data, *fresh, audit_view)
                                                                    : ViewChange::Other;
            // In edit mode the copy stays; leaving it rebuilds from the record.
            if (change == ViewChange::AgentsAdded && !edit_mode && content_start_mark &&
                !shown_content.empty()) {
                // Must run before curr_node_data is replaced below, because it takes the number of
                // agents already shown from the old record.
                add_agent_blocks(*fresh);
            } else if (change != ViewChange::Same) {
                view_stale = true;
            }
            curr_node_data = std::move(fresh);
        }
        // While editing, the stale mark simply waits, so the user's copy is not overwritten by a
        // redraw.
        if (!edit_mode && view_stale) refresh_text_view();
    }
    return true;
}

void JobMonitorWindow::clear_node_rows() {
    // Deleting a row takes its button and cancel button with it. The remembered order has to go
    // too: if the new keys matched it, settle would see no change and never put the new rows in
    // the column.
    for (auto& [key, row] : node_rows) delete row.row;
    node_rows.clear();
    node_order.clear();
}

// Node rows are keyed by node key alone, so those of the previous run are dropped instead of being
// reused for this one.
void JobMonitorWindow::select_run(const std::string& run_id) {
    selected_run_id = run_id;
    selected_node_id.reset();
    clear_node_rows();
    refresh_ui();
}

void JobMonitorWindow::select_node(const std::string& key) {
    selected_node_id = key;
    // Dropping the held entry makes refresh_ui treat the node's record as new, and the stale mark
    // forces a full rebuild instead of an added piece. If the lock is busy, both survive until the
    // retry.
    view_stale = true;
    curr_node_data.reset();
    refresh_ui();
}

}  // namespace ui
