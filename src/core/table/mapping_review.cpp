/*
 * Holds one column's mapping while it is reviewed, in a form fixed at construction by the number
 * of entries. In the editable form the stored entries stay as they are and the edits live in the
 * caller's row_texts, which import fills and current merges back in. In the large form row_texts
 * is ignored and import replaces the stored mapping.
 */
#include "core/table/mapping_review.h"

#include "support/text.h"

#include <unordered_map>

namespace core {

namespace text = support::text;

MappingReview::MappingReview(std::string column, TextMapping entries)
    : column_name(std::move(column)),
      mapping(std::move(entries)),
      is_large(mapping.size() > MAX_MAPPING_REVIEW_ROWS) {
    // Rows are matched to row_texts by position, so the order set here must not change later. 500
    // entries are still sorted and editable; 501 keep their given order.
    if (!is_large) mapping = sorted_mapping(std::move(mapping));
}

std::string MappingReview::heading() const {
    return (is_large ? "Mapping for column: " : "Edit mapping for column: ") + column_name;
}

std::string MappingReview::count_line() const {
    return text::with_commas(mapping.size()) +
           " mappings. Export to a file, edit outside this app, then Import to overwrite and Apply.";
}

std::string MappingReview::shown_old_value(const std::string& old_value) {
    if (text::length(old_value) <= REVIEW_OLD_VALUE_CHARS) return old_value;
    return text::slice(old_value, 0, REVIEW_OLD_VALUE_CHARS) + "...";
}

TextMapping MappingReview::current(const std::vector<std::string>& row_texts) const {
    if (is_large) return mapping;
    TextMapping out;
    out.reserve(mapping.size());
    // A row without a text in row_texts keeps its stored new value, so an empty vector gives the
    // unedited mapping.
    for (size_t i = 0; i < mapping.size(); ++i)
        out.emplace_back(mapping[i].first,
                         text::strip(i < row_texts.size() ? row_texts[i] : mapping[i].second));
    return out;
}

std::string MappingReview::import(const TextMapping& imported, std::vector<std::string>& row_texts) {
    if (is_large) {
        // The form is not chosen again, so even a short import leaves the review in its large
        // form.
        mapping = imported;
        return REVIEW_IMPORTED_LARGE;
    }
    // The keys are views into the stored old values, so the mapping must not change while this
    // lookup is in use.
    std::unordered_map<std::string_view, size_t> row_of;
    for (size_t i = 0; i < mapping.size(); ++i) row_of.emplace(mapping[i].first, i);
    // Makes each row index valid for the writes below.
    row_texts.resize(mapping.size());
    for (const auto& [old_value, new_value] : imported) {
        auto it = row_of.find(old_value);
        if (it != row_of.end()) row_texts[it->second] = new_value;
    }
    return REVIEW_IMPORTED_ROWS;
}

}  // namespace core
