/*
 * Opens a zip package through libzip and hands out its parts as decompressed strings within size
 * limits. Opening takes two steps, making a libzip source and then an archive over it, and a
 * failure is reported with the step it happened in. The package owns the archive from then on; a
 * read looks the name up, inflates the entry and adds to a byte total kept for the package's whole
 * life. The path functions at the end work on strings alone and need no open package.
 */
#include "orvex_engine/io/ooxml_package.h"

#include <zip.h>

#include <algorithm>
#include <functional>

namespace orvex::io {
namespace {

// Hands the source to libzip as an archive; the source is freed either way.
zip_t* open_source(zip_source_t* source, OoxmlPackage::OpenError* error) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &zerr);
    if (!archive) {
        // zip_open_from_source takes the source over only when it succeeds; after a failure it is
        // still ours to free.
        zip_source_free(source);
        if (error) *error = {OoxmlPackage::OpenError::Step::Archive, zip_error_strerror(&zerr)};
    }
    zip_error_fini(&zerr);
    return archive;
}

// The archive over the source that make_source creates; null with *error.
zip_t* open_made(const std::function<zip_source_t*(zip_error_t*)>& make_source,
                 OoxmlPackage::OpenError* error) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* source = make_source(&zerr);
    if (!source) {
        // The message is copied into the error before zip_error_fini, which may free the string it
        // comes from.
        if (error) *error = {OoxmlPackage::OpenError::Step::Source, zip_error_strerror(&zerr)};
        zip_error_fini(&zerr);
        return nullptr;
    }
    zip_error_fini(&zerr);
    return open_source(source, error);
}

}  // namespace

OoxmlPackage::OoxmlPackage(zip_t* archive, Limits limits, Lookup lookup)
    : archive_(archive), limits_(limits), lookup_(lookup) {}

OoxmlPackage::~OoxmlPackage() {
    // Closes without writing anything and frees the source together with the archive.
    zip_discard(archive_);
}

std::unique_ptr<OoxmlPackage> OoxmlPackage::open_bytes(std::string_view bytes, Limits limits, Lookup lookup,
                                                       OpenError* error) {
    zip_t* archive = open_made(
        [&](zip_error_t* zerr) { return zip_source_buffer_create(bytes.data(), bytes.size(), 0, zerr); },
        error);
    if (!archive) return nullptr;
    // The constructor is private, so std::make_unique cannot reach it.
    return std::unique_ptr<OoxmlPackage>(new OoxmlPackage(archive, limits, lookup));
}

std::unique_ptr<OoxmlPackage> OoxmlPackage::open_file(const std::string& path, Limits limits, Lookup lookup,
                                                      OpenError* error) {
    zip_t* archive = open_made(
        [&](zip_error_t* zerr) { return zip_source_file_create(path.c_str(), 0, -1, zerr); }, error);
    if (!archive) return nullptr;
    return std::unique_ptr<OoxmlPackage>(new OoxmlPackage(archive, limits, lookup));
}

uint64_t OoxmlPackage::entry_count() const {
    const zip_int64_t n = zip_get_num_entries(archive_, 0);
    // A negative count means an error; cast to unsigned as it is, it would send entry_names
    // through a huge loop.
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

std::vector<std::string> OoxmlPackage::entry_names() const {
    std::vector<std::string> names;
    const uint64_t n = entry_count();
    names.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        const char* name = zip_get_name(archive_, i, 0);
        // Entries without a name are left out, so a position in this list need not be the entry's
        // index in the archive.
        if (name) names.emplace_back(name);
    }
    return names;
}

bool OoxmlPackage::has(const std::string& name) const {
    return locate(name) >= 0;
}

int64_t OoxmlPackage::locate(const std::string& name) const {
    zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
    if (index < 0 && lookup_ == Lookup::CaseFallback)
        index = zip_name_locate(archive_, name.c_str(), ZIP_FL_NOCASE);
    return index;
}

OoxmlPackage::PartResult OoxmlPackage::read(const std::string& name, std::string& out) {
    out.clear();
    const int64_t index = locate(name);
    if (index < 0) return {PartStatus::Missing, {}};
    zip_stat_t st;
    zip_stat_init(&st);
    // Without a stated size only the bytes that come out are limited.
    const bool sized =
        zip_stat_index(archive_, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE);
    // Refused on the stated size before anything is inflated, so total_read_ stays as it was.
    if (sized && st.size > limits_.max_part_bytes) return {PartStatus::PartTooLarge, {}};

    zip_file_t* file = zip_fopen_index(archive_, static_cast<zip_uint64_t>(index), 0);
    if (!file) return {PartStatus::OpenFailed, zip_strerror(archive_)};
    PartResult result;
    if (sized && st.size > 0) {
        // The stated size (a lie costs at most 16 MB) is inflated straight into place.
        out.resize(static_cast<size_t>(std::min<uint64_t>(st.size, 16u << 20)));
        // A 40 MB part gets its first 16 MB here and the other 24 MB in the loop below. No check
        // against max_part_bytes is needed, as out is no longer than the stated size, which passed
        // above.
        size_t got = 0;
        while (got < out.size()) {
            const zip_int64_t n = zip_fread(file, out.data() + got, out.size() - got);
            if (n < 0) {
                result = {PartStatus::ReadFailed, zip_file_strerror(file)};
                break;
            }
            if (n == 0) break;
            got += static_cast<size_t>(n);
            total_read_ += static_cast<uint64_t>(n);
            // total_read_ is not taken back on failure, so once it is past the limit each later
            // read that yields bytes fails too.
            if (total_read_ > limits_.max_total_bytes) {
                result = {PartStatus::TotalTooLarge, {}};
                break;
            }
        }
        // Cuts off the zero-filled tail that is left when the data ends before the stated size.
        out.resize(got);
    }
    char buffer[64 * 1024];
    // Runs even when the block above has filled out completely: only another read shows whether
    // data goes on past the stated size.
    while (result.ok()) {
        const zip_int64_t n = zip_fread(file, buffer, sizeof buffer);
        if (n < 0) {
            result = {PartStatus::ReadFailed, zip_file_strerror(file)};
            break;
        }
        if (n == 0) break;
        total_read_ += static_cast<uint64_t>(n);
        // The stated size may lie; the limits hold for what actually comes out.
        if (out.size() + static_cast<uint64_t>(n) > limits_.max_part_bytes) {
            result = {PartStatus::PartTooLarge, {}};
            break;
        }
        if (total_read_ > limits_.max_total_bytes) {
            result = {PartStatus::TotalTooLarge, {}};
            break;
        }
        out.append(buffer, static_cast<size_t>(n));
    }
    zip_fclose(file);
    if (!result.ok()) out.clear();
    return result;
}

std::string part_folder(const std::string& part) {
    const size_t slash = part.rfind('/');
    return slash == std::string::npos ? std::string() : part.substr(0, slash + 1);
}

std::string relationships_part(const std::string& part) {
    const std::string folder = part_folder(part);
    // "word/document.xml" splits into "word/" and "document.xml", which gives
    // "word/_rels/document.xml.rels".
    return folder + "_rels/" + part.substr(folder.size()) + ".rels";
}

std::string resolve_target(const std::string& source_part, std::string_view target) {
    std::string path(target);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (!path.empty() && path[0] == '/') {
        path.erase(0, 1);
    } else {
        path.insert(0, part_folder(source_part));
    }
    std::vector<std::string_view> segments;
    const std::string_view whole(path);
    size_t start = 0;
    // The last segment sets end to the size, so start becomes size + 1 and the loop ends; an empty
    // path runs once and adds nothing.
    while (start <= whole.size()) {
        size_t end = whole.find('/', start);
        if (end == std::string_view::npos) end = whole.size();
        const std::string_view segment = whole.substr(start, end - start);
        if (segment == "..") {
            // From "xl/worksheets/sheet1.xml" the target "../drawings/drawing1.xml" becomes
            // "xl/worksheets/../drawings/drawing1.xml"; the ".." drops "worksheets", which leaves
            // "xl/drawings/drawing1.xml". With no segment left to drop it is ignored, so the name
            // cannot climb above the root.
            if (!segments.empty()) segments.pop_back();
        } else if (!segment.empty() && segment != ".") {
            // The segments are views into path, which must not change until they are joined below.
            segments.push_back(segment);
        }
        start = end + 1;
    }
    std::string out;
    for (const std::string_view segment : segments) {
        if (!out.empty()) out += '/';
        out += segment;
    }
    return out;
}

}  // namespace orvex::io
