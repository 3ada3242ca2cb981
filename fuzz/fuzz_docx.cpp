// libFuzzer target: the word-processor reader on arbitrary bytes.
//
// Mutated zip bytes mostly die at the CRC check, so an input that is not a zip
// is taken as the XML parts themselves: document.xml, optionally followed by
// PART_SEPARATOR and styles.xml, packed here into a stored archive.
#include "orvex_engine/io/docx_reader.h"
#include "zip_builder.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view PART_SEPARATOR = "\n----styles----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    orvex::io::DocxDocument doc;
    std::string error;
    if (input.substr(0, 2) == "PK") {
        orvex::io::read_docx_bytes(input, doc, &error);
        return 0;
    }
    const size_t sep = input.find(PART_SEPARATOR);
    testkit::ZipBuilder zip;
    zip.add("word/document.xml", std::string(input.substr(0, sep)));
    if (sep != std::string_view::npos)
        zip.add("word/styles.xml", std::string(input.substr(sep + PART_SEPARATOR.size())));
    orvex::io::read_docx_bytes(zip.build(), doc, &error);
    return 0;
}
