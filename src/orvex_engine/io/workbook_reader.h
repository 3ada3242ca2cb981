#pragma once

#include "orvex_engine/data/table_form.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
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

// libfreexl is not safe on hostile files (wild reads, invalid frees, huge
// allocations), so a legacy .xls workbook is parsed by the helper program
// XLS_READER_PROGRAM in a child process under these ceilings; a fault there
// becomes an error for that file. The helper is found beside the running
// executable, or at the path in the environment variable XLS_READER_ENV.
inline constexpr const char* XLS_READER_PROGRAM = "velmora-xls-reader";
inline constexpr const char* XLS_READER_ENV = "VELMORA_XLS_READER";
// Tests only: makes the helper misbehave ("abort", "segv", "hang", "spin",
// "allocate", "flood", "garbage") so that the parent's handling can be seen.
inline constexpr const char* XLS_READER_FAULT_ENV = "VELMORA_XLS_READER_FAULT";

struct XlsProcessLimits {
    uint64_t max_memory_bytes = 2ull << 30;  // address space of the child
    unsigned max_cpu_seconds = 60;
    unsigned max_wall_seconds = 120;
    uint64_t max_output_bytes = 512ull << 20;  // what the parent accepts from it
};

bool read_xls(const std::string& path, std::vector<Sheet>& out, std::string* error,
              const XlsProcessLimits& limits);

// The path of the helper program that read_xls starts.
std::string xls_reader_program();

// The libfreexl parser itself, in this process: what the helper runs. The
// file must start with the OLE2 compound-file signature.
bool read_xls_in_process(const std::string& path, std::vector<Sheet>& out, std::string* error);

// The helper's output, one JSON value per line: {"sheet": NAME} opens a sheet,
// each following array is one of its rows (null missing, a string text, a
// number, a boolean, {"number": "nan"|"inf"|"-inf"} a value JSON cannot hold);
// the last line is {"done": true}, or {"error": TEXT} when the workbook cannot
// be read. Each function gives one line with its line feed.
std::string xls_sheet_line(const std::string& name);
std::string xls_row_line(const std::vector<RawCell>& row);
std::string xls_done_line();
std::string xls_error_line(const std::string& error);

// Pieces shared by the two readers.
namespace detail {

// read_xlsx_bytes with every sheet read through the XML document tree, which
// the reader otherwise keeps for parts it does not read directly (tests compare the two).
bool read_xlsx_bytes_through_tree(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                                  const WorkbookLimits& limits = {});

enum class XlsContainer { CompoundFile, Zip, Unreadable };

// What the first bytes of a ".xls" file say it is; Unreadable with *error when
// it can be neither read nor recognised.
XlsContainer xls_container(const std::string& path, std::string* error);

// What the helper's reply says, read the way read_xls reads it as it arrives:
// cut at the given offsets (in increasing order) into the pieces the pipe
// handed over (the fuzz target). Sheets and rows go into out as they come.
struct XlsReplyState {
    bool malformed = false;            // a line that is not of the format, or an unfinished one
    bool done = false;                 // the done line came and nothing after it
    std::optional<std::string> error;  // the helper's error line
};
XlsReplyState read_xls_reply(std::string_view reply, const std::vector<size_t>& cuts,
                             std::vector<Sheet>& out);

enum class SerialForm { Number, DateTime, Elapsed };

// A date/time serial as text: "YYYY-MM-DD HH:MM:SS" (pandas' Timestamp form),
// "HH:MM:SS" for a value below one day, total hours "HHH:MM:SS" for elapsed-time
// formats; ".ffffff" is appended when the value has milliseconds. std::nullopt
// when the value is no representable date (negative, beyond year 9999, not finite).
std::optional<std::string> serial_to_text(double serial, bool date1904, SerialForm form);

// Whether a number format code shows a date, a time of day or an elapsed time.
SerialForm classify_format_code(std::string_view code);
// The same for a built-in number format (numFmtId in xlsx, the format index in .xls).
SerialForm builtin_format_form(uint32_t id);

// A stream of an OLE2 compound file held in memory, by its name (any case);
// std::nullopt when the container is damaged or holds no such stream.
std::optional<std::string> compound_file_stream(std::string_view file, std::string_view name);
// Which of the names (any case) is the first a stream of the compound file
// bears, by the list's order; std::nullopt when the container is damaged or
// holds none of them.
std::optional<size_t> compound_file_first_stream(std::string_view file,
                                                 std::initializer_list<std::string_view> names);

// The cached results of the formula cells of a BIFF8 workbook stream, per
// sheet in workbook order (the order libfreexl gives the sheets in). Numbers
// in a date or time format come as text, as the readers give such cells;
// errors as their text ("#DIV/0!"); an empty result is left out. Nothing for
// an earlier BIFF version or an encrypted workbook.
struct XlsFormulaCell {
    uint32_t row;
    uint32_t col;
    RawCell value;
};
struct XlsFormulaSheet {
    std::string name;
    std::vector<XlsFormulaCell> cells;
};
std::vector<XlsFormulaSheet> xls_formula_results(std::string_view workbook);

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
    // In blocks: a growing vector would hold its old and new copy at once, the largest moment of a big sheet.
    std::deque<Entry> cells;
};

}  // namespace detail

}  // namespace orvex::io
