/*
 * Works out what the network view shows: which nodes and edges pass the filters, where nodes and
 * labels land, and what the timeline strip and range menus say. compute_visibility() joins all the
 * filters into flags by node and edge index. fit_drawing() rewrites the layout positions stored on
 * the nodes, and screen_position() later applies zoom and pan without changing them. Label angles
 * come from a node's index, so the room fit_drawing() makes holds only while labels are drawn with
 * the same index. Menu entries written by range_option() are read back by parse_time_range()
 * through the number before the colon.
 */
#include "core/network/network_view.h"

#include "support/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_map>

namespace core {

namespace text = support::text;
using orvex::entities::EntityEdgeRecord;
using orvex::entities::EntityNodeRecord;
using orvex::entities::TimeSegmentRecord;

namespace {

// The first `limit` characters, with "…" when the text is longer.
std::string cut(std::string_view value, size_t limit) {
    if (text::length(value) <= limit) return std::string(value);
    return text::slice(value, 0, limit) + "…";
}

}  // namespace

// ---- state ---------------------------------------------------------------------

const EntityNodeRecord* NetworkViewState::selected_node() const {
    // The selection is kept as an id and looked up on each call, so a selected node that has left
    // _nodes gives null. The pointer goes into _nodes and must not be held across a change of that
    // vector.
    if (!_selected_node) return nullptr;
    const std::optional<size_t> index = node_index(*_selected_node);
    return index ? &_nodes[*index] : nullptr;
}

// A linear search in which the first node wins when an id occurs twice, as in the index of
// compute_visibility().
std::optional<size_t> NetworkViewState::node_index(std::string_view id) const {
    for (size_t i = 0; i < _nodes.size(); ++i) {
        if (_nodes[i].id == id) return i;
    }
    return std::nullopt;
}

// Clears the selection, focus, time range, spread, pan and zoom. The type, name, connection and
// hop filters keep their values.
void NetworkViewState::reset_view() {
    _selected_node.reset();
    _focus_node_id.reset();
    _time_range.reset();
    _spread_factor = 1.0;
    _pan_x = 0;
    _pan_y = 0;
    _zoom = 1.0;
}

// ---- filters -------------------------------------------------------------------

bool _fuzzy_match(std::string_view name, std::string_view query) {
    // A plain substring test without regard to case: "ali" matches "Alice", "alcie" does not. An
    // empty query matches any name.
    if (query.empty()) return true;
    return text::contains(text::lower(name), text::lower(query));
}

// A breadth-first search that follows edges both ways and takes one hop per round. With edges A-B,
// B-C and C-D, two hops from A reach A, B and C. The start node is in the result even when no edge
// names it or the limit is 0 or less.
std::unordered_set<std::string> _nodes_within_hops(const std::string& node_id,
                                                   const std::vector<EntityEdgeRecord>& edges,
                                                   int hop_limit) {
    std::unordered_set<std::string> reached{node_id};
    if (hop_limit <= 0) return reached;
    // Keys and values are views into the edges' own strings, so the edges must stay unchanged
    // until the search ends.
    std::unordered_map<std::string_view, std::vector<std::string_view>> neighbours;
    for (const EntityEdgeRecord& edge : edges) {
        neighbours[edge.source].push_back(edge.target);
        neighbours[edge.target].push_back(edge.source);
    }
    std::vector<std::string_view> frontier{node_id};
    for (int hop = 0; hop < hop_limit && !frontier.empty(); ++hop) {
        std::vector<std::string_view> next;
        for (const std::string_view id : frontier) {
            const auto found = neighbours.find(id);
            if (found == neighbours.end()) continue;
            for (const std::string_view other : found->second) {
                // Only an id not reached before joins the next frontier, which keeps cycles from
                // being walked again.
                if (reached.emplace(other).second) next.push_back(other);
            }
        }
        frontier = std::move(next);
    }
    return reached;
}

// A node is shown when it passes each active filter, an edge when both its ends are shown. The
// degree and focus steps run over the whole graph first, so hidden nodes still count as
// connections and as steps on a path.
Visibility compute_visibility(const NetworkViewState& state) {
    const auto& nodes = state._nodes;
    const auto& edges = state._edges;
    Visibility out;
    out.nodes.assign(nodes.size(), 0);
    out.edges.assign(edges.size(), 0);
    out.edge_ends.assign(edges.size(), {NO_NODE, NO_NODE});

    std::unordered_map<std::string_view, size_t> index;
    index.reserve(nodes.size());
    // The keys are views into the nodes' ids. emplace() keeps the first index of a repeated id, so
    // edges attach to that node.
    for (size_t i = 0; i < nodes.size(); ++i) index.emplace(nodes[i].id, i);
    auto index_of = [&](const std::string& id) {
        const auto found = index.find(id);
        return found == index.end() ? NO_NODE : found->second;
    };

    std::vector<int> degree(nodes.size(), 0);
    for (size_t e = 0; e < edges.size(); ++e) {
        const size_t a = index_of(edges[e].source);
        const size_t b = index_of(edges[e].target);
        out.edge_ends[e] = {a, b};
        if (a != NO_NODE) ++degree[a];
        // An edge from a node to itself counts once, while parallel edges count separately. An end
        // that names no node is skipped and stays NO_NODE in edge_ends.
        if (b != NO_NODE && b != a) ++degree[b];
    }

    std::optional<std::unordered_set<std::string>> focus;
    if (state._focus_node_id) focus = _nodes_within_hops(*state._focus_node_id, edges, state._hop_limit);

    std::optional<std::unordered_set<std::string_view>> range_ids;
    if (state._time_range && !state._segments.empty()) {
        const int last = static_cast<int>(state._segments.size()) - 1;
        // Both ends are clamped and the range includes its end: (2, 9) over five segments takes
        // segments 2 to 4. The branch needs at least one segment, or `last` would be -1 and the
        // clamp bounds would cross.
        const int start = std::clamp(state._time_range->first, 0, last);
        const int end = std::clamp(state._time_range->second, 0, last);
        range_ids.emplace();
        for (int i = start; i <= end; ++i) range_ids->insert(state._segments[static_cast<size_t>(i)].id);
    } else if (state._time_range) {
        range_ids.emplace();  // a range over no segments holds nothing
    }

    // Lowered once here rather than for each node; the test below is otherwise that of
    // _fuzzy_match().
    const std::string query = text::lower(state._filter_name);
    for (size_t i = 0; i < nodes.size(); ++i) {
        const EntityNodeRecord& node = nodes[i];
        if (!state._filter_types.empty() && !state._filter_types.contains(node.type)) continue;
        if (degree[i] < state._min_connections) continue;
        if (focus && !focus->contains(node.id)) continue;
        if (!query.empty() && !text::contains(text::lower(node.id), query)) continue;
        if (range_ids) {
            // One shared segment is enough. A node without segment ids is hidden as soon as a
            // range is set.
            const bool meets = std::any_of(node.segment_ids.begin(), node.segment_ids.end(),
                                           [&](const std::string& id) { return range_ids->contains(id); });
            if (!meets) continue;
        }
        out.nodes[i] = 1;
        out.drawn_nodes.push_back(i);
    }
    for (size_t e = 0; e < edges.size(); ++e) {
        const auto [a, b] = out.edge_ends[e];
        // The NO_NODE checks come first because they guard the indexing into out.nodes.
        out.edges[e] = a != NO_NODE && b != NO_NODE && out.nodes[a] && out.nodes[b];
    }
    return out;
}

// Reads a whole number and clamps it to 0 to 5, so "12" gives 5 and "-2" gives 0. Text that is not
// entirely a number, such as "2x", gives 0, and so does one too large for an int.
int parse_min_connections(std::string_view value) {
    const std::string trimmed = text::strip(value);
    if (trimmed == "5+") return 5;
    int number = 0;
    const char* first = trimmed.data();
    const char* last = first + trimmed.size();
    // std::from_chars does not accept a leading plus sign, so it is stepped over here.
    if (first != last && *first == '+') ++first;
    const auto [end, error] = std::from_chars(first, last, number);
    if (error != std::errc() || end != last || first == last) return 0;
    return std::clamp(number, 0, 5);
}

std::string type_box_label(std::string_view type) {
    return cut(type, 24);
}

// Any choice other than "Detail" counts as the summary level.
std::string drill_level_for(std::string_view choice) {
    return choice == "Detail" ? DRILL_DETAIL : DRILL_SUMMARY;
}

// ---- view maths --------------------------------------------------------------

double zoom_after_wheel(double zoom, double delta) {
    if (delta > 0) return std::min(ZOOM_MAX, zoom * ZOOM_STEP);
    return std::max(ZOOM_MIN, zoom / ZOOM_STEP);
}

// An override replaces the event's own delta, even when it is 0: -2 steps give -240.
double wheel_delta(double event_delta, std::optional<int> override_steps) {
    return override_steps ? 120.0 * *override_steps : event_delta;
}

// The pan is added to screen positions, so "w" moves the drawing down and the view up over it. For
// any other key the pan is untouched and false tells the caller that the key was not used.
bool pan_for_key(std::string_view key, double& pan_x, double& pan_y) {
    const std::string name = text::lower(key);
    if (name == "w") {
        pan_y += PAN_STEP;
    } else if (name == "s") {
        pan_y -= PAN_STEP;
    } else if (name == "a") {
        pan_x += PAN_STEP;
    } else if (name == "d") {
        pan_x -= PAN_STEP;
    } else {
        return false;
    }
    return true;
}

int next_layout_seed(int seed) {
    // Keeps the seed in a cycle from 0 to 999, with 999 followed by 0.
    return (seed + 1) % 1000;
}

double spread_after(double spread) {
    return std::min(SPREAD_MAX, spread + SPREAD_STEP);
}

std::pair<double, double> layout_size(double width, double height) {
    // Each side falls back by itself, so a width of 0 does not discard a usable height.
    return {width > 0 ? width : LAYOUT_FALLBACK_WIDTH, height > 0 ? height : LAYOUT_FALLBACK_HEIGHT};
}

// Zoom comes before pan, so the pan is in screen units: x 100 at zoom 2 with a pan of 10 lands at
// 210. A node without a position counts as lying at the origin.
ScreenPoint screen_position(const EntityNodeRecord& node, const NetworkViewState& state) {
    return {node.x.value_or(0) * state._zoom + state._pan_x, node.y.value_or(0) * state._zoom + state._pan_y};
}

double node_radius(double zoom) {
    return NODE_RADIUS * zoom;
}

double edge_width(const std::optional<long long>& weight) {
    // A missing weight draws as 1, and a weight of 7 is held to 3.
    return static_cast<double>(std::clamp<long long>(weight.value_or(1), 1, 3));
}

// Turns each label on from the one before so that neighbours in the list point different ways: 0,
// 137.5, 275, then 412.5 wrapped to 52.5.
double label_angle(size_t k) {
    return std::fmod(static_cast<double>(k) * 137.5, 360.0);
}

// Names the side of the label that touches its point, which is the side facing the node. Angles
// follow label_point(): at 90 the label is right of the node and so is held by its left edge, and
// at 180 it is above and held by its bottom.
LabelAnchor label_anchor(double angle) {
    if (angle >= 45 && angle < 135) return LabelAnchor::left;
    if (angle >= 135 && angle < 225) return LabelAnchor::bottom;
    if (angle >= 225 && angle < 315) return LabelAnchor::right;
    return LabelAnchor::top;
}

// Angle 0 points straight down and 90 to the right, because sine gives x, cosine gives y, and y
// grows downwards. The 14 is added unscaled, so that gap stays the same when the caller scales the
// radius.
ScreenPoint label_point(ScreenPoint centre, double radius, double angle) {
    const double distance = radius + 14;
    const double radians = angle * M_PI / 180.0;
    return {centre.x + distance * std::sin(radians), centre.y + distance * std::cos(radians)};
}

double start_within(double start, double length, double low, double high) {
    // A length that does not fit starts at `low`. Without this test the upper bound below would
    // fall under the lower one, which std::clamp does not allow. In a fitting case, start 90 with
    // length 30 in 0 to 100 gives 70.
    if (length >= high - low) return low;
    return std::clamp(start, low, high - length);
}

std::string label_text(const EntityNodeRecord& node, std::string_view drill_level) {
    // Only the id is cut; the type added for the detail level is appended whole.
    std::string out = cut(node.id, 18);
    if (drill_level == DRILL_DETAIL) out += " (" + node.type + ")";
    return out;
}

int label_point_size(double zoom) {
    // The cast drops the fraction before the minimum applies: zoom 1.5 gives 13, and zoom 0.5
    // gives 4, raised to 7.
    return std::max(7, static_cast<int>(9 * zoom));
}

// The legend's types keep their order and places at the front whatever the nodes hold. Types found
// only on nodes follow, once each and sorted by the set, so the order of the nodes does not affect
// the result.
std::vector<std::string> colour_types(const std::vector<std::string>& legend_types,
                                      const std::vector<EntityNodeRecord>& nodes) {
    std::vector<std::string> out = legend_types;
    const std::unordered_set<std::string> legend(legend_types.begin(), legend_types.end());
    std::set<std::string> others;
    for (const EntityNodeRecord& node : nodes) {
        if (!legend.contains(node.type)) others.insert(node.type);
    }
    out.insert(out.end(), others.begin(), others.end());
    return out;
}

// ---- the timeline strip ----------------------------------------------------------

double strip_width(double reported) {
    return reported > 0 ? reported : STRIP_FALLBACK_WIDTH;
}

// Maps positions linearly from the smallest to the largest onto the strip between its margins.
// With 100 units between the margins, positions 10, 20 and 30 land 0, 50 and 100 past the left
// one. Marks keep the order of the segments, so mark i belongs to segment i.
std::vector<StripMark> strip_marks(const std::vector<TimeSegmentRecord>& segments, double width) {
    std::vector<StripMark> out;
    if (segments.empty()) return out;
    const double drawing = std::max(0.0, width - 2 * STRIP_MARGIN);
    double smallest = segments.front().position;
    double largest = smallest;
    for (const TimeSegmentRecord& segment : segments) {
        smallest = std::min(smallest, segment.position);
        largest = std::max(largest, segment.position);
    }
    double span = largest - smallest;
    // Segments that share one position would divide by zero; with a span of 1 they all land on the
    // left margin.
    if (span < 1e-9) span = 1.0;
    out.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        const double x = STRIP_MARGIN + (segments[i].position - smallest) / span * drawing;
        std::string label = text::strip(segments[i].label);
        if (label.empty()) label = "Seg_" + std::to_string(i);
        // On a strip narrower than two margins the bounds cross, and the outer max makes the left
        // margin win, where std::clamp would be undefined.
        out.push_back({std::max(STRIP_MARGIN, std::min(width - STRIP_MARGIN, x)), cut(label, 14)});
    }
    return out;
}

// Allows far more of the label than the mark's 14 characters. An index past the end gives an empty
// text.
std::string strip_hover_text(const std::vector<TimeSegmentRecord>& segments, size_t index) {
    if (index >= segments.size()) return {};
    std::string label = text::strip(segments[index].label);
    if (label.empty()) label = "Segment " + std::to_string(index);
    return cut(label, 200);
}

std::string strip_leave_text(size_t node_count, size_t edge_count) {
    return "Nodes: " + std::to_string(node_count) + "  Edges: " + std::to_string(edge_count) +
           "  WASD/drag pan, wheel zoom. Click timeline to filter.";
}

// The total appears only where something is hidden: 12 of 40 nodes and all 7 edges read "Nodes: 12
// of 40  Edges: 7".
std::string shown_counts_text(size_t nodes_shown, size_t nodes, size_t edges_shown, size_t edges) {
    const auto count = [](size_t shown, size_t all) {
        return shown == all ? std::to_string(all) : std::to_string(shown) + " of " + std::to_string(all);
    };
    return "Nodes: " + count(nodes_shown, nodes) + "  Edges: " + count(edges_shown, edges);
}

namespace {

// A node's drawing about its centre: the circle and the label at its angle.
struct Box {
    // Offsets from the node's centre rather than canvas positions, so left and top are negative
    // once the circle is included.
    double left = 0, top = 0, right = 0, bottom = 0;
};

// Measured at zoom 1. The box is the union of circle and label, so it never gets smaller than the
// circle, even for an empty label.
Box drawing_box(size_t k, const LabelSize& label) {
    const double radius = NODE_RADIUS;
    const double angle = label_angle(k);
    const ScreenPoint at = label_point({0, 0}, radius, angle);
    double x = at.x, y = at.y;
    // Moves from the anchor point to the label's upper left corner. At angle 0 a label 40 wide
    // starts at x -20 and reaches 20, with its top on the point.
    switch (label_anchor(angle)) {
        case LabelAnchor::top:
            x -= label.width / 2;
            break;
        case LabelAnchor::bottom:
            x -= label.width / 2;
            y -= label.height;
            break;
        case LabelAnchor::left:
            y -= label.height / 2;
            break;
        case LabelAnchor::right:
            x -= label.width;
            y -= label.height / 2;
            break;
    }
    return {std::min(-radius, x), std::min(-radius, y), std::max(radius, x + label.width),
            std::max(radius, y + label.height)};
}

}  // namespace

// Works in three steps: scale the layout into the canvas, push overlapping drawings apart when
// there are few enough nodes, then write the positions back. Labels are matched to nodes by index,
// and a node past the end of `labels` gets a default LabelSize.
void fit_drawing(std::vector<orvex::entities::EntityNodeRecord>& nodes, const std::vector<LabelSize>& labels,
                 double width, double height) {
    const size_t n = nodes.size();
    if (n == 0) return;
    std::vector<Box> boxes(n);
    // Collects the farthest reach on each side over all the nodes; the four values may come from
    // four different drawings.
    Box widest;
    for (size_t i = 0; i < n; ++i) {
        boxes[i] = drawing_box(i, i < labels.size() ? labels[i] : LabelSize{});
        widest.left = std::min(widest.left, boxes[i].left);
        widest.top = std::min(widest.top, boxes[i].top);
        widest.right = std::max(widest.right, boxes[i].right);
        widest.bottom = std::max(widest.bottom, boxes[i].bottom);
    }
    std::vector<double> x(n), y(n);
    double min_x = 0, max_x = 0, min_y = 0, max_y = 0;
    for (size_t i = 0; i < n; ++i) {
        // A node without a position starts in the middle of the canvas.
        x[i] = nodes[i].x.value_or(width / 2);
        y[i] = nodes[i].y.value_or(height / 2);
        // The first node sets the bounds. Starting from the initial 0 would pull the origin into
        // the layout's extent.
        min_x = i ? std::min(min_x, x[i]) : x[i];
        max_x = i ? std::max(max_x, x[i]) : x[i];
        min_y = i ? std::min(min_y, y[i]) : y[i];
        max_y = i ? std::max(max_y, y[i]) : y[i];
    }
    // The layout's shape scaled into what the widest drawings leave.
    const auto scale_into = [](std::vector<double>& v, double low, double high, double from, double to) {
        // A canvas too small for the widest drawing leaves crossed bounds; both become their
        // midpoint, so the nodes gather there.
        if (high < low) low = high = (low + high) / 2;
        // Each axis is stretched by itself, so proportions may change: 200 in 100 to 300 becomes
        // 250 in 50 to 450. When all values are equal there is no extent to divide by, and they go
        // to the middle.
        for (double& value : v)
            value = to > from ? low + (value - from) / (to - from) * (high - low) : (low + high) / 2;
    };
    scale_into(x, DRAWING_MARGIN - widest.left, width - DRAWING_MARGIN - widest.right, min_x, max_x);
    scale_into(y, DRAWING_MARGIN - widest.top, height - DRAWING_MARGIN - widest.bottom, min_y, max_y);

    // Each node's own room: its drawing whole on the canvas.
    const auto keep = [&](size_t i) {
        const double low_x = DRAWING_MARGIN - boxes[i].left, high_x = width - DRAWING_MARGIN - boxes[i].right;
        const double low_y = DRAWING_MARGIN - boxes[i].top,
                     high_y = height - DRAWING_MARGIN - boxes[i].bottom;
        // A drawing wider than the canvas is centred, since std::clamp may not be given crossed
        // bounds.
        x[i] = high_x < low_x ? (low_x + high_x) / 2 : std::clamp(x[i], low_x, high_x);
        y[i] = high_y < low_y ? (low_y + high_y) / 2 : std::clamp(y[i], low_y, high_y);
    };
    // Each round compares every pair, so the cost grows with the square of the node count; larger
    // networks are only scaled and kept on the canvas.
    if (n <= SEPARATED_NODES_MAX) {
        constexpr int ROUNDS = 200;
        // Parting one pair can push a node into a third, and keep() can push it back, so the
        // rounds repeat until one finds no overlap. The limit ends the work on a canvas too
        // crowded to solve, where some overlaps then remain.
        for (int round = 0; round < ROUNDS; ++round) {
            bool moved = false;
            for (size_t i = 0; i < n; ++i) {
                for (size_t j = i + 1; j < n; ++j) {
                    // The shared length of both spans plus the wanted gap: spans 0 to 50 and 40 to
                    // 90 give 10 plus DRAWING_GAP. A positive value means the drawings are closer
                    // than the gap on this axis.
                    const double over_x = std::min(x[i] + boxes[i].right, x[j] + boxes[j].right) -
                                          std::max(x[i] + boxes[i].left, x[j] + boxes[j].left) + DRAWING_GAP;
                    const double over_y = std::min(y[i] + boxes[i].bottom, y[j] + boxes[j].bottom) -
                                          std::max(y[i] + boxes[i].top, y[j] + boxes[j].top) + DRAWING_GAP;
                    // Drawings clash only when they are too close on both axes, so being clear on
                    // one is enough.
                    if (over_x <= 0 || over_y <= 0) continue;
                    moved = true;
                    // Apart along the axis that needs the shorter move; two nodes
                    // at one place part by their order.
                    if (over_x < over_y) {
                        const double side = x[j] >= x[i] ? 1.0 : -1.0;
                        x[i] -= side * over_x / 2;
                        x[j] += side * over_x / 2;
                    } else {
                        const double side = y[j] >= y[i] ? 1.0 : -1.0;
                        y[i] -= side * over_y / 2;
                        y[j] += side * over_y / 2;
                    }
                    // Done at once, so that later pairs in the same round compare positions that
                    // lie on the canvas.
                    keep(i);
                    keep(j);
                }
            }
            if (!moved) break;
        }
    }
    // The nodes change only here, and each one leaves with a position, also one that came without.
    for (size_t i = 0; i < n; ++i) {
        keep(i);
        nodes[i].x = x[i];
        nodes[i].y = y[i];
    }
}

// ---- the range menus -----------------------------------------------------------

std::string range_option(const TimeSegmentRecord& segment, size_t index) {
    const std::string label = segment.label.empty() ? "Seg_" + std::to_string(index) : segment.label;
    return std::to_string(index) + ": " + text::slice(label, 0, 35);
}

// `first` takes place 0, so the option for segment i stands at place i + 1.
std::vector<std::string> range_menu(const std::vector<TimeSegmentRecord>& segments, const char* first) {
    std::vector<std::string> out{first};
    out.reserve(segments.size() + 1);
    for (size_t i = 0; i < segments.size(); ++i) out.push_back(range_option(segments[i], i));
    return out;
}

namespace {

std::optional<int> number_before_colon(std::string_view choice) {
    const size_t colon = choice.find(':');
    // Without a colon the substring runs to the end, so a bare "7" is read as 7. "3: 10:30" gives
    // 3, and "x: 1" gives none.
    const std::string head = text::strip(choice.substr(0, colon));
    const char* first = head.data();
    const char* last = first + head.size();
    if (first != last && *first == '+') ++first;
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

}  // namespace

// A range needs both ends: the open choice in either menu, or one that cannot be read, means no
// time filter at all rather than a half-open one.
std::optional<std::pair<int, int>> parse_time_range(size_t segment_count, std::string_view start_choice,
                                                    std::string_view end_choice) {
    if (segment_count == 0 || start_choice == RANGE_START || end_choice == RANGE_END) return std::nullopt;
    const std::optional<int> start = number_before_colon(start_choice);
    const std::optional<int> end = number_before_colon(end_choice);
    if (!start || !end) return std::nullopt;
    const int last = static_cast<int>(segment_count) - 1;
    const int a = std::clamp(*start, 0, last);
    const int b = std::clamp(*end, 0, last);
    // Ends chosen in reverse are swapped, which compute_visibility() relies on, as its loop from
    // start to end would otherwise take no segment. With four segments, 9 and 1 are clamped to 3
    // and 1 and give (1, 3).
    return std::make_pair(std::min(a, b), std::max(a, b));
}

// The way back from a range to the menu texts. The indexes are clamped because the range may reach
// past the segments given, and the texts match those of range_menu() as both use range_option().
std::pair<std::string, std::string> range_menu_texts(const std::vector<TimeSegmentRecord>& segments,
                                                     const std::optional<std::pair<int, int>>& range) {
    if (!range || segments.empty()) return {RANGE_START, RANGE_END};
    const int last = static_cast<int>(segments.size()) - 1;
    const auto a = static_cast<size_t>(std::clamp(range->first, 0, last));
    const auto b = static_cast<size_t>(std::clamp(range->second, 0, last));
    return {range_option(segments[a], a), range_option(segments[b], b)};
}

std::string removed_info_text(std::string_view id) {
    return "Removed '" + std::string(id) + "' and added to future delete list.";
}

}  // namespace core
