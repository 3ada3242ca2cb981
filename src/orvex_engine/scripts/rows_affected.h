#pragma once

#include "orvex_engine/scripts/script_wire.h"

#include <string>

namespace orvex::scripts {

// What a script changed, column by column, for the AI helper's result line.
// Rows are matched by their row labels (a filter keeps them; no labels are
// the positions 0, 1, 2 ...). With no label in common: the new shape and each
// column's row count. Otherwise per new column "+{rows} (new)" or the number
// of shared rows whose values differ (both missing counts as equal; whole
// numbers, reals and true/false compare by value), then the dropped columns.
std::string rows_affected_summary(const LabelledTable& before, const LabelledTable& after);

}  // namespace orvex::scripts
