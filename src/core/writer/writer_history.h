#pragma once

#include "core/writer/writer_records.h"
#include "support/json_io.h"

#include <optional>
#include <string>

namespace core::writer {

inline constexpr const char* WRITER_HISTORY_FILE = "live_writer_history.json";

// live_writer_history.json in the default data folder (a data folder chosen in
// the settings does not move it).
std::string writer_history_path();

// How the writer's files are written: UTF-8, indent 2, non-ASCII as it is.
std::string writer_json_text(const support::json& value);

// The document's four lists, each cut to its first STORED_RECORD_LIMIT entries.
// A missing or unreadable file, one that does not parse and a key that is not in
// it all give empty lists.
DocumentRecords load_document_history(const std::string& path, const std::string& file_key);

struct HistorySave {
    bool ok = false;
    // The file exists but is not a JSON object: it is left as it is.
    bool damaged = false;
    std::string error;
};

// Re-reads the whole file, sets this document's entry to the last
// STORED_RECORD_LIMIT entries of each list, and writes the file back atomically
// (creating the folder). Every other key stays as it was. A file that cannot be
// read, does not parse or does not hold an object is never overwritten.
HistorySave save_document_history(const std::string& path, const std::string& file_key,
                                  const DocumentRecords& records);

// The records of one open document and their file: every change saves the
// document's history at once. Window thread only.
class WriterRecordBook {
  public:
    WriterRecordBook(std::string history_path, std::string file_key);

    const std::string& file_key() const { return key; }
    const DocumentRecords& records() const { return lists; }
    // For the edit producers and the edits pane: change the list, then save().
    std::vector<EditRecord>& edits() { return lists.edits; }

    // Files a comment or research result (the kind's default action when the
    // action is empty) and drops the oldest beyond ACTIVE_RECORD_LIMIT.
    void add_note(NoteKind kind, NoteRecord record);
    void add_edit(EditRecord record);
    // Out-of-range indices change nothing and return false.
    bool delete_note(NoteKind kind, size_t index);
    bool archive_comment(size_t index);
    bool delete_archived_comment(size_t index);

    const std::vector<NoteRecord>& notes(NoteKind kind) const {
        return kind == NoteKind::Comment ? lists.critiques : lists.research;
    }

    // Writes the history now; the result of the last save is kept for notice().
    void save();
    // The status line's one warning that history is not being saved, the first
    // time a save failed; nullopt afterwards and while saves succeed.
    std::optional<std::string> take_notice();

  private:
    std::vector<NoteRecord>& notes_of(NoteKind kind) {
        return kind == NoteKind::Comment ? lists.critiques : lists.research;
    }

    std::string path;
    std::string key;
    DocumentRecords lists;
    std::optional<std::string> pending_notice;
    bool warned = false;
};

}  // namespace core::writer
