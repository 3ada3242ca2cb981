// Delimited text reader and table text form: no crash on any input, the
// streaming loader path equals the table path (read in one piece or in
// several), and the written table text reads back as the same table and
// rewrites to the same bytes.
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/data/table_processor.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

void fail(const char* what, char sep) {
    std::fprintf(stderr, "fuzz_csv: %s (separator %d)\n", what, sep);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (char sep : {',', '\t', '|'}) {
        std::string e1, e2;
        auto table = orvex::read_delimited(input, sep, &e1);
        auto streamed = orvex::delimited_to_content(input, sep, "fuzz", &e2);
        if (table.has_value() != streamed.has_value()) fail("paths disagree on rejection", sep);
        for (size_t pieces : {2, 7}) {
            std::string e3;
            auto cut = orvex::detail::delimited_to_content_in_pieces(input, sep, "fuzz", pieces, &e3);
            if (cut.has_value() != streamed.has_value() || (cut ? *cut != *streamed : e3 != e2))
                fail("text read in pieces differs", sep);
        }
        if (!table) {
            if (e1 != e2 || e1.empty()) fail("error texts differ", sep);
            continue;
        }
        const std::string content = orvex::table_content("fuzz", *table);
        if (content != *streamed) fail("streamed text differs from the table's text", sep);
        orvex::Table back = orvex::TableProcessor::_content_to_df(content);
        if (back.columns != table->columns || back.types != table->types || back.rows != table->rows)
            fail("table text does not read back as the same table", sep);
        if (orvex::TableProcessor::_df_to_content(back, "fuzz") != content)
            fail("rewrite is not stable", sep);
    }
    // Any entry text at all.
    orvex::Table any = orvex::TableProcessor::_content_to_df(input);
    (void)orvex::TableProcessor::_df_to_content(any, "x");
    return 0;
}
