/*
 * Builds the page that ties table columns to task fields, and reads the answers back into the
 * shared choices. Each showing starts from what the choices hold, and take_mapping writes the
 * boxes back, so it has to run while the widgets still exist. Without table rows the page has no
 * boxes, and showing it sets the global defaults directly. The page number belongs to the step and
 * survives a rebuild, which is how Prev and Next work.
 */
#include "ui/mass_editor/mass_editor_step_mapping.h"

#include "ui/kit/buttons.h"
#include "ui/kit/form_column.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/mass_editor/mass_editor_task_list.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace ui {

namespace mass = core::mass_editor;
using namespace mass_steps;

namespace {

// The caption and box widths of the step's rows.
constexpr int CAPTION_WIDTH = 140;
constexpr int BOX_WIDTH = 220;

}  // namespace

void MappingStep::forget_widgets() {
    // An empty mapping_boxes is also how take_mapping knows that there are no boxes to read, so
    // the list and the three pointers have to be dropped together.
    mapping_boxes.clear();
    default_type = default_model = default_method = nullptr;
}

void MappingStep::show(FormColumn& column) {
    QWidget* region = column.parent();
    column.heading(QStringLiteral("Column mapping & defaults"));
    const auto& table = choices.table;
    mass::GlobalDefaults& defaults = choices.global_defaults;
    // A missing table and one with no rows are treated alike. The defaults are written here and no
    // box is made, so take_mapping returns early and leaves them as set.
    if (!table || table->row_count() == 0) {
        column.label(QStringLiteral("Using manual task list \u2014 global defaults from Step 2."));
        const std::string& chosen_model = task_list.chosen_model();
        defaults.task_type = "Edit";
        defaults.model = !chosen_model.empty() ? chosen_model : default_model_choice();
        defaults.apply_method = "inline_doc";
        column.stretch();
        return;
    }
    column.label(QStringLiteral("Map spreadsheet columns to task fields. Required: guidance."));
    if (auto line = mass::page_line(table->row_count(), page)) {
        auto* where = make_label(region, qs(*line), {.colour = colour(colours::QUIET_TEXT)});
        auto small = accent_look(QString::fromLatin1(colours::NEUTRAL_BUTTON_HOVER));
        column.row({where, RowPart::gap(),
                    make_button(
                        region, QStringLiteral("Prev"), colour(colours::NEUTRAL_BUTTON), true,
                        [this] {
                            // The page is unsigned, so stepping back from 0 would wrap round to a
                            // huge number.
                            if (page == 0) return;
                            --page;
                            hooks.show_step();
                        },
                        small),
                    make_button(
                        region, QStringLiteral("Next"), colour(colours::NEUTRAL_BUTTON), true,
                        [this] {
                            // Stops at the last page, full or not: with exactly 2 * PAGE_SIZE
                            // rows, page 1 gives 2 * PAGE_SIZE >= row_count and stays, while one
                            // row more lets it move to page 2.
                            if ((page + 1) * mass::PAGE_SIZE >= choices.table->row_count()) return;
                            ++page;
                            hooks.show_step();
                        },
                        small)});
    }
    std::vector<std::string> columns = table->columns;
    std::vector<std::string> with_default = {mass::DEFAULT_MAPPING};
    with_default.insert(with_default.end(), columns.begin(), columns.end());
    for (size_t i = 0; i < std::size(mass::MAPPED_FIELDS); ++i) {
        const auto& [field, label] = mass::MAPPED_FIELDS[i];
        // The first field is required, so its list offers the columns alone, without the default
        // entry the others begin with.
        auto* box = combo(region, i == 0 ? columns : with_default, 0, true);
        std::string initial = mass::DEFAULT_MAPPING;
        bool stored = false;
        for (const auto& [f, c] : choices.column_mapping)
            if (f == field) {
                initial = c;
                stored = true;
            }
        // A stored choice wins, even an empty one. Without it the first field starts at the first
        // column and the others at DEFAULT_MAPPING.
        if (!stored && i == 0) initial = columns.empty() ? std::string() : columns.front();
        select_text(box, initial);
        column.field(qs(label), box, BOX_WIDTH, CAPTION_WIDTH);
        // The order of this list is the order of MAPPED_FIELDS, and take_mapping pairs them by
        // index. Boxes are only appended, so forget_widgets has to come before the next showing.
        mapping_boxes.push_back(box);
    }
    // The anchor is not mapped: the run takes it from the first anchor column the table has.
    const bool anchored = !mass::anchor_columns(*table).empty();
    column.label(
        qs(mass::anchor_column_line(*table)),
        {.colour = anchored ? QString() : colour(colours::WARNING_TEXT), .plain = true, .wrap = true});
    column.label(QStringLiteral("Global defaults (when column missing):"), {.bold = true});
    auto add_default = [&](const char* label, const std::vector<std::string>& items,
                           const std::string& initial) {
        auto* box = combo(region, items, 0);
        select_text(box, initial);
        column.field(QString::fromUtf8(label), box, BOX_WIDTH, CAPTION_WIDTH);
        return box;
    };
    default_type = add_default("Task type", hooks.task_names(),
                               defaults.task_type.empty() ? "Edit" : defaults.task_type);
    default_model = add_default("Model", model_options(),
                                defaults.model.empty() ? default_model_choice() : defaults.model);
    default_method =
        add_default("Apply method", {std::begin(mass::APPLY_METHODS), std::end(mass::APPLY_METHODS)},
                    defaults.apply_method.empty() ? "inline_doc" : defaults.apply_method);
    column.stretch();
}

void MappingStep::take_mapping() {
    if (mapping_boxes.empty() || !choices.table) return;
    choices.column_mapping.clear();
    for (size_t i = 0; i < mapping_boxes.size(); ++i) {
        std::string value = mapping_boxes[i]->currentText().toStdString();
        // The first field may not be left to a default: it falls back to the first column that has
        // a name. With columns "" and "Text" it becomes "Text"; when no column has a name it stays
        // empty.
        if (i == 0 && (value.empty() || value == mass::DEFAULT_MAPPING)) {
            value.clear();
            for (const auto& name : choices.table->columns)
                if (!name.empty()) {
                    value = name;
                    break;
                }
        }
        choices.column_mapping.emplace_back(mass::MAPPED_FIELDS[i].first, value);
    }
    // No null check is needed: the showing that filled mapping_boxes made these three boxes too,
    // and forget_widgets drops them together.
    choices.global_defaults.task_type = default_type->currentText().toStdString();
    choices.global_defaults.model = default_model->currentText().toStdString();
    choices.global_defaults.apply_method = default_method->currentText().toStdString();
}

}  // namespace ui
