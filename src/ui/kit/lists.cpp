/*
 * Assembles a scroll area, a content widget and a column layout as the ListLook asks, adds them to
 * the caller's layout and returns pointers to all three, so that the caller can fill in the rows.
 */
#include "ui/kit/lists.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

ScrollingList make_list(QWidget* parent, QVBoxLayout* into, const ListLook& look) {
    ScrollingList list;
    list.scroll = new QScrollArea(parent);
    // Lets the content follow the scroll area's size, so rows use the full width.
    list.scroll->setWidgetResizable(true);
    if (!look.framed) list.scroll->setFrameShape(QFrame::NoFrame);
    if (look.height > 0) list.scroll->setFixedHeight(look.height);
    if (!look.horizontal_bar) list.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list.content = new QWidget(list.scroll);
    if (look.see_through) list.content->setAttribute(Qt::WA_TranslucentBackground);
    list.column = new QVBoxLayout(list.content);
    if (look.margin >= 0) list.column->setContentsMargins(look.margin, look.margin, look.margin, look.margin);
    if (look.spacing >= 0) list.column->setSpacing(look.spacing);
    if (look.trailing_stretch) {
        list.column->addStretch(1);
    } else {
        list.column->setAlignment(Qt::AlignTop);
    }
    // The column is installed before this call, as QScrollArea requires, and the scroll area then
    // owns the content.
    list.scroll->setWidget(list.content);
    if (look.see_through) list.scroll->viewport()->setAutoFillBackground(false);
    // A list of fixed height claims no share of the spare room.
    const int stretch = look.height > 0 ? 0 : 1;
    if (look.frame) {
        auto* frame_layout = new QVBoxLayout(look.frame);
        frame_layout->addWidget(list.scroll);
        into->addWidget(look.frame, stretch);
    } else {
        into->addWidget(list.scroll, stretch);
    }
    return list;
}

}  // namespace ui
