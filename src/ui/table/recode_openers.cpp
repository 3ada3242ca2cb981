/*
 * Opens the numerical and the text recode dialog over a table the caller holds, converting between
 * that table and the text the dialogs work on. On the way in the table is serialised under its
 * entry key; on the way back table_callback parses the dialog's result and hands the new table to
 * apply. Both openers take the dialog's surroundings from recode_hooks and fall back on
 * hub_analyst when the caller brings no analyst.
 */
#include "ui/table/recode_openers.h"

#include "core/app/app_core.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/table_processor.h"

namespace ui {

// The two path fields stay empty, which makes the dialogs use their default geometry and presets
// files.
RecodeDialogHooks recode_hooks(core::AppCore& core, std::function<void(const std::string&)> master_status) {
    RecodeDialogHooks hooks;
    hooks.tasks = &core.tasks();
    hooks.prompter = core.prompter();
    hooks.master_status = std::move(master_status);
    return hooks;
}

std::shared_ptr<orvex::DataAnalyst> hub_analyst(core::AppCore& core) {
    std::shared_ptr<orvex::SwarmBrain> hub = core.hub();
    std::shared_ptr<const orvex::ModelRouter> router;
    // The aliasing constructor points at the hub's router member but shares ownership of the hub,
    // so the hub lives as long as an analyst holds the router. Without a hub the router stays
    // null.
    if (hub) router = std::shared_ptr<const orvex::ModelRouter>(hub, &hub->router);
    return std::make_shared<orvex::DataAnalyst>(router);
}

namespace {

// The result's table handed to the opener: the text under "UPDATE_CONTENT",
// else the first text of the result.
CabinetCallback table_callback(std::function<void(orvex::Table)> apply) {
    return [apply = std::move(apply)](const std::string&, const core::CabinetToolResult& result) {
        if (result.empty() || !apply) return;
        // The check above guarantees a first entry; an UPDATE_CONTENT entry replaces it, the last
        // one if there are several.
        const std::string* text = &result.front().second;
        for (const auto& [key, value] : result)
            if (key == core::UPDATE_CONTENT) text = &value;
        apply(orvex::TableProcessor::_content_to_df(*text));
    };
}

}  // namespace

NumericalRecodeDialog* open_numerical_recode(QWidget* parent, core::AppCore& core,
                                             const std::string& entry_key, orvex::Table table,
                                             std::function<void(orvex::Table)> apply,
                                             std::shared_ptr<orvex::DataAnalyst> analyst,
                                             std::function<void(const std::string&)> set_status) {
    return new NumericalRecodeDialog(parent, entry_key,
                                     orvex::TableProcessor::_df_to_content(table, entry_key),
                                     table_callback(std::move(apply)), analyst ? analyst : hub_analyst(core),
                                     recode_hooks(core, std::move(set_status)));
}

TextRecodeDialog* open_text_recode(QWidget* parent, core::AppCore& core, const std::string& entry_key,
                                   orvex::Table table, std::function<void(orvex::Table)> apply,
                                   std::shared_ptr<orvex::DataAnalyst> analyst,
                                   std::function<void(const std::string&)> set_status) {
    return new TextRecodeDialog(parent, entry_key, orvex::TableProcessor::_df_to_content(table, entry_key),
                                table_callback(std::move(apply)), analyst ? analyst : hub_analyst(core),
                                recode_hooks(core, std::move(set_status)));
}

}  // namespace ui
