#pragma once

#include "orvex_engine/data/table_processor.h"
#include "support/json_io.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace core {

// A column's old values and their new values as texts, in the order shown,
// saved or exported; each old value once (the functions below keep it so).
using TextMapping = std::vector<std::pair<std::string, std::string>>;

// The text form of a mapped value: a text as it is, null as the empty text,
// numbers and true/false in their plain form, lists and objects as one-line JSON.
std::string mapping_value_text(const support::json& value);
// A model's mapping in its order (old values by character code).
TextMapping text_mapping_of(const orvex::ValueMap& values);
// The members of a JSON object, each value by mapping_value_text.
TextMapping text_mapping_of_json(const support::json& object);
orvex::ValueMap value_map_of(const TextMapping& mapping);
support::json mapping_json(const TextMapping& mapping);

// The entries sorted by old value, then new value (by character code).
TextMapping sorted_mapping(TextMapping mapping);

// The exchange file in its JSON form: {"column": ..., "mapping": {...}} in the
// mapping's order, indent 2, non-ASCII escaped.
std::string mapping_exchange_json(const std::string& column, const TextMapping& mapping);
// Its CSV form: header "original","new", then one row per entry sorted by old
// and then new value; RFC 4180 with CR LF line ends, UTF-8 without byte order mark.
std::string mapping_exchange_csv(const TextMapping& mapping);

// Reads an exchange file's text. CSV: the first row is skipped whatever it
// holds; every further row of at least two fields gives trimmed first field ->
// trimmed second field, a later row winning. JSON: the object's "mapping"
// member when it has one, else the object itself, in the file's order.
// None with *error for JSON that is not an object, a "mapping" that is not an
// object, or text that does not parse.
std::optional<TextMapping> parse_mapping_exchange(std::string_view text, bool csv,
                                                  std::string* error = nullptr);

// The form follows the file name: ".csv" in any case is CSV, anything else JSON.
bool export_mapping_file(const std::string& path, const std::string& column, const TextMapping& mapping,
                         std::string* error = nullptr);
std::optional<TextMapping> import_mapping_file(const std::string& path, std::string* error = nullptr);

}  // namespace core
