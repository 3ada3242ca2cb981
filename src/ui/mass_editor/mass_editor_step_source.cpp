/*
 * Offers a File Cabinet table or a hand-made task list as the source of tasks, and puts the answer
 * into the wizard's shared choices. show builds a panel for each source and keeps one of them
 * visible; take_source then loads the selected table into the choices or gathers the manual rows.
 * Reopening the last setup fills the same choices directly and sets the widgets to match. The
 * widget pointers hold from show until forget_widgets, so methods that can run outside that span
 * test them for null.
 */
#include "ui/mass_editor/mass_editor_step_source.h"

#include "core/app/app_core.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QButtonGroup>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace ui {

namespace mass = core::mass_editor;
using mass_steps::colour;

// Only the pointers are dropped; the widgets belong to the region they were built in. table_group
// must be null before the next show, because fill_table_list does not set it when it finds no
// table and selected_table would then read a dead group.
void SourceStep::forget_widgets() {
    radio_table = radio_manual = nullptr;
    table_group = nullptr;
    table_panel = manual_panel = nullptr;
    task_list.forget_widgets();
}

void SourceStep::show(FormColumn& column) {
    QWidget* region = column.parent();
    column.heading(QStringLiteral("Task source: Table or Manual"));
    mass::MassEditorState state(mass::MassEditorState::default_path());
    const auto stored = state.setup_of(file_key);
    if (stored) {
        // The handler holds its own copy of the setup, since the local one ends with this call.
        column.add(make_button(
            region, QStringLiteral("Reopen last setup"), colour(colours::CONFIRM_BUTTON), true,
            [this, setup = *stored] { _reopen_last_setup(setup); }, accent_look()));
    }
    radio_table = new QRadioButton(QStringLiteral("Select a table from File Cabinet"), region);
    radio_manual = new QRadioButton(QStringLiteral("Define tasks manually"), region);
    auto* choice = new QButtonGroup(region);
    choice->addButton(radio_table);
    choice->addButton(radio_manual);
    column.add(radio_table);
    column.add(radio_manual);
    (stored && !stored->use_table ? radio_manual : radio_table)->setChecked(true);

    table_panel = new QWidget(region);
    FormColumn table_column = FormColumn::inside(table_panel);
    fill_table_list(table_column);
    column.add(table_panel, 1);

    manual_panel = new QWidget(region);
    FormColumn manual_column = FormColumn::inside(manual_panel);
    task_list.start_with_a_task();
    task_list.show(manual_column);
    column.add(manual_panel, 1);

    // One signal covers both buttons: they exclude each other, so radio_table toggles whichever is
    // clicked. It is connected after the first setChecked, hence the direct call that sets the
    // first visibility.
    QObject::connect(radio_table, &QRadioButton::toggled, hooks.owner, [this] { _on_source_choice(); });
    _on_source_choice();
}

void SourceStep::fill_table_list(FormColumn& column) {
    std::vector<std::string> tables;
    auto& cabinet = core.cabinet();
    for (const auto& name : cabinet.keys()) {
        const auto content = cabinet.get(name);
        if (!content || content->empty()) continue;
        if (orvex::ContentAnalyzer::get_meta(*content).type == "Table") tables.push_back(name);
    }
    // Byte order, so "Zeta" comes before "alpha". The first table is checked below, which gives
    // selected_table an answer before any click.
    std::sort(tables.begin(), tables.end());
    if (tables.empty()) {
        column.label(
            QStringLiteral("No table datasources in File Cabinet. Import a CSV or Excel file first."),
            {.colour = colour(colours::WARNING_TEXT), .wrap = true});
        column.stretch();
        return;
    }
    column.label(QStringLiteral("Select a table:"));
    auto* scroll = new QScrollArea(column.parent());
    scroll->setFixedHeight(200);
    scroll->setWidgetResizable(true);
    auto* list = new QWidget(scroll);
    FormColumn list_column(list, new QVBoxLayout(list));
    table_group = new QButtonGroup(list);
    for (const auto& name : tables) {
        auto* radio = new QRadioButton(qs(name), list);
        radio->setProperty("table_key", qs(name));
        table_group->addButton(radio);
        list_column.add(radio);
    }
    list_column.stretch();
    table_group->buttons().front()->setChecked(true);
    scroll->setWidget(list);
    column.add(scroll);
    column.stretch();
}

std::optional<std::string> SourceStep::selected_table() const {
    // A restored key that the list lacks comes first, as the button checked by default stands for
    // another table.
    if (pending_table_choice) return pending_table_choice;
    if (!table_group || !table_group->checkedButton()) return std::nullopt;
    return table_group->checkedButton()->property("table_key").toString().toStdString();
}

void SourceStep::load_table(const std::string& key) {
    choices.table_key = key;
    choices.table = std::make_shared<const orvex::Table>(
        orvex::TableProcessor::_content_to_df(core.cabinet().get(key).value_or("")));
}

std::optional<bool> SourceStep::take_source() {
    if (radio_table && radio_table->isChecked()) {
        const auto chosen = selected_table();
        if (!chosen) {
            hooks.boxes()->show_warning(MASS_EDITOR_TITLE, "Select a table.");
            return std::nullopt;
        }
        load_table(*chosen);
        choices.use_table = true;
        return true;
    }
    // Reads the rows while they still exist. The tasks stay in task_list; the choices record only
    // which source was taken.
    task_list._gather_manual_tasks();
    choices.use_table = false;
    return false;
}

void SourceStep::_on_source_choice() {
    if (!radio_table) return;
    const bool use_table = radio_table->isChecked();
    table_panel->setVisible(use_table);
    manual_panel->setVisible(!use_table);
}

void SourceStep::_reopen_last_setup(const mass::MassEditorSetup& setup) {
    choices.column_mapping = setup.column_mapping;
    // A setup stored without defaults leaves the present ones, while the column mapping is
    // replaced in either case.
    if (setup.global_defaults) choices.global_defaults = *setup.global_defaults;
    if (setup.use_table && setup.table_datasource_key) {
        load_table(*setup.table_datasource_key);
        if (radio_table) radio_table->setChecked(true);
        pending_table_choice.reset();
        bool listed = false;
        if (table_group)
            for (auto* button : table_group->buttons())
                if (button->property("table_key").toString().toStdString() == *choices.table_key) {
                    button->setChecked(true);
                    listed = true;
                }
        // If the stored key is "prices" and no button carries it, "prices" becomes the pending
        // choice, and selected_table returns it although another table's button is checked.
        if (!listed) pending_table_choice = choices.table_key;
    } else {
        task_list.restore(setup.manual_tasks);
        if (radio_manual) radio_manual->setChecked(true);
    }
    // Checking a button that is already checked emits no toggled signal, so the panels are set
    // here as well.
    _on_source_choice();
    hooks.set_status("Last setup restored. Click Next to continue or change selection.", nullptr);
}

}  // namespace ui
