#pragma once

#include "support/json_io.h"
#include "ui/kit/orvex_window.h"

#include <functional>
#include <vector>

class QComboBox;
class QPushButton;

namespace ui {

inline constexpr int GLOBAL_SAFETY_WIDTH = 500;
inline constexpr int GLOBAL_SAFETY_HEIGHT = 350;
inline constexpr const char* GLOBAL_SAFETY_HEADING = "\U0001F6E1\uFE0F Project-Wide Safety Defaults";
inline constexpr const char* GLOBAL_SAFETY_NOTE = "These settings apply to all agents unless overridden.";
inline constexpr const char* GLOBAL_SAFETY_SAVE = "Save Defaults";

// The project-wide safety thresholds: one box per harm category (the four
// thresholds offered, any typed text accepted). "Save Defaults" hands the new
// map to the callback and closes; the frame's close changes nothing.
class GlobalSafetyDialog : public OrvexWindow {
    Q_OBJECT

  public:
    GlobalSafetyDialog(QWidget* parent, const support::json& current_settings,
                       std::function<void(support::json)> update_callback);

    // The map of the boxes' texts, in category order.
    support::json chosen() const;
    void save();

    std::vector<QComboBox*> boxes;  // in the order of SAFETY_CATEGORIES
    QPushButton* save_button = nullptr;

  private:
    std::function<void(support::json)> update_callback;
};

}  // namespace ui
