#pragma once

#include "core/writer/canvas_branch.h"
#include "core/writer/live_writer_settings.h"
#include "core/writer/moving_ranges.h"
#include "core/writer/structure_map.h"
#include "core/writer/task_templates.h"
#include "core/writer/undo_snapshots.h"
#include "core/writer/writer_history.h"
#include "core/writer/writer_records.h"
#include "core/writer/writer_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/theme.h"
#include "ui/writer/writer_editor.h"
#include "ui/writer/writer_edits.h"
#include "ui/writer/writer_structure_mode.h"
#include "ui/writer/writer_task_runs.h"
#include "ui/writer/writer_undo.h"

#include <QPointer>
#include <QTextCharFormat>
#include <QTextCursor>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QKeyEvent;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace core {
class AppCore;
}
namespace orvex {
class SwarmBrain;
}

namespace ui {

class StructureOutlinePane;
class WriterDiffWindow;
class WriterFindBar;
class WriterRecordPanes;

inline constexpr int LIVE_WRITER_WIDTH = 950;
inline constexpr int LIVE_WRITER_HEIGHT = 700;
inline constexpr int LIVE_WRITER_SLOT_WIDTH = 300;
inline constexpr int LIVE_WRITER_MODEL_WIDTH = 180;
inline constexpr const char* OVERWRITE_COLOUR = colours::OVERWRITE_BUTTON;

// The editor over the body text of one cabinet entry. It keeps the entry's key
// and asks the AppCore for the hub, the cabinet and the prompter at each use
// (a settings save replaces the hub). Qt's own undo is off; undo and redo are
// the writer's own. Window thread only.
//
// The side panes plug in at the two slots: left_slot() and right_slot() are
// fixed 300 pixels wide with the text area between them, and shown only while
// a pane in them is (an empty slot takes no width); comments_slot() and
// research_slot() say which of them holds which pane (swapped by the
// `panes_swapped` setting). _install_panes() (in live_writer_panes.cpp) runs
// at the end of the constructor and fills them; set_action() hands a toolbar
// button its action and enables it.
class LiveWriterWindow : public OrvexWindow {
    Q_OBJECT

  public:
    // initial_content: the entry's text; none reads the cabinet's entry (empty
    // when there is none).
    LiveWriterWindow(QWidget* parent, core::AppCore& core, std::string file_key,
                     std::optional<std::string> initial_content = std::nullopt);
    ~LiveWriterWindow() override;

    // ---- what the window keeps ---------------------------------------------------

    const std::string& file_key() const { return key; }
    core::AppCore& app_core() { return core; }
    // The engine hub in use now.
    std::shared_ptr<orvex::SwarmBrain> brain() const;
    // `_source_content`, `original_body`: the entry and its body as opened.
    const std::string& source_content() const { return _source_content; }
    const std::string& original_body() const { return _original_body; }
    core::writer::LiveWriterSettings& settings() { return _lw_settings; }
    // `templates`: the task map, loaded at opening.
    core::writer::TaskMap& templates() { return _templates; }
    // Saves the task map (a damaged file is moved aside first); false on failure.
    bool save_templates();
    bool structure_flag() const { return _structure->flag(); }
    // Structure mode: the outline, the inline hints, the levels and the anchors.
    WriterStructureMode& structure() const { return *_structure; }

    // The editor: the text area, its tags and the markdown pass.
    WriterEditor& editor() const { return *_editor; }
    // True after any change of the text; the overwrite clears it.
    bool modified() const { return _editor->modified(); }
    void set_modified(bool value) { _editor->set_modified(value); }
    bool running() const { return _running; }
    void set_running(bool value) { _running = value; }
    const std::string& last_insert_index() const { return _editor->last_insert_index(); }

    // ---- the text area -----------------------------------------------------------

    QPlainTextEdit* txt = nullptr;
    QLabel* status_lbl = nullptr;
    QComboBox* model_var = nullptr;

    // `_set_status`: the line, painted at once.
    void _set_status(const std::string& message);
    // The editor's text and places, as WriterEditor gives them.
    std::string _get_selection() const { return _editor->selection(); }
    std::string text() const { return _editor->text(); }
    core::writer::TextIndex index_at(int qt_position) const { return _editor->index_at(qt_position); }
    int qt_position(const core::writer::TextIndex& index) const { return _editor->qt_position(index); }
    // The editor's tags, as WriterEditor keeps them.
    void tag_add(const std::string& tag, int qt_start, int qt_end) {
        _editor->tag_add(tag, qt_start, qt_end);
    }
    void tag_add(const std::string& tag, const core::writer::TextIndex& start,
                 const core::writer::TextIndex& end) {
        _editor->tag_add(tag, start, end);
    }
    void tag_remove(const std::string& tag) { _editor->tag_remove(tag); }
    std::vector<std::pair<int, int>> tag_ranges(const std::string& tag) const {
        return _editor->tag_ranges(tag);
    }

    // ---- handlers and toolbar ----------------------------------------------------

    // `_on_ctrl_wheel`: one zoom step (+1 for a positive delta, else -1).
    void _on_ctrl_wheel(int delta);
    void _toggle_wrap();
    void _update_wrap_button_label();
    void _open_appearance_dialog();
    void _show_edit_agents_dialog();
    // `_show_context_menu`: built anew and shown at the pointer.
    void _show_context_menu(const QPoint& global_pos);
    QMenu* build_context_menu();

    // ---- the seam of the panes, history and export --------------------------------

    enum class Action {
        Comments,           // "💬 Comments", Ctrl+Shift+C
        Research,           // "🔬 Research", Ctrl+Shift+R
        SwapPanes,          // "🔄 Swap panes"
        EditHistory,        // "📜 Edit history"
        ExportHistory,      // "📤 Export history…"
        ExportCopy,         // "💾 Export copy…"
        Undo,               // "↩ Undo"
        Redo,               // "↪ Redo"
        HighlightEntities,  // "🔍 Highlight entities…"
        Overwrite,          // "⚙️ Overwrite (backup)"
        EditsPane,          // "✏️ Edits pane", Ctrl+Shift+E
        MassEditor,         // "📋 Mass Editor"
    };
    // Gives the action's button (and key) its work and enables it.
    void set_action(Action action, std::function<void()> work);
    QPushButton* action_button(Action action) const;
    QWidget* left_slot() const { return left; }
    QWidget* right_slot() const { return right; }
    QWidget* comments_slot() const;
    QWidget* research_slot() const;

    // ---- closing --------------------------------------------------------------------

    // With unsaved changes: asks Discard or Cancel; true when the window may close.
    bool confirm_discard();

    QPushButton* find_button(const QString& label) const;
    QPushButton* wrap_button() const { return btn_wrap; }
    QPointer<QWidget> last_dialog;  // the dialog opened last

  protected:
    void on_close_request() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void _build_toolbar(QVBoxLayout* column);
    void _apply_appearance();
    // Shows the slot while one of its panes is not hidden, and hides it otherwise.
    void _fit_slot(QWidget* slot);
    void _run_action(Action action);
    // Fills the slots and wires the pane actions (live_writer_panes.cpp).
    void _install_panes();

    core::AppCore& core;
    std::string key;
    std::string _source_content;
    std::string _original_body;
    core::writer::LiveWriterSettings _lw_settings;
    core::writer::TaskMap _templates;
    bool templates_damaged = false;
    bool _running = false;
    WriterEditor* _editor = nullptr;
    std::map<Action, std::function<void()>> actions;
    std::map<Action, QPushButton*> action_buttons;
    QWidget* left = nullptr;
    QWidget* right = nullptr;
    QPushButton* btn_wrap = nullptr;

    // ---- records, panes, history and export (live_writer_panes.cpp) ----------------
  public:
    core::writer::WriterRecordBook& records() { return *_records; }
    WriterRecordPanes* record_panes() const { return _record_panes; }
    // File one critique or research result in its pane (producers call these on
    // the window thread).
    void _add_critique_feedback(const std::string& action, const std::string& snippet,
                                const core::writer::WriterPosition& start_index,
                                const core::writer::WriterPosition& end_index, const std::string& feedback);
    void _add_research_result(const std::string& action, const std::string& snippet,
                              const core::writer::WriterPosition& start_index,
                              const core::writer::WriterPosition& end_index, const std::string& result,
                              bool web_search = false);
    // "📜 Edit history": the text as opened against the text now.
    WriterDiffWindow* _show_edit_history();
    // "📤 Export history…": the lists to a file the user picks.
    void _export_history();
    // "💾 Export copy…": the body to the export file in the default data folder.
    void export_copy();
    // The save dialog of the history export: (title, proposed path) to the path
    // chosen, none when cancelled. Empty: the toolkit's dialog.
    std::function<std::optional<std::string>(const std::string&, const std::string&)> ask_export_path;

  private:
    void _highlight_note(core::writer::NoteKind kind, const core::writer::NoteRecord& record, bool show);

    std::shared_ptr<core::writer::WriterRecordBook> _records;
    WriterRecordPanes* _record_panes = nullptr;

    // ---- editing aids, AI runs, the Edits pane, write-back -------------------------
  public:
    // `_doc_structure`: the paragraphs of a word-processor entry as opened, with
    // offsets in original_body() (empty for other entries), read and changed by
    // structure mode. Levels assigned in the window change this list only.
    std::vector<orvex::DocStructureNode> _doc_structure;

    // A snapshot of the whole text before a change (WriterUndo), and the
    // structural anchors of a span (WriterStructureMode::anchors).
    void _push_undo() { _undo->push(); }
    core::writer::StructuralAnchors _get_structural_anchors(int qt_start, int qt_end) {
        return _structure->anchors(qt_start, qt_end);
    }
    core::writer::StructuralAnchors _get_structural_anchors(const core::writer::OffsetMap& map,
                                                            long long start, long long end) {
        return _structure->anchors(map, start, end);
    }

    // The context menu's entries take their work from these; an entry whose
    // hook is empty is shown disabled.
    std::function<void(const std::string& task)> run_task;  // one entry per task
    std::function<void()> run_canvas_node;                  // "Use canvas node (template)…"
    std::function<void(int level)> assign_structure_level;  // "Assign Structure Level", 0..5 or -1

    // Between the text row and the status line, full width; hidden while empty.
    QWidget* bottom_slot() const { return bottom; }
    // The window's column (toolbar, text row, bottom slot, status line).
    QVBoxLayout* window_column() const { return column; }

  private:
    void _install_aids();  // live_writer_aids.cpp
    void _install_runs();
    // What the parts that run tasks are given of the window.
    WriterPartHooks part_hooks();
    void _install_write_back();  // live_writer_write_back.cpp

    QWidget* bottom = nullptr;
    QVBoxLayout* column = nullptr;

    // ---- AI runs and the Edits pane ---------------------------------------------------
  public:
    // The Edits pane and its operations (WriterEdits).
    WriterEdits& edits() const { return *_edits; }
    EditsPane* edits_pane() const { return _edits->pane(); }
    bool edits_pane_visible() const { return _edits->visible(); }
    void _refresh_edits_pane() { _edits->refresh(); }
    // The AI task runs (WriterTaskRuns): the span a reply goes to, the
    // replacement, the pending span of a canvas branch run.
    WriterTaskRuns& task_runs() const { return *_runs; }
    using RunSpan = WriterRunSpan;
    RunSpan hold_span(int qt_start, int qt_end, std::string before, std::string action) {
        return _runs->hold_span(qt_start, qt_end, std::move(before), std::move(action));
    }
    void _replace_selection_with(const std::string& new_text, std::optional<RunSpan> span = std::nullopt) {
        _runs->replace_selection_with(new_text, std::move(span));
    }
    void set_pending_edit(int qt_start, int qt_end, std::string before, std::string action) {
        _runs->set_pending_edit(qt_start, qt_end, std::move(before), std::move(action));
    }
    bool has_pending_edit() const { return _runs->has_pending_edit(); }
    size_t runs_under_way() const { return _runs->runs_under_way(); }

  private:
    WriterEdits* _edits = nullptr;
    WriterTaskRuns* _runs = nullptr;

    // ---- Write-back and branch runs (live_writer_write_back.cpp) -----------------
  public:
    // "⚙️ Overwrite (backup)": the text over the linked source after a backup,
    // then the entry read back from it.
    void overwrite_with_backup();
    // "Use canvas node (template)…": a canvas branch run over the selection.
    void _run_canvas_node();
    // The span a branch run's output goes to: Qt positions (none when they could
    // not be read) and the selection's text, with the node's title as the action.
    struct BranchSpan {
        std::optional<int> start;
        std::optional<int> end;
        std::string text;
        std::string action;
    };
    // The branch run's end: its outputs applied to its own span.
    void _on_canvas_branch_done(const core::writer::BranchResult& result, const BranchSpan& span);
    // The last chosen use of a branch output: "edit", "comment" or "research".
    std::string _canvas_mode = "edit";

  private:
    void _apply_branch_output(const std::string& output, const BranchSpan& span);
    bool overwrite_confirmed = false;  // the question is asked once per window
    // ---- Editing aids and structure mode (live_writer_aids.cpp) -------------------------
  public:
    // The undo and redo stacks and the typing marker (WriterUndo).
    core::writer::UndoHistory& undo_history() { return _undo->history(); }
    // The typing rule's clock in seconds, handed to WriterUndo; empty: the wall clock.
    std::function<double()> aids_clock;

    // The find bar (Ctrl+F), at the end of the window's column; null when closed.
    void _show_find_bar();
    void _find_next();
    void _find_prev();
    void _find_close();
    void _set_find_status(const std::string& message);
    WriterFindBar* find_bar() const { return _find_bar; }

    // "🔍 Highlight entities…" over the saved networks.
    void _highlight_entities();
    std::vector<std::string> _entity_highlight_tags;
    QPointer<QWidget> network_picker;  // "Select network" while it is open

    // Structure mode's outline pane in the Comments slot.
    StructureOutlinePane* outline_pane() const { return _structure->outline_pane(); }

  private:
    void _find_step(bool forward);
    void _pick_network(const std::vector<support::json>& networks);
    void _highlight_network(const support::json& network);

    WriterUndo* _undo = nullptr;
    WriterFindBar* _find_bar = nullptr;
    WriterStructureMode* _structure = nullptr;
};

}  // namespace ui
