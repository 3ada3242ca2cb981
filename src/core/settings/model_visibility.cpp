/*
 * Carries the hidden models and the default models between memory and a JSON file in the active
 * data folder, and derives the offered model lists from them. Loading changes only the hidden set
 * and the defaults; the lists follow when one of the apply functions runs. Each step that touches
 * several catalogue settings holds the re-entrant catalogue lock throughout, so the settings' own
 * locking nests inside it and other threads cannot change them halfway.
 */
#include "core/settings/model_visibility.h"

#include "core/settings/config.h"
#include "orvex_engine/agents/model_router.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <algorithm>
#include <filesystem>

namespace config {

namespace {

using support::json;

std::string visibility_path() {
    return (std::filesystem::path(get_data_dir()) / "model_visibility.json").string();
}

// Keeps the order of names, which matters because the first visible model can become the current
// one.
std::vector<std::string> without_hidden(const std::vector<std::string>& names) {
    auto hidden = HIDDEN_MODEL_IDS.get();
    std::vector<std::string> visible;
    for (const auto& name : names) {
        if (!hidden.contains(name)) visible.push_back(name);
    }
    return visible;
}

// A file that parsed but had parts of the wrong form; the next save keeps it
// aside before replacing it. Guarded by the catalogue lock.
std::string& passed_over_path() {
    static std::string path;
    return path;
}

bool text_or_null(const json& data, const char* key) {
    auto it = data.find(key);
    return it == data.end() || it->is_string() || it->is_null();
}

// What this code reads: an object, `hidden` a list of texts, the defaults texts or null.
bool has_expected_shape(const json& data) {
    if (!data.is_object()) return false;
    if (auto it = data.find("hidden"); it != data.end()) {
        if (!it->is_array()) return false;
        for (const auto& name : *it) {
            if (!name.is_string()) return false;
        }
    }
    return text_or_null(data, "default_google_model") && text_or_null(data, "default_local_model") &&
           text_or_null(data, "default_auto_improve_model");
}

// A default given in the file: present and not null clears or replaces it.
void take_default(const json& data, const char* key, Setting<std::string>& setting) {
    auto it = data.find(key);
    if (it != data.end() && it->is_string()) setting.set(it->get<std::string>());
}

}  // namespace

bool load_user_config() {
    // Only a failed read skips the visibility file. With a missing settings file it is still
    // loaded, although the result is then false.
    const UserConfigFile file = read_user_config_file();
    if (file == UserConfigFile::Failed) return false;
    // Outside the store lock: the catalogue lock is never taken under it.
    load_model_visibility();
    return file == UserConfigFile::Loaded;
}

void load_model_visibility() {
    // Looked up before the catalogue lock, which keeps that section short.
    const std::string path = visibility_path();
    std::lock_guard lock(catalogue_mutex());
    // Forgets the outcome of an earlier load, which may concern another folder or a file repaired
    // since.
    passed_over_path().clear();
    try {
        auto loaded = support::load_json_file(path);
        // A misshapen object is still used as far as it goes: {"hidden": ["a", 5]} hides "a" and
        // marks the file to be kept aside at the next save.
        if (loaded.status == support::LoadStatus::Ok && !has_expected_shape(loaded.value))
            passed_over_path() = path;
        if (loaded.status != support::LoadStatus::Ok || !loaded.value.is_object()) {
            // Without a usable object nothing stays hidden, but the three defaults keep their
            // current values.
            HIDDEN_MODEL_IDS.set({});
            return;
        }
        const json& data = loaded.value;
        std::set<std::string> hidden;
        if (auto it = data.find("hidden"); it != data.end() && it->is_array()) {
            for (const auto& name : *it) {
                if (name.is_string()) hidden.insert(name.get<std::string>());
            }
        }
        HIDDEN_MODEL_IDS.set(std::move(hidden));
        // Unlike the other two defaults, an empty text does not clear this one; the value in
        // memory stays.
        if (auto it = data.find("default_google_model");
            it != data.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
            DEFAULT_GOOGLE_MODEL.set(it->get<std::string>());
        }
        take_default(data, "default_local_model", DEFAULT_LOCAL_MODEL);
        take_default(data, "default_auto_improve_model", DEFAULT_AUTO_IMPROVE_MODEL);
    } catch (const std::exception&) {
        HIDDEN_MODEL_IDS.set({});
    }
}

bool save_model_visibility() {
    const std::string path = visibility_path();
    std::string error;
    {
        // Held across the write so that a snapshot never overtakes a newer one.
        std::lock_guard lock(catalogue_mutex());
        try {
            json data = json::object();
            json hidden = json::array();
            for (const auto& name : HIDDEN_MODEL_IDS.get()) hidden.push_back(name);
            data["hidden"] = std::move(hidden);
            std::string google = DEFAULT_GOOGLE_MODEL.get();
            data["default_google_model"] = google.empty() ? std::string(FALLBACK_GOOGLE_MODEL) : google;
            data["default_local_model"] = DEFAULT_LOCAL_MODEL.get();
            data["default_auto_improve_model"] = DEFAULT_AUTO_IMPROVE_MODEL.get();
            bool kept = true;
            // The paths differ when the data folder has moved since the load; the mark then says
            // nothing about the file at the new place.
            if (passed_over_path() == path) {
                std::error_code ec;
                // A file that is gone needs no keeping. If moving it aside fails, the mark stays
                // and nothing is written, so the next save tries again.
                kept =
                    !std::filesystem::is_regular_file(path, ec) || !support::move_aside_corrupt(path).empty();
                if (kept) passed_over_path().clear();
            }
            if (!kept) {
                error = "cannot write " + path + ": the unusable file could not be kept aside";
            } else if (support::save_json_file(path, data, 2, &error)) {
                return true;
            }
            // Gives the log line a reason when the failed write supplied none.
            if (error.empty()) error = "cannot write " + path;
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    support::log_line("[Config] Error saving model visibility: " + error);
    return false;
}

void apply_model_visibility() {
    std::lock_guard lock(catalogue_mutex());
    MODEL_OPTIONS.set(without_hidden(ALL_MODEL_OPTIONS.get()));
}

// Puts cloud models before local ones, each group led by its default: cloud a, b and local m, n
// with defaults b and n become b, a, n, m. The first visible name then becomes the current model.
void apply_default_model_order() {
    std::lock_guard lock(catalogue_mutex());
    std::vector<std::string> cloud, local;
    // get() returns a copy that lives for the whole loop, so moving names out of it leaves the
    // setting intact.
    for (auto& name : ALL_MODEL_OPTIONS.get())
        (orvex::is_local_model(name) ? local : cloud).push_back(std::move(name));

    std::string google = DEFAULT_GOOGLE_MODEL.get();
    if (google.empty()) google = FALLBACK_GOOGLE_MODEL;
    const std::string local_default = DEFAULT_LOCAL_MODEL.get();

    std::vector<std::string> order;
    auto place = [&order](const std::vector<std::string>& names, const std::string& first) {
        // A default absent from its group is not added; the group then keeps its order.
        bool has_first = !first.empty() && std::find(names.begin(), names.end(), first) != names.end();
        if (has_first) order.push_back(first);
        for (const auto& name : names) {
            // Skips every further copy of the default, while repeats of other names stay: a, b, b
            // led by b gives b, a.
            if (!(has_first && name == first)) order.push_back(name);
        }
    };
    place(cloud, google);
    place(local, local_default);

    // Must be computed before order is moved away on the next line.
    auto visible = without_hidden(order);
    ALL_MODEL_OPTIONS.set(std::move(order));
    // Reads the front before visible is moved. With every model hidden, the current model stays as
    // it was while the offered list becomes empty.
    if (!visible.empty()) CURRENT_GENERATIVE_MODEL.set(visible.front());
    MODEL_OPTIONS.set(std::move(visible));
}

}  // namespace config
