// libFuzzer target: the word-processor reader on arbitrary bytes.
//
// Mutated zip bytes mostly die at the CRC check, so an input that is not a zip
// is taken as the XML parts themselves: document.xml, optionally followed by
// PART_SEPARATOR and styles.xml, packed here into a stored archive.
#include "orvex_engine/io/docx_reader.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view PART_SEPARATOR = "\n----styles----\n";

uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::string stored_zip(const std::vector<std::pair<std::string_view, std::string_view>>& entries) {
    std::string out, central;
    for (const auto& [name, data] : entries) {
        const uint32_t offset = static_cast<uint32_t>(out.size());
        const uint32_t crc = crc32(data);
        const uint32_t size = static_cast<uint32_t>(data.size());
        put32(out, 0x04034b50);
        for (uint32_t v : {20u, 0u, 0u, 0u, 0u}) put16(out, v);
        put32(out, crc);
        put32(out, size);
        put32(out, size);
        put16(out, static_cast<uint32_t>(name.size()));
        put16(out, 0);
        out += name;
        out += data;
        put32(central, 0x02014b50);
        for (uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) put16(central, v);
        put32(central, crc);
        put32(central, size);
        put32(central, size);
        put16(central, static_cast<uint32_t>(name.size()));
        for (int i = 0; i < 4; ++i) put16(central, 0);
        put32(central, 0);
        put32(central, offset);
        central += name;
    }
    const uint32_t cd_offset = static_cast<uint32_t>(out.size());
    out += central;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<uint32_t>(entries.size()));
    put16(out, static_cast<uint32_t>(entries.size()));
    put32(out, static_cast<uint32_t>(central.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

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
    std::vector<std::pair<std::string_view, std::string_view>> parts = {
        {"word/document.xml", input.substr(0, sep)}};
    if (sep != std::string_view::npos)
        parts.emplace_back("word/styles.xml", input.substr(sep + PART_SEPARATOR.size()));
    orvex::io::read_docx_bytes(stored_zip(parts), doc, &error);
    return 0;
}
