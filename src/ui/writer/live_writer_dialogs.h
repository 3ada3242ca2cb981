#pragma once

#include "core/writer/live_writer_settings.h"
#include "core/writer/task_templates.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ui {

// "Live Writer — Pick file": one button per key (its last level, cut to 60
// characters), "Cancel". A press closes the picker and opens the key.
class LiveWriterPicker : public OrvexWindow {
    Q_OBJECT

  public:
    LiveWriterPicker(QWidget* parent, const std::vector<std::string>& keys,
                     std::function<void(const std::string&)> open);
    QPushButton* find_button(const QString& label) const;
};

// "Live Writer — Appearance": font, size, the three colours with swatches and
// "Pick…", word wrap. "Apply & close" checks every value first: all accepted,
// they are set in the settings (which saves them), `applied` runs and the
// dialog closes; one refused, on_error hears why and nothing changes.
class AppearanceDialog : public OrvexWindow {
    Q_OBJECT

  public:
    AppearanceDialog(QWidget* parent, core::writer::LiveWriterSettings& settings,
                     std::function<void()> applied);

    std::function<void(const std::string&)> on_error;
    void apply_and_close();

    QComboBox* font_choice = nullptr;
    QLineEdit* size_entry = nullptr;
    QLineEdit* text_colour = nullptr;
    QLineEdit* cursor_colour = nullptr;
    QLineEdit* background = nullptr;
    QCheckBox* wrap_box = nullptr;
    // The swatch beside each colour entry, in the order above.
    std::vector<QLabel*> swatches;

  private:
    core::writer::LiveWriterSettings& settings;
    std::function<void()> applied;
};

// "Live Writer — Edit agents": the task choice, its system prompt and user
// template; "Save as global default" stores both (trimmed) in the writer's map
// and saves the whole map; the status callback hears the outcome.
class EditAgentsDialog : public OrvexWindow {
    Q_OBJECT

  public:
    EditAgentsDialog(QWidget* parent, core::writer::TaskMap& templates, std::function<bool()> save,
                     std::function<void(const std::string&)> status);

    void save_as_default();

    QComboBox* agent_choice = nullptr;
    QPlainTextEdit* system_box = nullptr;
    QPlainTextEdit* user_box = nullptr;

  private:
    void fill(const std::string& name);

    core::writer::TaskMap& templates;
    std::function<bool()> save;
    std::function<void(const std::string&)> status;
};

}  // namespace ui
