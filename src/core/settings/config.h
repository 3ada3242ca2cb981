#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The process-wide settings store: named settings with built-in defaults, the
// user settings file "user_settings.json" and the data folders.
//
// Locks: the store's settings share one re-entrant lock (store_mutex()); the
// model catalogue's settings share another (catalogue_mutex()). Code holding the
// catalogue lock may read store settings; code holding the store lock must not
// take the catalogue lock, so the two can never deadlock.
namespace config {

std::recursive_mutex& store_mutex();
std::recursive_mutex& catalogue_mutex();

// Tag of settings whose value can only be computed at first use (the core file
// paths, which depend on DATA_DIR()).
struct ComputedAtFirstUse {};

namespace detail {
class SettingBase {
  public:
    virtual void reset() = 0;

  protected:
    SettingBase();  // registers the setting for reset_for_tests()
    ~SettingBase() = default;
};
}  // namespace detail

// One named setting. Every read and change holds the setting's lock for that
// access, so no reader sees a half-replaced value.
template <class T>
class Setting final : public detail::SettingBase {
  public:
    Setting(std::recursive_mutex& mutex, T initial)
        : mutex(mutex), initial(initial), value(std::move(initial)), ready(true) {}
    Setting(std::recursive_mutex& mutex, ComputedAtFirstUse, T (*compute_initial)())
        : mutex(mutex), compute(compute_initial) {}
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;

    T get() const {
        std::lock_guard lock(mutex);
        ensure_ready();
        return value;
    }
    void set(T v) {
        std::lock_guard lock(mutex);
        value = std::move(v);
        ready = true;
    }
    // Reads under the lock without a copy: fn(const T&).
    template <class F>
    decltype(auto) read(F&& fn) const {
        std::lock_guard lock(mutex);
        ensure_ready();
        return std::forward<F>(fn)(std::as_const(value));
    }
    // Read-modify-write under the lock: fn(T&).
    template <class F>
    void update(F&& fn) {
        std::lock_guard lock(mutex);
        ensure_ready();
        std::forward<F>(fn)(value);
    }
    // Back to the built-in default.
    void reset() override {
        std::lock_guard lock(mutex);
        if (compute) {
            ready = false;
        } else {
            value = initial;
        }
    }

  private:
    void ensure_ready() const {
        if (!ready) {
            value = compute();
            ready = true;
        }
    }

    std::recursive_mutex& mutex;
    T initial{};
    T (*compute)() = nullptr;
    mutable T value{};
    mutable bool ready = false;
};

// ---- Data folders -------------------------------------------------------------

// The default data folder: "orvex_data" beside the executable, or the folder
// named by the environment variable VELMORA_DATA_DIR (tests). Fixed and created
// (with parents) at first use; it never changes afterwards.
const std::string& DATA_DIR();

// The active data folder (DATA_DIR() until set_data_dir moves it).
std::string get_data_dir();

// Makes new_dir (created with parents when missing) the active data folder and
// rebuilds the five core paths inside it. Copies nothing. An empty path does
// nothing and returns false; so does a folder that cannot be created (a line is
// printed then).
bool set_data_dir(const std::string& new_dir);

// Core file paths, always inside the active data folder.
extern Setting<std::string> USER_CONFIG_FILE;    // "user_settings.json"
extern Setting<std::string> TOKEN_FILE;          // "token.json"
extern Setting<std::string> STYLE_PROFILE_FILE;  // "style_profile.json"
extern Setting<std::string> STATE_FILE;          // "orvex_state.json"
extern Setting<std::string> HISTORY_FILE;        // "orvex_history.json"

// ---- Named settings (store lock) ---------------------------------------------------

extern Setting<std::string> GCP_PROJECT_ID;
extern Setting<std::string> GCP_LOCATION;
extern Setting<std::string> CREDENTIALS_FILE;  // "" means no client-secrets file
extern Setting<std::string> OLLAMA_BASE_URL;
extern Setting<bool> TOOLTIP_ENABLED;
extern Setting<int> TOOLTIP_DELAY_MS;  // 0..5000
extern Setting<std::string> GLOBAL_STYLE_NAME;
extern Setting<std::string> GLOBAL_STYLE_INSTRUCTION;
extern Setting<int> DEFAULT_LOG_RETENTION_DAYS;
extern Setting<int> CACHE_TTL_MINUTES;
extern Setting<bool> AUTO_REFRESH_LINKED_SOURCES_DEFAULT;
extern Setting<std::vector<std::string>> SCOPES;
extern Setting<std::string> APP_VERSION;
extern Setting<std::string> PROJECT_NAME;
extern Setting<std::string> GITHUB_REPO;
// Whether the sign-in holds Google credentials: false (offline mode) until a
// sign-in gives some. Never saved.
extern Setting<bool> CLOUD_CREDENTIALS;

inline constexpr int TOOLTIP_DELAY_MIN_MS = 0;
inline constexpr int TOOLTIP_DELAY_MAX_MS = 5000;
inline constexpr int DEFAULT_TOOLTIP_DELAY_MS = 500;

// ---- Model catalogue (catalogue lock; file algorithms in model_visibility.h) -----

struct ModelMetadata {
    long long max_context_tokens = 0;
    bool operator==(const ModelMetadata&) const = default;
};

// Context window assumed for a model without a MODEL_METADATA entry.
inline constexpr long long DEFAULT_CONTEXT_TOKENS = 32000;
inline constexpr const char* FALLBACK_GOOGLE_MODEL = "gemini-2.5-flash";

extern Setting<std::vector<std::string>> GOOGLE_MODELS;
extern Setting<std::map<std::string, ModelMetadata>> MODEL_METADATA;
extern Setting<std::vector<std::string>> VERTEX_REGIONS;
extern Setting<std::string> EMBEDDING_MODEL;
extern Setting<std::vector<std::string>> ALL_MODEL_OPTIONS;
extern Setting<std::vector<std::string>> MODEL_OPTIONS;
extern Setting<std::set<std::string>> HIDDEN_MODEL_IDS;
extern Setting<std::string> DEFAULT_GOOGLE_MODEL;
extern Setting<std::string> DEFAULT_LOCAL_MODEL;
extern Setting<std::string> DEFAULT_AUTO_IMPROVE_MODEL;
extern Setting<std::string> CURRENT_GENERATIVE_MODEL;

// MODEL_METADATA's context window for model, DEFAULT_CONTEXT_TOKENS without an entry.
long long max_context_tokens(const std::string& model);

// The model every chooser without a choice starts on (a new worker, its
// Auto-Improve model, the cabinet's Agent Model, ...): orvex::default_model over
// options, or over MODEL_OPTIONS, with CLOUD_CREDENTIALS. A stored choice is
// never passed through it.
std::string default_model(const std::vector<std::string>& options);
std::string default_model();

// ---- User settings file -------------------------------------------------------

enum class UserConfigFile { Missing, Loaded, Failed };

// Reads USER_CONFIG_FILE over the current settings. On a failure a line is
// printed and earlier assignments stay. Never throws. Start-up reads it through
// load_user_config (model_visibility.h), which reads the model visibility file
// after it.
UserConfigFile read_user_config_file();

// Writes the settings file: starts from its current content, fills missing keys,
// overwrites the keys of the given arguments (an absent optional leaves its key
// alone; the empty text is written as given), and only after a successful write
// takes the written values into memory. The data folder is not moved. False, with
// a printed line (and *error) and memory unchanged, when the write fails. Never throws.
bool save_user_config(const std::string& project_id, const std::string& location,
                      const std::string& cred_path, std::optional<std::string> ollama_url = std::nullopt,
                      std::optional<std::string> data_dir = std::nullopt,
                      std::optional<bool> tooltip_enabled = std::nullopt,
                      std::optional<long long> tooltip_delay_ms = std::nullopt, std::string* error = nullptr);

// The same merge into the default data folder's settings file (the one start-up
// reads), leaving memory alone. False, with a printed line, when the write fails.
bool save_default_user_config(const std::string& project_id, const std::string& location,
                              const std::string& cred_path, std::optional<std::string> ollama_url,
                              std::optional<std::string> data_dir, std::optional<bool> tooltip_enabled,
                              std::optional<long long> tooltip_delay_ms, std::string* error = nullptr);

// Installs an orvex::EngineSettings whose getters read the live settings above,
// so the engine sees a change at its next call.
void install_engine_settings();

// Tests only: restores every setting to its built-in default and the active data
// folder to DATA_DIR(). Files are not touched.
void reset_for_tests();

}  // namespace config
