#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ui {

// What a part of the graph view needs of the view and the window around it (a
// part takes those it uses), given by the view when it makes the part. Every
// hook is set.
struct NetworkPartHooks {
    // Shows a text in the window's info line.
    std::function<void(const std::string& text)> info;
    // Draws the graph anew from the state (the items are kept where the graph is unchanged).
    std::function<void()> redraw;
    // The info line: how many nodes and edges the filters leave drawn, of how many.
    std::function<void()> say_shown_counts;
    // The types of the active entity model (the built-in types when it has none).
    std::function<std::vector<std::string>()> legend_types;
    // Places every drawn node and label for the zoom anew.
    std::function<void()> place_items;
    // Whether a layout is running on the task service.
    std::function<bool()> layout_running;
};

}  // namespace ui
