#pragma once

#include "core/writer/writer_records.h"

#include <string>
#include <string_view>

namespace core::writer {

// The name part of the writer's export files: the last path component of the
// key with blanks as "_", and every character no file name may hold (path
// separators, :*?"<>|, control characters) as "_", so that the file stays in
// the folder it is written to.
std::string export_name_part(std::string_view file_key);
// "live_writer_history_" + name part + ".json"
std::string history_export_name(std::string_view file_key);
// "live_writer_export_" + name part + ".txt"
std::string export_copy_name(std::string_view file_key);

// The local date and time as ISO 8601 to the microsecond, without a zone.
std::string local_iso_timestamp();

// The history export: "file_key", "exported_at", "edits", "critiques" and
// "research" in this order, as the writer's files are written. The archive of
// comments is not exported.
std::string history_export_text(const std::string& file_key, const DocumentRecords& records,
                                const std::string& exported_at);

// Both return the status line's text.
std::string write_history_export(const std::string& path, const std::string& file_key,
                                 const DocumentRecords& records);
// Writes body as UTF-8 to the path the user chose, replacing it.
std::string write_export_copy(const std::string& path, std::string_view body);
// The same to export_copy_name(file_key) in folder.
std::string write_export_copy(const std::string& folder, const std::string& file_key, std::string_view body);

// The editable body of an entry's text: a SourceFile entry's text as it is
// (only the link lines of its trailer go); else the first Body element's text;
// else the text without its link lines and with every tag as a blank. Trimmed.
std::string writer_body_from_content(std::string_view content);

}  // namespace core::writer
