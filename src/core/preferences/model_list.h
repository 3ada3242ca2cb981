#pragma once

#include "core/settings/config.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

// The model list dialog without widgets: the tree of the catalogue's models,
// their visibility and the three default models. Every change goes to the
// catalogue and the model visibility file at once. Window thread only; the
// catalogue's own lock guards what it touches.
namespace core {

inline constexpr const char* NO_LOCAL_MODELS = "(no local models)";
inline constexpr const char* VISIBLE_MARK = "\u2611";
inline constexpr const char* HIDDEN_MARK = "\u2610";
inline constexpr double MODEL_LIST_MIN_SCALE = 1.0;
inline constexpr double MODEL_LIST_MAX_SCALE = 2.0;
inline constexpr double MODEL_LIST_START_SCALE = 1.5;

struct ModelTreeGroup {
    std::string label;  // "Text", "Image", "Multi"
    std::vector<std::string> models;
    bool operator==(const ModelTreeGroup&) const = default;
};

struct ModelTreeTop {
    std::string label;  // "Google" or "Local"
    std::vector<ModelTreeGroup> groups;
    bool operator==(const ModelTreeTop&) const = default;
};

// A drop-down's values and the value it shows.
struct ModelChoice {
    std::vector<std::string> values;
    std::string shown;
    bool operator==(const ModelChoice&) const = default;
};

// The tree's font size and row height at a text scale; none for a scale not above 0.
struct TreeScale {
    int font_points = 0;
    int row_height = 0;
    bool operator==(const TreeScale&) const = default;
};
std::optional<TreeScale> model_tree_scale(double scale);

class ModelListModel {
  public:
    // The tree is taken from ALL_MODEL_OPTIONS now and kept as it is.
    explicit ModelListModel(std::function<void()> on_visibility_changed = {});

    const std::vector<ModelTreeTop>& tree() const { return rows; }
    bool is_visible(const std::string& name) const;

    // A double-click: shows a hidden model or hides a visible one. False (and
    // nothing changed) for a name that is no model of the tree.
    bool toggle(const std::string& name);

    ModelChoice google_choice() const;
    ModelChoice local_choice() const;
    ModelChoice auto_improve_choice() const;

    // A value picked in a drop-down. False when it was ignored or was the
    // default already (then nothing is written).
    bool choose_google(const std::string& value);
    bool choose_local(const std::string& value);
    bool choose_auto_improve(const std::string& value);

  private:
    void changed() const;
    // Saves and calls back only when the value is new; reorder: the lists follow the default.
    bool set_default(config::Setting<std::string>& setting, const std::string& value, bool reorder);

    std::function<void()> callback;
    std::set<std::string> names;
    std::vector<ModelTreeTop> rows;
};

}  // namespace core
