#pragma once

#include "core/mass_editor/mass_editor_run.h"

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ui {

class LiveWriterWindow;

// `_apply_pending_edits`: the Edit results of a run put into the writer's
// text, the largest original offset first, each relocated in the text as it
// stands (nearest the original offset), with its own undo snapshot, its
// structural anchors and its EditRecord; then the markdown pass, the Edits
// pane (when shown) and one history save. A result whose passage has gone is
// dropped with a log line. The number applied.
size_t apply_pending_edits(LiveWriterWindow& writer, const std::vector<core::mass_editor::PendingEdit>& batch,
                           const std::function<void(const std::string&)>& log);

// What Mass Editor runs applied to the writer's document, kept with the
// writer, so that a wizard opened again knows it too.
core::mass_editor::AppliedTasks& applied_tasks_of(LiveWriterWindow& writer);

}  // namespace ui
