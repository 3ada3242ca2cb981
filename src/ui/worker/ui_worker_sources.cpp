/*
 * Shows the sources a worker node can draw on and keeps that list in step with the tags in its
 * prompt. A source's state comes from two places: inject and RAG live as tags in the prompt text,
 * cache lives in cache_set. A click goes through toggle_item, which edits one of these and then
 * calls sync_text_to_kb to find the blocks again, redraw the marks and recolour the row buttons.
 * refresh_source_list rebuilds the rows from scratch, while update_resource_states only repaints
 * the ones in rows. Core functions count in code points and Qt in UTF-16 units, so positions pass
 * through CodePointIndex between them.
 */
#include "ui/worker/ui_worker_config.h"

#include "core/app/app_core.h"
#include "core/run/execution_core.h"
#include "core/run/fan_out.h"
#include "core/settings/config.h"
#include "core/worker/spell_checker.h"
#include "orvex_engine/agents/data_analyst.h"
#include "orvex_engine/agents/model_router.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/spell_check_learner.h"
#include "support/log.h"
#include "ui/kit/buttons.h"
#include "ui/kit/geometry_text.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/kit/ui_thread.h"
#include "ui/kit/window_placement.h"
#include "ui/worker/worker_config_parts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

namespace ui {

using namespace worker_config;

namespace {

const char* const SOURCE_BLOCK_FILL = colours::SOURCE_BLOCK_FILL;
const char* const SOURCE_BLOCK_TEXT = colours::SOURCE_BLOCK_TEXT;
const char* const MISSING_FILL = colours::MISSING_FILL;
const char* const MISSING_TEXT = colours::MISSING_TEXT;

void set_button_fill(QPushButton* button, const char* colour) {
    // A row button is just wide enough for its emoji: the usual padding would cut it.
    button->setStyleSheet(accent_button_style(QString::fromLatin1(colour), QString::fromLatin1(colour)) +
                          QStringLiteral("QPushButton { padding: 0px; }"));
    // Keeps the bare colour on the button too, so it can be read back without parsing the style
    // sheet.
    button->setProperty(BUTTON_COLOUR_PROPERTY, QString::fromLatin1(colour));
}

// At most one of a row's three buttons is lit, because state holds a single mode; an empty state
// gives all three the off colour. The result is a temporary, so the c_str() that callers take from
// it lasts only for the call it is passed to.
std::string mode_colour(const std::string& state, const std::string& mode, const char* on) {
    return state == mode ? on : core::BUTTON_OFF_COLOUR;
}

// A source row that cuts its label to its width whenever that changes.
class SourceRowFrame : public QFrame {
  public:
    using QFrame::QFrame;
    // Empty until the row is fully built, hence the test before the call.
    std::function<void()> on_resize;

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QFrame::resizeEvent(event);
        if (on_resize) on_resize();
    }
};

}  // namespace

// ---- the source list -------------------------------------------------------------------

void WorkerConfigWindow::refresh_source_list() {
    if (closing()) return;
    // takeAt hands over the layout item, which must be deleted here. Its widget goes through
    // deleteLater because a refresh can start from a click on a button in one of these rows, and
    // that button must outlive its own signal.
    while (QLayoutItem* item = source_layout->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    // The entries point at the widgets just given up, so they must go before anything walks rows
    // again.
    rows.clear();
    core::SourceListInput input;
    // Turns each connection that ends in this node into the id and title of its source node. Both
    // are copied into input, so nothing refers to the graph's records after the read. A connection
    // whose source has no record adds nothing.
    core.graph().read(
        [&](const std::vector<core::NodeRecord>& nodes, const std::vector<core::ConnectionRecord>& edges) {
            for (const core::ConnectionRecord& edge : edges) {
                if (edge.target != node) continue;
                for (const core::NodeRecord& n : nodes) {
                    if (n.id() == edge.source) {
                        input.incoming.push_back({n.id(), n.title()});
                        break;
                    }
                }
            }
        });
    input.cabinet_keys = core.cabinet().keys();
    input.prompt = prompt_text();
    input.cached = cache_set;
    input.filter = str(filter_entry->text());
    input.expanded = expanded;
    // Built once and shared by all rows, so the prompt is not indexed again for every source.
    const core::PromptIndex prompt(input.prompt);
    QWidget* list = source_scroll->widget();
    for (const core::SourceListItem& item : core::build_source_list(input)) {
        if (item.kind == core::SourceListItem::Kind::Heading) {
            source_layout->addWidget(make_label(list, qs(item.text), pane_heading(qs(item.colour), 11)));
        } else {
            _draw_resource_row(item, prompt, source_layout);
        }
    }
    source_layout->addStretch(1);
    // New rows have no final width until the layout has run, so the labels are cut a little later.
    // With this as context, the timer does nothing if the window is destroyed first.
    QTimer::singleShot(LABEL_CUT_DELAY_MS, this, [this] { _cut_labels(); });
}

void WorkerConfigWindow::_draw_resource_row(const core::SourceListItem& item, const core::PromptIndex& prompt,
                                            QVBoxLayout* layout) {
    QWidget* list = source_scroll->widget();
    auto* frame = new SourceRowFrame(list);
    frame->setObjectName(QStringLiteral("source_row"));
    const std::string state = core::item_state(prompt, item.key, item.type, cache_set);
    // A folder with no state of its own gets a border when something inside it is used, so that
    // use shows even while the folder is closed.
    if (item.folder && item.used_child && state.empty()) {
        frame->setStyleSheet(QStringLiteral("QFrame#source_row { border: 1px solid %1; }")
                                 .arg(QLatin1String(core::USED_CHILD_BORDER)));
    }
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(2, 1, 2, 1);
    row->setSpacing(2);
    RowWidgets widgets;
    widgets.frame = frame;
    widgets.type = item.type;
    widgets.full_label = qs(item.full_label());
    widgets.name_lbl = new QLabel(widgets.full_label, frame);
    widgets.name_lbl->setMinimumWidth(10);
    // Ignored makes the layout disregard the label's text width. Otherwise a long name would widen
    // the row, and the row's width is what the label is cut to.
    widgets.name_lbl->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(widgets.name_lbl, 1);
    if (item.folder) {
        widgets.folder_button =
            new QPushButton(item.open ? QStringLiteral("\u25BC") : QStringLiteral("\u25B6"), frame);
        widgets.folder_button->setFixedWidth(20);
        widgets.folder_button->setFlat(true);
        widgets.folder_button->setStyleSheet(
            QStringLiteral("QPushButton { background: transparent; border: none; } QPushButton:hover { "
                           "background: %1; }")
                .arg(QLatin1String(colours::TOOL_BUTTON)));
        // The key is copied into the handler: item belongs to a list that is gone once
        // refresh_source_list returns.
        connect(widgets.folder_button, &QPushButton::clicked, this,
                [this, root = item.key] { toggle_folder(root); });
        row->addWidget(widgets.folder_button);
    } else {
        // As wide as the folder button, so labels of rows with and without one end at the same
        // place.
        row->addSpacing(20);
    }
    // Shortens a child's label by another 20 pixels; the mode buttons stay at the right edge
    // because only the label stretches.
    if (item.child) row->addSpacing(20);
    // Makes one mode button. Key, type and mode are captured by value since the button outlives
    // this call and its arguments.
    auto button = [&](const char* text, const char* mode) {
        auto* b = new QPushButton(QString::fromUtf8(text), frame);
        b->setFixedSize(30, 24);
        connect(b, &QPushButton::clicked, this,
                [this, key = item.key, type = item.type, mode = std::string(mode)] {
                    toggle_item(key, mode, type);
                });
        row->addWidget(b);
        return b;
    };
    widgets.btn_inj = button("\U0001F489", core::MODE_INJECT);
    widgets.btn_rag = button("\U0001F4D1", core::MODE_RAG);
    widgets.btn_cache = button("\U0001F9E0", core::MODE_CACHE);
    set_button_fill(widgets.btn_inj, mode_colour(state, core::MODE_INJECT, core::INJECT_ON_COLOUR).c_str());
    set_button_fill(widgets.btn_rag, mode_colour(state, core::MODE_RAG, core::RAG_ON_COLOUR).c_str());
    // A local model cannot use the cache mode: the button is greyed here, and toggle_item checks
    // the model again before adding a key.
    if (orvex::is_local_model(chosen_model())) {
        widgets.btn_cache->setEnabled(false);
        set_button_fill(widgets.btn_cache, core::CACHE_DISABLED_COLOUR);
    } else {
        set_button_fill(widgets.btn_cache,
                        mode_colour(state, core::MODE_CACHE, core::CACHE_ON_COLOUR).c_str());
    }
    QLabel* label = widgets.name_lbl;
    const std::string full = item.full_label();
    // The raw pointers hold because the frame owns both this callback and the label. The text is
    // always cut from the full name, so a label grows back when the row gets wider. Exceptions
    // stop here because Qt does not support them leaving an event handler.
    frame->on_resize = [frame, label, full] {
        try {
            label->setText(
                qs(core::truncate_label_for_width(full, core::label_width_for_row(frame->width()))));
        } catch (const std::exception&) {
        }
    };
    layout->addWidget(frame);
    rows[item.key] = widgets;
}

// Does for all rows at once what on_resize does for one, for rows whose first layout has settled
// since they were drawn.
void WorkerConfigWindow::_cut_labels() {
    if (closing()) return;
    for (auto& [key, widgets] : rows) {
        widgets.name_lbl->setText(qs(core::truncate_label_for_width(
            str(widgets.full_label), core::label_width_for_row(widgets.frame->width()))));
    }
}

// Repaints the existing buttons from the current prompt, cache_set and model without rebuilding
// rows, so scroll position and open folders stay as they are. A row that throws is skipped and the
// others are still updated.
void WorkerConfigWindow::update_resource_states() {
    if (closing()) return;
    const std::string text = prompt_text();
    const core::PromptIndex prompt(text);
    const bool local = orvex::is_local_model(chosen_model());
    for (auto& [key, widgets] : rows) {
        try {
            const std::string state = core::item_state(prompt, key, widgets.type, cache_set);
            set_button_fill(widgets.btn_inj,
                            mode_colour(state, core::MODE_INJECT, core::INJECT_ON_COLOUR).c_str());
            set_button_fill(widgets.btn_rag, mode_colour(state, core::MODE_RAG, core::RAG_ON_COLOUR).c_str());
            widgets.btn_cache->setEnabled(!local);
            set_button_fill(widgets.btn_cache,
                            local ? core::CACHE_DISABLED_COLOUR
                                  : mode_colour(state, core::MODE_CACHE, core::CACHE_ON_COLOUR).c_str());
        } catch (const std::exception&) {
        }
    }
}

void WorkerConfigWindow::toggle_folder(const std::string& root) {
    // erase returns how many keys it removed: 1 means the folder was open and is now closed, 0
    // means it was closed and gets inserted.
    if (!expanded.erase(root)) expanded.insert(root);
    refresh_source_list();
}

// Clears the source's present mode first, then sets the new one, so a source never holds two. With
// state inject, a click on inject only removes the tag, while a click on RAG removes it and
// inserts a RAG tag at the cursor.
void WorkerConfigWindow::toggle_item(const std::string& key, const std::string& target,
                                     const std::string& type) {
    const std::string state = core::item_state(core::PromptIndex(prompt_text()), key, type, cache_set);
    if (state == core::MODE_CACHE) {
        cache_set.erase(key);
    } else if (!state.empty()) {
        _remove_tag_from_text(key, type);
    }
    if (state == target) {
        update_resource_states();
        return;
    }
    if (target == core::MODE_CACHE) {
        if (!orvex::is_local_model(chosen_model())) cache_set.insert(key);
    } else {
        // textCursor() returns a copy, so the moved cursor has to be set back for the caret to
        // land behind the new tag. A selection in the editor is replaced by the tag.
        QTextCursor cursor = prompt_editor->textCursor();
        cursor.insertText(qs(core::insertion_text(key, type, target, str(custom_tag_entry->text()))));
        prompt_editor->setTextCursor(cursor);
        prompt_editor->ensureCursorVisible();
        prompt_editor->setFocus();
    }
    sync_text_to_kb();
}

void WorkerConfigWindow::_remove_tag_from_text(const std::string& key, const std::string& type) {
    QString text = prompt_editor->toPlainText();
    // Example: in a text of "a", one emoji and "b", the "b" is at code point 2 but at UTF-16
    // position 3.
    CodePointIndex index(text);
    std::vector<core::TextRange> blocks;
    // The marks' cursors have followed edits since the last sync, so their ranges are read afresh
    // here and converted for tag_removals.
    for (const auto& mark : block_marks) {
        blocks.push_back(
            {index.to_cp(mark.cursor.selectionStart()), index.to_cp(mark.cursor.selectionEnd())});
    }
    const auto removals = core::tag_removals(str(text), key, type, blocks);
    if (removals.empty()) return;
    QTextCursor cursor(prompt_editor->document());
    // Joins all cuts into one undo step.
    cursor.beginEditBlock();
    for (const core::TextRange& cut : removals) {
        // Indexed again for each cut, since a cut shifts the characters behind it. Each range must
        // therefore fit the text left by the cuts before it: with cuts 0-3 and 5-8, taking 5-8
        // first keeps both valid, whereas after 0-3 the other would lie at 2-5.
        const CodePointIndex now(prompt_editor->toPlainText());
        cursor.setPosition(now.to_utf16(cut.start));
        cursor.setPosition(now.to_utf16(cut.end), QTextCursor::KeepAnchor);
        cursor.removeSelectedText();
    }
    cursor.endEditBlock();
}

// ---- the prompt's blocks and marks ---------------------------------------------------------

void WorkerConfigWindow::_on_key_release() {
    // Starting a running timer restarts it, so quick typing leads to one rescan after the pause
    // and not one per key.
    rescan_timer->start(RESCAN_DELAY_MS);
}

// setExtraSelections replaces the editor's whole set, so the three kinds of mark must be handed
// over together or the others would vanish.
void WorkerConfigWindow::_apply_marks() {
    QList<QTextEdit::ExtraSelection> all;
    for (const auto* marks : {&block_marks, &missing_marks, &spelling_marks}) {
        for (const auto& mark : *marks) all.append(mark);
    }
    prompt_editor->setExtraSelections(all);
}

// Returns the text under one kind of mark. Any name other than the two tested gives the spelling
// marks.
std::vector<QString> WorkerConfigWindow::marked(const std::string& mark) const {
    const std::vector<QTextEdit::ExtraSelection>* marks = mark == "source_block"   ? &block_marks
                                                          : mark == "missing_file" ? &missing_marks
                                                                                   : &spelling_marks;
    std::vector<QString> texts;
    // Qt's selectedText separates paragraphs with U+2029, which is turned back into a newline.
    for (const auto& m : *marks) texts.push_back(m.cursor.selectedText().replace(QChar(0x2029), QChar('\n')));
    return texts;
}

void WorkerConfigWindow::sync_text_to_kb() {
    // The flag turns away a call that arrives while a rescan is still at work, which would
    // otherwise change the mark lists under it.
    if (rescanning || closing()) return;
    rescanning = true;
    // This scan covers whatever a pending one was waiting for.
    rescan_timer->stop();
    const QString text = prompt_editor->toPlainText();
    const CodePointIndex index(text);
    const orvex::FileCabinet& cabinet = core.cabinet();
    const auto blocks =
        core::find_source_blocks(str(text), [&](const std::string& key) { return cabinet.contains(key); });
    // Only source and missing marks are found anew; spelling marks stay until the next
    // check_spelling.
    block_marks.clear();
    missing_marks.clear();
    QTextCharFormat block_format;
    block_format.setBackground(QColor(QString::fromLatin1(SOURCE_BLOCK_FILL)));
    block_format.setForeground(QColor(QString::fromLatin1(SOURCE_BLOCK_TEXT)));
    QTextCharFormat missing_format;
    missing_format.setBackground(QColor(QString::fromLatin1(MISSING_FILL)));
    missing_format.setForeground(QColor(QString::fromLatin1(MISSING_TEXT)));
    missing_format.setFontUnderline(true);
    for (const core::SourceBlock& block : blocks) {
        QTextEdit::ExtraSelection mark =
            text_mark(prompt_editor->document(), index, {block.start, block.end}, block_format);
        block_marks.push_back(mark);
        // A missing source is marked twice over the same range, as a block and as missing, so
        // deletion and tag removal, which read block_marks, treat it like any other block.
        if (block.missing) {
            mark.format = missing_format;
            missing_marks.push_back(mark);
        }
    }
    _apply_marks();
    update_resource_states();
    _refresh_target_list();
    rescanning = false;
}

// Deletes a whole source block in place of a single character when the caret position calls for
// it. Marks and caret are both in UTF-16 units here, so no conversion is needed. Returns false
// with the text untouched when no block applies.
bool WorkerConfigWindow::handle_atomic_delete(bool backspace) {
    std::vector<core::TextRange> blocks;
    for (const auto& mark : block_marks) {
        const int start = mark.cursor.selectionStart();
        const int end = mark.cursor.selectionEnd();
        // A mark whose text has been deleted collapses to start == end and no longer stands for a
        // block.
        if (end > start) blocks.push_back({static_cast<size_t>(start), static_cast<size_t>(end)});
    }
    const auto found =
        core::block_to_delete(blocks, static_cast<size_t>(prompt_editor->textCursor().position()), backspace);
    if (!found) return false;
    QTextCursor cursor(prompt_editor->document());
    cursor.setPosition(static_cast<int>(found->start));
    cursor.setPosition(static_cast<int>(found->end), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    // Drops the mark of the removed block and updates the row buttons, which may have lost their
    // tag.
    sync_text_to_kb();
    return true;
}

}  // namespace ui
