#pragma once

#include "orvex_engine/entities/entity_records.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// The widget-free half of the Entity Network's graph view: the view and filter
// state the window owns, and the maths of drawing, filtering and the timeline
// strip. The graph view widget (ui/network) draws from these.
namespace core {

inline constexpr double ZOOM_STEP = 1.15;
inline constexpr double ZOOM_MIN = 0.2;
inline constexpr double ZOOM_MAX = 4.0;
inline constexpr double SPREAD_STEP = 0.3;
inline constexpr double SPREAD_MAX = 3.0;
inline constexpr double PAN_STEP = 30;
inline constexpr double NODE_RADIUS = 14;  // at zoom 1
inline constexpr int DEFAULT_HOP_LIMIT = 2;
inline constexpr int FIRST_LAYOUT_SEED = 42;
// Canvas size for a layout where the canvas reports 0.
inline constexpr double LAYOUT_FALLBACK_WIDTH = 800;
inline constexpr double LAYOUT_FALLBACK_HEIGHT = 500;
// Layouts of more nodes run off the window thread.
inline constexpr size_t BACKGROUND_LAYOUT_NODES = 300;

inline constexpr double STRIP_HEIGHT = 50;
inline constexpr double STRIP_MARGIN = 12;
inline constexpr double STRIP_LINE_Y = 14;
inline constexpr double STRIP_DOT_RADIUS = 4;
inline constexpr double STRIP_LABEL_Y = 32;
inline constexpr double STRIP_FALLBACK_WIDTH = 400;

inline constexpr const char* DRILL_SUMMARY = "summary";
inline constexpr const char* DRILL_DETAIL = "detail";

inline constexpr const char* RANGE_START = "Start";
inline constexpr const char* RANGE_END = "End";
inline constexpr const char* FOCUS_INFO =
    "Showing nodes within 2 hops of selected. Right-click → Clear focus to show all.";

// The view and filter fields of the Entity Network window. The window owns one
// and hands it to its graph view; both read and write it on the window thread.
struct NetworkViewState {
    std::vector<orvex::entities::EntityNodeRecord> _nodes;
    std::vector<orvex::entities::EntityEdgeRecord> _edges;
    std::vector<orvex::entities::TimeSegmentRecord> _segments;

    // The node (by id) whose properties the panel shows; none when nothing is selected.
    std::optional<std::string> _selected_node;

    // Filters. An empty type set is no type filter.
    std::unordered_set<std::string> _filter_types;
    int _min_connections = 0;
    std::string _filter_name;
    std::string _drill_level = DRILL_SUMMARY;
    std::optional<std::string> _focus_node_id;
    int _hop_limit = DEFAULT_HOP_LIMIT;
    // Segment indices start and end, start <= end.
    std::optional<std::pair<int, int>> _time_range;

    // Layout and view.
    int _layout_seed = FIRST_LAYOUT_SEED;
    double _spread_factor = 1.0;
    double _pan_x = 0;
    double _pan_y = 0;
    double _zoom = 1.0;

    // The selected node's record, or nullptr.
    const orvex::entities::EntityNodeRecord* selected_node() const;
    // Index of the node with this id in _nodes, or none.
    std::optional<size_t> node_index(std::string_view id) const;
    // Back to a new network's view: no selection or focus, no time range,
    // spread 1, pan 0, zoom 1. Filters and the layout seed stay.
    void reset_view();
};

// ---- filters -------------------------------------------------------------------

// True when the query is empty, else whether it occurs in the name, ignoring case.
bool _fuzzy_match(std::string_view name, std::string_view query);

// The ids reachable from node_id over at most hop_limit edges (both
// directions), node_id included; a limit of 0 or less gives node_id alone.
std::unordered_set<std::string> _nodes_within_hops(
    const std::string& node_id, const std::vector<orvex::entities::EntityEdgeRecord>& edges, int hop_limit);

// Which nodes and edges are drawn, by index into _nodes and _edges.
struct Visibility {
    std::vector<char> nodes;
    std::vector<char> edges;
    // Indices of the drawn nodes in _nodes order.
    std::vector<size_t> drawn_nodes;
    // Per edge: its ends' indices into _nodes (npos when the end is unknown).
    std::vector<std::pair<size_t, size_t>> edge_ends;
};
inline constexpr size_t NO_NODE = static_cast<size_t>(-1);

// A node is drawn when the type filter is empty or holds its type, its degree
// is at least _min_connections, it lies within _hop_limit hops of a focus node,
// its id matches the name filter and, with a time range, its segment_ids meet
// the range's segments. An edge is drawn when both its ends are.
Visibility compute_visibility(const NetworkViewState& state);

// "5+" gives 5, a number its value (held to 0..5), anything else 0.
int parse_min_connections(std::string_view text);
// The type check box's label: the type's name whole, a very long one cut to 24
// characters with "…".
std::string type_box_label(std::string_view type);
// "Detail" gives the detail level, anything else the summary level.
std::string drill_level_for(std::string_view choice);

// ---- view maths --------------------------------------------------------------

// The zoom after a wheel event: delta > 0 multiplies by 1.15 (to at most 4.0),
// any other delta divides (to at least 0.2).
double zoom_after_wheel(double zoom, double delta);
// The wheel delta: the event's, or 120 times the override (+1 / -1 for the
// wheel's button events).
double wheel_delta(double event_delta, std::optional<int> override_steps);
// "w", "s", "a", "d" (any case) move the pan by 30 and return true; other keys false.
bool pan_for_key(std::string_view key, double& pan_x, double& pan_y);
// (seed + 1) mod 1000.
int next_layout_seed(int seed);
// The spread after "Spread": +0.3, at most 3.0.
double spread_after(double spread);
// The layout size: the canvas's, 800 x 500 for a side that reports 0.
std::pair<double, double> layout_size(double width, double height);

struct ScreenPoint {
    double x = 0;
    double y = 0;
};
// world * zoom + pan; a node without a position sits at the world's origin.
ScreenPoint screen_position(const orvex::entities::EntityNodeRecord& node, const NetworkViewState& state);
double node_radius(double zoom);
// The edge's weight held within 1..3 (1 when missing).
double edge_width(const std::optional<long long>& weight);

enum class LabelAnchor { top, bottom, left, right };
// The k-th drawn node's label angle: (k * 137.5) mod 360 degrees, 0 pointing down, 90 right.
double label_angle(size_t k);
// 45..135 left, 135..225 bottom, 225..315 right, else top (each from its lower bound).
LabelAnchor label_anchor(double angle_degrees);
// The label's point for a node at the screen point: distance radius + 14 in
// the angle's direction (d sin a across, d cos a down).
ScreenPoint label_point(ScreenPoint centre, double radius, double angle_degrees);
// The id cut to 18 characters with "…"; at the detail level " (" + type + ")" follows.
std::string label_text(const orvex::entities::EntityNodeRecord& node, std::string_view drill_level);
// max(7, whole part of 9 * zoom).
int label_point_size(double zoom);
// The start of a span of `length` at `start`, moved the least that keeps it
// within low..high; `low` when the span is longer than that room.
double start_within(double start, double length, double low, double high);

// ---- the drawing fitted to the canvas ---------------------------------------------

// A label's size at zoom 1, as the window lays it out.
struct LabelSize {
    double width = 0;
    double height = 0;
};
// Left between a drawing and the canvas's edges, and between two nodes' drawings.
inline constexpr double DRAWING_MARGIN = 6;
inline constexpr double DRAWING_GAP = 4;
// Above this many nodes a layout is only fitted, not pulled apart (the pairs
// grow with the square of the nodes).
inline constexpr size_t SEPARATED_NODES_MAX = 500;
// After a layout: moves the nodes so that the drawing fits the canvas with
// room for the labels. Each node's drawing is its circle and its label at the
// angle of its place in the list, at zoom 1 (labels[i] the i-th node's). The
// layout's places are scaled into the part of the canvas that keeps every
// drawing whole, then nodes whose drawings overlap are pushed apart, each kept
// whole on the canvas, until none overlap or the canvas has no room left.
// The same nodes, labels and size always give the same places.
void fit_drawing(std::vector<orvex::entities::EntityNodeRecord>& nodes, const std::vector<LabelSize>& labels,
                 double width, double height);

// "Nodes: {n}  Edges: {m}", and " of {all}" after a count when a filter hides some.
std::string shown_counts_text(size_t nodes_shown, size_t nodes, size_t edges_shown, size_t edges);

// The drawing order of the type colours: the legend types, then the other types
// present among the nodes, sorted.
std::vector<std::string> colour_types(const std::vector<std::string>& legend_types,
                                      const std::vector<orvex::entities::EntityNodeRecord>& nodes);

// ---- the timeline strip ----------------------------------------------------------

// The strip's width: the reported one, 400 when it reports 0.
double strip_width(double reported);
// Per segment: the dot's x and the label drawn under it.
struct StripMark {
    double x = 0;
    std::string label;
};
std::vector<StripMark> strip_marks(const std::vector<orvex::entities::TimeSegmentRecord>& segments,
                                   double width);
// The info text while the pointer is over segment i's dot or label.
std::string strip_hover_text(const std::vector<orvex::entities::TimeSegmentRecord>& segments, size_t index);
// The info text when the pointer leaves the strip.
std::string strip_leave_text(size_t node_count, size_t edge_count);

// ---- the range menus -----------------------------------------------------------

// index + ": " + the first 35 characters of its label ("Seg_" + index without one).
std::string range_option(const orvex::entities::TimeSegmentRecord& segment, size_t index);
// "Start" (or "End") followed by every segment's option.
std::vector<std::string> range_menu(const std::vector<orvex::entities::TimeSegmentRecord>& segments,
                                    const char* first);
// The range the two menus' choices give: none without segments, while a menu
// shows "Start" / "End", or when a choice does not parse; else the numbers
// before the colons held within the segments, smaller first.
std::optional<std::pair<int, int>> parse_time_range(size_t segment_count, std::string_view start_choice,
                                                    std::string_view end_choice);
// What the menus show for a range: "Start" / "End" without one, else the options of its ends.
std::pair<std::string, std::string> range_menu_texts(
    const std::vector<orvex::entities::TimeSegmentRecord>& segments,
    const std::optional<std::pair<int, int>>& range);

// ---- info texts ------------------------------------------------------------------

std::string removed_info_text(std::string_view id);

}  // namespace core
