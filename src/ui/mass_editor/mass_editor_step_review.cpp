/*
 * Shows how the last run ended and leads to the writer's panes where its results wait. The counts,
 * the summary and the log are read from the shared run state at each showing, and nothing here
 * changes them. The buttons look the writer up when clicked, not when the page is built, so they
 * do nothing once it has gone.
 */
#include "ui/mass_editor/mass_editor_step_review.h"

#include "support/text.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/writer/live_writer_window.h"

#include <QPlainTextEdit>
#include <QPushButton>

namespace ui {

using namespace mass_steps;

void ReviewStep::show(FormColumn& column) {
    QWidget* region = column.parent();
    column.heading(QStringLiteral("Review"));
    // The account is absent before the first run has ended and again from the start of a new run,
    // which resets it.
    if (run.last_run)
        column.label(qs(run.last_run->review), {.colour = colour(end_tint(run.last_run->end)), .wrap = true});
    std::string summary = "Edit-type changes: " + std::to_string(run.edits) +
                          ". Review and Accept/Reject in the Edits pane (below the document).";
    // Decides both the second half of the summary and the two extra buttons, so a run with edits
    // alone mentions neither critiques nor research.
    const bool notes = run.comments > 0 || run.research > 0;
    if (notes)
        summary += "  Critiques: " + std::to_string(run.comments) +
                   ". Research: " + std::to_string(run.research) + " (Comments / Research panes).";
    column.label(qs(summary), {.wrap = true});
    std::vector<RowPart> buttons = {make_button(
        region, QStringLiteral("Open Edits pane"), colour(colours::ACTIVE_BUTTON), true,
        [this] { _open_edits_pane(); }, accent_look())};
    if (notes) {
        auto open_pane = [this](LiveWriterWindow::Action action, const char* flag) {
            // A pane whose flag is already set is left alone. Otherwise the writer's own button is
            // clicked, so the pane opens by the same path as a user's click, and a disabled button
            // is respected.
            if (!writer || writer->settings().flag(flag)) return;
            if (auto* button = writer->action_button(action); button && button->isEnabled()) button->click();
        };
        buttons.emplace_back(make_button(
            region, QStringLiteral("Open Comments pane"), colour(colours::NEUTRAL_BUTTON), true,
            [open_pane] { open_pane(LiveWriterWindow::Action::Comments, "critique_pane_visible"); },
            accent_look()));
        buttons.emplace_back(make_button(
            region, QStringLiteral("Open Research pane"), colour(colours::NEUTRAL_BUTTON), true,
            [open_pane] { open_pane(LiveWriterWindow::Action::Research, "research_pane_visible"); },
            accent_look()));
    }
    buttons.push_back(RowPart::gap());
    column.row(buttons);
    if (!run.agent_log_lines.empty()) {
        column.label(QStringLiteral("Last run \u2014 Agent log:"));
        auto* last = new QPlainTextEdit(region);
        last->setReadOnly(true);
        last->setFixedHeight(100);
        // Keeps the last 50 lines: 120 lines start at index 70, while 50 or fewer start at 0. The
        // comparison comes first because the unsigned subtraction would wrap on a short log.
        const size_t from = run.agent_log_lines.size() > 50 ? run.agent_log_lines.size() - 50 : 0;
        std::vector<std::string> tail(run.agent_log_lines.begin() + static_cast<long>(from),
                                      run.agent_log_lines.end());
        last->setPlainText(qs(support::text::join(tail, "\n")));
        column.add(last);
    }
    column.label(
        QStringLiteral("Use the Edits pane (Ctrl+Shift+E) to Accept or Reject each document change."));
    column.stretch();
}

void ReviewStep::_open_edits_pane() {
    if (!writer) return;
    // Toggling a pane that already shows would hide it, so only a hidden one is toggled. The
    // refresh follows in both cases.
    if (!writer->edits_pane_visible()) writer->edits().toggle();
    writer->_refresh_edits_pane();
}

}  // namespace ui
