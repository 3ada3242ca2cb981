#include "ui/network/network_graph_view.h"

#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/entity_model.h"
#include "support/task_service.h"
#include "ui/kit/qt_text.h"
#include "ui/kit/theme.h"
#include "ui/network/network_filter_bar.h"
#include "ui/network/network_graph_items.h"
#include "ui/network/network_timeline.h"
#include "ui/ui_test_support.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#ifdef __linux__
#include <sched.h>
#endif

namespace {

using orvex::entities::EntityEdgeRecord;
using orvex::entities::EntityNodeRecord;
using orvex::entities::TimeSegmentRecord;
using ui_test::wait_for;

EntityNodeRecord node(std::string id, std::string type, double x, double y,
                      std::vector<std::string> segments = {}) {
    EntityNodeRecord record;
    record.id = std::move(id);
    record.label = record.id;
    record.type = std::move(type);
    record.x = x;
    record.y = y;
    record.segment_ids = std::move(segments);
    return record;
}

EntityEdgeRecord edge(std::string source, std::string target, long long weight = 1) {
    EntityEdgeRecord record;
    record.source = std::move(source);
    record.target = std::move(target);
    record.weight = weight;
    return record;
}

TimeSegmentRecord segment(std::string id, std::string label, double position) {
    TimeSegmentRecord record;
    record.id = std::move(id);
    record.label = std::move(label);
    record.position = position;
    return record;
}

// A view alone, with hooks that record what it asks of its window.
struct NetworkViewFixture : ::testing::Test {
    core::NetworkViewState state;
    std::vector<std::string> infos;
    std::vector<std::string> excluded;
    std::vector<std::vector<std::string>> colour_requests;
    int selection_changes = 0;
    std::vector<std::string> legend = orvex::entities::POOPE_TYPES;
    support::TaskService tasks;
    std::unique_ptr<ui::NetworkGraphView> view;

    void SetUp() override { make_view(); }
    void TearDown() override {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMenu*>(w)) w->close();
        }
        view.reset();
    }

    // The nodes stand where a layout with seed 43 at the canvas's size puts them.
    void expect_places_of_a_layout_with_seed_43() {
        std::vector<EntityNodeRecord> expected = state._nodes;
        orvex::entities::LayoutOptions options;
        options.width = view->canvas()->viewport()->width();
        options.height = view->canvas()->viewport()->height();
        options.seed = 43;
        orvex::entities::force_directed_layout(expected, state._edges, options);
        core::fit_drawing(expected, ui::rest_label_sizes(state), options.width, options.height);
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_DOUBLE_EQ(*state._nodes[i].x, *expected[i].x);
            EXPECT_DOUBLE_EQ(*state._nodes[i].y, *expected[i].y);
        }
    }

    void make_view() {
        ui::NetworkViewHooks hooks;
        hooks.set_info = [this](const std::string& text) { infos.push_back(text); };
        hooks.selection_changed = [this] { ++selection_changes; };
        hooks.exclude_entity = [this](const std::string& id) { excluded.push_back(id); };
        hooks.legend_types = [this] { return legend; };
        hooks.type_colours = [this](const std::vector<std::string>& types) {
            colour_requests.push_back(types);
            return std::map<std::string, std::string>{{"People", "#ff0000"}, {"Organizations", "#00ff00"}};
        };
        view = std::make_unique<ui::NetworkGraphView>(state, std::move(hooks), &tasks);
        view->resize(900, 700);
        view->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    }

    // Four people and organisations at fixed places, and an untyped place.
    void fill_sample() {
        state._nodes = {node("Anna", "People", 100, 100, {"s0"}), node("Joanna", "People", 300, 100, {"s1"}),
                        node("Acme Corporation International", "Organizations", 300, 300, {"s1", "s2"}),
                        node("Paris", "Places", 100, 300, {"s2"})};
        state._edges = {edge("Anna", "Joanna", 1), edge("Anna", "Acme Corporation International", 7),
                        edge("Joanna", "Acme Corporation International", 2)};
        state._segments = {segment("s0", "1990", 0), segment("s1", "1991", 1), segment("s2", "1992", 2)};
        view->_refresh_timeline_ui();
        view->_redraw_graph();
    }

    // A new view of the state, as large as the view, that draws it at once
    // (none when its window is not shown).
    std::unique_ptr<ui::NetworkGraphView> view_drawn_at_once(core::NetworkViewState& same) {
        ui::NetworkViewHooks hooks;
        hooks.legend_types = [this] { return legend; };
        hooks.type_colours = [](const std::vector<std::string>&) {
            return std::map<std::string, std::string>{{"People", "#ff0000"}, {"Organizations", "#00ff00"}};
        };
        auto fresh = std::make_unique<ui::NetworkGraphView>(same, std::move(hooks), nullptr);
        fresh->resize(view->size());
        fresh->show();
        if (!QTest::qWaitForWindowExposed(fresh.get())) return nullptr;
        fresh->_redraw_graph();
        return fresh;
    }

    QWidget* canvas() const { return view->canvas()->viewport(); }
    QWidget* strip() const { return view->timeline().strip()->viewport(); }

    std::vector<std::string> drawn_ids() const {
        std::vector<std::string> out;
        for (const auto& drawn : view->drawn_nodes()) out.push_back(state._nodes[drawn.index].id);
        return out;
    }
    const ui::NetworkGraphView::DrawnNode drawn(const std::string& id) const {
        for (const auto& d : view->drawn_nodes()) {
            if (state._nodes[d.index].id == id) return d;
        }
        ADD_FAILURE() << id << " is not drawn";
        return {};
    }
    void press(QWidget* target, QPointF at, Qt::MouseButton button = Qt::LeftButton) {
        QMouseEvent down(QEvent::MouseButtonPress, at, target->mapToGlobal(at), button, button,
                         Qt::NoModifier);
        QApplication::sendEvent(target, &down);
        QMouseEvent up(QEvent::MouseButtonRelease, at, target->mapToGlobal(at), button, Qt::NoButton,
                       Qt::NoModifier);
        QApplication::sendEvent(target, &up);
    }
    QMenu* open_menu_on(const std::string& id) {
        press(canvas(), drawn(id).centre, Qt::RightButton);
        QMenu* menu = nullptr;
        EXPECT_TRUE(wait_for([&] {
            for (QMenu* open : view->findChildren<QMenu*>()) {
                if (open->isVisible()) menu = open;
            }
            return menu != nullptr;
        }));
        return menu;
    }
    static QAction* entry(QMenu& menu, const QString& text) {
        for (QAction* action : menu.actions()) {
            if (ui::shown_label(action->text()) == text) return action;
        }
        ADD_FAILURE() << "no entry " << text.toStdString();
        return nullptr;
    }
};

TEST_F(NetworkViewFixture, DrawsNodesEdgesAndLabelsAtTheirScreenPlaces) {
    state._pan_x = 10;
    state._pan_y = 20;
    fill_sample();
    ASSERT_EQ(drawn_ids().size(), 4u);

    // The type colours are asked once for the redraw: the legend, then the other types sorted.
    std::vector<std::string> expected_types = legend;
    EXPECT_EQ(colour_requests.back(), expected_types);  // every node's type is a legend type

    const auto nodes = view->drawn_nodes();
    for (size_t k = 0; k < nodes.size(); ++k) {
        SCOPED_TRACE(k);
        const auto& d = nodes[k];
        const EntityNodeRecord& record = state._nodes[d.index];
        EXPECT_NEAR(d.centre.x(), *record.x + 10, 1e-6);
        EXPECT_NEAR(d.centre.y(), *record.y + 20, 1e-6);
        EXPECT_DOUBLE_EQ(d.radius, 14);
        EXPECT_EQ(d.label_points, 9);
        // The label's anchor point, 28 from the centre at k * 137.5 degrees, sits on the anchored edge.
        const double a = std::fmod(k * 137.5, 360.0) * M_PI / 180.0;
        const QPointF p(d.centre.x() + 28 * std::sin(a), d.centre.y() + 28 * std::cos(a));
        const QRectF r = d.label_rect;
        switch (k) {
            case 0:  // below, top edge
                EXPECT_NEAR(r.top(), p.y(), 0.5);
                EXPECT_NEAR(r.center().x(), p.x(), 0.5);
                break;
            case 1:  // upper right, bottom edge
                EXPECT_NEAR(r.bottom(), p.y(), 0.5);
                EXPECT_NEAR(r.center().x(), p.x(), 0.5);
                EXPECT_GT(p.x(), d.centre.x());
                EXPECT_LT(p.y(), d.centre.y());
                break;
            case 2:  // left, right edge
                EXPECT_NEAR(r.right(), p.x(), 0.5);
                EXPECT_NEAR(r.center().y(), p.y(), 0.5);
                EXPECT_LT(r.right(), d.centre.x() - 14);
                break;
            case 3:  // lower right, left edge
                EXPECT_NEAR(r.left(), p.x(), 0.5);
                EXPECT_NEAR(r.center().y(), p.y(), 0.5);
                EXPECT_GT(r.left(), d.centre.x() + 14);
                break;
        }
    }
    EXPECT_EQ(drawn("Anna").colour, QStringLiteral("#ff0000"));
    EXPECT_EQ(drawn("Acme Corporation International").colour, QStringLiteral("#00ff00"));
    EXPECT_EQ(drawn("Paris").colour, QString(ui::network_view_colours::UNTYPED_NODE));
    EXPECT_EQ(drawn("Acme Corporation International").label, QStringLiteral("Acme Corporation I…"));

    // Edges between the drawn ends, widths held within 1..3.
    const auto edges = view->drawn_edges();
    ASSERT_EQ(edges.size(), 3u);
    std::map<double, std::pair<QPointF, QPointF>> by_width;
    for (const auto& e : edges) by_width[e.width] = {e.from, e.to};
    EXPECT_EQ(by_width.size(), 3u);
    EXPECT_EQ(by_width[3].first, QPointF(110, 120));  // Anna, weight 7
    EXPECT_EQ(by_width[3].second, QPointF(310, 320));

    // A type outside the legend is asked for after the legend types.
    state._nodes[3].type = "Alien";
    view->_redraw_graph();
    expected_types.push_back("Alien");
    EXPECT_EQ(colour_requests.back(), expected_types);

    // A graph changed without a redraw is drawn anew by the next zoom step, not from stale places.
    state._nodes.erase(state._nodes.begin());
    state._edges.erase(state._edges.begin(), state._edges.begin() + 2);
    view->_on_wheel(120);
    EXPECT_EQ(drawn_ids(), (std::vector<std::string>{"Joanna", "Acme Corporation International", "Paris"}));
    EXPECT_EQ(view->drawn_edges().size(), 1u);
}

// A small network leaves its nodes on the layout's clamp line, 20 px in from
// the canvas's edges: their labels, whatever way they point, are drawn whole
// on the canvas, and move with the graph when it is panned. The timeline's
// labels at both ends are drawn whole on the strip.
TEST_F(NetworkViewFixture, LabelsOfNodesAtTheEdgesStayWholeOnTheCanvas) {
    const double w = canvas()->width();
    const double h = canvas()->height();
    const std::pair<double, double> places[] = {{20, 20},         {w - 20, 20},    {20, h - 20},
                                                {w - 20, h - 20}, {w / 2, 20},     {w / 2, h - 20},
                                                {20, h / 2},      {w - 20, h / 2}, {w / 2, h / 2}};
    for (size_t i = 0; i < std::size(places); ++i)
        state._nodes.push_back(node("Kestrel Port Authority " + std::to_string(i), "People", places[i].first,
                                    places[i].second, {"s0"}));
    state._segments = {segment("s0", "Orange 4 of the first year", 0),
                       segment("s1", "Violet 30 of the first year", 1),
                       segment("s2", "Indigo 12 of the second year", 2)};
    view->_refresh_timeline_ui();
    view->_redraw_graph();
    ASSERT_TRUE(wait_for([&] { return !view->labels_waiting(); }));

    const QRectF area(QPointF(0, 0), QSizeF(canvas()->size()));
    const auto nodes = view->drawn_nodes();
    ASSERT_EQ(nodes.size(), std::size(places));
    std::map<size_t, QRectF> before;
    for (const auto& d : nodes) {
        EXPECT_FALSE(d.label_rect.isEmpty()) << d.label.toStdString();
        EXPECT_TRUE(area.contains(d.label_rect))
            << d.label.toStdString() << " at " << d.label_rect.x() << "," << d.label_rect.y() << " size "
            << d.label_rect.width() << "x" << d.label_rect.height();
        before[d.index] = d.label_rect;
        // The layout is kept: the node is where it was put.
        EXPECT_NEAR(d.centre.x(), *state._nodes[d.index].x, 1e-9);
    }
    // The label of the node away from the edges (the ninth drawn, its label
    // below it) sits where its angle puts it.
    const double a = std::fmod(8 * 137.5, 360.0) * M_PI / 180.0;
    const auto middle = drawn("Kestrel Port Authority 8");
    EXPECT_NEAR(middle.label_rect.top(), h / 2 + 28 * std::cos(a), 0.5);
    EXPECT_NEAR(middle.label_rect.center().x(), w / 2 + 28 * std::sin(a), 0.5);

    canvas()->setFocus();
    QTest::keyClick(view->canvas(), Qt::Key_A);  // pans by 30
    for (const auto& d : view->drawn_nodes())
        EXPECT_EQ(d.label_rect, before[d.index].translated(state._pan_x, state._pan_y))
            << d.label.toStdString();

    const auto marks = view->timeline().drawn_marks();
    ASSERT_EQ(marks.size(), 3u);
    for (const auto& mark : marks) {
        EXPECT_GE(mark.label_rect.left(), 0) << mark.label.toStdString();
        EXPECT_LE(mark.label_rect.right(), strip()->width()) << mark.label.toStdString();
    }
    // The middle one stays centred under its dot.
    EXPECT_NEAR(marks[1].label_rect.center().x(), marks[1].dot.x(), 0.5);
}

TEST_F(NetworkViewFixture, WheelKeysAndDragMoveTheKeptItems) {
    fill_sample();
    const int rebuilds = view->item_rebuilds();
    canvas()->setFocus();

    auto wheel = [&](int delta) {
        QWheelEvent event(QPointF(50, 50), canvas()->mapToGlobal(QPointF(50, 50)), QPoint(), QPoint(0, delta),
                          Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(canvas(), &event);
    };
    wheel(120);
    wheel(120);
    EXPECT_NEAR(state._zoom, 1.15 * 1.15, 1e-12);
    EXPECT_NEAR(drawn("Joanna").centre.x(), 300 * 1.3225, 1e-6);
    EXPECT_NEAR(drawn("Joanna").radius, 14 * 1.3225, 1e-6);
    EXPECT_EQ(drawn("Joanna").label_points, 11);
    for (int i = 0; i < 20; ++i) wheel(-120);
    EXPECT_DOUBLE_EQ(state._zoom, 0.2);
    wheel(240);
    EXPECT_DOUBLE_EQ(state._zoom, 0.2 * 1.15);
    view->_on_wheel(0, -1);  // the wheel's button event
    EXPECT_DOUBLE_EQ(state._zoom, 0.2);
    view->_on_wheel(0, 1);
    view->_on_wheel(0, 1);
    state._zoom = 1;
    view->_redraw_graph();

    // WASD by key presses to the canvas.
    const QPointF before = drawn("Anna").centre;
    QTest::keyClick(view->canvas(), Qt::Key_W);
    QTest::keyClick(view->canvas(), Qt::Key_A);
    QTest::keyClick(view->canvas(), Qt::Key_A);
    QTest::keyClick(view->canvas(), Qt::Key_Q);  // other keys do nothing
    EXPECT_EQ(drawn("Anna").centre, before + QPointF(60, 30));
    QTest::keyClick(view->canvas(), Qt::Key_S);
    QTest::keyClick(view->canvas(), Qt::Key_D);
    EXPECT_EQ(drawn("Anna").centre, before + QPointF(30, 0));
    EXPECT_EQ(state._pan_x, 30);
    EXPECT_EQ(state._pan_y, 0);

    // A drag on empty canvas pans by the pointer's movement.
    const QPointF start(600, 600);
    QMouseEvent down(QEvent::MouseButtonPress, start, canvas()->mapToGlobal(start), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &down);
    for (const QPointF at : {QPointF(610, 605), QPointF(640, 625)}) {
        QMouseEvent move(QEvent::MouseMove, at, canvas()->mapToGlobal(at), Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(canvas(), &move);
    }
    QMouseEvent up(QEvent::MouseButtonRelease, QPointF(640, 625), canvas()->mapToGlobal(QPointF(640, 625)),
                   Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &up);
    QMouseEvent after(QEvent::MouseMove, QPointF(700, 700), canvas()->mapToGlobal(QPointF(700, 700)),
                      Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(canvas(), &after);  // after the release: no pan
    EXPECT_EQ(state._pan_x, 70);
    EXPECT_EQ(state._pan_y, 25);
    EXPECT_EQ(drawn("Anna").centre, QPointF(170, 125));
    EXPECT_EQ(view->drawn_edges().front().from, QPointF(170, 125));

    // None of it made the items anew.
    EXPECT_EQ(view->item_rebuilds(), rebuilds);
}

TEST_F(NetworkViewFixture, PressesSelectNodesByCircleOrLabelAndClearOnEmptyCanvas) {
    fill_sample();
    press(canvas(), drawn("Joanna").centre + QPointF(10, 0));
    EXPECT_EQ(state._selected_node, "Joanna");
    EXPECT_EQ(selection_changes, 1);
    EXPECT_TRUE(view->canvas()->hasFocus());
    press(canvas(), drawn("Anna").label_rect.center());
    EXPECT_EQ(state._selected_node, "Anna");
    ASSERT_NE(state.selected_node(), nullptr);
    EXPECT_EQ(state.selected_node()->type, "People");
    press(canvas(), QPointF(800, 600));
    EXPECT_FALSE(state._selected_node);
    EXPECT_EQ(selection_changes, 3);
}

TEST_F(NetworkViewFixture, FilterBarHidesAndShowsNodesWithoutMakingItemsAnew) {
    fill_sample();
    const int rebuilds = view->item_rebuilds();
    std::vector<QString> labels;
    for (QCheckBox* box : view->filters().type_boxes()) labels.push_back(box->text());
    EXPECT_EQ(labels, (std::vector<QString>{"People", "Organizations", "Places", "Objects", "Events"}));
    for (QCheckBox* box : view->filters().type_boxes()) EXPECT_TRUE(box->isChecked());

    // Ticking and unticking: a ticked set filters, none ticked is no filter.
    view->filters().type_boxes()[0]->setChecked(false);
    EXPECT_EQ(drawn_ids(), (std::vector<std::string>{"Acme Corporation International", "Paris"}));
    for (QCheckBox* box : view->filters().type_boxes()) box->setChecked(false);
    EXPECT_EQ(drawn_ids().size(), 4u);
    for (QCheckBox* box : view->filters().type_boxes()) box->setChecked(true);

    view->filters().min_connections_menu()->setCurrentText("2");
    EXPECT_EQ(drawn_ids(), (std::vector<std::string>{"Anna", "Joanna", "Acme Corporation International"}));
    EXPECT_EQ(view->drawn_edges().size(), 3u);
    view->filters().min_connections_menu()->setCurrentText("5+");
    EXPECT_TRUE(drawn_ids().empty());
    EXPECT_TRUE(view->drawn_edges().empty());
    view->filters().min_connections_menu()->setCurrentText("0");

    QTest::keyClicks(view->filters().name_entry(), " ann ");
    EXPECT_EQ(drawn_ids(), (std::vector<std::string>{"Anna", "Joanna"}));
    // The label places follow the drawn order: Joanna is now the second drawn node.
    EXPECT_EQ(drawn("Joanna").anchor, core::LabelAnchor::bottom);
    view->filters().name_entry()->clear();

    view->filters().drill_menu()->setCurrentText("Detail");
    EXPECT_EQ(drawn("Anna").label, QStringLiteral("Anna (People)"));
    view->filters().drill_menu()->setCurrentText("Summary");
    EXPECT_EQ(drawn("Anna").label, QStringLiteral("Anna"));
    EXPECT_EQ(view->item_rebuilds(), rebuilds);

    // Rebuilding the boxes for a new model clears the type filter.
    view->filters().type_boxes()[0]->setChecked(false);
    legend = {"Character", "Location", "R&D"};
    view->_refresh_type_filter_bar();
    view->_redraw_graph();
    EXPECT_TRUE(state._filter_types.empty());
    EXPECT_EQ(drawn_ids().size(), 4u);
    labels.clear();
    for (QCheckBox* box : view->filters().type_boxes()) labels.push_back(ui::shown_label(box->text()));
    EXPECT_EQ(labels, (std::vector<QString>{"Character", "Location", "R&D"}));
}

TEST_F(NetworkViewFixture, NodeMenuFocusesDeletesAndClears) {
    fill_sample();
    state._nodes.push_back(node("Far", "Places", 500, 500));
    state._edges.push_back(edge("Paris", "Far"));
    state._edges.push_back(edge("Anna", "Paris"));
    view->_redraw_graph();

    QMenu* menu = open_menu_on("Joanna");
    ASSERT_NE(menu, nullptr);
    std::vector<QString> texts;
    for (QAction* action : menu->actions())
        texts.push_back(action->isSeparator() ? "-" : ui::shown_label(action->text()));
    EXPECT_EQ(texts, (std::vector<QString>{"Filter by degree from this", "Clear focus filter", "-",
                                           "Delete & add to future delete list"}));
    const int panel_rebuilds = selection_changes;
    entry(*menu, "Filter by degree from this")->trigger();
    menu->close();
    EXPECT_EQ(state._focus_node_id, "Joanna");
    EXPECT_EQ(drawn_ids(),
              (std::vector<std::string>{"Anna", "Joanna", "Acme Corporation International", "Paris"}));
    EXPECT_EQ(infos.back(), core::FOCUS_INFO);
    EXPECT_EQ(selection_changes, panel_rebuilds);  // the panel is not rebuilt

    // Deleting the selected focus node: excluded, gone with its edges, nothing left to show.
    press(canvas(), drawn("Joanna").centre);
    ASSERT_EQ(state._selected_node, "Joanna");
    menu = open_menu_on("Joanna");
    ASSERT_NE(menu, nullptr);
    const int before_delete = selection_changes;
    entry(*menu, "Delete & add to future delete list")->trigger();
    menu->close();
    EXPECT_EQ(excluded, (std::vector<std::string>{"Joanna"}));
    EXPECT_FALSE(state.node_index("Joanna"));
    for (const auto& e : state._edges) {
        EXPECT_NE(e.source, "Joanna");
        EXPECT_NE(e.target, "Joanna");
    }
    EXPECT_FALSE(state._selected_node);
    EXPECT_EQ(selection_changes, before_delete + 1);
    EXPECT_EQ(infos.back(), "Removed 'Joanna' and added to future delete list.");
    EXPECT_TRUE(drawn_ids().empty());

    view->_clear_focus_filter();
    EXPECT_EQ(drawn_ids().size(), 4u);
    EXPECT_EQ(infos.back(), "");
    EXPECT_EQ(selection_changes, before_delete + 2);
    EXPECT_EQ(view->drawn_edges().size(), 3u);  // Anna-Acme, Paris-Far, Anna-Paris
}

TEST_F(NetworkViewFixture, TimelineStripClicksHoverAndMenus) {
    fill_sample();
    const auto marks = view->timeline().drawn_marks();
    ASSERT_EQ(marks.size(), 3u);
    const double width = view->timeline().strip()->viewport()->width();
    EXPECT_DOUBLE_EQ(marks[0].dot.x(), 12);
    EXPECT_DOUBLE_EQ(marks[2].dot.x(), width - 12);
    EXPECT_DOUBLE_EQ(marks[1].dot.y(), 14);
    EXPECT_EQ(marks[1].label, QStringLiteral("1991"));
    EXPECT_NEAR(marks[1].label_rect.top(), 32, 0.5);
    EXPECT_NEAR(marks[1].label_rect.center().x(), marks[1].dot.x(), 0.5);

    std::vector<QString> options;
    for (int i = 0; i < view->timeline().start_menu()->count(); ++i)
        options.push_back(view->timeline().start_menu()->itemText(i));
    EXPECT_EQ(options, (std::vector<QString>{"Start", "0: 1990", "1: 1991", "2: 1992"}));
    EXPECT_EQ(view->timeline().end_menu()->itemText(0), QStringLiteral("End"));

    // A click on a dot sets the range to that segment.
    press(strip(), marks[2].dot);
    EXPECT_EQ(state._time_range, std::make_pair(2, 2));
    EXPECT_EQ(view->timeline().start_menu()->currentText(), QStringLiteral("2: 1992"));
    EXPECT_EQ(view->timeline().end_menu()->currentText(), QStringLiteral("2: 1992"));
    EXPECT_EQ(drawn_ids(), (std::vector<std::string>{"Acme Corporation International", "Paris"}));
    // And on a label.
    press(strip(), marks[0].label_rect.center());
    EXPECT_EQ(drawn_ids(), (std::vector<std::string>{"Anna"}));

    // Hover over a mark shows its label; leaving the strip the counts.
    QMouseEvent move(QEvent::MouseMove, marks[1].dot, strip()->mapToGlobal(marks[1].dot), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(strip(), &move);
    EXPECT_EQ(infos.back(), "1991");
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(view->timeline().strip(), &leave);
    EXPECT_EQ(infos.back(), "Nodes: 4  Edges: 3  WASD/drag pan, wheel zoom. Click timeline to filter.");

    // "All" clears the range.
    QTest::mouseClick(view->timeline().all_button(), Qt::LeftButton);
    EXPECT_FALSE(state._time_range);
    EXPECT_EQ(view->timeline().start_menu()->currentText(), QStringLiteral("Start"));
    EXPECT_EQ(view->timeline().end_menu()->currentText(), QStringLiteral("End"));
    EXPECT_EQ(drawn_ids().size(), 4u);

    // The menus: a start alone filters nothing; both give the range, smaller first.
    view->timeline().start_menu()->setCurrentText("2: 1992");
    EXPECT_FALSE(state._time_range);
    view->timeline().end_menu()->setCurrentText("1: 1991");
    EXPECT_EQ(state._time_range, std::make_pair(1, 2));
    EXPECT_EQ(drawn_ids(), (std::vector<std::string>{"Joanna", "Acme Corporation International", "Paris"}));

    // Without segments the menus offer only "Start" and "End" and the strip is empty.
    state._segments.clear();
    state._time_range.reset();
    view->_refresh_timeline_ui();
    EXPECT_EQ(view->timeline().start_menu()->count(), 1);
    EXPECT_EQ(view->timeline().end_menu()->count(), 1);
    EXPECT_TRUE(view->timeline().drawn_marks().empty());
    EXPECT_TRUE(view->timeline().strip()->scene()->items().isEmpty());
}

// Nodes without positions on a ring of edges.
void ring(core::NetworkViewState& state, int count) {
    state._nodes.clear();
    state._edges.clear();
    for (int i = 0; i < count; ++i) {
        EntityNodeRecord n;
        n.id = "n" + std::to_string(i);
        n.type = "People";
        state._nodes.push_back(n);
        state._edges.push_back(edge("n" + std::to_string(i), "n" + std::to_string((i + 1) % count)));
    }
}

// Nodes `apart` (100 by default) on a grid far larger than the canvas, each
// joined to its right and lower neighbours; names of several lengths.
void grid(core::NetworkViewState& state, int columns, int rows, double apart = 100) {
    state._nodes.clear();
    state._edges.clear();
    const std::vector<std::string> types = orvex::entities::POOPE_TYPES;
    auto name = [](int c, int r) {
        return "Node " + std::string(static_cast<size_t>(c % 4), 'x') + std::to_string(c * 100 + r);
    };
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            state._nodes.push_back(node(name(c, r), types[static_cast<size_t>(c + r) % types.size()],
                                        40 + apart * c, 30 + apart * r));
            if (c + 1 < columns) state._edges.push_back(edge(name(c, r), name(c + 1, r), 1 + (c + r) % 3));
            if (r + 1 < rows) state._edges.push_back(edge(name(c, r), name(c, r + 1), 1 + c % 3));
        }
    }
}

// Wheel bursts (no turn of the event loop between the steps), keys and drags
// end in the drawing a view makes that draws the graph at once at the same zoom
// and pan: every label at the zoom's size, at the same places, and the same
// pixels on the canvas. During a burst the labels on the canvas are at the new
// size at once; only labels off the canvas wait.
TEST_F(NetworkViewFixture, PansAndZoomBurstsEndInTheDrawingOfAViewDrawnAtOnce) {
    struct Case {
        const char* name;
        std::vector<std::string>
            steps;  // "+" / "-" a wheel step, a letter a key, "drag", "far", "check", "settle"
    };
    const std::vector<Case> cases = {
        {"a burst in, then keys",
         {"+", "check", "+", "check", "+", "d", "d", "s", "check", "settle", "w", "a"}},
        {"out and in again with keys between",
         {"-", "-", "d", "+", "+", "s", "check", "+", "+", "settle", "d", "s"}},
        {"a drag by parts of a pixel", {"+", "drag", "check", "a", "w", "settle", "d", "s"}},
        {"a pan far away while labels wait", {"+", "+", "far", "check", "settle", "far", "w", "d"}},
    };
    const QRectF on_canvas(QPointF(0, 0), QSizeF(canvas()->size()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = core::NetworkViewState();
        make_view();
        grid(state, 30, 20);
        view->_redraw_graph();
        for (const std::string& step : c.steps) {
            if (step == "+" || step == "-") {
                view->_on_wheel(step == "+" ? 120 : -120);
            } else if (step == "drag") {
                const QPointF from(400, 300), to(437.5, 287.75);
                QMouseEvent down(QEvent::MouseButtonPress, from, canvas()->mapToGlobal(from), Qt::LeftButton,
                                 Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(canvas(), &down);
                QMouseEvent move(QEvent::MouseMove, to, canvas()->mapToGlobal(to), Qt::NoButton,
                                 Qt::LeftButton, Qt::NoModifier);
                QApplication::sendEvent(canvas(), &move);
                QMouseEvent up(QEvent::MouseButtonRelease, to, canvas()->mapToGlobal(to), Qt::LeftButton,
                               Qt::NoButton, Qt::NoModifier);
                QApplication::sendEvent(canvas(), &up);
            } else if (step == "far") {
                for (int i = 0; i < 40; ++i) QTest::keyClick(view->canvas(), Qt::Key_A);
            } else if (step == "check") {
                canvas()->grab();  // a frame while labels wait
                const int points = core::label_point_size(state._zoom);
                for (const auto& d : view->drawn_nodes()) {
                    if (d.label_rect.intersects(on_canvas)) {
                        EXPECT_EQ(d.label_points, points) << d.label.toStdString();
                    }
                }
            } else if (step == "settle") {
                EXPECT_TRUE(view->labels_waiting());  // the grid has more labels than a step lays out
                ASSERT_TRUE(wait_for([&] { return !view->labels_waiting(); }));
            } else {
                ASSERT_EQ(step.size(), 1u);
                QTest::keyClick(view->canvas(), static_cast<Qt::Key>(Qt::Key_A + (step[0] - 'a')));
            }
            canvas()->grab();  // a frame after every step, as the screen would show
        }
        ASSERT_TRUE(wait_for([&] { return !view->labels_waiting(); }));
        const QImage drawn = canvas()->grab().toImage();

        // The same graph, zoom and pan, drawn at once by a new view.
        core::NetworkViewState same = state;
        const auto made = view_drawn_at_once(same);
        ASSERT_TRUE(made);
        ui::NetworkGraphView& fresh = *made;

        const int points = core::label_point_size(state._zoom);
        const auto shown = view->drawn_nodes();
        const auto expected = fresh.drawn_nodes();
        ASSERT_EQ(shown.size(), expected.size());
        for (size_t i = 0; i < shown.size(); ++i) {
            SCOPED_TRACE(expected[i].label.toStdString());
            EXPECT_EQ(shown[i].label_points, points);
            EXPECT_EQ(shown[i].label_points, expected[i].label_points);
            EXPECT_EQ(shown[i].centre, expected[i].centre);
            EXPECT_EQ(shown[i].label_rect, expected[i].label_rect);
            EXPECT_EQ(shown[i].anchor, expected[i].anchor);
        }
        ASSERT_EQ(fresh.canvas()->viewport()->size(), canvas()->size());
        EXPECT_TRUE(drawn == fresh.canvas()->viewport()->grab().toImage());
    }
}

// Zoom steps on a large graph draw its circles and edges at the zoom and its
// labels from a picture of them at rest, scaled, until the zoom settles; then
// the canvas is the one a view drawn at once shows. A small graph, and a graph
// drawn anew since its labels were last at rest, draw each step's labels at once.
TEST_F(NetworkViewFixture, ZoomStepsOnALargeGraphScaleTheLabelsAtRestUntilTheZoomSettles) {
    struct Case {
        const char* name;
        bool large;
        std::vector<std::string> steps;  // "+" / "-" a wheel step, "filter" a name filter typed
        bool scaled;                     // the labels wait (are scaled) after the steps
    };
    const std::vector<Case> cases = {
        {"a small graph", false, {"+"}, false},
        {"a large graph", true, {"+"}, true},
        {"a large graph, in and out again", true, {"+", "-"}, true},
        {"a large graph with a filter just typed", true, {"filter", "+"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state = core::NetworkViewState();
        make_view();
        if (c.large) {
            // Labels far from every other node's circle and label, panned by parts of a pixel.
            grid(state, 40, 25, 200);
            state._pan_x = -60.5;
            state._pan_y = -20.25;
        } else {
            fill_sample();
        }
        view->_redraw_graph();
        ASSERT_TRUE(wait_for([&] { return !view->labels_waiting() && !view->labels_ahead(); }));
        const QImage at_rest = canvas()->grab().toImage();
        const auto rest_nodes = view->drawn_nodes();
        for (const std::string& step : c.steps) {
            if (step == "filter") {
                view->filters().name_entry()->setText("1");
            } else {
                view->_on_wheel(step == "+" ? 120 : -120);
            }
        }
        EXPECT_EQ(view->labels_waiting(), c.scaled);
        const QImage stepped = canvas()->grab().toImage();
        ASSERT_TRUE(wait_for([&] { return !view->labels_waiting(); }));
        const QImage settled = canvas()->grab().toImage();

        core::NetworkViewState same = state;
        const auto fresh = view_drawn_at_once(same);
        ASSERT_TRUE(fresh);
        EXPECT_TRUE(settled == fresh->canvas()->viewport()->grab().toImage());
        if (!c.scaled) {
            EXPECT_TRUE(stepped == settled);
            continue;
        }
        // The circles at the zoom, where they are once it settles.
        int centres = 0;
        for (const auto& d : view->drawn_nodes()) {
            const QPoint centre = d.centre.toPoint();
            if (!stepped.rect().contains(centre)) continue;
            ++centres;
            EXPECT_EQ(stepped.pixel(centre), settled.pixel(centre)) << d.label.toStdString();
        }
        EXPECT_GT(centres, 8);
        if (state._zoom != 1.0) {
            EXPECT_FALSE(stepped == settled);  // the labels are not those of the zoom's size
            // Away from the labels at rest, scaled about the pan, and those at
            // the zoom's size, both show the same edges on the same ground.
            const QPointF pan(state._pan_x, state._pan_y);
            QImage labels(stepped.size(), QImage::Format_Grayscale8);
            labels.fill(0);
            QPainter mark(&labels);
            auto cover = [&](const QRectF& rect) {
                mark.fillRect(rect.toAlignedRect().adjusted(-3, -3, 3, 3), Qt::white);
            };
            for (const auto& d : rest_nodes)
                cover(QRectF((d.label_rect.topLeft() - pan) * state._zoom + pan,
                             d.label_rect.size() * state._zoom));
            for (const auto& d : view->drawn_nodes()) cover(d.label_rect);
            mark.end();
            int differing = 0;
            for (int py = 0; py < stepped.height(); ++py) {
                for (int px = 0; px < stepped.width(); ++px)
                    differing +=
                        qGray(labels.pixel(px, py)) == 0 && stepped.pixel(px, py) != settled.pixel(px, py);
            }
            EXPECT_EQ(differing, 0);
            continue;
        }
        // Back at the zoom at rest, the scaled labels are the labels at rest,
        // blended in one more time.
        ASSERT_EQ(stepped.size(), at_rest.size());
        int most = 0;
        for (int py = 0; py < stepped.height(); ++py) {
            for (int px = 0; px < stepped.width(); ++px) {
                const QRgb a = stepped.pixel(px, py), b = at_rest.pixel(px, py);
                most = std::max({most, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                 std::abs(qBlue(a) - qBlue(b))});
            }
        }
        EXPECT_LE(most, 2);
    }
}

// A seeded network of nodes strewn past every edge of the canvas (labels
// reach off it on all sides), with names in several scripts (right-to-left
// ones are laid out by the thread that draws them) and edges of every width.
void seeded_network(core::NetworkViewState& state, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> x(-60, 960), y(-60, 660);
    std::uniform_int_distribution<int> weight(1, 5);
    const std::vector<std::string> names = {
        "Anna", "Zoë Ångström",         "Ελληνικά", "Москва", "שלום עולם", "Acme Corporation International",
        "x",    "Node with a long name"};
    const std::vector<std::string> types = orvex::entities::POOPE_TYPES;
    state._nodes.clear();
    state._edges.clear();
    for (int i = 0; i < 300; ++i) {
        const std::string id = names[static_cast<size_t>(i) % names.size()] + " " + std::to_string(i);
        state._nodes.push_back(node(id, types[static_cast<size_t>(i) % types.size()], x(random), y(random)));
    }
    std::uniform_int_distribution<size_t> end(0, state._nodes.size() - 1);
    for (int e = 0; e < 900; ++e) {
        const size_t a = end(random), b = end(random);
        if (a != b) state._edges.push_back(edge(state._nodes[a].id, state._nodes[b].id, weight(random)));
    }
}

// The picture drawn in bands with drawing threads (edges in chunks, nodes and
// labels band by band) is the picture one drawing on the window thread makes,
// pixel for pixel, at every zoom, pan and label level.
TEST_F(NetworkViewFixture, DrawingThreadsDrawThePictureOneDrawingDraws) {
    struct Case {
        const char* name;
        double zoom;
        double pan_x, pan_y;
        const char* drill;
    };
    const std::vector<Case> cases = {
        {"at rest", 1.0, 0, 0, "Summary"},
        {"zoomed in, panned by parts of a pixel", 1.15 * 1.15, -120.4, 35.7, "Summary"},
        {"zoomed out, labels with their types", 0.5, 200.25, -10.5, "Detail"},
        {"far in, labels across every band", 4.0, -1500.6, -900.3, "Summary"},
    };
    seeded_network(state, 20240611);
    view->_redraw_graph();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        state._zoom = c.zoom;
        state._pan_x = c.pan_x;
        state._pan_y = c.pan_y;
        view->filters().drill_menu()->setCurrentText(c.drill);
        view->_redraw_graph();
        ASSERT_TRUE(wait_for([&] { return !view->labels_waiting(); }));
        view->set_drawing_threads(0);
        ASSERT_EQ(view->drawing_threads(), 0);
        const QImage one = canvas()->grab().toImage();
        // Not a blank canvas: circles, edges and labels in many shades.
        std::set<QRgb> shades;
        for (int py = 0; py < one.height(); py += 3) {
            for (int px = 0; px < one.width(); px += 3) shades.insert(one.pixel(px, py));
        }
        EXPECT_GT(shades.size(), 20u);
        auto expect_the_one_drawing = [&](int threads) {
            SCOPED_TRACE(threads);
            view->set_drawing_threads(threads);
            ASSERT_EQ(view->drawing_threads(), threads);
            const QImage banded = canvas()->grab().toImage();
            ASSERT_EQ(banded.size(), one.size());
            int differing = 0;
            for (int py = 0; py < one.height(); ++py) {
                for (int px = 0; px < one.width(); ++px)
                    differing += one.pixel(px, py) != banded.pixel(px, py);
            }
            EXPECT_EQ(differing, 0);
        };
        for (const int threads : {1, 2, 4}) expect_the_one_drawing(threads);
#ifdef __linux__
        // Held to one core, drawing threads are often stopped in the middle of
        // a chunk the window thread then needs: it draws such chunks again and
        // leaves the stopped thread's layer out of the bands they reach.
        SCOPED_TRACE("held to one core");
        cpu_set_t allowed, one_core;
        ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
        CPU_ZERO(&one_core);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one_core);
                break;
            }
        }
        ASSERT_EQ(sched_setaffinity(0, sizeof one_core, &one_core), 0);
        const std::shared_ptr<void> restore(nullptr,
                                            [&](void*) { sched_setaffinity(0, sizeof allowed, &allowed); });
        for (int round = 0; round < 8; ++round) expect_the_one_drawing(2 + round % 3);
#endif
    }
}

#ifdef __linux__
// A process held to a few cores draws with threads for those cores only: more
// would wait for a core while the frame waits for them.
TEST_F(NetworkViewFixture, DrawingThreadsFitTheCoresTheProcessMayRunOn) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
    for (const int held : {1, 2, 3}) {
        if (held > static_cast<int>(cpus.size())) break;
        SCOPED_TRACE(held);
        cpu_set_t few;
        CPU_ZERO(&few);
        for (int k = 0; k < held; ++k) CPU_SET(cpus[static_cast<size_t>(k)], &few);
        ASSERT_EQ(sched_setaffinity(0, sizeof(few), &few), 0);
        ui::NetworkGraphView made(state, {}, nullptr);
        const int threads = made.drawing_threads();
        sched_setaffinity(0, sizeof(allowed), &allowed);
        EXPECT_EQ(threads, held - 1);
    }
    ui::NetworkGraphView made(state, {}, nullptr);
    EXPECT_EQ(made.drawing_threads(),
              std::min(static_cast<int>(cpus.size()) - 1, ui::NetworkGraphView::MAX_DRAWING_THREADS));
}
#endif

TEST_F(NetworkViewFixture, LayoutUsesTheNextSeedAndTheCanvasSize) {
    view->_relayout();  // no nodes: nothing happens
    EXPECT_EQ(state._layout_seed, 42);
    ring(state, 30);
    view->_relayout();
    EXPECT_EQ(state._layout_seed, 43);
    EXPECT_EQ(view->layouts_applied(), 1);
    const QSize size = view->canvas()->viewport()->size();
    for (const auto& n : state._nodes) {
        ASSERT_TRUE(n.x && n.y);
        EXPECT_GE(*n.x, 0);
        EXPECT_LE(*n.x, size.width());
        EXPECT_GE(*n.y, 0);
        EXPECT_LE(*n.y, size.height());
    }
    EXPECT_EQ(view->drawn_nodes().size(), 30u);
    view->_spread_more();
    EXPECT_DOUBLE_EQ(state._spread_factor, 1.3);
    EXPECT_EQ(state._layout_seed, 44);
    for (int i = 0; i < 10; ++i) view->_spread_more();
    EXPECT_DOUBLE_EQ(state._spread_factor, 3.0);
}

TEST_F(NetworkViewFixture, ABurstOfResizesGivesOneLayoutForTheLastSize) {
    ring(state, 30);
    view->_redraw_graph();
    const int layouts = view->layouts_applied();
    // A burst is resizes closer together than the view waits for the size to
    // settle (120 ms); a machine busy enough to stall the loop that long
    // makes it no burst.
    QElapsedTimer since_resize;
    qint64 longest_gap = 0;
    for (int w = 700; w <= 1000; w += 50) {
        if (since_resize.isValid()) longest_gap = std::max(longest_gap, since_resize.elapsed());
        since_resize.start();
        view->resize(w, 700);
        QCoreApplication::processEvents();
    }
    if (longest_gap >= 100) GTEST_SKIP() << "the resizes came " << longest_gap << " ms apart: no burst";
    ASSERT_TRUE(wait_for([&] { return view->layouts_applied() == layouts + 1; }));
    QTest::qWait(300);
    EXPECT_EQ(view->layouts_applied(), layouts + 1);
    EXPECT_EQ(state._layout_seed, 43);
    // Laid out at the last size: the same places as a layout of that size with seed 43.
    expect_places_of_a_layout_with_seed_43();

    // A later resize lays out again.
    view->resize(800, 600);
    ASSERT_TRUE(wait_for([&] { return view->layouts_applied() == layouts + 2; }));
}

TEST_F(NetworkViewFixture, LargeLayoutsRunOffTheWindowThread) {
    ring(state, 400);
    view->_relayout();
    EXPECT_TRUE(view->layout_running());
    EXPECT_FALSE(state._nodes.front().x);  // the window thread has not laid anything out
    // The view answers while the layout runs.
    QTest::keyClick(view->canvas(), Qt::Key_S);
    EXPECT_EQ(state._pan_y, -30);
    ASSERT_TRUE(wait_for([&] { return !view->layout_running(); }));
    EXPECT_EQ(view->layouts_applied(), 1);
    for (const auto& n : state._nodes) ASSERT_TRUE(n.x && n.y);
    EXPECT_EQ(view->drawn_nodes().size(), 400u);
    // The places are the layout's own for the seed at the canvas's size.
    expect_places_of_a_layout_with_seed_43();

    // Two layouts asked for in a row: only the newer one is applied.
    view->_relayout();
    view->_relayout();
    ASSERT_TRUE(wait_for([&] { return !view->layout_running(); }));
    QTest::qWait(100);
    EXPECT_EQ(view->layouts_applied(), 2);

    // Another network shown while a layout runs keeps its own places.
    view->_relayout();
    std::vector<EntityNodeRecord> other;
    for (int i = 0; i < 350; ++i) other.push_back(node("m" + std::to_string(i), "People", i, 2.0 * i));
    state._nodes = other;
    state._edges.clear();
    view->_redraw_graph();
    ASSERT_TRUE(wait_for([&] { return !view->layout_running(); }));
    QTest::qWait(100);
    EXPECT_EQ(state._nodes, other);
    EXPECT_EQ(view->layouts_applied(), 2);
}

TEST_F(NetworkViewFixture, ALayoutForAClosedViewIsDropped) {
    ring(state, 400);
    view->_relayout();
    ASSERT_TRUE(view->layout_running());
    view.reset();
    tasks.close();  // the layout's task has ended
    QCoreApplication::processEvents();
    for (const auto& n : state._nodes) EXPECT_FALSE(n.x);
}

// The view with a 150-node network, on a 1280x800 screen.
TEST_F(NetworkViewFixture, ScreenshotOfAHundredAndFiftyNodes) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    view->resize(1000, 700);
    const std::vector<std::string> types = orvex::entities::POOPE_TYPES;
    state._nodes.clear();
    state._edges.clear();
    state._segments.clear();
    for (int s = 0; s < 8; ++s)
        state._segments.push_back(segment("s" + std::to_string(s), std::to_string(1990 + s), s));
    for (int i = 0; i < 150; ++i) {
        EntityNodeRecord n;
        n.id = "Entity " + std::to_string(i);
        n.type = types[static_cast<size_t>(i) % types.size()];
        n.segment_ids = {"s" + std::to_string(i % 8)};
        state._nodes.push_back(n);
        state._edges.push_back(edge(n.id, "Entity " + std::to_string((i * 7 + 3) % 150), 1 + i % 3));
        if (i % 3 == 0) state._edges.push_back(edge(n.id, "Entity " + std::to_string((i + 1) % 150)));
    }
    view->_refresh_timeline_ui();
    view->_relayout();
    ASSERT_TRUE(wait_for([&] { return view->drawn_nodes().size() == 150u; }));
    view->raise();
    ui_test::save_screenshot(*view, "entity_network_view_1280x800.png");
}

}  // namespace
