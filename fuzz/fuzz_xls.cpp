// libFuzzer target: legacy .xls reading as the program does it. libfreexl
// runs only in the helper process (velmora-xls-reader), whose faults end
// there and come back as "damaged or unsupported"; so what this process
// fuzzes is our own side of it:
//
// - an input that starts like a workbook (the compound-file or the zip
//   signature) is a file handed to read_xls: the container check, the helper
//   started as the program starts it, and the reading of its real reply;
// - any other input is a reply as the helper's pipe may carry it (a helper
//   that went wrong, or a file whose cells say anything), read whole and in
//   pieces cut where the input's first bytes say.
//
// - the reading of formula results from the workbook stream, which the helper
//   does with its own code beside libfreexl, runs here in this process too: on
//   a compound file, and on any input taken as a workbook stream.
//
// Checked: a failed read has a reason; a reply reads the same whatever the
// pieces; sheets that read are written by the helper's line writers to a
// reply that reads back as the same sheets.
#include "orvex_engine/io/workbook_reader.h"

#include "scratch_folder.h"

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using orvex::io::Sheet;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_xls: %s\n", what);
    __builtin_trap();
}

bool same_cell(const orvex::RawCell& a, const orvex::RawCell& b) {
    if (a.kind != b.kind || a.text != b.text || a.boolean != b.boolean) return false;
    return a.number == b.number || (std::isnan(a.number) && std::isnan(b.number));
}

bool same_sheets(const std::vector<Sheet>& a, const std::vector<Sheet>& b) {
    if (a.size() != b.size()) return false;
    for (size_t s = 0; s < a.size(); ++s) {
        if (a[s].name != b[s].name || a[s].rows.size() != b[s].rows.size()) return false;
        for (size_t r = 0; r < a[s].rows.size(); ++r) {
            if (a[s].rows[r].size() != b[s].rows[r].size()) return false;
            for (size_t c = 0; c < a[s].rows[r].size(); ++c)
                if (!same_cell(a[s].rows[r][c], b[s].rows[r][c])) return false;
        }
    }
    return true;
}

// The sheets as the helper writes them, read back.
void check_rewritten(const std::vector<Sheet>& sheets) {
    std::string reply;
    for (const Sheet& sheet : sheets) {
        reply += orvex::io::xls_sheet_line(sheet.name);
        for (const auto& row : sheet.rows) reply += orvex::io::xls_row_line(row);
    }
    reply += orvex::io::xls_done_line();
    std::vector<Sheet> back;
    const auto state = orvex::io::detail::read_xls_reply(reply, {}, back);
    if (state.malformed || !state.done || state.error) fail("the helper's own lines do not read");
    if (!same_sheets(back, sheets)) fail("sheets written as lines read back as other sheets");
}

const fs::path& folder() {
    return fuzz::scratch_folder("fuzz_xls");
}

void read_as_file(std::string_view input) {
    const fs::path path = folder() / "workbook.xls";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    orvex::io::XlsProcessLimits limits;
    limits.max_wall_seconds = 8;  // below the fuzzer's limit for one input
    limits.max_output_bytes = 16u << 20;
    std::vector<Sheet> sheets;
    std::string error;
    if (!orvex::io::read_xls(path.string(), sheets, &error, limits)) {
        if (error.empty()) fail("a failed read without a reason");
        return;
    }
    check_rewritten(sheets);
}

void read_as_reply(std::string_view input) {
    // Up to three cut points from the first bytes, the rest is the reply.
    const size_t n =
        std::min<size_t>(input.empty() ? 0 : static_cast<uint8_t>(input[0]) % 4, input.size() - 1);
    std::vector<size_t> cuts;
    const std::string_view reply = input.substr(input.empty() ? 0 : 1 + n);
    for (size_t i = 0; i < n; ++i) {
        const size_t at = reply.empty() ? 0 : static_cast<uint8_t>(input[1 + i]) * 131 % (reply.size() + 1);
        cuts.push_back(std::max(at, cuts.empty() ? 0 : cuts.back()));
    }
    std::vector<Sheet> whole, cut;
    const auto a = orvex::io::detail::read_xls_reply(reply, {}, whole);
    const auto b = orvex::io::detail::read_xls_reply(reply, cuts, cut);
    if (a.malformed != b.malformed || a.done != b.done || a.error != b.error)
        fail("a reply in pieces reads otherwise than whole");
    // Where the reply broke off, a piece may have carried more rows first; a good one agrees in full.
    if (!a.malformed && !same_sheets(whole, cut)) fail("a reply in pieces gives other sheets");
    if (a.done) check_rewritten(whole);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The helper of this build, beside the fuzz targets' folder.
    setenv(orvex::io::XLS_READER_ENV, VELMORA_FUZZ_XLS_READER, 0);
    return 0;
}

// What the helper's own parser makes of the input; a fault shows here, in this process.
void read_formula_results(std::string_view input) {
    if (auto stream = orvex::io::detail::compound_file_stream(input, "Workbook"))
        orvex::io::detail::xls_formula_results(*stream);
    orvex::io::detail::xls_formula_results(input);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    static constexpr char COMPOUND_FILE[] = "\xD0\xCF\x11\xE0";
    if (input.starts_with(std::string_view(COMPOUND_FILE, 4)) || input.starts_with("PK"))
        read_as_file(input);
    else
        read_as_reply(input);
    read_formula_results(input);
    return 0;
}
