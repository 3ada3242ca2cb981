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
    orvex::io::read_xlsx_bytes(bytes, sheets, &error, limits);
    return 0;
}
