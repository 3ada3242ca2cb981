#include "ui/kit/theme.h"

#include <QImage>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

// The fill of a button away from its text and rounded corners.
QColor fill_of(const QString& style, bool enabled) {
    QPushButton button(QStringLiteral("x"));
    button.setStyleSheet(style);
    button.setEnabled(enabled);
    button.resize(120, 40);
    const QImage image = button.grab().toImage();
    return image.pixelColor(10, image.height() / 2);
}

}  // namespace

// The main window's buttons keep their colour when disabled so that the
// sidebar reads the same before its windows exist; other windows grey them out.
TEST(ThemeTest, ButtonStylesDifferOnlyWhereMeant) {
    struct Case {
        const char* what;
        QString style;
        bool enabled;
        QColor expected;
    };
    const Case cases[] = {
        {"main window, enabled", ui::main_window_button_style(QStringLiteral("#554400")), true,
         QColor("#554400")},
        {"main window, disabled", ui::main_window_button_style(QStringLiteral("#554400")), false,
         QColor("#554400")},
        {"accent, enabled", ui::accent_button_style(), true, QColor(ui::ACCENT_GREEN)},
        {"accent, disabled", ui::accent_button_style(), false, QColor("#555555")},
        {"dialog, enabled", ui::dialog_button_style(QString::fromLatin1(ui::colours::CONFIRM_BUTTON)), true,
         QColor(ui::colours::CONFIRM_BUTTON)},
        {"dialog, disabled", ui::dialog_button_style(QString::fromLatin1(ui::colours::CONFIRM_BUTTON)), false,
         QColor("#555555")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fill_of(c.style, c.enabled).name(), c.expected.name()) << c.what;
    }
}
