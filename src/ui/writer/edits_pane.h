#pragma once

#include "core/writer/edits_pane_model.h"

#include <QFrame>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

class QPlainTextEdit;
class QScrollArea;
class QVBoxLayout;

namespace core::writer {
class LiveWriterSettings;
class WriterRecordBook;
}  // namespace core::writer

namespace ui {

class WriterEditor;

// How a card's boxes look: as listed, during a Reject preview (Before green,
// After red and struck through), during an Accept preview (Before red and
// struck through).
enum class EditBoxLook { Normal, RejectPreview, AcceptPreview };

// The Edits pane of a Live Writer, in its bottom slot: a drag bar, the title
// with "Next", "Hide" and "Clear", and a card per edit record, newest first.
// A card offers Accept and Reject while its edit is open and its text is in
// the document; otherwise a line says what became of it.
// Every button hands its work to the Edits pane's operations (WriterEdits,
// which makes the pane and gives it these); an index outside the edit list
// does nothing.
struct EditsPaneActions {
    std::function<void()> next;                            // "Next"
    std::function<void()> hide;                            // "Hide"
    std::function<void()> clear;                           // "Clear"
    std::function<void(size_t index, bool center)> focus;  // a click on a card (centred on a double click)
    std::function<void(size_t index)> remove;              // a card's "✕"
    // Pointing at a card's Reject or Accept previews it, leaving it ends the preview.
    std::function<void(size_t index)> preview_reject;
    std::function<void(size_t index)> preview_accept;
    std::function<void()> end_preview;
    std::function<void(size_t index)> reject;
    std::function<void(size_t index)> accept;
};

// refresh() rebuilds the cards from the writer's edit list; the pane's height
// is the `edits_pane_height` setting, stored again when the bar is dragged.
class EditsPane : public QFrame {
    Q_OBJECT

  public:
    // `book`: the writer's records; `editor`: the text, for the cards' states
    // and the boxes' font.
    EditsPane(const core::writer::WriterRecordBook& book, const WriterEditor& editor,
              core::writer::LiveWriterSettings& settings, EditsPaneActions actions, QWidget* slot);

    void refresh();
    void set_pane_height(int height);
    void style_card(size_t index, EditBoxLook look);

    QWidget* drag_bar() const { return bar; }
    QWidget* cards_widget() const { return inner; }
    // The card of a record and its boxes; null when it is not listed.
    QWidget* card(size_t index) const;
    QPlainTextEdit* before_box(size_t index) const;
    QPlainTextEdit* after_box(size_t index) const;

  private:
    struct Card {
        QWidget* frame = nullptr;
        QPlainTextEdit* before = nullptr;
        QPlainTextEdit* after = nullptr;
        core::writer::EditCardState state = core::writer::EditCardState::Open;
    };
    // `document`: the writer's text, for whether an open edit's text is in it.
    QWidget* make_card(size_t index, const std::string& document);

    const core::writer::WriterRecordBook& book;
    const WriterEditor& editor;
    core::writer::LiveWriterSettings& settings;
    EditsPaneActions actions;
    QWidget* bar = nullptr;
    QScrollArea* scroll = nullptr;
    QWidget* inner = nullptr;
    std::vector<Card> cards;  // by record index
    unsigned generation = 0;  // cards of an earlier refresh act no more
};

}  // namespace ui
