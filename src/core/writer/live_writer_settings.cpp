/*
 * Keeps one writer's settings as a JSON map and reads them through getters that tolerate missing
 * or mistyped values. load lays the stored keys over the defaults unchecked, so a bad value stays
 * in the map and is replaced only in what a getter returns. Each change writes the whole map
 * through save. The constructors fill in defaults without reading the file, so load has to run
 * before the first change, or that change saves the defaults over the stored settings.
 */
#include "core/writer/live_writer_settings.h"

#include "core/base/colours.h"
#include "core/writer/writer_files.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <optional>

namespace core::writer {

namespace {

// The key must name a text among the defaults, because the fallback reads it from there as a
// string.
std::string text_setting(const support::json& values, const char* key) {
    auto it = values.find(key);
    if (it != values.end() && it->is_string()) return it->get<std::string>();
    return default_live_writer_settings()[key].get<std::string>();
}

// Python's int() of a text: blanks around, an optional sign, decimal digits.
std::optional<long long> whole_number(const std::string& typed) {
    std::string text = support::text::strip(typed);
    if (!text.empty() && text.front() == '+') text.erase(0, 1);
    // from_chars would accept a minus itself, so signs are settled here: "+12" reads as 12, while
    // "-5" and "+-5" give no value.
    if (text.empty() || text.front() == '-' || text.front() == '+') return std::nullopt;
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Reading must use up the whole text: "12pt" stops at the "p" and is refused, as is a number
    // too large for long long.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

support::json default_live_writer_settings() {
    support::json defaults = support::json::object();
    defaults["font_family"] = "Consolas";
    defaults["font_size"] = 12;
    defaults["text_color"] = colours::WRITER_TEXT;
    defaults["cursor_color"] = colours::WRITER_CURSOR;
    defaults["bg_color"] = colours::WRITER_GROUND;
    defaults["word_wrap"] = true;
    defaults["panes_swapped"] = false;
    defaults["detail_zoom"] = 1.0;
    defaults["critique_pane_visible"] = false;
    defaults["research_pane_visible"] = false;
    defaults["structure_mode"] = false;
    return defaults;
}

int zoom_step(int size, int wheel_delta) {
    // Widened first so that a step up from INT_MAX cannot overflow before the clamp. A delta of 0
    // counts as a step down, 12 to 11, and a size of 50 lands on 36 in either direction.
    const long long next = static_cast<long long>(size) + (wheel_delta > 0 ? 1 : -1);
    return static_cast<int>(std::clamp<long long>(next, ZOOM_MIN_SIZE, ZOOM_MAX_SIZE));
}

LiveWriterSettings::LiveWriterSettings() : LiveWriterSettings(writer_file_path(LIVE_WRITER_SETTINGS_FILE)) {}

LiveWriterSettings::LiveWriterSettings(std::string path)
    : file(std::move(path)), values(default_live_writer_settings()) {}

void LiveWriterSettings::load() {
    // Starts again from the defaults so that keys of an earlier load do not linger.
    values = default_live_writer_settings();
    WriterFileRead read = read_writer_file(file);
    // Recorded before the early return, since save has to know about the damage even when no
    // object was read.
    damaged = read.damaged;
    if (!read.object) return;
    for (auto& [key, value] : read.object->items()) values[key] = value;
}

bool LiveWriterSettings::save() {
    return write_writer_file(file, values, damaged);
}

void LiveWriterSettings::set(const std::string& key, support::json value) {
    values[key] = std::move(value);
    save();
}

std::string LiveWriterSettings::font_family() const {
    return text_setting(values, "font_family");
}

int LiveWriterSettings::font_size() const {
    auto it = values.find("font_size");
    if (it != values.end() && it->is_number()) {
        const double size = it->get<double>();
        // Tested before the cast, because converting a double outside int's range is undefined.
        // 13.9 gives 13, while 0.5 falls back to 12.
        if (size >= 1 && size <= INT_MAX) return static_cast<int>(size);
    }
    return default_live_writer_settings()["font_size"].get<int>();
}

std::string LiveWriterSettings::text_color() const {
    return text_setting(values, "text_color");
}
std::string LiveWriterSettings::cursor_color() const {
    return text_setting(values, "cursor_color");
}
std::string LiveWriterSettings::bg_color() const {
    return text_setting(values, "bg_color");
}

bool LiveWriterSettings::word_wrap() const {
    auto it = values.find("word_wrap");
    // Wraps unless false is stored, the opposite of flag, where a missing or mistyped value counts
    // as off.
    return it == values.end() || !it->is_boolean() || it->get<bool>();
}

bool LiveWriterSettings::flag(const std::string& key) const {
    auto it = values.find(key);
    return it != values.end() && it->is_boolean() && it->get<bool>();
}

double LiveWriterSettings::detail_zoom() const {
    auto it = values.find("detail_zoom");
    if (it != values.end() && it->is_number()) return it->get<double>();
    return 1.0;
}

int LiveWriterSettings::edits_pane_height() const {
    auto it = values.find("edits_pane_height");
    // The defaults have no such key, so this fallback serves until a height is stored. A stored
    // 100 is raised to 140.
    if (it == values.end() || !it->is_number()) return EDITS_PANE_DEFAULT_HEIGHT;
    const double height = it->get<double>();
    if (height >= INT_MAX) return INT_MAX;
    return std::max(EDITS_PANE_MIN_HEIGHT, static_cast<int>(height));
}

bool LiveWriterSettings::toggle_wrap() {
    // Flips the value as read, so a mistyped entry, which reads as on, becomes a stored false.
    const bool wrap = !word_wrap();
    set("word_wrap", wrap);
    return wrap;
}

int LiveWriterSettings::zoom(int wheel_delta) {
    // Steps from the size as read: if the stored size is a text, it reads as 12 and a step up
    // stores 13.
    const int size = zoom_step(font_size(), wheel_delta);
    set("font_size", size);
    return size;
}

std::string LiveWriterSettings::apply_appearance(
    const AppearanceInput& input, const std::function<bool(const std::string&)>& colour_known) {
    const auto size = whole_number(input.font_size);
    if (!size) return "the font size must be a whole number, not '" + input.font_size + "'";
    if (*size < 1 || *size > INT_MAX) return "the font size must be at least 1, not " + std::to_string(*size);
    // Trimmed once, so the names that are checked are the very ones stored below.
    const std::string colours[] = {support::text::strip(input.text_color),
                                   support::text::strip(input.cursor_color),
                                   support::text::strip(input.bg_color)};
    for (const std::string& colour : colours) {
        // Without a colour_known function every colour is refused.
        if (!colour_known || !colour_known(colour)) return "unknown colour name '" + colour + "'";
    }
    // Reached only when all checks have passed. The map is written directly instead of through
    // set, so the file is saved once and not once per key.
    values["font_family"] = input.font_family;
    values["font_size"] = static_cast<int>(*size);
    values["text_color"] = colours[0];
    values["cursor_color"] = colours[1];
    values["bg_color"] = colours[2];
    values["word_wrap"] = input.word_wrap;
    save();
    return {};
}

}  // namespace core::writer
