/*
 * Exercises fan-out workers, which split one source into chunks and make a model call for each.
 * core::gather_chunks turns a node's batch_config into a ChunkPlan; the node executor then sends
 * the chunks one after another, records each reply as a sub-agent of the run entry, joins the
 * replies into the node's output and leaves estimates on the node. The tests either take chunks
 * straight from a plan or run the whole node with exec->model_call replaced by scripted replies.
 * Requests are collected in calls under calls_mutex.
 */
#include "core/run/fan_out.h"
#include "core/execution_fixture.h"
#include "core/run/node_executor.h"
#include "core/run/run_scheduler.h"
#include "fakes/chunk_samples.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/table_processor.h"
#include "support/log.h"
#include "support/text.h"

#include <gmock/gmock.h>

namespace {

using exec_test::ExecutionFixture;
using support::json;
using ::testing::ElementsAreArray;

using namespace chunk_samples;

class FanOutTest : public ExecutionFixture {
  protected:
    void SetUp() override {
        // The base fixture's SetUp has to come first, as the next line already uses brain. The
        // table is a header line h followed by r1 to r5.
        ExecutionFixture::SetUp();
        brain->file_cabinet.set("T", table(numbered_lines(5)));
    }
    core::RunContextPtr open_run() {
        return std::make_shared<core::RunContext>(history->start_new_run("Test"));
    }
    // A fan-out worker 1 ("W1") with these batch_config keys over enabled true.
    void add_manager(json batch, json extra = json::object()) {
        batch["enabled"] = true;
        extra["batch_config"] = std::move(batch);
        add_worker(1, "task", "gemini-x", std::move(extra));
    }
    // Runs node 1 in the caller's thread. The node is registered first because its status, output
    // and chunk records are later looked up in its entry of the run.
    void run(core::RunContext& ctx) {
        core::NodeExecutor executor(*exec);
        history->register_nodes({core::NodeRef{1, graph.node(1)->title()}}, ctx.run_id);
        executor.run_node_logic(*graph.node(1), ctx);
    }
    // Returns a copy, so it shows the entry at the moment of the call and does not follow later
    // changes.
    const core::RunNodeEntry entry(const std::string& run_id) {
        auto record = run_record(run_id);
        EXPECT_TRUE(record);
        return *record->find_node("1");
    }
    // Gives a null value when the node has no estimates, which the tests for runs without chunks
    // rely on.
    json estimates() {
        const json data = graph.node(1)->data().to_json();
        return data.contains("manager_estimates") ? data["manager_estimates"] : json();
    }
    // Builds the plan straight from a batch_config, with no node or run. Earlier node results come
    // from exec->runtime_results, so a test can put them there itself.
    core::ChunkPlan gather(const json& batch) {
        core::NodeData data(json{{"batch_config", batch}});
        return core::gather_chunks(data.batch_config(), brain->file_cabinet, exec->runtime_results);
    }
};

TEST_F(FanOutTest, SourcesOfTheNode) {
    auto& cabinet = brain->file_cabinet;
    // Children are the keys that begin with "Doc > ", in the order they were added, so b comes
    // before a. The last part of the key gives the name, so "Doc > x > y" becomes y. The parent's
    // own text and the key "Docs", which merely begins alike, are left out.
    cabinet.set("Doc", "<SourceFile name='Doc'>\nall\n</SourceFile>");
    cabinet.set("Doc > b", "B text");
    cabinet.set("Docs", "other");
    cabinet.set("Doc > a", "A text");
    cabinet.set("Doc > x > y", "Y text");
    cabinet.set("Lonely", "text");
    // The list is found inside other text, so a reply with words ahead of its JSON can still be
    // split.
    exec->runtime_results.set(7, "Ideas: [\"one\", \"two\"]");

    auto sub_files = take_all(gather(json{{"strategy", "Sub-files (PDF)"}, {"target_source", "Doc"}}));
    EXPECT_EQ(sub_files, (std::vector<core::Chunk>{{"b", "B text"}, {"a", "A text"}, {"y", "Y text"}}));
    EXPECT_TRUE(gather(json{{"strategy", "Sub-files (PDF)"}, {"target_source", "Lonely"}}).empty());

    EXPECT_THAT(names_of(take_all(
                    gather(json{{"strategy", "JSON List (Dynamic)"}, {"target_source", "Node 7: Ideas"}}))),
                ElementsAreArray({"Item_0", "Item_1"}));
    // A target needs a number, a colon and a title, and the node must have a result. Each of these
    // lacks one of them and gives an empty plan instead of an error.
    for (const char* target : {"Node 8: Not run yet", "Node 7", "7", "Node x: Ideas"}) {
        SCOPED_TRACE(target);
        EXPECT_TRUE(gather(json{{"strategy", "JSON List (Dynamic)"}, {"target_source", target}}).empty());
    }

    // Lines less the header of a table; unknown outside the row mode.
    EXPECT_EQ(
        gather(json{{"strategy", "Rows (Table)"}, {"target_source", "T"}, {"threshold", "2"}}).row_count, 5);
    // A single line of plain text has no header to take off, so it counts as one row.
    EXPECT_EQ(gather(json{{"strategy", "Rows"}, {"target_source", "Lonely"}}).row_count, 1);
    EXPECT_EQ(gather(json{{"strategy", "Repeated (Creative)"}, {"target_source", "T"}}).row_count, 0);
}

TEST_F(FanOutTest, CombinatorialPairsAndGrouping) {
    brain->file_cabinet.set("A", "a0\na1\na2");
    brain->file_cabinet.set("B", table(numbered_lines(3)));
    // A threshold of 1 makes each line a batch. Without skip_header the header of B counts as a
    // line, so three batches of A and four of B give the 12 pairs.
    const json combo = {{"a", {{"target", "A"}, {"strategy", "Rows (Table)"}, {"threshold", "1"}}},
                        {"b", {{"target", "B"}, {"strategy", "Rows (Table)"}, {"threshold", "1"}}}};
    core::ChunkPlan plan = gather(json{{"strategy", "Combinatorial (Tuple)"}, {"combo_config", combo}});
    ASSERT_EQ(plan.size(), 12u);
    const auto pairs = take_all(std::move(plan));
    EXPECT_EQ(pairs[0].name, "A:[Batch 0] + B:[Batch 0]");
    EXPECT_EQ(pairs[0].content, "--- SOURCE A (A) ---\na0\n\n--- SOURCE B (B) ---\nh");
    // B runs fastest: pairs 0 to 3 share the first batch of A, pair 4 begins the second, and pair
    // 11 joins the last batches of both.
    EXPECT_EQ(pairs[3].name, "A:[Batch 0] + B:[Batch 3]");
    EXPECT_EQ(pairs[4].name, "A:[Batch 1] + B:[Batch 0]");
    EXPECT_EQ(pairs[11].name, "A:[Batch 2] + B:[Batch 3]");

    // If one side has no chunks, there are no pairs at all, even though the other side is
    // complete.
    json missing_b = combo;
    missing_b["b"]["target"] = "Nowhere";
    EXPECT_TRUE(gather(json{{"strategy", "Combinatorial (Tuple)"}, {"combo_config", missing_b}}).empty());

    // Five batches in runs of two; the last run is shorter.
    brain->file_cabinet.set("Five", table(numbered_lines(4)));
    core::ChunkPlan rows =
        gather(json{{"strategy", "Rows (Table)"}, {"target_source", "Five"}, {"threshold", "1"}});
    // A run is named after its first and last chunk and its contents are joined by a separator
    // line; a run of one keeps its own name and text.
    rows.group(2);
    EXPECT_EQ(take_all(std::move(rows)),
              (std::vector<core::Chunk>{{"Batch 0 - Batch 1", "h\n\n--- ITEM SEPARATOR ---\n\nr1"},
                                        {"Batch 2 - Batch 3", "r2\n\n--- ITEM SEPARATOR ---\n\nr3"},
                                        {"Batch 4", "r4"}}));
    core::ChunkPlan ungrouped =
        gather(json{{"strategy", "Rows (Table)"}, {"target_source", "Five"}, {"threshold", "1"}});
    // A group size of 0 leaves the plan as it is.
    ungrouped.group(0);
    EXPECT_EQ(ungrouped.size(), 5u);
}

TEST_F(FanOutTest, RunRecordsEveryChunkAndJoinsTheReplies) {
    struct Case {
        const char* label;
        std::string model;
        std::optional<long long> context;  // MODEL_METADATA entry
        long long expected_context;
    };
    const std::vector<Case> cases = {
        {"model without metadata", "gemini-x", std::nullopt, 32000},
        {"model with metadata", "gemini-big", 128000, 128000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Both cases share one graph and one call list, so the node and the requests of the first
        // have to go before the second.
        graph.load_state(json::object());
        calls.clear();
        if (c.context) config::MODEL_METADATA.update([&](auto& meta) { meta[c.model] = {*c.context}; });
        // web_search on: fan-out calls still go without the search tool.
        add_worker(1, "task", c.model,
                   json{{"web_search", true},
                        {"manager_estimates", {{"max_agents_for_test", 4}, {"suggested_rows_per_agent", 99}}},
                        {"batch_config",
                         {{"enabled", true},
                          {"strategy", "Rows (Table)"},
                          {"threshold", "2"},
                          {"target_source", "T"},
                          {"skip_header", true}}}});
        auto ctx = open_run();
        std::vector<size_t> records_seen;
        exec->model_call = [&](const core::ModelRequest& request) {
            {
                // Held for the push alone, so the lock is free again before the run record is
                // read.
                std::lock_guard lock(calls_mutex);
                calls.push_back(request);
            }
            // The entry shows the records of the earlier chunks while this one runs.
            auto record = run_record(ctx->run_id);
            const auto* e = record->find_node("1");
            records_seen.push_back(e->sub_agents.size());
            // The progress counts the chunk under way, so it reads 1/3 during the first call, when
            // no record exists yet.
            EXPECT_EQ(graph.node(1)->progress(), std::to_string(records_seen.size()) + "/3");
            if (!e->sub_agents.empty()) {
                EXPECT_EQ(e->status, "working");
            }
            // The number of the call serves as its elapsed time, so the three calls can be told
            // apart in the usage figures. The second call fails and brings no usage, which leaves
            // 1.0 and 3.0.
            const double n = static_cast<double>(calls.size());
            if (request.node_title == "W1_1")
                return orvex::WorkResult{"[Execution Error]: quota", std::nullopt, true};
            return orvex::WorkResult{"reply " + request.node_title, orvex::UsageRecord{request.model, n},
                                     false};
        };
        run(*ctx);

        // skip_header drops the header, and two lines a chunk split r1 to r5 into 2, 2 and 1.
        const std::vector<std::string> contents = {"r1\nr2", "r3\nr4", "r5"};
        const auto made = model_calls();
        ASSERT_EQ(made.size(), 3u);
        for (size_t i = 0; i < made.size(); ++i) {
            EXPECT_EQ(made[i].node_title, "W1_" + std::to_string(i));
            EXPECT_FALSE(made[i].use_search);
            EXPECT_EQ(made[i].model, c.model);
            EXPECT_EQ(made[i].prompt, "task\n\n\n\nDATA:\n" + contents[i]);
        }
        EXPECT_EQ(records_seen, (std::vector<size_t>{0, 1, 2}));

        // The text of the failed call keeps its place among the replies, and the node still ends
        // as done.
        const std::string output =
            "--- Batch 0 ---\nreply W1_0\n\n--- Batch 1 ---\n[Execution Error]: quota\n\n--- Batch 2 "
            "---\nreply W1_2";
        const auto e = entry(ctx->run_id);
        EXPECT_EQ(e.status, "done");
        EXPECT_EQ(canvas_status(1), "done");
        EXPECT_EQ(e.output, output);
        EXPECT_EQ(exec->runtime_results.get(1), output);
        EXPECT_EQ(
            e.sub_agents.to_json(),
            (json{
                {{"name", "Batch 0"},
                 {"input", "\n\nDATA:\nr1\nr2"},
                 {"output", "reply W1_0"},
                 {"usage", orvex::UsageRecord{c.model, 1.0}.to_json()}},
                {{"name", "Batch 1"}, {"input", "\n\nDATA:\nr3\nr4"}, {"output", "[Execution Error]: quota"}},
                {{"name", "Batch 2"},
                 {"input", "\n\nDATA:\nr5"},
                 {"output", "reply W1_2"},
                 {"usage", orvex::UsageRecord{c.model, 3.0}.to_json()}}}))
            << "each call's usage stays with its record";
        ASSERT_TRUE(e.usage);
        // This is the time of the last call that brought usage; the sum of both would be 4.0.
        EXPECT_EQ(e.usage->elapsed_seconds, 3.0);

        // Tokens are reckoned as a quarter of the characters, rounded down: the output of 96
        // characters counts as 24, and the first prompt of 19 counts as 4.
        const long long expected_tokens = static_cast<long long>(output.size()) / 4;
        const long long per_chunk =
            static_cast<long long>(std::string("task\n\n\n\nDATA:\nr1\nr2").size()) / 4;
        // A tenth of the context is held back, then the output is taken off: 32000 - 3200 - 24 =
        // 28776, and at 4 tokens a chunk that gives 7194. The seeded 99 is replaced by this, while
        // max_agents_for_test is kept. The run counts 2 agents and an average of 2.0 seconds, as
        // the failed call has no usage to add.
        const long long room = c.expected_context - c.expected_context / 10 - expected_tokens;
        // 5 rows over 3 chunks: 1 row a chunk.
        EXPECT_EQ(estimates(), (json{{"max_agents_for_test", 4},
                                     {"suggested_rows_per_agent", room / per_chunk},
                                     {"expected_output_tokens", expected_tokens},
                                     {"avg_runtime_per_agent_sec", 2.0},
                                     {"total_runtime_sec", 4.0},
                                     {"last_run_num_agents", 2}}));
    }
}

TEST_F(FanOutTest, CancelStopsBetweenChunks) {
    // The header and r1 to r4 at one line a chunk make five chunks, so a stop during the third
    // leaves two that must not be sent.
    brain->file_cabinet.set("T", table(numbered_lines(4)));
    add_manager(json{{"strategy", "Rows (Table)"}, {"threshold", "1"}, {"target_source", "T"}});
    // The run is started through the scheduler because the model call below cancels it there by
    // its id.
    core::RunScheduler scheduler(*exec);
    auto ctx = scheduler.start_run("Test");
    exec->model_call = [&](const core::ModelRequest& request) {
        size_t made = 0;
        {
            std::lock_guard lock(calls_mutex);
            calls.push_back(request);
            // Taken under the lock and compared after it is released, so cancel_run is not called
            // with calls_mutex held.
            made = calls.size();
        }
        // STOP RUN while the third call is under way.
        if (made == 3) scheduler.cancel_run(ctx->run_id);
        return orvex::WorkResult{"ok " + request.node_title, orvex::UsageRecord{request.model, 1.0}, false};
    };
    run(*ctx);
    EXPECT_EQ(model_calls().size(), 3u);
    EXPECT_EQ(canvas_status(1), "cancelled");
    // The third reply came after the stop: it is kept, as the call was made and
    // paid for, while the entry stays as the cancel left it.
    const core::RunNodeEntry stopped_entry = entry(ctx->run_id);
    EXPECT_EQ(stopped_entry.status, "cancelled");
    EXPECT_EQ(stopped_entry.output, "Cancelled.");
    ASSERT_EQ(stopped_entry.sub_agents.size(), 3u);
    EXPECT_EQ(stopped_entry.sub_agents.to_json()[2],
              (json{{"name", "Batch 2"},
                    {"input", "\n\nDATA:\nr2"},
                    {"output", "ok W1_2"},
                    {"usage", orvex::UsageRecord{model_calls()[2].model, 1.0}.to_json()}}));
    EXPECT_EQ(run_record(ctx->run_id)->status, "cancelled");
    // Three replies came in, yet no result is stored for the node, so a partial output is not
    // passed on as its result.
    EXPECT_FALSE(exec->runtime_results.contains(1));
    // The estimates cover the calls that were made: three of 1.0 second each, the one that ended
    // after the stop included.
    EXPECT_EQ(estimates()["last_run_num_agents"], 3);
    EXPECT_EQ(estimates()["total_runtime_sec"], 3.0);

    // Stopped before the first chunk: no call, no record, no estimates.
    graph.load_state(json::object());
    add_manager(json{{"strategy", "Rows (Table)"}, {"threshold", "1"}, {"target_source", "T"}});
    calls.clear();
    // Cancelled before it is used and handed straight to run_fan_out, past the executor, so that
    // the check ahead of the first chunk is what ends it.
    core::RunContext stopped("none");
    stopped.cancel();
    core::ModelRequest base;
    base.node_title = "W1";
    base.model = "gemini-x";
    base.prompt = "task";
    const auto outcome =
        core::run_fan_out(*exec, stopped, 1, "W1", graph.node(1)->data().batch_config(), base);
    EXPECT_TRUE(model_calls().empty());
    EXPECT_EQ(outcome.records, 0u);
    EXPECT_TRUE(estimates().is_null());
}

// Each start of the node lists its own chunks, also when a newer run has
// started meanwhile.
TEST_F(FanOutTest, RecordsBelongToTheirOwnStartAndRun) {
    // The header stays in, so six lines at two a chunk make three chunks.
    add_manager(json{{"strategy", "Rows (Table)"}, {"threshold", "2"}, {"target_source", "T"}});
    auto ctx = open_run();
    run(*ctx);
    // A second start of the same node in the same run replaces the records of the first; adding to
    // them would give six.
    run(*ctx);
    EXPECT_EQ(entry(ctx->run_id).sub_agents.size(), 3u);

    auto older = open_run();
    std::string newer;
    exec->model_call = [&](const core::ModelRequest& request) {
        // The newer run begins during the second chunk, so the remaining records have to be filed
        // by run id and not under the latest run. The newer run has no entry for the node, as it
        // was not registered there.
        if (request.node_title == "W1_1") newer = history->start_new_run("Other");
        return orvex::WorkResult{"ok", orvex::UsageRecord{request.model}, false};
    };
    run(*older);
    EXPECT_EQ(entry(older->run_id).sub_agents.size(), 3u);
    EXPECT_EQ(entry(older->run_id).status, "done");
    EXPECT_EQ(run_record(newer)->find_node("1"), nullptr);
}

TEST_F(FanOutTest, NoChunksGiveNoTasks) {
    brain->file_cabinet.set("Empty", "");
    brain->file_cabinet.set("Doc", "text");
    // Each batch gives an empty plan for a different reason. The outcome is the same: the node
    // ends as done with a fixed text, and there is no model call, record, usage or estimate.
    const std::vector<std::pair<const char*, json>> cases = {
        {"category over a missing column",
         {{"strategy", "Category (Table Column)"}, {"threshold", "city"}, {"target_source", "T"}}},
        {"sub-files of a key without children", {{"strategy", "Sub-files (PDF)"}, {"target_source", "Doc"}}},
        {"list of a node without a result",
         {{"strategy", "JSON List (Dynamic)"}, {"target_source", "Node 5: Lister"}}},
        {"target not in the cabinet", {{"strategy", "Rows (Table)"}, {"target_source", "Gone"}}},
        {"no target", {{"strategy", "Rows (Table)"}}},
        {"empty entry", {{"strategy", "Rows (Table)"}, {"target_source", "Empty"}}},
        {"percentage not a number",
         {{"strategy", "Percentage Split"}, {"threshold", "N/A"}, {"target_source", "T"}}},
    };
    for (const auto& [label, batch] : cases) {
        SCOPED_TRACE(label);
        // Clears the node of the previous case, so that neither its settings nor its estimates
        // carry over.
        graph.load_state(json::object());
        calls.clear();
        add_manager(batch);
        auto ctx = open_run();
        run(*ctx);
        EXPECT_TRUE(model_calls().empty());
        EXPECT_EQ(entry(ctx->run_id).status, "done");
        EXPECT_EQ(entry(ctx->run_id).output, "No tasks generated.");
        EXPECT_TRUE(entry(ctx->run_id).sub_agents.empty());
        EXPECT_FALSE(entry(ctx->run_id).usage);
        EXPECT_EQ(canvas_status(1), "done");
        EXPECT_TRUE(estimates().is_null());
    }
}

}  // namespace
