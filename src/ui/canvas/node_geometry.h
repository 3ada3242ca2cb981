#pragma once

#include "core/workspace/graph_model.h"

#include <QString>

#include <string>

// The workflow graph's geometry and looks, pure: shared by the canvas's hit
// tests, its items' drawing and the tests.
namespace ui {

inline constexpr double NODE_WIDTH = 240.0;  // world units; every node has this size
inline constexpr double NODE_HEIGHT = 120.0;
inline constexpr double PORT_RADIUS = 5.0;     // at scale 1
inline constexpr double CARD_FRACTION = 0.75;  // of a worker's width; the rest is its output panel

// The node's kind as the canvas draws it: a data source, a review step, or a
// worker (any other type).
bool is_data_source(const core::NodeRecord& node);
bool is_review(const core::NodeRecord& node);
bool is_worker(const core::NodeRecord& node);

struct Point {
    double x = 0.0;
    double y = 0.0;
};

// World position of a node's port: "in", "right", "top" or "bottom". Data
// sources and review steps have only "right" (and review steps "in"); any
// other port name on a worker means "right".
Point port_position(const core::NodeRecord& node, const std::string& port);
// The output port an edge leaves from: data sources and review steps always
// use "right", workers "top"/"bottom" as named and "right" otherwise.
std::string edge_source_port(const core::NodeRecord& source, const std::string& port_loc);
// Where that output port sits relative to the node's top-left corner.
Point output_port_offset(bool worker, const std::string& port_loc);
// Whether a world point lies in the node's card (bounds included): three
// quarters of a worker, the whole of other kinds.
bool card_contains(const core::NodeRecord& node, double wx, double wy);
// Distance from p to the segment a–b (to a when the segment has no length).
double segment_distance(Point p, Point a, Point b);
// Where the arrowhead of an edge from `from` to `to` ends: into a node with an
// input port, short of the port's circle and its outline, since the port is
// drawn over the edge; at `to` otherwise. World units.
Point arrow_tip(Point from, Point to, bool into_port, double scale);

// A text's point size at this scale: the whole part of factor × scale.
int text_size(double factor, double scale);
bool titles_visible(double scale);  // text_size(11) > 6
bool icons_visible(double scale);   // text_size(24) > 5

struct NodeLook {
    QString fill;     // body or card colour
    QString outline;  // canvas_colours::OUTLINE_SELECTED selected, OUTLINE otherwise
    QString icon;     // worker icon, review pause glyph; empty for data sources
    QString role;     // worker role line; empty for other kinds
    QString role_color;
    QString title;  // with the kind's default
    QString badge;  // empty: no badge
    QString badge_color;
    int badge_size = 9;  // factor
    bool manager = false;
};
NodeLook node_look(const core::NodeRecord& node, bool selected);

struct EdgeLook {
    QString color;
    bool dashed = false;  // loop edge
};
EdgeLook edge_look(const core::ConnectionRecord& edge, const std::string& source_status);

}  // namespace ui
