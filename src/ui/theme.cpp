/*
 * Gives the whole application one style and palette, and builds a style sheet string and a font
 * that callers put on single widgets themselves; nothing is kept between calls.
 */
#include "ui/theme.h"

#include <QApplication>
#include <QPalette>
#include <QStyleFactory>

namespace ui {

void apply_dark_theme(QApplication& app) {
    // The style goes in before the palette, since switching styles can reset the application's
    // colours. The application takes ownership of the style object.
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
    // Without a colour group, setColor covers active, inactive and disabled widgets alike.
    palette.setColor(QPalette::Window, QColor(36, 36, 36));
    palette.setColor(QPalette::WindowText, Qt::white);
    palette.setColor(QPalette::Base, QColor(28, 28, 28));
    palette.setColor(QPalette::AlternateBase, QColor(44, 44, 44));
    palette.setColor(QPalette::Text, Qt::white);
    palette.setColor(QPalette::Button, QColor(48, 48, 48));
    palette.setColor(QPalette::ButtonText, Qt::white);
    palette.setColor(QPalette::Highlight, QColor(46, 160, 67));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    app.setPalette(palette);
}

QString accent_button_style(const QString& color, const QString& hover) {
    // Both colours are filled in by one arg call, so a percent sign inside the first is not taken
    // for a placeholder. The disabled rule stands last to win over hover at equal weight, and its
    // greys ignore the arguments.
    return QStringLiteral(
               "QPushButton { background-color: %1; color: white; border: none; border-radius: 6px;"
               " padding: 5px 12px; }"
               "QPushButton:hover { background-color: %2; }"
               "QPushButton:disabled { background-color: #555555; color: #aaaaaa; }")
        .arg(color, hover);
}

QFont banner_font(int point_size) {
    QFont font;
    font.setFamilies({QStringLiteral("Impact"), QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans"),
                      QStringLiteral("Liberation Sans")});
    font.setPointSize(point_size);
    font.setBold(true);
    // The hint matters only when none of the listed families is found.
    font.setStyleHint(QFont::SansSerif);
    return font;
}

}  // namespace ui
