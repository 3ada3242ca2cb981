/*
 * Runs single graph nodes through the node executor, and cabinet entries through source refresh
 * and dependency validation, without a scheduler in between. A case builds a small graph or
 * cabinet, acts on it from the test's own thread, and then compares what was left behind: canvas
 * status, history entry, stored result, log lines or the prompt the model step was given. The
 * history entry belongs to one run id, so a run has to be opened and the node registered in it
 * before the node executes. Table-driven cases that build graphs load an empty one per row, which
 * lets the rows reuse the same node ids.
 */
#include "core/run/node_executor.h"
#include "core/cabinet/source_refresh.h"
#include "core/execution_fixture.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/document_slicer.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/log.h"
#include "support/text.h"

#include <fstream>

namespace {

using exec_test::ExecutionFixture;
namespace fs = std::filesystem;
using support::json;

class NodeExecutorTest : public ExecutionFixture {
  protected:
    // Starts a new history run per call and wraps its id in a fresh context, so entries of earlier
    // runs cannot be mistaken for those of this one.
    core::RunContextPtr open_run() {
        return std::make_shared<core::RunContext>(history->start_new_run("Test"));
    }
    // Precondition: the node is already in the graph, since the lookup is dereferenced directly.
    // The entry is registered under ctx.run_id before the node executes, so entry_status and
    // entry_output find it even when the executor returns without doing anything.
    void run(long long id, core::RunContext& ctx) {
        core::NodeExecutor executor(*exec);
        history->register_nodes({core::NodeRef{id, graph.node(id)->title()}}, ctx.run_id);
        executor.run_node_logic(*graph.node(id), ctx);
    }
    // Binary mode keeps the bytes on disk equal to text on platforms that would translate
    // newlines. The stream is a temporary and closes at the end of its statement, so the file is
    // complete before its path is handed out.
    std::string write_file(const std::string& name, const std::string& text) {
        auto path = (dir / name).string();
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// The handler replies from inside its own call, so by the time run() returns the decision has been
// applied and the results can be read without waiting.
TEST_F(NodeExecutorTest, ReviewStepDecisions) {
    struct Case {
        const char* name;
        std::vector<std::pair<long long, std::string>> inputs;  // source id, its result ("" = none)
        std::optional<std::string> approve;                     // none: stop
        std::string expected_content;
        // Compared with both the canvas status and the history entry, which have to agree once the
        // review has ended.
        std::string expected_status;
        std::string expected_output;
    };
    // The second row connects 2, 3 and 1, where 3 has no result. The text shown then has a block
    // for 2, none for 3 and one for 1, so connection order counts and not the id; the final
    // newline of "beta\n" is trimmed. An approval with other text makes that text the node's
    // output.
    const std::vector<Case> cases = {
        {"no input, approved unchanged",
         {},
         "[No Input Data to Review]",
         "[No Input Data to Review]",
         "done",
         "[No Input Data to Review]"},
        {"two inputs in connection order, edited",
         {{2, "alpha"}, {3, ""}, {1, "beta\n"}},
         "edited",
         "--- INPUT FROM NODE 2 ---\nalpha\n\n--- INPUT FROM NODE 1 ---\nbeta",
         "done",
         "edited"},
        {"stopped",
         {{1, "x"}},
         std::nullopt,
         "--- INPUT FROM NODE 1 ---\nx",
         "cancelled",
         "User Stopped Execution."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph.load_state(json::object());
        // Results are kept apart from the graph and need their own reset: node 10's "edited" from
        // the second row would otherwise still be there in the stopped row, which expects no
        // result.
        exec->runtime_results.clear();
        add_worker(1);
        add_worker(2);
        add_worker(3);
        add_node(10, "Check", core::NODE_TYPE_REVIEW);
        for (const auto& [source, result] : c.inputs) {
            connect(source, 10);
            // An empty string in the table means the source has produced nothing, so its result is
            // left unset instead of being stored as empty text.
            if (!result.empty()) exec->runtime_results.set(source, result);
        }
        std::vector<core::ReviewRequest> shown;
        // Installed again for each row because it captures that row's c and shown by reference.
        exec->review_handler = [&](const core::ReviewRequest& request, core::ReviewReply reply) {
            shown.push_back(request);
            reply(c.approve ? core::ReviewDecision::approve(*c.approve) : core::ReviewDecision::stop());
        };
        auto ctx = open_run();
        run(10, *ctx);
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].content, c.expected_content);
        EXPECT_EQ(shown[0].node_title, "Check");
        EXPECT_EQ(canvas_status(10), c.expected_status);
        EXPECT_EQ(entry_status(ctx->run_id, 10), c.expected_status);
        EXPECT_EQ(entry_output(ctx->run_id, 10), c.expected_output);
        // Stopping at a review cancels the whole run and not just the node; an approval leaves the
        // run alive.
        EXPECT_EQ(ctx->cancelled(), !c.approve.has_value());
        // Both sides are optional: the approved text becomes the node's result, while a stop has
        // to leave no result at all.
        EXPECT_EQ(exec->runtime_results.get(10), c.approve);
    }
}

// The context is cancelled before the approval is given, so the run's state outweighs the answer:
// the entry gets the stop text, and "fine" is not stored as a result for later nodes.
TEST_F(NodeExecutorTest, ApprovalAfterTheRunWasCancelledEndsStopped) {
    add_node(10, "Check", core::NODE_TYPE_REVIEW);
    auto ctx = open_run();
    exec->review_handler = [&](const core::ReviewRequest&, core::ReviewReply reply) {
        ctx->cancel();  // STOP RUN while the window is open
        reply(core::ReviewDecision::approve("fine"));
    };
    run(10, *ctx);
    EXPECT_EQ(entry_output(ctx->run_id, 10), "User Stopped Execution.");
    EXPECT_EQ(canvas_status(10), "cancelled");
    EXPECT_FALSE(exec->runtime_results.contains(10));
}

// A prompt without a tag gets the results of its connected nodes appended after a blank line, in
// connection order, here 2 before 1. The unclosed "{{" of the third row is already enough to make
// the prompt a template, so nothing is appended. With no inputs the two newlines remain: "Sum
// up\n\n".
TEST_F(NodeExecutorTest, PlainContextAndTemplates) {
    struct Case {
        const char* name;
        std::string prompt;
        bool with_inputs;
        std::string expected_prompt;
    };
    const std::vector<Case> cases = {
        {"no tags, two inputs", "Sum up", true,
         "Sum up\n\n--- INPUT FROM 2 ---\ntwo\n\n--- INPUT FROM 1 ---\none"},
        {"no tags, no inputs", "Sum up", false, "Sum up\n\n"},
        {"invalid tag counts as a template", "Sum {{ up", true, "Sum {{ up"},
        {"node tag", "Use {{NODE:1}}", true, "Use one"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph.load_state(json::object());
        // Recorded calls pile up over the rows; clearing them makes model_calls()[0] the call of
        // the current row.
        calls.clear();
        add_worker(1);
        add_worker(2);
        add_worker(5, c.prompt);
        // The second row adds no connections, so the results stored during the first row must not
        // show up in its prompt.
        if (c.with_inputs) {
            connect(2, 5);
            connect(1, 5);
            exec->runtime_results.set(1, "one");
            exec->runtime_results.set(2, "two");
        }
        auto ctx = open_run();
        run(5, *ctx);
        ASSERT_EQ(model_calls().size(), 1u);
        EXPECT_EQ(model_calls()[0].prompt, c.expected_prompt);
        EXPECT_EQ(exec->runtime_results.get(5), "out(W5)");
        EXPECT_EQ(entry_status(ctx->run_id, 5), "done");
        EXPECT_EQ(canvas_status(5), "done");
    }
}

// The last field of WorkResult marks the failure and decides the status. The marker text is stored
// as the node's result all the same, so nodes further on can still read it.
TEST_F(NodeExecutorTest, FailedModelStepKeepsMarkerButShowsError) {
    exec->model_call = [](const core::ModelRequest&) {
        return orvex::WorkResult{"[Execution Error]: quota", std::nullopt, true};
    };
    add_worker(1);
    auto ctx = open_run();
    run(1, *ctx);
    EXPECT_EQ(exec->runtime_results.get(1), "[Execution Error]: quota");
    EXPECT_EQ(entry_output(ctx->run_id, 1), "[Execution Error]: quota");
    EXPECT_EQ(entry_status(ctx->run_id, 1), "error");
    EXPECT_EQ(canvas_status(1), "error");
}

// An exception from the model step is caught and its message becomes the entry's output. Node 2
// would end with "boom" as well if its call were reached, so the refusal text shows that the check
// for a local model with cached files comes first.
TEST_F(NodeExecutorTest, ErrorsThatEndANodeBeforeTheCall) {
    exec->model_call = [](const core::ModelRequest&) -> orvex::WorkResult {
        throw std::runtime_error("boom");
    };
    add_worker(1);
    add_worker(2, "x", "Local: llama", json{{"cached_files", {"doc"}}});
    auto ctx = open_run();
    run(1, *ctx);
    EXPECT_EQ(entry_output(ctx->run_id, 1), "boom");
    EXPECT_EQ(entry_status(ctx->run_id, 1), "error");
    run(2, *ctx);
    EXPECT_EQ(entry_output(ctx->run_id, 2), core::LOCAL_CACHE_REFUSAL);
    EXPECT_EQ(canvas_status(2), "error");
}

// A context cancelled beforehand makes the executor return without a trace: the entry keeps the
// "pending" it got on registration and the canvas stays "idle".
TEST_F(NodeExecutorTest, CancelledRunChangesNothing) {
    add_worker(1);
    auto ctx = open_run();
    ctx->cancel();
    run(1, *ctx);
    EXPECT_TRUE(model_calls().empty());
    EXPECT_EQ(entry_status(ctx->run_id, 1), "pending");
    EXPECT_EQ(canvas_status(1), "idle");
}

// Data source nodes need no run of their own first; their text comes from the cabinet entry that
// has the node's title as its key.
TEST_F(NodeExecutorTest, DataSourceInputsAndLiveWriterSelection) {
    brain->file_cabinet.set("notes", "<SourceFile name='notes'>\ncabinet text\n</SourceFile>");
    brain->file_cabinet.set("other", "<SourceFile name='other'>\nother text\n</SourceFile>");
    add_node(1, "notes", core::NODE_TYPE_DATA_SOURCE);
    add_node(2, "other", core::NODE_TYPE_DATA_SOURCE);
    add_worker(3, "Edit");
    connect(1, 3);
    connect(2, 3);
    auto ctx = open_run();
    // The override is held in the run's context under the cabinet key. It takes the place of the
    // whole entry, wrapper tags included, while "other" still comes from the cabinet.
    ctx->inject_overrides["notes"] = "the selection";
    run(3, *ctx);
    ASSERT_EQ(model_calls().size(), 1u);
    EXPECT_EQ(model_calls()[0].prompt,
              "Edit\n\n--- INPUT FROM 1 ---\nthe selection\n\n--- INPUT FROM 2 ---\n<SourceFile "
              "name='other'>\nother "
              "text\n</SourceFile>");
}

// The refresh has to come before the tag is resolved; in the other order this run would still send
// the stale words and only the next one would see the file.
TEST_F(NodeExecutorTest, AutoRefreshReadsLinkedInputBeforeResolving) {
    const std::string path = write_file("linked.txt", "fresh words");
    brain->file_cabinet.set("linked", "<SourceFile name='linked'>\nstale words\n</SourceFile>\n<SourcePath>" +
                                          path + "</SourcePath>\n<AutoRefresh>True</AutoRefresh>");
    add_worker(1, "Read {{FILE:linked}}");
    support::LogCapture log;
    auto ctx = open_run();
    run(1, *ctx);
    ASSERT_EQ(model_calls().size(), 1u);
    EXPECT_NE(model_calls()[0].prompt.find("fresh words"), std::string::npos);
    EXPECT_EQ(model_calls()[0].prompt.find("stale words"), std::string::npos);
    EXPECT_TRUE(log.contains("[Run] Auto-Refreshing: linked"));
    const std::string entry = *brain->file_cabinet.get("linked");
    const auto link = entry.find("<SourcePath>" + path + "</SourcePath>");
    ASSERT_NE(link, std::string::npos);
    // The flag must follow the link, the order in which the entry was stored before the refresh.
    EXPECT_GT(entry.rfind("<AutoRefresh>True</AutoRefresh>"), link);
}

// Gives the refresh cases a suite name of their own while they share write_file and the fixture's
// stores; they call the refresh directly and run no node.
class SourceRefreshTest : public NodeExecutorTest {};

// A failed refresh returns false, logs one line and keeps the stored text exactly as it was. A
// missing key is the silent case: false, with nothing logged.
TEST_F(SourceRefreshTest, FailuresLeaveTheEntryAlone) {
    struct Case {
        const char* name;
        std::string content;  // "" = key missing
        bool online;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"missing key", "", true, ""},
        {"no link", "<Body>\nx\n</Body>", true, "[Refresh] Failed: Missing source path for k"},
        {"file gone", "<Body>\nx\n</Body>\n<SourcePath>/nonexistent/velmora/x.txt</SourcePath>", true,
         "[Refresh] Failed: File not found locally for k"},
        {"drive offline", "<Body>\nx\n</Body>\n<SourcePath>gdrive://abc:text/plain</SourcePath>", false,
         "[Refresh] Skipped k: No internet connection for Google Drive refresh."},
        {"drive without connector", "<Body>\nx\n</Body>\n<SourcePath>gdrive://abc:text/plain</SourcePath>",
         true, "[Refresh] Failed to download from GDrive: "},
        {"drive link without type", "<Body>\nx\n</Body>\n<SourcePath>gdrive://abc</SourcePath>", true,
         "[Refresh] Invalid gdrive URI: gdrive://abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        brain->file_cabinet.clear();
        if (!c.content.empty()) brain->file_cabinet.set("k", c.content);
        core::RefreshHooks hooks;
        hooks.is_connected = [&] { return c.online; };
        support::LogCapture log;
        EXPECT_FALSE(core::refresh_specific_file(stores, "k", hooks));
        if (c.line.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            // Comparing the whole list also rules out a second message, which a search for the
            // line would miss.
            EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
            EXPECT_EQ(brain->file_cabinet.get("k"), c.content);
        }
    }
}

// A refresh replaces the body but carries the link and the flag over; without them the entry could
// not be refreshed from its file the next time.
TEST_F(SourceRefreshTest, LocalRefreshKeepsLinkThenFlag) {
    const std::string path = write_file("doc.txt", "new text");
    brain->file_cabinet.set("doc", "<SourceFile name='doc'>\nold\n</SourceFile>\n<SourcePath>" + path +
                                       "</SourcePath>\n<AutoRefresh>True</AutoRefresh>");
    std::vector<std::string> refreshed;
    core::RefreshHooks hooks;
    hooks.on_refreshed = [&](const std::string& key) { refreshed.push_back(key); };
    ASSERT_TRUE(core::refresh_specific_file(stores, "doc", hooks));
    const std::string entry = *brain->file_cabinet.get("doc");
    EXPECT_NE(entry.find("new text"), std::string::npos);
    EXPECT_EQ(entry.find("old"), std::string::npos);
    // Matched against the very end of the entry, so the new body has to stand before the link and
    // nothing may follow the flag.
    const std::string tail = "\n<SourcePath>" + path + "</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    ASSERT_GE(entry.size(), tail.size());
    EXPECT_EQ(entry.substr(entry.size() - tail.size()), tail);
    EXPECT_EQ(refreshed, std::vector<std::string>{"doc"});
}

TEST_F(SourceRefreshTest, WorkbookSheetAndExplodedChildren) {
    // A workbook entry re-reads its own sheet, not the first one.
    const fs::path book = dir / "book.xlsx";
    fs::copy_file(fs::path(VELMORA_CORPUS_DIR) / "xlsx" / "any_sheets.xlsx", book);
    const orvex::ContentMap sheets = orvex::UniversalLoader::parse_file(book.string());
    // At least two sheets are needed: the entry holds the second one, and with a single sheet a
    // refresh that took the first could not be told apart.
    ASSERT_GE(sheets.size(), 2u);
    const std::string link = "\n<SourcePath>" + book.string() + "</SourcePath>";
    // The file is unchanged, so refreshing an entry made of the second sheet's parsed text plus
    // the link must give back the identical entry.
    brain->file_cabinet.set("sheet", sheets[1].second + link);
    ASSERT_TRUE(core::refresh_specific_file(stores, "sheet"));
    EXPECT_EQ(brain->file_cabinet.get("sheet"), sheets[1].second + link);

    // Children of an exploded document take their section's new text.
    const fs::path doc = dir / "styles.docx";
    fs::copy_file(fs::path(VELMORA_CORPUS_DIR) / "docx" / "par-known-styles.docx", doc);
    // The expected section is derived with the same parser and slicer, not written out, so it
    // follows the corpus document.
    const std::string fresh = orvex::UniversalLoader::parse_file(doc.string()).front().second;
    const orvex::SliceMap sections = orvex::slice_document(fresh, -1, false);
    ASSERT_FALSE(sections.empty());
    const auto& [title, section] = sections.items().front();
    // A child's key is the parent key, " > " and the section title with underscores for spaces: a
    // title "First part" under "doc" gives "doc > First_part".
    const std::string child = "doc > " + support::text::replace_all(title, " ", "_");
    brain->file_cabinet.set("doc", "<Body>\nold\n</Body>\n<SourcePath>" + doc.string() + "</SourcePath>");
    brain->file_cabinet.set(child, "old child");
    // Matches no section of the document. Such a child keeps its text and is reported in the log,
    // and the refresh of its parent still counts as a success.
    brain->file_cabinet.set("doc > Renamed heading", "kept");
    support::LogCapture log;
    ASSERT_TRUE(core::refresh_specific_file(stores, "doc"));
    EXPECT_EQ(brain->file_cabinet.get(child), section);
    EXPECT_EQ(brain->file_cabinet.get("doc > Renamed heading"), "kept");
    EXPECT_TRUE(log.contains("[Refresh] Updated exploded child: " + child));
    EXPECT_TRUE(
        log.contains("[Refresh] Could not find updated content for exploded child: doc > Renamed heading"));
}

// A missing dependency sets "error" whatever the status was before. Without one, "error" goes back
// to "idle" and other statuses stay, so "done" remains "done". A name listed in cached_files
// counts as present: the plain name for a file, "Node:" and the id for a node.
TEST_F(NodeExecutorTest, DependencyValidation) {
    struct Case {
        const char* name;
        std::string prompt;
        json cached;
        std::string before;
        std::string after;
    };
    const std::vector<Case> cases = {
        {"known file", "{{FILE:known}}", json::array(), "idle", "idle"},
        {"missing file", "{{FILE:gone}}", json::array(), "idle", "error"},
        {"missing file but cached", "{{FILE:gone}}", json{"gone"}, "error", "idle"},
        {"rag tag not examined", "{{RAG:FILE:gone}}", json::array(), "error", "idle"},
        {"known node", "{{NODE:1}}", json::array(), "done", "done"},
        {"missing node", "{{NODE:99}}", json::array(), "done", "error"},
        {"missing node but cached", "{{NODE:99}}", json{"Node:99"}, "idle", "idle"},
        {"non-digit node id not examined", "{{NODE: 99}}", json::array(), "idle", "idle"},
    };
    brain->file_cabinet.set("known", "<Body>\nk\n</Body>");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        graph.load_state(json::object());
        add_worker(1);
        add_worker(2, c.prompt, "gemini-x", json{{"cached_files", c.cached}});
        add_node(3, "Check", core::NODE_TYPE_REVIEW);
        graph.set_status(2, c.before);
        // The review starts in "error" on purpose: an examined node with nothing missing would be
        // reset to "idle", so an unchanged "error" shows it was skipped.
        graph.set_status(3, core::NODE_STATUS_ERROR);
        core::validate_node_dependencies(graph, brain->file_cabinet);
        EXPECT_EQ(canvas_status(2), c.after);
        EXPECT_EQ(canvas_status(3), "error");  // reviews are not examined
    }
}

}  // namespace
