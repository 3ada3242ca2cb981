#pragma once

#include "support/json_io.h"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core::writer {

// A text position of the writer as "line.col" (line from 1, column from 0),
// recorded when a record is made and never moved afterwards; nullopt is null.
using WriterPosition = std::optional<std::string>;

// One replacement of text by an AI result.
struct EditRecord {
    std::string before;
    std::string after;
    std::string action = "Edit";
    WriterPosition start_index;
    WriterPosition end_index;
    std::optional<std::vector<std::string>> anchor_node_ids;
    std::optional<std::vector<std::pair<long long, long long>>> local_offsets;
    bool accepted = false;
    bool rejected = false;
};

// The structure nodes a span touches: their ids in document order and, for
// each, the span's start and end within that node's text; none outside
// structure mode.
struct StructuralAnchors {
    std::optional<std::vector<std::string>> anchor_node_ids;
    std::optional<std::vector<std::pair<long long, long long>>> local_offsets;
};

// The comments pane's records (the text is the "feedback") and the research
// pane's (the text is the "result") have the same shape.
enum class NoteKind { Comment, Research };

struct NoteRecord {
    std::string action;
    std::string snippet;
    std::string text;
    WriterPosition start_index;
    WriterPosition end_index;
    // A research result of a task that searched the web (stored only when true).
    bool web_search = false;
};

// The four lists of one document, oldest first.
struct DocumentRecords {
    std::vector<EditRecord> edits;
    std::vector<NoteRecord> critiques;
    std::vector<NoteRecord> critique_archive;
    std::vector<NoteRecord> research;
};

// Each time a record is added, a list beyond its limit loses its oldest entry.
inline constexpr size_t ACTIVE_RECORD_LIMIT = 100;
inline constexpr size_t ARCHIVE_RECORD_LIMIT = 200;
// At most this many entries of each list are read from and written to the file.
inline constexpr size_t STORED_RECORD_LIMIT = 200;

// "feedback" or "result".
const char* note_text_key(NoteKind kind);
// "Critique" or "Research": the action of a record that names none.
const char* note_default_action(NoteKind kind);

// Fields in the stored order; `accepted` and `rejected` only when true.
support::json to_json(const EditRecord& record);
support::json to_json(const NoteRecord& record, NoteKind kind);
// Lenient: a field of the wrong type reads as its default; a value that is not
// an object gives nullopt.
std::optional<EditRecord> edit_record_from_json(const support::json& value);
std::optional<NoteRecord> note_record_from_json(const support::json& value, NoteKind kind);

support::json edits_to_json(const std::vector<EditRecord>& list, size_t from = 0);
support::json notes_to_json(const std::vector<NoteRecord>& list, NoteKind kind, size_t from = 0);

// Appends and then drops the oldest entries beyond limit.
template <class Record>
void add_capped(std::vector<Record>& list, Record record, size_t limit) {
    list.push_back(std::move(record));
    if (list.size() > limit) list.erase(list.begin(), list.begin() + static_cast<long>(list.size() - limit));
}

}  // namespace core::writer
