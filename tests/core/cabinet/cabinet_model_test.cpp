/*
 * Checks the cabinet's folder view, where a flat store of keys such as "A > B > c" is shown and
 * edited as a tree. The model reads and changes the FileCabinet it was given: build_tree derives
 * cards from the keys, while moves and deletes rewrite keys and report old and new names through
 * on_keys_renamed. The last tests carry such a rename map on to the canvas, where node titles,
 * prompts and settings refer to entries by key. Expansion, selection and the range anchor live in
 * the model, so the order of calls within a test matters.
 */
#include "core/cabinet/cabinet_model.h"
#include "core/network/entity_digest.h"
#include "core/writer/live_writer.h"

#include "core/workspace/graph_model.h"
#include "core/workspace/node_data.h"
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using core::CabinetModel;
using core::FolderDelete;
using core::RenameMap;
using support::json;

const std::string DOC = "<SourceFile>some words here</SourceFile>";
const std::string TABLE = "<SourceTable>a|b\n1|2</SourceTable>";

std::string folder(const std::string& name) {
    return core::folder_entry_content(name);
}

// Joins a cabinet with a model and collects what the model reports: rename maps in notices and
// printed messages in lines.
class CabinetModelTest : public ::testing::Test {
  protected:
    CabinetModelTest() : model(cabinet) {
        model.on_keys_renamed = [this](const RenameMap& renamed) { notices.push_back(renamed); };
        model.print = [this](const std::string& line) { lines.push_back(line); };
    }

    void fill(const std::vector<std::pair<std::string, std::string>>& entries) {
        for (const auto& [key, content] : entries) cabinet.set(key, content);
    }
    // Sorts by byte value, so upper case comes before lower case and the expected lists do not
    // depend on the cabinet's own order.
    std::vector<std::string> sorted_keys() const {
        auto keys = cabinet.keys();
        std::sort(keys.begin(), keys.end());
        return keys;
    }
    // key:depth of every drawn card, in drawing order.
    std::vector<std::string> drawn() const {
        std::vector<std::string> out;
        for (const auto& card : model.build_tree().cards)
            out.push_back(card.key + ":" + std::to_string(card.depth));
        return out;
    }
    // Finds the card of a key among the drawn ones, so an entry below a collapsed parent gives
    // nullptr. The pointer leads into the tree member, which the next call replaces; use a card
    // before asking for another.
    const core::CabinetCard* card(const std::string& key) {
        tree = model.build_tree();
        for (const auto& c : tree.cards) {
            if (c.key == key) return &c;
        }
        return nullptr;
    }

    // The cabinet is declared before the model because the model is constructed from it and keeps
    // working on it.
    orvex::FileCabinet cabinet;
    CabinetModel model;
    core::CabinetTree tree;
    std::vector<RenameMap> notices;
    std::vector<std::string> lines;
};

// ---- the tree ------------------------------------------------------------------------

TEST_F(CabinetModelTest, RootsSortedWithImpliedFolders) {
    // No entry is named "A"; the folder exists only because "A > x" does. Its child is not drawn,
    // since folders start collapsed, but it is counted in the folder's stats.
    fill({{"B", DOC}, {"a", DOC}, {"A > x", DOC}});
    EXPECT_EQ(drawn(), (std::vector<std::string>{"A:0", "B:0", "a:0"}));
    const auto* a = card("A");
    ASSERT_NE(a, nullptr);
    EXPECT_FALSE(a->entry);
    EXPECT_TRUE(a->folder);
    EXPECT_TRUE(a->has_children);
    EXPECT_EQ(a->icon, core::FOLDER_ICON);
    EXPECT_EQ(a->stats, "1 datasource");
    EXPECT_EQ(model.build_tree().total, 3u);
}

TEST_F(CabinetModelTest, ImpliedFoldersAtEveryMissingLevel) {
    fill({{"A > B > C", DOC}, {"A > B > D > e", DOC}});
    // Every level has to be expanded by itself: a card is drawn only when all its parents are
    // open.
    model.expand("A");
    model.expand("A > B");
    model.expand("A > B > D");
    EXPECT_EQ(drawn(),
              (std::vector<std::string>{"A:0", "A > B:1", "A > B > C:2", "A > B > D:2", "A > B > D > e:3"}));
    EXPECT_FALSE(card("A > B")->entry);
    EXPECT_EQ(card("A")->stats, "2 datasources");
    EXPECT_EQ(card("A > B > D")->stats, "1 datasource");
}

TEST_F(CabinetModelTest, NestedFolderEntriesDrawEachKeyOnce) {
    // "G > F > X" is a document that also has a child, so it counts as a datasource as well as
    // "s1", which makes two.
    fill({{"G", folder("G")}, {"G > F", folder("G > F")}, {"G > F > X", DOC}, {"G > F > X > s1", DOC}});
    for (const char* key : {"G", "G > F", "G > F > X"}) model.expand(key);
    EXPECT_EQ(drawn(), (std::vector<std::string>{"G:0", "G > F:1", "G > F > X:2", "G > F > X > s1:3"}));
    EXPECT_EQ(card("G")->stats, "2 datasources") << "folder entries are not counted";
    // Collapsing "G > F" also hides "s1", although "X" itself was never collapsed.
    model.toggle_expanded("G > F");
    EXPECT_EQ(drawn(), (std::vector<std::string>{"G:0", "G > F:1"}));
}

TEST_F(CabinetModelTest, CardsTakeIconsAndButtonsFromTheEntry) {
    fill({{"Doc", DOC},
          {"Doc > Intro", DOC},
          {"Grid", TABLE},
          {"Mail", "<Source>From: a</Source>"},
          {"Pdf", "<SourceDoc name='x'><Body>t</Body></SourceDoc>\n<SourcePath>C:/x/Report.PDF</SourcePath>"},
          {"Drive",
           "<SourceDoc "
           "name='x'><Body>t</Body></SourceDoc>\n<SourcePath>gdrive://1:application/pdf</SourcePath>"},
          {"Body", "<Body>\ntext\n</Body>"}});
    const auto* doc = card("Doc");
    EXPECT_TRUE(doc->entry);
    EXPECT_FALSE(doc->folder) << "a document with children stays a data entry";
    EXPECT_TRUE(doc->has_children);
    EXPECT_FALSE(model._is_folder("Doc"));
    // What a card shows comes from the entry's content, not its key. The two PDF sources are
    // recognised by the path's ending, whatever its case, or by the type inside the Drive path,
    // and neither offers the live writer.
    EXPECT_EQ(card("Grid")->icon, core::TABLE_ICON);
    EXPECT_EQ(card("Grid")->facts.meta.type, "Table");
    EXPECT_FALSE(card("Pdf")->facts.live_writer);
    EXPECT_TRUE(card("Pdf")->facts.meta.has_source);
    EXPECT_FALSE(card("Drive")->facts.live_writer);
    EXPECT_TRUE(card("Body")->facts.live_writer);
    EXPECT_TRUE(card("Doc")->facts.live_writer);
}

// The card offers "✏️ Live" for exactly the entries the writer's picker lists,
// and counts the words of a document of plain text (an entity digest).
TEST_F(CabinetModelTest, TheLiveButtonAgreesWithTheWritersPicker) {
    const std::string digest =
        core::digest_entry("Graph", "# Entity graph (POOPE)\n\n## Entities\n- Alice (People)");
    fill(
        {{"Digest", digest},
         {"Doc", DOC},
         {"Grid", TABLE},
         {"Mail", "<Source>From: a\nDate: b</Source>"},
         {"Plain", "some words"},
         {"Pdf", "<SourceDoc name='x'><Body>t</Body></SourceDoc>\n<SourcePath>C:/x/Report.PDF</SourcePath>"},
         {"Linked text", "<SourceDoc name='x'>\nplain text\n</SourceDoc>\n<SourcePath>/d/x.txt</SourcePath>"},
         {"F", folder("F")}});
    // Compares the two decisions entry by entry, so a change to either the card or the picker that
    // leaves the other behind fails here. All keys are top-level, which is why each one has a card
    // without expanding anything.
    for (const std::string& key : cabinet.keys()) {
        const auto* shown = card(key);
        ASSERT_NE(shown, nullptr) << key;
        EXPECT_EQ(shown->facts.live_writer, core::writer::picker_eligible(*cabinet.get(key))) << key;
    }
    EXPECT_TRUE(card("Digest")->facts.live_writer);
    // Words are split at blanks, so the marks "#", "##" and "-" count too: four in the heading
    // line, two in the next and three in the list line give 9.
    EXPECT_EQ(card("Digest")->stats, "9 Words");
    EXPECT_EQ(card("Linked text")->stats, "2 Words");
}

TEST_F(CabinetModelTest, CardsFollowChangedEntries) {
    fill({{"x", DOC}});
    EXPECT_EQ(card("x")->icon, core::DOCUMENT_ICON);
    // The same key gets new content after its card was already built once, so facts remembered per
    // key alone would show the old icon.
    cabinet.set("x", TABLE);
    EXPECT_EQ(card("x")->icon, core::TABLE_ICON) << "a stale memo of the entry";
}

// ---- selection ------------------------------------------------------------------------

TEST_F(CabinetModelTest, RangeSelectionAddsAndNeverRemoves) {
    const std::vector<std::string> visible = {"a", "b", "c", "d", "e"};
    model.select_range("c", visible);  // no anchor: a toggle
    EXPECT_EQ(model.selection(), (std::set<std::string>{"c"}));
    model.toggle("e");
    model.toggle("e");  // off again, still the anchor
    // The anchor is "e" although it is no longer selected, so the range runs upwards from "e" to
    // "b". It adds b, c, d and e, keeps "c" from before, and leaves the anchor in place.
    model.select_range("b", visible);
    EXPECT_EQ(model.selection(), (std::set<std::string>{"b", "c", "d", "e"}));
    EXPECT_EQ(model.anchor(), "e");
    // A key outside the visible list has no range to span, so just that key is selected.
    model.select_range("missing", visible);
    EXPECT_TRUE(model.is_selected("missing"));
}

// ---- moves ------------------------------------------------------------------------------

TEST_F(CabinetModelTest, MovesReplaceTheParentPath) {
    // A move drops the old parent path and keeps the last part: "A > B > c" into "F" becomes "F >
    // c", and "A > B > c > d" follows as "F > c > d". An item that already lies in the folder maps
    // to its own key and gets no number, but it still counts as done and is still reported.
    struct Case {
        std::vector<std::string> keys;
        std::string key;
        std::string folder;
        RenameMap expected;
    };
    const Case cases[] = {
        {{"Report", "Report > Intro", "Work"},
         "Report",
         "Work",
         {{"Report", "Work > Report"}, {"Report > Intro", "Work > Report > Intro"}}},
        {{"Report", "Report > Intro", "Work"},
         "Report > Intro",
         "Work",
         {{"Report > Intro", "Work > Intro"}}},
        {{"A > B > c", "A > B > c > d", "F"},
         "A > B > c",
         "F",
         {{"A > B > c", "F > c"}, {"A > B > c > d", "F > c > d"}}},
        {{"X", "G > H"}, "X", "G > H", {{"X", "G > H > X"}}},
        {{"F > X", "F"}, "F > X", "F", {{"F > X", "F > X"}}},
        // An implied folder moves with everything below it.
        {{"I > a", "I > b", "F"}, "I", "F", {{"I > a", "F > I > a"}, {"I > b", "F > I > b"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " into " + c.folder);
        cabinet.clear();
        notices.clear();
        for (const auto& key : c.keys)
            cabinet.set(key, key == "F" || key == "Work" ? folder(key) : "<Body>" + key + "</Body>");
        const auto out = model._move_item_to_folder_internal(c.key, c.folder);
        EXPECT_TRUE(out.done);
        EXPECT_EQ(out.renamed, c.expected);
        // Each body holds the entry's old key, so this shows that the right content arrived under
        // each new key, not only that the key exists.
        for (const auto& [old_key, new_key] : c.expected) {
            EXPECT_EQ(cabinet.get(new_key), "<Body>" + old_key + "</Body>") << new_key;
        }
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0], c.expected);
    }
}

TEST_F(CabinetModelTest, MovesIntoThemselvesAreRefused) {
    fill({{"A", folder("A")}, {"A > B", folder("A > B")}, {"A > B > c", DOC}});
    // The first target is the folder itself and the second lies below it; either would make the
    // folder its own ancestor.
    for (const char* target : {"A", "A > B"}) {
        SCOPED_TRACE(target);
        const auto out = model._move_item_to_folder_internal("A", target);
        EXPECT_FALSE(out.done);
        EXPECT_FALSE(out.error.empty());
        const auto organized = model.organize_into_folder("A", std::string(target) + " > New");
        EXPECT_FALSE(organized.done);
        EXPECT_FALSE(organized.error.empty());
    }
    // The refused organize calls also left no "New" folder behind, so the check comes before the
    // container is created.
    EXPECT_EQ(sorted_keys(), (std::vector<std::string>{"A", "A > B", "A > B > c"}));
    EXPECT_TRUE(notices.empty());
    // Dragging a folder onto its own child does nothing either.
    EXPECT_FALSE(model.drag_move("A", "A > B"));
    EXPECT_EQ(sorted_keys(), (std::vector<std::string>{"A", "A > B", "A > B > c"}));
}

TEST_F(CabinetModelTest, MoveOntoATakenKeyKeepsBothEntries) {
    fill({{"Work", folder("Work")},
          {"Work > Report", "<Body>old</Body>"},
          {"Work > Report (2)", "<Body>older</Body>"},
          {"Work > Report > Intro", "<Body>old intro</Body>"},
          {"Report", "<Body>new</Body>"},
          {"Report > Intro", "<Body>new intro</Body>"}});
    // "Work > Report" and "Work > Report (2)" are taken, so the moved item becomes "(3)". Its
    // child follows under the numbered name and therefore does not collide with the "Intro"
    // already in "Work > Report".
    const auto out = model._move_item_to_folder_internal("Report", "Work");
    const RenameMap expected = {{"Report", "Work > Report (3)"},
                                {"Report > Intro", "Work > Report (3) > Intro"}};
    EXPECT_EQ(out.renamed, expected);
    EXPECT_EQ(cabinet.get("Work > Report"), "<Body>old</Body>");
    EXPECT_EQ(cabinet.get("Work > Report (2)"), "<Body>older</Body>");
    EXPECT_EQ(cabinet.get("Work > Report > Intro"), "<Body>old intro</Body>");
    EXPECT_EQ(cabinet.get("Work > Report (3)"), "<Body>new</Body>");
    EXPECT_EQ(cabinet.get("Work > Report (3) > Intro"), "<Body>new intro</Body>");
    EXPECT_EQ(cabinet.size(), 6u);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("Work > Report (3)"), std::string::npos);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], expected);
}

TEST_F(CabinetModelTest, AMoveIsOneChangeOfTheCabinet) {
    fill({{"Report", DOC}, {"Report > Intro", DOC}, {"Report > End", DOC}});
    std::vector<std::vector<std::string>> changes;
    auto watch = cabinet.changed.connect([&](const std::vector<std::string>& keys) {
        changes.push_back(keys);
        // Three entries plus the new "Work" folder make four. Old and new keys present together,
        // or a folder not yet written, would give another size.
        EXPECT_EQ(cabinet.size(), 4u) << "a reader saw the move half-way";
    });
    model.organize_into_folder("Report", "Work");
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].size(), 7u) << "the folder, three old and three new keys";
}

TEST_F(CabinetModelTest, OrganizeFolderCreatesOrReusesTheContainer) {
    fill({{"X", DOC}, {"Paper", DOC}, {"Y", DOC}});
    // A name of blanks only is empty after trimming and is refused with this error.
    EXPECT_EQ(model.organize_into_folder("X", "   ").error, core::EMPTY_FOLDER_NAME);
    model.organize_into_folder("X", " A > B ");
    // The blanks around the name are trimmed off, and the separator inside it makes a nested
    // folder.
    EXPECT_EQ(cabinet.get("A > B"), folder("A > B"));
    EXPECT_TRUE(cabinet.contains("A > B > X"));
    model.organize_into_folder("Y", "Paper");
    EXPECT_EQ(cabinet.get("Paper"), DOC) << "an existing document is the container, unchanged";
    EXPECT_TRUE(cabinet.contains("Paper > Y"));
}

TEST_F(CabinetModelTest, DragMovesTheSelectionOrThePressedCard) {
    fill({{"F", folder("F")}, {"a", DOC}, {"b", DOC}, {"c", DOC}, {"Doc", DOC}});
    EXPECT_FALSE(model.drag_move("a", "Doc")) << "a data entry is no drop target";
    model.toggle("a");
    model.toggle("b");
    // "c" is not part of the selection, so only "c" moves and a and b stay; the selection is
    // cleared all the same.
    EXPECT_TRUE(model.drag_move("c", "F"));
    EXPECT_EQ(sorted_keys(), (std::vector<std::string>{"Doc", "F", "F > c", "a", "b"}));
    EXPECT_TRUE(model.selection().empty());
    model.toggle("a");
    model.toggle("b");
    // This time the pressed card is selected, so the whole selection moves with it.
    EXPECT_TRUE(model.drag_move("a", "F"));
    EXPECT_EQ(sorted_keys(), (std::vector<std::string>{"Doc", "F", "F > a", "F > b", "F > c"}));
    EXPECT_EQ(notices.size(), 3u) << "one notice per moved item";
}

// ---- deletes -------------------------------------------------------------------------------

TEST_F(CabinetModelTest, DeleteChoices) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> entries;
        std::vector<std::string> selection;
        FolderDelete choice;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"implied folder, contents out",
         {{"F > a", DOC}, {"F > a > b", DOC}},
         {"F"},
         FolderDelete::FolderOnly,
         {"a", "a > b"}},
        {"nested folder entry, contents to the root",
         {{"G", folder("G")}, {"G > F", folder("G > F")}, {"G > F > a", DOC}},
         {"G > F"},
         FolderDelete::FolderOnly,
         {"G", "a"}},
        {"selected member survives",
         {{"F", folder("F")}, {"F > a", DOC}, {"x", DOC}},
         {"F", "F > a", "x"},
         FolderDelete::FolderOnly,
         {"a"}},
        {"both folders leave",
         {{"F", folder("F")}, {"F > G", folder("F > G")}, {"F > G > a", DOC}, {"F > b", DOC}},
         {"F", "F > G"},
         FolderDelete::FolderOnly,
         {"a", "b"}},
        {"taken keys are numbered",
         {{"F", folder("F")}, {"F > a", TABLE}, {"F > a > s", TABLE}, {"a", DOC}},
         {"F"},
         FolderDelete::FolderOnly,
         {"a", "a (2)", "a (2) > s"}},
        {"a deleted key is not given out",
         {{"F", folder("F")}, {"F > a", TABLE}, {"a", DOC}},
         {"F", "a"},
         FolderDelete::FolderOnly,
         {"a (2)"}},
        {"all contents",
         {{"F", folder("F")}, {"F > a", DOC}, {"F > a > b", DOC}, {"Fx", DOC}},
         {"F"},
         FolderDelete::FolderAndContents,
         {"Fx"}},
        {"implied, all contents",
         {{"F > a", DOC}, {"F > a > b", DOC}, {"y", DOC}},
         {"F", "y"},
         FolderDelete::FolderAndContents,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cabinet.clear();
        fill(c.entries);
        // Toggling selects only because the previous case ended with an empty selection; a
        // leftover key would be switched off here.
        for (const auto& key : c.selection) model.toggle(key);
        ASSERT_TRUE(model.selection_has_folder());
        model.delete_folders(c.choice);
        EXPECT_EQ(sorted_keys(), c.expected);
        EXPECT_TRUE(model.selection().empty());
        // Picks out the case with taken keys, the only one whose second expected key is "a (2)".
        // The size check comes first because some lists have fewer than two keys.
        if (c.expected.size() > 1 && c.expected[1] == "a (2)") {
            EXPECT_EQ(cabinet.get("a"), DOC) << "the entry that stayed keeps its key";
            EXPECT_EQ(cabinet.get("a (2)"), TABLE);
        }
    }
}

TEST_F(CabinetModelTest, PlainDeleteGoesToTheDeleteCallback) {
    fill({{"a", DOC}, {"b", DOC}, {"c", DOC}});
    std::vector<std::string> asked;
    model.delete_files = [&](const std::vector<std::string>& keys) {
        asked = keys;
        for (const auto& key : keys) cabinet.erase(key);
    };
    // Nothing is selected yet, so the count is 0.
    EXPECT_EQ(model.delete_selected(), 0u);
    model.toggle("a");
    model.toggle("c");
    EXPECT_FALSE(model.selection_has_folder());
    EXPECT_EQ(model.delete_selected(), 2u);
    EXPECT_EQ(asked, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(sorted_keys(), std::vector<std::string>{"b"});
    EXPECT_TRUE(model.selection().empty());
}

TEST_F(CabinetModelTest, DeleteFolderOnlyReportsTheRenames) {
    fill({{"F", folder("F")}, {"F > a", DOC}});
    model.toggle("F");
    model.delete_folders(FolderDelete::FolderOnly);
    // Only the entry that got a new key is in the map; the removed folder entry is not.
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], (RenameMap{{"F > a", "a"}}));
}

// ---- child entries and drops -------------------------------------------------------------------

TEST_F(CabinetModelTest, SubFilesBecomeCleanedChildKeys) {
    fill({{"Doc", DOC}, {"Doc > Intro", "old"}});
    // Names are cleaned so that they stay one level deep: in "Part 1 > Scope" each blank becomes
    // an underscore and ">" is dropped, giving "Part_1__Scope". An existing child is overwritten
    // and not numbered, and the parent is opened to show the result.
    model.add_sub_files("Doc",
                        {{"Part 1 > Scope", "<Body>s</Body>"}, {"Intro", "new"}, {"UPDATE_CONTENT", "u"}});
    EXPECT_EQ(cabinet.get("Doc > Part_1__Scope"), "<Body>s</Body>");
    EXPECT_EQ(cabinet.get("Doc > Intro"), "new");
    EXPECT_EQ(cabinet.get("Doc > UPDATE_CONTENT"), "u");
    EXPECT_TRUE(model.is_expanded("Doc"));
}

TEST(CabinetDrops, BufferKeepsDistinctPathsInFirstSeenOrder) {
    core::DropBuffer buffer;
    // The result tells whether paths came in, so an empty drop gives false.
    EXPECT_FALSE(buffer.add({}));
    EXPECT_TRUE(buffer.add({"/a", "/b"}));
    // Repeated paths keep their first position: "/b" and "/a" are already held and only "/c" is
    // appended.
    EXPECT_TRUE(buffer.add({"/b", "/c", "/a"}));
    EXPECT_EQ(buffer.take(), (std::vector<std::string>{"/a", "/b", "/c"}));
    EXPECT_TRUE(buffer.empty());
    // Braces hold a path with blanks together, and the double blank before "/y" produces no empty
    // path.
    EXPECT_EQ(core::split_drop_text("/x/a.txt {/x/with blank.pdf}  /y"),
              (std::vector<std::string>{"/x/a.txt", "/x/with blank.pdf", "/y"}));
}

// ---- renames over the canvas ------------------------------------------------------------------------

TEST(CabinetRenames, CanvasFollowsEveryKeyForm) {
    core::GraphModel graph;
    orvex::FileCabinet cabinet;
    // The cabinet already holds the new keys, as it does after a move; rename_canvas_keys is left
    // to bring the graph into line.
    cabinet.set("Work > Report", DOC);
    cabinet.set("Work > Report > Intro", DOC);
    graph.add_worker("Report", core::DATA_SOURCE_ICON, 0.0, 0.0, std::nullopt, 1,
                     core::NODE_TYPE_DATA_SOURCE);
    // One sample of each place that can hold a key: both prompt forms, the cached files, the
    // knowledge base and its backup, and the batch targets. "Other" and the node references are
    // not in the rename map and must come out unchanged.
    json data = {{"prompt", "{{FILE:Report}} {{RAG:FILE:Report > Intro}} {{NODE:1}} {{FILE:Other}}"},
                 {"cached_files", {"Report", "Node:1"}},
                 {"knowledge_base", {"Report > Intro", "Other"}},
                 {"knowledge_base_backup", {"Report"}},
                 {"batch_config",
                  {{"enabled", true},
                   {"target_source", "Report"},
                   {"combo_config", {{"a", {{"target", "Report > Intro"}}}, {"b", {{"target", "Other"}}}}}}}};
    graph.add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0, core::NodeData(data), 2);
    int redraws = 0;
    auto watch = graph.changed.connect([&](const core::GraphChange&) { ++redraws; });

    core::rename_canvas_keys(graph, cabinet,
                             {{"Report", "Work > Report"}, {"Report > Intro", "Work > Report > Intro"}});
    EXPECT_EQ(graph.node(1)->title(), "Work > Report");
    const json after = graph.node(2)->data().to_json();
    EXPECT_EQ(after["prompt"],
              "{{FILE:Work > Report}} {{RAG:FILE:Work > Report > Intro}} {{NODE:1}} {{FILE:Other}}");
    EXPECT_EQ(after["cached_files"], json({"Work > Report", "Node:1"}));
    EXPECT_EQ(after["knowledge_base"], json({"Work > Report > Intro", "Other"}));
    EXPECT_EQ(after["knowledge_base_backup"], json({"Work > Report"}));
    EXPECT_EQ(after["batch_config"]["target_source"], "Work > Report");
    EXPECT_EQ(after["batch_config"]["combo_config"]["a"]["target"], "Work > Report > Intro");
    EXPECT_EQ(after["batch_config"]["combo_config"]["b"]["target"], "Other");
    // {{FILE:Other}} names no entry: the re-check marks the worker.
    EXPECT_EQ(graph.node(2)->status(), core::NODE_STATUS_ERROR);
    EXPECT_GE(redraws, 1);
}

TEST(CabinetRenames, AModelMoveReachesTheCanvas) {
    core::GraphModel graph;
    orvex::FileCabinet cabinet;
    cabinet.set("Report", DOC);
    graph.add_worker("Report", core::DATA_SOURCE_ICON, 0.0, 0.0, std::nullopt, 1,
                     core::NODE_TYPE_DATA_SOURCE);
    graph.add_worker("W", core::DEFAULT_WORKER_ICON, 0.0, 0.0,
                     core::NodeData(json{{"prompt", "{{FILE:Report}}"}}), 2);
    CabinetModel model(cabinet);
    // Connects the two halves: the model reports its renames and the callback applies them to the
    // graph.
    model.on_keys_renamed = [&](const RenameMap& renamed) {
        core::rename_canvas_keys(graph, cabinet, renamed);
    };
    model.organize_into_folder("Report", "Work");
    EXPECT_EQ(graph.node(1)->title(), "Work > Report");
    EXPECT_EQ(graph.node(2)->data().prompt(), "{{FILE:Work > Report}}");
    // The cabinet must already hold "Work > Report" when the callback runs, or the re-check would
    // find no entry for the new reference and mark the worker with an error.
    EXPECT_EQ(graph.node(2)->status(), core::NODE_STATUS_IDLE);
}

}  // namespace
