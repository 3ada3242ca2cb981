#pragma once

#include <string>
#include <utility>

namespace support {

// Functions that report failure through an optional std::string* out-parameter
// store the reason with this; a null pointer means the caller does not want it.
inline void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

// The same for `return fail(error, "...")` in functions that report by returning false.
inline bool fail(std::string* error, std::string text) {
    set_error(error, std::move(text));
    return false;
}

}  // namespace support
