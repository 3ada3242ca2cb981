#pragma once

#include "core/writer/moving_ranges.h"
#include "core/writer/writer_text.h"

#include <QObject>
#include <QTextCharFormat>
#include <QTextCursor>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QColor;
class QKeyEvent;
class QPlainTextEdit;
class QPoint;
class QString;
class QTimer;
class QWidget;

namespace ui {

inline constexpr int LIVE_WRITER_CURSOR_WIDTH = 2;

// The text area's tags: moving ranges of the text drawn over it. The tags of
// many ranges (bold, italic, the entity and structure tags) are held as offset
// lists moved at each change of the text and drawn as formats of the blocks'
// layouts, block by block; the others are QTextCursors with a selection, drawn
// as extra selections. Either way a range follows the edits around it.
inline constexpr const char* TAG_BOLD = "bold";
inline constexpr const char* TAG_ITALIC = "italic";
inline constexpr const char* TAG_FIND_HIGHLIGHT = "find_highlight";
inline constexpr const char* TAG_RECENT_EDIT = "recent_edit";
inline constexpr const char* TAG_CRITIQUE_HIGHLIGHT = "critique_highlight";
inline constexpr const char* TAG_RESEARCH_HIGHLIGHT = "research_highlight";
inline constexpr const char* TAG_EDIT_REMOVE_PREVIEW = "edit_remove_preview";
inline constexpr const char* TAG_EDIT_ADD_PREVIEW = "edit_add_preview";

// The UTF-16 units of a text, as core/writer's text functions take them.
std::u16string_view units_of(const QString& text);

// The Live Writer's text area with its tags and the markdown pass: the text
// (converted between code-point offsets, "line.col" indices and Qt positions
// by core/writer/writer_text.h), the tags that follow the edits, whether the
// document changed, and the keys, the wheel and the focus of the area. The
// other parts of the writer edit the text through it. Window thread only.
class WriterEditor : public QObject {
  public:
    // Makes the text area, a child of `parent`, empty until open().
    explicit WriterEditor(QWidget* parent);
    ~WriterEditor() override;

    QPlainTextEdit* area() const { return txt; }
    // Shows the text with the cursor at its start and starts following the changes.
    void open(const std::string& text);
    // The whole text replaced as a reading of the document, no change of it.
    void reload(const std::string& text);
    void set_cursor_colour(const QColor& colour);

    // ---- the document's state ------------------------------------------------------

    // True after any change of the text; the overwrite clears it.
    bool modified() const { return _modified; }
    void set_modified(bool value) { _modified = value; }
    // A change of the text since the last key release (a key release that
    // follows one counts as the user's edit).
    bool text_changed() const { return _text_changed; }
    void set_text_changed(bool value) { _text_changed = value; }
    // While loading, changes of the text are no edits of the document and
    // the block tags move as cursors do.
    bool loading() const { return _loading; }
    void set_loading(bool value) { _loading = value; }
    // Where the cursor goes when the focus comes back from another window: the
    // end of the last selection or inserted text, or the cursor's place when
    // the focus went to another window, whichever came last.
    const std::string& last_insert_index() const { return _last_insert_index; }
    void remember_insert(int qt_position);

    // ---- the text ------------------------------------------------------------------

    // The selected text trimmed; empty without a selection.
    std::string selection() const;
    // The whole text, line feeds between lines.
    std::string text() const;
    // The same, read from the document only between the first `head` and the
    // last `tail` units, which are those of `before`.
    std::string text_from(const std::string& before, long long head, long long tail) const;
    // The whole text without blanks and line ends at both ends.
    std::string body() const;
    // "line.col" of a Qt position and back (clamped to the text).
    core::writer::TextIndex index_at(int qt_position) const;
    int qt_position(const core::writer::TextIndex& index) const;
    // Edits made inside one edit block reach the editor as a single change
    // over their whole stretch, which would take the tags off the text between
    // them. A caller making several edits in one block reports each of them
    // (Qt positions, as the change signal gives them) between these calls.
    void begin_block_edits();
    void block_edited(int at, int removed, int added);
    void end_block_edits();

    // ---- tags ----------------------------------------------------------------------

    // Add a range (Qt positions or indices), remove a tag from the whole
    // text, list a tag's ranges as Qt positions (empty ranges left out).
    void tag_add(const std::string& tag, int qt_start, int qt_end);
    void tag_add(const std::string& tag, const core::writer::TextIndex& start,
                 const core::writer::TextIndex& end);
    void tag_remove(const std::string& tag);
    std::vector<std::pair<int, int>> tag_ranges(const std::string& tag) const;
    // A tag of another part's making, its format drawn at once.
    void tag_configure(const std::string& tag, const QTextCharFormat& format);
    // A tag's format, drawn when its ranges are next set.
    void set_tag_format(const std::string& tag, const QTextCharFormat& format);
    // Sets a tag on many ranges of Qt positions at once (one redraw).
    void tag_add_ranges(const std::string& tag, const std::vector<std::pair<long long, long long>>& ranges);
    // A block tag's ranges (Qt positions, held to the text) replaced; only the
    // blocks where they changed are formatted again.
    void set_block_ranges(const std::string& tag, const std::vector<std::pair<long long, long long>>& ranges);
    // Every tag's ranges (anchor and position for a cursor, start and end for a
    // block tag), and the same put back over the same text.
    using SavedTags = std::map<std::string, std::vector<std::pair<int, int>>>;
    SavedTags saved_tag_ranges() const;
    void restore_tag_ranges(const SavedTags& saved);
    // The whole text is new: every tag's ranges are gone with it.
    void drop_tag_ranges();
    // The markdown pass: bold and italic of the whole text.
    void apply_markdown();

    // ---- what the area's events do ---------------------------------------------------

    // Ctrl+Z, and Ctrl+Y or Ctrl+Shift+Z.
    std::function<void()> on_undo;
    std::function<void()> on_redo;
    // Before any other key takes effect.
    std::function<void(QKeyEvent*)> before_key_press;
    // Ctrl and the wheel: +1 for a positive delta, else -1.
    std::function<void(int delta)> on_zoom;
    std::function<void(const QPoint& global_pos)> on_context_menu;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    struct Tag {
        QTextCharFormat format;
        std::vector<QTextCursor> ranges;   // a tag drawn as extra selections
        core::writer::MovingRanges spans;  // a tag drawn in the blocks' layouts
    };
    // Bold, italic, the entity and the structure tags.
    static bool drawn_in_blocks(const std::string& tag);
    Tag& tag_named(const std::string& tag);
    void add_block_ranges(const std::string& tag, const std::vector<std::pair<long long, long long>>& ranges);
    // The ranges join the tag; a cursor tag's are drawn at the next redraw.
    void add_tag_ranges(const std::string& tag, const std::vector<std::pair<long long, long long>>& ranges);
    // The layout formats of every block that one of the spans meets (or holds,
    // for an empty span), from the block tags in drawing order.
    void format_blocks(const core::writer::TextRanges& spans);
    // A change of the text: the block tags move, the blocks it touched are formatted again.
    void move_block_tags(int at, int removed, int added);
    void redraw_tags();
    void keep_tags_off_text_typed_at_their_end(int at, int added);
    // After a key release that changed the text.
    void mark_modified();
    void on_focus();

    QPlainTextEdit* txt = nullptr;
    QTimer* markdown_timer = nullptr;
    bool _modified = false;
    bool _text_changed = false;
    bool _loading = true;
    std::string _last_insert_index = "1.0";
    std::map<std::string, Tag> tags;
    std::vector<std::string> tag_order;  // drawing order: later tags paint over earlier ones
    bool in_contents_change = false;     // the toolkit lays out the changed blocks itself
    int block_edits = 0;                 // the block tags are moved by the editing caller
};

}  // namespace ui
