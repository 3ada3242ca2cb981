// The Entity Network window as the user reaches it: the main window's sidebar,
// builds answered by a scripted model router, the store on disk.
#include "ui/network/entity_network_window.h"
#include "core/network/custom_calendar.h"
#include "core/network/entity_digest.h"
#include "core/network/entity_network_store.h"
#include "core/network/network_build.h"
#include "core/settings/config.h"
#include "fakes/built_script_runner.h"
#include "fakes/fake_ollama.h"
#include "fakes/scripted_prompter.h"
#include "fakes/scripted_router.h"
#include "fakes/store_lock_holder.h"
#include "fakes/test_files.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "orvex_engine/engine_settings.h"
#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/text.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/kit/loading_window.h"
#include "ui/kit/orvex_window.h"
#include "ui/kit/theme.h"
#include "ui/network/network_graph_view.h"
#include "ui/network/network_timeline.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QGraphicsView>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

#include <QScrollArea>

#include <QScrollBar>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace entities = orvex::entities;
using support::json;
using ui::EntityNetworkWindow;
using ui_test::wait_for;

constexpr const char* LETTERS =
    "<Body>\n2024-01-01 Alice met Bob in Lisbon.\n2024-02-01 Carol wrote to Bob.\n</Body>";
constexpr const char* LETTERS_CHANGED =
    "<Body>\n2024-01-01 Alice met Bob in Lisbon.\n2024-02-01 Carol met Dora and Zed.\n</Body>";
constexpr const char* DIARY = "<Body>\nDiary of Alice in Porto.\n</Body>";
constexpr const char* LETTERS_AGAIN =
    "<Body>\n2024-01-01 Alice met Bob in Lisbon.\n2024-02-01 Carol met Eve.\n</Body>";
// A calendar that places a label by its length: 100 + its characters.
constexpr const char* BY_LENGTH = "def parse_label(label):\n    return 100.0 + len(label)\n";

class EntityNetworkFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("entity_window");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        fs::remove_all(core::ENTITY_NETWORKS_PATH());
        config::MODEL_OPTIONS.set({"Local: llama3", "gemini-x"});
        prompter.set_default_answer(true);
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        router = std::make_shared<fakes::ScriptedRouter>("model");
        services->brain().router.swap(router);
        services->cabinet().set("diary", DIARY);
        services->cabinet().set("letters", LETTERS);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        router->release();
        services->tasks().wait_all();
        app.reset();
        services.reset();
        fs::remove_all(core::ENTITY_NETWORKS_PATH());
        config::reset_for_tests();
    }

    EntityNetworkWindow& open() {
        QPushButton* button = app->find_button(QStringLiteral("Entity Network"));
        EXPECT_NE(button, nullptr);
        EXPECT_TRUE(button && button->isEnabled());
        if (button) QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_TRUE(app->entity_network_window);
        EntityNetworkWindow* window = app->entity_network_window.data();
        EXPECT_TRUE(wait_for([&] { return window->isVisible(); }));
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return *window;
    }
    static void click(QWidget& window, const char* label) {
        QPushButton* button = ui::find_button(window, QString::fromUtf8(label), true);
        ASSERT_NE(button, nullptr) << label;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    // The named entities in a ring, each tied to the third after it, typed in
    // turn; with segments, node i lies in segment "s" + i % 3.
    static core::NetworkContent harbour_ring(const std::vector<std::string>& names, bool with_segments) {
        const char* types[] = {"People", "Organizations", "Places", "Objects", "Events"};
        core::NetworkContent ring;
        for (size_t i = 0; i < names.size(); ++i) {
            entities::EntityNodeRecord n;
            n.id = n.label = names[i];
            n.type = types[i % 5];
            if (with_segments) n.segment_ids = {"s" + std::to_string(i % 3)};
            ring.nodes.push_back(n);
            entities::EntityEdgeRecord e;
            e.source = names[i];
            e.target = names[(i + 3) % names.size()];
            e.weight = 1;
            ring.edges.push_back(e);
        }
        return ring;
    }
    static QString info(EntityNetworkWindow& w) { return w.info_line()->text(); }
    // The saves and deletes clicked so far made, and their ends shown.
    void settle() {
        services->tasks().wait_all();
        QCoreApplication::sendPostedEvents();
    }
    // The labels of the "Load network" rows on show (a new row shows at the
    // next turn of the events, before the frame that draws it).
    static std::vector<std::string> load_rows(EntityNetworkWindow& w) {
        QCoreApplication::sendPostedEvents();
        std::vector<std::string> out;
        const auto buttons = w.properties_panel()->findChildren<QPushButton*>();
        for (qsizetype i = 0; i + 1 < buttons.size(); ++i)
            if (buttons[i]->isVisible() && buttons[i + 1]->text() == QStringLiteral("Delete"))
                out.push_back(buttons[i]->text().toStdString());
        return out;
    }
    static bool info_is(EntityNetworkWindow& w, const std::string& text) {
        return wait_for([&] { return info(w) == QString::fromStdString(text); });
    }
    static QCheckBox* box(QWidget& window, const char* label) {
        for (QCheckBox* b : window.findChildren<QCheckBox*>())
            if (b->text() == QString::fromUtf8(label)) return b;
        return nullptr;
    }

    // "Build from data…" with the sources ticked in this order, a time
    // definition, and the model typed into "Model".
    void build(EntityNetworkWindow& w, const std::vector<const char*>& ticked, const char* time_definition,
               const char* model, const char* spacing = nullptr) {
        click(w, "Build from data\u2026");
        // A window of the build before may still be fading out: wait for the new one.
        ASSERT_TRUE(wait_for([&] { return w.picker && !w.picker->closing() && w.picker->isVisible(); }));
        ui::OrvexWindow& picker = *w.picker;
        for (const char* label : ticked) {
            QCheckBox* source = box(picker, label);
            ASSERT_NE(source, nullptr) << label;
            source->setChecked(true);
        }
        auto menus = picker.findChildren<QComboBox*>();
        ASSERT_FALSE(menus.empty());
        menus.front()->setCurrentIndex(menus.front()->findText(QString::fromUtf8(time_definition)));
        if (spacing) {
            bool chosen = false;
            for (QComboBox* menu : menus)
                if (const int at = menu->findText(QString::fromUtf8(spacing)); at >= 0 && !chosen) {
                    menu->setCurrentIndex(at);
                    chosen = true;
                }
            ASSERT_TRUE(chosen) << spacing;
        }
        click(picker, "Build");
        ASSERT_TRUE(wait_for(
            [&] { return w.model_dialog && !w.model_dialog->closing() && w.model_dialog->isVisible(); }));
        auto* models = w.model_dialog->findChild<QComboBox*>();
        ASSERT_NE(models, nullptr);
        EXPECT_EQ(models->currentText(), QStringLiteral("Local: llama3"));
        models->setEditText(QString::fromUtf8(model));
        click(*w.model_dialog, "Run");
        ASSERT_TRUE(wait_for([&] { return info(w).startsWith(QStringLiteral("Nodes: ")); }))
            << info(w).toStdString();
    }
    static bool waiting_window_open() {
        for (ui::OrvexWindow* window : ui::OrvexWindow::_active_windows())
            if (dynamic_cast<ui::LoadingWindow*>(window) && !window->closing()) return true;
        return false;
    }
    void script_letters() {
        router->push_reply(R"(["Alice", "Bob", "Lisbon", "Carol"])");
        router->push_reply(R"({"Alice": "People", "Bob": "People", "Lisbon": "Places", "Carol": "People"})");
    }
    std::vector<std::string> node_ids(EntityNetworkWindow& w) {
        std::vector<std::string> out;
        for (const auto& node : w.view_state()._nodes) out.push_back(node.id);
        return out;
    }
    // The second letter changes (Carol now meets Dora) and the background
    // refresh of its source runs; true once the window shows Dora.
    bool refresh_letters_in_background(EntityNetworkWindow& w) {
        services->cabinet().set("letters", LETTERS_CHANGED);
        router->push_reply(R"(["Carol", "Dora"])");
        router->push_reply(R"({"Carol": "People", "Dora": "People"})");
        services->_refresh_entity_networks_for_source("letters");
        return wait_for([&] {
            const auto ids = node_ids(w);
            return std::find(ids.begin(), ids.end(), "Dora") != ids.end();
        });
    }
    std::vector<std::string> stored_names() {
        std::vector<std::string> out;
        for (const json& record : core::listed_networks(core::entity_network_store()))
            out.push_back(core::stored_name(record));
        return out;
    }
    // The nth button of the panel with that label that the panel shows (as
    // for load_rows; a row taken out of the list is hidden until it is deleted).
    QPushButton* panel_button(EntityNetworkWindow& w, const QString& label, int nth = 0) {
        QCoreApplication::sendPostedEvents();
        int seen = 0;
        for (QPushButton* b : w.properties_panel()->findChildren<QPushButton*>())
            if (b->text() == label && b->isVisibleTo(w.properties_panel()) && seen++ == nth) return b;
        return nullptr;
    }

    fs::path dir;
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
    std::shared_ptr<fakes::ScriptedRouter> router;
};

TEST_F(EntityNetworkFixture, TheSidebarOpensOneWindowAndRaisesIt) {
    EntityNetworkWindow& first = open();
    EXPECT_EQ(first.windowTitle(), QString::fromUtf8("Entity Network \u2014 POOPE"));
    EXPECT_EQ(info(first), QString::fromLatin1(core::NETWORK_START_INFO));
    EXPECT_TRUE(ui::find_button(first, QString::fromUtf8("Define calendar\u2026"), true)->isEnabled())
        << "the main window gives it the calendar dialog";
    EXPECT_NE(panel_button(first, QStringLiteral("Edit colors\u2026")), nullptr);
    EXPECT_EQ(&open(), &first);
    int windows = 0;
    for (ui::OrvexWindow* w : ui::OrvexWindow::_active_windows())
        windows += dynamic_cast<EntityNetworkWindow*>(w) != nullptr;
    EXPECT_EQ(windows, 1);
}

TEST_F(EntityNetworkFixture, BuildSaveLoadAndDelete) {
    EntityNetworkWindow& w = open();
    // A model name the router does not know: its failure is an empty build, and the info line says why.
    router->push_failure("no such model");
    build(w, {"letters", "diary"}, "None", "unknown-model");
    EXPECT_EQ(info(w),
              QStringLiteral("Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model calls that failed: "
                             "1 extraction, 0 classification (first error: no such model)."));
    EXPECT_EQ(router->generate_calls().back().model, "unknown-model");

    script_letters();
    build(w, {"letters", "diary"}, "None", "gemini-x");
    const auto calls = router->generate_calls();
    // Ticked letters first, joined in the cabinet's order: the diary first.
    const std::string sent = calls[calls.size() - 2].prompt_text();
    EXPECT_LT(sent.find("Diary of Alice"), sent.find("Alice met Bob"));
    EXPECT_EQ(calls.back().model, "gemini-x");
    EXPECT_EQ(node_ids(w), (std::vector<std::string>{"Alice", "Bob", "Lisbon", "Carol"}));
    EXPECT_EQ(w.build_settings().file_keys, (std::vector<std::string>{"diary", "letters"}));

    click(w, "Save");
    EXPECT_EQ(info(w), QString::fromLatin1(core::ENTER_NAME_INFO));
    w.name_entry()->setText(QStringLiteral("  Letters  "));
    click(w, "Save");
    settle();
    EXPECT_EQ(info(w), QStringLiteral("Saved as 'Letters'."));
    w.name_entry()->setText(QStringLiteral("Other"));
    click(w, "Save");
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();
    EXPECT_EQ(stored_names(), (std::vector<std::string>{"Other", "Letters"}));
    EXPECT_NE(panel_button(w, QStringLiteral("Refresh this network")), nullptr);

    click(w, "New");
    EXPECT_EQ(info(w), QString::fromLatin1(core::NEW_NETWORK_INFO));
    EXPECT_TRUE(node_ids(w).empty());
    EXPECT_EQ(panel_button(w, QStringLiteral("Refresh this network")), nullptr);

    QPushButton* load = panel_button(w, QStringLiteral("Letters"));
    ASSERT_NE(load, nullptr);
    QTest::mouseClick(load, Qt::LeftButton);
    EXPECT_EQ(info(w), QStringLiteral("Loaded 'Letters'. WASD or drag to pan, wheel to zoom."));
    EXPECT_EQ(w._current_network_name(), "Letters");
    EXPECT_EQ(w.name_entry()->text(), QStringLiteral("Letters"));
    EXPECT_EQ(node_ids(w).size(), 4u);

    // Deleting another network leaves the graph; deleting the one on show starts anew.
    QTest::mouseClick(panel_button(w, QStringLiteral("Delete"), 0), Qt::LeftButton);
    settle();
    EXPECT_EQ(info(w), QStringLiteral("Deleted 'Other'."));
    EXPECT_EQ(node_ids(w).size(), 4u);
    QTest::mouseClick(panel_button(w, QStringLiteral("Delete"), 0), Qt::LeftButton);
    settle();
    EXPECT_EQ(info(w), QStringLiteral("Deleted 'Letters'."));
    EXPECT_TRUE(node_ids(w).empty());
    EXPECT_TRUE(stored_names().empty());
    const auto questions = prompter.calls_of(fakes::ScriptedPrompter::Kind::Question);
    ASSERT_EQ(questions.size(), 2u);
    EXPECT_EQ(questions[0].title, "Delete network");
    EXPECT_EQ(questions[0].message, "Delete saved network \"Other\"?");
}

// The "Load network" rows after a save and a delete are those a fresh read of
// the file lists; a file another program wrote is listed at the next rebuild,
// and a row loads its network as the store holds it when clicked.
TEST_F(EntityNetworkFixture, TheLoadListIsWhatTheStoreHoldsAfterEverySaveAndDelete) {
    EntityNetworkWindow& w = open();
    auto rows = [&] { return load_rows(w); };
    auto from_disk = [&] {
        std::vector<std::string> out;
        core::EntityNetworkStore fresh(core::ENTITY_NETWORKS_PATH());
        for (const json& record : core::listed_networks(fresh))
            out.push_back(core::network_button_label(core::stored_name(record)));
        return out;
    };
    // Records the program cannot read, one without a name and one whose name is cut.
    json unnamed = {{"nodes", json::array()}};
    json long_name = {{"name", "A network whose name is longer than the row"}};
    testkit::write_text(core::ENTITY_NETWORKS_PATH(),
                        json{{"networks", json::array({long_name, 42, unnamed, {{"name", 5}}})}}.dump(2));
    click(w, "New");
    EXPECT_EQ(rows(), (std::vector<std::string>{"A network whose name is \u2026", "Unnamed"}));
    script_letters();
    build(w, {"letters"}, "None", "gemini-x");
    for (const char* name : {"Letters", "Other", "Letters"}) {
        w.name_entry()->setText(QString::fromUtf8(name));
        click(w, "Save");
        settle();
        EXPECT_EQ(rows(), from_disk()) << name;
    }
    EXPECT_EQ(rows(),
              (std::vector<std::string>{"A network whose name is \u2026", "Unnamed", "Other", "Letters"}));
    QTest::mouseClick(panel_button(w, QStringLiteral("Delete"), 1), Qt::LeftButton);
    settle();
    EXPECT_EQ(info(w), QStringLiteral("Deleted 'Unnamed'."));
    EXPECT_EQ(rows(), from_disk());
    EXPECT_EQ(rows(), (std::vector<std::string>{"A network whose name is \u2026", "Other", "Letters"}));

    // Another program rewrites the store: "Other" holds another text, "Letters" is gone.
    json other = *core::find_network(core::entity_network_store(), "Other");
    other["full_text"] = "written elsewhere";
    testkit::write_text(core::ENTITY_NETWORKS_PATH(), json{{"networks", json::array({other})}}.dump(4));
    QTest::mouseClick(panel_button(w, QStringLiteral("Other")), Qt::LeftButton);
    EXPECT_EQ(info(w), QStringLiteral("Loaded 'Other'. WASD or drag to pan, wheel to zoom."));
    EXPECT_EQ(w.content().full_text, "written elsewhere");
    EXPECT_EQ(rows(), std::vector<std::string>{"Other"});
}

// A long "Load network" list stays in order and evenly spaced, down to the
// title below it, as rows go and come: while a delete is under way (its row
// hidden), after it, and after a save that adds a row.
TEST_F(EntityNetworkFixture, ALongLoadListStaysInOrderAndEvenlySpaced) {
    std::vector<std::string> names;
    json networks = json::array();
    for (int i = 0; i < 33; ++i) {
        names.push_back("Net " + std::to_string(100 + i));
        networks.push_back({{"name", names.back()}});
    }
    testkit::write_text(core::ENTITY_NETWORKS_PATH(), json{{"networks", networks}}.dump(2));
    EntityNetworkWindow& w = open();
    // The rows' tops, each a step below the one before; and the gap from the
    // last row to "Color legend".
    auto gap_below = [&]() -> int {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
        QWidget* content = static_cast<QScrollArea*>(w.properties_panel())->widget();
        std::vector<int> tops;
        const auto buttons = content->findChildren<QPushButton*>();
        for (qsizetype i = 0; i + 1 < buttons.size(); ++i)
            if (buttons[i]->isVisible() && buttons[i + 1]->text() == QStringLiteral("Delete"))
                tops.push_back(buttons[i]->mapTo(content, QPoint(0, 0)).y());
        for (size_t i = 2; i < tops.size(); ++i)
            if (tops[i] - tops[i - 1] != tops[1] - tops[0]) {
                ADD_FAILURE() << "row " << i << " at " << tops[i] << ", the one before at " << tops[i - 1];
                return -1;
            }
        for (QLabel* label : content->findChildren<QLabel*>())
            if (label->text() == QStringLiteral("Color legend") && !tops.empty())
                return label->mapTo(content, QPoint(0, 0)).y() - tops.back();
        return -1;
    };
    ASSERT_EQ(load_rows(w), names);
    const int gap = gap_below();
    ASSERT_GT(gap, 0);

    const std::string last = names.back();
    names.pop_back();
    {
        testkit::StoreLockHolder busy;
        QTest::mouseClick(panel_button(w, QStringLiteral("Delete"), 32), Qt::LeftButton);
        ASSERT_TRUE(wait_for([&] { return load_rows(w) == names; }));
        EXPECT_EQ(gap_below(), gap) << "while " << last << " is being deleted";
    }
    settle();
    EXPECT_EQ(info(w), QString::fromStdString("Deleted '" + last + "'."));
    EXPECT_EQ(load_rows(w), names);
    EXPECT_EQ(gap_below(), gap);

    QTest::mouseClick(panel_button(w, QStringLiteral("Delete"), 5), Qt::LeftButton);
    settle();
    names.erase(names.begin() + 5);
    EXPECT_EQ(load_rows(w), names);
    EXPECT_EQ(gap_below(), gap);

    script_letters();
    build(w, {"letters"}, "None", "gemini-x");
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();
    names.push_back("Letters");
    EXPECT_EQ(load_rows(w), names);
    EXPECT_EQ(gap_below(), gap);
    EXPECT_EQ(stored_names(), names);
}

// "Save" and "Delete" write the store off the window thread: clicks while
// another program holds the store return at once, each is made once in the
// order clicked, and the info line, the rows and the name on show follow
// each as it ends. The window's own saves do not reload the network on show.
TEST_F(EntityNetworkFixture, SavesAndDeletesRunOffTheWindowThreadInTheOrderClicked) {
    EntityNetworkWindow& w = open();
    script_letters();
    build(w, {"letters"}, "None", "gemini-x");
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();
    ASSERT_EQ(load_rows(w), std::vector<std::string>{"Letters"});
    // An unsaved change and a view of the user's own: a reload would lose the view.
    w.graph_view()->_delete_and_exclude(*w.view_state().node_index("Lisbon"));
    QTest::keyClick(w.graph_view()->canvas(), Qt::Key_D);
    const double pan = w.view_state()._pan_x;
    ASSERT_NE(pan, 0);
    std::atomic<int> writes{0};
    auto counting =
        core::entity_network_store().changed.connect([&](const std::vector<std::string>&) { ++writes; });
    for (const bool first : {true, false}) {
        const QString shown_before = info(w);
        {
            testkit::StoreLockHolder busy;
            if (first) {
                click(w, "Save");  // the change to "Letters"
            } else {
                w.name_entry()->setText(QStringLiteral("Other"));
                click(w, "Save");
                QTest::mouseClick(panel_button(w, QStringLiteral("Delete"), 0), Qt::LeftButton);  // "Letters"
            }
            EXPECT_TRUE(busy.holding()) << "a click waited for the store";
            EXPECT_EQ(info(w), shown_before) << "reported before it was made";
            EXPECT_EQ(load_rows(w), std::vector<std::string>{"Letters"});
        }
        if (first) {
            // Its end shown as the window's events come, before anything else is written.
            ASSERT_TRUE(info_is(w, "Saved as 'Letters'."));
            EXPECT_EQ(w.view_state()._pan_x, pan);
        }
    }
    settle();
    EXPECT_EQ(writes.load(), 3) << "each click one write";
    EXPECT_EQ(stored_names(), std::vector<std::string>{"Other"});
    EXPECT_EQ(load_rows(w), std::vector<std::string>{"Other"});
    EXPECT_EQ(info(w), QStringLiteral("Deleted 'Letters'."));
    EXPECT_EQ(w._current_network_name(), "Other") << "the delete of the name saved over leaves the graph";
    EXPECT_EQ(node_ids(w).size(), 3u);
    EXPECT_EQ(w.view_state()._pan_x, pan);
}

// A save clicked just before the window closes is made all the same.
TEST_F(EntityNetworkFixture, ASaveUnderWayWhenTheWindowClosesIsMade) {
    EntityNetworkWindow& w = open();
    script_letters();
    build(w, {"letters"}, "None", "gemini-x");
    const QPointer<EntityNetworkWindow> watched(&w);
    {
        testkit::StoreLockHolder busy;
        w.name_entry()->setText(QStringLiteral("Letters"));
        click(w, "Save");
        w.close();
        ASSERT_TRUE(wait_for([&] { return watched.isNull(); }));
    }
    settle();
    EXPECT_EQ(stored_names(), std::vector<std::string>{"Letters"});
}

// Where bubblewrap cannot make its sandbox, a build with the custom calendar
// asks before its code runs, as the table scripts do: no places the segments
// evenly, yes runs the code and holds for the rest of the program's run.
TEST_F(EntityNetworkFixture, WithoutBubblewrapACalendarBuildAsksBeforeTheCodeRuns) {
    struct NoBubblewrap {
        NoBubblewrap() {
            setenv(orvex::scripts::BUBBLEWRAP_ENV, "/nonexistent/bwrap", 1);
            core::accept_calendar_without_bubblewrap(false);
        }
        ~NoBubblewrap() {
            unsetenv(orvex::scripts::BUBBLEWRAP_ENV);
            core::accept_calendar_without_bubblewrap(false);
        }
    } no_bubblewrap;
    ASSERT_TRUE(core::entity_network_store()._save_custom_calendar(
        "", "def parse_label(l):\n    return 500\n", "", false));
    EntityNetworkWindow& w = open();
    auto positions = [&] {
        std::string out;
        for (const auto& s : w.view_state()._segments)
            out += std::to_string(static_cast<int>(s.position)) + ":" + s.position_type + " ";
        return out;
    };
    auto questions = [&] { return prompter.calls_of(fakes::ScriptedPrompter::Kind::Question); };

    prompter.answer(false);
    script_letters();
    build(w, {"letters"}, "Timestamps", "gemini-x", "Custom calendar");
    ASSERT_EQ(questions().size(), 1u);
    EXPECT_EQ(questions()[0].title, core::CALENDAR_NO_BUBBLEWRAP_TITLE);
    EXPECT_EQ(questions()[0].message, core::CALENDAR_NO_BUBBLEWRAP);
    EXPECT_EQ(positions(), "0:even 1:even ");

    prompter.answer(true);
    script_letters();
    build(w, {"letters"}, "Timestamps", "gemini-x", "Custom calendar");
    EXPECT_EQ(questions().size(), 2u);
    EXPECT_EQ(positions(), "500:calendar 500:calendar ");

    script_letters();
    build(w, {"letters"}, "Timestamps", "gemini-x", "Custom calendar");
    EXPECT_EQ(questions().size(), 2u) << "the yes holds for the program's run";
    EXPECT_EQ(positions(), "500:calendar 500:calendar ");
}

// A delete of the network on show empties the view and takes its row out as
// its write begins, before the write is reported; a failed one brings them
// back as they were: its graph, view and name, its row and "Refresh this
// network".
TEST_F(EntityNetworkFixture, AFailedStoreWriteIsShownAndNeverReportedAsSaved) {
    EntityNetworkWindow& w = open();
    script_letters();
    build(w, {"letters"}, "None", "gemini-x");
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();
    ASSERT_EQ(load_rows(w), std::vector<std::string>{"Letters"});
    QTest::keyClick(w.graph_view()->canvas(), Qt::Key_D);
    const double pan = w.view_state()._pan_x;
    // A folder where the store's file should be: no write can replace it.
    fs::remove(core::ENTITY_NETWORKS_PATH());
    fs::create_directories(core::ENTITY_NETWORKS_PATH());
    const auto failed = [&] {
        return info(w).startsWith(QString::fromLatin1(core::STORE_WRITE_FAILED_INFO));
    };

    const QString shown_before = info(w);
    {
        testkit::StoreLockHolder busy;
        QTest::mouseClick(panel_button(w, QStringLiteral("Delete")), Qt::LeftButton);
        EXPECT_TRUE(wait_for([&] { return load_rows(w).empty() && node_ids(w).empty(); }));
        EXPECT_EQ(panel_button(w, QStringLiteral("Refresh this network")), nullptr);
        const auto labels = w.properties_panel()->findChildren<QLabel*>();
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* label) {
            return label->text() == QString::fromLatin1(core::NO_SAVED_NETWORKS) &&
                   label->isVisibleTo(w.properties_panel());
        }));
        EXPECT_EQ(info(w), shown_before) << "reported before it was made";
    }
    settle();
    EXPECT_TRUE(failed()) << info(w).toStdString();
    EXPECT_EQ(w._current_network_name(), "Letters");
    EXPECT_EQ(w.name_entry()->text(), QStringLiteral("Letters"));
    EXPECT_EQ(node_ids(w).size(), 4u);
    EXPECT_EQ(w.view_state()._pan_x, pan);
    EXPECT_EQ(load_rows(w), std::vector<std::string>{"Letters"});
    EXPECT_NE(panel_button(w, QStringLiteral("Refresh this network")), nullptr);

    w.name_entry()->setText(QStringLiteral("Other"));
    click(w, "Save");
    settle();
    EXPECT_TRUE(failed()) << info(w).toStdString();
    EXPECT_EQ(w._current_network_name(), "Letters");
    EXPECT_EQ(node_ids(w).size(), 4u);
    EXPECT_EQ(load_rows(w), std::vector<std::string>{"Letters"});
}

TEST_F(EntityNetworkFixture, RefreshThisNetworkKeepsExcludedEntitiesAway) {
    EntityNetworkWindow& w = open();
    script_letters();
    build(w, {"letters"}, "Timestamps", "gemini-x");
    ASSERT_EQ(w.view_state()._segments.size(), 2u);
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();
    // "Delete & add to future delete list" on Carol, then her segment changes.
    const auto carol = w.view_state().node_index("Carol");
    ASSERT_TRUE(carol);
    w.graph_view()->_delete_and_exclude(*carol);
    EXPECT_EQ(core::entity_network_store()._load_exclude_list(), (std::vector<std::string>{"Carol"}));
    services->cabinet().set("letters", LETTERS_CHANGED);
    router->push_reply(R"(["Carol", "Dora", "Zed"])");
    router->push_reply(R"({"Carol": "People", "Dora": "People", "Zed": "Objects"})");

    QPushButton* refresh = panel_button(w, QStringLiteral("Refresh this network"));
    ASSERT_NE(refresh, nullptr);
    QTest::mouseClick(refresh, Qt::LeftButton);
    ASSERT_TRUE(info_is(w, core::REFRESHED_INFO)) << info(w).toStdString();
    EXPECT_EQ(router->generate_calls().back().model, "Local: llama3");
    const auto ids = node_ids(w);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "Carol"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "Dora"), 1);
    const auto stored = core::find_network(core::entity_network_store(), "Letters");
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->at("classification").contains("Carol"));
    EXPECT_TRUE(stored->at("classification").contains("Dora"));

    // Nothing changed since: nothing to do.
    QTest::mouseClick(panel_button(w, QStringLiteral("Refresh this network")), Qt::LeftButton);
    EXPECT_TRUE(info_is(w, core::NO_CHANGES_INFO)) << info(w).toStdString();
}

TEST_F(EntityNetworkFixture, ABackgroundRefreshReloadsTheNetworkOnShow) {
    EntityNetworkWindow& w = open();
    script_letters();
    build(w, {"letters"}, "Timestamps", "gemini-x");
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();
    // Unsaved changes to the network on show: a deleted node.
    w.graph_view()->_delete_and_exclude(*w.view_state().node_index("Lisbon"));
    ASSERT_EQ(node_ids(w).size(), 3u);

    ASSERT_TRUE(refresh_letters_in_background(w));
    EXPECT_EQ(info(w), QStringLiteral("Loaded 'Letters'. WASD or drag to pan, wheel to zoom."));
    for (const auto& node : w.view_state()._nodes) {
        EXPECT_TRUE(node.x && node.y) << node.id;
    }
}

TEST_F(EntityNetworkFixture, DigestGoesToTheClipboardAndTheCabinet) {
    EntityNetworkWindow& w = open();
    click(w, "Copy for LLM");
    EXPECT_EQ(info(w), QString::fromLatin1(core::NO_NETWORK_INFO));
    EXPECT_FALSE(w.digest_window);

    script_letters();
    build(w, {"letters"}, "None", "gemini-x");
    const std::string digest = w._build_llm_digest_text();
    ASSERT_TRUE(digest.starts_with("# Entity graph (POOPE)\n"));
    click(w, "Copy for LLM");
    EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), digest);
    EXPECT_EQ(info(w), QString::fromLatin1(core::COPIED_INFO));
    ASSERT_TRUE(w.digest_window);
    EXPECT_EQ(w.digest_window->findChild<QPlainTextEdit*>()->toPlainText().toStdString(), digest);

    auto save_as = [&](const QString& name) {
        click(w, "Save to File Cabinet");
        ASSERT_TRUE(wait_for([&] { return w.save_window && w.save_window->isVisible(); }));
        auto* entry = w.save_window->findChild<QLineEdit*>();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->text(), QString::fromLatin1(core::DEFAULT_DIGEST_NAME));
        entry->setText(name);
        QTest::keyClick(entry, Qt::Key_Return);
    };
    save_as(QStringLiteral("Ann's graph"));
    EXPECT_EQ(info(w), QStringLiteral("Saved as \"Ann's graph\" in File Cabinet."));
    EXPECT_EQ(services->cabinet().get("Ann's graph"), core::digest_entry("Ann's graph", digest));
    // Another digest of that name is replaced without a question.
    save_as(QStringLiteral("Ann's graph"));
    EXPECT_TRUE(prompter.calls_of(fakes::ScriptedPrompter::Kind::Question).empty());

    // Its card in the File Cabinet counts its words and opens it in the
    // writer, as the writer's picker offers it.
    ASSERT_TRUE(app->cabinet_window);
    ASSERT_TRUE(
        wait_for([&] { return app->cabinet_window->card_list()->show_card("Ann's graph") != nullptr; }));
    ui::CardFrame* card = app->cabinet_window->card_list()->show_card("Ann's graph");
    auto* stats = card->findChild<QLabel*>(QStringLiteral("card_stats"));
    ASSERT_NE(stats, nullptr);
    const size_t words = support::text::split_whitespace(digest).size();
    EXPECT_EQ(stats->text(), QString::fromStdString(std::to_string(words) + " Words"));
    bool live = false;
    for (QPushButton* button : card->findChildren<QPushButton*>())
        live |= button->text() == QStringLiteral("\u270F\uFE0F Live");
    EXPECT_TRUE(live) << "the card lacks the writer's button";

    // An entry that is no digest: asked first; no keeps it.
    prompter.answer(false);
    save_as(QStringLiteral("diary"));
    ASSERT_EQ(prompter.calls_of(fakes::ScriptedPrompter::Kind::Question).size(), 1u);
    EXPECT_EQ(services->cabinet().get("diary"), std::string(DIARY));
    ASSERT_TRUE(w.save_window);
    w.save_window->close_animate();
}

// Without cloud credentials the "Model" dialog, "Refresh this network" and
// the background refresh take the list's local model, though a cloud model
// comes first in the list.
TEST_F(EntityNetworkFixture, InLocalModeEveryModelChoiceStartsOnTheLocalModel) {
    config::MODEL_OPTIONS.set({"gemini-x", "Local: llama3"});
    ASSERT_FALSE(config::CLOUD_CREDENTIALS.get());
    EntityNetworkWindow& w = open();
    script_letters();
    // The build helper checks that "Model" starts on "Local: llama3", and runs it.
    build(w, {"letters"}, "Timestamps", "Local: llama3");
    for (const auto& call : router->generate_calls()) EXPECT_EQ(call.model, "Local: llama3");
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();

    services->cabinet().set("letters", LETTERS_CHANGED);
    router->push_reply(R"(["Carol", "Dora"])");
    router->push_reply(R"({"Carol": "People", "Dora": "People"})");
    QTest::mouseClick(panel_button(w, QStringLiteral("Refresh this network")), Qt::LeftButton);
    ASSERT_TRUE(info_is(w, core::REFRESHED_INFO)) << info(w).toStdString();
    EXPECT_EQ(router->generate_calls().back().model, "Local: llama3");

    const size_t calls = router->generate_calls().size();
    services->cabinet().set("letters", LETTERS_AGAIN);
    router->push_reply(R"(["Carol", "Eve"])");
    router->push_reply(R"({"Carol": "People", "Eve": "People"})");
    services->_refresh_entity_networks_for_source("letters");
    ASSERT_TRUE(wait_for([&] { return router->generate_calls().size() >= calls + 2; }));
    EXPECT_EQ(router->generate_calls().back().model, "Local: llama3");
}

// Model answers that came back unreadable are counted on the info line, so
// that an empty build is not taken for a text without names.
TEST_F(EntityNetworkFixture, UnreadableModelAnswersAreCountedOnTheInfoLine) {
    EntityNetworkWindow& w = open();
    router->push_reply("I am sorry, I cannot list names here.");
    build(w, {"letters"}, "None", "Local: llama3");
    EXPECT_EQ(info(w),
              QStringLiteral("Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model answers that could "
                             "not be read: 1 extraction, 0 classification."));
    router->push_reply(R"(["Alice", "Bob"])");
    router->push_reply("Alice and Bob are people.");
    build(w, {"letters"}, "None", "Local: llama3");
    EXPECT_EQ(info(w),
              QStringLiteral("Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model answers that could "
                             "not be read: 0 extraction, 1 classification."));
}

// A failing model server no longer gives an empty network without a word:
// the info line counts the failed calls and names the first failure, for a
// server answering HTTP 500 and for one that is not running.
TEST_F(EntityNetworkFixture, FailedModelCallsAreCountedAndNamedOnTheInfoLine) {
    services->brain().router.swap(std::make_shared<orvex::DefaultModelRouter>());
    struct EngineSettings {
        EngineSettings() { orvex::set_engine_settings(settings); }
        ~EngineSettings() { orvex::set_engine_settings(nullptr); }
        std::shared_ptr<orvex::StaticEngineSettings> settings =
            std::make_shared<orvex::StaticEngineSettings>();
    } engine;
    fakes::FakeOllama ollama;
    ASSERT_TRUE(ollama.start());
    engine.settings->ollama_url = ollama.base_url();
    ollama.http().script("POST", "/api/generate", std::vector<fakes::Reply>{fakes::Reply::text("boom", 500)});
    EntityNetworkWindow& w = open();
    build(w, {"letters"}, "None", "Local: llama3");
    EXPECT_EQ(info(w),
              QStringLiteral("Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model calls that failed: "
                             "1 extraction, 0 classification (first error: [Ollama Error] Status 500: "
                             "boom)."));
    EXPECT_EQ(ollama.generate_requests().size(), 1u);

    // The server stopped: nothing answers at its address.
    std::string closed;
    {
        fakes::FakeOllama gone;
        ASSERT_TRUE(gone.start());
        closed = gone.base_url();
    }
    engine.settings->ollama_url = closed;
    build(w, {"letters"}, "None", "Local: llama3");
    EXPECT_TRUE(info(w).startsWith(QStringLiteral(
        "Nodes: 0  Edges: 0  WASD/drag pan, wheel zoom.  Model calls that failed: 1 extraction, "
        "0 classification (first error: [System Error] Could not connect to Ollama at ")))
        << info(w).toStdString();
    EXPECT_FALSE(info(w).contains(QLatin1Char('\n'))) << "the reason stands on one line";
}

// "Custom calendar" spacing: the calendar places a build's segments off the
// window thread behind the please-wait window. A background refresh of a
// changed source runs no calendar: the unchanged segment keeps its place in
// the store, and the window places the changed one with the stored calendar
// when it shows the network again.
TEST_F(EntityNetworkFixture, CalendarSpacingSurvivesABackgroundRefresh) {
    SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
    ASSERT_TRUE(core::entity_network_store()._save_custom_calendar("by length", BY_LENGTH, "", false));
    EntityNetworkWindow& w = open();
    click(w, "Build from data\u2026");
    ASSERT_TRUE(wait_for([&] { return w.picker && w.picker->isVisible(); }));
    ui::OrvexWindow& picker = *w.picker;
    box(picker, "letters")->setChecked(true);
    bool spacing_set = false;
    for (QComboBox* menu : picker.findChildren<QComboBox*>()) {
        if (const int at = menu->findText(QStringLiteral("Timestamps")); at >= 0) menu->setCurrentIndex(at);
        if (const int at = menu->findText(QStringLiteral("Custom calendar")); at >= 0) {
            menu->setCurrentIndex(at);
            spacing_set = true;
        }
    }
    ASSERT_TRUE(spacing_set);
    click(picker, "Build");
    EXPECT_TRUE(waiting_window_open()) << "no please-wait window while the segments are placed";
    ASSERT_TRUE(wait_for([&] { return w.model_dialog && w.model_dialog->isVisible(); }));
    EXPECT_TRUE(wait_for([&] { return !waiting_window_open(); }));
    auto by_length = [](const entities::TimeSegmentRecord& segment) {
        return 100.0 + static_cast<double>(segment.label.size());
    };
    ASSERT_EQ(w.view_state()._segments.size(), 2u);
    for (const auto& segment : w.view_state()._segments) {
        EXPECT_DOUBLE_EQ(segment.position, by_length(segment)) << segment.label;
        EXPECT_EQ(segment.position_type, "calendar");
    }
    script_letters();
    click(*w.model_dialog, "Run");
    ASSERT_TRUE(wait_for([&] { return info(w).startsWith(QStringLiteral("Nodes: ")); }));
    w.name_entry()->setText(QStringLiteral("Letters"));
    click(w, "Save");
    settle();
    const auto first = w.view_state()._segments[0];

    // The second letter changes; the background refresh stores the network.
    ASSERT_TRUE(refresh_letters_in_background(w));
    const auto stored = core::find_network(core::entity_network_store(), "Letters");
    ASSERT_TRUE(stored);
    const auto record = entities::network_from_json(*stored);
    EXPECT_EQ(record.build_metadata.spacing_mode, "calendar");
    ASSERT_EQ(record.segments.size(), 2u);
    EXPECT_DOUBLE_EQ(record.segments[0].position, first.position) << "the unchanged segment lost its place";
    EXPECT_EQ(record.segments[0].position_type, "calendar");
    EXPECT_EQ(record.segments[1].position_type, "even") << "the changed one waits for the calendar";

    // The window shows it placed by the calendar, and says so.
    ASSERT_TRUE(info_is(w, core::calendar_placed_info(1))) << info(w).toStdString();
    const auto& shown = w.view_state()._segments;
    ASSERT_EQ(shown.size(), 2u);
    for (const auto& segment : shown) {
        EXPECT_DOUBLE_EQ(segment.position, by_length(segment)) << segment.label;
        EXPECT_EQ(segment.position_type, "calendar");
    }
}

TEST_F(EntityNetworkFixture, AiRegexAsksOffTheWindowThreadAndTakesOnlyPatternsThatCompile) {
    EntityNetworkWindow& w = open();
    w.ask_regex_intent = [](QWidget*) { return std::optional<std::string>("a date starts each entry"); };
    click(w, "Build from data\u2026");
    ASSERT_TRUE(wait_for([&] { return w.picker && w.picker->isVisible(); }));
    ui::OrvexWindow& picker = *w.picker;
    QComboBox* time_definition = picker.findChildren<QComboBox*>().front();
    time_definition->setCurrentIndex(time_definition->findText(QStringLiteral("Regex")));
    QLineEdit* regex = nullptr;
    for (QLineEdit* entry : picker.findChildren<QLineEdit*>()) regex = entry;
    ASSERT_NE(regex, nullptr);

    router->push_reply("^\\d{4}-\\d{2}-\\d{2}");
    click(picker, "AI Regex");
    ASSERT_TRUE(wait_for([&] { return !regex->text().isEmpty(); }));
    EXPECT_EQ(regex->text(), QStringLiteral("^\\d{4}-\\d{2}-\\d{2}"));
    const auto calls = router->generate_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_NE(calls[0].thread, std::this_thread::get_id());
    // The sample is the first candidate's text, the diary, ticked or not.
    EXPECT_NE(calls[0].prompt_text().find("Diary of Alice"), std::string::npos);

    router->push_reply("([unclosed");
    // One request at a time: the first one's please-wait window has gone.
    ASSERT_TRUE(wait_for([] {
        for (ui::OrvexWindow* window : ui::OrvexWindow::_active_windows())
            if (dynamic_cast<ui::LoadingWindow*>(window)) return false;
        return true;
    }));
    click(picker, "AI Regex");
    ASSERT_TRUE(wait_for([&] { return !prompter.calls_of(fakes::ScriptedPrompter::Kind::Error).empty(); }));
    EXPECT_EQ(prompter.calls_of(fakes::ScriptedPrompter::Kind::Error)[0].title, "AI Regex");
    EXPECT_EQ(regex->text(), QStringLiteral("^\\d{4}-\\d{2}-\\d{2}"));
}

// At 1280x800 each window fits the screen with its buttons in sight: the
// window over a network of 150 nodes, the picker, "Model", both dialogs and
// the digest's two windows.
// The source picker is as large as its rows ask: every source and option in
// sight without scrolling, far from the whole screen, its frame on the screen.
TEST_F(EntityNetworkFixture, SourcePickerIsSizedToItsRows) {
    for (const char* key : {"alpha", "beta", "gamma", "delta"}) services->cabinet().set(key, DIARY);
    EntityNetworkWindow& w = open();
    click(w, "Build from data\u2026");
    ASSERT_TRUE(wait_for([&] { return w.picker && w.picker->isVisible(); }));
    QWidget& picker = *w.picker;
    QTest::qWait(50);
    ASSERT_NE(box(picker, "alpha"), nullptr);
    const QRect available = picker.screen()->availableGeometry();
    ui_test::expect_whole_on_screen(picker);
    EXPECT_LT(picker.width(), available.width() * 3 / 4) << picker.width();
    EXPECT_LT(picker.height(), available.height() * 3 / 4) << picker.height();
    const auto lists = picker.findChildren<QScrollArea*>();
    ASSERT_EQ(lists.size(), 2u);
    for (QScrollArea* list : lists) EXPECT_EQ(list->verticalScrollBar()->maximum(), 0) << "rows out of sight";
    picker.close();
}

// A small network on the screen the user has: the drawing fits the canvas,
// no label is drawn over another, the type filters name their types whole and
// the info line counts what a filter leaves drawn.
TEST_F(EntityNetworkFixture, ASmallNetworksLabelsStandWholeAndApart) {
    ui::apply_dark_theme(*qApp);
    const core::NetworkContent harbour = harbour_ring(
        {"Kestrel Port Authority", "Harbourmaster Ilse Varga", "Northern Fisheries Guild",
         "Old Customs House", "Captain Aurelio Brandt", "The Grey Lighthouse", "Saltmarsh Shipping Co.",
         "Mayor Tomas Ekdahl", "Ferry Lines North", "Widow Margit Holm"},
        false);
    ASSERT_TRUE(core::store_network(core::entity_network_store(),
                                    entities::to_json(core::network_record("Harbour", harbour, {})),
                                    "Harbour", {}, nullptr));
    EntityNetworkWindow& w = open();
    // As large as the screen lets it be, as a maximised window is.
    w.setGeometry(w.screen()->availableGeometry().adjusted(0, 30, 0, 0));
    QTest::qWait(200);
    QTest::mouseClick(panel_button(w, QStringLiteral("Harbour")), Qt::LeftButton);
    ASSERT_EQ(w.view_state()._nodes.size(), 10u);
    // Laid out anew at the canvas's size, as the user's Layout button does.
    click(w, "Layout");
    ASSERT_TRUE(wait_for([&] { return w.graph_view()->drawn_nodes().size() == 10u; }));
    ASSERT_TRUE(wait_for([&] { return !w.graph_view()->labels_waiting(); }));
    const QRectF canvas(QPointF(0, 0), QSizeF(w.graph_view()->canvas()->viewport()->size()));
    const auto drawn = w.graph_view()->drawn_nodes();
    for (size_t i = 0; i < drawn.size(); ++i) {
        const QRectF label = drawn[i].label_rect;
        EXPECT_TRUE(canvas.contains(label)) << drawn[i].label.toStdString();
        for (size_t j = i + 1; j < drawn.size(); ++j)
            EXPECT_FALSE(label.intersects(drawn[j].label_rect))
                << drawn[i].label.toStdString() << " over " << drawn[j].label.toStdString();
    }
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        const QSize screen = QGuiApplication::primaryScreen()->size();
        const std::string picture = "entity_network_harbour_" + std::to_string(screen.width()) + "x" +
                                    std::to_string(screen.height()) + ".png";
        ui_test::save_screenshot(w, picture.c_str());
    }

    QStringList box_names;
    for (QCheckBox* type_box : w.findChildren<QCheckBox*>()) box_names << type_box->text();
    EXPECT_TRUE(box_names.contains(QStringLiteral("Organizations"))) << box_names.join(u',').toStdString();
    EXPECT_TRUE(box_names.contains(QStringLiteral("People")));
    for (QCheckBox* type_box : w.findChildren<QCheckBox*>())
        EXPECT_GE(type_box->width(), type_box->sizeHint().width()) << type_box->text().toStdString();
    for (QCheckBox* type_box : w.findChildren<QCheckBox*>()) {
        if (type_box->text() == QStringLiteral("People") || type_box->text() == QStringLiteral("Places"))
            type_box->click();
    }
    // Organizations, Objects and Events stay: six of the ten.
    ASSERT_TRUE(wait_for([&] { return w.graph_view()->drawn_nodes().size() == 6u; }));
    EXPECT_TRUE(w.info_line()->text().startsWith(QStringLiteral("Nodes: 6 of 10  Edges: ")))
        << w.info_line()->text().toStdString();
}

TEST_F(EntityNetworkFixture, ScreenshotsOnASmallScreen) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    if (available.size() != QSize(1280, 800)) GTEST_SKIP() << "needs a 1280x800 screen";
    ui::apply_dark_theme(*qApp);
    core::NetworkContent content;
    const char* types[] = {"People", "Organizations", "Places", "Objects", "Events"};
    for (int i = 0; i < 150; ++i) {
        entities::EntityNodeRecord n;
        n.id = n.label = "Entity " + std::to_string(i);
        n.type = types[i % 5];
        n.mentions = {"Entity " + std::to_string(i) + " is named in the letters."};
        content.nodes.push_back(n);
        entities::EntityEdgeRecord e;
        e.source = n.id;
        e.target = "Entity " + std::to_string((i * 7 + 3) % 150);
        e.weight = 1 + i % 3;
        if (e.source != e.target) content.edges.push_back(e);
    }
    ASSERT_TRUE(core::store_network(core::entity_network_store(),
                                    entities::to_json(core::network_record("Letters", content, {})),
                                    "Letters", {}, nullptr));
    EntityNetworkWindow& w = open();
    QTest::mouseClick(panel_button(w, QStringLiteral("Letters")), Qt::LeftButton);
    ASSERT_EQ(w.view_state()._nodes.size(), 150u);
    auto check = [&](QWidget& window, const char* picture) {
        ASSERT_TRUE(wait_for([&] { return window.isVisible(); })) << picture;
        QTest::qWait(150);
        EXPECT_TRUE(available.contains(window.frameGeometry())) << picture;
        ui_test::expect_whole_on_screen(window);
        ui_test::expect_buttons_reachable(window);
        ui_test::save_screenshot(window, picture);
    };
    check(w, "entity_network_1280x800.png");

    // A small network: its layout leaves most nodes on the clamp line, and
    // every label is still drawn whole on the canvas, as are the timeline's
    // labels at both ends.
    core::NetworkContent harbour =
        harbour_ring({"Kestrel Port Authority", "Harbourmaster Ilse Varga", "Northern Fisheries Guild",
                      "Old Customs House", "Captain Aurelio Brandt", "The Grey Lighthouse",
                      "Saltmarsh Shipping Company", "Mayor Tomas Ekdahl"},
                     true);
    const char* seasons[] = {"Orange 4 of the first year", "Violet 30 of the first year",
                             "Indigo 12 of the second year"};
    for (int i = 0; i < 3; ++i) {
        entities::TimeSegmentRecord segment;
        segment.id = "s" + std::to_string(i);
        segment.label = seasons[i];
        segment.position = i;
        harbour.segments.push_back(segment);
    }
    ASSERT_TRUE(core::store_network(core::entity_network_store(),
                                    entities::to_json(core::network_record("Harbour", harbour, {})),
                                    "Harbour", {}, nullptr));
    w._refresh_right_panel();
    QTest::mouseClick(panel_button(w, QStringLiteral("Harbour")), Qt::LeftButton);
    ASSERT_EQ(w.view_state()._nodes.size(), 8u);
    ASSERT_TRUE(wait_for([&] { return w.graph_view()->drawn_nodes().size() == 8u; }));
    ASSERT_TRUE(wait_for([&] { return !w.graph_view()->labels_waiting(); }));
    const QRectF canvas(QPointF(0, 0), QSizeF(w.graph_view()->canvas()->viewport()->size()));
    for (const auto& drawn : w.graph_view()->drawn_nodes())
        EXPECT_TRUE(canvas.contains(drawn.label_rect)) << drawn.label.toStdString();
    const double strip = w.graph_view()->timeline().strip()->viewport()->width();
    for (const auto& mark : w.graph_view()->timeline().drawn_marks()) {
        EXPECT_GE(mark.label_rect.left(), 0) << mark.label.toStdString();
        EXPECT_LE(mark.label_rect.right(), strip) << mark.label.toStdString();
    }
    check(w, "entity_network_labels_1280x800.png");
    QTest::mouseClick(panel_button(w, QStringLiteral("Letters")), Qt::LeftButton);
    ASSERT_EQ(w.view_state()._nodes.size(), 150u);

    click(w, "Build from data\u2026");
    ASSERT_TRUE(wait_for([&] { return w.picker; }));
    QComboBox* time_definition = w.picker->findChildren<QComboBox*>().front();
    time_definition->setCurrentIndex(time_definition->findText(QStringLiteral("Regex")));
    check(*w.picker, "entity_network_picker_1280x800.png");
    box(*w.picker, "letters")->setChecked(true);
    click(*w.picker, "Build");
    ASSERT_TRUE(wait_for([&] { return w.model_dialog; }));
    check(*w.model_dialog, "entity_network_model_1280x800.png");
    w.model_dialog->close_animate();

    click(w, "Customize model\u2026");
    ASSERT_TRUE(w.entity_model_dialog);
    check(*w.entity_model_dialog, "entity_network_entity_model_1280x800.png");
    w.entity_model_dialog->close_animate();
    QTest::mouseClick(panel_button(w, QStringLiteral("Edit colors\u2026")), Qt::LeftButton);
    ASSERT_TRUE(w.colour_dialog);
    check(*w.colour_dialog, "entity_network_colours_1280x800.png");
    w.colour_dialog->close_animate();

    click(w, "Copy for LLM");
    ASSERT_TRUE(w.digest_window);
    check(*w.digest_window, "entity_network_digest_1280x800.png");
    click(w, "Save to File Cabinet");
    ASSERT_TRUE(w.save_window);
    check(*w.save_window, "entity_network_save_1280x800.png");
}

}  // namespace
