/*
 * Creates push buttons and applies the theme's style sheet for the chosen kind. make_button
 * colours through set_button_colour, which records the colour as a property along with the style,
 * so recolouring a button through it keeps the two in step.
 */
#include "ui/kit/buttons.h"

#include "ui/kit/tooltip.h"

#include <QPushButton>

namespace ui {

ButtonLook accent_look(const QString& hover, int width) {
    return ButtonLook{ButtonLook::Kind::Accent, hover, width};
}

void set_button_colour(QPushButton* button, const QString& colour) {
    // This applies the default main window look, so a button made with another look needs the
    // overload below to keep it when recoloured.
    set_button_colour(button, colour, ButtonLook{});
}

void set_button_colour(QPushButton* button, const QString& colour, const ButtonLook& look) {
    button->setProperty(BUTTON_COLOUR_PROPERTY, colour);
    switch (look.kind) {
        case ButtonLook::Kind::MainWindow:
            button->setStyleSheet(main_window_button_style(colour));
            break;
        case ButtonLook::Kind::Accent:
            button->setStyleSheet(accent_button_style(
                colour, look.hover.isEmpty() ? QString::fromLatin1(ACCENT_GREEN_HOVER) : look.hover));
            break;
        case ButtonLook::Kind::Dialog:
            button->setStyleSheet(dialog_button_style(colour));
            break;
    }
}

QPushButton* make_button(QWidget* parent, const QString& label, const QString& colour, bool available,
                         std::function<void()> action, const ButtonLook& look) {
    auto* button = new QPushButton(label, parent);
    set_button_colour(button, colour, look);
    if (look.width > 0) button->setFixedWidth(look.width);
    if (look.min_height > 0) button->setMinimumHeight(look.min_height);
    // Unavailability wins over the action, which is then never connected: enabling such a button
    // later doesn't make it do anything.
    if (!available) {
        button->setEnabled(false);
        bind_tooltip(button, QString::fromLatin1(NOT_AVAILABLE_HELP));
    } else if (action) {
        // The button is also the connection's context, and the lambda owns the action, so the
        // caller's copy need not outlive this call.
        QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    }
    return button;
}

}  // namespace ui
