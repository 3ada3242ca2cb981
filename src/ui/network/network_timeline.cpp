/*
 * Lets the user limit the graph to a range of time segments, through two menus, a button or a
 * click on a strip of dots. Each of these ends in the same path: store the range in the shared
 * state, redraw the graph, then report the counts. The menus are brought in line with the state
 * when the change came from elsewhere, with a flag keeping their signals quiet. The strip shows
 * all segments whatever the range, so it is redrawn on a refresh or resize, not on a range change.
 */
#include "ui/network/network_timeline.h"

#include "core/network/network_view.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/network/network_strip.h"

#include <QComboBox>
#include <QFont>
#include <QGraphicsEllipseItem>
#include <QGraphicsScene>
#include <QGraphicsSimpleTextItem>
#include <QHBoxLayout>
#include <QLabel>
#include <QPen>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include <utility>

namespace ui {

namespace palette = network_view_colours;

namespace {

constexpr int MENU_WIDTH = 120;

}  // namespace

NetworkTimeline::NetworkTimeline(core::NetworkViewState& state, NetworkPartHooks hooks, QVBoxLayout* column,
                                 QWidget* parent)
    : QObject(parent), view_state(state), hooks(std::move(hooks)) {
    auto* bar = new QWidget(parent);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new QLabel("Timeline:", bar));
    range_start = new QComboBox(bar);
    range_start->setFixedWidth(MENU_WIDTH);
    range_end = new QComboBox(bar);
    range_end->setFixedWidth(MENU_WIDTH);
    show_all = new QPushButton("All", bar);
    row->addWidget(range_start);
    row->addWidget(range_end);
    row->addWidget(show_all);
    row->addStretch(1);
    // This signal also comes when code fills or sets the menu; the flag lets through just the
    // user's choices.
    connect(range_start, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_menus) on_range_change();
    });
    connect(range_end, &QComboBox::currentIndexChanged, this, [this] {
        if (!filling_menus) on_range_change();
    });
    connect(show_all, &QPushButton::clicked, this, [this] { show_whole(); });
    column->addWidget(bar);

    scene = new QGraphicsScene(parent);
    scene->setItemIndexMethod(QGraphicsScene::NoIndex);
    NetworkStripHooks strip_hooks;
    strip_hooks.clicked = [this](const QPointF& pos) {
        if (const std::optional<int> segment = mark_at(pos)) show_segment(*segment);
    };
    strip_hooks.hovered = [this](const QPointF& pos) {
        // The constructor's parameter hides the member of the same name and was moved from above,
        // so the member is named through this.
        if (const std::optional<int> segment = mark_at(pos))
            this->hooks.info(core::strip_hover_text(view_state._segments, static_cast<size_t>(*segment)));
    };
    strip_hooks.left = [this] {
        this->hooks.info(core::strip_leave_text(view_state._nodes.size(), view_state._edges.size()));
    };
    strip_hooks.resized = [this] { draw_strip(); };
    strip_view = new NetworkStrip(scene, std::move(strip_hooks), parent);
    column->addWidget(strip_view);
}

QGraphicsView* NetworkTimeline::strip() const {
    return strip_view;
}

void NetworkTimeline::draw_strip() {
    // Clearing deletes the scene's items. The marks hold copies of their rectangles, not pointers,
    // and are emptied with them so that no click hits a segment that is gone.
    scene->clear();
    marks.clear();
    const auto& segments = view_state._segments;
    if (segments.empty()) return;
    const double width = core::strip_width(strip_view->viewport()->width());
    scene->addLine(core::STRIP_MARGIN, core::STRIP_LINE_Y, width - core::STRIP_MARGIN, core::STRIP_LINE_Y,
                   QPen(QColor(palette::STRIP_LINE), 2));
    const QPen dot_pen(QColor(palette::STRIP_DOT_OUTLINE), 1);
    const QBrush dot_fill{QColor(palette::STRIP_DOT)};
    const QFont font("Segoe UI", 8);
    const QBrush label_brush{QColor(palette::STRIP_LABEL)};
    const std::vector<core::StripMark> placed = core::strip_marks(segments, width);
    for (size_t i = 0; i < placed.size(); ++i) {
        const double x = placed[i].x;
        const double r = core::STRIP_DOT_RADIUS;
        auto* dot = scene->addEllipse(x - r, core::STRIP_LINE_Y - r, 2 * r, 2 * r, dot_pen, dot_fill);
        auto* label = scene->addSimpleText(qs(placed[i].label), font);
        label->setBrush(label_brush);
        // A label near either end is moved in so that it is drawn whole.
        const double label_width = label->boundingRect().width();
        // Centred under the dot first: a label 60 wide at x = 20 would start at -10, outside the
        // strip's left edge at 0.
        label->setPos(core::start_within(x - label_width / 2, label_width, 0, width), core::STRIP_LABEL_Y);
        marks.push_back({static_cast<int>(i), dot->sceneBoundingRect(), label->sceneBoundingRect(),
                         qs(placed[i].label), QPointF(x, core::STRIP_LINE_Y)});
    }
}

std::optional<int> NetworkTimeline::mark_at(const QPointF& pos) const {
    // Searched from the last mark back, because later items are drawn over earlier ones: where
    // labels overlap, the one on top is hit.
    for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
        if (it->dot_rect.contains(pos) || it->label_rect.contains(pos)) return it->segment;
    }
    return std::nullopt;
}

std::vector<NetworkTimeline::DrawnMark> NetworkTimeline::drawn_marks() const {
    std::vector<DrawnMark> out;
    for (const Mark& mark : marks) out.push_back({mark.segment, mark.centre, mark.text, mark.label_rect});
    return out;
}

void NetworkTimeline::refresh() {
    draw_strip();
    // Emptying a menu and adding its first option both change its index. Unguarded, each would
    // parse half-filled menus and overwrite the stored range, which is still needed below to
    // choose the entries.
    filling_menus = true;
    range_start->clear();
    range_end->clear();
    for (const std::string& option : core::range_menu(view_state._segments, core::RANGE_START)) {
        range_start->addItem(qs(option));
    }
    for (const std::string& option : core::range_menu(view_state._segments, core::RANGE_END)) {
        range_end->addItem(qs(option));
    }
    filling_menus = false;
    show_range_in_menus();
}

void NetworkTimeline::show_range_in_menus() {
    // Ends with the flag false, so a caller that is still filling menus must not call this midway.
    const auto [start, end] = core::range_menu_texts(view_state._segments, view_state._time_range);
    filling_menus = true;
    range_start->setCurrentText(qs(start));
    range_end->setCurrentText(qs(end));
    filling_menus = false;
}

void NetworkTimeline::on_range_change() {
    // Both menus are read whichever one changed, and the stored range is replaced as a whole,
    // before the redraw that draws from it.
    view_state._time_range =
        core::parse_time_range(view_state._segments.size(), (range_start->currentText()).toStdString(),
                               (range_end->currentText()).toStdString());
    hooks.redraw();
    hooks.say_shown_counts();
}

void NetworkTimeline::show_segment(int index) {
    // With 5 segments, 0 to 4 pass; with none, no index does, and the range stays as it was.
    if (index < 0 || static_cast<size_t>(index) >= view_state._segments.size()) return;
    // The same index at both ends makes a range of one segment: a click on the fourth dot stores
    // (3, 3).
    view_state._time_range = std::make_pair(index, index);
    // The menus are set silently, so the graph is redrawn once here and not again for each menu.
    show_range_in_menus();
    hooks.redraw();
    hooks.say_shown_counts();
}

void NetworkTimeline::show_whole() {
    // An empty range means no limit in time, unlike a range from the first segment to the last,
    // which is stored as a pair.
    view_state._time_range.reset();
    show_range_in_menus();
    hooks.redraw();
    hooks.say_shown_counts();
}

}  // namespace ui
