#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace support {

// A regular file's bytes mapped read-only, without copying them: the pages of
// the system's file cache are read in place. When another program cuts the
// file short while it is mapped, reading the lost part does not end the process
// (as it would with a plain mapping): those bytes read as zeros, and intact()
// tells afterwards that the reading cannot be trusted.
class MappedFile {
  public:
    // std::nullopt (and *error) when the file cannot be opened or is no regular
    // file that can be mapped; an empty file maps to no bytes.
    static std::optional<MappedFile> open(const std::string& path, std::string* error = nullptr);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::string_view bytes() const { return {data, size}; }
    // False once the file has been cut short since it was mapped (ask after
    // reading the bytes: what was read before the cut is what the file held).
    bool intact() const;

  private:
    MappedFile() = default;
    void release();

    const char* data = nullptr;
    size_t size = 0;
    int fd = -1;
    int slot = -1;  // in the table of mappings the bus-error handler knows
};

}  // namespace support
