// The main window's settings, model list and persona openers.
#include "ui/shell/main_app.h"

#include "core/preferences/persona.h"
#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/ui_thread.h"
#include "ui/preferences/general_settings_dialog.h"
#include "ui/preferences/persona_dialogs.h"

#include <QLabel>

namespace ui {

void DrevantApp::open_general_settings() {
    // An existing dialog is shown or hidden by toggle_window rather than built again, so this
    // opener also works as a switch.
    if (settings_dialog) {
        toggle_window(settings_dialog);
        return;
    }
    settings_dialog = new GeneralSettingsDialog(
        this, [this] { on_settings_saved(); }, [this] { core.start_model_discovery(); },
        [this] {
            // The new visibility is applied before _on_models_changed, so whatever that refreshes
            // already works from the new choice.
            config::apply_model_visibility();
            _on_models_changed();
        },
        core.prompter(),
        [this](std::string* error) { return core.workspace_state().save_current_state_to_disk(error); });
    settings_dialog->set_folder_claim(core.folder_claim());
}

void DrevantApp::on_settings_saved() {
    // The cabinet window draws the workspace's cabinet, which the new hub shares,
    // and every other user asks the hub holder at each use.
    core.reload_after_settings_save();
}

// Runs in stages: the picker returns the ticked keys, a task analyses their texts, and
// _finish_style applies the result. An empty cabinet ends it with a message before a picker is
// made.
void DrevantApp::analyze_style() {
    const std::vector<std::string> keys = core.cabinet().keys();
    if (keys.empty()) {
        if (core::Prompter* prompter = core.prompter())
            prompter->show_info("No Files", "File Cabinet is empty.");
        return;
    }
    style_picker = new StyleSamplePicker(this, keys, [this](const std::set<std::string>& ticked) {
        // A QPointer, because the loading window may be destroyed before the analysis ends; each
        // later use tests it first.
        QPointer<LoadingWindow> lw = new LoadingWindow(this, QString::fromLatin1(core::PERSONA_ANALYZING));
        // Taken now: entries changed or deleted meanwhile do not reach the analysis.
        std::vector<std::string> samples = core::style_sample_texts(core.cabinet(), ticked);
        // The task shares ownership of the architect, so it stays alive for the whole analysis
        // even if the core lets go of its own. The work function captures this pointer and the
        // samples but not the main window, which only the result callback uses.
        std::shared_ptr<orvex::StyleArchitect> profiler = core.style_architect();
        const support::TaskId id = core.tasks().start_for_result<std::optional<support::json>>(
            "Persona analysis",
            [profiler, samples = std::move(samples)](support::TaskContext&) -> std::optional<support::json> {
                // Without an architect the result is nullopt, and it reaches _finish_style by the
                // same path as a real one.
                if (!profiler) return std::nullopt;
                return profiler->decompose_style(samples);
            },
            [this, lw](std::optional<support::json> profile) { _finish_style(lw, profile); });
        if (id == 0 && lw) lw->close_animate();  // closing: no analysis runs
    });
}

// Applies the profile first and reports second, so the persona takes effect even when there is no
// prompter to show the message. On an error the workspace is not marked as changed and the label
// keeps its name and colour.
void DrevantApp::_finish_style(QPointer<LoadingWindow> lw, const std::optional<support::json>& profile) {
    if (lw) lw->close_animate();
    const core::PersonaMessage message = core::apply_learned_style(profile);
    if (!message.error) {
        core.workspace_state().note_change();
        // Green after a learned profile even when it carried no instruction.
        style_lbl->setText(qs(config::GLOBAL_STYLE_NAME.get()));
        style_lbl->setStyleSheet(text_colour_style(QString::fromLatin1(core::LEARNED_PERSONA_COLOUR)));
    }
    core::Prompter* prompter = core.prompter();
    if (!prompter) return;
    if (message.error) {
        prompter->show_error(message.title, message.text);
    } else {
        prompter->show_info(message.title, message.text);
    }
}

void DrevantApp::edit_style_manually() {
    if (style_dialog) {
        toggle_window(style_dialog);
        return;
    }
    // The dialog starts from the name and instruction in the settings at this moment; a persona
    // learned while it is open does not reach it through these arguments.
    style_dialog = new ManualStyleDialog(
        this, config::GLOBAL_STYLE_NAME.get(), config::GLOBAL_STYLE_INSTRUCTION.get(),
        [this](const std::string& name, const std::string& instruction) {
            // The order matters: listeners of persona_changed are told only after the persona has
            // been saved and the change noted.
            core::save_manual_persona(name, instruction);
            core.workspace_state().note_change();
            core.workspace_state().persona_changed.emit();
        },
        core.prompter());
}

}  // namespace ui
