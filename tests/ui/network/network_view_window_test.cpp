// The graph view inside the Entity Network window, reached from the main
// window's sidebar: a saved network loaded, panned, zoomed, filtered, a node
// selected and one deleted to the future delete list.
#include "core/network/entity_network_store.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/entities/entity_records.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/qt_text.h"
#include "ui/network/entity_network_window.h"
#include "ui/network/network_filter_bar.h"
#include "ui/network/network_graph_view.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QAction>
#include <QGraphicsView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

namespace {

namespace entities = orvex::entities;
using ui_test::wait_for;

// Drives the Entity Network window through one session with simulated mouse, key and wheel events.
// web() builds a chain of three nodes, which the fixture saves to the network store before the
// application is built, so the window can offer it for loading. The test's steps share one view:
// pan, zoom and filter act on the same drawn nodes, and later expected positions build on the
// earlier moves. The final deletion is checked in the window, in the view and in the store.
entities::EntityNetworkRecord web() {
    entities::EntityNetworkRecord record;
    record.name = "Web";
    const char* names[] = {"Alice", "Bob", "Carol"};
    for (int i = 0; i < 3; ++i) {
        entities::EntityNodeRecord node;
        node.id = names[i];
        node.type = "People";
        // The nodes stand in a row at x = 100, 250 and 400, so Bob, the middle one, starts at
        // (250, 120).
        node.x = 100 + 150 * i;
        node.y = 120;
        record.nodes.push_back(node);
    }
    // Both edges touch Bob, so deleting that node must leave no edge at all.
    for (const auto& [a, b] : {std::pair{"Alice", "Bob"}, std::pair{"Bob", "Carol"}}) {
        entities::EntityEdgeRecord edge;
        edge.source = a;
        edge.target = b;
        record.edges.push_back(edge);
    }
    return record;
}

class NetworkViewWindowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(config::set_data_dir(ui_test::fresh_dir("network_view_window").string()));
        std::filesystem::remove_all(core::ENTITY_NETWORKS_PATH());
        ASSERT_TRUE(core::entity_network_store()._save_networks_list({entities::to_json(web())}));
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        // An open menu is a top-level widget of its own, so it is closed separately. The
        // background tasks are then waited for while the window and the core still exist.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMenu*>(w)) w->close();
        }
        services->tasks().wait_all();
        app.reset();
        services.reset();
        std::filesystem::remove_all(core::ENTITY_NETWORKS_PATH());
        config::reset_for_tests();
    }

    // The prompter's address goes into the core's options and the window is built on the core.
    // Members are destroyed in reverse order, so each one outlives what was built on it.
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(NetworkViewWindowFixture, PanZoomFilterSelectAndExcludeInTheWindow) {
    QPushButton* opener = app->find_button(QStringLiteral("Entity Network"));
    ASSERT_NE(opener, nullptr);
    QTest::mouseClick(opener, Qt::LeftButton);
    ASSERT_TRUE(app->entity_network_window);
    ui::EntityNetworkWindow& w = *app->entity_network_window;
    ASSERT_TRUE(wait_for([&] { return w.isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    QPushButton* load = ui::find_button(*w.properties_panel(), QStringLiteral("Web"));
    ASSERT_NE(load, nullptr);
    QTest::mouseClick(load, Qt::LeftButton);
    ASSERT_EQ(w.info_line()->text(), QStringLiteral("Loaded 'Web'. WASD or drag to pan, wheel to zoom."));

    ui::NetworkGraphView& view = *w.graph_view();
    QWidget* canvas = view.canvas()->viewport();
    // Looks a node up by id among those drawn now, so every call gives its present place. The
    // lambda returns a value, which rules out ASSERT macros; a missing node is recorded as a
    // failure and a null point comes back.
    auto centre_of = [&](const std::string& id) {
        for (const auto& d : view.drawn_nodes()) {
            if (w.view_state()._nodes[d.index].id == id) return d.centre;
        }
        ADD_FAILURE() << id << " is not drawn";
        return QPointF();
    };
    ASSERT_EQ(view.drawn_nodes().size(), 3u);
    EXPECT_EQ(centre_of("Bob"), QPointF(250, 120));  // at its stored place

    QTest::keyClick(view.canvas(), Qt::Key_D);
    QTest::keyClick(view.canvas(), Qt::Key_W);
    // Each key press pans by 30: D takes x from 250 to 220, W takes y from 120 to 150.
    EXPECT_EQ(centre_of("Bob"), QPointF(220, 150));
    QWheelEvent wheel(QPointF(5, 5), canvas->mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &wheel);
    // One wheel notch (120) scales by 1.15. The factor applies to the stored x and leaves the pan
    // of -30 as it was: 287.5 - 30 = 257.5.
    EXPECT_NEAR(centre_of("Bob").x(), 250 * 1.15 - 30, 1e-9);

    // A click on a node shows it in the window's properties panel.
    const QPointF carol = centre_of("Carol");
    QTest::mouseClick(canvas, Qt::LeftButton, {}, carol.toPoint());
    EXPECT_EQ(w.selected_node(), "Carol");
    bool shown = false;
    for (QLabel* label : w.properties_panel()->findChildren<QLabel*>()) shown |= label->text() == "Carol";
    EXPECT_TRUE(shown);

    QTest::keyClicks(view.filters().name_entry(), "o");
    EXPECT_EQ(view.drawn_nodes().size(), 2u);  // Bob and Carol
    // The filter is emptied so that all three nodes are back; otherwise the count of two after the
    // deletion would prove nothing.
    view.filters().name_entry()->clear();

    // Delete & exclude through the node's menu: the store's exclude list gets the name.
    QTest::mouseClick(canvas, Qt::RightButton, {}, centre_of("Bob").toPoint());
    QMenu* menu = nullptr;
    // The menu is looked for among the view's children until one is visible, since it need not be
    // open when the click returns.
    ASSERT_TRUE(wait_for([&] {
        for (QMenu* open : view.findChildren<QMenu*>()) {
            if (open->isVisible()) menu = open;
        }
        return menu != nullptr;
    }));
    for (QAction* action : menu->actions()) {
        if (ui::shown_label(action->text()) == QStringLiteral("Delete & add to future delete list"))
            action->trigger();
    }
    EXPECT_EQ(w.info_line()->text(), QStringLiteral("Removed 'Bob' and added to future delete list."));
    EXPECT_EQ(core::entity_network_store()._load_exclude_list(), (std::vector<std::string>{"Bob"}));
    EXPECT_EQ(w.exclude_entities(), (std::vector<std::string>{"Bob"}));
    EXPECT_EQ(view.drawn_nodes().size(), 2u);
    EXPECT_TRUE(view.drawn_edges().empty());
}

}  // namespace
