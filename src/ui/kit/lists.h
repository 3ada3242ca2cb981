#pragma once

class QScrollArea;
class QVBoxLayout;
class QWidget;

namespace ui {

// How a list made by make_list sits in its window.
struct ListLook {
    int height = 0;                 // a fixed height; 0: the list takes the room left over
    bool framed = true;             // false: no frame drawn round the scroll area
    QWidget* frame = nullptr;       // a frame of its own round the list (a group box), added in its place
    bool horizontal_bar = true;     // false: never a horizontal scroll bar
    bool see_through = false;       // the panel behind shows through the list
    int margin = -1;                // the rows' margins all round; -1: the style's
    int spacing = -1;               // between rows; -1: the style's
    bool trailing_stretch = false;  // rows go above a stretch (insert them before it) instead of top-aligned
};

// A scrolling column of rows (tick boxes, entries), kept at the top.
struct ScrollingList {
    QScrollArea* scroll = nullptr;
    QWidget* content = nullptr;     // the rows' parent
    QVBoxLayout* column = nullptr;  // the rows' layout
};

// The one list maker of the windows: the list is added to into.
ScrollingList make_list(QWidget* parent, QVBoxLayout* into, const ListLook& look = {});

}  // namespace ui
