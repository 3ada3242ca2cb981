#pragma once

// The Job Monitor's own pieces, shared by its files and used nowhere else. The
// window is built in job_monitor_window.cpp; its lists are redrawn in
// job_monitor_redraw.cpp, the entry's text is shown and copied in
// job_monitor_text_view.cpp, and its buttons act in job_monitor_buttons.cpp.

#include <QFont>
#include <QString>

namespace ui::job_monitor {

QFont courier(int size, bool bold = false, bool italic = false);

// The text of a selection or document range, with line breaks as "\n".
QString plain(QString text);

}  // namespace ui::job_monitor
