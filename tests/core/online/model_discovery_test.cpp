/*
 * Checks how model names are classified and parsed, and how a refresh turns two server listings
 * and a saved visibility file into the shared model catalogue. The fixture points process-wide
 * settings at loopback fakes for Ollama and Vertex and at a temporary data folder. Most tests then
 * arrange the fakes or the file, run a refresh, and compare the global option lists, the file
 * written back and the captured log lines. Passing credentials selects the cloud listing; without
 * them the built-in cloud names are used. The last tests cover the catalogue lock, overlapping
 * refreshes and the hook that runs after discovery.
 */
#include "core/online/model_discovery.h"

#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "fakes/fake_ollama.h"
#include "fakes/fake_vertex.h"
#include "fakes/test_files.h"
#include "support/json_io.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using model_discovery::LocalModelRecord;
using model_discovery::ModelDiscovery;
using support::json;
using Names = std::vector<std::string>;

namespace {

// The order matters: tests compare whole lists against it and expect the first local model at
// index 4, right after these four names.
const Names BUILT_IN = {"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash", "gemini-1.5-pro"};

// One entry in the shape of Ollama's /api/tags reply, with the parameter size nested under
// "details" as text such as "7B" and the size in bytes.
json tag(const std::string& name, const char* parameter_size, long long size) {
    return {
        {"name", name}, {"model", name}, {"size", size}, {"details", {{"parameter_size", parameter_size}}}};
}

// Each test gets its own data folder and loopback servers; the catalogue starts
// at its built-in values.
class ModelDiscoveryTest : public ::testing::Test {
  protected:
    // The reset comes first so that it does not wipe the values set after it, and the servers
    // start before their addresses are taken.
    void SetUp() override {
        config::reset_for_tests();
        ASSERT_TRUE(config::set_data_dir(dir.string()));
        ASSERT_TRUE(ollama.start());
        ASSERT_TRUE(vertex.start());
        config::OLLAMA_BASE_URL.set(ollama.base_url());
        config::GCP_PROJECT_ID.set("test-project");
        config::GCP_LOCATION.set("us-central1");
        ModelDiscovery::set_vertex_base_url(vertex.base_url());
    }
    // These settings outlive the fixture. A hook left in place could refer to local variables of a
    // finished test, and the Vertex address would point at a server that is gone.
    void TearDown() override {
        ModelDiscovery::set_vertex_base_url("");
        model_discovery::set_propagate_model_update(nullptr);
        config::reset_for_tests();
    }

    fs::path visibility_file() const { return dir / "model_visibility.json"; }
    void write_visibility(const std::string& text) { testkit::write_text(visibility_file(), text); }
    // A file that is missing or cannot be parsed gives an empty json value, so a comparison with
    // an expected entry fails in the test.
    json saved_visibility() const {
        auto loaded = support::load_json_file(visibility_file().string());
        return loaded.status == support::LoadStatus::Ok ? loaded.value : json();
    }
    // Only the address changes: the fake keeps running, but refreshes no longer reach it.
    void server_down() { config::OLLAMA_BASE_URL.set(fakes::unreachable_base_url()); }

    testkit::TempDir tmp{"velmora_discovery_test_"};
    // A reference into tmp, so tmp has to be declared before it.
    const fs::path& dir = tmp.path();
    fakes::FakeOllama ollama;
    fakes::FakeVertex vertex;
    // The token the Vertex fake accepts; VertexModelsNeedProjectRegionAndCredentials shows that
    // another one is answered with 401.
    model_discovery::Credentials credentials = std::make_shared<orvex::genai::FixedTokenSource>("test-token");
    support::LogCapture log;
};

// ---- Name tests and parsing ----------------------------------------------------------

TEST(ModelDiscoveryNames, ModelTypeFirstMatchWins) {
    // Matching ignores case, as "IMAGEN-4" shows, and an id that matches nothing, the empty one
    // included, falls back to "Text".
    const std::pair<const char*, const char*> cases[] = {
        {"", "Text"},
        {"gemini-2.5-flash", "Text"},
        {"multimodalembedding", "Text"},  // embedding wins over multimodal
        {"imagen-3.0-generate-002", "Image"},
        {"gemini-2.5-flash-image", "Image"},
        {"IMAGEN-4", "Image"},
        {"gemini-2.5-computer-use-preview", "Multi"},
        {"code-bison", "Multi"},
        {"veo-video-gen", "Multi"},
    };
    for (const auto& [id, type] : cases) EXPECT_EQ(ModelDiscovery::get_model_type(id), type) << id;
}

TEST(ModelDiscoveryNames, ShortNamesAndPredicates) {
    EXPECT_EQ(ModelDiscovery::_short_model_name("publishers/google/models/gemini-2.5-pro"), "gemini-2.5-pro");
    // The text after the last "models/" is taken and then trimmed: " c \n" becomes "c".
    EXPECT_EQ(ModelDiscovery::_short_model_name("a/models/b/models/ c \n"), "c");
    EXPECT_EQ(ModelDiscovery::_short_model_name("  gemini-2.0-flash "), "gemini-2.0-flash");
    EXPECT_EQ(ModelDiscovery::_short_model_name(""), std::nullopt);
    // Nothing is left after trimming, which counts as no name at all, just like the empty input.
    EXPECT_EQ(ModelDiscovery::_short_model_name("publishers/google/models/  "), std::nullopt);

    EXPECT_TRUE(ModelDiscovery::_is_gemini_model("Gemini-Pro"));
    EXPECT_FALSE(ModelDiscovery::_is_gemini_model("claude-3"));
    EXPECT_TRUE(ModelDiscovery::_is_image_model("ImaGen-3"));
    // The "-001" has to end the id once outer spaces are gone; in the middle, as on the next line,
    // it does not count.
    EXPECT_TRUE(ModelDiscovery::_is_gemini_001("text-bison-001 "));
    EXPECT_FALSE(ModelDiscovery::_is_gemini_001("gemini-001-pro"));
    EXPECT_TRUE(ModelDiscovery::_is_embedding_model("Text-Embedding-005"));
}

TEST(ModelDiscoveryNames, ParameterSize) {
    // Trailing "B"s are dropped whatever their case, and the rest must be one plain number, so
    // "70BB" gives 70 while "1.2.3B" gives 0. Text that does not parse gives 0, as do "nanB" and
    // "inf", so such values cannot upset the ranking. "135M" is not converted to a fraction but
    // also gives 0.
    const std::pair<const char*, double> cases[] = {
        {"7B", 7}, {"4.3B", 4.3}, {"1.5b", 1.5}, {" 8.0B ", 8}, {"70BB", 70},  {"+3B", 3},  {"135M", 0},
        {"", 0},   {"B", 0},      {"seven", 0},  {"7 B", 7},    {"1.2.3B", 0}, {"nanB", 0}, {"inf", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_DOUBLE_EQ(ModelDiscovery::_parse_param_size(text), expected) << text;
}

TEST(ModelDiscoveryNames, DefaultLocalPick) {
    // Arguments are the parameter count and the size in bytes; the names stay empty because the
    // choice does not depend on them.
    auto rec = [](double p, long long s) { return LocalModelRecord{"", "", p, s}; };
    struct Case {
        std::vector<LocalModelRecord> models;
        std::optional<size_t> expected;
    };
    // The expected value is an index into the list. In the second case 7 beats 4.3 and 0, so index
    // 1 wins although its 100 bytes are the smallest size. When the parameter counts are equal, as
    // in the last case, the 30 bytes at index 1 decide.
    const Case cases[] = {
        {{}, std::nullopt},
        {{rec(4.3, 900), rec(7, 100), rec(0, 5000)}, 1},
        {{rec(7, 100), rec(7, 200)}, 1},  // ties: larger size
        {{rec(7, 100), rec(7, 100)}, 0},  // then earlier position
        {{rec(0, 10), rec(0, 30), rec(0, 20)}, 1},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelDiscovery::_pick_default_local(c.models), c.expected);
}

// ---- Local listing -----------------------------------------------------------------

TEST_F(ModelDiscoveryTest, LocalListingReadsEntriesInServerOrder) {
    // Five entries give three records: an empty name falls back to "model", an entry with neither
    // is dropped, and one that is not an object is passed over without spoiling the rest.
    ollama.set_tags(json::array({
        tag("llama3:latest", "8.0B", 4661224676LL),
        {{"name", ""}, {"model", "old:1b"}, {"details", {{"parameter_size", "1B"}}}},  // no size
        {{"name", ""}, {"model", ""}},                                                 // skipped
        {{"name", "bare"}},                                                            // no details
        "not an object",
    }));
    // Each record holds the display name with its "Local: " prefix, then the bare server name. A
    // missing size or parameter count becomes 0.
    const std::vector<LocalModelRecord> expected = {
        {"Local: llama3:latest", "llama3:latest", 8.0, 4661224676LL},
        {"Local: old:1b", "old:1b", 1.0, 0},
        {"Local: bare", "bare", 0, 0},
    };
    EXPECT_EQ(ModelDiscovery::get_ollama_models_raw(), expected);
}

TEST_F(ModelDiscoveryTest, LocalListingFailuresGiveNoRecords) {
    // The server has a model to offer, so the empty results below come from the failures and not
    // from an empty listing.
    ollama.set_models({"llama3"});
    ollama.http().script("GET", "/api/tags", fakes::Reply::json({{"error", "busy"}}, 500));
    EXPECT_TRUE(ModelDiscovery::get_ollama_models_raw().empty());
    ollama.http().script("GET", "/api/tags", fakes::Reply::text("{not json"));
    EXPECT_TRUE(ModelDiscovery::get_ollama_models_raw().empty());
    // The third kind of failure: no reply at all, after an error status and a body that is not
    // JSON.
    server_down();
    EXPECT_TRUE(ModelDiscovery::get_ollama_models_raw().empty());
}

// ---- Refresh: offline and local models -------------------------------------------------

TEST_F(ModelDiscoveryTest, OfflineWithServerDownGivesBuiltInNamesLessHidden) {
    server_down();
    write_visibility(R"({"hidden": ["gemini-2.0-flash"], "default_local_model": "Local: gone"})");

    // Called without credentials, so the cloud part comes from the built-in names; the request
    // count at the end confirms that Vertex was not asked.
    ModelDiscovery::refresh_models();

    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(), BUILT_IN);
    EXPECT_EQ(config::MODEL_OPTIONS.get(), (Names{"gemini-2.5-flash", "gemini-2.5-pro", "gemini-1.5-pro"}));
    // The current model is the first one of the visible list.
    EXPECT_EQ(config::CURRENT_GENERATIVE_MODEL.get(), "gemini-2.5-flash");
    // No server: the saved default local model stays, in memory and on disk.
    EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), "Local: gone");
    EXPECT_EQ(saved_visibility()["default_local_model"], "Local: gone");
    EXPECT_EQ(log.lines(),
              (Names{"[Discovery] Using default Google model list (no Vertex credentials/region).",
                     "[Discovery] No local models found (Ollama offline or empty)."}));
    EXPECT_EQ(vertex.http().request_count(), 0u);
}

TEST_F(ModelDiscoveryTest, LargestLocalModelBecomesDefaultAndIsListedFirst) {
    struct Case {
        const char* label;
        json tags;
        std::string expected;
    };
    // "odd" has by far the most bytes, but its "?" parses to 0 parameters, so it loses to the 7B
    // model of only 100 bytes.
    const Case cases[] = {
        {"by parameters",
         json::array({tag("small", "4.3B", 9000), tag("big", "7B", 100), tag("odd", "?", 99999)}),
         "Local: big"},
        {"ties by bytes", json::array({tag("a", "7B", 100), tag("b", "7B", 200)}), "Local: b"},
        {"then by position", json::array({tag("a", "7B", 100), tag("b", "7B", 100)}), "Local: a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Memory and file are both cleared, because a saved default that is still listed is kept.
        // "Local: b" from the second case would otherwise survive into the third, which also lists
        // a "b" but expects "Local: a".
        config::DEFAULT_LOCAL_MODEL.set("");
        fs::remove(visibility_file());
        ollama.set_tags(c.tags);

        ModelDiscovery::refresh_models();

        EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), c.expected);
        EXPECT_EQ(saved_visibility()["default_local_model"], c.expected);
        Names all = config::ALL_MODEL_OPTIONS.get();
        ASSERT_EQ(all.size(), BUILT_IN.size() + c.tags.size());
        // Cloud names come first and in their own order; the default local model then leads the
        // local ones.
        EXPECT_EQ(Names(all.begin(), all.begin() + 4), BUILT_IN);
        EXPECT_EQ(all[4], c.expected);
    }
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(),
              (Names{"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash", "gemini-1.5-pro", "Local: a",
                     "Local: b"}));
    EXPECT_TRUE(log.contains("[Discovery] Found 2 local models via Ollama."));
    EXPECT_FALSE(log.contains("No local models found"));
}

TEST_F(ModelDiscoveryTest, SavedDefaultLocalModelIsKeptWhenListedAndReplacedWhenNot) {
    // "big" would win the automatic choice, so an outcome of "small" can only come from the saved
    // setting.
    ollama.set_tags(json::array({tag("big", "70B", 2), tag("small", "1B", 1)}));

    config::DEFAULT_LOCAL_MODEL.set("Local: small");
    write_visibility(R"({"hidden": [], "default_local_model": "Local: small"})");
    ModelDiscovery::refresh_models();
    EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), "Local: small");
    // Index 4 is the first place after the four built-in names, although the server lists "small"
    // second.
    EXPECT_EQ(config::MODEL_OPTIONS.get().at(4), "Local: small");

    // The server answers and does not list this name, so the largest model replaces it. When the
    // server is down, the saved name stays instead.
    write_visibility(R"({"hidden": [], "default_local_model": "Local: removed"})");
    ModelDiscovery::refresh_models();
    EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), "Local: big");
    EXPECT_EQ(saved_visibility()["default_local_model"], "Local: big");
}

TEST_F(ModelDiscoveryTest, LocalModelsGetDefaultContextUnlessKnown) {
    // Seeded before the refresh, which must add an entry only for names that have none: "tuned"
    // keeps 65536 and "fresh" gets the default of 32000.
    config::MODEL_METADATA.update([](auto& meta) { meta["Local: tuned"] = {65536}; });
    ollama.set_models({"tuned", "fresh"});

    ModelDiscovery::refresh_models();

    EXPECT_EQ(config::max_context_tokens("Local: tuned"), 65536);
    auto meta = config::MODEL_METADATA.get();
    ASSERT_TRUE(meta.contains("Local: fresh"));
    EXPECT_EQ(meta["Local: fresh"].max_context_tokens, 32000);
    EXPECT_EQ(meta["gemini-2.5-flash"].max_context_tokens, 128000);
}

TEST_F(ModelDiscoveryTest, VisibilityFileKeysShapeTheOrder) {
    server_down();
    // Set in memory only. The file's empty cloud default leaves it in force, so "gemini-2.0-flash"
    // leads the list below.
    config::DEFAULT_GOOGLE_MODEL.set("gemini-2.0-flash");
    config::DEFAULT_LOCAL_MODEL.set("Local: x");
    write_visibility(
        R"({"hidden": ["gemini-2.5-flash"], "default_google_model": "", "default_local_model": ""})");

    ModelDiscovery::refresh_models();

    // An empty cloud default is ignored, an empty local one clears.
    EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), "");
    // Only the default moves to the front; the others keep their order. The hidden
    // "gemini-2.5-flash" stays here, since hiding affects only the visible list.
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(),
              (Names{"gemini-2.0-flash", "gemini-2.5-flash", "gemini-2.5-pro", "gemini-1.5-pro"}));

    // A hidden default stays first in the full list; the visible list starts with the next one.
    write_visibility(R"({"hidden": ["gemini-1.5-pro"], "default_google_model": "gemini-1.5-pro"})");
    ModelDiscovery::refresh_models();
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(),
              (Names{"gemini-1.5-pro", "gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash"}));
    EXPECT_EQ(config::MODEL_OPTIONS.get(), (Names{"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.0-flash"}));
    EXPECT_EQ(config::CURRENT_GENERATIVE_MODEL.get(), "gemini-2.5-flash");

    // A default cloud model that is not among the cloud models is not placed.
    write_visibility(R"({"hidden": [], "default_google_model": "gemini-9-ultra"})");
    ModelDiscovery::refresh_models();
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(), BUILT_IN);
}

// ---- Refresh: cloud listing -------------------------------------------------------------

TEST_F(ModelDiscoveryTest, CloudListingOverPagesFiltersAndHides) {
    // Eleven ids, of which five remain: two embedding models, three ids ending in "-001" and the
    // repeated "gemini-2.5-pro" drop out.
    vertex.set_models({"gemini-2.5-pro", "text-embedding-005", "gemini-2.5-flash", "imagen-3.0-generate-002",
                       "gemini-2.0-flash-001", "claude-opus-4", "gemini-2.5-pro", "multimodalembedding",
                       "text-bison-001", "veo-3.0-generate-001", "gemini-2.5-flash-lite"});
    // Smaller than the page size of 100 that the client asks for, so eleven ids take four pages of
    // 3, 3, 3 and 2, and the client has to follow the page tokens.
    vertex.set_model_page_size(3);
    ollama.set_models({"llama3"});

    ModelDiscovery::refresh_models(credentials);

    const auto requests = vertex.http().requests_to("GET", "/v1beta1/publishers/google/models");
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].has_param("pageToken"));
    EXPECT_EQ(requests[1].param("pageToken"), "3");
    EXPECT_EQ(requests[0].param("pageSize"), "100");

    // The default cloud model first, then listing order; the duplicate, the "-001"
    // ids and the embedding models are left out.
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(),
              (Names{"gemini-2.5-flash", "gemini-2.5-pro", "imagen-3.0-generate-002", "claude-opus-4",
                     "gemini-2.5-flash-lite", "Local: llama3"}));
    // Models from the cloud listing that are not Gemini ones are hidden automatically, though they
    // stay in the full list.
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(),
              (std::set<std::string>{"imagen-3.0-generate-002", "claude-opus-4"}));
    EXPECT_EQ(config::MODEL_OPTIONS.get(),
              (Names{"gemini-2.5-flash", "gemini-2.5-pro", "gemini-2.5-flash-lite", "Local: llama3"}));
    json saved = saved_visibility();
    // In alphabetical order and not in listing order, because the hidden ids are kept in a
    // std::set.
    EXPECT_EQ(saved["hidden"], json::array({"claude-opus-4", "imagen-3.0-generate-002"}));
    EXPECT_EQ(log.lines(),
              (Names{"[Discovery] Loaded 5 Google/Vertex models for region us-central1 (Gemini visible: 3).",
                     "[Discovery] Found 1 local models via Ollama."}));
}

TEST_F(ModelDiscoveryTest, ShownNonGeminiModelIsHiddenAgainByNextListing) {
    vertex.set_models({"gemini-2.5-flash", "claude-opus-4"});
    ModelDiscovery::refresh_models(credentials);
    ASSERT_TRUE(config::HIDDEN_MODEL_IDS.get().contains("claude-opus-4"));

    // The user shows it in the model list dialog.
    config::HIDDEN_MODEL_IDS.update([](auto& hidden) { hidden.erase("claude-opus-4"); });
    // The change goes to disk as well as to memory, because a refresh reads the visibility file
    // again; applying it then rebuilds the visible list.
    ASSERT_TRUE(config::save_model_visibility());
    config::apply_model_visibility();
    ASSERT_EQ(config::MODEL_OPTIONS.get(), (Names{"gemini-2.5-flash", "claude-opus-4"}));

    // Neither memory nor file hides the model now, so its disappearance comes from the listing
    // itself: the automatic hiding overrides the user's choice at each successful cloud refresh.
    ModelDiscovery::refresh_models(credentials);
    EXPECT_EQ(config::MODEL_OPTIONS.get(), Names{"gemini-2.5-flash"});
    EXPECT_EQ(saved_visibility()["hidden"], json::array({"claude-opus-4"}));
}

TEST_F(ModelDiscoveryTest, EverythingHiddenKeepsCurrentModel) {
    // The "-001" id is filtered out, so two models remain, and neither is a Gemini one.
    vertex.set_models({"claude-opus-4", "imagen-4.0-generate-001", "imagen-4.0-ultra"});
    server_down();
    config::CURRENT_GENERATIVE_MODEL.set("gemini-2.5-pro");

    ModelDiscovery::refresh_models(credentials);

    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(), (Names{"claude-opus-4", "imagen-4.0-ultra"}));
    EXPECT_TRUE(config::MODEL_OPTIONS.get().empty());
    // With an empty visible list there is no first entry to switch to, so the earlier choice is
    // left alone.
    EXPECT_EQ(config::CURRENT_GENERATIVE_MODEL.get(), "gemini-2.5-pro");
    // Without Gemini ids the count names the built-in list; with credentials no local line.
    EXPECT_EQ(log.lines(),
              Names{"[Discovery] Loaded 2 Google/Vertex models for region us-central1 (Gemini visible: 4)."});
}

TEST_F(ModelDiscoveryTest, UnusableCloudListingFallsBackWithoutTouchingHiddenSet) {
    write_visibility(R"({"hidden": ["gemini-2.5-pro"]})");
    server_down();
    // Each case spoils the cloud listing in another way. The lines are the expected beginnings of
    // log messages, in order.
    struct Case {
        const char* label;
        std::function<void()> arrange;
        std::vector<const char*> lines;
    };
    // The changes are not undone between cases, so the order counts: clearing the project has to
    // come last, as the first two cases need it to reach the server.
    const Case cases[] = {
        {"http error",
         [&] { vertex.fail_next(403, "PERMISSION_DENIED", "Vertex AI API has not been used in project"); },
         {"[Discovery] Vertex list models failed: 403 PERMISSION_DENIED. ",
          "[Discovery] Using default Google model list (Vertex list unavailable)."}},
        {"only filtered ids",
         [&] {
             vertex.set_models({"text-embedding-005", "gemini-1.0-pro-001"});
         },
         {"[Discovery] Using default Google model list (Vertex list unavailable)."}},
        {"no project",
         [&] { config::GCP_PROJECT_ID.set(""); },
         {"[Discovery] Using default Google model list (no Vertex credentials/region)."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Drops the lines of the previous case, so the count below covers this refresh only.
        log.clear();
        c.arrange();

        ModelDiscovery::refresh_models(credentials);

        EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(), BUILT_IN);
        EXPECT_EQ(config::MODEL_OPTIONS.get(),
                  (Names{"gemini-2.5-flash", "gemini-2.0-flash", "gemini-1.5-pro"}));
        // The set still holds just the id from the file: falling back to the built-in names
        // neither adds to it nor empties it.
        EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), std::set<std::string>{"gemini-2.5-pro"});
        Names lines = log.lines();
        ASSERT_EQ(lines.size(), c.lines.size());
        // rfind with position 0 matches only at the start of the line, so whatever text follows
        // the expected beginning is not compared.
        for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.lines[i], 0), 0u) << lines[i];
    }
    EXPECT_EQ(vertex.http().request_count(), 2u);  // the project-less case never asks
}

TEST_F(ModelDiscoveryTest, NoLocalModelLineOnlyWhenOffline) {
    // The server is reachable but has no models, so the two refreshes differ only in whether
    // credentials are given.
    ollama.set_tags(json::array());
    ModelDiscovery::refresh_models(credentials);
    EXPECT_FALSE(log.contains("local models"));
    ModelDiscovery::refresh_models();
    EXPECT_TRUE(log.contains("[Discovery] No local models found (Ollama offline or empty)."));
}

TEST_F(ModelDiscoveryTest, VertexModelsNeedProjectRegionAndCredentials) {
    // Each call lacks one of the three requirements and has to give up before any request is sent,
    // which the count of 0 below confirms.
    EXPECT_EQ(ModelDiscovery::get_vertex_models("", "us-central1", credentials), std::nullopt);
    EXPECT_EQ(ModelDiscovery::get_vertex_models("p", "", credentials), std::nullopt);
    EXPECT_EQ(ModelDiscovery::get_vertex_models("p", "us-central1", nullptr), std::nullopt);
    EXPECT_EQ(vertex.http().request_count(), 0u);

    vertex.set_models({"gemini-2.5-flash", "imagen-3.0-generate-002"});
    auto listed = ModelDiscovery::get_vertex_models("p", "us-central1", credentials);
    // A fatal check, because the result is dereferenced next.
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->all, (Names{"gemini-2.5-flash", "imagen-3.0-generate-002"}));
    EXPECT_EQ(listed->gemini, Names{"gemini-2.5-flash"});

    // A token the service refuses is a failure, and the token is not printed.
    auto wrong = std::make_shared<orvex::genai::FixedTokenSource>("secret-wrong-token");
    EXPECT_EQ(ModelDiscovery::get_vertex_models("p", "us-central1", wrong), std::nullopt);
    EXPECT_TRUE(log.contains("[Discovery] Vertex list models failed: 401"));
    EXPECT_FALSE(log.contains("secret-wrong-token"));
}

// ---- Locking and the update hook ------------------------------------------------------------

TEST_F(ModelDiscoveryTest, CatalogueLockIsFreeDuringBothRequests) {
    // The fakes answer on their own threads: a lock held by the refresh would make try_lock fail.
    auto lock_is_free = [] {
        // A successful try_lock is undone at once, so the check itself does not hold up the
        // refresh.
        if (!config::catalogue_mutex().try_lock()) return false;
        config::catalogue_mutex().unlock();
        return true;
    };
    // Each handler adds 1 when it finds the lock free, so 2 means it was free during both the
    // local and the cloud request. Holding it there would block readers of the catalogue for as
    // long as a server takes to answer.
    std::atomic<int> free_during{0};
    ollama.http().route("GET", "/api/tags", [&](const fakes::RecordedRequest&) {
        free_during += lock_is_free();
        return fakes::Reply::json({{"models", json::array({tag("m", "7B", 1)})}});
    });
    vertex.http().route("GET", "/v1beta1/publishers/google/models", [&](const fakes::RecordedRequest&) {
        free_during += lock_is_free();
        return fakes::Reply::json(
            {{"publisherModels", json::array({{{"name", "publishers/google/models/gemini-x"}}})}});
    });

    ModelDiscovery::refresh_models(credentials);

    EXPECT_EQ(free_during.load(), 2);
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get(), (Names{"gemini-x", "Local: m"}));
}

TEST_F(ModelDiscoveryTest, OverlappingRefreshesLeaveAConsistentCatalogue) {
    ollama.set_tags(json::array({tag("a", "7B", 1), tag("b", "3B", 1)}));
    vertex.set_models({"gemini-2.5-flash", "claude-opus-4"});
    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::thread reader([&] {
        while (!done) {
            // The three values are read under one lock so that they belong to the same state;
            // locking for each read separately could mix two refreshes and report a false
            // mismatch.
            std::lock_guard lock(config::catalogue_mutex());
            Names all = config::ALL_MODEL_OPTIONS.get();
            Names visible = config::MODEL_OPTIONS.get();
            auto hidden = config::HIDDEN_MODEL_IDS.get();
            Names expected;
            // The rule being checked: the visible list equals the full list less the hidden ids,
            // in the same order.
            for (const auto& name : all)
                if (!hidden.contains(name)) expected.push_back(name);
            if (visible != expected) ++torn;
        }
    });
    std::vector<std::thread> refreshers;
    // Threads 1 and 3 pass credentials while 0 and 2 do not, so the catalogue moves between the
    // cloud listing and the built-in names, and a half-finished update would show.
    for (int i = 0; i < 4; ++i)
        refreshers.emplace_back([&, i] { ModelDiscovery::refresh_models(i % 2 ? credentials : nullptr); });
    for (auto& t : refreshers) t.join();
    // Set only after the refreshers have finished, so the reader keeps checking throughout; it is
    // joined before its count is read.
    done = true;
    reader.join();

    EXPECT_EQ(torn.load(), 0);
    // The outcome does not depend on which refresh ends last, since both kinds see the same local
    // models and 7B beats 3B.
    EXPECT_EQ(config::DEFAULT_LOCAL_MODEL.get(), "Local: a");
}

TEST_F(ModelDiscoveryTest, DiscoverModelsRefreshesThenPropagates) {
    server_down();
    vertex.set_models({"gemini-3-pro"});
    Names seen_by_hook;
    int calls = 0;
    model_discovery::set_propagate_model_update([&] {
        ++calls;
        // Copies the visible list at the moment of the call, which shows that the hook runs after
        // the catalogue has been updated and not before.
        seen_by_hook = config::MODEL_OPTIONS.get();
    });

    model_discovery::discover_models(credentials);

    EXPECT_EQ(calls, 1);
    // Only the cloud model: the local server is down, and a usable listing replaces the built-in
    // names instead of adding to them.
    EXPECT_EQ(seen_by_hook, Names{"gemini-3-pro"});

    // Without a hook, and with a hook that throws, discovery still completes.
    model_discovery::set_propagate_model_update(nullptr);
    model_discovery::discover_models(nullptr);
    model_discovery::set_propagate_model_update([] { throw std::runtime_error("window gone"); });
    model_discovery::discover_models(nullptr);
    // Without credentials the refresh returns to the built-in names, and that result stands
    // although the hook threw; the exception's text goes to the log.
    EXPECT_EQ(config::MODEL_OPTIONS.get(), BUILT_IN);
    EXPECT_TRUE(log.contains("window gone"));
}

}  // namespace
