// libFuzzer target: the JSON parser that reads every data file, project file
// and server reply, and the writer on whatever it accepts. What the writer
// writes must parse again to the same value, except where a number does not
// survive (an overflow to infinity, written as JSON cannot hold it).
#include "support/json_io.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace {

bool all_finite(const support::json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (!all_finite(item)) return false;
    return true;
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_json: %s\n", what);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string error;
    auto value = support::parse_json(input, &error);
    if (!value) {
        if (error.empty()) fail("rejected without a reason");
        return 0;
    }
    if (!all_finite(*value)) return 0;
    for (int indent : {-1, 2}) {
        const std::string text = support::dump_json(*value, indent);
        auto again = support::parse_json(text);
        if (!again) fail("written text does not parse");
        if (*again != *value) fail("written text parses to another value");
    }
    return 0;
}
