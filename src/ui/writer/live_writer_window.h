#pragma once

#include "core/writer/live_writer_settings.h"
#include "core/writer/task_templates.h"
#include "core/writer/writer_history.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/theme.h"
#include "ui/writer/writer_editor.h"
#include "ui/writer/writer_edits.h"
#include "ui/writer/writer_exports.h"
#include "ui/writer/writer_find.h"
#include "ui/writer/writer_part_hooks.h"
#include "ui/writer/writer_structure_mode.h"
#include "ui/writer/writer_task_runs.h"
#include "ui/writer/writer_undo.h"

#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class QComboBox;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace core {
class AppCore;
}

namespace ui {

class WriterBranchRuns;
class WriterEntityHighlight;
class WriterRecordPanes;
class WriterWriteBack;

inline constexpr int LIVE_WRITER_WIDTH = 950;
inline constexpr int LIVE_WRITER_HEIGHT = 700;
inline constexpr int LIVE_WRITER_SLOT_WIDTH = 300;
inline constexpr int LIVE_WRITER_MODEL_WIDTH = 180;
inline constexpr const char* OVERWRITE_COLOUR = colours::OVERWRITE_BUTTON;

// The Live Writer: the editor over the body text of one cabinet entry. It
// keeps the entry's key and asks the AppCore for the hub, the cabinet and the
// prompter at each use (a settings save replaces the hub). Window thread only.
//
// The window holds the entry as opened, the settings, the task map, the
// toolbar, the slots and the status line, and makes its parts and wires them
// (each part gets what it uses, none the window): the editor with its tags
// (WriterEditor), undo (WriterUndo), structure mode (WriterStructureMode),
// the Edits pane (WriterEdits), the task runs (WriterTaskRuns), the
// Comments and Research panes (WriterRecordPanes), the find bar (WriterFind),
// entity highlighting (WriterEntityHighlight), the write-back
// (WriterWriteBack), the canvas branch runs (WriterBranchRuns) and the
// exports (WriterExports). Each part keeps its own state (structure mode the
// paragraphs, the branch runs the last chosen use of an output, undo its
// clock, the exports their save dialog); the accessors below give the parts,
// and the forwarding members are the parts' operations as the Mass Editor
// calls them.
//
// The side panes plug in at the two slots, "left_slot" and "right_slot":
// fixed 300 pixels wide with the text area between them, and shown only while
// a pane in them is (an empty slot takes no width); comments_slot() and
// research_slot() say which of them holds which pane (swapped by the
// `panes_swapped` setting). The Edits pane goes into "bottom_slot".
// set_action() hands a toolbar button its action and enables it.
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
    core::writer::LiveWriterSettings& settings() { return _lw_settings; }
    // `templates`: the task map, loaded at opening.
    core::writer::TaskMap& templates() { return _templates; }
    QPointer<QWidget> last_dialog;  // the dialog opened last

    // ---- the parts -----------------------------------------------------------------

    WriterEditor& editor() const { return *_editor; }
    WriterStructureMode& structure() const { return *_structure; }
    WriterUndo& undo() const { return *_undo; }
    WriterEdits& edits() const { return *_edits; }
    WriterFind& find() const { return *_find; }

    // ---- the text area (WriterEditor) ------------------------------------------------

    QPlainTextEdit* txt = nullptr;
    QLabel* status_lbl = nullptr;
    QComboBox* model_var = nullptr;
    // `_set_status`: the line, painted at once.
    void _set_status(const std::string& message);
    bool modified() const { return _editor->modified(); }
    void set_modified(bool value) { _editor->set_modified(value); }
    std::string text() const { return _editor->text(); }
    core::writer::TextIndex index_at(int qt_position) const { return _editor->index_at(qt_position); }
    int qt_position(const core::writer::TextIndex& index) const { return _editor->qt_position(index); }

    // ---- toolbar, dialogs and the context menu --------------------------------------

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
    // Built anew each time; shown at the pointer by a right click.
    QMenu* build_context_menu();
    // The context menu's entries take their work from these; an entry whose
    // hook is empty is shown disabled.
    std::function<void(const std::string& task)> run_task;  // one entry per task
    std::function<void()> run_canvas_node;                  // "Use canvas node (template)…"
    std::function<void(int level)> assign_structure_level;  // "Assign Structure Level", 0..5 or -1

    // ---- slots ------------------------------------------------------------------------

    QWidget* comments_slot() const;
    QWidget* research_slot() const;

    // ---- records and their panes (WriterRecordPanes, WriterExports) -------------------

    core::writer::WriterRecordBook& records() { return *_records; }
    // File one critique or research result in its pane.
    void _add_critique_feedback(const std::string& action, const std::string& snippet,
                                const core::writer::WriterPosition& start_index,
                                const core::writer::WriterPosition& end_index, const std::string& feedback);
    void _add_research_result(const std::string& action, const std::string& snippet,
                              const core::writer::WriterPosition& start_index,
                              const core::writer::WriterPosition& end_index, const std::string& result,
                              bool web_search = false);

    // ---- undo, structure mode, the Edits pane, runs (the parts' own) --------------------

    core::writer::UndoHistory& undo_history() { return _undo->history(); }
    void _push_undo() { _undo->push(); }
    core::writer::StructuralAnchors _get_structural_anchors(const core::writer::OffsetMap& map,
                                                            long long start, long long end) {
        return _structure->anchors(map, start, end);
    }
    bool edits_pane_visible() const { return _edits->visible(); }
    void _refresh_edits_pane() { _edits->refresh(); }

  protected:
    void on_close_request() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    // Saves the task map (a damaged file is moved aside first); false on failure.
    bool save_templates();
    void _build_toolbar(QVBoxLayout* column);
    void _toggle_wrap();
    void _open_appearance_dialog();
    void _show_edit_agents_dialog();
    void _apply_appearance();
    void _update_wrap_button_label();
    // One zoom step (+1 for a positive delta, else -1).
    void _on_ctrl_wheel(int delta);
    void _show_context_menu(const QPoint& global_pos);
    void _run_action(Action action);
    // Shows the slot while one of its panes is not hidden, and hides it otherwise.
    void _fit_slot(QWidget* slot);
    // With unsaved changes: asks Discard or Cancel; true when the window may close.
    bool confirm_discard();
    // The parts made and wired, in this order, at the end of the constructor.
    void _install_panes();  // live_writer_panes.cpp
    void _install_aids();
    void _install_runs();
    void _install_write_back();
    // `_set_status` as a part's hook.
    std::function<void(const std::string&)> status_hook();
    // What the parts that run tasks are given of the window.
    WriterPartHooks part_hooks();

    core::AppCore& core;
    std::string key;
    std::string _source_content;
    std::string _original_body;
    core::writer::LiveWriterSettings _lw_settings;
    core::writer::TaskMap _templates;
    bool templates_damaged = false;
    std::map<Action, std::function<void()>> actions;
    std::map<Action, QPushButton*> action_buttons;
    QWidget* left = nullptr;
    QWidget* right = nullptr;
    QWidget* bottom = nullptr;  // between the text row and the status line; hidden while empty
    QVBoxLayout* column = nullptr;
    QPushButton* btn_wrap = nullptr;
    std::shared_ptr<core::writer::WriterRecordBook> _records;

    // The parts, children of the window.
    WriterEditor* _editor = nullptr;
    WriterStructureMode* _structure = nullptr;
    WriterUndo* _undo = nullptr;
    WriterRecordPanes* _record_panes = nullptr;
    WriterExports* _exports = nullptr;
    WriterFind* _find = nullptr;
    WriterEntityHighlight* _entities = nullptr;
    WriterEdits* _edits = nullptr;
    WriterTaskRuns* _runs = nullptr;
    WriterWriteBack* _write_back = nullptr;
    WriterBranchRuns* _branch_runs = nullptr;
};

}  // namespace ui
