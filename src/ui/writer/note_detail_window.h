#pragma once

#include "core/writer/writer_records.h"
#include "ui/kit/orvex_window.h"

#include <functional>

class QLabel;
class QPlainTextEdit;
class QSlider;

namespace ui {

// The full text of one comment or research result: its action as heading, the
// selection and the text in read-only boxes, and the text size slider whose
// value all detail windows of one writer share.
class NoteDetailWindow : public OrvexWindow {
    Q_OBJECT

  public:
    // zoom: the saved detail zoom; on_zoom receives every change (to be saved).
    NoteDetailWindow(QWidget* owner, const core::writer::NoteRecord& record, core::writer::NoteKind kind,
                     bool archived, double zoom, std::function<void(double)> on_zoom);

    double zoom() const { return current_zoom; }
    QPlainTextEdit* selection_box() const { return selection; }
    QPlainTextEdit* text_box() const { return text; }
    QSlider* zoom_slider() const { return slider; }
    QLabel* zoom_label() const { return percent; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void apply_zoom(double zoom, bool from_slider, bool notify);

    QPlainTextEdit* selection = nullptr;
    QPlainTextEdit* text = nullptr;
    QSlider* slider = nullptr;
    QLabel* percent = nullptr;
    double current_zoom = 1.0;
    std::function<void(double)> on_zoom;
};

}  // namespace ui
