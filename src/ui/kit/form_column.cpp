#include "ui/kit/form_column.h"

#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace ui {

QLabel* FormColumn::label(const QString& text, const LabelLook& look) {
    return add(make_label(owner, text, look));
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

QHBoxLayout* FormColumn::field(const QString& caption, QWidget* field, int width) {
    field->setFixedWidth(width);
    return row({new QLabel(caption, owner), field, RowPart::gap()});
}

QHBoxLayout* FormColumn::row(std::initializer_list<RowPart> parts) {
    auto* line = new QHBoxLayout();
    for (const RowPart& part : parts) {
        if (part.widget) {
            line->addWidget(part.widget, part.stretch);
        } else {
            line->addStretch(part.stretch);
        }
    }
    col->addLayout(line);
    return line;
}

void FormColumn::space(int pixels) {
    col->addSpacing(pixels);
}

void FormColumn::add_widget(QWidget* widget, int stretch, Qt::Alignment alignment) {
    col->addWidget(widget, stretch, alignment);
}

}  // namespace ui
