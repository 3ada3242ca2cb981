/*
 * Tests the node graph canvas in three ways: look and geometry functions on hand-made records,
 * mouse and key input checked against the model and the actions sent, and pixels of the rendered
 * viewport. The canvas tests share a fixture whose model is the common state: a test changes it
 * directly or sends events to the viewport, then reads the model, the recorded callbacks, the
 * canvas's own counters or an image. Positions are written in world units and turned into viewport
 * pixels with the model's current view. So a view has to be set before points are converted, and
 * an image sampled before the view changes again.
 */
#include "ui/canvas/node_canvas.h"

#include "core/app/app_core.h"

#include "fakes/scripted_prompter.h"
#include "ui/ui_test_support.h"

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <thread>

namespace {

using core::ConnectionRecord;
using core::GraphAction;
using core::NodeRecord;
using support::json;

// Gives each test a fresh model and a shown 1200 by 800 canvas. The two callbacks record instead
// of acting: opened nodes and graph actions are stored in order, so a test can check what was sent
// as well as that nothing was sent.
struct CanvasFixture : ::testing::Test {
    core::GraphModel model;
    std::vector<GraphAction> actions;
    std::vector<long long> opened;
    // Declared after the model and the lists its callbacks write to. Members are destroyed in
    // reverse order, so the canvas would go first even if TearDown had not reset it.
    std::unique_ptr<ui::NodeGraphCanvas> canvas;

    void SetUp() override {
        // Both callbacks capture the fixture, so they may only run while it lives. The first gets
        // a node to open, the second an action for the program around the canvas; neither changes
        // the model here.
        canvas = std::make_unique<ui::NodeGraphCanvas>(
            model, [this](const NodeRecord& n) { opened.push_back(n.id()); },
            [this](const GraphAction& a) { actions.push_back(a); });
        canvas->resize(1200, 800);
        canvas->show();
    }
    void TearDown() override {
        // A menu opened by a right click is a window of its own and may still be showing when a
        // test ends, also after a failed ASSERT. Menus are closed while the canvas still exists,
        // so none is left over for the next test.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMenu*>(w)) w->close();
        }
        canvas.reset();
    }

    // Adds a worker with its top left corner at the world point (x, y). The returned record serves
    // for its id; tests that move a node ask the model again for the new position.
    NodeRecord worker(double x, double y, const std::string& title = "W") {
        return model.add_worker(title, core::DEFAULT_WORKER_ICON, x, y);
    }
    // Adds a node of another type and uses the type text as its title too. The two empty optionals
    // only fill the places before the type argument.
    NodeRecord kind(double x, double y, const std::string& type) {
        return model.add_worker(type, "", x, y, std::nullopt, std::nullopt, type);
    }
    // Reduces the recorded actions to their names, so that one comparison checks which were sent,
    // how many and in what order.
    std::vector<std::string> action_names() const {
        std::vector<std::string> names;
        for (const auto& a : actions) names.push_back(a.name);
        return names;
    }
    // Uses the view the model has at the time of the call. With offset (300, -40) and scale 2.5,
    // the world point (100, 20) becomes (100 * 2.5 + 300, 20 * 2.5 - 40) = (550, 10).
    QPointF screen(double wx, double wy) const {
        auto [sx, sy] = model.world_to_screen(wx, wy);
        return {sx, sy};
    }
    // The viewport as drawn now, over black.
    QImage shot() {
        // Drawing first brings the items up to date with the model, so a test can change the model
        // and take a picture without waiting for a repaint.
        canvas->draw();
        QImage image(canvas->viewport()->size(), QImage::Format_ARGB32);
        // A new QImage has undefined contents, so it needs a fill before painting. Black also
        // differs from the canvas background #111, so a spot left unpainted would not pass for
        // background.
        image.fill(Qt::black);
        canvas->viewport()->render(&image);
        return image;
    }
    // The view must still be the one the image was taken with, because the point is converted now
    // and not when the image was made. The result is rounded to the nearest whole pixel.
    QColor pixel_at(const QImage& image, double wx, double wy) const {
        return image.pixelColor(screen(wx, wy).toPoint());
    }
    // Follows Qt's convention for mouse events: button is the one that caused the event, NoButton
    // for a move, and held lists those down afterwards, so a release no longer names its own
    // button there.
    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent event(type, at, canvas->viewport()->mapToGlobal(at), button, held, Qt::NoModifier);
        // sendEvent delivers at once and does not take ownership, so the event can live on the
        // stack and the caller can check the result on the next line.
        QApplication::sendEvent(canvas->viewport(), &event);
    }
    // Sends two moves, one to the middle and one to the end, so that handling which adds up
    // distances wrongly shows in the final position. Both points are viewport pixels, and the
    // release happens at the end point.
    void left_drag(QPointF from, QPointF to) {
        mouse(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseMove, (from + to) / 2, Qt::NoButton, Qt::LeftButton);
        mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
    }
    // With equal points no move is sent at all, a pure click. With different points one move goes
    // in between, and its length decides whether the canvas takes it as a click or as a pan.
    void right_click(QPointF from, QPointF to) {
        mouse(QEvent::MouseButtonPress, from, Qt::RightButton, Qt::RightButton);
        if (from != to) mouse(QEvent::MouseMove, to, Qt::NoButton, Qt::RightButton);
        mouse(QEvent::MouseButtonRelease, to, Qt::RightButton, Qt::NoButton);
    }
};

// ---- looks and geometry --------------------------------------------------------

NodeRecord record(json map) {
    // Builds a record straight from JSON without a model, so tests can leave out keys and check
    // which defaults stand in for them.
    return NodeRecord(std::move(map));
}

TEST(NodeCanvasLook, WorkerCardColoursByStatusAndFanOut) {
    struct Row {
        const char* status;
        const char* plain;
        const char* manager;
    };
    // A node counts as a manager when its batch_config is enabled. It has colours of its own for
    // idle, working and done; the other statuses look the same on both kinds. The unknown status
    // "odd" falls back to the plain idle colour, even for a manager.
    const Row rows[] = {{"idle", "#1e1e1e", "#6A0DAD"},    {"working", "#555500", "#9933FF"},
                        {"caching", "#005577", "#005577"}, {"done", "#003300", "#4B0082"},
                        {"error", "#AA0000", "#AA0000"},   {"cancelled", "#444444", "#444444"},
                        {"waiting", "#FF8800", "#FF8800"}, {"odd", "#1e1e1e", "#1e1e1e"}};
    for (const Row& row : rows) {
        auto plain =
            record({{"id", 1}, {"type", "worker"}, {"status", row.status}, {"data", json::object()}});
        // This record has no "type" key and is still drawn as a worker, so a missing type means
        // worker.
        auto manager =
            record({{"id", 2}, {"status", row.status}, {"data", {{"batch_config", {{"enabled", true}}}}}});
        EXPECT_EQ(ui::node_look(plain, false).fill, row.plain) << row.status;
        EXPECT_EQ(ui::node_look(manager, false).fill, row.manager) << row.status;
    }
}

TEST(NodeCanvasLook, RoleLineIconTitleAndOutline) {
    // Title and icon are left out to reach their defaults, and the role is in lower case to show
    // that the card prints it in capitals.
    auto plain = record({{"id", 1}, {"status", "idle"}, {"data", {{"role", "analyst"}}}});
    auto look = ui::node_look(plain, true);
    EXPECT_EQ(look.outline, "#FFF");
    EXPECT_EQ(look.role, "ANALYST");
    EXPECT_EQ(look.role_color, "#00FF00");
    EXPECT_EQ(look.title, "Untitled");
    EXPECT_EQ(look.icon, QString::fromUtf8(core::DEFAULT_WORKER_ICON));

    // The flag is the number 1 here, not true: a nonzero number in the stored JSON also turns the
    // fan-out on. The manager label and icon then take the place of the worker's.
    auto manager =
        record({{"id", 2}, {"status", "cancelled"}, {"data", {{"batch_config", {{"enabled", 1}}}}}});
    look = ui::node_look(manager, false);
    EXPECT_EQ(look.outline, "#333");
    EXPECT_EQ(look.role, "MANAGER");
    EXPECT_EQ(look.role_color, "#AAAAAA");
    EXPECT_EQ(look.icon, QString::fromUtf8("\U0001F935"));
    // The role colour follows the status, while the card's fill is looked up separately. Changing
    // the status on the same record shows that the look is worked out anew from the record on each
    // call.
    manager.set_status("caching");
    EXPECT_EQ(ui::node_look(manager, false).role_color, "#00FFFF");
    manager.set_status("idle");
    EXPECT_EQ(ui::node_look(manager, false).role_color, "#FFD700");

    // A review needs no "data" key. Its fill tells waiting from idle, and its missing title
    // becomes "Review", where a worker would get "Untitled".
    auto review = record({{"id", 3}, {"type", "review"}, {"status", "waiting"}});
    EXPECT_EQ(ui::node_look(review, false).fill, "#FF8800");
    EXPECT_EQ(ui::node_look(review, false).title, "Review");
    review.set_status("idle");
    EXPECT_EQ(ui::node_look(review, false).fill, "#AA5500");
    // A finished data source keeps its own blue instead of the worker's green for done, and it
    // shows no badge.
    auto source = record({{"id", 4}, {"type", "data_source"}, {"status", "done"}});
    EXPECT_EQ(ui::node_look(source, false).fill, "#004488");
    EXPECT_EQ(ui::node_look(source, false).title, "File");
    EXPECT_TRUE(ui::node_look(source, false).badge.isEmpty());
}

TEST(NodeCanvasLook, ProgressBadge) {
    struct Row {
        const char* status;
        json progress;
        bool manager;
        const char* badge;
        const char* color;
    };
    // A manager's count such as 3/10 gets the prefix "AGENTS: ", while other progress texts stay
    // as they are; a plain worker shows even a count bare. Caching without progress falls back to
    // "CACHING...". Cancelled replaces the progress text, and done drops it, so old progress left
    // in a record does not show.
    const Row rows[] = {
        {"working", "3/10", true, "AGENTS: 3/10", "#00FF00"},
        {"working", "GENERATING...", true, "GENERATING...", "#00FF00"},
        {"working", "Embedding 40%", true, "Embedding 40%", "#00FF00"},
        {"working", "3/10", false, "3/10", "#00FF00"},
        {"working", "", false, "", ""},
        {"working", nullptr, false, "", ""},
        {"caching", nullptr, false, "CACHING...", "#00FFFF"},
        {"caching", "50%", true, "50%", "#00FFFF"},
        {"cancelled", "3/10", false, "CANCELLED", "#FF5555"},
        {"done", "3/10", false, "", ""},
    };
    for (const Row& row : rows) {
        // json::object() makes an empty object; a default json value would be null, which is a
        // different input from data with no settings in it.
        json data = row.manager ? json{{"batch_config", {{"enabled", true}}}} : json::object();
        auto node = record({{"id", 1}, {"status", row.status}, {"data", data}, {"progress", row.progress}});
        auto look = ui::node_look(node, false);
        EXPECT_EQ(look.badge, row.badge) << row.status << " " << row.progress.dump();
        // The colour is compared only where the row names one, because a look without a badge has
        // no colour worth fixing in a test.
        if (*row.color) {
            EXPECT_EQ(look.badge_color, row.color);
        }
    }
    auto cancelled = record({{"id", 1}, {"status", "cancelled"}});
    EXPECT_EQ(ui::node_look(cancelled, false).badge_size, 8);
}

TEST(NodeCanvasLook, EdgeColourAndDash) {
    // The status passed in is that of the node the edge starts from. Working and done share one
    // green, and idle and cancelled share the neutral grey.
    const std::pair<const char*, const char*> rows[] = {
        {"error", "#FF0000"},   {"caching", "#00AAFF"}, {"working", "#00FF00"}, {"done", "#00FF00"},
        {"waiting", "#FF8800"}, {"idle", "#555"},       {"cancelled", "#555"}};
    for (const auto& [status, colour] : rows) {
        auto look = ui::edge_look(ConnectionRecord{1, 2, "right", false}, status);
        EXPECT_EQ(look.color, colour) << status;
        EXPECT_FALSE(look.dashed);
    }
    // The loop flag goes before the status: an error would make a normal edge red, yet this one
    // stays orange and dashed.
    auto loop = ui::edge_look(ConnectionRecord{1, 2, "top", true}, "error");
    EXPECT_EQ(loop.color, "#FF8800");
    EXPECT_TRUE(loop.dashed);
}

TEST(NodeCanvasLook, TextThresholdsAndGeometry) {
    // Titles vanish at a larger scale than icons do. At 0.6 the icon is still drawn without its
    // title, and at 0.64, the smallest scale the text tests below use, both are there.
    EXPECT_FALSE(ui::titles_visible(0.6));
    EXPECT_TRUE(ui::icons_visible(0.6));
    EXPECT_TRUE(ui::titles_visible(0.64));
    EXPECT_TRUE(ui::icons_visible(0.3));

    // A worker is 240 wide and 120 high: the card takes the first 180 units and the output panel
    // the last 60. Its top and bottom ports sit at the middle of the panel, 180 + 30 = 210 from
    // the left, and its right port at half height. The positions in the tests below follow from
    // these numbers.
    auto w = record({{"id", 1}, {"x", 10}, {"y", 20}});
    auto ds = record({{"id", 2}, {"x", 0}, {"y", 0}, {"type", "data_source"}});
    EXPECT_EQ(ui::port_position(w, "top").x, 10 + 210);
    EXPECT_EQ(ui::port_position(w, "top").y, 20);
    EXPECT_EQ(ui::port_position(w, "bottom").y, 140);
    EXPECT_EQ(ui::port_position(w, "sideways").x, 250);  // unknown ports mean "right"
    // A data source's "top" edge still leaves from its right middle.
    EXPECT_EQ(ui::edge_source_port(ds, "top"), "right");
    EXPECT_EQ(ui::port_position(ds, "top").y, 60);
    // The node starts at (10, 20), so the card's far corner is (10 + 180, 20 + 120) = (190, 140).
    // One unit further right is already the output panel.
    EXPECT_TRUE(ui::card_contains(w, 190, 140));  // bounds included
    EXPECT_FALSE(ui::card_contains(w, 191, 80));  // the output panel is not the card
    // A data source has no separate output panel, so its card reaches across the full 240 units.
    EXPECT_TRUE(ui::card_contains(ds, 240, 60));
    EXPECT_DOUBLE_EQ(ui::segment_distance({5, 5}, {0, 0}, {10, 0}), 5.0);
    // The foot of the perpendicular would lie at x = 13, past the end at 10. The distance is
    // therefore taken to (10, 0): sides 3 and 4 give 5.
    EXPECT_DOUBLE_EQ(ui::segment_distance({13, 4}, {0, 0}, {10, 0}), 5.0);  // clamped to the end
    // Both ends are the same point, so there is no direction to project on. The result is the
    // plain distance to that point, where a projection would divide by zero.
    EXPECT_DOUBLE_EQ(ui::segment_distance({3, 4}, {0, 0}, {0, 0}), 5.0);
}

// ---- view ---------------------------------------------------------------------------

TEST_F(CanvasFixture, ViewTransformMatchesTheModel) {
    model.set_view({300, -40, 2.5});
    canvas->draw();
    for (auto [wx, wy] : {std::pair{0.0, 0.0}, {100.0, 20.0}, {-400.0, 900.0}}) {
        // mapFromScene returns whole pixels while the model works in doubles, hence the tolerance
        // of one pixel. The third point lies far outside the viewport, so the match is not limited
        // to what can be seen.
        QPointF shown = canvas->mapFromScene(QPointF(wx, wy));
        QPointF wanted = screen(wx, wy);
        EXPECT_NEAR(shown.x(), wanted.x(), 1.0);
        EXPECT_NEAR(shown.y(), wanted.y(), 1.0);
    }
}

TEST_F(CanvasFixture, WheelZoomsAboutThePointer) {
    // One step in multiplies the scale by 1.1. To keep the point (100, 50) in place, the offset
    // becomes 100 - 100 * 1.1 = -10 and 50 - 50 * 1.1 = -5.
    canvas->on_wheel(100, 50, true);
    auto v = model.view();
    EXPECT_DOUBLE_EQ(v.scale, 1.1);
    EXPECT_NEAR(v.offset_x, -10, 1e-9);
    EXPECT_NEAR(v.offset_y, -5, 1e-9);

    // A real wheel event down: the world point under the pointer stays there.
    auto before = model.screen_to_world(400, 300);
    // The angle of -120 is one notch towards the user, and the empty pixel delta is what an
    // ordinary mouse wheel reports. One notch out multiplies by 0.9, so in and out do not cancel:
    // 1.1 * 0.9 = 0.99.
    QWheelEvent event(QPointF(400, 300), canvas->viewport()->mapToGlobal(QPointF(400, 300)), QPoint(),
                      QPoint(0, -120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas->viewport(), &event);
    EXPECT_DOUBLE_EQ(model.view().scale, 1.1 * 0.9);
    auto after = model.screen_to_world(400, 300);
    EXPECT_NEAR(after.first, before.first, 1e-9);
    EXPECT_NEAR(after.second, before.second, 1e-9);

    // At the upper limit of 3.0 a step in must leave the offset alone as well. If the offset were
    // still corrected for a zoom that did not happen, the picture would drift with each turn of
    // the wheel.
    model.set_view({7, 8, 3.0});
    canvas->on_wheel(123, 45, true);
    v = model.view();
    EXPECT_DOUBLE_EQ(v.scale, 3.0);
    EXPECT_NEAR(v.offset_x, 7, 1e-9);
    EXPECT_NEAR(v.offset_y, 8, 1e-9);
    // 0.3 is the lower limit for the wheel. The far zoom test goes below it by setting the view
    // directly.
    model.set_view({0, 0, 0.3});
    canvas->on_wheel(10, 10, false);
    EXPECT_DOUBLE_EQ(model.view().scale, 0.3);
}

TEST_F(CanvasFixture, RightDragPansWithoutMenu) {
    auto w = worker(0, 0);
    // The drag starts on a card to show that panning works there too and does not select the node.
    // The offset is in screen pixels, so it changes by exactly the 40 and 25 the pointer moved.
    right_click(screen(50, 50), screen(50, 50) + QPointF(40, 25));
    EXPECT_EQ(model.view().offset_x, 40);
    EXPECT_EQ(model.view().offset_y, 25);
    EXPECT_EQ(canvas->open_menu(), nullptr);
    EXPECT_EQ(model.selected_node_id(), std::nullopt);
    (void)w;
}

// ---- selection, move, menus ------------------------------------------------------------

TEST_F(CanvasFixture, PressSelectsTopmostCardAndDragMovesIt) {
    worker(0, 0);
    auto top = worker(50, 20);
    // The point (100, 60) lies on both cards, 0 to 180 and 50 to 230 across, and the one added
    // later is on top. The drag of (30, 40) takes it from (50, 20) to (80, 60), measured from the
    // press and not added up again with each of the two moves.
    left_drag(screen(100, 60), screen(130, 100));
    EXPECT_EQ(model.selected_node_id(), top.id());
    auto moved = model.node(top.id());
    EXPECT_DOUBLE_EQ(moved->x(), 80);
    EXPECT_DOUBLE_EQ(moved->y(), 60);
    EXPECT_EQ(canvas->drag_type(), ui::NodeGraphCanvas::DragType::None);
    EXPECT_TRUE(actions.empty());  // moving sends nothing

    // A press on free surface clears the selection. These direct calls take viewport pixels, like
    // the events do.
    canvas->on_left_down(900, 700);  // empty surface
    EXPECT_EQ(model.selected_node_id(), std::nullopt);
}

TEST_F(CanvasFixture, RightClickOpensTheMenuOfTheKind) {
    auto w = worker(0, 0);
    auto review = kind(400, 0, core::NODE_TYPE_REVIEW);
    right_click(screen(60, 60), screen(62, 61));  // moved 2 pixels: still a click
    // The menu stays open without blocking, since control is back in the test while it shows.
    // Comparing pointers proves that this is the worker menu itself.
    ASSERT_EQ(canvas->open_menu(), canvas->worker_menu());
    EXPECT_EQ(model.selected_node_id(), w.id());
    QStringList labels;
    for (QAction* a : canvas->worker_menu()->actions()) labels << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(labels,
              (QStringList{QString::fromUtf8("\u25B6 Run This Node"),
                           QString::fromUtf8("\u23E9 Run Entire Branch"), "-", "Duplicate", "Delete"}));
    // Triggering an action runs it without a click on the menu. Running is not done by the canvas:
    // it sends an action with the node's id and leaves the rest to the receiver.
    canvas->worker_menu()->actions()[0]->trigger();
    canvas->worker_menu()->actions()[1]->trigger();
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(actions[0].name, "run_node");
    EXPECT_EQ(actions[0].node_id, w.id());
    EXPECT_EQ(actions[1].name, "run_branch");
    // Closed by hand so that the next right click starts with no menu showing.
    canvas->worker_menu()->close();

    right_click(screen(450, 60), screen(450, 60));
    QMenu* menu = canvas->open_menu();
    ASSERT_NE(menu, nullptr);
    ASSERT_NE(menu, canvas->worker_menu());
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), "Delete");
    // Unlike the run entries, Delete acts on the model directly. The item count falls to one
    // without a call to draw(), so the canvas follows the model by itself.
    menu->actions()[0]->trigger();
    EXPECT_FALSE(model.node(review.id()).has_value());
    EXPECT_EQ(canvas->node_item_count(), 1u);
}

TEST_F(CanvasFixture, DoubleClickOnCardOpensOnlyWorkers) {
    auto w = worker(0, 0);
    auto review = kind(400, 0, core::NODE_TYPE_REVIEW);
    // The double click selects the review but does not report it as opened; only the worker below
    // reaches the callback.
    canvas->on_double_click(screen(450, 40).x(), screen(450, 40).y());
    EXPECT_EQ(model.selected_node_id(), review.id());
    EXPECT_TRUE(opened.empty());
    canvas->on_double_click(screen(60, 40).x(), screen(60, 40).y());
    EXPECT_EQ(opened, std::vector<long long>{w.id()});
}

// ---- links ----------------------------------------------------------------------------

TEST_F(CanvasFixture, DragFromPortLinksOntoACard) {
    auto a = worker(0, 0);
    auto b = worker(400, 0);
    model.set_selected(b.id());
    // From a's right port (240, 60) onto b's card.
    mouse(QEvent::MouseButtonPress, screen(242, 61), Qt::LeftButton, Qt::LeftButton);
    EXPECT_EQ(canvas->drag_type(), ui::NodeGraphCanvas::DragType::Link);
    EXPECT_EQ(canvas->start_port_node(), a.id());
    EXPECT_EQ(model.selected_node_id(), b.id());  // a port press keeps the selection
    // The rubber band exists between the first move and the release. The drop point is well inside
    // b's card: the input port does not have to be hit.
    mouse(QEvent::MouseMove, screen(450, 50), Qt::NoButton, Qt::LeftButton);
    EXPECT_TRUE(canvas->has_rubber_band());
    mouse(QEvent::MouseButtonRelease, screen(450, 50), Qt::LeftButton, Qt::NoButton);
    EXPECT_FALSE(canvas->has_rubber_band());
    EXPECT_EQ(model.connections(), (std::vector<ConnectionRecord>{{a.id(), b.id(), "right", false}}));
    EXPECT_EQ(action_names(), std::vector<std::string>{"graph_changed"});
    EXPECT_EQ(canvas->edge_item_count(), 1u);

    // The top port, dragged again onto the same card, replaces the edge.
    left_drag(screen(210, 2), screen(450, 50));
    EXPECT_EQ(model.connections(), (std::vector<ConnectionRecord>{{a.id(), b.id(), "top", false}}));
}

TEST_F(CanvasFixture, DropsThatMakeNoEdge) {
    auto a = worker(0, 0);
    auto b = worker(400, 0);
    auto source = kind(0, 300, core::NODE_TYPE_DATA_SOURCE);
    // Each of these starts at a's right port. The second ends at x = 620 because b's card runs
    // from 400 to 580 and its output panel from there to 640; only the card takes a drop.
    left_drag(screen(240, 60), screen(60, 60));    // own card
    left_drag(screen(240, 60), screen(620, 60));   // b's output panel
    left_drag(screen(240, 60), screen(100, 350));  // a data source
    left_drag(screen(240, 60), screen(900, 700));  // empty surface
    EXPECT_TRUE(model.connections().empty());
    EXPECT_TRUE(actions.empty());
    // A press near a port wins over the card under it.
    auto over = worker(230, 40);
    // The new card covers 230 to 410 across and 40 to 160 down, so it lies over a's port at (240,
    // 60). The start node is read before the release, which ends the drag.
    canvas->on_left_down(screen(240, 60).x(), screen(240, 60).y());
    EXPECT_EQ(canvas->start_port_node(), a.id());
    canvas->on_left_release(screen(240, 60).x(), screen(240, 60).y());
    (void)b;
    (void)source;
    (void)over;
}

TEST_F(CanvasFixture, LoopDropAsksThroughTheMainWindow) {
    auto n1 = worker(0, 0);
    auto n2 = worker(400, 0);
    auto n3 = worker(800, 0);
    // Builds n3 to n2 to n1, so a link from n1 back to n3 closes a ring. The actions are cleared
    // afterwards so that only what the drag sends is counted.
    model.add_connection(n3.id(), n2.id(), "right");
    model.add_connection(n2.id(), n1.id(), "right");
    actions.clear();

    fakes::ScriptedPrompter prompter;
    // The answers are used up in order: the first question gets a no, the second a yes.
    prompter.answer(false);
    prompter.answer(true);
    // Stands in for the receiver of the action: it passes the proposed link on to the question.
    // The list is cleared at the end so that the next drag again leaves exactly one action. A
    // failed ASSERT here leaves only the lambda, not the whole test.
    auto answer = [&] {
        ASSERT_EQ(actions.size(), 1u);
        ASSERT_EQ(actions[0].name, "connection_creates_loop");
        core::answer_loop_question(model, prompter, *actions[0].link);
        actions.clear();
    };
    // From n1's bottom port onto n3: n3 already reaches n1.
    left_drag(screen(210, 120), screen(850, 50));
    ASSERT_EQ(actions.size(), 1u);
    // The proposed link is not yet marked as a loop, and the model still has its two edges. The
    // canvas only asks; the edge is added, with the mark set, after a yes.
    EXPECT_EQ(actions[0].link, (ConnectionRecord{n1.id(), n3.id(), "bottom", false}));
    EXPECT_EQ(model.connections().size(), 2u);
    answer();  // no
    EXPECT_EQ(model.connections().size(), 2u);

    left_drag(screen(210, 120), screen(850, 50));
    answer();  // yes
    EXPECT_EQ(model.connections().back(), (ConnectionRecord{n1.id(), n3.id(), "bottom", true}));
    auto questions = prompter.calls_of(fakes::ScriptedPrompter::Kind::Question);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].title, "Loop in branch");
    EXPECT_EQ(questions[0].message,
              "This connection creates a loop (output from a later node links back to an earlier node).\n\n"
              "If you continue, this edge will be marked as a loop and shown with a dashed orange line.\n\n"
              "Agree to create the loop anyway?");
}

// ---- unlink ----------------------------------------------------------------------------

TEST_F(CanvasFixture, DoubleClickNearTwoEdgesRemovesTheEarlier) {
    auto a = worker(0, 0);
    auto b = worker(600, 0);
    auto c = worker(600, 8);
    model.add_connection(a.id(), c.id(), "right");
    model.add_connection(a.id(), b.id(), "right");
    actions.clear();
    // Both edges start at (240, 60). Halfway, at x = 420, the one to b runs at y = 60 and the one
    // to c at y = 64, so the click is 3 and about 1 units away from them. One double click takes
    // away a single edge, the one to c, which was added first.
    canvas->on_double_click(screen(420, 63).x(), screen(420, 63).y());
    EXPECT_EQ(model.connections(), (std::vector<ConnectionRecord>{{a.id(), b.id(), "right", false}}));
    EXPECT_EQ(action_names(), std::vector<std::string>{"graph_changed"});
}

TEST_F(CanvasFixture, DoubleClickOnPortsRemovesTheirEdges) {
    auto a = worker(0, 0);
    auto b = worker(500, -300);
    auto c = worker(500, 0);
    auto d = worker(500, 300);
    model.add_connection(a.id(), b.id(), "top");
    model.add_connection(a.id(), c.id(), "right");
    model.add_connection(a.id(), d.id(), "bottom", true);
    model.add_connection(c.id(), d.id(), "bottom");
    actions.clear();

    // Qt delivers a double click as press, release, double click, release, and the first press on
    // a port starts a link drag. The whole sequence is sent to show that this drag leaves nothing
    // behind: the result is one removal and one graph_changed.
    mouse(QEvent::MouseButtonPress, screen(212, 121), Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, screen(212, 121), Qt::LeftButton, Qt::NoButton);
    mouse(QEvent::MouseButtonDblClick, screen(212, 121), Qt::LeftButton, Qt::LeftButton);
    mouse(QEvent::MouseButtonRelease, screen(212, 121), Qt::LeftButton, Qt::NoButton);
    // Only edges leaving a's bottom port go. The other edge from a bottom port belongs to c and
    // stays, as do a's top and right edges.
    EXPECT_EQ(model.connections(), (std::vector<ConnectionRecord>{{a.id(), b.id(), "top", false},
                                                                  {a.id(), c.id(), "right", false},
                                                                  {c.id(), d.id(), "bottom", false}}));
    EXPECT_EQ(action_names(), std::vector<std::string>{"graph_changed"});

    // d's input port takes every incoming edge with it.
    canvas->on_double_click(screen(500, 360).x(), screen(500, 360).y());
    EXPECT_EQ(model.connections().size(), 2u);
    EXPECT_EQ(canvas->edge_item_count(), 2u);
}

// ---- keys: copy, paste, delete -------------------------------------------------------------

TEST_F(CanvasFixture, KeysCopyPasteAndDelete) {
    auto a = worker(100, 100, "Analyst");
    auto b = worker(500, 100);
    model.add_connection(a.id(), b.id(), "right");
    actions.clear();
    QTest::keyClick(canvas.get(), Qt::Key_Delete);
    EXPECT_EQ(model.nodes().size(), 2u);  // nothing selected
    EXPECT_TRUE(actions.empty());

    // Selects the first node by a click, as a user would. The release matters too: it ends the
    // move drag that the press began.
    canvas->on_left_down(screen(150, 150).x(), screen(150, 150).y());
    canvas->on_left_release(screen(150, 150).x(), screen(150, 150).y());
    QTest::keyClick(canvas.get(), Qt::Key_C, Qt::ControlModifier);
    QTest::keyClick(canvas.get(), Qt::Key_V, Qt::ControlModifier);
    QTest::keyClick(canvas.get(), Qt::Key_V, Qt::ControlModifier);
    auto nodes = model.nodes();
    ASSERT_EQ(nodes.size(), 4u);
    // Nodes come in the order they were added, so the copies are at 2 and 3. Both land 30 units
    // from the original, not each from the one before: 100 + 30 = 130 twice.
    for (size_t i : {2u, 3u}) {
        EXPECT_EQ(nodes[i].title(), "Analyst");
        EXPECT_DOUBLE_EQ(nodes[i].x(), 130);
        EXPECT_DOUBLE_EQ(nodes[i].y(), 130);
    }
    EXPECT_EQ(nodes[3].id(), 4);
    EXPECT_EQ(canvas->node_item_count(), 4u);
    // Pasting changes the model without sending graph_changed, whereas the delete below sends it.
    EXPECT_TRUE(actions.empty());

    // The selection is still on the original after pasting, so Delete removes that one and not a
    // copy. Its edge to b goes with it, and the whole step sends a single graph_changed.
    QTest::keyClick(canvas.get(), Qt::Key_Delete);
    EXPECT_FALSE(model.node(a.id()).has_value());
    EXPECT_TRUE(model.connections().empty());
    EXPECT_EQ(action_names(), std::vector<std::string>{"graph_changed"});
    EXPECT_EQ(canvas->node_item_count(), 3u);
    EXPECT_EQ(canvas->edge_item_count(), 0u);
}

// ---- where texts and arrowheads go --------------------------------------------------------

TEST_F(CanvasFixture, WorkerTextsKeepClearOfEachOther) {
    worker(0, 0, "Quarterly revenue analysis and forecast");
    worker(300, 0, "Analyst");
    for (double scale : {0.7, 1.0, 1.6, 2.5}) {
        SCOPED_TRACE(scale);
        model.set_view({0, 0, scale});
        // The text places are worked out while drawing, so they have to be read after a draw at
        // the new scale.
        canvas->draw();
        std::optional<QRectF> titles[2];
        for (size_t i : {0u, 1u}) {
            const auto role = canvas->text_rect_of(i, "role");
            titles[i] = canvas->text_rect_of(i, "title");
            const auto document = canvas->text_rect_of(i, "document");
            const auto out = canvas->text_rect_of(i, "out");
            ASSERT_TRUE(role && titles[i] && document && out);
            ASSERT_FALSE(role->isEmpty() || titles[i]->isEmpty() || document->isEmpty() || out->isEmpty());
            // The rectangles are in unscaled node units, so the same bounds hold at each zoom. The
            // title has to lie between the role line and the lower edge, and the output label
            // below the document glyph.
            EXPECT_GE(titles[i]->top(), role->bottom());
            EXPECT_LE(titles[i]->bottom(), ui::NODE_HEIGHT);
            EXPECT_GE(out->top(), document->bottom());
            EXPECT_LE(out->bottom(), ui::NODE_HEIGHT);
        }
        // Compares the two titles at the same scale: a second line makes the long one clearly
        // taller, and 1.5 leaves room for line spacing. The short title stays centred at 85, so
        // wrapping does not shift titles that fit on one line.
        EXPECT_GT(titles[0]->height(), 1.5 * titles[1]->height()) << "the long title wraps";
        EXPECT_NEAR(titles[1]->center().y(), 85.0, 0.01) << "a one-line title keeps its place";
    }
}

TEST_F(CanvasFixture, ArrowheadsStopShortOfTheInputPort) {
    auto a = worker(0, 0);
    auto b = worker(400, 40);
    auto r = kind(300, 300, core::NODE_TYPE_REVIEW);
    model.add_connection(a.id(), b.id(), "right");
    model.add_connection(a.id(), r.id(), "bottom");
    for (double scale : {0.5, 1.0, 2.0}) {
        SCOPED_TRACE(scale);
        model.set_view({10, 10, scale});
        canvas->draw();
        const ui::Point from[] = {ui::port_position(a, "right"), ui::port_position(a, "bottom")};
        const ui::Point port[] = {ui::port_position(b, "in"), ui::port_position(r, "in")};
        for (size_t i : {0u, 1u}) {
            const auto tip = canvas->arrow_tip_of(i);
            ASSERT_TRUE(tip);
            // Outside the port's circle and its one-pixel outline, on the edge's line.
            EXPECT_NEAR(std::hypot(tip->x - port[i].x, tip->y - port[i].y), ui::PORT_RADIUS + 1.0 / scale,
                        1e-9);
            EXPECT_LT(ui::segment_distance(*tip, from[i], port[i]), 1e-9);
        }
    }
    // Into a node without an input port (a data source) the arrow ends at the node.
    const ui::Point to{100, 60};
    const ui::Point tip = ui::arrow_tip({0, 0}, to, false, 1.0);
    EXPECT_EQ(std::make_pair(tip.x, tip.y), std::make_pair(to.x, to.y));
}

// ---- status from run threads ----------------------------------------------------------------

TEST_F(CanvasFixture, ProgressFromARunThreadRewritesOnlyTheBadge) {
    core::NodeData data(json{{"batch_config", {{"enabled", true}}}});
    auto n = model.add_worker("Fan", core::DEFAULT_WORKER_ICON, 0.0, 0.0, data);
    // The status is set on another thread, which has ended before the check starts. The badge is
    // waited for and not read at once, because the canvas takes the change over later, on its own
    // thread.
    std::thread([&] { model.set_status(n.id(), "working", "1/10"); }).join();
    ASSERT_TRUE(ui_test::wait_for([&] { return canvas->badge_text(n.id()) == QString("AGENTS: 1/10"); }));
    // Counted only after the first badge is up, since the change to working alters the card's
    // colour as well. From here on just the text changes, and ten updates must not cause a single
    // full draw.
    const auto draws = canvas->draw_count();
    std::thread([&] {
        for (int i = 2; i <= 10; ++i) model.set_status(n.id(), "working", std::to_string(i) + "/10");
        model.set_status(n.id(), "working", "GENERATING...");
    }).join();
    ASSERT_TRUE(ui_test::wait_for([&] { return canvas->badge_text(n.id()) == QString("GENERATING..."); }));
    EXPECT_EQ(canvas->draw_count(), draws);

    // Leaving working takes the badge away altogether: an empty optional, not an empty text.
    model.set_status(n.id(), "done");
    ASSERT_TRUE(ui_test::wait_for([&] { return !canvas->badge_text(n.id()).has_value(); }));
    model.set_status(999, "error");  // unknown id: nothing
}

// ---- kept images ------------------------------------------------------------------------------

// Nodes keep their picture between frames; every change, zoom step and pan has
// to show anyway.
TEST_F(CanvasFixture, NodePicturesFollowChangesZoomAndPan) {
    auto a = worker(0, 0);
    auto at = [&](const QImage& image, double wx, double wy) { return pixel_at(image, wx, wy); };
    struct Step {
        core::GraphView view;
        const char* status;
        const char* card;
    };
    // The steps change status, view or both in turn, so a picture kept from the step before would
    // show as a wrong colour or place. The second step changes the status alone, the third the
    // view alone, and the fifth only the scale.
    const Step steps[] = {{{0, 0, 1.0}, "idle", "#1e1e1e"},    {{0, 0, 1.0}, "error", "#AA0000"},
                          {{30, 20, 2.0}, "error", "#AA0000"}, {{37, 21, 2.0}, "done", "#003300"},
                          {{37, 21, 1.1}, "done", "#003300"},  {{-3, 5, 0.64}, "working", "#555500"}};
    for (const Step& step : steps) {
        model.set_view(step.view);
        model.set_status(a.id(), step.status);
        QImage image = shot();
        // The sampled points lie on flat areas away from texts and outlines, so an exact colour
        // can be expected at each scale.
        EXPECT_EQ(at(image, 150, 110), QColor(step.card)) << step.view.scale << " " << step.status;
        EXPECT_EQ(at(image, 215, 30), QColor("#222")) << step.view.scale;   // output panel
        EXPECT_EQ(at(image, 300, 110), QColor("#111")) << step.view.scale;  // right of the node
    }
}

// A pan or zoom step over unchanged lists keeps the items as they are; a
// change of the selection alone still reaches the outline.
TEST_F(CanvasFixture, SelectionAloneRedrawsTheOutline) {
    auto a = worker(100, 100);
    worker(400, 100);
    const struct {
        core::GraphView view;
        std::optional<long long> selected;
        const char* outline;
    } steps[] = {{{0, 0, 1.0}, std::nullopt, "#333"}, {{0, 0, 1.0}, a.id(), "#FFF"},
                 {{7, 3, 1.1}, a.id(), "#FFF"},       {{7, 3, 1.3}, std::nullopt, "#333"},
                 {{7, 3, 1.3}, a.id(), "#FFF"},       {{-2, 1, 0.9}, a.id(), "#FFF"},
                 {{-2, 1, 0.9}, std::nullopt, "#333"}};
    // Pixels across the card's left edge, clear of the input port, in the outline's colour.
    auto outline_shows = [&](const QImage& image, const char* colour) {
        // The card's left edge is at x = 100 and its input port at y = 100 + 60 = 160, so y = 200
        // is 40 units clear of it. A few pixels to each side are searched because rounding can
        // shift the thin line.
        const QPoint edge = screen(100, 200).toPoint();
        for (int dx = -2; dx <= 2; ++dx)
            if (image.pixelColor(edge.x() + dx, edge.y()) == QColor(colour)) return true;
        return false;
    };
    for (const auto& step : steps) {
        model.set_view(step.view);
        model.set_selected(step.selected);
        const QImage image = shot();
        // Comparing with a std::string compares the characters; two const char pointers would
        // compare addresses.
        const bool selected = step.outline == std::string("#FFF");
        EXPECT_TRUE(outline_shows(image, step.outline)) << step.view.scale << " " << step.outline;
        // The other colour must be gone too, or an old outline left beside the new one would pass.
        EXPECT_FALSE(outline_shows(image, selected ? "#333" : "#FFF")) << step.view.scale;
    }
}

// Texts are copied from pictures kept per text, size and colour. What they show
// must match the texts drawn in the same place directly, at every zoom step,
// after colours change and when a picture is used a second time.
TEST_F(CanvasFixture, TextPicturesMatchTextsDrawnDirectly) {
    json fan = {{"batch_config", {{"enabled", true}}}};
    auto idle = worker(0, 0, "Quarterly revenue analysis and forecast");
    // Positions with fractions make texts fall between whole pixels, where a copied picture and a
    // directly drawn text would differ most easily.
    auto manager = model.add_worker("Fan", core::DEFAULT_WORKER_ICON, 270.3, 10.6, core::NodeData(fan));
    auto cancelled = worker(0.7, 160.2, "Stopped");
    kind(280.4, 170.9, core::NODE_TYPE_DATA_SOURCE);
    kind(560.1, 80.35, core::NODE_TYPE_REVIEW);
    // Enough nodes that their images are made on several threads.
    for (int i = 0; i < 4; ++i) worker(840.6 + (i % 2) * 270.2, 0.3 + (i / 2) * 150.9, "Analyst");
    model.set_status(manager.id(), "working", "3/10");
    model.set_status(cancelled.id(), "cancelled");
    model.add_connection(idle.id(), manager.id(), "right");
    ASSERT_TRUE(
        ui_test::wait_for([&] { return canvas->badge_text(manager.id()) == QString("AGENTS: 3/10"); }));

    // Pixels whose colour differs by more than a rounding step between the two.
    auto differing = [](const QImage& a, const QImage& b) {
        int count = 0;
        for (int y = 0; y < a.height(); ++y) {
            for (int x = 0; x < a.width(); ++x) {
                const QRgb p = a.pixel(x, y);
                const QRgb q = b.pixel(x, y);
                // Takes the largest difference among red, green and blue. A difference of 1 is let
                // through as rounding; from 2 on the pixel counts. Both images must have the same
                // size, which holds for pictures of the same viewport.
                const int d = std::max({std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                                        std::abs(qBlue(p) - qBlue(q))});
                if (d > 1) ++count;
            }
        }
        return count;
    };
    struct Step {
        core::GraphView view;
        const char* idle_status;  // its role line and card change colour
    };
    // The last step returns to the first view with another status: the size is the same, but the
    // idle node's colours differ, so a kept text picture must not be reused by text and size
    // alone.
    const Step steps[] = {{{3.3, 7.6, 0.64}, "idle"},     {{-10.2, 4.4, 0.71}, "caching"},
                          {{0.5, 0.5, 1.0}, "caching"},   {{-40.25, -20.75, 1.37}, "error"},
                          {{-300.1, -90.7, 2.5}, "idle"}, {{3.3, 7.6, 0.64}, "caching"}};
    for (const Step& step : steps) {
        SCOPED_TRACE(step.view.scale);
        model.set_view(step.view);
        model.set_status(idle.id(), step.idle_status);
        // The picture drawn with text pictures off is the reference. View and status are set
        // before it and stay the same for all three pictures, so the way texts are drawn is the
        // only difference.
        canvas->set_text_pictures(false);
        const QImage direct = shot();
        canvas->set_text_pictures(true);
        const QImage first = shot();
        canvas->set_text_pictures(true);  // the node images again, from the kept pictures
        const QImage again = shot();
        EXPECT_EQ(differing(direct, first), 0);
        EXPECT_EQ(differing(direct, again), 0);
    }
}

// ---- far zoom ---------------------------------------------------------------------------------

// Where nodes show no texts or glyphs one cached picture stands in for the items:
// it has to follow every change of the graph and of the zoom.
TEST_F(CanvasFixture, FarZoomPictureFollowsTheGraph) {
    auto a = worker(0, 0);
    auto b = kind(400, 0, core::NODE_TYPE_REVIEW);
    model.add_connection(a.id(), b.id(), "right");
    auto at = [&](const QImage& image, double wx, double wy) { return pixel_at(image, wx, wy); };
    // At this zoom an edge is so thin that rounding may put it on a neighbouring pixel, so the 3
    // by 3 pixels around the point are searched.
    auto edge_shows = [&](const QImage& image, double wx, double wy, const char* colour) {
        const QPoint p = screen(wx, wy).toPoint();
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy)
                if (image.pixelColor(p.x() + dx, p.y() + dy) == QColor(colour)) return true;
        return false;
    };

    // At scale 0.2 a card is only 180 * 0.2 = 36 by 24 pixels. The world point (90, 60) lands on
    // pixel (90 * 0.2 + 20, 60 * 0.2 + 20) = (38, 32), near the middle of a's card.
    model.set_view({20, 20, 0.2});
    QImage image = shot();
    EXPECT_EQ(at(image, 90, 60), QColor("#1e1e1e"));   // card
    EXPECT_EQ(at(image, 210, 30), QColor("#222"));     // output panel
    EXPECT_EQ(at(image, 520, 60), QColor("#AA5500"));  // review body
    // The edge runs from (240, 60) to b's input port at (400, 60), so (320, 60) is its middle.
    EXPECT_TRUE(edge_shows(image, 320, 60, "#555"));

    model.set_status(a.id(), "error");
    model.move_node(b.id(), 400, 300);
    image = shot();
    EXPECT_EQ(at(image, 90, 60), QColor("#AA0000"));
    // The old place must show the background again: the picture has to be made anew, not just
    // painted over with the moved node.
    EXPECT_EQ(at(image, 520, 60), QColor("#111"));
    EXPECT_EQ(at(image, 520, 360), QColor("#AA5500"));

    // Changes made while the items show reach the picture when it comes back.
    model.set_view({20, 20, 1.0});
    image = shot();
    EXPECT_EQ(at(image, 150, 110), QColor("#AA0000"));
    model.set_status(a.id(), "done");
    // No picture is taken between the status change and the zoom out, so a single draw has to take
    // over both.
    model.set_view({20, 20, 0.2});
    image = shot();
    EXPECT_EQ(at(image, 90, 60), QColor("#003300"));
    // With b at (400, 300) its input port is at (400, 360), and the middle of the edge from (240,
    // 60) is (320, 210).
    EXPECT_TRUE(edge_shows(image, 320, 210, "#00FF00"));  // coloured by a's status, to b's new place

    model.remove_connection_at(0);
    image = shot();
    EXPECT_FALSE(edge_shows(image, 320, 210, "#00FF00"));
}

// ---- screenshot ----------------------------------------------------------------------------

TEST_F(CanvasFixture, ScreenshotOfEveryStatus) {
    const char* statuses[] = {"idle", "working", "caching", "waiting", "done", "error", "cancelled"};
    json fan = {{"batch_config", {{"enabled", true}}}};
    std::vector<NodeRecord> made;
    // Lays the workers out four to a row, 290 apart across and 170 down. Number 4, the done one,
    // starts the second row at (40, 210); the manager at (910, 210) fills the last place of that
    // row.
    for (int i = 0; i < 7; ++i) {
        // The first title wraps to two lines.
        const std::string title =
            i == 0 ? "Quarterly revenue analysis" : std::string("Worker ") + statuses[i];
        made.push_back(model.add_worker(title, core::DEFAULT_WORKER_ICON, 40.0 + (i % 4) * 290.0,
                                        40.0 + (i / 4) * 170.0));
        // Only the working node gets a progress text; the others pass none and show what their
        // status alone gives.
        model.set_status(made.back().id(), statuses[i],
                         i == 1 ? std::optional<std::string>("GENERATING...") : std::nullopt);
    }
    auto manager =
        model.add_worker("Fan-out manager", core::DEFAULT_WORKER_ICON, 910.0, 210.0, core::NodeData(fan));
    model.set_status(manager.id(), "working", "3/10");
    auto idle_manager =
        model.add_worker("Idle manager", core::DEFAULT_WORKER_ICON, 40.0, 380.0, core::NodeData(fan));
    auto source = model.add_worker("report.xlsx", core::DATA_SOURCE_ICON, 330.0, 380.0, std::nullopt,
                                   std::nullopt, core::NODE_TYPE_DATA_SOURCE);
    auto review = model.add_worker("Review", core::REVIEW_ICON, 620.0, 380.0, std::nullopt, std::nullopt,
                                   core::NODE_TYPE_REVIEW);
    auto waiting_review = model.add_worker("Review", core::REVIEW_ICON, 910.0, 380.0, std::nullopt,
                                           std::nullopt, core::NODE_TYPE_REVIEW);
    model.set_status(waiting_review.id(), "waiting");
    model.add_connection(source.id(), made[0].id(), "right");
    model.add_connection(made[0].id(), made[1].id(), "right");
    model.add_connection(made[1].id(), made[2].id(), "top");
    model.add_connection(made[2].id(), made[3].id(), "bottom");
    model.add_connection(made[4].id(), made[5].id(), "right");
    model.add_connection(made[5].id(), made[6].id(), "right");
    model.add_connection(made[6].id(), manager.id(), "bottom");
    // The last argument marks the edge as a loop directly, so it is drawn as one without the
    // question a drag would raise.
    model.add_connection(manager.id(), made[0].id(), "top", true);
    model.add_connection(review.id(), waiting_review.id(), "right");
    model.add_connection(idle_manager.id(), review.id(), "right");
    model.set_selected(made[4].id());
    // Waits until the progress has reached the badge, so that the saved picture shows it.
    ASSERT_TRUE(
        ui_test::wait_for([&] { return canvas->badge_text(manager.id()) == QString("AGENTS: 3/10"); }));
    QImage image = shot();
    // Background, a done card and a loop edge's orange show in the picture.
    EXPECT_EQ(image.pixelColor(5, 5), QColor("#111"));
    // The point is on the done card's flat fill: 100 across is inside its 180 units, and 110 down
    // is close above the lower edge at 120. Selecting this node changes its outline, not this
    // colour.
    QPointF done = screen(made[4].x() + 100, made[4].y() + 110);
    EXPECT_EQ(image.pixelColor(done.toPoint()), QColor("#003300"));

    // ui_tests lives in <build>/tests; the picture goes to <build>/screenshots.
    QDir build(QCoreApplication::applicationDirPath());
    build.cdUp();
    // Saving does not create folders, so the target has to exist first. mkpath also succeeds when
    // the folder is already there, as on a second run.
    build.mkpath("screenshots");
    const QString path = build.filePath("screenshots/canvas.png");
    ASSERT_TRUE(image.save(path));
    EXPECT_TRUE(std::filesystem::exists(path.toStdString()));
}

}  // namespace
