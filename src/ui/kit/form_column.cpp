/*
 * Stacks widgets and rows in a vertical layout in the order of the calls. label, heading and note
 * create a widget under the owner and hand it to add, while field and row build a horizontal line
 * through add_row. The column keeps plain pointers to its parent and layout, so both must outlive
 * its use.
 */
#include "ui/kit/form_column.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace ui {

FormColumn FormColumn::inside(QWidget* widget) {
    // Constructing the layout with the widget installs it there, so the widget must not have a
    // layout yet.
    auto* column = new QVBoxLayout(widget);
    column->setContentsMargins(0, 0, 0, 0);
    return FormColumn(widget, column);
}

QLabel* FormColumn::label(const QString& text, const LabelLook& look) {
    return add(make_label(owner, text, look));
}

QLabel* FormColumn::heading(const QString& text, int point_size) {
    return add(heading_label(owner, text, point_size));
}

QLabel* make_note(QWidget* parent, const QString& text, int wrap_width) {
    auto* note = make_label(
        parent, text, {.colour = colours::QUIET_TEXT, .point_size = 10, .family = QStringLiteral("Arial")});
    if (wrap_width > 0) {
        note->setWordWrap(true);
        note->setMaximumWidth(wrap_width);
        // The column asks the note's height for the column's width, which is
        // wider than the note: the height of its own width is the least it gets.
        note->setMinimumHeight(note->heightForWidth(wrap_width));
    }
    return note;
}

QLabel* FormColumn::note(const QString& text, int wrap_width) {
    return add(make_note(owner, text, wrap_width));
}

QHBoxLayout* FormColumn::field(const QString& caption, QWidget* field, int width, int caption_width) {
    field->setFixedWidth(width);
    auto* name = new QLabel(caption, owner);
    if (caption_width > 0) name->setFixedWidth(caption_width);
    // The closing gap takes up the spare width; without it the row would spread that width over
    // the caption and its surroundings.
    return row({name, field, RowPart::gap()});
}

QHBoxLayout* FormColumn::add_row(const RowPart* begin, const RowPart* end) {
    auto* line = new QHBoxLayout();
    for (const RowPart* part = begin; part != end; ++part) {
        // A null widget marks a stretch, so a pointer that is null by mistake silently becomes an
        // empty stretch instead of failing.
        if (part->widget) {
            line->addWidget(part->widget, part->stretch);
        } else {
            line->addStretch(part->stretch);
        }
    }
    col->addLayout(line);
    return line;
}

void FormColumn::space(int pixels) {
    col->addSpacing(pixels);
}

void FormColumn::stretch(int factor) {
    col->addStretch(factor);
}

// Kept out of the add template because the header only forward-declares QVBoxLayout.
void FormColumn::add_widget(QWidget* widget, int stretch, Qt::Alignment alignment) {
    col->addWidget(widget, stretch, alignment);
}

}  // namespace ui
