/*
 * Turns node and connection records into canvas coordinates, hit tests, colours and texts, keeping
 * no state between calls. Positions start from the node's top-left corner: port_position adds the
 * offset that output_port_offset gives, and card_contains tests a rectangle from the same corner.
 * The kind tests decide which ports, card width and texts a node gets. node_look and edge_look
 * choose colours by comparing status strings in order, with a fallback for a status they don't
 * name. Text visibility rests on the truncated size from text_size, so it switches at fixed
 * scales.
 */
#include "ui/canvas/node_geometry.h"

#include "support/text.h"
#include "ui/kit/theme.h"

#include <algorithm>
#include <cmath>

namespace ui {

namespace {

// Idle, working and done have a separate manager colour; the other named statuses look the same
// for both. A status not listed here gets the plain idle colour, for a manager too.
QString status_card_color(const std::string& status, bool manager) {
    namespace c = canvas_colours;
    if (status == core::NODE_STATUS_IDLE) return manager ? c::MANAGER_IDLE : c::IDLE;
    if (status == core::NODE_STATUS_WORKING) return manager ? c::MANAGER_WORKING : c::WORKING;
    if (status == core::NODE_STATUS_CACHING) return c::CACHING;
    if (status == core::NODE_STATUS_DONE) return manager ? c::MANAGER_DONE : c::DONE;
    if (status == core::NODE_STATUS_ERROR) return c::FAILED;
    if (status == core::NODE_STATUS_CANCELLED) return c::CANCELLED;
    if (status == core::NODE_STATUS_WAITING) return c::WAITING;
    return c::IDLE;
}

}  // namespace

bool is_data_source(const core::NodeRecord& node) {
    return node.type() == core::NODE_TYPE_DATA_SOURCE;
}
bool is_review(const core::NodeRecord& node) {
    return node.type() == core::NODE_TYPE_REVIEW;
}
// Defined by exclusion, so a new node type is drawn as a worker, with top and bottom ports and a
// role line, until it gets a test of its own.
bool is_worker(const core::NodeRecord& node) {
    return !is_data_source(node) && !is_review(node);
}

Point port_position(const core::NodeRecord& node, const std::string& port) {
    const double x = node.x();
    const double y = node.y();
    // The input port is on the left edge at half height: a node at (100, 50) has it at (100, 110).
    // It must be handled first, since output_port_offset would take "in" for the right port.
    if (port == "in") return {x, y + NODE_HEIGHT / 2};
    const Point offset = output_port_offset(is_worker(node), port);
    return {x + offset.x, y + offset.y};
}

std::string edge_source_port(const core::NodeRecord& source, const std::string& port_loc) {
    if (!is_worker(source)) return core::PORT_RIGHT;
    if (port_loc == core::PORT_TOP || port_loc == core::PORT_BOTTOM) return port_loc;
    return core::PORT_RIGHT;
}

Point output_port_offset(bool worker, const std::string& port_loc) {
    // 0.875 is the middle of the output panel beside the card: 0.75 + 0.25 / 2, or 210 of 240
    // units. It is written out here, so a change to CARD_FRACTION needs a matching change in both
    // lines.
    if (worker && port_loc == core::PORT_TOP) return {0.875 * NODE_WIDTH, 0.0};
    if (worker && port_loc == core::PORT_BOTTOM) return {0.875 * NODE_WIDTH, NODE_HEIGHT};
    return {NODE_WIDTH, NODE_HEIGHT / 2};
}

bool card_contains(const core::NodeRecord& node, double wx, double wy) {
    // A worker's card ends at 180 of 240 units, so a point 200 units from its left edge is on the
    // output panel and doesn't count.
    const double width = is_worker(node) ? CARD_FRACTION * NODE_WIDTH : NODE_WIDTH;
    const double x = node.x();
    const double y = node.y();
    return wx >= x && wx <= x + width && wy >= y && wy <= y + NODE_HEIGHT;
}

double segment_distance(Point p, Point a, Point b) {
    const double dx = b.x - a.x;
    const double dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    // A segment without length would make the division below 0 / 0.
    if (length2 == 0.0) return std::hypot(p.x - a.x, p.y - a.y);
    // t is where p projects onto the line, as a fraction of the way from a to b. Clamping moves a
    // projection beyond an end back to that end: for a (0, 0), b (10, 0) and p (13, 4), t is 1.3,
    // becomes 1, and the distance is hypot(3, 4) = 5.
    double t = ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2;
    t = std::clamp(t, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

Point arrow_tip(Point from, Point to, bool into_port, double scale) {
    // Written as a negated comparison so that a NaN scale also returns here, along with zero and
    // negative ones that would spoil 1 / scale.
    if (!into_port || !(scale > 0.0)) return to;
    const double dx = to.x - from.x;
    const double dy = to.y - from.y;
    const double length = std::hypot(dx, dy);
    // The port's outline is one screen pixel wide, centred on the circle.
    const double inset = std::min(PORT_RADIUS + 1.0 / scale, length);
    // Ends that coincide give no direction to move back along, and dividing by length would give
    // NaN.
    if (length <= 0.0) return to;
    // At scale 2 the inset is 5 + 0.5 = 5.5, so an edge from (0, 0) to (100, 0) ends at (94.5, 0).
    // The cap at length keeps the tip of a very short edge from passing its start.
    return {to.x - dx / length * inset, to.y - dy / length * inset};
}

int text_size(double factor, double scale) {
    return static_cast<int>(factor * scale);
}
bool titles_visible(double scale) {
    // The truncated size must reach 7, which happens from a scale of about 0.64; at 0.6 the
    // product 6.6 becomes 6 and titles are hidden.
    return text_size(11, scale) > 6;
}
bool icons_visible(double scale) {
    // The size reaches 6 at scale 0.25, so between that and about 0.64 nodes show icons without
    // titles.
    return text_size(24, scale) > 5;
}

// Data sources and review steps return early, which leaves their role and badge empty; the rest of
// the function deals with workers and managers only.
NodeLook node_look(const core::NodeRecord& node, bool selected) {
    NodeLook look;
    look.outline = selected ? canvas_colours::OUTLINE_SELECTED : canvas_colours::OUTLINE;
    const std::string status = node.status();
    const std::string stored_title = node.title();
    if (is_data_source(node)) {
        look.fill = canvas_colours::FILE_NODE;
        // The default depends on the key being absent, not on the text, so a title stored as empty
        // isn't replaced.
        look.title = QString::fromStdString(node.to_json().contains("title") ? stored_title : "File");
        return look;
    }
    if (is_review(node)) {
        look.fill = status == core::NODE_STATUS_WAITING ? canvas_colours::WAITING : canvas_colours::REVIEW;
        look.icon = QString::fromUtf8(core::REVIEW_ICON);
        look.title = QString::fromStdString(node.to_json().contains("title") ? stored_title : "Review");
        return look;
    }
    look.manager = node.fans_out();
    look.fill = status_card_color(status, look.manager);
    if (look.manager) {
        look.icon = QString::fromUtf8("\U0001F935");  // person in tuxedo
    } else {
        look.icon =
            QString::fromStdString(node.to_json().contains("icon") ? node.icon() : core::DEFAULT_WORKER_ICON);
    }
    if (look.manager) {
        look.role = "MANAGER";
    } else {
        // Missing data becomes a default json value, which is not an object, so the checks below
        // need no separate case for it.
        const auto& data = node.to_json().contains("data") ? node.to_json()["data"] : support::json();
        auto role = data.is_object() ? data.find("role") : data.end();
        // A role that is missing or not a string falls back to WORKER; "coder" is shown as CODER.
        // The object test comes first, so role is compared and read only when find supplied it.
        look.role = (data.is_object() && role != data.end() && role->is_string())
                        ? QString::fromStdString(role->get<std::string>()).toUpper()
                        : QStringLiteral("WORKER");
    }
    // Caching and cancelled take precedence over the manager and worker colours.
    if (status == core::NODE_STATUS_CACHING) {
        look.role_color = canvas_colours::ROLE_CACHING;
    } else if (status == core::NODE_STATUS_CANCELLED) {
        look.role_color = canvas_colours::ROLE_CANCELLED;
    } else {
        look.role_color = look.manager ? canvas_colours::ROLE_MANAGER : canvas_colours::ROLE_WORKER;
    }
    look.title = QString::fromStdString(node.to_json().contains("title") ? stored_title : "Untitled");

    const std::string progress = node.progress().value_or("");
    // A working node without progress text gets no badge, while a caching one below falls back to
    // a fixed text.
    if (status == core::NODE_STATUS_WORKING && !progress.empty()) {
        using support::text::contains;
        // A manager's progress is prefixed, so "2/5" becomes "AGENTS: 2/5", unless it contains one
        // of these two words; then it is shown as it stands.
        const bool raw = contains(progress, "Embed") || contains(progress, "GENERATING");
        look.badge = QString::fromStdString((look.manager && !raw) ? "AGENTS: " + progress : progress);
        look.badge_color = canvas_colours::BADGE_WORKING;
        look.badge_size = 9;
    } else if (status == core::NODE_STATUS_CACHING) {
        look.badge = QString::fromStdString(progress.empty() ? std::string("CACHING...") : progress);
        look.badge_color = canvas_colours::BADGE_CACHING;
        look.badge_size = 9;
    } else if (status == core::NODE_STATUS_CANCELLED) {
        look.badge = "CANCELLED";
        look.badge_color = canvas_colours::BADGE_CANCELLED;
        look.badge_size = 8;
    }
    return look;
}

// The loop test comes first, so a loop edge keeps its colour and dashes whatever its source's
// status. Idle and cancelled sources fall through to the plain edge colour.
EdgeLook edge_look(const core::ConnectionRecord& edge, const std::string& source_status) {
    if (edge.is_loop) return {canvas_colours::EDGE_LOOP, true};
    if (source_status == core::NODE_STATUS_ERROR) return {canvas_colours::EDGE_FAILED, false};
    if (source_status == core::NODE_STATUS_CACHING) return {canvas_colours::EDGE_CACHING, false};
    if (source_status == core::NODE_STATUS_WORKING || source_status == core::NODE_STATUS_DONE)
        return {canvas_colours::EDGE_ACTIVE, false};
    if (source_status == core::NODE_STATUS_WAITING) return {canvas_colours::EDGE_WAITING, false};
    return {canvas_colours::EDGE, false};
}

}  // namespace ui
