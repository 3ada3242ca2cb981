#pragma once

#include "core/writer/undo_snapshots.h"

#include <QObject>

#include <functional>
#include <memory>

class QKeyEvent;

namespace ui {

class WriterEditor;

// The Live Writer's own undo and redo (Qt's is off): whole-text snapshots of
// the editor (core/writer/undo_snapshots.h), one before every replacement and
// one by the typing rule while the user types. Window thread only.
class WriterUndo : public QObject {
  public:
    // Starts with the editor's text as it is now.
    WriterUndo(WriterEditor& editor, QObject* parent);
    ~WriterUndo() override;

    // The undo and redo stacks and the typing marker.
    core::writer::UndoHistory& history() { return *_history; }
    // The typing rule's clock in seconds, read at each use; empty: the wall clock.
    std::function<double()> clock;
    // True while the text on show is not the document's: undo and redo do nothing.
    std::function<bool()> held;
    // After an undo or redo put a whole text in place: what is drawn from the
    // text (the structure's colours, the Edits pane's cards) is drawn anew.
    std::function<void()> restored;

    // A snapshot of the whole text before a change.
    void push();
    void undo();
    void redo();
    // The typing rule before a key takes effect.
    void on_key_press(QKeyEvent* event);
    void maybe_push_typing_undo();

  private:
    double now() const;
    void restore(const core::writer::TextSnapshot& snapshot);
    void take_marker();

    WriterEditor& editor;
    std::unique_ptr<core::writer::UndoHistory> _history;
    unsigned long long text_revision = 0;    // counts the changes of the text
    unsigned long long marker_revision = 0;  // text_revision when the typing marker was taken
    // Units at the text's start and end unchanged since the typing marker was taken.
    long long marker_head = 0;
    long long marker_tail = 0;
};

}  // namespace ui
