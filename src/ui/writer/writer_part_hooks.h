#pragma once

#include "core/writer/writer_records.h"

#include <functional>
#include <string>

class QWidget;

namespace ui {

// What a part of the Live Writer needs of the window around it (a part takes
// those it uses), given by the window when it makes the part.
struct WriterPartHooks {
    // The window: the parent of the part's dialogs and the owner of its replies.
    QWidget* owner = nullptr;
    // The status line.
    std::function<void(const std::string&)> set_status;
    // The dialog opened last (the window's last_dialog).
    std::function<void(QWidget*)> dialog_opened;
    // Files a reply as a comment or a research result in its pane.
    std::function<void(const std::string& action, const std::string& snippet,
                       const core::writer::WriterPosition& start_index,
                       const core::writer::WriterPosition& end_index, const std::string& text)>
        file_comment;
    std::function<void(const std::string& action, const std::string& snippet,
                       const core::writer::WriterPosition& start_index,
                       const core::writer::WriterPosition& end_index, const std::string& text,
                       bool web_search)>
        file_research;
};

}  // namespace ui
