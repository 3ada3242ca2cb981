/*
 * Reads and writes small files holding a single JSON object, and places them in the active data
 * folder. A read reports its outcome in the result, so a caller can tell a missing file, which it
 * may create, from an unusable one, which it must not overwrite.
 */
#include "core/settings/json_object_file.h"

#include "core/settings/config.h"
#include "support/fs.h"

#include <exception>
#include <filesystem>

namespace core {

ObjectFileRead read_object_file(const std::string& path) {
    ObjectFileRead result;
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        // exists() also returns false when the check itself fails; only ec separates that from a
        // file that is simply absent.
        result.ok = !ec;
        if (ec) result.error = path + ": " + ec.message();
        return result;
    }
    result.exists = true;
    std::string error;
    auto text = support::read_file(path, &error);
    if (!text) {
        result.error = error;
        return result;
    }
    auto parsed = support::parse_json(*text, &error);
    if (!parsed) {
        result.error = path + " is not valid JSON: " + error;
        return result;
    }
    if (!parsed->is_object()) {
        result.error = path + " does not hold a JSON object.";
        return result;
    }
    result.ok = true;
    result.object = std::move(*parsed);
    return result;
}

bool write_object_file(const std::string& path, const support::json& object, std::string* error) {
    return support::atomic_write_file(path, support::dump_json(object, 2), error);
}

std::string active_data_file(const std::string& name) {
    try {
        const std::string dir = config::get_data_dir();
        // An empty folder name or an exception ends in the bare name, which is relative to the
        // working folder.
        if (!dir.empty()) return (std::filesystem::path(dir) / name).string();
    } catch (const std::exception&) {
    }
    return name;
}

}  // namespace core
