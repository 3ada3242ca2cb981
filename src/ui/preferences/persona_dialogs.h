#pragma once

#include "core/base/prompter.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ui {

// The cabinet entries a persona analysis learns from: one tick box per key,
// all unticked. "Analyze" with nothing ticked does nothing.
class StyleSamplePicker : public OrvexWindow {
    Q_OBJECT

  public:
    using Callback = std::function<void(const std::set<std::string>& ticked)>;
    StyleSamplePicker(QWidget* parent, const std::vector<std::string>& keys, Callback on_analyze);

    const std::vector<QCheckBox*>& tick_boxes() const { return boxes; }
    QPushButton* analyze_button() const { return btn_analyze; }

  private:
    void analyze();

    Callback callback;
    std::vector<std::string> keys;
    std::vector<QCheckBox*> boxes;
    QPushButton* btn_analyze = nullptr;
};

// The persona typed by hand: a display name and the system instruction.
class ManualStyleDialog : public OrvexWindow {
    Q_OBJECT

  public:
    using Callback = std::function<void(const std::string& name, const std::string& instruction)>;
    // The reset question goes through the prompter (null: a box of its own over it).
    ManualStyleDialog(QWidget* parent, const std::string& current_name,
                      const std::string& current_instruction, Callback on_save,
                      core::Prompter* prompter = nullptr);

    QLineEdit* name_entry() const { return name; }
    QPlainTextEdit* instruction_area() const { return instruction; }
    QPushButton* clear_button() const { return btn_clear; }
    QPushButton* save_button() const { return btn_save; }

    void save_style();
    void clear_style();

  private:
    Callback on_save;
    std::unique_ptr<core::Prompter> prompter;  // the given one (or boxes), for this window
    QLineEdit* name = nullptr;
    QPlainTextEdit* instruction = nullptr;
    QPushButton* btn_clear = nullptr;
    QPushButton* btn_save = nullptr;
};

}  // namespace ui
