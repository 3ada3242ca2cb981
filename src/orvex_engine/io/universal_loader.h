#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex {

// Keys to ContentString texts in the order they were made (workbook sheet order).
using ContentMap = std::vector<std::pair<std::string, std::string>>;

// Turns one file on disk into cabinet entries, chosen by the file's extension.
class UniversalLoader {
  public:
    // Never throws: a file that cannot be read gives one entry under the base key
    // holding the error text.
    static ContentMap parse_file(const std::string& filepath);

    // The file name up to its first dot.
    static std::string base_key(const std::string& filepath);
    // The text after the last dot of the whole path, lower-cased.
    static std::string extension(const std::string& filepath);
    // Whether parse_file reads the file as plain text (by its extension).
    static bool reads_as_text(const std::string& filepath);
};

}  // namespace orvex
