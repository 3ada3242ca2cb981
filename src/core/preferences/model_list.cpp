/*
 * Builds the tree of models once from the catalogue and answers which entries the three drop-downs
 * offer and show. Visibility and defaults are not kept here: they are read from the config store
 * at each question, while the tree and the set of known names stay as constructed. Changes go to
 * the store first, then to the visibility file, then into the catalogue's lists where needed, and
 * last to the callback, which therefore sees the finished state.
 */
#include "core/preferences/model_list.h"

#include "core/online/model_discovery.h"
#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "orvex_engine/agents/model_router.h"

#include <algorithm>

namespace core {

namespace {

bool contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// The catalogue's models less the hidden ones, in catalogue order.
std::vector<std::string> visible_models() {
    // Held over both reads, so that the hidden set and the model list belong to the same state of
    // the catalogue.
    std::lock_guard lock(config::catalogue_mutex());
    const auto hidden = config::HIDDEN_MODEL_IDS.get();
    std::vector<std::string> visible;
    for (auto& name : config::ALL_MODEL_OPTIONS.get()) {
        if (!hidden.contains(name)) visible.push_back(std::move(name));
    }
    return visible;
}

std::vector<std::string> visible_of_kind(bool local) {
    std::vector<std::string> kept;
    for (auto& name : visible_models()) {
        if (orvex::is_local_model(name) == local) kept.push_back(std::move(name));
    }
    return kept;
}

}  // namespace

std::optional<TreeScale> model_tree_scale(double scale) {
    // Written as a negation so that NaN is refused too. The products are truncated: 1.5 gives 15
    // and 33, 1.25 gives 12 and 27.
    if (!(scale > 0)) return std::nullopt;
    return TreeScale{static_cast<int>(10 * scale), static_cast<int>(22 * scale)};
}

ModelListModel::ModelListModel(std::function<void()> on_visibility_changed)
    : callback(std::move(on_visibility_changed)) {
    const std::vector<std::string> all = config::ALL_MODEL_OPTIONS.get();
    names.insert(all.begin(), all.end());
    ModelTreeTop google{"Google", {}};
    // This list fixes the order of the groups; a type without models gets no group. Hidden models
    // are included, so they can be shown again from the tree.
    for (const char* type : {"Text", "Image", "Multi"}) {
        ModelTreeGroup group{type, {}};
        for (const auto& name : all) {
            if (!orvex::is_local_model(name) && model_discovery::ModelDiscovery::get_model_type(name) == type)
                group.models.push_back(name);
        }
        if (!group.models.empty()) google.groups.push_back(std::move(group));
    }
    ModelTreeTop local{"Local", {}};
    ModelTreeGroup local_text{"Text", {}};
    for (const auto& name : all) {
        if (orvex::is_local_model(name)) local_text.models.push_back(name);
    }
    if (!local_text.models.empty()) local.groups.push_back(std::move(local_text));
    rows = {std::move(google), std::move(local)};
}

bool ModelListModel::is_visible(const std::string& name) const {
    return !config::HIDDEN_MODEL_IDS.read(
        [&](const std::set<std::string>& hidden) { return hidden.contains(name); });
}

void ModelListModel::changed() const {
    if (callback) callback();
}

bool ModelListModel::toggle(const std::string& name) {
    if (!names.contains(name)) return false;
    config::HIDDEN_MODEL_IDS.update([&](std::set<std::string>& hidden) {
        // erase returns 0 for a name that was not hidden, and the name is then added; otherwise
        // the erase itself has made the model visible.
        if (!hidden.erase(name)) hidden.insert(name);
    });
    config::save_model_visibility();
    config::apply_model_visibility();
    changed();
    return true;
}

ModelChoice ModelListModel::google_choice() const {
    const std::vector<std::string> cloud = visible_of_kind(false);
    if (cloud.empty()) return {{config::FALLBACK_GOOGLE_MODEL}, config::FALLBACK_GOOGLE_MODEL};
    std::string shown = config::DEFAULT_GOOGLE_MODEL.get();
    if (shown.empty()) shown = config::FALLBACK_GOOGLE_MODEL;
    // A default that is hidden or gone is replaced in the display by the first visible cloud
    // model; the stored default stays as it is.
    if (!contains(cloud, shown)) shown = cloud.front();
    return {cloud, shown};
}

ModelChoice ModelListModel::local_choice() const {
    const std::vector<std::string> local = visible_of_kind(true);
    // The placeholder is offered as an ordinary entry, which is why the choose methods have to
    // refuse it.
    if (local.empty()) return {{NO_LOCAL_MODELS}, NO_LOCAL_MODELS};
    std::string shown = config::DEFAULT_LOCAL_MODEL.get();
    if (!contains(local, shown)) shown = local.front();
    return {local, shown};
}

ModelChoice ModelListModel::auto_improve_choice() const {
    const std::vector<std::string> visible = visible_models();
    std::string shown = config::DEFAULT_AUTO_IMPROVE_MODEL.get();
    if (shown.empty()) {
        const std::string google = google_choice().shown;
        // With no stored default this follows the Google drop-down. If just local models are
        // visible, that one shows its fallback, which is not in the list, so the first visible
        // model is taken.
        shown = contains(visible, google) ? google : (visible.empty() ? std::string() : visible.front());
    }
    if (visible.empty()) {
        if (shown.empty()) shown = config::FALLBACK_GOOGLE_MODEL;
        // With everything hidden, the stored default, or else the fallback, is still offered as
        // the sole entry.
        return {{shown}, shown};
    }
    if (!contains(visible, shown)) shown = visible.front();
    return {visible, shown};
}

// Compares with the stored value, not the shown one: when the stored default is hidden, picking
// the model shown in its place is a real change and is saved.
bool ModelListModel::set_default(config::Setting<std::string>& setting, const std::string& value,
                                 bool reorder) {
    if (value == setting.get()) return false;
    setting.set(value);
    config::save_model_visibility();
    if (reorder) config::apply_default_model_order();
    changed();
    return true;
}

bool ModelListModel::choose_google(const std::string& value) {
    if (value.empty() || value == NO_LOCAL_MODELS) return false;
    return set_default(config::DEFAULT_GOOGLE_MODEL, value, true);
}

bool ModelListModel::choose_local(const std::string& value) {
    // Unlike the other two, this accepts an empty value, which clears the default; local_choice
    // then shows the first visible local model.
    if (value == NO_LOCAL_MODELS) return false;
    return set_default(config::DEFAULT_LOCAL_MODEL, value, true);
}

bool ModelListModel::choose_auto_improve(const std::string& value) {
    if (value.empty() || value == NO_LOCAL_MODELS) return false;
    return set_default(config::DEFAULT_AUTO_IMPROVE_MODEL, value, false);
}

}  // namespace core
