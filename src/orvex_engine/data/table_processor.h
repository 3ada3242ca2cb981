#pragma once

#include "orvex_engine/data/table_form.h"

#include <string>
#include <string_view>

namespace orvex {

// Stateless table operations over cabinet entries. A table lives in the cabinet
// only as the text of a SourceTable element; every operation reads that text,
// works on the table and writes a complete new entry text. Nothing here throws.
class TableProcessor {
  public:
    // The table of an entry: the SourceTable element's text when there is one,
    // otherwise the entry's text without its link lines and tags. An empty
    // Table (no columns) when nothing can be read; a header-only text gives
    // columns without rows.
    static Table _content_to_df(std::string_view content_str);

    // The SourceTable element of the table under that name, and nothing else.
    static std::string _df_to_content(const Table& table, std::string_view name);
};

}  // namespace orvex
