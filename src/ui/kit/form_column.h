#pragma once

#include "ui/kit/theme.h"

#include <QString>
#include <Qt>

#include <initializer_list>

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

    QWidget* parent() const { return owner; }
    QVBoxLayout* layout() const { return col; }

    // A label in the given look (make_label).
    QLabel* label(const QString& text, const LabelLook& look = {});
    // A note (make_note).
    QLabel* note(const QString& text, int wrap_width = 0);
    // The caption, then the field at a fixed width, left-aligned in one row.
    QHBoxLayout* field(const QString& caption, QWidget* field, int width);
    // The widgets in one row, in order, with their stretches; RowPart::gap() is a stretch.
    QHBoxLayout* row(std::initializer_list<RowPart> parts);
    // Adds a widget of the caller's under the last row.
    template <class W>
    W* add(W* widget, int stretch = 0, Qt::Alignment alignment = {}) {
        add_widget(widget, stretch, alignment);
        return widget;
    }
    void space(int pixels);

  private:
    void add_widget(QWidget* widget, int stretch, Qt::Alignment alignment);

    QWidget* owner;
    QVBoxLayout* col;
};

}  // namespace ui
