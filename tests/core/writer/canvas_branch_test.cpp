/*
 * Checks the functions that let a canvas branch feed a writer: choosing which nodes can take
 * injected text, labelling nodes and outputs for a picker, and turning a finished branch into
 * either an output or a status that stops the run. They work on plain records and results built in
 * the tests, so no canvas or model is involved.
 */
#include "core/writer/canvas_branch.h"

#include "support/json_io.h"

#include <gtest/gtest.h>

namespace writer = core::writer;
using core::ConnectionRecord;
using core::NodeRecord;

namespace {

// Leaves prompt and model out of the data when they are empty, so such nodes test a missing key
// rather than a blank string.
NodeRecord node(orvex::NodeId id, const std::string& title, const std::string& type,
                const std::string& prompt = "", const std::string& model = "") {
    support::json data = support::json::object();
    if (!prompt.empty()) data["prompt"] = prompt;
    if (!model.empty()) data["model"] = model;
    support::json map = {{"id", id}, {"title", title}, {"type", type}, {"data", data}};
    return NodeRecord(map);
}

}  // namespace

TEST(CanvasBranch, CandidatesReadAnEntryThroughAPlaceholderOrAWiredDataSource) {
    const std::vector<NodeRecord> nodes = {
        node(1, "Report", core::NODE_TYPE_DATA_SOURCE),
        node(2, "Summarise", core::NODE_TYPE_WORKER, "Sum {{FILE:Report}} and {{FILE:Notes}} {{FILE:Report}}",
             "gpt-x"),
        node(3, "", core::NODE_TYPE_WORKER, "Only {{RAG:FILE:Report}} and {{NODE:2}}"),
        node(4, "", core::NODE_TYPE_WORKER, "wired"),
        node(5, "Check", core::NODE_TYPE_REVIEW, "{{FILE:Report}}"),
        node(6, "", core::NODE_TYPE_DATA_SOURCE),
    };
    // Pairs run from source to target. Node 4 has three incoming links, but only the one from node
    // 1 counts: node 6 has no title to use as a key and node 2 is not a data source.
    const std::vector<ConnectionRecord> links = {{1, 2}, {1, 4}, {6, 4}, {2, 4}, {1, 5}};
    const std::vector<writer::CanvasCandidate> candidates = writer::nodes_with_inject(nodes, links);
    // Fatal on mismatch, because the lines below index both candidates.
    ASSERT_EQ(candidates.size(), 2u) << "no retrieval placeholder, no review, no untitled data source";
    EXPECT_EQ(candidates[0].id, 2);
    EXPECT_EQ(candidates[0].title, "Summarise");
    EXPECT_EQ(candidates[0].model, "gpt-x");
    // "Report" is reached three ways, by two placeholders and the link 1 to 2, yet is listed once.
    // "Notes" is listed although no node on this canvas has that title.
    EXPECT_EQ(candidates[0].injects,
              (std::vector<writer::InjectSource>{{"Report", "FILE: Report"}, {"Notes", "FILE: Notes"}}))
        << "each key once, the placeholder's label first";
    EXPECT_EQ(candidates[1].id, 4);
    EXPECT_EQ(candidates[1].title, "Node 4");
    EXPECT_EQ(candidates[1].model, "");
    EXPECT_EQ(candidates[1].injects, (std::vector<writer::InjectSource>{{"Report", "Data: Report"}}));
    EXPECT_TRUE(writer::nodes_with_inject({}, {}).empty());
}

TEST(CanvasBranch, PickerLabelsAreCut) {
    writer::CanvasCandidate candidate;
    candidate.id = 7;
    // 51 characters, one over the limit of 50. Each accented letter takes two bytes in UTF-8, so
    // cutting at 50 bytes would split the first one.
    candidate.title = std::string(49, 'a') + "\u00e9\u00e9";
    EXPECT_EQ(writer::node_choice_label(candidate), "Node 7: " + std::string(49, 'a') + "\u00e9\u2026");
    EXPECT_EQ(writer::output_choice_label("Leaf", ""), "Leaf: (empty)");
    EXPECT_EQ(writer::output_choice_label("Leaf", std::string(80, 'x')), "Leaf: " + std::string(80, 'x'));
    // The limit is 80 characters and the ellipsis comes on top of it: 80 pass whole, 81 become 80
    // plus the ellipsis.
    EXPECT_EQ(writer::output_choice_label("Leaf", std::string(81, 'x')),
              "Leaf: " + std::string(80, 'x') + "\u2026");
    EXPECT_EQ(writer::leaf_title({node(3, "Named", "worker"), node(4, "", "worker")}, 3), "Named");
    EXPECT_EQ(writer::leaf_title({node(4, "", "worker")}, 4), "Node 4");
    // An id that matches no node gets the same fallback as a node with a blank title.
    EXPECT_EQ(writer::leaf_title({}, 9), "Node 9");
}

TEST(CanvasBranch, ResultsGiveAnOutputOrTheStatusThatEndsTheRun) {
    writer::BranchResult failed;
    failed.error = "boom";
    EXPECT_EQ(writer::branch_stop_status(failed), "Live Writer branch error: boom");
    EXPECT_EQ(writer::branch_stop_status({}), "Live Writer branch produced no output.");

    writer::BranchResult result;
    result.leaf_ids = {2, 3, 4};
    result.results = {{2, "text"}, {3, "Error: model unavailable"}, {4, ""}};
    result.failed_leaves = {3};
    // One failed leaf and one empty leaf do not stop the branch as a whole; each leaf is judged
    // when its output is asked for.
    EXPECT_FALSE(writer::branch_stop_status(result));
    EXPECT_EQ(writer::leaf_output(result, 2).output, "text");
    EXPECT_FALSE(writer::leaf_output(result, 2).status);
    // The leaf's own text already starts with "Error:", and the prefix is added in front of it
    // unchanged, hence the doubled word.
    EXPECT_EQ(writer::leaf_output(result, 3).status, "Live Writer branch error: Error: model unavailable")
        << "a failed leaf's text never replaces anything";
    EXPECT_FALSE(writer::leaf_output(result, 3).output);
    EXPECT_FALSE(writer::leaf_output(result, 4).output);
    EXPECT_FALSE(writer::leaf_output(result, 4).status) << "an empty output ends quietly";
}
