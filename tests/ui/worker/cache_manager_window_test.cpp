/*
 * Checks the window that lists and deletes a project's context caches, against a fake server. The
 * fixture gives the services a hub whose client talks to that server, and make_cache() uses the
 * same client to create caches without the window. Listing and deleting run on tasks and come back
 * through the event loop, so what a click does at once is checked straight away and the rest after
 * wait_for. Questions and messages go to a scripted prompter, whose call count shows how far a
 * deletion has come.
 */
#include "ui/worker/cache_manager_window.h"

#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/worker/cache_listing.h"
#include "fakes/fake_vertex.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/brain/swarm_brain.h"
#include "support/log.h"
#include "ui/kit/theme.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRegion>

#include <gtest/gtest.h>

#include <memory>

namespace {

using fakes::ScriptedPrompter;
using ui::CacheManagerWindow;
using ui_test::wait_for;

const char* CACHES_PATH = "/v1beta1/projects/proj/locations/us-east1/cachedContents";

// The main window over services whose hub talks to a fake Vertex AI.
class CacheManagerFixture : public ::testing::Test {
  protected:
    // The order matters: the client needs the base URL of a started server, and the new hub needs
    // the cabinet of services that already exist. The hub is replaced before a test calls open(),
    // so the cache windows list from the fake.
    void SetUp() override {
        ASSERT_TRUE(config::set_data_dir(ui_test::fresh_dir("cache_manager").string()));
        ASSERT_TRUE(vertex.start());
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        window = std::make_unique<ui::DrevantApp>(*services);
        orvex::genai::VertexClientOptions client_options;
        client_options.project_id = "proj";
        client_options.location = "us-east1";
        client_options.credentials = std::make_shared<orvex::genai::FixedTokenSource>("test-token");
        client_options.base_url = vertex.base_url() + "/";
        client = std::make_shared<orvex::genai::VertexClient>(client_options);
        services->hubs().replace(
            std::make_shared<orvex::SwarmBrain>(client, nullptr, services->workspace().shared_cabinet()));
    }
    void TearDown() override {
        // A task may still be using the services, so all of them end before the window goes, and
        // the window goes before the services it was built over.
        services->tasks().wait_all();
        window.reset();
        services.reset();
        config::reset_for_tests();
    }

    // Creates the cache directly on the test thread, so the server already has it when a window is
    // opened afterwards. Returns the full resource name, or an empty string after recording the
    // failure.
    std::string make_cache(const std::string& display_name) {
        orvex::genai::Content content;
        content.parts.push_back(orvex::genai::Part::from_text("cached text"));
        auto created = client->create_cache("gemini-2.5-flash", {content}, display_name, 3600);
        EXPECT_TRUE(created.ok()) << created.error;
        return created.ok() ? created->name : std::string();
    }
    // Counts the list requests the server has received so far, which shows whether an action
    // caused a new listing.
    size_t listings() { return vertex.http().requests_to("GET", CACHES_PATH).size(); }

    // As the worker window's cache button opens it.
    CacheManagerWindow& open() { return *ui::open_cache_manager(window.get(), *services); }
    // A listing disables the button and empties the rows until its answer is in, so an enabled
    // button together with the right count means that the listing has finished.
    static bool wait_for_rows(CacheManagerWindow& manager, size_t n) {
        return wait_for([&] { return manager.refresh_button()->isEnabled() && manager.rows().size() == n; });
    }

    fakes::FakeVertex vertex;
    ScriptedPrompter prompter;
    std::shared_ptr<orvex::genai::VertexClient> client;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> window;
};

TEST_F(CacheManagerFixture, ListsTheProjectsCachesOffTheWindowThread) {
    const std::string named = make_cache("Drevant_0123abcd");
    const std::string unnamed = make_cache("");
    CacheManagerWindow& manager = open();
    EXPECT_EQ(manager.windowTitle(), QStringLiteral("Deep Cache Manager"));
    EXPECT_EQ(manager.size(), QSize(900, 500));
    // No event has been handled since open(), so the checks up to the wait see the window as it is
    // before the answer can arrive.
    EXPECT_TRUE(manager.windowFlags() & Qt::WindowStaysOnTopHint);
    // The listing has not come back yet: it runs on a task.
    EXPECT_EQ(manager.status_line()->text(), QStringLiteral("Fetching active caches from Google Cloud..."));
    EXPECT_FALSE(manager.refresh_button()->isEnabled());
    EXPECT_TRUE(manager.rows().empty());

    ASSERT_TRUE(wait_for_rows(manager, 2));
    EXPECT_EQ(manager.status_line()->text(), QStringLiteral("Found 2 active cache(s)."));
    // The label for an empty list exists only when there is nothing to show, so it is null here.
    EXPECT_EQ(manager.empty_label(), nullptr);
    const auto& rows = manager.rows();
    EXPECT_EQ(rows[0].name->text(), QStringLiteral("Drevant_0123abcd"));
    // Without a display name: the id, the last segment of the resource name.
    EXPECT_EQ(rows[1].name->text().toStdString(), unnamed.substr(unnamed.rfind('/') + 1));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const QString details = rows[i].details->text();
        EXPECT_TRUE(details.startsWith(QStringLiteral("Model: "))) << details.toStdString();
        EXPECT_TRUE(details.contains(QStringLiteral("gemini-2.5-flash | Expires: ")))
            << details.toStdString();
        // The full resource name can be selected and copied but not edited.
        EXPECT_TRUE(rows[i].resource->isReadOnly());
        EXPECT_EQ(rows[i].resource->width(), 200);
        EXPECT_EQ(rows[i].delete_button->text(), QStringLiteral("\U0001F5D1 Delete"));
    }
    EXPECT_EQ(rows[0].resource->text().toStdString(), named);

    // A new listing empties the list and disables the button until the rows are back.
    manager.refresh_button()->click();
    EXPECT_TRUE(manager.rows().empty());
    EXPECT_FALSE(manager.refresh_button()->isEnabled());
    EXPECT_EQ(manager.status_line()->text(), QStringLiteral("Fetching active caches..."));
    ASSERT_TRUE(wait_for_rows(manager, 2));
}

TEST_F(CacheManagerFixture, OfflineTheListIsEmpty) {
    // This second replacement takes the fake server out of play: the brain now has the offline
    // client.
    services->hubs().replace(std::make_shared<orvex::SwarmBrain>(orvex::OFFLINE_CLIENT, nullptr,
                                                                 services->workspace().shared_cabinet()));
    // Capturing starts before the window opens, because the listing that logs the error starts
    // with the window.
    support::LogCapture log;
    CacheManagerWindow& manager = open();
    // The rows are empty from the start and prove nothing, so the test waits for the label that
    // comes with the finished listing.
    ASSERT_TRUE(wait_for([&] { return manager.empty_label() != nullptr; }));
    EXPECT_EQ(manager.status_line()->text(), QStringLiteral("Found 0 active cache(s)."));
    EXPECT_EQ(manager.empty_label()->text(), QStringLiteral("No active context caches found."));
    EXPECT_TRUE(manager.rows().empty());
    EXPECT_TRUE(log.contains("[Cache List Error] "));
}

TEST_F(CacheManagerFixture, DeletingAsksFirstAndListsAgainAfterASuccess) {
    const std::string first = make_cache("Drevant_first000");
    const std::string second = make_cache("Drevant_second00");
    CacheManagerWindow& manager = open();
    ASSERT_TRUE(wait_for_rows(manager, 2));
    // Opening the window made one listing; the later checks compare against this 1.
    ASSERT_EQ(listings(), 1u);

    // No: nothing is deleted and nothing listed again.
    prompter.answer(false);
    manager.rows()[0].delete_button->click();
    // The counts below add up over the whole test: 1 is the declined question, 2 and 3 the
    // question and error of the failed deletion, 4 and 5 the question and message of the one that
    // works.
    ASSERT_EQ(prompter.calls().size(), 1u);
    EXPECT_EQ(prompter.calls()[0].kind, ScriptedPrompter::Kind::Question);
    EXPECT_EQ(prompter.calls()[0].title, "Confirm Delete");
    EXPECT_EQ(prompter.calls()[0].message, "Delete cache resource?\n" + first);
    EXPECT_TRUE(vertex.http().requests_to("DELETE", CACHES_PATH).empty());
    EXPECT_EQ(listings(), 1u);

    // A failure leaves the list as it was.
    prompter.answer(true);
    // The next request gets this failure, and that must be the deletion, so the test lets no
    // listing run in between.
    vertex.fail_next(500, "INTERNAL", "backend down");
    manager.rows()[0].delete_button->click();
    ASSERT_TRUE(wait_for([&] { return prompter.calls().size() == 3; }));
    EXPECT_EQ(prompter.calls()[2].kind, ScriptedPrompter::Kind::Error);
    EXPECT_EQ(prompter.calls()[2].title, "Error");
    EXPECT_EQ(prompter.calls()[2].message, "Failed to delete cache. See console.");
    EXPECT_EQ(manager.rows().size(), 2u);
    EXPECT_EQ(manager.status_line()->text(), QStringLiteral("Found 2 active cache(s)."));
    // Still the one listing from the opening: a failed deletion does not ask the server again.
    EXPECT_EQ(listings(), 1u);

    // Yes: deleted on a task, then a message and a new listing.
    prompter.answer(true);
    manager.rows()[0].delete_button->click();
    EXPECT_EQ(manager.status_line()->text(), QStringLiteral("Deleting cache..."));
    EXPECT_EQ(prompter.calls().size(), 4u);  // the success comes back through the event loop
    ASSERT_TRUE(wait_for([&] { return prompter.calls().size() == 5; }));
    EXPECT_EQ(prompter.calls()[4].kind, ScriptedPrompter::Kind::Info);
    EXPECT_EQ(prompter.calls()[4].title, "Success");
    EXPECT_EQ(prompter.calls()[4].message, "Cache deleted.");
    // Two rows become one only through the new listing, so this also shows that the list was
    // fetched again after the message.
    ASSERT_TRUE(wait_for_rows(manager, 1));
    EXPECT_EQ(manager.rows()[0].resource->text().toStdString(), second);
    EXPECT_EQ(vertex.cache_names(), std::vector<std::string>{second});
    // A worker whose manual cache id names it finds it invalid at its next run.
    EXPECT_FALSE(services->brain().is_cache_valid(first));
}

TEST_F(CacheManagerFixture, EachOpeningIsAWindowOfItsOwnAndALateListingIsDropped) {
    make_cache("Drevant_aaaabbbb");
    CacheManagerWindow& one = open();
    CacheManagerWindow& two = open();
    EXPECT_NE(&one, &two);
    // Both windows finish their listings before the delay is set, so only the third one is slowed
    // down.
    ASSERT_TRUE(wait_for_rows(one, 1));
    ASSERT_TRUE(wait_for_rows(two, 1));

    vertex.set_delay_ms(200);
    // A guarded pointer turns null when the window is deleted, which is how the test knows that it
    // has gone while its listing is still delayed.
    QPointer<CacheManagerWindow> closing = &open();
    closing->close_animate();
    ASSERT_TRUE(wait_for([&] { return closing.isNull(); }));
    // Waiting for the task and then handling events gives the late answer its chance to arrive
    // after its window is gone. The first window must keep its one row.
    services->tasks().wait_all();
    QCoreApplication::processEvents();
    EXPECT_EQ(one.rows().size(), 1u);
}

TEST_F(CacheManagerFixture, Screenshot) {
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        GTEST_SKIP() << "needs the xcb platform (run under xvfb-run)";
    }
    ui::apply_dark_theme(*qApp);
    make_cache("Drevant_5f2c91ab");
    make_cache("Drevant_0be47d13");
    // The cache without a display name puts a row labelled by its id in the picture.
    make_cache("");
    CacheManagerWindow& manager = open();
    ASSERT_TRUE(wait_for([&] { return manager.isVisible(); }));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&manager));
    ASSERT_TRUE(wait_for_rows(manager, 3));
    QTest::qWait(150);
    ui_test::expect_buttons_reachable(manager);
    for (const auto& row : manager.rows()) {
        // A widget's visible region equals its whole rectangle only when no parent cuts it off and
        // nothing inside the window covers it.
        EXPECT_EQ(row.resource->visibleRegion(), QRegion(row.resource->rect())) << "clipped";
    }
    ui_test::save_screenshot(manager, "cache_manager.png");
}

}  // namespace
