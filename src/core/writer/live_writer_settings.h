#pragma once

#include "support/json_io.h"

#include <functional>
#include <string>

namespace core::writer {

inline constexpr const char* LIVE_WRITER_SETTINGS_FILE = "live_writer_settings.json";

inline constexpr int ZOOM_MIN_SIZE = 8;
inline constexpr int ZOOM_MAX_SIZE = 36;
inline constexpr int EDITS_PANE_DEFAULT_HEIGHT = 260;
inline constexpr int EDITS_PANE_MIN_HEIGHT = 140;

inline constexpr const char* APPEARANCE_SAVED_TEXT = "Appearance settings applied and saved.";
inline constexpr const char* APPEARANCE_ERROR_PREFIX = "Error applying appearance: ";

// The built-in settings, in their order.
support::json default_live_writer_settings();

// One step of the Ctrl+wheel zoom: +1 point for a positive wheel delta, else
// -1, kept within ZOOM_MIN_SIZE and ZOOM_MAX_SIZE (a larger size typed in the
// appearance dialog comes down to the limit at the next step).
int zoom_step(int size, int wheel_delta);

// What the appearance dialog hands back, as typed.
struct AppearanceInput {
    std::string font_family;
    std::string font_size;  // must read as a whole number of at least 1
    std::string text_color;
    std::string cursor_color;
    std::string bg_color;
    bool word_wrap = true;
};

// One writer's settings map: the defaults overlaid key by key with the stored
// file's keys (keys the defaults lack stay in the map). Every change is saved
// at once; a failed write is silent. Each writer works on its own map, so with
// several open the last one to save decides the file.
class LiveWriterSettings {
  public:
    // The file in the default data folder.
    LiveWriterSettings();
    explicit LiveWriterSettings(std::string path);

    // `_load_live_writer_settings`: a missing or damaged file gives the defaults.
    void load();
    // `_save_live_writer_settings`: the whole map replaces the file (a damaged
    // one is moved aside first). False when the write failed.
    bool save();

    const support::json& map() const { return values; }
    // Sets one key and saves.
    void set(const std::string& key, support::json value);

    std::string font_family() const;
    int font_size() const;
    std::string text_color() const;
    std::string cursor_color() const;
    std::string bg_color() const;
    bool word_wrap() const;
    bool flag(const std::string& key) const;  // a boolean setting; false unless stored as true
    double detail_zoom() const;
    // `edits_pane_height`: 260 when absent, never below 140.
    int edits_pane_height() const;

    // `_toggle_wrap`: flips `word_wrap`, saves, returns the new value.
    bool toggle_wrap();
    // `_on_ctrl_wheel`: one zoom step, saved; returns the new size.
    int zoom(int wheel_delta);
    // "Apply & close": all values are checked first (colour_known says whether
    // the toolkit knows a colour, trimmed); on success they are set and saved
    // and the result is empty, otherwise nothing changes and the result is the
    // reason (shown after APPEARANCE_ERROR_PREFIX).
    std::string apply_appearance(const AppearanceInput& input,
                                 const std::function<bool(const std::string&)>& colour_known);

    const std::string& path() const { return file; }

  private:
    std::string file;
    support::json values;
    bool damaged = false;
};

}  // namespace core::writer
