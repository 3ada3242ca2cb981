/*
 * Keeps the record lists of documents in one shared JSON file, where each document is an entry
 * under its file key. A WriterRecordBook loads its lists once when built; from then on the lists
 * in memory lead, and its methods that change them save at once. Saving reads the file afresh and
 * replaces one key, so the entries of other documents carry over. A failed save does not undo the
 * change in memory, and the first failure leaves a message for take_notice to collect.
 */
#include "core/writer/writer_history.h"

#include "core/writer/writer_files.h"
#include "support/fs.h"

#include <filesystem>
#include <system_error>

namespace core::writer {

namespace {

using support::json;
namespace fs = std::filesystem;

template <class Record, class Read>
std::vector<Record> read_list(const json& entry, const char* name, Read read) {
    std::vector<Record> out;
    auto it = entry.find(name);
    if (it == entry.end() || !it->is_array()) return out;
    for (const auto& item : *it) {
        // The limit counts the records kept, not the items seen: an item that read turns down
        // takes no place.
        if (out.size() == STORED_RECORD_LIMIT) break;
        if (auto record = read(item)) out.push_back(std::move(*record));
    }
    return out;
}

template <class Record>
size_t stored_from(const std::vector<Record>& list) {
    // The index of the first record to store. A list 3 over the limit gives 3, so its first 3
    // records are left out; a shorter one must give 0, as the unsigned subtraction would wrap.
    return list.size() > STORED_RECORD_LIMIT ? list.size() - STORED_RECORD_LIMIT : 0;
}

json document_json(const DocumentRecords& records) {
    json entry = json::object();
    entry["edits"] = edits_to_json(records.edits, stored_from(records.edits));
    entry["critiques"] = notes_to_json(records.critiques, NoteKind::Comment, stored_from(records.critiques));
    entry["critique_archive"] =
        notes_to_json(records.critique_archive, NoteKind::Comment, stored_from(records.critique_archive));
    entry["research"] = notes_to_json(records.research, NoteKind::Research, stored_from(records.research));
    return entry;
}

}  // namespace

std::string writer_history_path() {
    return writer_file_path(WRITER_HISTORY_FILE);
}

std::string writer_json_text(const json& value) {
    return support::dump_json(value, 2, support::JsonText::KeepNonAscii);
}

// Every failure gives the same empty lists, so a caller cannot tell a damaged file from a new one
// here. That distinction is made in save_document_history, before it writes.
DocumentRecords load_document_history(const std::string& path, const std::string& file_key) {
    DocumentRecords records;
    auto text = support::read_file(path);
    if (!text) return records;
    auto parsed = support::parse_json(*text);
    if (!parsed || !parsed->is_object()) return records;
    auto it = parsed->find(file_key);
    if (it == parsed->end() || !it->is_object()) return records;
    const json& entry = *it;
    records.edits = read_list<EditRecord>(entry, "edits", edit_record_from_json);
    auto comment = [](const json& v) { return note_record_from_json(v, NoteKind::Comment); };
    auto research = [](const json& v) { return note_record_from_json(v, NoteKind::Research); };
    records.critiques = read_list<NoteRecord>(entry, "critiques", comment);
    records.critique_archive = read_list<NoteRecord>(entry, "critique_archive", comment);
    records.research = read_list<NoteRecord>(entry, "research", research);
    return records;
}

HistorySave save_document_history(const std::string& path, const std::string& file_key,
                                  const DocumentRecords& records) {
    HistorySave result;
    // Stays an empty object when there is no file yet, so the first save creates one with this
    // single entry.
    json whole = json::object();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        std::string error;
        auto text = support::read_file(path, &error);
        if (!text) {
            result.error = "cannot read " + path + ": " + error;
            return result;
        }
        auto parsed = support::parse_json(*text);
        if (!parsed || !parsed->is_object()) {
            result.damaged = true;
            result.error = path + " is not a readable history file";
            return result;
        }
        whole = std::move(*parsed);
    }
    whole[file_key] = document_json(records);
    const fs::path folder = fs::path(path).parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    std::string error;
    if (!support::atomic_write_file(path, writer_json_text(whole), &error)) {
        result.error = error;
        return result;
    }
    result.ok = true;
    return result;
}

// The lists are loaded through the members path and key, since the parameters have been moved from
// by then. This relies on path and key being declared before lists in the class, because members
// are initialized in that order.
WriterRecordBook::WriterRecordBook(std::string history_path, std::string file_key)
    : path(std::move(history_path)), key(std::move(file_key)), lists(load_document_history(path, key)) {}

void WriterRecordBook::add_note(NoteKind kind, NoteRecord record) {
    if (record.action.empty()) record.action = note_default_action(kind);
    add_capped(notes_of(kind), std::move(record), ACTIVE_RECORD_LIMIT);
    save();
}

void WriterRecordBook::add_edit(EditRecord record) {
    if (record.action.empty()) record.action = "Edit";
    add_capped(lists.edits, std::move(record), ACTIVE_RECORD_LIMIT);
    save();
}

bool WriterRecordBook::delete_note(NoteKind kind, size_t index) {
    auto& list = notes_of(kind);
    if (index >= list.size()) return false;
    list.erase(list.begin() + static_cast<long>(index));
    save();
    return true;
}

bool WriterRecordBook::archive_comment(size_t index) {
    if (index >= lists.critiques.size()) return false;
    // Moved out before the erase, which destroys the element. The comments after it move down by
    // one, so an index a caller kept for a later one no longer fits.
    NoteRecord record = std::move(lists.critiques[index]);
    lists.critiques.erase(lists.critiques.begin() + static_cast<long>(index));
    add_capped(lists.critique_archive, std::move(record), ARCHIVE_RECORD_LIMIT);
    save();
    return true;
}

bool WriterRecordBook::delete_archived_comment(size_t index) {
    if (index >= lists.critique_archive.size()) return false;
    lists.critique_archive.erase(lists.critique_archive.begin() + static_cast<long>(index));
    save();
    return true;
}

void WriterRecordBook::save() {
    HistorySave result = save_document_history(path, key, lists);
    // warned is not reset by a successful save, so a book gives at most one notice, even when
    // saves recover and later fail for another reason.
    if (result.ok || warned) return;
    warned = true;
    pending_notice = result.damaged ? "History is not being saved: " + fs::path(path).filename().string() +
                                          " is damaged. Repair or remove it to save history again."
                                    : "History is not being saved: " + result.error;
}

std::optional<std::string> WriterRecordBook::take_notice() {
    auto out = std::move(pending_notice);
    // Moving from an optional leaves it engaged with a moved-from string, so without the reset the
    // next call would report a notice again.
    pending_notice.reset();
    return out;
}

}  // namespace core::writer
