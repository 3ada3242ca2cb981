#pragma once

#include "ui/table/live_table_window.h"

namespace ui {

// The Live Table's recodes, AI helper and AI merge, opened over the window's
// table with its analyst and status line; their results go through the
// window's working-table API, so each is one undo step and the cabinet entry
// waits for "💾 Save to Cabinet".
LiveTableTools standard_live_table_tools();

}  // namespace ui
