#pragma once

#include "orvex_engine/data/table_form.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex::io {

struct Sheet {
    std::string name;
    std::vector<std::vector<RawCell>> rows;  // all rows, the header row first; ragged rows allowed
};

// Every sheet in workbook order. False with *error when the workbook cannot be read.
bool read_xlsx(const std::string& path, std::vector<Sheet>& out, std::string* error);
bool read_xls(const std::string& path, std::vector<Sheet>& out, std::string* error);

// Ceilings against hostile files (zip bombs, a lone cell far away from the rest).
// Cells count as laid out: every row from the first to the last used one, every
// column from the first used one to the row's last; a blank row counts as one.
struct WorkbookLimits {
    uint64_t max_entry_bytes = 256ull << 20;  // one decompressed archive entry
    uint64_t max_total_bytes = 1ull << 30;    // all entries read from one archive
    size_t max_sheet_cells = 10'000'000;
    size_t max_workbook_cells = 20'000'000;
};

// The xlsx reader over a workbook held in memory (tests, fuzzing).
bool read_xlsx_bytes(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                     const WorkbookLimits& limits = {});
bool read_xlsx(const std::string& path, std::vector<Sheet>& out, std::string* error,
               const WorkbookLimits& limits);

// Pieces shared by the two readers.
namespace detail {

enum class SerialForm { Number, DateTime, Elapsed };

// A date/time serial as text: "YYYY-MM-DD HH:MM:SS" (pandas' Timestamp form),
// "HH:MM:SS" for a value below one day, total hours "HHH:MM:SS" for elapsed-time
// formats; ".ffffff" is appended when the value has milliseconds. std::nullopt
// when the value is no representable date (negative, beyond year 9999, not finite).
std::optional<std::string> serial_to_text(double serial, bool date1904, SerialForm form);

// Whether a number format code shows a date, a time of day or an elapsed time.
SerialForm classify_format_code(std::string_view code);

// Collects one sheet's non-missing cells in any order and lays them out from the
// first used row and column to the last used row; later duplicates win.
class SheetGrid {
  public:
    void add(uint32_t row, uint32_t col, RawCell cell);
    size_t size() const { return cells.size(); }
    // Moves the cells into rows. False with *error when the laid-out sheet would
    // exceed max_cells or the remaining *workbook_budget (which is reduced).
    bool build(std::vector<std::vector<RawCell>>& rows, size_t max_cells, size_t* workbook_budget,
               std::string* error);

  private:
    struct Entry {
        uint32_t row;
        uint32_t col;
        RawCell cell;
    };
    std::vector<Entry> cells;
};

}  // namespace detail

}  // namespace orvex::io
