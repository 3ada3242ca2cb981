// libFuzzer target: the PDF reader on arbitrary bytes.
#include "orvex_engine/io/pdf_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    orvex::io::PdfDocument doc;
    std::string error;
    orvex::io::read_pdf_bytes(std::string_view(reinterpret_cast<const char*>(data), size), doc, &error);
    return 0;
}
