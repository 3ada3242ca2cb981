#pragma once

// A zip archive of stored (uncompressed) entries, built in memory. Header-only and
// free of test-framework dependencies so the fuzz targets can use it too.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testkit {

inline uint32_t crc32(std::string_view data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class ZipBuilder {
  public:
    // declared_size lets a hostile-input test claim an uncompressed size the entry
    // does not have.
    ZipBuilder& add(std::string name, std::string data,
                    std::optional<uint32_t> declared_size = std::nullopt) {
        entries.push_back({std::move(name), std::move(data), declared_size});
        return *this;
    }

    std::string build() const {
        std::string out, central;
        for (const Entry& e : entries) {
            const uint32_t offset = static_cast<uint32_t>(out.size());
            const uint32_t crc = crc32(e.data);
            const uint32_t size = static_cast<uint32_t>(e.data.size());
            const uint32_t usize = e.declared_size.value_or(size);
            out += u32(0x04034b50) + u16(20) + u16(0) + u16(0) + u16(0) + u16(0) + u32(crc) + u32(size) +
                   u32(usize) + u16(static_cast<uint16_t>(e.name.size())) + u16(0) + e.name + e.data;
            central += u32(0x02014b50) + u16(20) + u16(20) + u16(0) + u16(0) + u16(0) + u16(0) + u32(crc) +
                       u32(size) + u32(usize) + u16(static_cast<uint16_t>(e.name.size())) + u16(0) + u16(0) +
                       u16(0) + u16(0) + u32(0) + u32(offset) + e.name;
        }
        const uint32_t cd_offset = static_cast<uint32_t>(out.size());
        out += central;
        const uint16_t n = static_cast<uint16_t>(entries.size());
        out += u32(0x06054b50) + u16(0) + u16(0) + u16(n) + u16(n) +
               u32(static_cast<uint32_t>(central.size())) + u32(cd_offset) + u16(0);
        return out;
    }

  private:
    struct Entry {
        std::string name, data;
        std::optional<uint32_t> declared_size;
    };
    static std::string u16(uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
    static std::string u32(uint32_t v) {
        return u16(static_cast<uint16_t>(v & 0xFFFF)) + u16(static_cast<uint16_t>(v >> 16));
    }
    std::vector<Entry> entries;
};

// The common case: a list of (name, data) entries in order.
inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    ZipBuilder zip;
    for (const auto& [name, data] : entries) zip.add(name, data);
    return zip.build();
}

}  // namespace testkit
