#pragma once

#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/data/table_form.h"
#include "ui/table/numerical_recode_dialog.h"
#include "ui/table/recode_common.h"
#include "ui/table/text_recode_dialog.h"

#include <functional>
#include <memory>
#include <string>

class QWidget;

namespace core {
class AppCore;
}

namespace ui {

// The task service, the prompter and the default files of the program.
RecodeDialogHooks recode_hooks(core::AppCore& core,
                               std::function<void(const std::string&)> master_status = {});
// An analyst on the engine hub's router with the first visible model.
std::shared_ptr<orvex::DataAnalyst> hub_analyst(core::AppCore& core);

// The recode dialogs over a table that the opener holds (the Live Table's
// working copy of the cabinet entry entry_key). Each finished recode, and each
// mapping applied from a review window, hands the new table to apply; the
// cabinet itself is not written. analyst: the opener's, shared with the dialog
// (none: hub_analyst). set_status: the opener's status line, if it has one.
NumericalRecodeDialog* open_numerical_recode(QWidget* parent, core::AppCore& core,
                                             const std::string& entry_key, orvex::Table table,
                                             std::function<void(orvex::Table)> apply,
                                             std::shared_ptr<orvex::DataAnalyst> analyst = nullptr,
                                             std::function<void(const std::string&)> set_status = {});
TextRecodeDialog* open_text_recode(QWidget* parent, core::AppCore& core, const std::string& entry_key,
                                   orvex::Table table, std::function<void(orvex::Table)> apply,
                                   std::shared_ptr<orvex::DataAnalyst> analyst = nullptr,
                                   std::function<void(const std::string&)> set_status = {});

}  // namespace ui
