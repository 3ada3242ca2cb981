/*
 * Reads and rewrites small JSON object files without discarding one that could not be read. The
 * damaged flag links the two halves: read_writer_file reports it, the caller keeps it, and
 * write_writer_file takes it back to decide whether the old file must be moved aside.
 */
#include "core/writer/writer_files.h"

#include "core/settings/config.h"
#include "support/fs.h"

#include <filesystem>
#include <system_error>

namespace core::writer {

namespace {

bool still_damaged(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return false;
    const support::JsonLoad load = support::load_json_file(path);
    return load.status != support::LoadStatus::Ok || !load.value.is_object();
}

}  // namespace

std::string writer_file_path(const char* name) {
    return (std::filesystem::path(config::DATA_DIR()) / name).string();
}

WriterFileRead read_writer_file(const std::string& path) {
    WriterFileRead read;
    support::JsonLoad load = support::load_json_file(path);
    if (load.status == support::LoadStatus::Missing) return read;
    if (load.status == support::LoadStatus::Ok && load.value.is_object()) {
        read.object = std::move(load.value);
        return read;
    }
    read.damaged = true;
    return read;
}

bool write_writer_file(const std::string& path, const support::json& object, bool& damaged,
                       std::string* error) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder, ec);
    // The file is read again only when the flag is set, and one repaired or removed since then is
    // not moved aside. When the move fails, nothing is written and the flag stays set.
    if (damaged && still_damaged(path) && support::move_aside_corrupt(path).empty()) {
        if (error) *error = "cannot write " + path + ": the damaged file could not be moved aside";
        return false;
    }
    if (!support::save_json_file(path, object, 2, error)) return false;
    // Cleared only after the write, so that a failed save makes the next one check again.
    damaged = false;
    return true;
}

}  // namespace core::writer
