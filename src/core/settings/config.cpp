/*
 * Keeps the program's settings in memory, loads and saves some of them as a JSON file, and
 * presents live values to the engine. The settings are global objects that enter themselves in a
 * registry and fall into two groups, each with its own mutex: the store (paths, account values,
 * tooltips) and the model catalogue. A load reads USER_CONFIG_FILE, converts its values by
 * Python's rules and may move the active data folder, which redirects all the file paths including
 * USER_CONFIG_FILE itself. A save merges the given values into the file on disk first and updates
 * memory only once the write has succeeded. Loads, saves and folder changes hold the store mutex
 * throughout, so they cannot interleave.
 */
#include "core/settings/config.h"

#include "core/settings/build_settings.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/engine_settings.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/log.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>

namespace config {

namespace fs = std::filesystem;
using support::json;

// Recursive because the store's operations nest: read_settings_file holds it while calling
// set_data_dir, which locks it again and then changes settings built on the same mutex. A plain
// mutex would deadlock there. As a local static it is built on the first call, so global settings
// can use it during their own initialization.
std::recursive_mutex& store_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// Separate from the store mutex, so a load or save that holds the store during disk access does
// not lock the model lists.
std::recursive_mutex& catalogue_mutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

namespace {

std::mutex& registry_mutex() {
    static std::mutex mutex;
    return mutex;
}

// A local static rather than a global, because settings register from their constructors during
// static initialization, when a global vector in this translation unit might not be built yet.
std::vector<detail::SettingBase*>& registry() {
    static std::vector<detail::SettingBase*> settings;
    return settings;
}

std::string join_path(const std::string& dir, const char* name) {
    return (fs::path(dir) / name).string();
}

// A non-empty VELMORA_DATA_DIR wins; if it is unset or empty, the folder is "orvex_data" beside
// the executable. A folder that cannot be created is logged and its path still returned, so the
// caller gets a path in every case and later file access reports its own errors.
std::string compute_data_dir() {
    std::string dir;
    if (const char* env = std::getenv("VELMORA_DATA_DIR"); env && *env) {
        dir = env;
    } else {
        dir = join_path(support::executable_dir(), "orvex_data");
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) support::log_line("[Config] Could not create data folder " + dir + ": " + ec.message());
    return dir;
}

std::string initial_active_dir() {
    return DATA_DIR();
}
std::string initial_user_config_file() {
    return join_path(DATA_DIR(), "user_settings.json");
}
std::string initial_token_file() {
    return join_path(DATA_DIR(), "token.json");
}
std::string initial_style_profile_file() {
    return join_path(DATA_DIR(), "style_profile.json");
}
std::string initial_state_file() {
    return join_path(DATA_DIR(), "orvex_state.json");
}
std::string initial_history_file() {
    return join_path(DATA_DIR(), "orvex_history.json");
}

// The active data folder; a setting of its own so that reset_for_tests restores it.
Setting<std::string> active_data_dir{store_mutex(), ComputedAtFirstUse{}, &initial_active_dir};

}  // namespace

// Stores the bare address and nothing here removes it again, so a setting has to live as long as
// the registry is used, as the globals below do.
detail::SettingBase::SettingBase() {
    std::lock_guard lock(registry_mutex());
    registry().push_back(this);
}

// Computed once per process, so changing the environment variable later has no effect. It stays at
// the startup folder even after set_data_dir; get_data_dir gives the folder now in use.
const std::string& DATA_DIR() {
    static const std::string dir = compute_data_dir();
    return dir;
}

// These five get functions instead of values because their paths depend on DATA_DIR(), which reads
// the environment and creates the folder. The file names must match those in set_data_dir, or a
// change of folder would also change the names looked for.
Setting<std::string> USER_CONFIG_FILE{store_mutex(), ComputedAtFirstUse{}, &initial_user_config_file};
Setting<std::string> TOKEN_FILE{store_mutex(), ComputedAtFirstUse{}, &initial_token_file};
Setting<std::string> STYLE_PROFILE_FILE{store_mutex(), ComputedAtFirstUse{}, &initial_style_profile_file};
Setting<std::string> STATE_FILE{store_mutex(), ComputedAtFirstUse{}, &initial_state_file};
Setting<std::string> HISTORY_FILE{store_mutex(), ComputedAtFirstUse{}, &initial_history_file};

// The next four settings are the text values that the settings file carries, under the keys
// project_id, location, credentials_path and ollama_url. The values here hold until a load or save
// replaces them.
Setting<std::string> GCP_PROJECT_ID{store_mutex(), "drevant"};
Setting<std::string> GCP_LOCATION{store_mutex(), "us-east1"};
Setting<std::string> CREDENTIALS_FILE{store_mutex(), "credentials.json"};
Setting<std::string> OLLAMA_BASE_URL{store_mutex(), VELMORA_BUILD_OLLAMA_URL};
Setting<bool> TOOLTIP_ENABLED{store_mutex(), true};
Setting<int> TOOLTIP_DELAY_MS{store_mutex(), DEFAULT_TOOLTIP_DELAY_MS};
Setting<std::string> GLOBAL_STYLE_NAME{store_mutex(), "Default (Neutral)"};
Setting<std::string> GLOBAL_STYLE_INSTRUCTION{store_mutex(), ""};
Setting<int> DEFAULT_LOG_RETENTION_DAYS{store_mutex(), 7};
Setting<int> CACHE_TTL_MINUTES{store_mutex(), 60};
Setting<bool> AUTO_REFRESH_LINKED_SOURCES_DEFAULT{store_mutex(), false};
// The Gmail and Drive scopes are the read-only ones, so a feature that writes to either service
// would need a different scope listed here.
Setting<std::vector<std::string>> SCOPES{
    store_mutex(),
    {"https://www.googleapis.com/auth/cloud-platform", "https://www.googleapis.com/auth/gmail.readonly",
     "https://www.googleapis.com/auth/drive.readonly"}};
Setting<std::string> APP_VERSION{store_mutex(), "1.1.0"};
Setting<std::string> PROJECT_NAME{store_mutex(), "Velmora"};
Setting<std::string> GITHUB_REPO{store_mutex(), VELMORA_BUILD_GITHUB_REPO};
Setting<bool> CLOUD_CREDENTIALS{store_mutex(), false};

Setting<std::vector<std::string>> GOOGLE_MODELS{
    catalogue_mutex(), {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash", "gemini-1.5-pro"}};
// A model without an entry here is still usable: max_context_tokens then answers
// DEFAULT_CONTEXT_TOKENS.
Setting<std::map<std::string, ModelMetadata>> MODEL_METADATA{catalogue_mutex(),
                                                             {{"gemini-2.5-flash", {128000}},
                                                              {"gemini-2.5-pro", {128000}},
                                                              {"gemini-2.0-flash", {131072}},
                                                              {"gemini-1.5-pro", {131072}}}};
Setting<std::vector<std::string>> VERTEX_REGIONS{
    catalogue_mutex(),
    {"us-central1", "us-east1", "us-east4", "us-west1", "us-west2", "europe-west1", "europe-west4",
     "europe-north1", "asia-northeast1", "asia-southeast1", "australia-southeast1", "northamerica-northeast1",
     "global"}};
Setting<std::string> EMBEDDING_MODEL{catalogue_mutex(), "text-embedding-004"};
Setting<std::vector<std::string>> ALL_MODEL_OPTIONS{
    catalogue_mutex(), {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash", "gemini-1.5-pro"}};
// Starts equal to ALL_MODEL_OPTIONS but is a separate setting. It is this list that
// default_model() chooses from and that the engine is given.
Setting<std::vector<std::string>> MODEL_OPTIONS{
    catalogue_mutex(), {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash", "gemini-1.5-pro"}};
Setting<std::set<std::string>> HIDDEN_MODEL_IDS{catalogue_mutex(), {}};
Setting<std::string> DEFAULT_GOOGLE_MODEL{catalogue_mutex(), FALLBACK_GOOGLE_MODEL};
Setting<std::string> DEFAULT_LOCAL_MODEL{catalogue_mutex(), ""};
Setting<std::string> DEFAULT_AUTO_IMPROVE_MODEL{catalogue_mutex(), ""};
Setting<std::string> CURRENT_GENERATIVE_MODEL{catalogue_mutex(), FALLBACK_GOOGLE_MODEL};

// The lookup is finished inside the read callback and only a number leaves it, so no iterator into
// the map outlives the read. With the initial table "gemini-2.0-flash" gives 131072.
long long max_context_tokens(const std::string& model) {
    return MODEL_METADATA.read([&](const std::map<std::string, ModelMetadata>& meta) {
        auto it = meta.find(model);
        return it == meta.end() ? DEFAULT_CONTEXT_TOKENS : it->second.max_context_tokens;
    });
}

// The choice is left to the engine's function of the same name, which also receives whether cloud
// credentials are present.
std::string default_model(const std::vector<std::string>& options) {
    return orvex::default_model(options, CLOUD_CREDENTIALS.get());
}

std::string default_model() {
    return default_model(MODEL_OPTIONS.get());
}

// ---- Data folders -------------------------------------------------------------

std::string get_data_dir() {
    return active_data_dir.get();
}

// Switches the active folder and the five file paths to new_dir, creating the folder if needed. It
// returns false with everything unchanged when the path is empty or cannot be used as a folder.
// Files in the previous folder are neither moved nor read again; loading from the new place is up
// to the caller.
bool set_data_dir(const std::string& new_dir) {
    if (new_dir.empty()) return false;
    std::error_code ec;
    fs::create_directories(new_dir, ec);
    // If creation failed, the test stops at ec and its message survives for the log. Otherwise
    // is_directory reuses ec, and a clear ec at this point means the path exists but is something
    // else, hence "not a folder".
    if (ec || !fs::is_directory(new_dir, ec)) {
        support::log_line("[Config] Cannot use data folder " + new_dir + ": " +
                          (ec ? ec.message() : std::string("not a folder")));
        return false;
    }
    // Held over all six changes, so code that holds the store mutex sees the paths of one folder
    // and not a mixture of two.
    std::lock_guard lock(store_mutex());
    active_data_dir.set(new_dir);
    USER_CONFIG_FILE.set(join_path(new_dir, "user_settings.json"));
    TOKEN_FILE.set(join_path(new_dir, "token.json"));
    STYLE_PROFILE_FILE.set(join_path(new_dir, "style_profile.json"));
    STATE_FILE.set(join_path(new_dir, "orvex_state.json"));
    HISTORY_FILE.set(join_path(new_dir, "orvex_history.json"));
    return true;
}

// ---- Conversions of file values ----------------------------------------------------

namespace {

// Gives the Python name of a JSON value's type for use in error messages, so that an array is
// reported as "list" and null as "NoneType".
const char* python_type_name(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "NoneType";
        case json::value_t::boolean:
            return "bool";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
            return "int";
        case json::value_t::number_float:
            return "float";
        case json::value_t::string:
            return "str";
        case json::value_t::array:
            return "list";
        case json::value_t::object:
            return "dict";
        default:
            return "object";
    }
}

// Compares explicit characters instead of calling isspace, which depends on the locale and is
// undefined for negative char values such as bytes of UTF-8 text.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Python int(text): optional sign, decimal digits with single underscores between
// them, surrounding white space. Values beyond long long saturate (callers clamp).
std::optional<long long> parse_python_int_text(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && is_ascii_space(text[begin])) ++begin;
    while (end > begin && is_ascii_space(text[end - 1])) --end;
    bool negative = false;
    // The sign is consumed here, so a lone "-" leaves nothing and is rejected by the next test, as
    // is blank text. A space after the sign fails later as a non-digit.
    if (begin < end && (text[begin] == '+' || text[begin] == '-')) negative = text[begin++] == '-';
    if (begin == end) return std::nullopt;
    unsigned long long magnitude = 0;
    bool overflow = false;
    bool previous_digit = false;
    for (size_t i = begin; i < end; ++i) {
        char c = text[i];
        if (c == '_') {
            // An underscore needs a digit on both sides: "1_000" gives 1000, while "_1" and "1__0"
            // fail on previous_digit and "1_" fails on the end test.
            if (!previous_digit || i + 1 == end) return std::nullopt;
            previous_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        previous_digit = true;
        unsigned digit = static_cast<unsigned>(c - '0');
        // Tests before multiplying, since unsigned arithmetic would wrap silently. With magnitude
        // 1844674407370955161 a digit 5 still fits and gives the largest unsigned value, while a
        // digit 6 sets overflow. The loop goes on after an overflow so that a bad character
        // further along still makes the text invalid.
        if (magnitude > (std::numeric_limits<unsigned long long>::max() - digit) / 10) {
            overflow = true;
        } else {
            magnitude = magnitude * 10 + digit;
        }
    }
    constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    // The magnitude of the smallest long long is one above max, so "-9223372036854775808" takes
    // this branch and still gets its exact value. It also keeps the negation below within range.
    if (overflow || magnitude > max) {
        return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    }
    auto value = static_cast<long long>(magnitude);
    return negative ? -value : value;
}

// What Python's int(value) gives for a JSON value; std::nullopt with *error set
// where Python raises.
std::optional<long long> python_int(const json& v, std::string* error) {
    switch (v.type()) {
        case json::value_t::boolean:
            return v.get<bool>() ? 1 : 0;
        case json::value_t::number_integer:
            return v.get<long long>();
        case json::value_t::number_unsigned: {
            auto u = v.get<unsigned long long>();
            constexpr auto max = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
            // Unsigned JSON numbers can exceed long long; they saturate at its maximum instead of
            // turning negative in the cast.
            return u > max ? std::numeric_limits<long long>::max() : static_cast<long long>(u);
        }
        case json::value_t::number_float: {
            double d = v.get<double>();
            if (std::isnan(d)) {
                *error = "cannot convert float NaN to integer";
                return std::nullopt;
            }
            if (std::isinf(d)) {
                *error = "cannot convert float infinity to integer";
                return std::nullopt;
            }
            // Rounds toward zero as Python does, so 2.9 gives 2 and -2.9 gives -2.
            d = std::trunc(d);
            // Casting a double outside the range of long long is undefined. The limit 9.2e18 lies
            // a little below 2^63, so whatever passes both tests converts validly; the values
            // between the limit and 2^63 saturate as well.
            if (d >= 9.2e18) return std::numeric_limits<long long>::max();
            if (d <= -9.2e18) return std::numeric_limits<long long>::min();
            return static_cast<long long>(d);
        }
        case json::value_t::string: {
            const auto& text = v.get_ref<const std::string&>();
            // Only integer text parses, so "250" is accepted while "12.5" is an error, although
            // the number 12.5 is truncated to 12.
            if (auto parsed = parse_python_int_text(text)) return parsed;
            *error = "invalid literal for int() with base 10: '" + text + "'";
            return std::nullopt;
        }
        // Null, arrays and objects end up here and are errors, not zero.
        default:
            *error =
                std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
                python_type_name(v) + "'";
            return std::nullopt;
    }
}

// Python bool(value).
bool python_truth(const json& v) {
    // Text counts by its length, not its meaning: "false" and "0" are both true, and only empty
    // text is false. Arrays and objects are likewise true unless empty.
    switch (v.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::boolean:
            return v.get<bool>();
        case json::value_t::number_integer:
            return v.get<long long>() != 0;
        case json::value_t::number_unsigned:
            return v.get<unsigned long long>() != 0;
        case json::value_t::number_float:
            return v.get<double>() != 0.0;
        case json::value_t::string:
            return !v.get_ref<const std::string&>().empty();
        case json::value_t::array:
        case json::value_t::object:
            return !v.empty();
        default:
            return true;
    }
}

// Compares as long long and narrows last, so a value that python_int saturated becomes the nearest
// limit instead of being cut down by the cast to int.
int clamp_delay(long long ms) {
    if (ms < TOOLTIP_DELAY_MIN_MS) return TOOLTIP_DELAY_MIN_MS;
    if (ms > TOOLTIP_DELAY_MAX_MS) return TOOLTIP_DELAY_MAX_MS;
    return static_cast<int>(ms);
}

// A text key of the settings file: missing or null keeps the current value; any
// other non-text value is an error.
bool read_text_key(const json& data, const char* key, Setting<std::string>& setting, std::string* error) {
    // Returning true means "no error", not "value taken": a missing key also returns true and
    // leaves the setting alone. Empty text is text and is stored.
    auto it = data.find(key);
    if (it == data.end() || it->is_null()) return true;
    if (!it->is_string()) {
        *error = std::string("'") + key + "' is not a text but " + python_type_name(*it);
        return false;
    }
    setting.set(it->get<std::string>());
    return true;
}

// Called after a load has already failed, it reads and parses the file again just to find a
// message. If both steps succeed this time, for instance because the file changed in between, the
// general text at the end is used.
std::string describe_unreadable(const std::string& path) {
    std::string error;
    auto bytes = support::read_file(path, &error);
    if (!bytes) return error.empty() ? "cannot read " + path : error;
    if (!support::parse_json(*bytes, &error)) return error.empty() ? "invalid JSON in " + path : error;
    return "cannot read " + path;
}

}  // namespace

// ---- User settings file -------------------------------------------------------

namespace {

// Steps 2 to 4 of a load, under the store lock.
UserConfigFile read_settings_file(std::string* error) {
    std::lock_guard lock(store_mutex());
    // A copy, because set_data_dir below may change USER_CONFIG_FILE during this load. The file in
    // the new folder is not read by this call; it takes another load to do that.
    const std::string path = USER_CONFIG_FILE.get();
    std::error_code ec;
    // An absent file is an outcome of its own, not a failure: nothing is logged and the settings
    // keep their values.
    if (!fs::exists(path, ec)) return UserConfigFile::Missing;

    auto loaded = support::load_json_file(path);
    if (loaded.status != support::LoadStatus::Ok) {
        *error = describe_unreadable(path);
        return UserConfigFile::Failed;
    }
    const json& data = loaded.value;
    if (!data.is_object()) {
        *error = std::string("the settings file holds a ") + python_type_name(data) + ", not an object";
        return UserConfigFile::Failed;
    }
    // The chain stops at the first bad key. Settings taken before it keep their new values, since
    // a failed load does not roll back.
    if (!read_text_key(data, "project_id", GCP_PROJECT_ID, error) ||
        !read_text_key(data, "location", GCP_LOCATION, error) ||
        !read_text_key(data, "credentials_path", CREDENTIALS_FILE, error) ||
        !read_text_key(data, "ollama_url", OLLAMA_BASE_URL, error)) {
        return UserConfigFile::Failed;
    }
    if (auto it = data.find("data_dir"); it != data.end() && !it->is_null()) {
        if (!it->is_string()) {
            *error = std::string("'data_dir' is not a text but ") + python_type_name(*it);
            return UserConfigFile::Failed;
        }
        const auto& dir = it->get_ref<const std::string&>();
        // An empty path or one that is not an existing folder is skipped and the load goes on with
        // the current folder. Testing first matters because set_data_dir would create a missing
        // folder. Only a folder that exists and still cannot be used fails the load.
        if (!dir.empty() && fs::is_directory(dir, ec) && !set_data_dir(dir)) {
            *error = "cannot use data folder " + dir;
            return UserConfigFile::Failed;
        }
    }
    auto enabled = data.find("tooltip_enabled");
    // A missing key means enabled, whereas an explicit null is false under python_truth and turns
    // tooltips off.
    TOOLTIP_ENABLED.set(enabled == data.end() || python_truth(*enabled));
    long long delay = DEFAULT_TOOLTIP_DELAY_MS;
    // A missing key resets the delay to the default. A null does not count as missing: python_int
    // rejects it and the load fails.
    if (auto it = data.find("tooltip_delay_ms"); it != data.end()) {
        auto parsed = python_int(*it, error);
        if (!parsed) return UserConfigFile::Failed;
        delay = *parsed;
    }
    TOOLTIP_DELAY_MS.set(clamp_delay(delay));
    return UserConfigFile::Loaded;
}

}  // namespace

// Turns exceptions from the load into Failed, so callers need only look at the outcome. The reason
// for a failure goes to the log and is not returned.
UserConfigFile read_user_config_file() {
    std::string error;
    UserConfigFile outcome;
    try {
        outcome = read_settings_file(&error);
    } catch (const std::exception& e) {
        error = e.what();
        outcome = UserConfigFile::Failed;
    }
    if (outcome == UserConfigFile::Failed)
        support::log_line("[Config] Error loading user settings: " + error);
    return outcome;
}

namespace {

// Starts from the file's current content, fills missing keys and overwrites
// the given ones; `data` is what was written. False with *error on a failure.
bool merge_settings_file(const std::string& path, const std::string& project_id, const std::string& location,
                         const std::string& cred_path, const std::optional<std::string>& ollama_url,
                         const std::optional<std::string>& data_dir, std::optional<bool> tooltip_enabled,
                         std::optional<long long> tooltip_delay_ms, json& data, std::string& error) {
    data = json::object();
    std::error_code ec;
    if (fs::exists(path, ec)) {
        auto loaded = support::load_json_file(path);
        // Only an object that loaded properly is merged. Anything else leaves the empty object,
        // which the fills below complete, so the result has every key in either case.
        if (loaded.status == support::LoadStatus::Ok && loaded.value.is_object())
            data = std::move(loaded.value);
    }

    // Tests for the key and not its value, so a null or a value of the wrong type already in the
    // file counts as present and is kept. Keys unknown to this code also survive the merge.
    auto fill = [&](const char* key, json value) {
        if (!data.contains(key)) data[key] = std::move(value);
    };
    fill("project_id", GCP_PROJECT_ID.get());
    fill("location", GCP_LOCATION.get());
    fill("credentials_path", CREDENTIALS_FILE.get());
    fill("ollama_url", OLLAMA_BASE_URL.get());
    fill("data_dir", get_data_dir());
    // The tooltip fills are the fixed defaults, not the current settings. Saving without tooltip
    // arguments to a file that lacks these keys therefore writes true and the default delay, and
    // save_user_config then takes those into memory.
    fill("tooltip_enabled", true);
    fill("tooltip_delay_ms", DEFAULT_TOOLTIP_DELAY_MS);

    data["project_id"] = project_id;
    data["location"] = location;
    data["credentials_path"] = cred_path;
    // An absent optional leaves what the file held or the fill supplied, while the three values
    // above are replaced on every save.
    if (ollama_url) data["ollama_url"] = *ollama_url;
    if (data_dir) data["data_dir"] = *data_dir;
    if (tooltip_enabled) data["tooltip_enabled"] = *tooltip_enabled;
    if (tooltip_delay_ms) data["tooltip_delay_ms"] = clamp_delay(*tooltip_delay_ms);

    if (support::save_json_file(path, data, 4, &error)) return true;
    if (error.empty()) error = "cannot write " + path;
    return false;
}

}  // namespace

namespace {

// A merge into the settings file at path; into_memory: the store takes the
// written values afterwards.
bool save_settings(const std::string& path, bool into_memory, const std::string& project_id,
                   const std::string& location, const std::string& cred_path,
                   const std::optional<std::string>& ollama_url, const std::optional<std::string>& data_dir,
                   std::optional<bool> tooltip_enabled, std::optional<long long> tooltip_delay_ms,
                   std::string* error_out) {
    // Collects the reason locally because error_out may be null; failures reported by the merge
    // and exceptions both reach the log through the same lines at the end.
    std::string error;
    try {
        // Held across the round trip so that two saves cannot interleave; the file is small.
        std::lock_guard lock(store_mutex());
        json data;
        if (merge_settings_file(path, project_id, location, cred_path, ollama_url, data_dir, tooltip_enabled,
                                tooltip_delay_ms, data, error)) {
            if (!into_memory) return true;
            // Memory follows the file only now. A value the file kept that this
            // store cannot hold (a non-text project id, a delay that is no number)
            // leaves its setting as it was.
            auto take_text = [&](const char* key, Setting<std::string>& setting) {
                if (const auto& v = data[key]; v.is_string()) setting.set(v.get<std::string>());
            };
            // The new data_dir is written but not applied: the active folder and file paths stay
            // as they are until set_data_dir runs, directly or through a load.
            take_text("project_id", GCP_PROJECT_ID);
            take_text("location", GCP_LOCATION);
            take_text("credentials_path", CREDENTIALS_FILE);
            take_text("ollama_url", OLLAMA_BASE_URL);
            TOOLTIP_ENABLED.set(python_truth(data["tooltip_enabled"]));
            std::string ignored;
            // The message is dropped because an unusable delay kept from the file is no reason to
            // fail a save that has already been written.
            if (auto delay = python_int(data["tooltip_delay_ms"], &ignored))
                TOOLTIP_DELAY_MS.set(clamp_delay(*delay));
            return true;
        }
    } catch (const std::exception& e) {
        error = e.what();
    }
    support::log_line("[Config] Error saving settings: " + error);
    if (error_out) *error_out = error;
    return false;
}

}  // namespace

// Writes to the settings file of the active folder, which set_data_dir may have moved, and then
// brings memory in line with it.
bool save_user_config(const std::string& project_id, const std::string& location,
                      const std::string& cred_path, std::optional<std::string> ollama_url,
                      std::optional<std::string> data_dir, std::optional<bool> tooltip_enabled,
                      std::optional<long long> tooltip_delay_ms, std::string* error) {
    return save_settings(USER_CONFIG_FILE.get(), true, project_id, location, cred_path, ollama_url, data_dir,
                         tooltip_enabled, tooltip_delay_ms, error);
}

// Writes to the startup folder whichever folder is active, and leaves memory alone. A new process
// begins with that file, so a data_dir stored there is how the next start finds its way to another
// folder.
bool save_default_user_config(const std::string& project_id, const std::string& location,
                              const std::string& cred_path, std::optional<std::string> ollama_url,
                              std::optional<std::string> data_dir, std::optional<bool> tooltip_enabled,
                              std::optional<long long> tooltip_delay_ms, std::string* error) {
    return save_settings(join_path(DATA_DIR(), "user_settings.json"), false, project_id, location, cred_path,
                         ollama_url, data_dir, tooltip_enabled, tooltip_delay_ms, error);
}

// ---- Engine view ----------------------------------------------------------------

namespace {

// Holds no values of its own. Each getter reads the setting when called, so the engine sees a
// change without a new install, but two calls in a row may straddle a change and return values
// that do not belong together.
class LiveEngineSettings final : public orvex::EngineSettings {
  public:
    std::string ollama_base_url() const override { return OLLAMA_BASE_URL.get(); }
    std::string global_style_instruction() const override { return GLOBAL_STYLE_INSTRUCTION.get(); }
    std::string gcp_project_id() const override { return GCP_PROJECT_ID.get(); }
    std::string gcp_location() const override { return GCP_LOCATION.get(); }
    std::string embedding_model() const override { return EMBEDDING_MODEL.get(); }
    int cache_ttl_minutes() const override { return CACHE_TTL_MINUTES.get(); }
    std::vector<std::string> model_options() const override { return MODEL_OPTIONS.get(); }
    std::string current_generative_model() const override { return CURRENT_GENERATIVE_MODEL.get(); }
    std::string style_profile_file() const override { return STYLE_PROFILE_FILE.get(); }
    bool cloud_credentials() const override { return CLOUD_CREDENTIALS.get(); }
};

}  // namespace

// The engine receives a shared pointer, so no object here has to be kept alive for it.
void install_engine_settings() {
    orvex::set_engine_settings(std::make_shared<LiveEngineSettings>());
}

// Copies the list and releases the registry mutex before resetting, so that mutex is not held
// while the settings do their own work. The registry covers every setting constructed so far,
// including any defined in other source files.
void reset_for_tests() {
    std::vector<detail::SettingBase*> settings;
    {
        std::lock_guard lock(registry_mutex());
        settings = registry();
    }
    for (auto* setting : settings) setting->reset();
}

}  // namespace config
