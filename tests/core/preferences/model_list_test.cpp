/*
 * Drives core::ModelListModel over a small catalogue of four cloud and two local models kept in
 * the global config. Toggling a model or choosing a default changes that config, writes
 * model_visibility.json into the temporary data folder and runs the callback given to the
 * constructor. A call that changes nothing returns false, writes nothing and does not call back.
 * The tests hold return values, config, file and callback count against one another.
 */
#include "core/preferences/model_list.h"

#include "core/settings/config.h"
#include "core/settings/model_visibility.h"
#include "fakes/test_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using core::ModelChoice;
using core::ModelListModel;
using testkit::read_json;
using Names = std::vector<std::string>;

class ModelListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config::reset_for_tests();
        ASSERT_TRUE(config::set_data_dir(root.path().string()));
        // The catalogue and the hidden set are in place before apply_model_visibility, so the
        // visible options match them: five of the six models, as gemini-2.5-pro starts hidden.
        config::ALL_MODEL_OPTIONS.set({"gemini-2.5-flash", "gemini-2.5-pro", "imagen-3", "gemini-code-assist",
                                       "Local: llama3", "Local: phi3"});
        config::HIDDEN_MODEL_IDS.set({"gemini-2.5-pro"});
        config::apply_model_visibility();
    }
    void TearDown() override { config::reset_for_tests(); }

    fs::path visibility_file() const { return root.path() / "model_visibility.json"; }

    testkit::TempDir root{"velmora_model_list_"};
    // Raised by the callback of the tests that pass one, so it counts notifications and not calls
    // made on the model.
    int changes = 0;
};

TEST_F(ModelListTest, TreeGroupsCloudModelsByTypeAndAlwaysHasLocal) {
    // The tree lists hidden models as well: gemini-2.5-pro has its row although it starts hidden,
    // which is what lets it be toggled back.
    const ModelListModel model;
    const std::vector<core::ModelTreeTop> expected = {
        {"Google",
         {{"Text", {"gemini-2.5-flash", "gemini-2.5-pro"}},
          {"Image", {"imagen-3"}},
          {"Multi", {"gemini-code-assist"}}}},
        {"Local", {{"Text", {"Local: llama3", "Local: phi3"}}}},
    };
    EXPECT_EQ(model.tree(), expected);

    // Types without a model drop out, so Google is left with Text alone, while Local stays as a
    // top row with no groups.
    config::ALL_MODEL_OPTIONS.set({"gemini-2.5-flash"});
    const ModelListModel cloud_only;
    EXPECT_EQ(cloud_only.tree(),
              (std::vector<core::ModelTreeTop>{{"Google", {{"Text", {"gemini-2.5-flash"}}}}, {"Local", {}}}));
}

// A hidden model comes back in its catalogue place and goes again; group rows
// and names outside the tree change nothing.
TEST_F(ModelListTest, ToggleShowsAndHidesAndSavesAtOnce) {
    ModelListModel model([this] { ++changes; });
    EXPECT_FALSE(model.is_visible("gemini-2.5-pro"));
    ASSERT_TRUE(model.toggle("gemini-2.5-pro"));
    EXPECT_TRUE(model.is_visible("gemini-2.5-pro"));
    EXPECT_EQ(config::MODEL_OPTIONS.get(), (Names{"gemini-2.5-flash", "gemini-2.5-pro", "imagen-3",
                                                  "gemini-code-assist", "Local: llama3", "Local: phi3"}));
    EXPECT_EQ(read_json(visibility_file())["hidden"], support::json::array());
    EXPECT_EQ(changes, 1);

    // The same call undoes the first one, in the config and in the file, and each toggle adds one
    // to the count.
    ASSERT_TRUE(model.toggle("gemini-2.5-pro"));
    EXPECT_FALSE(model.is_visible("gemini-2.5-pro"));
    EXPECT_EQ(read_json(visibility_file())["hidden"], support::json::array({"gemini-2.5-pro"}));
    EXPECT_EQ(changes, 2);

    for (const char* row : {"Google", "Image", "Local", "Text", "gemini-new"}) {
        SCOPED_TRACE(row);
        EXPECT_FALSE(model.toggle(row));
    }
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(config::HIDDEN_MODEL_IDS.get(), std::set<std::string>{"gemini-2.5-pro"});
}

TEST_F(ModelListTest, DropDownsShowWhatTheDialogDescribes) {
    config::DEFAULT_GOOGLE_MODEL.set("gemini-2.5-pro");  // hidden: the first visible cloud model shows
    config::DEFAULT_LOCAL_MODEL.set("Local: phi3");
    const ModelListModel model;
    // The lists hold visible models alone, so the hidden default is missing from the values as
    // well as from the shown entry.
    EXPECT_EQ(model.google_choice(),
              (ModelChoice{{"gemini-2.5-flash", "imagen-3", "gemini-code-assist"}, "gemini-2.5-flash"}));
    EXPECT_EQ(model.local_choice(), (ModelChoice{{"Local: llama3", "Local: phi3"}, "Local: phi3"}));
    // No prompt-improvement model: the shown cloud default.
    EXPECT_EQ(model.auto_improve_choice().shown, "gemini-2.5-flash");
    // Cloud and local together: three visible cloud models and two local ones.
    EXPECT_EQ(model.auto_improve_choice().values.size(), 5u);
    config::DEFAULT_AUTO_IMPROVE_MODEL.set("Local: llama3");
    EXPECT_EQ(model.auto_improve_choice().shown, "Local: llama3");
    // A hidden choice is treated like a missing one and falls back to what the cloud drop-down
    // shows.
    config::DEFAULT_AUTO_IMPROVE_MODEL.set("gemini-2.5-pro");
    EXPECT_EQ(model.auto_improve_choice().shown, "gemini-2.5-flash");

    // Nothing visible of a kind.
    config::HIDDEN_MODEL_IDS.set({"gemini-2.5-flash", "gemini-2.5-pro", "imagen-3", "gemini-code-assist",
                                  "Local: llama3", "Local: phi3"});
    // With all six hidden, the cloud list still offers gemini-2.5-flash, though it is hidden and
    // not the stored default. The local list has a placeholder text instead, which is no model
    // name and is refused when chosen.
    EXPECT_EQ(model.google_choice(), (ModelChoice{{"gemini-2.5-flash"}, "gemini-2.5-flash"}));
    EXPECT_EQ(model.local_choice(), (ModelChoice{{"(no local models)"}, "(no local models)"}));
    config::DEFAULT_AUTO_IMPROVE_MODEL.set("");
    EXPECT_EQ(model.auto_improve_choice(), (ModelChoice{{"gemini-2.5-flash"}, "gemini-2.5-flash"}));
}

TEST_F(ModelListTest, ChoosingDefaultsReordersAndWritesOnlyOnAChange) {
    ModelListModel model([this] { ++changes; });
    // The chosen model moves to the front of both the catalogue and the visible options.
    ASSERT_TRUE(model.choose_google("imagen-3"));
    EXPECT_EQ(config::ALL_MODEL_OPTIONS.get().front(), "imagen-3");
    EXPECT_EQ(config::MODEL_OPTIONS.get().front(), "imagen-3");
    EXPECT_EQ(read_json(visibility_file())["default_google_model"], "imagen-3");
    EXPECT_EQ(changes, 1);

    ASSERT_TRUE(model.choose_local("Local: phi3"));
    const Names all = config::ALL_MODEL_OPTIONS.get();
    // Local models come after the cloud ones, so a chosen local model moves to the head of the
    // local part, here the second last place, and not to the front of the whole list.
    EXPECT_EQ(Names(all.end() - 2, all.end()), (Names{"Local: phi3", "Local: llama3"}));
    ASSERT_TRUE(model.choose_auto_improve("Local: llama3"));
    EXPECT_EQ(config::DEFAULT_AUTO_IMPROVE_MODEL.get(), "Local: llama3");
    EXPECT_EQ(changes, 3);
    // The tree keeps its order; the catalogue's is what changed.
    EXPECT_EQ(model.tree()[0].groups[0].models, (Names{"gemini-2.5-flash", "gemini-2.5-pro"}));

    // Picks that change nothing neither write nor call back.
    fs::remove(visibility_file());
    EXPECT_FALSE(model.choose_google("imagen-3"));
    EXPECT_FALSE(model.choose_google(""));
    EXPECT_FALSE(model.choose_google("(no local models)"));
    EXPECT_FALSE(model.choose_local("(no local models)"));
    EXPECT_FALSE(model.choose_local("Local: phi3"));
    EXPECT_FALSE(model.choose_auto_improve(""));
    EXPECT_FALSE(model.choose_auto_improve("Local: llama3"));
    EXPECT_FALSE(fs::exists(visibility_file()));
    EXPECT_EQ(changes, 3);
}

// Both numbers grow from 10 and 22 at scale 1.0 and lose their fraction: 1.75 gives 17.5 and 38.5,
// cut to 17 and 38. Zero and negative scales give no result.
TEST(ModelTreeScale, FontAndRowHeightAreCutToWholeNumbers) {
    EXPECT_EQ(core::model_tree_scale(1.5), (core::TreeScale{15, 33}));
    EXPECT_EQ(core::model_tree_scale(1.0), (core::TreeScale{10, 22}));
    EXPECT_EQ(core::model_tree_scale(1.75), (core::TreeScale{17, 38}));
    EXPECT_EQ(core::model_tree_scale(0.0), std::nullopt);
    EXPECT_EQ(core::model_tree_scale(-1.0), std::nullopt);
}

}  // namespace
