#pragma once

#include "ui/network/network_part_hooks.h"

#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>
#include <vector>

class QComboBox;
class QGraphicsScene;
class QGraphicsView;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace core {
struct NetworkViewState;
}

namespace ui {

class NetworkStrip;

// The graph view's timeline: the row ("Timeline:", the start and end menus,
// "All") and under it the strip, a line with a dot and a label per segment of
// the state. A click on a mark shows its segment alone, a hover puts the
// segment's text on the info line; the menus and "All" set the time range.
// Every range change redraws (the items are kept). Window thread only.
class NetworkTimeline : public QObject {
  public:
    // Puts the row and the strip at the end of `column`; `parent`: the graph
    // view, the parent of the timeline's widgets.
    NetworkTimeline(core::NetworkViewState& state, NetworkPartHooks hooks, QVBoxLayout* column,
                    QWidget* parent);

    // Redraws the strip and refills the range menus from the state.
    void refresh();

    QGraphicsView* strip() const;
    QComboBox* start_menu() const { return range_start; }
    QComboBox* end_menu() const { return range_end; }
    QPushButton* all_button() const { return show_all; }

    // Strip marks as drawn: dot centres and label texts, by segment index.
    struct DrawnMark {
        int segment = 0;
        QPointF dot;
        QString label;
        QRectF label_rect;
    };
    std::vector<DrawnMark> drawn_marks() const;

  private:
    void draw_strip();
    void show_range_in_menus();
    void on_range_change();
    void show_segment(int index);
    void show_whole();
    std::optional<int> mark_at(const QPointF& pos) const;

    core::NetworkViewState& view_state;
    NetworkPartHooks hooks;
    QComboBox* range_start = nullptr;
    QComboBox* range_end = nullptr;
    QPushButton* show_all = nullptr;
    bool filling_menus = false;
    QGraphicsScene* scene = nullptr;
    NetworkStrip* strip_view = nullptr;
    // The strip's drawn marks: where each segment's dot and label lie.
    struct Mark {
        int segment = 0;
        QRectF dot_rect;
        QRectF label_rect;
        QString text;
        QPointF centre;
    };
    std::vector<Mark> marks;
};

}  // namespace ui
