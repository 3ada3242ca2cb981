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
    // holding the error text. A file of a kind that no reader takes (an
    // OpenDocument text, a Word 97 document, an image the cabinet keeps no media
    // of) is such a file, named by its kind; so is a text in no encoding read
    // here. Tables and plain text are read as UTF-8, UTF-16 with a byte-order
    // mark, or Windows-1252; notes, when given, gets one line for a file read as
    // Windows-1252.
    static ContentMap parse_file(const std::string& filepath, std::vector<std::string>* notes = nullptr);

    // The file name up to its first dot.
    static std::string base_key(const std::string& filepath);
    // The text after the last dot of the whole path, lower-cased.
    static std::string extension(const std::string& filepath);
    // Whether parse_file reads the file as plain text (by its extension).
    static bool reads_as_text(const std::string& filepath);
};

}  // namespace orvex
