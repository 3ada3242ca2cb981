// A linked text file re-read from its cabinet card's "🔄" in the running main
// window updates, in the background, the saved entity network built from it,
// with the extraction and classification answered by a local model server.
#include "core/network/entity_network_store.h"
#include "core/settings/config.h"
#include "fakes/fake_ollama.h"
#include "fakes/scripted_prompter.h"
#include "orvex_engine/engine_settings.h"
#include "orvex_engine/entities/entity_graph.h"
#include "orvex_engine/entities/time_segments.h"
#include "support/fs.h"
#include "ui/cabinet/file_cabinet_window.h"
#include "ui/cabinet/import_dialogs.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "ui/ui_test_support.h"

#include <QApplication>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace entities = orvex::entities;
using support::json;
using ui_test::wait_for;

// Both texts share the January line and differ only in February, so a refresh has one changed
// segment to process and one new name, Dora, to classify.
constexpr const char* OLD_TEXT = "2024-01-01 Alice met Bob in Lisbon.\n2024-02-01 Carol arrived.\n";
constexpr const char* NEW_TEXT = "2024-01-01 Alice met Bob in Lisbon.\n2024-02-01 Carol met Dora.\n";

// Runs the real main window against a fake model server and a fresh data directory. A test imports
// a note, saves a network built from it, rewrites the note on disk and presses the card's refresh
// button.
class EntityNetworkRefresh : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ui_test::fresh_dir("entity_refresh");
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        // The server is started before its address is read, and the settings are in place before
        // the core and the window are built on them.
        ASSERT_TRUE(ollama.start());
        auto settings = std::make_shared<orvex::StaticEngineSettings>();
        settings->ollama_url = ollama.base_url();
        orvex::set_engine_settings(settings);
        config::MODEL_OPTIONS.set({"Local: llama3", "gemini-x"});
        // Starts without networks left by an earlier test, so the store later holds just the one
        // saved here.
        fs::remove(core::ENTITY_NETWORKS_PATH());
        prompter.set_default_answer(true);
        services = std::make_unique<core::AppCore>(ui_test::offline_core_options(&prompter));
        app = std::make_unique<ui::DrevantApp>(*services);
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app.get()));
    }
    void TearDown() override {
        // The window was built on a reference to the services, so it goes first. Both resets are
        // harmless if SetUp stopped before creating them.
        app.reset();
        services.reset();
        orvex::set_engine_settings(nullptr);
        fs::remove(core::ENTITY_NETWORKS_PATH());
        config::reset_for_tests();
    }

    // notes.txt imported with its link; its key.
    std::string import_notes() {
        // Goes through the import dialog as a user would, so the entry keeps the link to its file
        // that the refresh re-reads. On failure the key is empty, which the tests check before
        // going on.
        notes = dir / "notes.txt";
        std::ofstream(notes) << OLD_TEXT;
        app->import_files({notes.string()});
        ui::BatchLinkDialog* dialog = nullptr;
        EXPECT_TRUE(wait_for([&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* d = qobject_cast<ui::BatchLinkDialog*>(w); d && d->isVisible()) dialog = d;
            return dialog != nullptr;
        }));
        if (!dialog) return "";
        QTest::mouseClick(dialog->import_button(), Qt::LeftButton);
        // The data directory is fresh, so one entry means the note has arrived and the only key is
        // its own.
        EXPECT_TRUE(wait_for([&] { return services->cabinet().size() == 1; }));
        const auto keys = services->cabinet().keys();
        return keys.empty() ? "" : keys.front();
    }
    // A network saved from the entry as it is now, on a timeline of its dates.
    json save_network_of(const std::string& key) {
        entities::EntityNetworkRecord record;
        record.name = "Letters";
        // The entry must exist, since its text is dereferenced unchecked. The dates split it into
        // segments, which is what lets a refresh tell the changed part from the rest.
        const auto cut = entities::build_time_segments({{key, *services->cabinet().get(key)}}, "timestamp");
        // Dora is left out because the old text does not name her; the refresh has to add her.
        record.classification = {
            {"Alice", "People"}, {"Bob", "People"}, {"Lisbon", "Places"}, {"Carol", "People"}};
        auto graph = entities::build_entity_graph(record.classification, cut.full_text, cut.segments);
        record.nodes = std::move(graph.nodes);
        record.edges = std::move(graph.edges);
        record.full_text = cut.full_text;
        record.segments = cut.segments;
        // Ties the network to the cabinet entry, so that refreshing this card concerns it.
        record.build_metadata.source_keys = {key};
        record.build_metadata.time_mode = "timestamp";
        const json saved = entities::to_json(record);
        // Stores a list holding this record alone; the same JSON is returned so a test can compare
        // it with the updated one.
        EXPECT_TRUE(core::entity_network_store()._save_networks_list({saved}));
        return saved;
    }
    void press_refresh(const std::string& key) {
        QWidget* card = nullptr;
        // The card may not be there at once, so the lookup is repeated until it gives a widget.
        ASSERT_TRUE(
            wait_for([&] { return (card = app->cabinet_window->card_list()->show_card(key)) != nullptr; }));
        QPushButton* refresh = nullptr;
        for (auto* button : card->findChildren<QPushButton*>())
            if (button->text() == QString::fromUtf8("\U0001F504")) refresh = button;
        ASSERT_NE(refresh, nullptr);
        QTest::mouseClick(refresh, Qt::LeftButton);
    }
    bool console_shows(const char* line) {
        // Searches the whole console text, so other log lines around the message do not matter.
        return app->console->text_area()->toPlainText().contains(QString::fromUtf8(line));
    }

    fs::path dir;
    fs::path notes;
    fakes::FakeOllama ollama;
    // Declared before the services, which keep a pointer to it, so it is destroyed after them.
    fakes::ScriptedPrompter prompter;
    std::unique_ptr<core::AppCore> services;
    std::unique_ptr<ui::DrevantApp> app;
};

TEST_F(EntityNetworkRefresh, CardRefreshUpdatesTheSavedNetwork) {
    const std::string key = import_notes();
    ASSERT_FALSE(key.empty());
    const json saved = save_network_of(key);
    // Replies are used in order, so the extraction answer comes before the classification one, and
    // both are queued before the click that starts the requests.
    ollama.push_reply("[\"Carol\", \"Dora\"]");
    ollama.push_reply("{\"Carol\": \"People\", \"Dora\": \"People\"}");

    // The temporary stream closes at the end of this statement, so the file is complete before the
    // refresh reads it.
    std::ofstream(notes) << NEW_TEXT;
    press_refresh(key);
    // The refresh runs in the background; this message is the sign that the store can be read. On
    // failure the console text is printed.
    ASSERT_TRUE(wait_for([&] { return console_shows("[Refresh] Updated 1 entity network(s)."); }))
        << app->console->text_area()->toPlainText().toStdString();

    const auto networks = core::entity_network_store()._load_saved_networks();
    ASSERT_EQ(networks.size(), 1u);
    const json& updated = networks[0];
    EXPECT_EQ(updated["name"], "Letters");
    // Alice, Bob and Lisbon appear in neither reply, so they must have been kept from the saved
    // classification, while Dora is merged in.
    EXPECT_EQ(updated["classification"], json({{"Alice", "People"},
                                               {"Bob", "People"},
                                               {"Lisbon", "Places"},
                                               {"Carol", "People"},
                                               {"Dora", "People"}}));
    EXPECT_NE(updated["full_text"].get<std::string>().find("Carol met Dora."), std::string::npos);
    EXPECT_NE(updated["segments"], saved["segments"]);
    const auto requests = ollama.generate_requests();
    // One extraction for the single changed segment plus one classification; sending the January
    // segment too would make three.
    ASSERT_EQ(requests.size(), 2u);
    const std::string extraction = requests[0].body;
    EXPECT_NE(extraction.find("Carol met Dora."), std::string::npos) << extraction;
    EXPECT_EQ(extraction.find("Alice met Bob"), std::string::npos) << "only the changed segment is sent";
    EXPECT_EQ(extraction.find(dir.string()), std::string::npos) << "no path reaches the model";
}

// The program closes while the refresh waits for the model: the call is cut
// off and the store stays as it was.
TEST_F(EntityNetworkRefresh, ClosingCutsOffTheRefreshInFlight) {
    const std::string key = import_notes();
    ASSERT_FALSE(key.empty());
    save_network_of(key);
    // The whole file is compared later, so even a rewrite that changed only part of the record
    // would show.
    const std::string before = *support::read_file(core::ENTITY_NETWORKS_PATH());
    fakes::Reply held;
    // The server takes the request but withholds its answer, so the refresh stays in flight.
    held.hold = true;
    ollama.http().script("POST", "/api/generate", held);

    std::ofstream(notes) << NEW_TEXT;
    press_refresh(key);
    // Closing earlier could come before the call was made, and there would be nothing to cut off.
    ASSERT_TRUE(wait_for([&] { return ollama.generate_requests().size() == 1; }));
    app->close();
    services->shutdown();
    // The held reply never arrives, so the connection closing within a second shows that the
    // client ended it.
    EXPECT_TRUE(ollama.http().wait_for_closed(1, std::chrono::seconds(1))) << "the held call was cut off";
    EXPECT_EQ(*support::read_file(core::ENTITY_NETWORKS_PATH()), before);
    // Still one request: the cut call was neither retried nor followed by a classification.
    EXPECT_EQ(ollama.generate_requests().size(), 1u);
}

}  // namespace
