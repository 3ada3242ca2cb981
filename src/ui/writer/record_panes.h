#pragma once

#include "core/writer/record_pane_model.h"
#include "core/writer/writer_history.h"
#include "support/json_io.h"

#include <QFrame>
#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <string>

class QLabel;
class QPushButton;
class QToolButton;
class QScrollArea;
class QVBoxLayout;

namespace ui {

// The writer panes' buttons: a card's tool button, which takes only the room
// of its label, and a pane header's push button.
QToolButton* pane_card_button(QWidget* parent, const QString& label, std::function<void()> action);
QPushButton* pane_header_button(QWidget* parent, const QString& label, std::function<void()> action);

class NoteDetailWindow;
class WriterRecordPanes;

// What the panes need of the writer window around them.
struct RecordPaneHooks {
    // The two side slots, left and right of the text; each pane is put into the
    // layout of its slot.
    QWidget* left_slot = nullptr;
    QWidget* right_slot = nullptr;
    // Owner of the detail windows (the main window).
    QWidget* detail_owner = nullptr;
    // The pane's highlight in the text: remove it everywhere, then put it on the
    // record's span. `show` also moves the cursor there and falls back to the
    // snippet search when the positions are not valid.
    std::function<void(core::writer::NoteKind, const core::writer::NoteRecord&, bool show)> highlight;
    // The writer's status line.
    std::function<void(const std::string&)> set_status;
    // Stores one setting and writes the settings file.
    std::function<void(const std::string& key, const support::json& value)> save_setting;
    // Forgets the pending span of a branch run (every filed result does).
    std::function<void()> clear_pending_span;
    // The editor's font: the previews use its family, one point smaller (at least 9).
    std::function<QFont()> editor_font;
};

// The settings the panes start with.
struct RecordPaneSettings {
    bool critique_visible = false;
    bool research_visible = false;
    bool swapped = false;
    double detail_zoom = 1.0;
};

// One of the two twin panes: its header with "Hide" and its scrolling cards.
class NotePane : public QFrame {
    Q_OBJECT

  public:
    NotePane(WriterRecordPanes& owner, core::writer::NoteKind kind, QWidget* slot);

    core::writer::NoteKind kind() const { return pane_kind; }
    // Builds every card again from the records.
    void refresh();
    // The archive row's button, when the archive is not empty.
    QToolButton* archive_toggle() const { return archive_button; }
    QWidget* cards_widget() const { return inner; }
    QLabel* title() const { return title_label; }

  private:
    QWidget* make_card(size_t index);
    QWidget* make_archived_card(size_t index);

    WriterRecordPanes& owner;
    core::writer::NoteKind pane_kind;
    QScrollArea* scroll = nullptr;
    QWidget* inner = nullptr;
    QVBoxLayout* cards = nullptr;
    QToolButton* archive_button = nullptr;
    QLabel* title_label = nullptr;
};

// The comments and research panes of one writer and the records behind them.
// Window thread only.
class WriterRecordPanes : public QObject {
    Q_OBJECT

  public:
    WriterRecordPanes(std::shared_ptr<core::writer::WriterRecordBook> book, RecordPaneHooks hooks,
                      RecordPaneSettings settings, QObject* parent = nullptr);
    ~WriterRecordPanes() override;

    core::writer::WriterRecordBook& book() { return *records; }

    // Files one critique or research result: the record is added (oldest out
    // beyond the limit), its span highlighted, the pending span cleared, the
    // pane shown when hidden (without saving its visibility), the cards rebuilt
    // and the history saved.
    void add_critique_feedback(const std::string& action, const std::string& snippet,
                               const core::writer::WriterPosition& start_index,
                               const core::writer::WriterPosition& end_index, const std::string& feedback);
    // web_search: the task searched the web for it.
    void add_research_result(const std::string& action, const std::string& snippet,
                             const core::writer::WriterPosition& start_index,
                             const core::writer::WriterPosition& end_index, const std::string& result,
                             bool web_search = false);

    // Shows or hides a pane and saves its visibility.
    void toggle_pane(core::writer::NoteKind kind);
    bool pane_visible(core::writer::NoteKind kind) const { return visible[index_of(kind)]; }
    NotePane* pane(core::writer::NoteKind kind) const { return panes[index_of(kind)]; }
    // The slot of a pane under the current arrangement.
    QWidget* slot_of(core::writer::NoteKind kind) const;
    void swap_panes();
    bool swapped() const { return panes_swapped; }

    void delete_note(core::writer::NoteKind kind, size_t index);
    void archive_comment(size_t index);
    void delete_archived_comment(size_t index);
    void toggle_archive_visible();
    bool archive_visible() const { return archive_expanded; }

    void show_span(core::writer::NoteKind kind, size_t index);
    NoteDetailWindow* open_detail(core::writer::NoteKind kind, size_t index);
    NoteDetailWindow* open_archived_detail(size_t index);
    void copy_note(core::writer::NoteKind kind, size_t index);
    void show_menu(core::writer::NoteKind kind, size_t index, const QPoint& global);

    const RecordPaneHooks& hooks() const { return pane_hooks; }
    double detail_zoom() const { return zoom; }

  private:
    static size_t index_of(core::writer::NoteKind kind) {
        return kind == core::writer::NoteKind::Comment ? 0 : 1;
    }
    void file(core::writer::NoteKind kind, core::writer::NoteRecord record);
    void show_pane(core::writer::NoteKind kind);
    void hide_pane(core::writer::NoteKind kind);
    void refresh(core::writer::NoteKind kind);
    void after_change(core::writer::NoteKind kind);
    void status(const std::string& text);
    NoteDetailWindow* open_detail_of(const core::writer::NoteRecord& record, core::writer::NoteKind kind,
                                     bool archived);

    std::shared_ptr<core::writer::WriterRecordBook> records;
    RecordPaneHooks pane_hooks;
    std::array<QPointer<NotePane>, 2> panes{};
    std::array<bool, 2> visible{};
    bool panes_swapped = false;
    bool archive_expanded = false;
    double zoom = 1.0;
};

}  // namespace ui
