#pragma once

#include <optional>
#include <string>

namespace core {

inline constexpr const char* DIALOG_GEOMETRY_FILE = "dialog_geometry.json";
inline constexpr int MIN_SAVED_DIALOG_WIDTH = 400;
inline constexpr int MIN_SAVED_DIALOG_HEIGHT = 300;

// A dialog's place on the screen and its size, in pixels, as the toolkit reports them.
struct DialogGeometry {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const DialogGeometry&) const = default;
};

// "dialog_geometry.json" in the active data folder (the working folder when unknown).
std::string _dialog_geometry_path();

// The saved geometry under key: a non-empty object whose fields read as whole
// numbers (a missing one counts as 0), at least 400 x 300. None for anything
// else, including a file that cannot be read.
std::optional<DialogGeometry> _load_dialog_geometry(const std::string& key,
                                                    const std::string& path = _dialog_geometry_path());

// Sets key to the geometry and keeps the file's other keys. A file that is not a
// JSON object is left untouched: false, with the reason in *error and a console line.
bool _save_dialog_geometry(const std::string& key, const DialogGeometry& geometry,
                           const std::string& path = _dialog_geometry_path(), std::string* error = nullptr);

}  // namespace core
