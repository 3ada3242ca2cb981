#pragma once

#include "core/base/prompter.h"
#include "core/preferences/general_settings.h"
#include "ui/kit/orvex_window.h"
#include "ui/preferences/model_list_dialog.h"

#include <QPointer>

#include <functional>
#include <memory>

class QComboBox;
class QLineEdit;
class QPushButton;
class QScrollArea;

namespace ui {

// The settings the user may change after the first run: project and region,
// the local server's address, the data folder and the hover help. Its boxes
// go through the prompter; the logic is core::save_general_settings.
class GeneralSettingsDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Callback = std::function<void()>;
    // on_save is required; the other two may be empty. save_state writes the
    // workspace before a save changes anything (empty: nothing written).
    GeneralSettingsDialog(QWidget* parent, Callback on_save, Callback on_refresh_models = {},
                          Callback on_model_visibility_changed = {}, core::Prompter* prompter = nullptr,
                          std::function<bool(std::string* error)> save_state = {});

    core::GeneralSettingsForm form() const;

    QLineEdit* project_entry() const { return project; }
    QComboBox* region_box() const { return region; }
    QLineEdit* ollama_entry() const { return ollama; }
    QLineEdit* data_dir_entry() const { return data_dir; }
    QComboBox* tooltips_box() const { return tooltips; }
    QLineEdit* delay_entry() const { return delay; }
    QPushButton* refresh_button() const { return btn_refresh; }
    QPushButton* browse_button() const { return btn_browse; }
    QPushButton* model_list_button() const { return btn_models; }
    QPushButton* save_button() const { return btn_save; }
    QScrollArea* sections() const { return scroll; }
    ModelListDialog* model_list() const { return model_list_dialog.data(); }

    // How a new data folder is claimed for this process (core::GeneralSettingsHooks::claim_folder).
    void set_folder_claim(std::function<bool(const std::string&)> claim) {
        hooks.claim_folder = std::move(claim);
    }

    // The folder chooser of "Browse"; tests replace it.
    std::function<QString()> choose_folder;

    void refresh_models();
    void save();
    void open_model_list();

  private:
    void show_message(const core::SettingsMessage& message);

    core::GeneralSettingsHooks hooks;
    Callback visibility_changed;
    // The given prompter, for this window: its boxes open over it.
    std::unique_ptr<core::Prompter> own_prompter;
    core::Prompter* prompter;
    QLineEdit* project = nullptr;
    QComboBox* region = nullptr;
    QLineEdit* ollama = nullptr;
    QLineEdit* data_dir = nullptr;
    QComboBox* tooltips = nullptr;
    QLineEdit* delay = nullptr;
    QPushButton* btn_refresh = nullptr;
    QPushButton* btn_browse = nullptr;
    QPushButton* btn_models = nullptr;
    QPushButton* btn_save = nullptr;
    QScrollArea* scroll = nullptr;
    QPointer<ModelListDialog> model_list_dialog;
};

}  // namespace ui
