#pragma once

#include "core/writer/writer_records.h"
#include "ui/writer/writer_editor.h"

#include <QObject>
#include <QString>
#include <QTextCursor>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace core {
class AppCore;
}
namespace core::writer {
class LiveWriterSettings;
class WriterRecordBook;
}  // namespace core::writer

namespace ui {

class EditsPane;
class WriterStructureMode;
class WriterUndo;

// The Live Writer's Edits pane and what its cards do: shown in the bottom
// slot, a card per edit record (core/writer/edits_pane_model.h), Accept and
// Reject with their previews in the text, the walk from edit to edit. While
// a preview shows, the text is read-only and the text on show is not the
// document's. Window thread only.
class WriterEdits : public QObject {
  public:
    // `owner`: the window, over which the questions are asked.
    WriterEdits(WriterEditor& editor, WriterUndo& undo, WriterStructureMode& structure,
                core::writer::WriterRecordBook& records, core::writer::LiveWriterSettings& settings,
                core::AppCore& core, QWidget* owner, QWidget* bottom_slot,
                std::function<void(const std::string&)> set_status, QObject* parent);
    ~WriterEdits() override;

    EditsPane* pane() const { return _pane; }
    bool visible() const { return _visible; }
    // Shown and hidden by "✏️ Edits pane"; rebuilt after every change of the edit list.
    void toggle();
    void refresh();
    // After a new edit: the pane shown, or rebuilt when it shows already.
    void show_new_edit();

    // The pane's operations; an index outside the edit list does nothing.
    void clear_all();
    void delete_one(size_t index);
    void goto_next();
    void focus_in_doc(size_t index, bool center);
    void preview_reject(size_t index);
    void preview_accept(size_t index);
    void clear_previews();
    void accept(size_t index);
    void reject(size_t index);
    bool preview_shown() const { return _preview_original.has_value() || _preview_index.has_value(); }
    // Called once a preview has ended, after the caller is done.
    std::function<void()> preview_ended;

  private:
    struct PreviewText {
        QTextCursor shown;  // the previewed before text, kept in place by the text around it
        QString displaced;
        // What the preview must give back exactly.
        WriterEditor::SavedTags tag_ranges;
        bool modified = false;
        bool text_changed = false;
    };
    void build();
    void save();
    bool focus_span(const core::writer::EditRecord& record, bool center);

    WriterEditor& editor;
    WriterUndo& undo;
    WriterStructureMode& structure;
    core::writer::WriterRecordBook& book;
    core::writer::LiveWriterSettings& writer_settings;
    core::AppCore& core;
    QWidget* owner;
    QWidget* bottom;
    std::function<void(const std::string&)> set_status;
    EditsPane* _pane = nullptr;
    bool _visible = false;
    std::optional<size_t> _nav_index;
    std::optional<PreviewText> _preview_original;
    std::optional<size_t> _preview_index;  // the card whose boxes the preview restyled
};

}  // namespace ui
