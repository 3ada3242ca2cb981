#include "ui/kit/lists.h"

#include <QScrollArea>
#include <QVBoxLayout>

namespace ui {

ScrollingList make_list(QWidget* parent, QVBoxLayout* into, const ListLook& look) {
    ScrollingList list;
    list.scroll = new QScrollArea(parent);
    list.scroll->setWidgetResizable(true);
    if (!look.framed) list.scroll->setFrameShape(QFrame::NoFrame);
    if (look.height > 0) list.scroll->setFixedHeight(look.height);
    list.content = new QWidget(list.scroll);
    list.column = new QVBoxLayout(list.content);
    list.column->setAlignment(Qt::AlignTop);
    list.scroll->setWidget(list.content);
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
