#include "ui/kit/buttons.h"

#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"

#include <QPushButton>

namespace ui {

void set_button_colour(QPushButton* button, const QString& colour) {
    button->setProperty(BUTTON_COLOUR_PROPERTY, colour);
    button->setStyleSheet(main_window_button_style(colour));
}

QPushButton* make_button(QWidget* parent, const QString& label, const QString& colour, bool available,
                         std::function<void()> action) {
    auto* button = new QPushButton(label, parent);
    set_button_colour(button, colour);
    if (available) {
        QObject::connect(button, &QPushButton::clicked, button, [action = std::move(action)] { action(); });
    } else {
        button->setEnabled(false);
        bind_tooltip(button, QString::fromLatin1(NOT_AVAILABLE_HELP));
    }
    return button;
}

}  // namespace ui
