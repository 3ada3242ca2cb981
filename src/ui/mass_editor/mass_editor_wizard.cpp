/*
 * Runs a five-page wizard in which one page's widgets at a time fill a shared region. Moving
 * between pages changes _step and then calls _show_step, which empties the region, resets the
 * buttons and asks the page object for that step to build itself again. The pages work on the
 * shared choices and run state and reach back into the wizard through hooks. At step 4 the Next
 * button has two roles: it starts the run, and once run_ended has relabelled it, it leads on to
 * the review.
 */
#include "ui/mass_editor/mass_editor_wizard.h"

#include "core/app/app_core.h"
#include "support/log.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/window_opener.h"
#include "ui/writer/live_writer_window.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace mass = core::mass_editor;
using mass_steps::colour;

// Gives a writer one live wizard: an open one is raised instead of making a second. A wizard
// already closing is passed over, so a request during its closing gets a new window instead of one
// about to vanish.
MassEditorWizard* open_mass_editor(LiveWriterWindow* writer) {
    if (!writer) return nullptr;
    for (auto* open : writer->findChildren<MassEditorWizard*>(Qt::FindDirectChildrenOnly)) {
        if (open->closing()) continue;
        bring_to_front(*open);
        return open;
    }
    return new MassEditorWizard(writer);
}

// The owner is read in the initialiser list, so it must not be null; open_mass_editor checks that
// first. The step members are built before this body runs, so their hooks must not be called until
// the labels and buttons below exist.
MassEditorWizard::MassEditorWizard(LiveWriterWindow* owner)
    : OrvexWindow(owner, MASS_EDITOR_WIDTH, MASS_EDITOR_HEIGHT,
                  QStringLiteral("Mass Editor \u2014 ") + qs(owner->file_key())),
      writer(owner),
      core(owner->app_core()),
      key(owner->file_key()) {
    chosen.global_defaults.model = mass_steps::default_model_choice();
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(15, 15, 15, 15);
    FormColumn column(this, layout);
    step_lbl = column.label(QString(), {.colour = colour(colours::HEADING_CYAN), .bold = true});
    region = column.add(new QWidget(this), 1);
    btn_back = make_button(
        this, QStringLiteral("Back"), colour(colours::NEUTRAL_BUTTON), true, [this] { _on_back(); },
        accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON_HOVER), 80));
    btn_next = make_button(this, QStringLiteral("Next"), colour(colours::AI_BUTTON), true, {},
                           accent_look(QString::fromLatin1(colours::AI_BUTTON)));
    // At least as wide as "Back", and wider for "Next: Review" after a run.
    btn_next->setMinimumWidth(80);
    // One connection serves every step, and at step 4 the label decides. "Run" starts a run; after
    // run_ended has set "Next: Review", the same click falls through to _on_next and opens step 5.
    // Changing either text means changing this test as well.
    connect(btn_next, &QPushButton::clicked, this, [this] {
        if (_step == 4 && btn_next->text() == QStringLiteral("Run"))
            _on_run();
        else if (_step == 5)
            close_animate();
        else
            _on_next();
    });
    column.row({btn_back, btn_next, RowPart::gap()});
    status_lbl =
        column.label(QString(), {.colour = colour(colours::QUIET_TEXT), .point_size = 9, .plain = true});
    // Comes after the widgets are made, because it writes to the step label, both buttons and the
    // region.
    _show_step();
    _animate_in();
}

MassEditorWizard::~MassEditorWizard() = default;

void MassEditorWizard::on_close_request() {
    close_animate();
}

// A task number of 0 means there is nothing to cancel, and clearing it keeps a second call from
// cancelling again.
void MassEditorWizard::end_work() {
    if (run.task) core.tasks().cancel(run.task);
    run.task = 0;
}

MassEditorHooks MassEditorWizard::step_hooks() {
    MassEditorHooks hooks;
    hooks.owner = this;
    hooks.set_status = [this](const std::string& message, const char* tint) { set_status(message, tint); };
    hooks.boxes = [this] { return prompter_or_boxes(core.prompter(), this); };
    hooks.show_step = [this] { _show_step(); };
    hooks.task_names = [this] { return task_names(); };
    hooks.run_ended = [this] { run_ended(); };
    hooks.save_setup = [this] { save_setup(); };
    return hooks;
}

// A null tint falls back to the quiet text colour.
void MassEditorWizard::set_status(const std::string& message, const char* tint) {
    status_lbl->setStyleSheet(text_colour_style(colour(tint ? tint : colours::QUIET_TEXT)));
    status_lbl->setText(qs(message));
}

// The writer pointer turns null when its window is destroyed; the list is then empty.
std::vector<std::string> MassEditorWizard::task_names() const {
    std::vector<std::string> names;
    if (writer)
        for (const auto& [name, tpl] : writer->templates().items()) names.push_back(name);
    return names;
}

// ---- the pages --------------------------------------------------------------------------------

void MassEditorWizard::clear_region() {
    // The pages drop their widget pointers before the widgets are deleted, so none is left
    // pointing at freed memory.
    for (MassEditorStep* page : pages()) page->forget_widgets();
    // A Qt widget refuses a second layout while it still has one, so the old layout goes before
    // the next page is built. Deleting the direct children is enough, as each takes its own
    // descendants with it.
    delete region->layout();
    for (auto* child : region->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) delete child;
}

void MassEditorWizard::_show_step() {
    clear_region();
    step_lbl->setText(QStringLiteral("Step %1 of 5").arg(_step));
    // A run under way keeps its step: Back would hide it while it goes on.
    btn_back->setEnabled(_step >= 2 && !run.running);
    btn_next->setEnabled(true);
    // Entering step 4 puts "Run" back in place of "Next: Review", so coming back to the page
    // allows another run.
    btn_next->setText(_step == 4   ? QStringLiteral("Run")
                      : _step == 5 ? QStringLiteral("Close")
                                   : QStringLiteral("Next"));
    if (_step == 4 && run.running) btn_next->setEnabled(false);
    FormColumn column = FormColumn::inside(region);
    // Steps count from 1 and the array from 0: step 3 shows pages()[2].
    pages()[static_cast<size_t>(std::clamp(_step, 1, 5) - 1)]->show(column);
}

// ---- navigation -------------------------------------------------------------------------------

void MassEditorWizard::_on_next() {
    if (_step == 1) {
        _step = 2;
    } else if (_step == 2) {
        // No value means the source page did not yield a choice, and the wizard stays put. A table
        // leads to the mapping at step 3; manual tasks need no mapping and go straight to step 4.
        const std::optional<bool> from_table = source.take_source();
        if (!from_table) return;
        if (*from_table) mapping.rewind();
        _step = *from_table ? 3 : 4;
    } else if (_step == 4) {
        if (run.running) return;
        _step = 5;
    } else if (_step == 3) {
        mapping.take_mapping();
        _step = 4;
    } else {
        return;
    }
    source.forget_restored_table();
    _show_step();
}

void MassEditorWizard::_on_back() {
    if (_step <= 1 || run.running) return;
    // Mirrors the skip in _on_next: with manual tasks, Back from 4 goes to 2. An unset use_table
    // is not equal to false and so takes the ordinary step down.
    if (_step == 4 && chosen.use_table == false)
        _step = 2;
    else
        --_step;
    if (_step == 2) source.forget_restored_table();
    _show_step();
}

// ---- the run ----------------------------------------------------------------------------------

void MassEditorWizard::_on_run() {
    if (run.running || !writer) return;
    // Both buttons are locked before start(), so a run that ends early can still unlock them
    // through run_ended. If start() returns false no run began, and they are released here.
    btn_next->setEnabled(false);
    btn_back->setEnabled(false);
    if (run_page.start()) return;
    btn_next->setEnabled(true);
    btn_back->setEnabled(true);
}

void MassEditorWizard::run_ended() {
    if (_step != 4) return;
    btn_back->setEnabled(true);
    btn_next->setEnabled(true);
    btn_next->setText(QStringLiteral("Next: Review"));
}

void MassEditorWizard::save_setup() {
    mass::MassEditorSetup setup;
    setup.file_key = key;
    setup.table_datasource_key = chosen.table_key;
    // With no source chosen yet, the setup is saved as a table one. Manual tasks are gathered just
    // before they are read, and only when the table is not in use.
    setup.use_table = chosen.use_table.value_or(true);
    setup.column_mapping = chosen.column_mapping;
    setup.global_defaults = chosen.global_defaults;
    if (!setup.use_table) {
        task_list()._gather_manual_tasks();
        setup.manual_tasks = task_list().manual_tasks();
    }
    mass::MassEditorState state(mass::MassEditorState::default_path());
    if (!state.store(setup)) support::log_line("[Mass Editor] Could not save the setup file.");
}

}  // namespace ui
