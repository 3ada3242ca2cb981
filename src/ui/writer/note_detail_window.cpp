/*
 * Builds the window for one note and keeps its slider, percent label and both text boxes at a
 * single zoom value. Every change of size runs through apply_zoom: the slider reaches it by
 * valueChanged, Ctrl and the wheel by eventFilter, and the constructor calls it once for the
 * opening size. apply_zoom clamps the value, updates the widgets and reports to on_zoom only when
 * asked to. It touches the slider, the label and both boxes, so all four must exist before its
 * first call.
 */
#include "ui/writer/note_detail_window.h"

#include "core/writer/record_pane_model.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace ui {

NoteDetailWindow::NoteDetailWindow(QWidget* owner, const core::writer::NoteRecord& record,
                                   core::writer::NoteKind kind, bool archived, double zoom,
                                   std::function<void(double)> on_zoom)
    : OrvexWindow(owner, 700, 520, qs(core::writer::detail_window_title(record, kind, archived))),
      on_zoom(std::move(on_zoom)) {
    setObjectName(QStringLiteral("note_detail_window"));
    const core::writer::NotePaneSpec& spec = core::writer::note_pane_spec(kind);
    auto* layout = new QVBoxLayout(this);
    auto* heading = new QLabel(qs(archived ? core::writer::archived_title(record) : record.action), this);
    // Plain text, so an action that contains markup shows as it was written.
    heading->setTextFormat(Qt::PlainText);
    QFont bold = heading->font();
    bold.setBold(true);
    bold.setPointSize(13);
    heading->setFont(bold);
    layout->addWidget(heading);

    auto box = [this](const std::string& content, const char* empty) {
        auto* edit = new QPlainTextEdit(this);
        edit->setReadOnly(true);
        edit->setPlainText(content.empty() ? qs(empty) : qs(content));
        // Wheel turns over the text arrive at the viewport, not at the box around it, so both are
        // watched.
        edit->viewport()->installEventFilter(this);
        edit->installEventFilter(this);
        return edit;
    };
    layout->addWidget(new QLabel(QStringLiteral("Selection:"), this));
    selection = box(record.snippet, "(no selection text)");
    selection->setObjectName(QStringLiteral("detail_selection"));
    selection->setFixedHeight(100);
    layout->addWidget(selection);
    layout->addWidget(new QLabel(qs(spec.text_label), this));
    text = box(record.text, spec.empty_text);
    text->setObjectName(QStringLiteral("detail_text"));
    text->setMinimumHeight(260);
    layout->addWidget(text, 1);

    auto* row = new QHBoxLayout();
    row->addWidget(new QLabel(QStringLiteral("Text size:"), this));
    percent = new QLabel(this);
    percent->setObjectName(QStringLiteral("detail_zoom_label"));
    percent->setMinimumWidth(48);
    row->addWidget(percent);
    slider = new QSlider(Qt::Horizontal, this);
    slider->setObjectName(QStringLiteral("detail_zoom_slider"));
    slider->setRange(0, core::writer::DETAIL_ZOOM_STEPS);
    row->addWidget(slider, 1);
    layout->addLayout(row);

    // Runs before the slider is connected and with notify off, so opening a window does not report
    // its starting size as a change.
    apply_zoom(core::writer::initial_detail_zoom(zoom), false, false);
    connect(slider, &QSlider::valueChanged, this,
            [this](int position) { apply_zoom(core::writer::slider_to_detail_zoom(position), true, true); });
}

void NoteDetailWindow::apply_zoom(double zoom, bool from_slider, bool notify) {
    current_zoom = core::writer::clamp_detail_zoom(zoom);
    // Moving the slider would emit valueChanged and apply the zoom again, rounded to a slider
    // step. The signals are blocked for that reason, and a change that came from the slider does
    // not move it again.
    if (!from_slider) {
        const QSignalBlocker block(slider);
        slider->setValue(core::writer::detail_zoom_to_slider(current_zoom));
    }
    percent->setText(qs(core::writer::detail_zoom_label(current_zoom)));
    for (QPlainTextEdit* edit : {selection, text}) {
        QFont font = edit->font();
        font.setPointSize(core::writer::detail_font_points(current_zoom));
        edit->setFont(font);
    }
    if (notify && on_zoom) on_zoom(current_zoom);
}

bool NoteDetailWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Wheel) {
        auto* wheel = static_cast<QWheelEvent*>(event);
        if (wheel->modifiers() & Qt::ControlModifier) {
            const int delta = wheel->angleDelta().y();
            // Only the direction counts: a delta of 120 and one of 15 both move the zoom by one
            // step.
            if (delta != 0)
                apply_zoom(current_zoom + (delta > 0 ? core::writer::DETAIL_ZOOM_WHEEL_STEP
                                                     : -core::writer::DETAIL_ZOOM_WHEEL_STEP),
                           false, true);
            // Consumed even with a vertical delta of 0, because a read-only QPlainTextEdit zooms
            // by itself on Ctrl and wheel, which would bypass the slider and the label.
            return true;
        }
    }
    return OrvexWindow::eventFilter(watched, event);
}

}  // namespace ui
