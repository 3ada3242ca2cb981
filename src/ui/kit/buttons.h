#pragma once

#include "ui/kit/theme.h"

#include <QString>

#include <functional>

class QPushButton;
class QWidget;

namespace ui {

inline constexpr const char* NOT_AVAILABLE_HELP = "Not available yet";

// Property of every coloured button holding its colour (colours::NEUTRAL_BUTTON, ...).
inline constexpr const char* BUTTON_COLOUR_PROPERTY = "button_colour";

// How a button made by make_button looks.
struct ButtonLook {
    enum class Kind {
        MainWindow,  // main_window_button_style: compact, a disabled button keeps its colour
        Accent,      // accent_button_style with the hover colour below
        Dialog,      // dialog_button_style: the accent look with a lighter hover
    };
    Kind kind = Kind::MainWindow;
    QString hover = {};  // Accent: the hover colour; empty: ACCENT_GREEN_HOVER
    int width = 0;       // a fixed width; 0: as wide as its label needs
    int min_height = 0;  // a least height; 0: the style's
};

// The look of the other windows' buttons (accent_button_style), with a fixed width when given.
ButtonLook accent_look(const QString& hover = QString::fromLatin1(ACCENT_GREEN_HOVER), int width = 0);

// A button in the given colour and look (the main window's unless told
// otherwise); an unavailable one is disabled and says NOT_AVAILABLE_HELP on
// hover. An empty action connects nothing.
void set_button_colour(QPushButton* button, const QString& colour);
void set_button_colour(QPushButton* button, const QString& colour, const ButtonLook& look);
QPushButton* make_button(QWidget* parent, const QString& label, const QString& colour, bool available,
                         std::function<void()> action, const ButtonLook& look = {});

}  // namespace ui
