#pragma once

// The model visibility file "model_visibility.json" of the active data folder
// (looked up at each call) and the rebuilding of the visible model list, which
// hold config::catalogue_mutex(); and the loading of both settings files at
// start. None throws.
namespace config {

// Reads the user settings file (read_user_config_file), then the model
// visibility file of the (possibly moved) active data folder. True when a
// settings file was found and read; false when there is none (visibility still
// loaded) or on a failure (a line is printed, earlier assignments stay,
// visibility is not loaded). Never throws. Do not call it while holding
// store_mutex().
bool load_user_config();

// Hidden set from `hidden` (empty when the file is missing or broken); the three
// defaults only where the file gives usable values.
void load_model_visibility();

// Writes the hidden set and the three defaults (indent 2). On failure prints a
// line and returns false; the catalogue in memory is left as it is.
bool save_model_visibility();

// MODEL_OPTIONS = ALL_MODEL_OPTIONS less HIDDEN_MODEL_IDS, order kept.
void apply_model_visibility();

// Reorders ALL_MODEL_OPTIONS as default cloud model, other cloud models, default
// local model, other local models; then MODEL_OPTIONS as above, and
// CURRENT_GENERATIVE_MODEL becomes its first entry unless it is empty.
void apply_default_model_order();

}  // namespace config
