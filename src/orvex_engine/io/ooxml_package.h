#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

typedef struct zip zip_t;

namespace orvex::io {

// The zip container of an Office Open XML document (docx, xlsx), read only.
// Errors come back as a status and libzip's description, so each reader words
// its messages its own way.
class OoxmlPackage {
  public:
    // Against zip bombs: a part that claims or turns out to be larger than
    // max_part_bytes is refused, and so is any read past max_total_bytes in all.
    struct Limits {
        uint64_t max_part_bytes = 256ull << 20;
        uint64_t max_total_bytes = std::numeric_limits<uint64_t>::max();
    };

    // Part names match exactly, or with CaseFallback case-blind when nothing matches exactly.
    enum class Lookup { Exact, CaseFallback };

    struct OpenError {
        enum class Step {
            Source,   // the bytes or the file could not be handed to libzip
            Archive,  // they are no readable zip archive
        };
        Step step = Step::Archive;
        std::string detail;
    };

    enum class PartStatus {
        Ok,
        Missing,
        OpenFailed,     // detail: libzip's description
        ReadFailed,     // detail: libzip's description (damaged data, a CRC mismatch)
        PartTooLarge,   // claimed or decompressed size past max_part_bytes
        TotalTooLarge,  // all reads together past max_total_bytes
    };
    struct PartResult {
        PartStatus status = PartStatus::Ok;
        std::string detail;
        bool ok() const { return status == PartStatus::Ok; }
    };

    // Null with *error when the package cannot be opened. open_bytes does not
    // copy: the bytes must outlive the package.
    static std::unique_ptr<OoxmlPackage> open_bytes(std::string_view bytes, Limits limits, Lookup lookup,
                                                    OpenError* error);
    static std::unique_ptr<OoxmlPackage> open_file(const std::string& path, Limits limits, Lookup lookup,
                                                   OpenError* error);
    ~OoxmlPackage();
    OoxmlPackage(const OoxmlPackage&) = delete;
    OoxmlPackage& operator=(const OoxmlPackage&) = delete;

    uint64_t entry_count() const;
    std::vector<std::string> entry_names() const;
    bool has(const std::string& name) const;

    // The whole decompressed part into out: cleared first, and again on failure.
    PartResult read(const std::string& name, std::string& out);

    const Limits& limits() const { return limits_; }

  private:
    OoxmlPackage(zip_t* archive, Limits limits, Lookup lookup);
    int64_t locate(const std::string& name) const;

    zip_t* archive_;
    Limits limits_;
    Lookup lookup_;
    uint64_t total_read_ = 0;
};

// Part names as relationships lead to them, the same for every OOXML reader.
//
// The folder of a part with its trailing slash ("xl/" for "xl/workbook.xml"), ""
// for a part at the root.
std::string part_folder(const std::string& part);
// The relationships part of a part ("xl/_rels/workbook.xml.rels"); for "" the
// package's own, "_rels/.rels".
std::string relationships_part(const std::string& part);
// A relationship's Target as a part name: relative to the folder of source_part
// ("" for the package's own relationships) unless it starts with "/"; "." and ".."
// segments are folded and empty ones dropped. A backslash counts as a slash: no
// valid part name holds one, and some writers put Windows paths such as
// "worksheets\sheet1.xml" in targets.
std::string resolve_target(const std::string& source_part, std::string_view target);

}  // namespace orvex::io
