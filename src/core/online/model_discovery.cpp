#include "core/online/model_discovery.h"

#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "orvex_engine/agents/ollama_client.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <set>
#include <utility>

namespace model_discovery {

namespace {

namespace text = support::text;

std::mutex& hooks_mutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& vertex_base_url() {
    static std::string url;
    return url;
}

std::function<void()>& propagate_hook() {
    static std::function<void()> hook;
    return hook;
}

bool contains_folded(std::string_view haystack, std::string_view needle) {
    return text::contains(text::lower(haystack), needle);
}

// Appends names not yet in `seen`, keeping their order.
void append_new(std::vector<std::string>& order, std::set<std::string>& seen, const std::string& name) {
    if (seen.insert(name).second) order.push_back(name);
}

void refresh(const Credentials& credentials) {
    // Both listings first, without the catalogue lock: they may take seconds.
    const std::vector<LocalModelRecord> local = ModelDiscovery::get_ollama_models_raw();
    const std::string project = config::GCP_PROJECT_ID.get();
    const std::string region = config::GCP_LOCATION.get();
    const bool cloud_tried = credentials && !project.empty() && !region.empty();
    std::optional<VertexModels> cloud;
    if (cloud_tried) cloud = ModelDiscovery::get_vertex_models(project, region, credentials);

    std::vector<std::string> lines;
    {
        std::lock_guard lock(config::catalogue_mutex());
        config::load_model_visibility();
        bool changed = false;

        if (!local.empty()) {
            const std::string current = config::DEFAULT_LOCAL_MODEL.get();
            const bool listed = std::any_of(local.begin(), local.end(),
                                            [&](const LocalModelRecord& r) { return r.display == current; });
            if (current.empty() || !listed) {
                config::DEFAULT_LOCAL_MODEL.set(local[*ModelDiscovery::_pick_default_local(local)].display);
                changed = true;
            }
        }

        std::vector<std::string> cloud_models;
        if (cloud) {
            cloud_models = cloud->all;
            config::HIDDEN_MODEL_IDS.update([&](std::set<std::string>& hidden) {
                for (const auto& id : cloud_models) {
                    if (!ModelDiscovery::_is_gemini_model(id) || ModelDiscovery::_is_image_model(id))
                        hidden.insert(id);
                }
            });
            changed = true;
            // The count falls back to the built-in list's, as the visible fallback would be.
            const size_t gemini =
                cloud->gemini.empty() ? config::GOOGLE_MODELS.get().size() : cloud->gemini.size();
            lines.push_back("[Discovery] Loaded " + std::to_string(cloud_models.size()) +
                            " Google/Vertex models for region " + region +
                            " (Gemini visible: " + std::to_string(gemini) + ").");
        } else {
            cloud_models = config::GOOGLE_MODELS.get();
            lines.push_back(
                cloud_tried ? "[Discovery] Using default Google model list (Vertex list unavailable)."
                            : "[Discovery] Using default Google model list (no Vertex credentials/region).");
        }
        if (changed) config::save_model_visibility();

        std::string google = config::DEFAULT_GOOGLE_MODEL.get();
        if (google.empty()) google = config::FALLBACK_GOOGLE_MODEL;
        const std::string local_default = config::DEFAULT_LOCAL_MODEL.get();

        std::vector<std::string> order;
        std::set<std::string> seen;
        if (std::find(cloud_models.begin(), cloud_models.end(), google) != cloud_models.end())
            append_new(order, seen, google);
        for (const auto& id : cloud_models) append_new(order, seen, id);
        const bool default_listed = std::any_of(local.begin(), local.end(), [&](const LocalModelRecord& r) {
            return r.display == local_default;
        });
        if (default_listed) append_new(order, seen, local_default);
        for (const auto& record : local) append_new(order, seen, record.display);

        const std::set<std::string> hidden = config::HIDDEN_MODEL_IDS.get();
        std::vector<std::string> visible;
        for (const auto& name : order) {
            if (!hidden.contains(name)) visible.push_back(name);
        }
        config::ALL_MODEL_OPTIONS.set(std::move(order));
        if (!visible.empty()) config::CURRENT_GENERATIVE_MODEL.set(visible.front());
        config::MODEL_OPTIONS.set(std::move(visible));

        config::MODEL_METADATA.update([&](std::map<std::string, config::ModelMetadata>& meta) {
            for (const auto& record : local)
                meta.try_emplace(record.display, config::ModelMetadata{config::DEFAULT_CONTEXT_TOKENS});
        });
    }

    if (!local.empty()) {
        lines.push_back("[Discovery] Found " + std::to_string(local.size()) + " local models via Ollama.");
    } else if (!credentials) {
        lines.push_back("[Discovery] No local models found (Ollama offline or empty).");
    }
    for (const auto& line : lines) support::log_line(line);
}

}  // namespace

std::string ModelDiscovery::get_model_type(std::string_view model_id) {
    if (model_id.empty()) return "Text";
    const std::string id = text::lower(model_id);
    if (text::contains(id, "embedding")) return "Text";
    if (text::contains(id, "image") || text::contains(id, "imagen")) return "Image";
    for (std::string_view part : {"computer-use", "code", "multimodal", "video"}) {
        if (text::contains(id, part)) return "Multi";
    }
    return "Text";
}

std::optional<std::string> ModelDiscovery::_short_model_name(std::string_view name) {
    static constexpr std::string_view MARKER = "/models/";
    const size_t at = text::ascii_lower(name).rfind(MARKER);
    if (at != std::string::npos) name.remove_prefix(at + MARKER.size());
    std::string id = text::strip(name);
    if (id.empty()) return std::nullopt;
    return id;
}

bool ModelDiscovery::_is_gemini_model(std::string_view model_id) {
    return contains_folded(model_id, "gemini");
}

bool ModelDiscovery::_is_image_model(std::string_view model_id) {
    return contains_folded(model_id, "imagen");
}

bool ModelDiscovery::_is_gemini_001(std::string_view model_id) {
    return text::rstrip(model_id).ends_with("-001");
}

bool ModelDiscovery::_is_embedding_model(std::string_view model_id) {
    return contains_folded(model_id, "embedding");
}

std::optional<VertexModels> ModelDiscovery::get_vertex_models(const std::string& project_id,
                                                              const std::string& region,
                                                              const Credentials& credentials) {
    if (project_id.empty() || region.empty() || !credentials) return std::nullopt;
    try {
        orvex::genai::VertexClientOptions options;
        options.project_id = project_id;
        options.location = region;
        options.credentials = credentials;
        {
            std::lock_guard lock(hooks_mutex());
            options.base_url = vertex_base_url();
        }
        auto listed = orvex::genai::VertexClient(std::move(options)).list_models();
        if (!listed) {
            support::log_line("[Discovery] Vertex list models failed: " + listed.error);
            return std::nullopt;
        }
        VertexModels result;
        std::set<std::string> seen;
        for (const auto& model : *listed) {
            auto id = _short_model_name(model.name);
            if (!id || !seen.insert(*id).second) continue;
            if (_is_gemini_001(*id) || _is_embedding_model(*id)) continue;
            if (_is_gemini_model(*id)) result.gemini.push_back(*id);
            result.all.push_back(std::move(*id));
        }
        if (result.all.empty()) return std::nullopt;
        return result;
    } catch (const std::exception& e) {
        support::log_line(std::string("[Discovery] Vertex list models failed: ") + e.what());
        return std::nullopt;
    }
}

std::vector<LocalModelRecord> ModelDiscovery::get_ollama_models_raw() {
    std::vector<LocalModelRecord> records;
    try {
        auto listed = orvex::ollama::list_models(config::OLLAMA_BASE_URL.get());
        if (!listed) return records;
        for (const auto& model : *listed) {
            if (model.name.empty()) continue;
            records.push_back(LocalModelRecord{orvex::LOCAL_MODEL_PREFIX + model.name, model.name,
                                               _parse_param_size(model.parameter_size), model.size});
        }
    } catch (const std::exception&) {
        records.clear();
    }
    return records;
}

double ModelDiscovery::_parse_param_size(std::string_view value) {
    std::string rest = text::upper(text::strip(value));
    while (!rest.empty() && rest.back() == 'B') rest.pop_back();
    rest = text::strip(rest);
    std::string_view digits(rest);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return 0;
    double number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // "inf" and "nan" would read as numbers but cannot rank models.
    if (error != std::errc() || end != digits.data() + digits.size() || !std::isfinite(number)) return 0;
    return number;
}

std::optional<std::size_t> ModelDiscovery::_pick_default_local(const std::vector<LocalModelRecord>& models) {
    if (models.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < models.size(); ++i) {
        const auto& a = models[i];
        const auto& b = models[best];
        if (a.param_num > b.param_num || (a.param_num == b.param_num && a.size > b.size)) best = i;
    }
    return best;
}

void ModelDiscovery::refresh_models(const Credentials& credentials) {
    try {
        refresh(credentials);
    } catch (const std::exception& e) {
        support::log_line(std::string("[Discovery] Model refresh failed: ") + e.what());
    }
}

void ModelDiscovery::set_vertex_base_url(std::string base_url) {
    std::lock_guard lock(hooks_mutex());
    vertex_base_url() = std::move(base_url);
}

void set_propagate_model_update(std::function<void()> fn) {
    std::lock_guard lock(hooks_mutex());
    propagate_hook() = std::move(fn);
}

void propagate_model_update() {
    std::function<void()> hook;
    {
        std::lock_guard lock(hooks_mutex());
        hook = propagate_hook();
    }
    if (!hook) return;
    try {
        hook();
    } catch (const std::exception& e) {
        support::log_line(std::string("[Discovery] Model list update failed: ") + e.what());
    }
}

void discover_models(const Credentials& credentials) {
    ModelDiscovery::refresh_models(credentials);
    propagate_model_update();
}

}  // namespace model_discovery
