#pragma once

#include <QString>

#include <functional>

class QPushButton;
class QWidget;

namespace ui {

inline constexpr const char* NOT_AVAILABLE_HELP = "Not available yet";

// Property of every coloured button holding its colour ("#333", ...).
inline constexpr const char* BUTTON_COLOUR_PROPERTY = "button_colour";

// A button in the main window's look; an unavailable one is disabled and says
// NOT_AVAILABLE_HELP on hover.
void set_button_colour(QPushButton* button, const QString& colour);
QPushButton* make_button(QWidget* parent, const QString& label, const QString& colour, bool available,
                         std::function<void()> action);

}  // namespace ui
