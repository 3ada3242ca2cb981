/*
 * Shows the chosen entry as a header followed by its content, and remembers where the content and
 * its agent blocks end up in the document. refresh_text_view rebuilds it all, while
 * add_agent_blocks slips new blocks in at the remembered place. Styles arrive as spans counted in
 * code points and are converted to the UTF-16 positions the document uses. The rest handles zoom,
 * copying a selection and the keys and wheel events that trigger them.
 */
#include "ui/monitor/job_monitor_window.h"

#include "core/cabinet/import_pipeline.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/kit/qt_prompter.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/rich_clipboard.h"
#include "ui/kit/theme.h"
#include "ui/kit/ui_thread.h"
#include "ui/monitor/job_monitor_parts.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <exception>

namespace ui {

using namespace job_monitor;

namespace {

using core::monitor::Style;

// Document positions (UTF-16) of code point offsets into text; the same
// numbers unless text holds characters beyond U+FFFF.
std::vector<int> utf16_offsets(const std::string& text, const std::vector<size_t>& points) {
    std::vector<int> out(points.size());
    bool wide = false;
    for (unsigned char c : text) {
        // A lead byte of 0xF0 or more starts a four-byte UTF-8 character, the kind that takes two
        // UTF-16 units. Without one, the offsets are already positions and the slower walk is
        // skipped.
        if (c >= 0xF0) {
            wide = true;
            break;
        }
    }
    if (!wide) {
        for (size_t i = 0; i < points.size(); ++i) out[i] = static_cast<int>(points[i]);
        return out;
    }
    // Visiting the points in rising order lets one pass over the text serve them all, and writing
    // to out[i] keeps the caller's order. For "a", a four-byte character and "b", the points {2,
    // 1} give {3, 1}.
    std::vector<size_t> order(points.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return points[a] < points[b]; });
    size_t byte = 0;
    size_t cp = 0;
    int units = 0;
    for (size_t i : order) {
        // Stops at the end of the text, so a point beyond it gets the end position.
        while (cp < points[i] && byte < text.size()) {
            const auto lead = static_cast<unsigned char>(text[byte]);
            const size_t width = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            units += width == 4 ? 2 : 1;
            byte += width;
            ++cp;
        }
        out[i] = units;
    }
    return out;
}

}  // namespace

// ---- text view ----------------------------------------------------------------------------

QTextCharFormat JobMonitorWindow::style_format(Style style) const {
    // The enum value is the index, so the styles must be stored in the enum's order.
    return styles[static_cast<size_t>(style)];
}

// Old markings refer to the text being replaced and go first. The placeholder and the content mark
// are left for the caller to update.
void JobMonitorWindow::set_text(const QString& value) {
    text->setExtraSelections({});
    text->setPlainText(value);
}

// Spans count from the start of content, and from is where that content begins in the document.
// With from at 40, a span of 3 starting at 5 covers 45 to 48 if no character takes two units.
void JobMonitorWindow::apply_spans(int from, const std::string& content,
                                   const std::vector<core::monitor::Span>& spans) {
    if (spans.empty()) return;
    std::vector<size_t> points;
    points.reserve(spans.size() * 2);
    for (const auto& span : spans) {
        points.push_back(span.start);
        points.push_back(span.start + span.length);
    }
    // Each span gives two neighbouring points, so span i has its start at 2 * i and its end at 2 *
    // i + 1.
    const std::vector<int> at = utf16_offsets(content, points);
    QTextCursor cursor(text->document());
    // The edit block joins the format changes into one, so the document is not laid out again
    // after each span.
    cursor.beginEditBlock();
    for (size_t i = 0; i < spans.size(); ++i) {
        cursor.setPosition(from + at[2 * i]);
        cursor.setPosition(from + at[2 * i + 1], QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(style_format(spans[i].style));
    }
    cursor.endEditBlock();
}

// Needs curr_node_data, from which the header comes. Segments are given when the content was
// pieced together from styled parts, and are null when it has none.
void JobMonitorWindow::insert_styled(const std::string& content,
                                     const std::vector<core::monitor::Segment>* segments) {
    const QString header = qs(core::monitor::view_header(*curr_node_data));
    set_text(header + qs(content));
    placeholder = Placeholder::None;
    // The QString's size is in UTF-16 units, the same measure as document positions.
    content_start_mark = static_cast<int>(header.size());
    if (segments) {
        QTextCursor cursor(text->document());
        cursor.beginEditBlock();
        int at = *content_start_mark;
        for (const auto& segment : *segments) {
            // Lengths are taken from the converted text, so the running position holds for
            // characters outside ASCII too. It also depends on content being the segments' texts
            // joined in this order.
            const int length = static_cast<int>(qs(segment.text).size());
            if (segment.style != Style::Plain) {
                cursor.setPosition(at);
                cursor.setPosition(at + length, QTextCursor::KeepAnchor);
                cursor.mergeCharFormat(style_format(segment.style));
            }
            at += length;
        }
        cursor.endEditBlock();
    }
    // Runs after the segments, and its formats are merged over theirs, not put in their place.
    apply_spans(*content_start_mark, content, styler.style(content));
}

void JobMonitorWindow::refresh_text_view() {
    if (!curr_node_data) return;
    ++rebuilds;
    view_stale = false;
    // Stays empty in the audit view, which is how refresh_ui knows not to add agent blocks there.
    shown_content.clear();
    if (audit_view) {
        set_look(clean_button, QString::fromLatin1(colours::NEUTRAL_BUTTON), false);
        set_look(validate_button, QString::fromLatin1(colours::NEUTRAL_BUTTON), false);
        const std::vector<core::monitor::Segment> segments = core::monitor::audit_view(*curr_node_data);
        std::string content;
        for (const auto& segment : segments) content += segment.text;
        insert_styled(content, &segments);
        return;
    }
    core::monitor::OutputView view = core::monitor::output_view(*curr_node_data);
    expected_rows = view.expected_rows;
    if (view.consolidated) {
        set_look(clean_button, QString::fromLatin1(colours::CLEAN_BUTTON), true);
        const bool rows = expected_rows > 0;
        set_look(validate_button,
                 rows ? QString::fromLatin1(colours::VALIDATE_BUTTON)
                      : QString::fromLatin1(colours::NEUTRAL_BUTTON),
                 rows);
    } else {
        set_look(clean_button, QString::fromLatin1(colours::NEUTRAL_BUTTON), false);
        set_look(validate_button, QString::fromLatin1(colours::NEUTRAL_BUTTON), false);
    }
    insert_styled(view.content, nullptr);
    const std::string blocks = core::monitor::agent_blocks(*curr_node_data);
    // The same spot is kept in two measures: bytes into shown_content and UTF-16 units into the
    // document. An "é" counts 2 in the first and 1 in the second. Both rely on the content
    // beginning with the agent blocks.
    agents_end = blocks.size();
    agents_end_position = static_cast<int>(qs(blocks).size());
    shown_content = std::move(view.content);
}

// Called while curr_node_data is still the older record, whose agent count tells where the new
// ones begin: with 3 agents held and 5 in now, the blocks are asked for from 3 on.
void JobMonitorWindow::add_agent_blocks(const core::RunNodeEntry& now) {
    ++rebuilds;
    const std::string blocks = core::monitor::agent_blocks(now, curr_node_data->sub_agents.size());
    const QString added = qs(blocks);
    // A cursor of its own leaves the user's cursor and selection in charge of the widget.
    QTextCursor cursor(text->document());
    cursor.setPosition(*content_start_mark + agents_end_position);
    cursor.insertText(added, QTextCharFormat());
    // The string has to match the document before styling, and agents_end must still mark the
    // start of the added piece for style_insert. Both end marks move on only afterwards.
    shown_content.insert(agents_end, blocks);
    apply_spans(*content_start_mark, shown_content,
                styler.style_insert(shown_content, agents_end, blocks.size()));
    agents_end += blocks.size();
    agents_end_position += static_cast<int>(added.size());
    expected_rows = now.sub_agents.size();
}

QString JobMonitorWindow::content_text() const {
    if (!content_start_mark) return {};
    // Read from the document, not from shown_content, so it includes what the user typed in edit
    // mode.
    return plain(text->document()->toPlainText()).mid(*content_start_mark);
}

void JobMonitorWindow::show_audit(bool audit) {
    audit_view = audit;
    set_look(output_tab,
             audit ? QString::fromLatin1(colours::TOOL_BUTTON) : QString::fromLatin1(colours::ACTIVE_BUTTON));
    set_look(audit_tab,
             audit ? QString::fromLatin1(colours::ACTIVE_BUTTON) : QString::fromLatin1(colours::TOOL_BUTTON));
    // While a prompt is showing there is no entry to redraw, and only the tabs and the choice of
    // view change.
    if (curr_node_data && content_start_mark) refresh_text_view();
}

void JobMonitorWindow::on_zoom(int steps) {
    // Zooming out stops at the smallest size; there is no upper limit here.
    font_size = std::max(MIN_FONT_SIZE, font_size + steps);
    text->setFont(courier(font_size));
    if (curr_node_data && content_start_mark) refresh_text_view();
}

// ---- copying a selection --------------------------------------------------------------------

void JobMonitorWindow::menu_copy_rich() {
    // Qt's selectedText separates lines with U+2029, which plain turns into ordinary line breaks.
    const QString selection = plain(text->textCursor().selectedText());
    if (selection.isEmpty()) return;
    try {
        support::log_line(RichClipboard::copy(selection.toStdString()) ? "Rich text copied to clipboard."
                                                                       : "Failed to copy rich text.");
    } catch (const std::exception& e) {
        support::log_line(std::string("Copy Error: ") + e.what());
    }
}

void JobMonitorWindow::menu_copy_plain() {
    const QString selection = plain(text->textCursor().selectedText());
    if (selection.isEmpty()) return;
    // Qt does not support exceptions passing through its event handling, so they stop here.
    try {
        RichClipboard::_copy_plain(selection.toStdString());
    } catch (...) {
    }
}

void JobMonitorWindow::show_context_menu(const QPoint& pos) {
    // The menu can live on the stack because exec returns only after it has closed.
    QMenu menu(text);
    menu.setStyleSheet(menu_style());
    menu.addAction(QStringLiteral("Copy as Rich Text (Ctrl+C)"), this, [this] { menu_copy_rich(); });
    menu.addAction(QStringLiteral("Copy Plain Text (Ctrl+Shift+C)"), this, [this] { menu_copy_plain(); });
    menu.exec(text->mapToGlobal(pos));
}

// Key presses reach the text widget but wheel events reach its viewport, so both are watched.
// Returning true keeps the widget from also doing its own copy or scroll.
bool JobMonitorWindow::eventFilter(QObject* watched, QEvent* event) {
    if (watched == text && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_C && (key->modifiers() & Qt::ControlModifier)) {
            if (key->modifiers() & Qt::ShiftModifier) {
                menu_copy_plain();
            } else {
                menu_copy_rich();
            }
            return true;
        }
    }
    if (watched == text->viewport() && event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            const int delta = wheel->angleDelta().y();
            // Only the direction counts, one size step per event. A purely sideways turn changes
            // nothing but is still consumed.
            if (delta != 0) on_zoom(delta > 0 ? 1 : -1);
            return true;
        }
    }
    return OrvexWindow::eventFilter(watched, event);
}

}  // namespace ui
