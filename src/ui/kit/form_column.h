#pragma once

#include "ui/kit/theme.h"

#include <QString>
#include <Qt>

#include <initializer_list>
#include <vector>

class QHBoxLayout;
class QLabel;
class QVBoxLayout;
class QWidget;

namespace ui {

// One place in a row made by FormColumn::row: a widget, or (null) a stretch.
struct RowPart {
    RowPart(QWidget* w, int s = 0) : widget(w), stretch(s) {}
    static RowPart gap(int stretch = 1) { return RowPart(nullptr, stretch); }

    QWidget* widget;
    int stretch;
};

// A note in the quiet grey of hints, Arial 10; with a wrap width it wraps at
// that width and keeps the height its lines need there.
QLabel* make_note(QWidget* parent, const QString& text, int wrap_width = 0);

// Builds a window's column from short calls, top to bottom: labels, labelled
// fields and rows of widgets. The widgets are created or given with the
// column's parent; the layouts are the column's.
class FormColumn {
  public:
    FormColumn(QWidget* parent, QVBoxLayout* column) : owner(parent), col(column) {}
    // A column laid on the widget itself, without margins of its own: a page or
    // panel inside a window's column.
    static FormColumn inside(QWidget* widget);

    QWidget* parent() const { return owner; }
    QVBoxLayout* layout() const { return col; }

    // A label in the given look (make_label).
    QLabel* label(const QString& text, const LabelLook& look = {});
    // A bold heading (heading_label).
    QLabel* heading(const QString& text, int point_size = 14);
    // A note (make_note).
    QLabel* note(const QString& text, int wrap_width = 0);
    // The caption, then the field at a fixed width, left-aligned in one row; a
    // caption width lines up the fields of several rows.
    QHBoxLayout* field(const QString& caption, QWidget* field, int width, int caption_width = 0);
    // The widgets in one row, in order, with their stretches; RowPart::gap() is a stretch.
    QHBoxLayout* row(std::initializer_list<RowPart> parts) { return add_row(parts.begin(), parts.end()); }
    // A row whose parts are gathered first (some shown only on a condition).
    QHBoxLayout* row(const std::vector<RowPart>& parts) {
        return add_row(parts.data(), parts.data() + parts.size());
    }
    // Adds a widget of the caller's under the last row.
    template <class W>
    W* add(W* widget, int stretch = 0, Qt::Alignment alignment = {}) {
        add_widget(widget, stretch, alignment);
        return widget;
    }
    void space(int pixels);
    // The rest of the column's height, here: what follows sits at the bottom.
    void stretch(int factor = 1);

  private:
    void add_widget(QWidget* widget, int stretch, Qt::Alignment alignment);
    QHBoxLayout* add_row(const RowPart* begin, const RowPart* end);

    QWidget* owner;
    QVBoxLayout* col;
};

}  // namespace ui
