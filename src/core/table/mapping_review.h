#pragma once

#include "core/table/mapping_exchange.h"

#include <cstddef>
#include <string>
#include <vector>

namespace core {

// Up to this many entries a mapping is reviewed row by row; above it only
// exported, edited elsewhere, imported and applied.
inline constexpr size_t MAX_MAPPING_REVIEW_ROWS = 500;
inline constexpr size_t REVIEW_OLD_VALUE_CHARS = 80;

inline constexpr const char* REVIEW_IMPORTED_LARGE =
    "Mapping imported and overwrites the current one. Click Apply to table to use it.";
inline constexpr const char* REVIEW_IMPORTED_ROWS = "Mapping imported. Edit if needed, then Apply or Save.";
inline constexpr const char* REVIEW_SAVED =
    "Mapping saved for this table/column. It will load when you open Text Recode for this table.";

// The review window's logic: one column's mapping, its rows (editable form) or
// the whole mapping (large form), and what an import does to them.
class MappingReview {
  public:
    MappingReview(std::string column, TextMapping mapping);

    const std::string& column() const { return column_name; }
    bool large() const { return is_large; }
    // Editable form: the entries sorted by old value, then new value; large
    // form: the mapping in its order.
    const TextMapping& entries() const { return mapping; }

    std::string heading() const;
    // "{n} mappings. Export to a file, ..." (large form).
    std::string count_line() const;
    // An old value as its row shows it: its first 80 characters and "..." when longer.
    static std::string shown_old_value(const std::string& old_value);

    // The mapping to apply, save or export. Editable form: each row's old value
    // to its entry text (row_texts, in row order) trimmed; large form: the mapping.
    TextMapping current(const std::vector<std::string>& row_texts) const;

    // An imported mapping. Large form: it replaces the mapping entirely.
    // Editable form: each imported old value that is a row sets that row's
    // text in row_texts; the others are ignored. Returns the message to show.
    std::string import(const TextMapping& imported, std::vector<std::string>& row_texts);

  private:
    std::string column_name;
    TextMapping mapping;
    bool is_large;
};

}  // namespace core
