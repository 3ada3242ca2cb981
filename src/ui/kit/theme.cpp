/*
 * Gives the windows their look in three ways: a palette for the whole application, style sheet
 * strings that the caller sets on a widget, and labels, lines and fonts built ready for use. The
 * style functions only fill colours and sizes into templates and touch no widget. Labels can be
 * coloured by style sheet (make_label) or by palette (palette_label), the second sparing a parse
 * for each widget. Nothing is remembered between calls, and a widget made here belongs to the
 * parent passed in.
 */
#include "ui/kit/theme.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFrame>
#include <QLabel>
#include <QPalette>
#include <QStyleFactory>

namespace ui {

// Fusion draws its controls from the palette, which native styles may partly ignore, so the
// colours below depend on it. Each setColor without a group covers active, inactive and disabled
// widgets alike. The application takes ownership of the style.
void apply_dark_theme(QApplication& app) {
    app.setStyle(QStyleFactory::create("Fusion"));
    QPalette palette;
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
    return QStringLiteral(
               "QPushButton { background-color: %1; color: white; border: none; border-radius: 6px;"
               " padding: 5px 12px; }"
               "QPushButton:hover { background-color: %2; }"
               "QPushButton:disabled { background-color: #555555; color: #aaaaaa; }")
        .arg(color, hover);
}

// lighter(150) multiplies the colour's HSV value by 1.5, so "#550000" gets the hover "#7f0000".
// Black has the value 0 and stays black, leaving no visible hover.
QString dialog_button_style(const QString& colour) {
    return accent_button_style(colour, QColor(colour).lighter(150).name());
}

// darker(140) divides the HSV value by 1.4: "#333333" gets the hover "#242424". The template uses
// %1 twice, which is how the disabled button keeps its colour.
QString main_window_button_style(const QString& colour) {
    const QString hover = QColor(colour).darker(140).name();
    return QStringLiteral(
               "QPushButton { background-color: %1; color: white; border: none; border-radius: 6px;"
               " padding: 2px 6px; }"
               "QPushButton:hover { background-color: %2; }"
               "QPushButton:disabled { background-color: %1; color: #7a7a7a; }")
        .arg(colour, hover);
}

QLabel* make_label(QWidget* parent, const QString& text, const LabelLook& look) {
    auto* label = new QLabel(text, parent);
    // Without this QLabel guesses the format, and text that looks like HTML would be rendered as
    // markup.
    if (look.plain) label->setTextFormat(Qt::PlainText);
    // A named family starts a new font, where -1 stands for Qt's default size or weight, so
    // nothing is inherited. Otherwise the label's own font is copied and only the requested parts
    // change: bold alone keeps the inherited family and size.
    if (!look.family.isEmpty()) {
        label->setFont(QFont(look.family, look.point_size > 0 ? look.point_size : -1,
                             look.bold ? int(QFont::Bold) : -1));
    } else if (look.bold || look.point_size > 0) {
        QFont font = label->font();
        if (look.bold) font.setBold(true);
        if (look.point_size > 0) font.setPointSize(look.point_size);
        label->setFont(font);
    }
    if (look.wrap) label->setWordWrap(true);
    if (!look.colour.isEmpty()) label->setStyleSheet(text_colour_style(look.colour));
    return label;
}

QLabel* heading_label(QWidget* parent, const QString& text, int point_size) {
    return make_label(parent, text, {.bold = true, .point_size = point_size});
}

QString text_colour_style(const QString& colour) {
    return QStringLiteral("color: %1;").arg(colour);
}

// The selector confines the fill to the widgets it matches; a bare declaration would also reach
// their children.
QString background_style(const QString& selector, const QString& colour) {
    return QStringLiteral("%1 { background-color: %2; }").arg(selector, colour);
}

// The rules match by object name, so the panel, scroll area and content widget must be named
// "sidebar", "sidebar_scroll" and "sidebar_content". The inner two are transparent to let the
// rounded panel show through.
QString sidebar_style() {
    return QStringLiteral(
               "QFrame#sidebar { background-color: %1; border-radius: 8px; }"
               "QScrollArea#sidebar_scroll, QWidget#sidebar_content { background: transparent; }"
               "QScrollBar:vertical { background: %1; width: 8px; margin: 0; }"
               "QScrollBar::handle:vertical { background: %2; border-radius: 4px; min-height: 30px; }"
               "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
               "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
        .arg(QLatin1String(colours::PANEL), QLatin1String(colours::SCROLL_HANDLE));
}

QString report_table_style() {
    return QStringLiteral(
        "QTableWidget { background-color: #2b2b2b; color: white; gridline-color: #3b3b3b;"
        " selection-background-color: #1f6aa5; selection-color: white; }"
        "QHeaderView::section { background-color: #565b5e; color: white; font-weight: bold; border: none;"
        " padding: 2px; }");
}

// Each arg() replaces every occurrence of the lowest marker left, so the order of the two calls
// matters: (10, 24) puts 10pt in both the items and the headings, then 24px in the row height.
QString model_tree_style(int font_points, int row_height) {
    return QStringLiteral(
               "QTreeWidget { background: #2b2b2b; color: #e0e0e0; border: none; font-family: Arial;"
               " font-size: %1pt; }"
               "QTreeWidget::item { height: %2px; }"
               "QTreeWidget::item:selected { background: #005588; }"
               "QHeaderView::section { background: #444; color: #e0e0e0; font-weight: bold; border: none;"
               " font-family: Arial; font-size: %1pt; }")
        .arg(font_points)
        .arg(row_height);
}

QString output_text_style() {
    return QStringLiteral("QPlainTextEdit { background-color: #1d1e1e; color: #DCE4EE; }");
}

QString menu_style() {
    return QStringLiteral(
               "QMenu { background-color: %1; color: white; }"
               "QMenu::item:selected { background-color: %2; }")
        .arg(QLatin1String(colours::PANEL), QLatin1String(colours::PANEL_SELECTED));
}

QString hover_help_frame_style() {
    return QStringLiteral(
               "#hoverHelpFrame { background-color: %1; border: 1px solid %2; border-radius: 4px; }")
        .arg(QLatin1String(colours::HOVER_HELP_FILL), QLatin1String(colours::HOVER_HELP_BORDER));
}

// No ground or border of its own, so that only the surrounding frame draws the box.
QString hover_help_label_style() {
    return QStringLiteral("color: %1; background: transparent; border: none;")
        .arg(QLatin1String(colours::HOVER_HELP_TEXT));
}

QFont banner_font(int point_size) {
    QFont font;
    font.setFamilies({QStringLiteral("Impact"), QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans"),
                      QStringLiteral("Liberation Sans")});
    font.setPointSize(point_size);
    font.setBold(true);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

// Starts from the widget's current palette, so a text colour set before is kept. A child widget
// does not paint its Window colour by itself; without the auto fill the parent would show through.
void set_ground(QWidget* widget, const char* colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::Window, QColor(QString::fromLatin1(colour)));
    widget->setPalette(palette);
    widget->setAutoFillBackground(true);
}

void set_text_colour(QWidget* widget, const char* colour) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, QColor(QString::fromLatin1(colour)));
    palette.setColor(QPalette::Text, QColor(QString::fromLatin1(colour)));
    widget->setPalette(palette);
}

// Sets the weight either way: with bold false an inherited bold is switched off, whereas
// make_label leaves it as it is.
QLabel* palette_label(QWidget* parent, const QString& text, const char* colour, bool bold) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    QFont font = label->font();
    font.setBold(bold);
    label->setFont(font);
    set_text_colour(label, colour);
    return label;
}

QFrame* separator_line(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFixedHeight(2);
    line->setStyleSheet(QStringLiteral("background-color: %1;").arg(QLatin1String(colours::SEPARATOR)));
    return line;
}

QFont sans_font(int point_size) {
    QFont font(QStringLiteral("Arial"), point_size);
    font.setStyleHint(QFont::SansSerif);
    return font;
}

QFont heading_font(int point_size) {
    QFont font = sans_font(point_size);
    font.setBold(true);
    return font;
}

// Asks the system for its font instead of naming a family; a size of 0 or less leaves the system's
// size.
QFont code_font(int point_size) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    if (point_size > 0) font.setPointSize(point_size);
    return font;
}

// The style hint matters only when the family is missing: it steers Qt's substitute towards a
// fixed-width font, so that columns still line up.
QFont fixed_font(const QString& family, int point_size) {
    QFont font(family);
    font.setStyleHint(QFont::Monospace);
    if (point_size > 0) font.setPointSize(point_size);
    return font;
}

}  // namespace ui
