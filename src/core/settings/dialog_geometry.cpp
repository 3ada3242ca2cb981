/*
 * Stores dialog positions and sizes in one JSON file, with an object per dialog key. Loading
 * yields a whole geometry or none, never one filled up to the first bad field. Saving reads the
 * file again, replaces one entry and writes everything back.
 */
#include "core/settings/dialog_geometry.h"

#include "core/settings/json_object_file.h"
#include "orvex_engine/data/chunkers.h"
#include "support/log.h"

#include <cmath>
#include <limits>

namespace core {

namespace {

// Python's int() of a JSON value; none where it would raise.
std::optional<long long> as_int(const support::json& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Converting NaN, infinity or an out-of-range double to long long is undefined; 9e18 lies
        // just below the limit of about 9.22e18. What passes is cut towards zero, so -12.9 gives
        // -12.
        if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
        return static_cast<long long>(d);
    }
    if (value.is_string()) return orvex::parse_whole_number(value.get<std::string>());
    return std::nullopt;
}

}  // namespace

std::string _dialog_geometry_path() {
    return active_data_file(DIALOG_GEOMETRY_FILE);
}

std::optional<DialogGeometry> _load_dialog_geometry(const std::string& key, const std::string& path) {
    ObjectFileRead file = read_object_file(path);
    if (!file.ok || !file.exists) return std::nullopt;
    auto it = file.object.find(key);
    if (it == file.object.end() || !it->is_object() || it->empty()) return std::nullopt;
    DialogGeometry g;
    int* fields[] = {&g.x, &g.y, &g.width, &g.height};
    const char* names[] = {"x", "y", "width", "height"};
    for (size_t i = 0; i < 4; ++i) {
        auto field = it->find(names[i]);
        if (field == it->end()) continue;
        auto v = as_int(*field);
        // Checked while still a long long: 3000000000 is refused here instead of being narrowed to
        // some other int.
        if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
            return std::nullopt;
        *fields[i] = static_cast<int>(*v);
    }
    // A missing width or height is still 0 and fails here, while a missing x or y passes as 0.
    if (g.width < MIN_SAVED_DIALOG_WIDTH || g.height < MIN_SAVED_DIALOG_HEIGHT) return std::nullopt;
    return g;
}

bool _save_dialog_geometry(const std::string& key, const DialogGeometry& geometry, const std::string& path,
                           std::string* error) {
    ObjectFileRead file = read_object_file(path);
    std::string why;
    if (file.ok) {
        // Replaces the whole entry, so other fields of an old one are dropped.
        file.object[key] = support::json{
            {"x", geometry.x}, {"y", geometry.y}, {"width", geometry.width}, {"height", geometry.height}};
        if (write_object_file(path, file.object, &why)) return true;
    } else {
        why = file.error;
    }
    support::log_line("[Geometry] Dialog position not saved: " + why);
    if (error) *error = why;
    return false;
}

}  // namespace core
