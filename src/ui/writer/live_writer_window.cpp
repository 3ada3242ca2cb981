#include "ui/writer/live_writer_window.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/writer/live_writer.h"
#include "core/writer/writer_files.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/big_buffer.h"
#include "ui/kit/buttons.h"
#include "ui/kit/plain_text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/kit/tooltip.h"
#include "ui/writer/live_writer_dialogs.h"

#include <QAction>
#include <QChildEvent>
#include <QColor>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollBar>
#include <QShortcut>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cstring>

namespace ui {

namespace writer = core::writer;

namespace {

QString labelled(const char* text) {
    return QString::fromUtf8(text);
}

std::u16string_view units_of(const QString& text) {
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<size_t>(text.size())};
}

QTextCharFormat background_format(const char* colour) {
    QTextCharFormat format;
    format.setBackground(QColor(QString::fromLatin1(colour)));
    return format;
}

QTextCharFormat foreground_format(const char* colour, bool struck = false) {
    QTextCharFormat format;
    format.setForeground(QColor(QString::fromLatin1(colour)));
    format.setFontStrikeOut(struck);
    return format;
}

// The text area with an insertion cursor of its own colour: Qt draws its
// cursor in the text colour, so the area's own is hidden and this one painted
// over the text.
class WriterTextArea : public QPlainTextEdit {
  public:
    explicit WriterTextArea(QWidget* parent) : QPlainTextEdit(parent) {
        setCursorWidth(0);
        // Qt repaints only its own (empty) cursor's place when the cursor moves.
        connect(this, &QPlainTextEdit::cursorPositionChanged, viewport(), [this] {
            viewport()->update(drawn_cursor);
            viewport()->update(cursor_shape());
        });
    }
    QColor cursor_colour = QColor(QString::fromLatin1(colours::WRITER_CURSOR));

  protected:
    void paintEvent(QPaintEvent* event) override {
        QPlainTextEdit::paintEvent(event);
        if (!hasFocus() || isReadOnly()) return;
        drawn_cursor = cursor_shape();
        QPainter painter(viewport());
        painter.fillRect(drawn_cursor, cursor_colour);
    }

    void focusInEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusInEvent(event);
        viewport()->update(cursor_shape());
    }
    void focusOutEvent(QFocusEvent* event) override {
        QPlainTextEdit::focusOutEvent(event);
        viewport()->update(drawn_cursor);
    }

  private:
    QRect cursor_shape() const {
        QRect shape = cursorRect();
        shape.setWidth(LIVE_WRITER_CURSOR_WIDTH);
        return shape;
    }
    QRect drawn_cursor;
};

// The key in the toolbar: cut with "…" where the row has no room for all of it.
class ElidedLabel : public QLabel {
  public:
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent), full(text) {}

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        setText(fontMetrics().elidedText(full, Qt::ElideRight, width()));
    }

  private:
    QString full;
};

}  // namespace

LiveWriterWindow::LiveWriterWindow(QWidget* parent, core::AppCore& app_core, std::string file_key,
                                   std::optional<std::string> initial_content)
    : OrvexWindow(parent, LIVE_WRITER_WIDTH, LIVE_WRITER_HEIGHT,
                  qs(std::string(writer::WINDOW_TITLE_PREFIX) + file_key)),
      core(app_core),
      key(std::move(file_key)) {
    bool damaged = false;
    _templates =
        writer::load_templates(writer::writer_file_path(writer::LIVE_WRITER_TEMPLATES_FILE), &damaged);
    templates_damaged = damaged;
    _source_content = initial_content ? std::move(*initial_content) : core.cabinet().get(key).value_or("");
    _original_body = writer::opening_body(_source_content);
    _lw_settings.load();

    column = new QVBoxLayout(this);
    column->setContentsMargins(8, 8, 8, 6);
    column->setSpacing(4);
    _build_toolbar(column);

    // The structure flag follows the document at every opening; the stored value is not used.
    _doc_structure = orvex::ContentAnalyzer::get_doc_structure(_source_content);
    const bool structured = !_doc_structure.empty();
    if (structure_flag() != structured) _lw_settings.set("structure_mode", structured);

    auto* row = new QHBoxLayout();
    row->setSpacing(4);
    auto slot = [this] {
        auto* host = new QWidget(this);
        host->setFixedWidth(LIVE_WRITER_SLOT_WIDTH);
        auto* layout = new QVBoxLayout(host);
        layout->setContentsMargins(0, 0, 0, 0);
        host->installEventFilter(this);  // shown only while a pane in it is
        return host;
    };
    left = slot();
    left->setObjectName(QStringLiteral("left_slot"));
    right = slot();
    right->setObjectName(QStringLiteral("right_slot"));
    txt = new WriterTextArea(this);
    txt->setObjectName(QStringLiteral("live_writer_text"));
    txt->setUndoRedoEnabled(false);
    txt->setContextMenuPolicy(Qt::NoContextMenu);
    row->addWidget(left);
    row->addWidget(txt, 1);
    row->addWidget(right);
    column->addLayout(row, 1);
    bottom = new QWidget(this);
    bottom->setObjectName(QStringLiteral("bottom_slot"));
    auto* bottom_layout = new QVBoxLayout(bottom);
    bottom_layout->setContentsMargins(0, 0, 0, 0);
    bottom->hide();
    column->addWidget(bottom);

    tag_configure(TAG_BOLD, [] {
        QTextCharFormat f;
        f.setFontWeight(QFont::Bold);
        return f;
    }());
    tag_configure(TAG_ITALIC, [] {
        QTextCharFormat f;
        f.setFontItalic(true);
        return f;
    }());
    tag_configure(TAG_FIND_HIGHLIGHT, background_format(colours::FIND_HIGHLIGHT));
    tag_configure(TAG_RECENT_EDIT, background_format(colours::RECENT_EDIT));
    tag_configure(TAG_CRITIQUE_HIGHLIGHT, background_format(colours::CRITIQUE_TAG));
    tag_configure(TAG_RESEARCH_HIGHLIGHT, background_format(colours::RESEARCH_TAG));
    tag_configure(TAG_EDIT_REMOVE_PREVIEW, foreground_format(colours::EDIT_REMOVED_PREVIEW, true));
    tag_configure(TAG_EDIT_ADD_PREVIEW, foreground_format(colours::EDIT_ADDED_PREVIEW));

    _apply_appearance();
    txt->setPlainText(qs(_original_body));
    txt->moveCursor(QTextCursor::Start);

    connect(txt->document(), &QTextDocument::contentsChange, this, [this](int at, int removed, int added) {
        if (removed == 0 && added == 0) return;
        if (block_edits == 0) move_block_tags(at, removed, added);
        if (loading) return;
        _modified = true;
        text_changed = true;
        _keep_tags_off_text_typed_at_their_end(at, added);
    });
    connect(txt, &QPlainTextEdit::selectionChanged, this, [this] { _on_selection(); });
    txt->installEventFilter(this);
    txt->viewport()->installEventFilter(this);

    // Bound on the window so that they act once per press wherever the focus is.
    auto bind = [this](const char* keys, std::function<void()> work) {
        auto* shortcut = new QShortcut(QKeySequence(QString::fromLatin1(keys)), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, std::move(work));
    };
    bind("Ctrl+Shift+E", [this] { _run_action(Action::EditsPane); });
    bind("Ctrl+Shift+C", [this] { _run_action(Action::Comments); });
    bind("Ctrl+Shift+R", [this] { _run_action(Action::Research); });

    status_lbl = plain_text(new QLabel(labelled(writer::STATUS_HINT), this));
    status_lbl->setObjectName(QStringLiteral("live_writer_status"));
    status_lbl->setStyleSheet(text_colour_style(QString::fromLatin1(colours::QUIET_TEXT)));
    status_lbl->setWordWrap(true);
    column->addWidget(status_lbl);

    _install_panes();
    _install_aids();
    _install_runs();
    _install_write_back();
    _fit_slot(left);
    _fit_slot(right);
    loading = false;
}

LiveWriterWindow::~LiveWriterWindow() = default;

std::shared_ptr<orvex::SwarmBrain> LiveWriterWindow::brain() const {
    return core.hub();
}

bool LiveWriterWindow::save_templates() {
    return writer::save_templates(writer::writer_file_path(writer::LIVE_WRITER_TEMPLATES_FILE), _templates,
                                  templates_damaged);
}

bool LiveWriterWindow::structure_flag() const {
    return _lw_settings.flag("structure_mode");
}

// ---- toolbar ------------------------------------------------------------------------

void LiveWriterWindow::_build_toolbar(QVBoxLayout* column) {
    QFont tool_font = font();
    tool_font.setPointSizeF(tool_font.pointSizeF() * 0.85);
    auto button = [this, tool_font](const char* label, bool available, std::function<void()> work,
                                    const char* colour = colours::NEUTRAL_BUTTON) {
        QPushButton* b =
            make_button(this, labelled(label), QString::fromLatin1(colour), available, std::move(work));
        b->setFont(tool_font);
        b->setFixedHeight(26);
        return b;
    };
    auto seam = [this, &button](const char* label, Action action,
                                const char* colour = colours::NEUTRAL_BUTTON) {
        // Connected now, enabled once set_action gives it its work.
        QPushButton* b = button(
            label, true, [this, action] { _run_action(action); }, colour);
        b->setEnabled(false);
        bind_tooltip(b, QString::fromLatin1(NOT_AVAILABLE_HELP));
        action_buttons[action] = b;
        return b;
    };

    auto* first = new QHBoxLayout();
    first->setSpacing(3);
    auto* heading = plain_text(new ElidedLabel(qs("\U0001F4C4 " + key), this));
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    heading->setMinimumWidth(60);
    heading->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    heading->setToolTip(plain_tooltip(qs(key)));
    first->addWidget(heading, 1);
    model_var = new QComboBox(this);
    model_var->setEditable(true);
    model_var->setFixedWidth(LIVE_WRITER_MODEL_WIDTH);
    const std::vector<std::string> models = config::MODEL_OPTIONS.get();
    for (const std::string& model : models) model_var->addItem(qs(model));
    model_var->setCurrentIndex(
        models.empty() ? -1 : std::max(0, model_var->findText(qs(config::default_model(models)))));
    if (model_var->count() == 0) model_var->setEditText(QString());
    first->addWidget(model_var);
    btn_wrap = button(writer::WRAP_ON_LABEL, true, [this] { _toggle_wrap(); });
    first->addWidget(btn_wrap);
    first->addWidget(seam("\U0001F50D Highlight entities\u2026", Action::HighlightEntities));
    first->addWidget(button("\U0001F3A8 Appearance\u2026", true, [this] { _open_appearance_dialog(); }));
    first->addWidget(seam("\u21AA Redo", Action::Redo));
    first->addWidget(seam("\u21A9 Undo", Action::Undo));
    first->addWidget(seam("\u2699\uFE0F Overwrite (backup)", Action::Overwrite, OVERWRITE_COLOUR));
    first->addWidget(seam("\U0001F4BE Export copy\u2026", Action::ExportCopy));
    column->addLayout(first);

    auto* second = new QHBoxLayout();
    second->setSpacing(3);
    second->addStretch(1);
    second->addWidget(seam("\U0001F52C Research", Action::Research));
    second->addWidget(seam("\U0001F4AC Comments", Action::Comments));
    second->addWidget(seam("\u270F\uFE0F Edits pane", Action::EditsPane));
    second->addWidget(seam("\U0001F4E4 Export history\u2026", Action::ExportHistory));
    second->addWidget(seam("\U0001F4DC Edit history", Action::EditHistory));
    second->addWidget(seam("\U0001F4CB Mass Editor", Action::MassEditor));
    second->addWidget(seam("\U0001F504 Swap panes", Action::SwapPanes));
    column->addLayout(second);
}

void LiveWriterWindow::set_action(Action action, std::function<void()> work) {
    const bool available = static_cast<bool>(work);
    actions[action] = std::move(work);
    if (QPushButton* b = action_button(action)) {
        b->setEnabled(available);
        delete b->findChild<HoverHelp*>(QString(), Qt::FindDirectChildrenOnly);
        if (!available) bind_tooltip(b, QString::fromLatin1(NOT_AVAILABLE_HELP));
    }
}

QPushButton* LiveWriterWindow::action_button(Action action) const {
    auto it = action_buttons.find(action);
    return it == action_buttons.end() ? nullptr : it->second;
}

void LiveWriterWindow::_run_action(Action action) {
    auto it = actions.find(action);
    if (it != actions.end() && it->second) it->second();
}

QWidget* LiveWriterWindow::comments_slot() const {
    return _lw_settings.flag("panes_swapped") ? right : left;
}

QWidget* LiveWriterWindow::research_slot() const {
    return _lw_settings.flag("panes_swapped") ? left : right;
}

QPushButton* LiveWriterWindow::find_button(const QString& label) const {
    return ui::find_button(*this, label, true);
}

// ---- appearance, wrap, zoom --------------------------------------------------------------

void LiveWriterWindow::_apply_appearance() {
    txt->setFont(fixed_font(qs(_lw_settings.font_family()), _lw_settings.font_size()));
    // The palette carries the colours: a style sheet would also restyle the scroll bars.
    QPalette palette = txt->palette();
    palette.setColor(QPalette::Base, QColor(qs(_lw_settings.bg_color())));
    palette.setColor(QPalette::Text, QColor(qs(_lw_settings.text_color())));
    txt->setPalette(palette);
    txt->setStyleSheet(QStringLiteral("QPlainTextEdit#live_writer_text { background-color: %1; color: %2; }")
                           .arg(qs(_lw_settings.bg_color()), qs(_lw_settings.text_color())));
    static_cast<WriterTextArea*>(txt)->cursor_colour = QColor(qs(_lw_settings.cursor_color()));
    txt->viewport()->update();
    txt->setLineWrapMode(_lw_settings.word_wrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    txt->setWordWrapMode(QTextOption::WordWrap);
    _update_wrap_button_label();
}

void LiveWriterWindow::_update_wrap_button_label() {
    if (btn_wrap)
        btn_wrap->setText(
            labelled(_lw_settings.word_wrap() ? writer::WRAP_ON_LABEL : writer::WRAP_OFF_LABEL));
}

void LiveWriterWindow::_toggle_wrap() {
    _lw_settings.toggle_wrap();
    txt->setLineWrapMode(_lw_settings.word_wrap() ? QPlainTextEdit::WidgetWidth : QPlainTextEdit::NoWrap);
    _update_wrap_button_label();
}

void LiveWriterWindow::_on_ctrl_wheel(int delta) {
    const int size = _lw_settings.zoom(delta);
    QFont text_font = txt->font();
    text_font.setFamily(qs(_lw_settings.font_family()));
    text_font.setPointSize(size);
    txt->setFont(text_font);
}

void LiveWriterWindow::_open_appearance_dialog() {
    auto* dialog = new AppearanceDialog(this, _lw_settings, [this] {
        _apply_appearance();
        _set_status(writer::APPEARANCE_SAVED_TEXT);
    });
    dialog->on_error = [this](const std::string& reason) {
        _set_status(std::string(writer::APPEARANCE_ERROR_PREFIX) + reason);
    };
    last_dialog = dialog;
}

void LiveWriterWindow::_show_edit_agents_dialog() {
    if (_templates.empty()) {
        _set_status(writer::NO_AGENTS_TEXT);
        return;
    }
    last_dialog = new EditAgentsDialog(
        this, _templates, [this] { return save_templates(); },
        [this](const std::string& message) { _set_status(message); });
}

// ---- the text area ------------------------------------------------------------------------

void LiveWriterWindow::_set_status(const std::string& message) {
    status_lbl->setText(qs(message));
    status_lbl->repaint();
}

std::string LiveWriterWindow::_get_selection() const {
    const QTextCursor cursor = txt->textCursor();
    if (!cursor.hasSelection()) return {};
    return writer::selection_from_qt(cursor.selectedText().toStdString());
}

// Block by block into one string, as toPlainText() gives the text: the whole
// text is never copied in UTF-16 or in a byte array on the way, and the string
// is written in place on large pages (in a large document every copy is
// megabytes of fresh memory, page by page dearer than the copying).
namespace {

// Puts UTF-16 units as text() gives them: UTF-8, with no-break spaces as
// spaces, line and paragraph separators and frame marks as line breaks, a lone
// surrogate as '?'. Returns the byte after the last one put.
char* put_text_units(char* at, const char16_t* units, qsizetype n) {
    auto put = [&at](char32_t cp) {
        if (cp < 0x800) {
            *at++ = static_cast<char>(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            *at++ = static_cast<char>(0xE0 | (cp >> 12));
            *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        } else {
            *at++ = static_cast<char>(0xF0 | (cp >> 18));
            *at++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            *at++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        }
        *at++ = static_cast<char>(0x80 | (cp & 0x3F));
    };
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t unit = units[i];
        if (unit < 0x80) {
            *at++ = static_cast<char>(unit);
            continue;
        }
        switch (unit) {
            case 0x00A0:  // no-break space
                *at++ = ' ';
                continue;
            case 0x2028:  // line and paragraph separators, frame marks
            case 0x2029:
            case 0xFDD0:
            case 0xFDD1:
                *at++ = '\n';
                continue;
            default:
                break;
        }
        if (unit < 0xD800 || unit >= 0xE000) {
            put(unit);
        } else if (unit < 0xDC00 && i + 1 < n && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
            put(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) +
                (static_cast<char32_t>(units[i + 1]) - 0xDC00));
            ++i;
        } else {
            *at++ = '?';  // a lone surrogate, as the toolkit's UTF-8 gives it
        }
    }
    return at;
}

bool is_surrogate(QChar unit) {
    return unit.unicode() >= 0xD800 && unit.unicode() < 0xE000;
}

}  // namespace

// Block by block into one string, as toPlainText() gives the text: the whole
// text is never copied in UTF-16 or in a byte array on the way, and the string
// is written in place on large pages (in a large document every copy is
// megabytes of fresh memory, page by page dearer than the copying).
std::string LiveWriterWindow::text() const {
    const QTextDocument* doc = txt->document();
    // A UTF-16 unit takes at most three bytes, a pair of them four.
    const size_t bound = 3 * static_cast<size_t>(std::max(0, doc->characterCount())) + 1;
    std::string out;
    support::fill_string(out, bound, [doc](char* data, size_t) {
        char* at = data;
        bool first = true;
        for (QTextBlock block = doc->begin(); block.isValid(); block = block.next()) {
            if (!first) *at++ = '\n';
            first = false;
            const QString line = block.text();
            at = put_text_units(at, reinterpret_cast<const char16_t*>(line.utf16()), line.size());
        }
        return static_cast<size_t>(at - data);
    });
    return out;
}

// The text as text() gives it, from a text it was (`before`) of which the
// first `head` and the last `tail` units are known to be unchanged: only the
// units between them are read from the document. The whole text is read when
// that is not safe (an end inside a pair of units, or a pair the ends may
// have made).
std::string LiveWriterWindow::text_from(const std::string& before, long long head, long long tail) const {
    const QTextDocument* doc = txt->document();
    const long long length = std::max(0, doc->characterCount() - 1);
    head = std::clamp(head, 0LL, length);
    tail = std::clamp(tail, 0LL, length - head);
    const auto bytes = writer::utf8_ends(before, head, tail);
    if (!bytes) return text();
    const int from = static_cast<int>(head);
    const int to = static_cast<int>(length - tail);
    for (const int at : {from - 1, from, to - 1, to})
        if (at >= 0 && at < length && is_surrogate(doc->characterAt(at))) return text();
    QTextCursor range(const_cast<QTextDocument*>(doc));
    range.setPosition(from);
    range.setPosition(to, QTextCursor::KeepAnchor);
    const QString middle = range.selectedText();
    const auto [head_bytes, tail_bytes] = *bytes;
    std::string out;
    support::fill_string(
        out, head_bytes + 3 * static_cast<size_t>(middle.size()) + tail_bytes, [&](char* data, size_t) {
            std::memcpy(data, before.data(), head_bytes);
            char* at = put_text_units(data + head_bytes, reinterpret_cast<const char16_t*>(middle.utf16()),
                                      middle.size());
            std::memcpy(at, before.data() + before.size() - tail_bytes, tail_bytes);
            return static_cast<size_t>(at - data) + tail_bytes;
        });
    return out;
}

writer::TextIndex LiveWriterWindow::index_at(int qt_position) const {
    const QTextDocument* doc = txt->document();
    qt_position = std::clamp(qt_position, 0, std::max(0, doc->characterCount() - 1));
    const QTextBlock block = doc->findBlock(qt_position);
    const long long column =
        writer::utf16_to_code_points(units_of(block.text()), qt_position - block.position());
    return {block.blockNumber() + 1LL, column};
}

int LiveWriterWindow::qt_position(const writer::TextIndex& index) const {
    const QTextDocument* doc = txt->document();
    if (index.line < 1) return 0;
    if (index.line > doc->blockCount()) return std::max(0, doc->characterCount() - 1);
    const QTextBlock block = doc->findBlockByNumber(static_cast<int>(index.line - 1));
    return block.position() +
           static_cast<int>(writer::code_points_to_utf16(units_of(block.text()), index.column));
}

bool LiveWriterWindow::drawn_in_blocks(const std::string& tag) {
    return tag == TAG_BOLD || tag == TAG_ITALIC || tag.starts_with("entity_") || tag.starts_with("struct_");
}

LiveWriterWindow::Tag& LiveWriterWindow::tag_named(const std::string& tag) {
    auto [it, added] = tags.try_emplace(tag);
    if (added) tag_order.push_back(tag);
    return it->second;
}

void LiveWriterWindow::tag_configure(const std::string& tag, const QTextCharFormat& format) {
    Tag& named = tag_named(tag);
    named.format = format;
    if (drawn_in_blocks(tag))
        format_blocks(named.spans.ranges());
    else
        _redraw_tags();
}

void LiveWriterWindow::tag_add(const std::string& tag, int qt_start, int qt_end) {
    if (drawn_in_blocks(tag)) {
        add_block_ranges(tag, {{qt_start, qt_end}});
        return;
    }
    Tag& named = tag_named(tag);
    const int last = std::max(0, txt->document()->characterCount() - 1);
    QTextCursor range(txt->document());
    range.setPosition(std::clamp(std::min(qt_start, qt_end), 0, last));
    range.setPosition(std::clamp(std::max(qt_start, qt_end), 0, last), QTextCursor::KeepAnchor);
    named.ranges.push_back(range);
    _redraw_tags();
}

void LiveWriterWindow::tag_add(const std::string& tag, const writer::TextIndex& start,
                               const writer::TextIndex& end) {
    tag_add(tag, qt_position(start), qt_position(end));
}

void LiveWriterWindow::tag_remove(const std::string& tag) {
    auto it = tags.find(tag);
    if (it == tags.end()) return;
    if (!it->second.spans.empty()) {
        const writer::TextRanges gone = it->second.spans.ranges();
        it->second.spans.clear();
        format_blocks(gone);
    }
    if (it->second.ranges.empty()) return;
    it->second.ranges.clear();
    _redraw_tags();
}

std::vector<std::pair<int, int>> LiveWriterWindow::tag_ranges(const std::string& tag) const {
    std::vector<std::pair<int, int>> out;
    auto it = tags.find(tag);
    if (it == tags.end()) return out;
    for (const auto& [start, end] : it->second.spans.ranges())
        out.emplace_back(static_cast<int>(start), static_cast<int>(end));
    for (const QTextCursor& range : it->second.ranges)
        if (range.hasSelection()) out.emplace_back(range.selectionStart(), range.selectionEnd());
    return out;
}

namespace {

// Ranges as a block tag holds them: each end held to the text.
writer::TextRanges held_to(const std::vector<std::pair<long long, long long>>& ranges, long long last) {
    writer::TextRanges out;
    out.reserve(ranges.size());
    for (const auto& [from, to] : ranges)
        out.emplace_back(std::clamp(std::min(from, to), 0LL, last),
                         std::clamp(std::max(from, to), 0LL, last));
    return out;
}

// A tag's format as a block's layout takes it: the font's family and size
// stay the text area's own, so that zooming keeps the tagged text in step.
QTextCharFormat layout_format(const QTextCharFormat& format) {
    QTextCharFormat out = format;
    for (int property : {QTextFormat::FontFamilies, QTextFormat::FontPointSize, QTextFormat::FontPixelSize,
                         QTextFormat::FontSizeAdjustment})
        out.clearProperty(property);
    return out;
}

}  // namespace

void LiveWriterWindow::set_block_ranges(const std::string& tag,
                                        const std::vector<std::pair<long long, long long>>& ranges) {
    Tag& named = tag_named(tag);
    const writer::TextRanges before = named.spans.ranges();
    named.spans.assign(held_to(ranges, std::max(0, txt->document()->characterCount() - 1)));
    format_blocks(writer::changed_ranges(before, named.spans.ranges()));
}

void LiveWriterWindow::add_block_ranges(const std::string& tag,
                                        const std::vector<std::pair<long long, long long>>& ranges) {
    const writer::TextRanges added = held_to(ranges, std::max(0, txt->document()->characterCount() - 1));
    tag_named(tag).spans.add(added);
    writer::TextRanges spans = added;
    std::sort(spans.begin(), spans.end());
    format_blocks(spans);
}

void LiveWriterWindow::begin_block_edits() {
    ++block_edits;
}

void LiveWriterWindow::block_edited(int at, int removed, int added) {
    if (removed != 0 || added != 0) move_block_tags(at, removed, added);
}

void LiveWriterWindow::end_block_edits() {
    block_edits = std::max(0, block_edits - 1);
}

void LiveWriterWindow::move_block_tags(int at, int removed, int added) {
    // Text typed at a tag's end stays outside it, as for the cursor tags;
    // while loading (the opening, a preview) the ranges move as cursors do.
    writer::TextRanges spans{{at, at}, {at + added, at + added}};
    for (auto& [name, tag] : tags) {
        if (tag.spans.empty()) continue;
        tag.spans.edit(at, removed, added, !loading);
        // Blocks inside new text are new, without formats, unless a range covers them.
        for (auto [start, end] : tag.spans.meeting(at, at + added))
            spans.emplace_back(std::max<long long>(start, at), std::min<long long>(end, at + added));
    }
    std::sort(spans.begin(), spans.end());
    const bool was = in_contents_change;
    in_contents_change = true;
    format_blocks(spans);
    in_contents_change = was;
}

void LiveWriterWindow::format_blocks(const writer::TextRanges& spans) {
    if (!txt || spans.empty()) return;
    struct Drawn {
        const writer::MovingRanges* spans;
        QTextCharFormat format;
    };
    std::vector<Drawn> drawn;
    for (const std::string& name : tag_order) {
        if (!drawn_in_blocks(name)) continue;
        const Tag& tag = tags[name];
        if (!tag.spans.empty()) drawn.push_back({&tag.spans, layout_format(tag.format)});
    }
    QTextDocument* doc = txt->document();
    std::vector<std::pair<QTextBlock, QList<QTextLayout::FormatRange>>> changed;
    long long done = -1;  // the blocks starting at or before this are formatted
    QTextBlock block;     // the last block visited: the next one sought is mostly a few blocks on
    auto seek = [&](long long at) {
        if (!block.isValid() || block.position() > at) return doc->findBlock(static_cast<int>(at));
        QTextBlock near = block;
        for (int step = 0; near.isValid() && near.position() + near.length() <= at; ++step) {
            if (step == 4) return doc->findBlock(static_cast<int>(at));
            near = near.next();
        }
        return near;
    };
    for (const auto& [from, to] : spans) {
        for (QTextBlock at = seek(from); at.isValid(); at = at.next()) {
            const long long position = at.position();
            if (position > to || (position == to && from < to)) break;
            block = at;
            if (position <= done) continue;
            done = position;
            const long long end = position + at.length();
            QList<QTextLayout::FormatRange> formats;
            for (const Drawn& tag : drawn) {
                for (auto [start, stop] : tag.spans->meeting(position, end)) {
                    QTextLayout::FormatRange range;
                    range.start = static_cast<int>(std::max(start, position) - position);
                    range.length = static_cast<int>(std::min(stop, end) - position) - range.start;
                    range.format = tag.format;
                    formats.append(range);
                }
            }
            if (at.layout()->formats() != formats) changed.emplace_back(at, std::move(formats));
        }
    }
    if (changed.empty()) return;
    // Inside a change the toolkit lays out the changed blocks after the signal.
    // A few blocks are laid out again at once; many are marked, for the
    // blocks on show to be laid out when drawn.
    constexpr size_t AT_ONCE = 8;
    for (auto& [changed_block, formats] : changed) {
        changed_block.layout()->setFormats(formats);
        if (!in_contents_change && changed.size() <= AT_ONCE)
            doc->markContentsDirty(changed_block.position(), changed_block.length());
    }
    if (!in_contents_change && changed.size() > AT_ONCE) {
        const QTextBlock& first = changed.front().first;
        const QTextBlock& last = changed.back().first;
        doc->markContentsDirty(first.position(), last.position() + last.length() - first.position());
    }
}

std::map<std::string, std::vector<std::pair<int, int>>> LiveWriterWindow::saved_tag_ranges() const {
    std::map<std::string, std::vector<std::pair<int, int>>> out;
    for (const auto& [name, tag] : tags) {
        auto& kept = out[name];
        for (const auto& [start, end] : tag.spans.ranges())
            kept.emplace_back(static_cast<int>(start), static_cast<int>(end));
        for (const QTextCursor& range : tag.ranges) kept.emplace_back(range.anchor(), range.position());
    }
    return out;
}

void LiveWriterWindow::restore_tag_ranges(
    const std::map<std::string, std::vector<std::pair<int, int>>>& saved) {
    const int last = std::max(0, txt->document()->characterCount() - 1);
    for (auto& [name, tag] : tags) {
        tag.ranges.clear();
        auto kept = saved.find(name);
        if (drawn_in_blocks(name)) {
            std::vector<std::pair<long long, long long>> ranges;
            if (kept != saved.end()) ranges.assign(kept->second.begin(), kept->second.end());
            set_block_ranges(name, ranges);
            continue;
        }
        if (kept == saved.end()) continue;
        for (const auto& [anchor, position] : kept->second) {
            QTextCursor restored(txt->document());
            restored.setPosition(std::clamp(anchor, 0, last));
            restored.setPosition(std::clamp(position, 0, last), QTextCursor::KeepAnchor);
            tag.ranges.push_back(restored);
        }
    }
    _redraw_tags();
}

// A cursor at the place of an insertion moves behind the new text, so a range
// that ended there would grow over whatever is typed after it. A tag covers the
// text it was given: text put at its end stays outside it.
void LiveWriterWindow::_keep_tags_off_text_typed_at_their_end(int at, int added) {
    if (added <= 0) return;
    bool moved = false;
    for (auto& [name, tag] : tags) {
        for (QTextCursor& range : tag.ranges) {
            if (range.selectionStart() < at && range.selectionEnd() == at + added) {
                const int start = range.selectionStart();
                range.setPosition(start);
                range.setPosition(at, QTextCursor::KeepAnchor);
                moved = true;
            }
        }
    }
    if (moved) _redraw_tags();
}

void LiveWriterWindow::_redraw_tags() {
    if (!txt) return;
    QList<QTextEdit::ExtraSelection> drawn;
    for (const std::string& name : tag_order) {
        Tag& tag = tags[name];
        // Ranges whose text was deleted are dropped.
        std::erase_if(tag.ranges, [](const QTextCursor& range) { return !range.hasSelection(); });
        for (const QTextCursor& range : tag.ranges) drawn.append({range, tag.format});
    }
    txt->setExtraSelections(drawn);
}

void LiveWriterWindow::_mark_modified() {
    if (!text_changed) return;
    text_changed = false;
    _modified = true;
    tag_remove(TAG_RECENT_EDIT);
}

void LiveWriterWindow::_on_selection() {
    const QTextCursor cursor = txt->textCursor();
    if (cursor.hasSelection()) _last_insert_index = writer::format_index(index_at(cursor.selectionEnd()));
}

void LiveWriterWindow::_on_focus() {
    const auto index = writer::parse_index(_last_insert_index);
    QTextCursor cursor = txt->textCursor();
    if (cursor.hasSelection()) return;
    cursor.setPosition(qt_position(index.value_or(writer::TextIndex{})));
    txt->setTextCursor(cursor);
    txt->ensureCursorVisible();
}

namespace {

// A pane of a slot that is not hidden by the program: shown, or made and not
// yet hidden (it shows with the slot).
bool pane_on_show(const QObject* child) {
    if (!child->isWidgetType()) return false;
    const auto* pane = static_cast<const QWidget*>(child);
    if (pane->isWindow()) return false;
    return !(pane->isHidden() && pane->testAttribute(Qt::WA_WState_ExplicitShowHide));
}

}  // namespace

void LiveWriterWindow::_fit_slot(QWidget* slot) {
    if (!slot) return;
    const QObjectList& children = slot->children();
    const bool wanted = std::any_of(children.begin(), children.end(), pane_on_show);
    if (slot->isHidden() == !wanted) return;
    slot->setVisible(wanted);
}

bool LiveWriterWindow::eventFilter(QObject* watched, QEvent* event) {
    // The slots: a pane put in, taken out, shown or hidden.
    if (watched == left || watched == right) {
        auto* slot = static_cast<QWidget*>(watched);
        if (event->type() == QEvent::ChildAdded) {
            QObject* child = static_cast<QChildEvent*>(event)->child();
            if (child->isWidgetType()) child->installEventFilter(this);
            // Not while the pane is being made: a slot shown now would show
            // it half built, and the widgets it adds after would stay hidden.
            QPointer<QWidget> held(slot);
            QTimer::singleShot(0, this, [this, held] { _fit_slot(held); });
        } else if (event->type() == QEvent::ChildRemoved) {
            _fit_slot(slot);
        }
        return false;
    }
    if ((event->type() == QEvent::ShowToParent || event->type() == QEvent::HideToParent) &&
        watched->parent() && (watched->parent() == left || watched->parent() == right)) {
        _fit_slot(static_cast<QWidget*>(watched->parent()));
        return false;
    }
    if (watched == txt->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            const int delta =
                wheel->angleDelta().y() != 0 ? wheel->angleDelta().y() : wheel->angleDelta().x();
            if (delta != 0) _on_ctrl_wheel(delta);
            return true;
        }
        return false;
    }
    if (watched == txt->viewport() && event->type() == QEvent::ContextMenu) {
        _show_context_menu(static_cast<QContextMenuEvent*>(event)->globalPos());
        return true;
    }
    if (watched != txt) return OrvexWindow::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::ShortcutOverride:
        case QEvent::KeyPress: {
            auto* press = static_cast<QKeyEvent*>(event);
            const auto mods =
                press->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
            const bool undo = mods == Qt::ControlModifier && press->key() == Qt::Key_Z;
            const bool redo =
                (mods == Qt::ControlModifier && press->key() == Qt::Key_Y) ||
                (mods == (Qt::ControlModifier | Qt::ShiftModifier) && press->key() == Qt::Key_Z);
            if (!undo && !redo) {
                if (event->type() == QEvent::KeyPress && before_key_press) before_key_press(press);
                return false;
            }
            if (event->type() == QEvent::ShortcutOverride) {
                event->accept();  // the text area gets the press, not a shortcut
                return true;
            }
            if (undo)
                _undo();
            else
                _redo();
            return true;
        }
        case QEvent::KeyRelease:
            _mark_modified();
            if (after_key_release) after_key_release(static_cast<QKeyEvent*>(event));
            return false;
        case QEvent::FocusIn:
            // Only a return from another window goes back to the remembered
            // place; a menu, a dialog of this window or a click hands the
            // focus back with the cursor where the user left it.
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason) _on_focus();
            return false;
        case QEvent::FocusOut:
            // Leaving for another window: the place to come back to is where the cursor is now.
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::ActiveWindowFocusReason)
                _last_insert_index = writer::format_index(index_at(txt->textCursor().position()));
            return false;
        default:
            return false;
    }
}

// ---- context menu --------------------------------------------------------------------------

QMenu* LiveWriterWindow::build_context_menu() {
    auto* menu = new QMenu(this);
    menu->setStyleSheet(menu_style());
    // An entry whose hook is not set is listed disabled.
    for (const auto& [name, tpl] : _templates.items()) {
        QAction* task = menu->addAction(qs(name));
        task->setEnabled(static_cast<bool>(run_task));
        connect(task, &QAction::triggered, this, [this, name = name] {
            if (run_task) run_task(name);
        });
    }
    menu->addSeparator();
    QAction* canvas = menu->addAction(QStringLiteral("Use canvas node (template)\u2026"));
    canvas->setEnabled(static_cast<bool>(run_canvas_node));
    connect(canvas, &QAction::triggered, this, [this] {
        if (run_canvas_node) run_canvas_node();
    });
    menu->addSeparator();
    if (structure_flag() && !_doc_structure.empty()) {
        QMenu* levels = menu->addMenu(QStringLiteral("Assign Structure Level"));
        const std::pair<const char*, int> entries[] = {
            {"Title / Subtitle", 0}, {"Header 1", 1}, {"Header 2", 2},    {"Header 3", 3},
            {"Header 4", 4},         {"Header 5", 5}, {"Normal Text", -1}};
        for (const auto& [label, level] : entries) {
            QAction* entry = levels->addAction(labelled(label));
            entry->setEnabled(static_cast<bool>(assign_structure_level));
            connect(entry, &QAction::triggered, this, [this, level = level] {
                if (assign_structure_level) assign_structure_level(level);
            });
        }
        levels->setEnabled(static_cast<bool>(assign_structure_level));
        menu->addSeparator();
    }
    QAction* agents = menu->addAction(QStringLiteral("Edit agents (system prompts)\u2026"));
    connect(agents, &QAction::triggered, this, [this] { _show_edit_agents_dialog(); });
    return menu;
}

void LiveWriterWindow::_show_context_menu(const QPoint& global_pos) {
    QMenu* menu = build_context_menu();
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global_pos);
}

// ---- closing -----------------------------------------------------------------------------------

bool LiveWriterWindow::confirm_discard() {
    if (!_modified) return true;
    auto prompter = prompter_for(core.prompter(), this);
    if (!prompter) return true;
    return prompter->ask_with_opt_out(writer::unsaved_question({key})).confirmed;
}

void LiveWriterWindow::on_close_request() {
    if (closing()) return;
    if (!confirm_discard()) return;
    close_animate();
}

}  // namespace ui
