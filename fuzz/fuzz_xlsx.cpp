// The xlsx reader. An input starting with "PK" is taken as a whole archive.
// Anything else is split at NUL bytes into the parts of a one-sheet workbook,
// which are packed into a fresh archive here: mutated archives almost never
// pass the zip checksums, so this is how the XML readers get exercised.
// With FUZZ_XLSX_DUMP=file set, the archive that was read is written there,
// which turns a crashing input into a regression file for the tests.

#include "orvex_engine/io/workbook_reader.h"
#include "zip_builder.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

const char* const PART_NAMES[] = {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml",
                                  "xl/sharedStrings.xml", "xl/styles.xml"};

std::string pack(std::string_view input) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (parts.size() < std::size(PART_NAMES)) {
        size_t end = input.find('\0', start);
        if (end == std::string_view::npos) {
            parts.push_back(input.substr(start));
            break;
        }
        parts.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    testkit::ZipBuilder zip;
    for (size_t i = 0; i < parts.size(); ++i) zip.add(PART_NAMES[i], std::string(parts[i]));
    return zip.build();
}

bool same_cell(const orvex::RawCell& a, const orvex::RawCell& b) {
    if (a.kind != b.kind || a.text != b.text || a.boolean != b.boolean) return false;
    return a.number == b.number || (a.number != a.number && b.number != b.number);
}

bool same_sheets(const std::vector<orvex::io::Sheet>& a, const std::vector<orvex::io::Sheet>& b) {
    if (a.size() != b.size()) return false;
    for (size_t s = 0; s < a.size(); ++s) {
        if (a[s].name != b[s].name || a[s].rows.size() != b[s].rows.size()) return false;
        for (size_t r = 0; r < a[s].rows.size(); ++r) {
            const auto& x = a[s].rows[r];
            const auto& y = b[s].rows[r];
            if (x.size() != y.size()) return false;
            for (size_t c = 0; c < x.size(); ++c) {
                if (!same_cell(x[c], y[c])) return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string bytes = input.substr(0, 2) == "PK" ? std::string(input) : pack(input);
    if (const char* dump = std::getenv("FUZZ_XLSX_DUMP")) {
        if (FILE* f = std::fopen(dump, "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    // Small ceilings keep every run fast; the regression test replays with the same ones.
    orvex::io::WorkbookLimits limits;
    limits.max_entry_bytes = 1u << 20;
    limits.max_total_bytes = 8u << 20;
    limits.max_sheet_cells = 100000;
    limits.max_workbook_cells = 200000;
    std::vector<orvex::io::Sheet> sheets;
    std::string error;
    const bool ok = orvex::io::read_xlsx_bytes(bytes, sheets, &error, limits);
    // Sheets are read straight from their text where possible; the document tree must agree.
    std::vector<orvex::io::Sheet> tree;
    std::string tree_error;
    const bool tree_ok = orvex::io::detail::read_xlsx_bytes_through_tree(bytes, tree, &tree_error, limits);
    if (ok != tree_ok || error != tree_error || !same_sheets(sheets, tree)) {
        std::fprintf(stderr, "direct reading and document tree disagree: %s | %s\n", error.c_str(),
                     tree_error.c_str());
        std::abort();
    }
    return 0;
}
