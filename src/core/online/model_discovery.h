#pragma once

#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/agents/vertex_client.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The model catalogue's refresh: the cloud models of Vertex AI (or the built-in
// names), the local models of the Ollama server, and the rebuilding of the
// catalogue settings of config.h from them and the model visibility file.
namespace model_discovery {

// The sign-in's credentials; nullptr means offline mode.
using Credentials = std::shared_ptr<orvex::genai::AccessTokenSource>;

// One model the local server lists.
struct LocalModelRecord {
    std::string display;   // "Local: " + name
    std::string name;      // the server's model name
    double param_num = 0;  // parameter count in billions, 0 when unreadable
    long long size = 0;    // bytes, 0 when missing
    bool operator==(const LocalModelRecord&) const = default;
};

// A usable cloud listing: every model id kept, and the Gemini ids among them.
struct VertexModels {
    std::vector<std::string> all;
    std::vector<std::string> gemini;
};

// Operations without state of their own: they read and rebuild the catalogue
// settings (config::catalogue_mutex()). None of them throws.
class ModelDiscovery {
  public:
    // "Text", "Image" or "Multi"; the model list dialog groups cloud models by it.
    static std::string get_model_type(std::string_view model_id);

    // The id after the last "/models/" of a resource path, else the name, trimmed
    // either way; std::nullopt when nothing is left.
    static std::optional<std::string> _short_model_name(std::string_view name);
    // Case-insensitive name tests.
    static bool _is_gemini_model(std::string_view model_id);
    static bool _is_image_model(std::string_view model_id);
    static bool _is_gemini_001(std::string_view model_id);  // any family ending in "-001"
    static bool _is_embedding_model(std::string_view model_id);

    // Lists the base models of all pages. std::nullopt without a project id, a
    // region or credentials, when no id is left, or on a failure (printed).
    static std::optional<VertexModels> get_vertex_models(const std::string& project_id,
                                                         const std::string& region,
                                                         const Credentials& credentials);

    // The models of the server at config::OLLAMA_BASE_URL, in its order; empty
    // when it lists none or cannot be asked.
    static std::vector<LocalModelRecord> get_ollama_models_raw();

    // "7B" -> 7, "4.3B" -> 4.3, "1.5b" -> 1.5; anything else ("135M", "", text) -> 0.
    static double _parse_param_size(std::string_view value);

    // Index of the default local model: the largest param_num, then the larger
    // size, then the earlier position. std::nullopt for an empty list.
    static std::optional<std::size_t> _pick_default_local(const std::vector<LocalModelRecord>& models);

    // Rebuilds the catalogue from both listings, which run without the catalogue
    // lock; the rebuild then happens under it, so readers see the old or the new
    // catalogue. Blocking: call it on a background thread.
    static void refresh_models(const Credentials& credentials = nullptr);

    // Host for the cloud listing in place of the regional one (tests); empty
    // restores the default (VELMORA_VERTEX_URL, else the regional host).
    static void set_vertex_base_url(std::string base_url);
};

// The main window's hook that hands the catalogue change to the open windows
// (it posts to the window thread itself). An empty function removes it.
void set_propagate_model_update(std::function<void()> fn);

// Runs the installed hook, if any, on the calling thread.
void propagate_model_update();

// refresh_models with the given credentials on the calling (background) thread,
// then propagate_model_update.
void discover_models(const Credentials& credentials);

}  // namespace model_discovery
