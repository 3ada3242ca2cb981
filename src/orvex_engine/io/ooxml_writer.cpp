/*
 * Builds a new zip package in memory from an old one. Parts to replace are deflated first and
 * offered to libzip through a callback source, while the other entries are passed on in compressed
 * form. Adding an entry only registers its source; the data is pulled when the archive is closed,
 * so the old archive and the source bytes must stay alive until then. Only after the close are the
 * finished bytes read back from the in-memory source. A separate helper finds the file behind a
 * symbolic link.
 */
#include "orvex_engine/io/ooxml_writer.h"

#include "support/deflate.h"
#include "support/error.h"

#include <zip.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

namespace orvex::io {
namespace {

// Discarding drops an unfinished archive without writing it, which is what the early returns in
// rebuild_package need.
struct ArchiveCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;

struct SourceFree {
    void operator()(zip_source_t* source) const { zip_source_free(source); }
};
using Source = std::unique_ptr<zip_source_t, SourceFree>;

// Returns a copy, since libzip's string belongs to the archive's error state.
std::string archive_error(zip_t* archive) {
    return zip_error_strerror(zip_get_error(archive));
}

// The bytes an in-memory source holds after its archive was closed into it.
bool read_source(zip_source_t* source, std::string& out, std::string* error) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_source_open(source) < 0) {
        support::set_error(error, std::string("cannot read the new archive: ") +
                                      zip_error_strerror(zip_source_error(source)));
        return false;
    }
    if (zip_source_stat(source, &st) < 0 || !(st.valid & ZIP_STAT_SIZE)) {
        zip_source_close(source);
        support::set_error(error, "cannot read the new archive's size");
        return false;
    }
    out.resize(static_cast<size_t>(st.size));
    // An empty archive skips the read and passes the check below with 0 equal to its size.
    const zip_int64_t got = out.empty() ? 0 : zip_source_read(source, out.data(), st.size);
    zip_source_close(source);
    // A short read counts as a failure, because a package cut short would lack the directory at
    // its end.
    if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
        support::set_error(error, "cannot read the new archive");
        return false;
    }
    return true;
}

// An entry's data deflated beforehand: libzip is told its method, sizes and
// CRC, so that it writes the bytes as they are instead of deflating them again.
struct Deflated {
    support::DeflatedData data;
    // The size before compression; the compressed size is that of data.bytes.
    zip_uint64_t size = 0;
    time_t mtime = 0;
    // Read position in the compressed bytes, set back to 0 on each open.
    size_t at = 0;
    // Has no destructor of its own: needs zip_error_init before use and zip_error_fini before the
    // struct is deleted.
    zip_error_t error;
};

zip_int64_t deflated_source(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* d = static_cast<Deflated*>(state);
    switch (command) {
        case ZIP_SOURCE_OPEN:
            d->at = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            // With 10000 bytes and requests of 8192 this gives 8192, then 1808, then 0, which
            // libzip takes as the end of the data.
            const size_t n = std::min<size_t>(static_cast<size_t>(length), d->data.bytes.size() - d->at);
            std::memcpy(data, d->data.bytes.data() + d->at, n);
            d->at += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            // Gives null and sets the error when libzip's buffer is too small for a zip_stat_t.
            zip_stat_t* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &d->error);
            if (!st) return -1;
            zip_stat_init(st);
            st->size = d->size;
            st->comp_size = d->data.bytes.size();
            st->crc = d->data.crc32;
            // Says that the bytes from READ are already deflated; size and crc describe the data
            // before compression.
            st->comp_method = ZIP_CM_DEFLATE;
            st->mtime = d->mtime;
            st->valid =
                ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_MTIME;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&d->error, data, length);
        case ZIP_SOURCE_FREE:
            // libzip sends this when the last reference to the source goes, so the state must not
            // be used afterwards.
            zip_error_fini(&d->error);
            delete d;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The argument list has to end with -1. Seeking is not offered, so the data is read
            // from front to back.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                  ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&d->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

// Adds data as a deflated entry, deflated here on several threads.
bool add_part(zip_t* archive, const std::string& name, const std::string& data, std::string* error) {
    auto deflated = std::make_unique<Deflated>();
    zip_error_init(&deflated->error);
    // The fastest level: a rewritten part is mostly XML, which still shrinks well.
    if (!support::deflate_raw(data, 1, deflated->data)) {
        // Deleting the struct does not release the error, so the returns before a source exists do
        // it by hand.
        zip_error_fini(&deflated->error);
        support::set_error(error, name + ": cannot compress it");
        return false;
    }
    deflated->size = data.size();
    deflated->mtime = std::time(nullptr);
    // The unique_ptr keeps ownership until the source exists; from then on freeing the source
    // deletes the state.
    Deflated* state = deflated.get();
    zip_source_t* source = zip_source_function(archive, deflated_source, state);
    if (!source) {
        zip_error_fini(&state->error);
        support::set_error(error, name + ": " + archive_error(archive));
        return false;
    }
    deflated.release();  // the source frees it
    const zip_int64_t index = zip_file_add(archive, name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        // A failed add leaves the source with us; freeing it sends ZIP_SOURCE_FREE, which deletes
        // the Deflated.
        zip_source_free(source);
        support::set_error(error, name + ": " + archive_error(archive));
        return false;
    }
    // The method has to match the one the source reports in its stat, or libzip would compress the
    // data anew.
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
    return true;
}

}  // namespace

bool rebuild_package(std::string_view source, const std::map<std::string, std::string>& parts,
                     std::string& out, std::string* error) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* in_source = zip_source_buffer_create(source.data(), source.size(), 0, &zerr);
    // Declared before the new archive and so destroyed after it: the copied entries read from this
    // one.
    Archive in(in_source ? zip_open_from_source(in_source, ZIP_RDONLY, &zerr) : nullptr);
    if (!in) {
        if (in_source) zip_source_free(in_source);
        support::set_error(error, std::string("not a readable zip archive: ") + zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        return false;
    }

    Source out_source(zip_source_buffer_create(nullptr, 0, 0, &zerr));
    if (!out_source) {
        support::set_error(error, std::string("cannot build the archive: ") + zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        return false;
    }
    // The archive frees its source on close: keep ours to read the result.
    zip_source_keep(out_source.get());
    Archive archive(zip_open_from_source(out_source.get(), ZIP_TRUNCATE, &zerr));
    if (!archive) {
        // Gives back the reference taken by zip_source_keep; out_source drops the remaining one on
        // return.
        zip_source_free(out_source.get());
        support::set_error(error, std::string("cannot build the archive: ") + zip_error_strerror(&zerr));
        zip_error_fini(&zerr);
        return false;
    }
    zip_error_fini(&zerr);

    // Names from parts that are already in the new archive; the loop after this one adds those
    // still absent.
    std::set<std::string> written;
    const zip_int64_t count = zip_get_num_entries(in.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(in.get(), index, ZIP_FL_ENC_RAW);
        if (!raw_name) continue;  // a deleted entry
        const std::string name = raw_name;
        // Compared byte for byte with the stored name: a key in another case matches nothing here
        // and is added as a new entry.
        if (auto part = parts.find(name); part != parts.end()) {
            // A zip can hold the same name twice; the first entry takes the new data and later
            // ones are dropped.
            if (!written.insert(name).second) continue;
            if (!add_part(archive.get(), name, part->second, error)) return false;
            continue;
        }
        // ZIP_FL_COMPRESSED takes the stored bytes without inflating them; 0 and -1 mean from the
        // start to the end.
        zip_source_t* copy = zip_source_zip(archive.get(), in.get(), index, ZIP_FL_COMPRESSED, 0, -1);
        if (!copy) {
            support::set_error(error, name + ": " + archive_error(archive.get()));
            return false;
        }
        const zip_int64_t added = zip_file_add(archive.get(), raw_name, copy, ZIP_FL_ENC_RAW);
        if (added < 0) {
            zip_source_free(copy);
            support::set_error(error, name + ": " + archive_error(archive.get()));
            return false;
        }
        // The attributes, such as Unix permission bits, only have meaning together with the system
        // they were written for, so both are carried over. If they cannot be read the entry is
        // still copied.
        zip_uint8_t os = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(in.get(), index, 0, &os, &attributes) == 0)
            zip_file_set_external_attributes(archive.get(), static_cast<zip_uint64_t>(added), 0, os,
                                             attributes);
        zip_stat_t st;
        if (zip_stat_index(in.get(), index, 0, &st) == 0) {
            // The entry's own method, so that its compressed bytes are taken as they are.
            if (st.valid & ZIP_STAT_COMP_METHOD)
                zip_set_file_compression(archive.get(), static_cast<zip_uint64_t>(added), st.comp_method, 0);
            if (st.valid & ZIP_STAT_MTIME)
                zip_file_set_mtime(archive.get(), static_cast<zip_uint64_t>(added), st.mtime, 0);
        }
    }
    for (const auto& [name, data] : parts) {
        if (written.count(name) == 0 && !add_part(archive.get(), name, data, error)) return false;
    }
    // Here the sources are read and the package is written. After a failure the archive still
    // exists, so its error can be read and the unique_ptr discards it.
    if (zip_close(archive.get()) < 0) {
        support::set_error(error, "cannot build the archive: " + archive_error(archive.get()));
        return false;
    }
    // zip_close has freed the archive, so the unique_ptr must let go of it without a discard.
    archive.release();  // closed
    return read_source(out_source.get(), out, error);
}

std::string write_target(const std::string& path) {
    std::error_code ec;
    // symlink_status looks at the link itself, where status would follow it and report the
    // target's type.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    // Follows a whole chain of links, but fails when the target does not exist; a dangling link
    // therefore gives back path itself.
    const std::filesystem::path target = std::filesystem::canonical(path, ec);
    return ec ? path : target.string();
}

}  // namespace orvex::io
