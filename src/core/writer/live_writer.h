#pragma once

#include "core/base/prompter.h"

#include <string>
#include <vector>

namespace orvex {
class FileCabinet;
}

// What the Live Writer's openers and window decide without widgets.
namespace core::writer {

inline constexpr const char* LIVE_WRITER_TITLE = "Live Writer";
inline constexpr const char* WINDOW_TITLE_PREFIX = "Live Writer \u2014 ";
inline constexpr const char* PICKER_TITLE = "Live Writer \u2014 Pick file";
inline constexpr const char* PICKER_LINE = "Select a document to open in Live Writer:";
inline constexpr const char* APPEARANCE_TITLE = "Live Writer \u2014 Appearance";
inline constexpr const char* EDIT_AGENTS_TITLE = "Live Writer \u2014 Edit agents";
inline constexpr const char* PDF_REFUSED_TEXT =
    "Live Writer editing is currently disabled for PDF sources.\n\n"
    "Tip: Convert the PDF to DOCX or a text file and re-import it if you want to use Live Writer.";
inline constexpr const char* NO_DOCUMENTS_TEXT =
    "No editable documents in the File Cabinet. Import a PDF, DOCX, or text file first.";
inline constexpr const char* STATUS_HINT =
    "Select text and right-click for AI actions. Ctrl+wheel: zoom. Ctrl+F: Find. Ctrl+Z/Y: Undo/Redo (AI). "
    "Ctrl+Shift+E: Edits. Ctrl+Shift+C: Comments. Ctrl+Shift+R: Research.";
inline constexpr const char* WRAP_ON_LABEL = "Wrap: On";
inline constexpr const char* WRAP_OFF_LABEL = "Wrap: Off";

// The question before unsaved text is thrown away (closing a writer, quitting).
using core::CANCEL_LABEL;
using core::DISCARD_LABEL;
using core::UNSAVED_HEADING;
// Which documents have unsaved changes: "'notes' has unsaved changes." for
// one, else "These documents have unsaved changes:" and a line per key.
std::string unsaved_documents(const std::vector<std::string>& keys);
// The message for the writers of these keys: unsaved_documents and "Discard them?".
std::string unsaved_message(const std::vector<std::string>& keys);
// The whole question (no opt-out box): confirmed means Discard.
OptOutQuestion unsaved_question(const std::vector<std::string>& keys);

// `open_live_writer` refuses a structured document whose linked source is a PDF.
bool refused_as_pdf(const std::string& content);
// The picker's test: a non-empty entry that is no folder, whose linked source
// is not a PDF (whatever its type), holding "<Body>" or "<SourceFile", or of
// type "Text Doc", or with a paragraph structure.
bool picker_eligible(const std::string& content);
// The eligible keys of the cabinet, sorted.
std::vector<std::string> picker_keys(const orvex::FileCabinet& cabinet);

// The text the window opens with (`original_body`, `current_text`):
// writer_body_from_content (a media entry opens empty).
std::string opening_body(const std::string& content);

}  // namespace core::writer
