/*
 * Keeps one process-wide settings view behind a mutex; readers get their own shared_ptr, so a view
 * in use outlives its replacement.
 */
#include "orvex_engine/engine_settings.h"

#include <mutex>

namespace orvex {

namespace {
std::mutex settings_mutex;
// Returns a bare reference, so callers hold settings_mutex while they use it.
std::shared_ptr<const EngineSettings>& current() {
    static std::shared_ptr<const EngineSettings> value = std::make_shared<StaticEngineSettings>();
    return value;
}
}  // namespace

std::shared_ptr<const EngineSettings> engine_settings() {
    std::lock_guard lock(settings_mutex);
    return current();
}

void set_engine_settings(std::shared_ptr<const EngineSettings> settings) {
    std::lock_guard lock(settings_mutex);
    // Null restores the defaults, so engine_settings() never returns null.
    current() = settings ? std::move(settings) : std::make_shared<StaticEngineSettings>();
}

}  // namespace orvex
