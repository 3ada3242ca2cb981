#pragma once

// The xlsx reader's own pieces, shared by its files and used nowhere else: XML
// and value helpers, and a sheet's cells through the document tree
// (xlsx_cells.cpp) or straight from the part's text (xlsx_sheet_stream.cpp).

#include "orvex_engine/io/workbook_reader.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::io::xlsx {

// Far beyond any writer's grid (Excel: 16384); the cell budget bounds the layout.
constexpr uint32_t MAX_COLUMN = 1u << 20;

std::string_view local_name(const char* name);
bool named(const pugi::xml_node& node, std::string_view local);
pugi::xml_node child(const pugi::xml_node& parent, std::string_view local);
std::string_view attribute(const pugi::xml_node& node, std::string_view local);
bool has_attribute(const pugi::xml_node& node, std::string_view local);
std::string_view relationship_id(const pugi::xml_node& node);
void append_text(const pugi::xml_node& node, std::string& out);
std::string text_of(const pugi::xml_node& node);

int hex_value(char c);
// A code point below U+10000 as UTF-8.
void append_utf8(std::string& out, uint32_t cp);
std::string unescape_ooxml(std::string s);
std::string string_item(const pugi::xml_node& item);
std::string_view trim(std::string_view s);
std::optional<double> parse_double(std::string_view s);

template <typename T>
std::optional<T> parse_unsigned(std::string_view s) {
    s = trim(s);
    T v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

bool parse_xml_flag(std::string_view v);
std::optional<uint32_t> column_of_reference(std::string_view ref);
RawCell text_cell(std::string text);
std::string iso_date_text(std::string_view v);

struct WorkbookContext {
    bool date1904 = false;
    std::vector<std::string> shared_strings;
    std::vector<detail::SerialForm> xf_forms;  // per cellXfs index
};

// What a cell's value depends on, however its XML was read.
struct CellParts {
    std::string_view type;   // t
    std::string_view style;  // s
    bool has_inline = false;
    std::string inline_text;  // the first <is>, unescaped
    bool has_value = false;
    std::string value;  // the first <v>
};

RawCell convert_cell(CellParts& c, const WorkbookContext& ctx);
RawCell convert_cell(const pugi::xml_node& c, const WorkbookContext& ctx);

// A sheet's cells into grid through its document tree; false with *error.
bool read_sheet_cells(const pugi::xml_document& doc, const WorkbookContext& ctx, size_t max_cells,
                      detail::SheetGrid& grid, std::string* error);

// The same straight from the part's text, without a tree; false when the text
// is not taken (see SheetStream), the grid then holds a part of the cells.
bool read_sheet_text(std::string_view xml, const WorkbookContext& ctx, size_t max_cells,
                     detail::SheetGrid& grid);

}  // namespace orvex::io::xlsx
