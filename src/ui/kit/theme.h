#pragma once

#include <QColor>
#include <QFont>
#include <QString>

class QApplication;
class QFrame;
class QLabel;
class QWidget;

namespace ui {

// The green colour theme of buttons and highlights on the dark appearance.
inline constexpr const char* ACCENT_GREEN = "#2FA572";
inline constexpr const char* ACCENT_GREEN_HOVER = "#106A43";

// The windows' colours on the dark appearance, named by their role. Every
// colour a window shows comes from here (the canvas's from canvas_colours
// below); a colour that a widget-free model hands to a window is in
// core/base/colours.h.
namespace colours {
// ---- grounds and panels
inline constexpr const char* BACKDROP = "#111";           // canvas ground, the wizard's header band
inline constexpr const char* PANEL_DARK = "#222";         // headers, the Job Monitor's runs column
inline constexpr const char* PANEL = "#2b2b2b";           // the sidebar, menus, the Job Monitor's node column
inline constexpr const char* PANEL_LIGHT = "#333";        // a row of a list, the Job Monitor's output column
inline constexpr const char* PANEL_SELECTED = "#3b3b3b";  // a menu's highlighted item
inline constexpr const char* STATUS_BAR = "#1a1a1a";
inline constexpr const char* SCROLL_HANDLE = "#555";
inline constexpr const char* SEPARATOR = "#444";
inline constexpr const char* TEXT_SELECTION = "#555";    // the prompt editor's selection
inline constexpr const char* REVIEW_HEADER = "#331100";  // the review window's header band

// ---- buttons
inline constexpr const char* NEUTRAL_BUTTON = "#333";
inline constexpr const char* NEUTRAL_BUTTON_HOVER = "#222";
inline constexpr const char* PLAIN_BUTTON = "#333333";  // the sidebar's "Estimate Cost" and "Refresh Models"
inline constexpr const char* TOOL_BUTTON = "#444";      // tool rows, an inactive tab
inline constexpr const char* MUTED_BUTTON = "#555";  // a secondary choice ("Refine", "Local / Offline Only")
inline constexpr const char* CONFIRM_BUTTON = "#006600";
inline constexpr const char* CONFIRM_BUTTON_HOVER = "#004D00";
inline constexpr const char* APPROVE_BUTTON_HOVER = "#004400";  // the review window's Approve
inline constexpr const char* CANCEL_BUTTON = "#550000";
inline constexpr const char* DANGER_BUTTON = "#880000";   // Stop, Delete; the hover is CANCEL_BUTTON
inline constexpr const char* EXECUTE_BUTTON = "#8B0000";  // EXECUTE PLAN, the cabinet's Delete
inline constexpr const char* ACTIVE_BUTTON = "#1F6AA5";   // "Apply to graph", the active tab
inline constexpr const char* ACTIVE_BUTTON_HOVER = "#144870";
inline constexpr const char* GOOGLE_BUTTON = "#4285F4";
inline constexpr const char* GOOGLE_BUTTON_HOVER = "#3367D6";
inline constexpr const char* GOOGLE_IMPORT_BUTTON = "#2E7D32";
inline constexpr const char* PERSONA_BUTTON = "#554400";  // "Analyze"
inline constexpr const char* AI_BUTTON = "#550055";       // "Live Writer", "Auto-Improve", "Regex"
inline constexpr const char* TABLE_BUTTON = "#335522";
inline constexpr const char* NETWORK_BUTTON = "#004466";
inline constexpr const char* MONITOR_BUTTON = "#004444";
inline constexpr const char* SWARM_BUTTON = "#224466";
inline constexpr const char* REVIEW_BUTTON = "#AA5500";  // "Add Review Step", the console's activity
inline constexpr const char* FILE_BUTTON = "#004488";    // "Create File", "Detect"
inline constexpr const char* FILE_BUTTON_ACTIVE = "#0077AA";
inline constexpr const char* CLEAN_BUTTON = "#005500";
inline constexpr const char* CLEANED_BUTTON = "#00AA00";
inline constexpr const char* VALIDATE_BUTTON = "#006688";
inline constexpr const char* CLEAR_CANCELLED_BUTTON = "#663300";
inline constexpr const char* NODE_CANCEL_BUTTON = "#660000";
inline constexpr const char* TITLE_GREEN = "#00FF00";  // the wizard's title

// ---- texts
inline constexpr const char* PLAIN_TEXT = "white";
inline constexpr const char* MUTED_TEXT = "#AAA";   // section headings, detail lines
inline constexpr const char* QUIET_TEXT = "grey";   // hints and status lines
inline constexpr const char* STATUS_TEXT = "#888";  // the status bar's server texts, resting status lines
inline constexpr const char* OK_GREEN = "#00FF00";  // the green section headings, a selection's border
inline constexpr const char* HEADING_CYAN = "#00FFFF";
inline constexpr const char* HEADING_GOLD = "#FFD700";
inline constexpr const char* INFO_HEADING = "#4da6ff";
inline constexpr const char* WARNING_TEXT = "orange";
inline constexpr const char* ERROR_TEXT = "#FF5555";
inline constexpr const char* SOFT_ERROR_TEXT = "#ff6666";  // a script's or a tool's error line
inline constexpr const char* RESULT_TEXT = "#00cc88";      // a script's or a tool's result line
inline constexpr const char* WARNING_HEADING = "#FFDD88";
inline constexpr const char* MESSAGE_TEXT = "#DDDDDD";
inline constexpr const char* RECODE_ORANGE = "#FFAA00";
inline constexpr const char* RECODE_GREEN = "#00AA00";
inline constexpr const char* MISSING_TEXT = "#FF9999";  // a source that no longer exists
inline constexpr const char* SOURCE_BLOCK_TEXT = "#AAAAFF";

// ---- the hover help
inline constexpr const char* HOVER_HELP_FILL = "#333";
inline constexpr const char* HOVER_HELP_BORDER = "#666";
inline constexpr const char* HOVER_HELP_TEXT = "#eee";

// ---- the file cabinet's cards
inline constexpr const char* CARD_FILL = "#333333";
inline constexpr const char* CARD_BORDER = "#444";
inline constexpr const char* CARD_SELECTED_FILL = "#2B2B2B";
inline constexpr const char* CARD_SELECTED_BORDER = "#00FF00";
inline constexpr const char* FOLDER_FILL = "#2F2F25";
inline constexpr const char* FOLDER_BORDER = "#888800";
inline constexpr const char* CABINET_STATS = "#4CE04C";

// ---- the worker window's blocks
inline constexpr const char* MANAGER_FILL = "#2A002A";
inline constexpr const char* MANAGER_BORDER = "#6A0DAD";
inline constexpr const char* SOURCE_BLOCK_FILL = "#222255";
inline constexpr const char* MISSING_FILL = "#550000";

// ---- the Job Monitor's output text
inline constexpr const char* OUTPUT_H1 = "#FF5555";
inline constexpr const char* OUTPUT_H2 = "#FF9955";
inline constexpr const char* OUTPUT_BOLD = "#FFD700";
inline constexpr const char* OUTPUT_ITALIC = "#00FFFF";
inline constexpr const char* OUTPUT_CODE_FILL = "#444";
inline constexpr const char* OUTPUT_CODE_TEXT = "#FFF";
inline constexpr const char* INPUT_HIGHLIGHT_FILL = "#222244";
inline constexpr const char* INPUT_HIGHLIGHT_TEXT = "#AAAAFF";
inline constexpr const char* ROW_ISSUE_FILL = "#552222";

// ---- the Live Writer
inline constexpr const char* WRITER_CURSOR = "#FFD700";     // the drawn cursor before the settings apply
inline constexpr const char* OVERWRITE_BUTTON = "#660000";  // "Overwrite"
inline constexpr const char* SWATCH_BORDER = "#666";        // the appearance dialog's colour samples
inline constexpr const char* FIND_HIGHLIGHT = "#5a5a00";
inline constexpr const char* RECENT_EDIT = "#2a3328";
inline constexpr const char* CRITIQUE_TAG = "#3a3a1a";
inline constexpr const char* RESEARCH_TAG = "#1a2a3a";
inline constexpr const char* EDIT_REMOVED_PREVIEW = "#ff7777";
inline constexpr const char* EDIT_ADDED_PREVIEW = "#77ff77";
inline constexpr const char* DIFF_HEADER = "#8fa3b8";
inline constexpr const char* DIFF_ADDED_TEXT = "#7CFC7C";
inline constexpr const char* DIFF_ADDED_GROUND = "#0f3d17";
inline constexpr const char* DIFF_REMOVED_TEXT = "#ff7b7b";
inline constexpr const char* DIFF_REMOVED_GROUND = "#4a1010";
inline constexpr const char* NOTE_PANE_GROUND = "#1e1e1e";
inline constexpr const char* NOTE_CARD_GROUND = "#2a2a2a";
inline constexpr const char* NOTE_ARCHIVED_GROUND = "#232323";
inline constexpr const char* NOTE_HEADER_TEXT = "#aaaaaa";
inline constexpr const char* NOTE_SNIPPET_TEXT = "#d8d8b0";
inline constexpr const char* NOTE_DIM_TEXT = "#888888";
inline constexpr const char* NOTE_ARCHIVED_TEXT = "#777777";

// ---- the Entity Network window
inline constexpr const char* NETWORK_PANEL = "#252530";   // the properties panel
inline constexpr const char* NETWORK_GROUND = "#1a1a2e";  // behind the graph and the timeline strip
inline constexpr const char* NAME_BLINK = "#550000";      // the Name entry's flash

// the Edits pane
inline constexpr const char* EDITS_PANE_GROUND = "#1b1b1b";
inline constexpr const char* EDITS_DRAG_BAR = "#3c3c3c";
inline constexpr const char* EDIT_CARD_GROUND = "#2a2a2a";
inline constexpr const char* EDIT_BEFORE_LABEL = "#ff7777";
inline constexpr const char* EDIT_AFTER_LABEL = "#77dd77";
inline constexpr const char* EDIT_BOX_TEXT = "#1a1a1a";
inline constexpr const char* EDIT_BEFORE_GROUND = "#ffe3e3";    // light red
inline constexpr const char* EDIT_AFTER_GROUND = "#e3ffe3";     // light green
inline constexpr const char* EDIT_BEFORE_MARK = "#ffb3b3";      // a changed word in the before box
inline constexpr const char* EDIT_AFTER_MARK = "#a8f0a8";       // a changed word in the after box
inline constexpr const char* EDIT_KEPT_PREVIEW = "#9be79b";     // a box whose text a preview keeps
inline constexpr const char* EDIT_DROPPED_PREVIEW = "#f19a9a";  // a box whose text a preview drops
}  // namespace colours

// The node canvas's colours.
namespace canvas_colours {
// A worker's card by its status (a manager's where it has one of its own).
inline constexpr const char* IDLE = "#1e1e1e";
inline constexpr const char* MANAGER_IDLE = "#6A0DAD";
inline constexpr const char* WORKING = "#555500";
inline constexpr const char* MANAGER_WORKING = "#9933FF";
inline constexpr const char* CACHING = "#005577";
inline constexpr const char* DONE = "#003300";
inline constexpr const char* MANAGER_DONE = "#4B0082";
inline constexpr const char* FAILED = "#AA0000";
inline constexpr const char* CANCELLED = "#444444";
inline constexpr const char* WAITING = "#FF8800";
inline constexpr const char* REVIEW = "#AA5500";
inline constexpr const char* FILE_NODE = "#004488";
inline constexpr const char* OUTLINE = "#333";
inline constexpr const char* OUTLINE_SELECTED = "#FFF";
// The role line and the badge.
inline constexpr const char* ROLE_CACHING = "#00FFFF";
inline constexpr const char* ROLE_CANCELLED = "#AAAAAA";
inline constexpr const char* ROLE_MANAGER = "#FFD700";
inline constexpr const char* ROLE_WORKER = "#00FF00";
inline constexpr const char* BADGE_WORKING = "#00FF00";
inline constexpr const char* BADGE_CACHING = "#00FFFF";
inline constexpr const char* BADGE_CANCELLED = "#FF5555";
// An edge by its source's status.
inline constexpr const char* EDGE = "#555";
inline constexpr const char* EDGE_LOOP = "#FF8800";
inline constexpr const char* EDGE_FAILED = "#FF0000";
inline constexpr const char* EDGE_CACHING = "#00AAFF";
inline constexpr const char* EDGE_ACTIVE = "#00FF00";
inline constexpr const char* EDGE_WAITING = "#FF8800";
// The pieces of a card.
inline constexpr const char* PANEL_FILL = "#222";
inline constexpr const char* PANEL_OUTLINE = "#555";
inline constexpr const char* OVAL_FILL = "#005599";
inline constexpr const char* SOURCE_PORT = "#00CCFF";
inline constexpr const char* PORT_OUTLINE = "#00FF00";
inline constexpr const char* OUT_PORT = "#888";
inline constexpr const char* TEXT = "white";
}  // namespace canvas_colours

// The Entity Network's graph view: its canvas, nodes, labels and timeline strip.
namespace network_view_colours {
inline constexpr const char* GROUND = "#1a1a2e";  // the graph canvas and the timeline strip
inline constexpr const char* EDGE = "#444";
inline constexpr const char* NODE_OUTLINE = "#fff";
inline constexpr const char* UNTYPED_NODE = "#888";  // a type without a colour
inline constexpr const char* LABEL = "#ccc";
inline constexpr const char* STRIP_LINE = "#555";
inline constexpr const char* STRIP_DOT = "#4A90D9";
inline constexpr const char* STRIP_DOT_OUTLINE = "#888";
inline constexpr const char* STRIP_LABEL = "#aaa";
}  // namespace network_view_colours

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

// How a label made by make_label looks; the defaults leave the widget's own.
struct LabelLook {
    QString colour = {};  // the text colour (text_colour_style); empty: the palette's
    bool bold = false;
    int point_size = 0;   // 0: the inherited size
    QString family = {};  // a font of this family and size instead of the inherited one ("Arial")
    bool plain = false;   // shown as plain text: outside text (names, replies) is never markup
    bool wrap = false;    // word wrap
};

// The one label maker of the windows.
QLabel* make_label(QWidget* parent, const QString& text, const LabelLook& look = {});

// A bold heading of the given point size.
QLabel* heading_label(QWidget* parent, const QString& text, int point_size = 14);

// A label's text colour.
QString text_colour_style(const QString& colour);

// A plain filled background for the widget the selector names ("QFrame#header").
QString background_style(const QString& selector, const QString& colour);

// The main window's sidebar: the rounded panel named "sidebar" with a thin scroll bar.
QString sidebar_style();

// The report viewer's table: dark cells, a blue selection, grey headings.
QString report_table_style();

// The model list's tree at the given font size and row height.
QString model_tree_style(int font_points, int row_height);

// The Job Monitor's output text.
QString output_text_style();

// Pop-up menus on the dark panels.
QString menu_style();

// The hover help: the frame named "hoverHelpFrame" and the label inside it.
QString hover_help_frame_style();
QString hover_help_label_style();

// ---- palettes, for widgets made by the hundred where a style sheet would cost
// a parse each (cards, panes that rebuild often)

// The widget's filled ground in the colour.
void set_ground(QWidget* widget, const char* colour);
// The widget's text colour (its window text and its text).
void set_text_colour(QWidget* widget, const char* colour);
// A plain-text label in the colour, bold when asked, coloured by its palette.
QLabel* palette_label(QWidget* parent, const QString& text, const char* colour, bool bold);

// The 2-pixel line in the separator colour between two parts of a column.
QFrame* separator_line(QWidget* parent);

// ---- fonts, by role

// Text a program reads or writes (code, JSON, logs, raw lines, diffs): the
// system's fixed-width font, at the size given (0: the system's size).
QFont code_font(int point_size = 0);

// A fixed-width font of the named family (a window's own look, or the user's
// choice), falling back to the nearest fixed-width font where the family is
// missing; at the size given (0: the default size).
QFont fixed_font(const QString& family, int point_size = 0);

// The program's own words (labels, notes, status lines): Arial, or the
// nearest sans family where it is missing, at the size given.
QFont sans_font(int point_size);

// A heading: the sans font in bold.
QFont heading_font(int point_size);

// The banner font: Impact where installed. Without it fontconfig's nearest
// match can be a symbol font, so sturdy sans families come next.
QFont banner_font(int point_size);

}  // namespace ui
