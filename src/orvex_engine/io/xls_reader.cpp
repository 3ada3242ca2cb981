/*
 * Reads an Excel 97-2003 workbook into Sheet values. The leading bytes decide whether the file is
 * a compound file at all, and only then does libfreexl open it, inside guard_reader. For each
 * sheet, the cells libfreexl reports and the formula results taken from the raw workbook stream go
 * into one grid, and the sheet's rows are built from that. The first failure ends the whole read:
 * its message travels up through a string and the caller's vector is left empty.
 */
#include "orvex_engine/io/workbook_reader.h"

#include "orvex_engine/io/reader_guard.h"

#include "support/fs.h"

#include <freexl.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <fstream>
#include <new>

namespace orvex::io {
namespace {

// Codes without wording of their own keep their number in the text, so that an unusual failure can
// still be told from the others.
std::string freexl_error_text(int code) {
    switch (code) {
        case FREEXL_FILE_NOT_FOUND:
            return "file not found";
        case FREEXL_INSUFFICIENT_MEMORY:
            return "out of memory";
        case FREEXL_INVALID_CFBF_HEADER:
        case FREEXL_CFBF_INVALID_SIGNATURE:
            return "not an Excel 97-2003 workbook";
        case FREEXL_BIFF_WORKBOOK_NOT_FOUND:
            return "no workbook stream in the file (an encrypted workbook?)";
        case FREEXL_UNSUPPORTED_CHARSET:
            return "the workbook uses an unsupported character set";
        case FREEXL_INVALID_CHARACTER:
            return "the workbook holds text that cannot be converted";
        case FREEXL_CRAFTED_FILE:
            return "the workbook is damaged";
        default:
            return "damaged or unsupported xls file (freexl error " + std::to_string(code) + ")";
    }
}

// Closes the workbook on whichever return path read_with_freexl takes; a handle that is still null
// is skipped. Keep it a plain local, since a copy would close the same handle twice.
struct FreexlHandle {
    const void* handle = nullptr;
    ~FreexlHandle() {
        if (handle) freexl_close(handle);
    }
};

// freexl gives dates as "YYYY-MM-DD"; the xlsx reader's form carries the time too.
RawCell convert(const FreeXL_CellValue& value) {
    // Null and empty strings both count as missing, so blank text cells are dropped by the caller
    // and do not use up the cell limit.
    auto text = [](const char* s) {
        if (!s || !*s) return RawCell::missing();
        return RawCell::of_text(s);
    };
    switch (value.type) {
        case FREEXL_CELL_INT:
            return RawCell::of_number(value.value.int_value);
        case FREEXL_CELL_DOUBLE:
            return RawCell::of_number(value.value.double_value);
        case FREEXL_CELL_TEXT:
        case FREEXL_CELL_SST_TEXT:
        case FREEXL_CELL_DATETIME:
        case FREEXL_CELL_TIME:
            return text(value.value.text_value);
        case FREEXL_CELL_DATE:
            // Tested before the time is added, otherwise a blank date would turn into the text "
            // 00:00:00". A real one goes from "2021-03-05" to "2021-03-05 00:00:00".
            if (!value.value.text_value || !*value.value.text_value) return RawCell::missing();
            return RawCell::of_text(std::string(value.value.text_value) + " 00:00:00");
        default:
            return RawCell::missing();
    }
}

// libfreexl leaves formula cells out; their cached results come from the
// workbook stream itself, matched to libfreexl's sheets by position and name.
std::vector<detail::XlsFormulaSheet> formula_results(const std::string& path) {
    const std::optional<std::string> file = support::read_file(path);
    // Neither failure here is an error for the workbook: with an empty list the caller finds no
    // formulas at any index and keeps the cells libfreexl gave.
    if (!file) return {};
    std::optional<std::string> stream = detail::compound_file_stream(*file, "Workbook");
    if (!stream) return {};
    return detail::xls_formula_results(*stream);
}

// Sheets are appended one by one, so after a failure out still holds the ones read before it;
// read_xls_in_process clears them. Each false return sets *why first, so why must not be null.
bool read_with_freexl(const std::string& path, std::vector<Sheet>& out, std::string* why) {
    const WorkbookLimits limits;
    FreexlHandle xls;
    int rc = freexl_open(path.c_str(), &xls.handle);
    if (rc != FREEXL_OK) {
        *why = freexl_error_text(rc);
        return false;
    }
    unsigned int info = 0;
    // Only a definite report of encryption stops the read; if the query itself fails, reading goes
    // on.
    if (freexl_get_info(xls.handle, FREEXL_BIFF_PASSWORD, &info) == FREEXL_OK &&
        info == FREEXL_BIFF_OBFUSCATED) {
        *why = "the workbook is password-protected";
        return false;
    }
    unsigned int sheet_count = 0;
    if ((rc = freexl_get_info(xls.handle, FREEXL_BIFF_SHEET_COUNT, &sheet_count)) != FREEXL_OK) {
        *why = freexl_error_text(rc);
        return false;
    }
    std::vector<detail::XlsFormulaSheet> formulas = formula_results(path);
    // Lives outside the loop and goes to each build call by address, so one allowance spans the
    // workbook, while max_sheet_cells applies to each sheet separately.
    size_t workbook_budget = limits.max_workbook_cells;
    // The library takes sheet indexes as unsigned short. Without the second test, index 65536
    // would wrap to 0 and read the first sheet again.
    for (unsigned int index = 0; index < sheet_count && index <= 0xFFFF; ++index) {
        Sheet sheet;
        const char* name = nullptr;
        if (freexl_get_worksheet_name(xls.handle, static_cast<unsigned short>(index), &name) == FREEXL_OK &&
            name)
            sheet.name = name;
        auto fail = [&](const std::string& text) {
            *why = "sheet '" + sheet.name + "': " + text;
            return false;
        };
        // Must come before the dimension and cell calls, which work on the active worksheet and
        // take no sheet index.
        if ((rc = freexl_select_active_worksheet(xls.handle, static_cast<unsigned short>(index))) !=
            FREEXL_OK)
            return fail(freexl_error_text(rc));
        unsigned int rows = 0;
        unsigned short columns = 0;
        if ((rc = freexl_worksheet_dimensions(xls.handle, &rows, &columns)) != FREEXL_OK)
            return fail(freexl_error_text(rc));
        detail::SheetGrid grid;
        // Used for plain cells and formula results alike, so both count against the same sheet
        // limit. The test comes before the insert: a grid may reach the limit exactly, and the
        // next cell is refused.
        auto add = [&](uint32_t r, uint32_t c, RawCell cell) {
            if (grid.size() >= limits.max_sheet_cells) return false;
            grid.add(r, c, std::move(cell));
            return true;
        };
        const std::string too_many = "more than " + std::to_string(limits.max_sheet_cells) + " cells";
        for (unsigned int r = 0; r < rows; ++r) {
            for (unsigned int c = 0; c < columns; ++c) {
                FreeXL_CellValue value;
                // A cell that cannot be read is left out; it does not fail the sheet.
                if (freexl_get_cell_value(xls.handle, r, static_cast<unsigned short>(c), &value) != FREEXL_OK)
                    continue;
                RawCell cell = convert(value);
                if (cell.kind != RawCell::Kind::Missing && !add(r, c, std::move(cell))) return fail(too_many);
            }
        }
        // Position and name must both agree. If they do not, the sheet goes without formula
        // results, which is better than showing values from another sheet.
        if (index < formulas.size() && formulas[index].name == sheet.name) {
            for (auto& formula : formulas[index].cells)
                if (!add(formula.row, formula.col, std::move(formula.value))) return fail(too_many);
        }
        std::string text;
        if (!grid.build(sheet.rows, limits.max_sheet_cells, &workbook_budget, &text)) return fail(text);
        out.push_back(std::move(sheet));
    }
    return true;
}

}  // namespace

namespace detail {

// Judges by content, not by file extension. *error is written only for Unreadable; a Zip result
// leaves it alone, so the caller words that case itself.
XlsContainer xls_container(const std::string& path, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error =
            errno == ENOENT ? "file not found" : std::string("cannot open the file: ") + std::strerror(errno);
        return XlsContainer::Unreadable;
    }
    char head[8] = {};
    in.read(head, sizeof head);
    // A file shorter than eight bytes puts the stream in a failed state, but gcount still tells
    // how much arrived. The comparisons below check that count first.
    const auto got = static_cast<size_t>(in.gcount());
    if (got >= 4 && std::memcmp(head, "PK\x03\x04", 4) == 0) return XlsContainer::Zip;
    if (got == sizeof head && std::memcmp(head, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0)
        return XlsContainer::CompoundFile;
    *error = "not an Excel 97-2003 workbook";
    return XlsContainer::Unreadable;
}

}  // namespace detail

bool read_xls_in_process(const std::string& path, std::vector<Sheet>& out, std::string* error) {
    out.clear();
    std::string why;
    // The library is never handed a file that is not even a compound file.
    const detail::XlsContainer container = detail::xls_container(path, &why);
    if (container == detail::XlsContainer::Zip) why = "not an Excel 97-2003 workbook";
    // The && keeps read_with_freexl from running on anything but a compound file; in the other
    // cases why already holds the message.
    bool ok = container == detail::XlsContainer::CompoundFile &&
              guard_reader(&why, [&] { return read_with_freexl(path, out, &why); });
    if (!ok) {
        // Drops sheets finished before the failure, so callers see either the whole workbook or
        // nothing.
        out.clear();
        support::set_error(error, why);
    }
    return ok;
}

}  // namespace orvex::io
