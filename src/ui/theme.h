#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;

namespace ui {

// The green colour theme of buttons and highlights on the dark appearance.
inline constexpr const char* ACCENT_GREEN = "#2FA572";
inline constexpr const char* ACCENT_GREEN_HOVER = "#106A43";

// The dark appearance: Fusion style with a dark palette and green highlights.
void apply_dark_theme(QApplication& app);

// A style sheet for a push button in the given colour (the green accent unless
// told otherwise), rounded, with a darker hover colour.
QString accent_button_style(const QString& color = ACCENT_GREEN, const QString& hover = ACCENT_GREEN_HOVER);

// The banner font: Impact where installed. Without it fontconfig's nearest
// match can be a symbol font, so sturdy sans families come next.
QFont banner_font(int point_size);

}  // namespace ui
