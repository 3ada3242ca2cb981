#pragma once

#include "core/writer/task_run.h"
#include "core/writer/task_templates.h"
#include "ui/writer/writer_part_hooks.h"

#include <QObject>
#include <QTextCursor>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

class QComboBox;

namespace core {
class AppCore;
}
namespace core::writer {
class WriterRecordBook;
}

namespace ui {

class WriterEdits;
class WriterEditor;
class WriterStructureMode;
class WriterUndo;

// The span a reply goes to: two cursors that move with text changed
// elsewhere (text typed at either edge stays outside), the selected text
// trimmed, and the action's name. Null cursors: the toolkit gave no positions.
struct WriterRunSpan {
    QTextCursor start;
    QTextCursor end;
    std::string before;
    std::string action;
    bool has_range() const { return !start.isNull() && !end.isNull(); }
};

// The Live Writer's AI task runs: a task of the context menu over the
// selection (core/writer/task_templates.h, task_run.h), its run dialog, the
// model call on the program's task pool and the reply routed by route_reply:
// into its pane, or over the span it was asked about, recorded as an edit.
// Several runs may be under way at once. Window thread only.
class WriterTaskRuns : public QObject {
  public:
    // `templates`: the task map, saved by `save_templates`; `model_box`: the
    // model the user picked.
    WriterTaskRuns(WriterEditor& editor, WriterUndo& undo, WriterStructureMode& structure, WriterEdits& edits,
                   core::writer::WriterRecordBook& records, core::writer::TaskMap& templates,
                   std::function<bool()> save_templates, QComboBox* model_box, core::AppCore& core,
                   WriterPartHooks hooks, QObject* parent);
    ~WriterTaskRuns() override;

    // The span of a stretch of Qt positions, without the white space at its ends,
    // so that the span holds exactly the trimmed text.
    WriterRunSpan hold_span(int qt_start, int qt_end, std::string before, std::string action);

    // A task of the context menu on the selection: the run dialog over the
    // writer, whose "Run" starts the run.
    void run_task(const std::string& template_name);
    // Replaces the span with the text and records the edit.
    // A task run hands its own span; without one the pending span of a canvas
    // branch run is used and cleared, and without that the current selection.
    // A span that no longer holds its `before` text is left alone: the status
    // says so and the text is filed as a comment. While an Edits pane preview
    // shows, the call waits until the preview ends.
    void replace_selection_with(const std::string& new_text,
                                std::optional<WriterRunSpan> span = std::nullopt);
    // The pending span of a canvas branch run, set while it is under way.
    void set_pending_edit(int qt_start, int qt_end, std::string before, std::string action);
    void clear_pending_edit() { pending = WriterRunSpan(); }
    bool has_pending_edit() const { return pending.has_range(); }
    // Task runs whose reply has not been applied yet.
    size_t runs_under_way() const { return run_spans.size(); }
    // Whether a run of the writer is under way: set by the task runs and by
    // the canvas branch runs (WriterBranchRuns), the last to start or end wins.
    bool running() const { return _running; }
    void set_running(bool value) { _running = value; }

    // True while the writer is on its way out: a reply is dropped then.
    std::function<bool()> closing;

  private:
    void show_run_dialog(const std::string& template_name, const WriterRunSpan& span);
    // route: where route_reply sends the task's reply; web_search: the task's call searched the web.
    void apply_run_result(long long run, core::writer::ReplyRoute route, bool web_search,
                          const std::string& reply, const std::string& error);
    // The results that waited for a preview to end, in their order of arrival.
    void run_waiting_results();

    WriterEditor& editor;
    WriterUndo& undo;
    WriterStructureMode& structure;
    WriterEdits& edits;
    core::writer::WriterRecordBook& records;
    core::writer::TaskMap& templates;
    std::function<bool()> save_templates;
    QComboBox* model_box;
    core::AppCore& core;
    WriterPartHooks hooks;
    WriterRunSpan pending;
    std::vector<std::function<void()>> waiting_results;
    // The spans of the runs under way, by run; the workers see only the number.
    std::map<long long, WriterRunSpan> run_spans;
    long long next_run = 0;
    bool _running = false;
};

}  // namespace ui
