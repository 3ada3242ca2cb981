#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QLabel;
class QWidget;

namespace ui {

// The green colour theme of buttons and highlights on the dark appearance.
inline constexpr const char* ACCENT_GREEN = "#2FA572";
inline constexpr const char* ACCENT_GREEN_HOVER = "#106A43";

// The window chrome's colours on the dark appearance. The canvas draws its
// nodes and edges in colours of its own (node_canvas.cpp).
namespace colours {
inline constexpr const char* BACKDROP = "#111";           // canvas ground, the wizard's header band
inline constexpr const char* PANEL = "#2b2b2b";           // the sidebar, menus
inline constexpr const char* PANEL_SELECTED = "#3b3b3b";  // a menu's highlighted item
inline constexpr const char* STATUS_BAR = "#1a1a1a";
inline constexpr const char* SCROLL_HANDLE = "#555";
inline constexpr const char* SEPARATOR = "#444";
inline constexpr const char* NEUTRAL_BUTTON = "#333";
inline constexpr const char* NEUTRAL_BUTTON_HOVER = "#222";
inline constexpr const char* CONFIRM_BUTTON = "#006600";
inline constexpr const char* CONFIRM_BUTTON_HOVER = "#004D00";
inline constexpr const char* CANCEL_BUTTON = "#550000";
inline constexpr const char* TITLE_GREEN = "#00FF00";  // the wizard's title
inline constexpr const char* QUIET_TEXT = "grey";      // hints and status lines
inline constexpr const char* STATUS_TEXT = "#888";     // the status bar's server texts
inline constexpr const char* ERROR_TEXT = "#FF5555";
inline constexpr const char* WARNING_HEADING = "#FFDD88";
inline constexpr const char* MESSAGE_TEXT = "#DDDDDD";
inline constexpr const char* HOVER_HELP_FILL = "#333";
inline constexpr const char* HOVER_HELP_BORDER = "#666";
inline constexpr const char* HOVER_HELP_TEXT = "#eee";
}  // namespace colours

// The dark appearance: Fusion style with a dark palette and green highlights.
void apply_dark_theme(QApplication& app);

// A style sheet for a push button in the given colour (the green accent unless
// told otherwise), rounded, with a given hover colour; greyed out when disabled.
QString accent_button_style(const QString& color = ACCENT_GREEN, const QString& hover = ACCENT_GREEN_HOVER);

// The accent style with a lighter hover, for the buttons of a question window.
QString dialog_button_style(const QString& colour);

// The main window's compact buttons: a darker hover, and a disabled button
// keeps its colour (only its text dims) so that the sidebar's colours stay.
QString main_window_button_style(const QString& colour);

// A bold heading of the given point size.
QLabel* heading_label(QWidget* parent, const QString& text, int point_size = 14);

// A label's text colour.
QString text_colour_style(const QString& colour);

// A plain filled background for the widget the selector names ("QFrame#header").
QString background_style(const QString& selector, const QString& colour);

// The main window's sidebar: the rounded panel named "sidebar" with a thin scroll bar.
QString sidebar_style();

// Pop-up menus on the dark panels.
QString menu_style();

// The hover help: the frame named "hoverHelpFrame" and the label inside it.
QString hover_help_frame_style();
QString hover_help_label_style();

// The banner font: Impact where installed. Without it fontconfig's nearest
// match can be a symbol font, so sturdy sans families come next.
QFont banner_font(int point_size);

}  // namespace ui
