/*
 * Checks how tags in double braces inside a prompt are replaced by file text, node results and
 * retrieved passages. The fixture owns the cabinet, the results and the lists that the query and
 * progress callbacks fill, and builds an engine over them, so a test can still change the data
 * between building the engine and calling resolve. Retrieval tags are resolved first, file tags
 * next and node tags last, and many expected strings depend on that order. The last test builds
 * the engine from a hub object instead of separate callbacks.
 */
#include "orvex_engine/prompts/prompt_template_engine.h"

#include "orvex_engine/brain/swarm_brain.h"
#include "support/log.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using orvex::PromptTemplateEngine;
using orvex::SourceList;

namespace {

// Arguments of one query, kept as copies so that they can be compared after resolve has returned.
struct QueryCall {
    SourceList sources;
    std::string query;
    int k = 0;
};

class PromptTemplateEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        cabinet.set("notes", "cabinet notes");
        cabinet.set("Folder > report 2024.pdf", "<doc>report body</doc>");
        // Present but empty must differ from missing: this entry resolves to nothing, while an
        // unknown name gives an error text. Node 2 below plays the same part for results.
        cabinet.set("empty", "");
        results[1] = "first output";
        results[2] = "";
    }

    // The callbacks write to the fixture through this, so an engine must not outlive its test.
    // Exclusions name files as they are and nodes as "Node:" with the number.
    PromptTemplateEngine engine(std::vector<std::string> exclude = {}, std::set<long long> optional = {},
                                std::map<std::string, std::string> overrides = {}) {
        return PromptTemplateEngine(
            cabinet,
            [this](const SourceList& sources, const std::string& query, int k,
                   const orvex::ProgressCallback& cb) {
                // Recorded before the answer is given, so an empty list proves that retrieval was
                // not started.
                calls.push_back({sources, query, k});
                if (cb) cb("Embedding Joint 100%");
                // Read when the query runs, so a test can change the answer after the engine is
                // built.
                return passages;
            },
            PromptTemplateEngine::lookup_in(results), [this](const std::string& p) { progress.push_back(p); },
            std::move(exclude), std::move(optional), std::move(overrides));
    }

    orvex::FileCabinet cabinet;
    orvex::NodeResults results;
    std::string passages = "PASSAGES";
    std::vector<QueryCall> calls;
    std::vector<std::string> progress;
};

TEST_F(PromptTemplateEngineTest, FileAndNodeTagsFollowTheirResolutionOrder) {
    // Node 1 is excluded, optional and has a result, while node 7 is excluded without one. Both
    // must give the cache reference, so the exclusion decides first.
    auto resolver = engine({"notes", "Node:1", "Node:7"}, {3, 1},
                           {{"notes", "OVERRIDE"}, {"Folder > report 2024.pdf", "live text"}});
    struct Case {
        std::string tag;
        std::string expected;
    };
    // Ids are parsed before they are compared: " 007 " becomes 7 and meets the exclusion Node:7.
    // Digits too large for a 64-bit integer still count as an id and are echoed in the waiting
    // text.
    const std::vector<Case> cases = {
        {"{{FILE:notes}}", "OVERRIDE"},  // override before cache reference and cabinet
        {"{{FILE:Folder > report 2024.pdf}}", "live text"},
        {"{{FILE:missing}}", "[ERROR: File 'missing' not found]"},
        {"{{FILE:}}", "[ERROR: File '' not found]"},
        {"{{FILE:empty}}", ""},
        {"{{NODE:abc}}", "[ERROR: Invalid Node ID]"},
        {"{{NODE:}}", "[ERROR: Invalid Node ID]"},
        {"{{NODE:1.5}}", "[ERROR: Invalid Node ID]"},
        {"{{NODE:1}}", "[REFERENCE: Node 1 is provided via Context Cache]"},  // cache before result
        {"{{NODE: 007 }}", "[REFERENCE: Node 7 is provided via Context Cache]"},
        {"{{NODE:3}}", ""},                          // optional input without result
        {"{{NODE:4}}", "[WAITING: Node 4 result]"},  // other node without result
        {"{{NODE:2}}", ""},                          // an empty result is still a result
        {"{{NODE:99999999999999999999}}", "[WAITING: Node 99999999999999999999 result]"},
    };
    // The angle brackets show that the neighbouring text survives and that an empty replacement
    // removes the whole tag, leaving "<>".
    for (const auto& c : cases)
        EXPECT_EQ(resolver.resolve("<" + c.tag + ">"), "<" + c.expected + ">") << c.tag;

    // With fewer exclusions and no overrides, the same tags fall through to the next source in the
    // order.
    auto plain = engine({"notes"});
    EXPECT_EQ(plain.resolve("{{FILE:notes}}"), "[REFERENCE: File 'notes' is provided via Context Cache]");
    EXPECT_EQ(plain.resolve("{{FILE:Folder > report 2024.pdf}}"), "<doc>report body</doc>");
    EXPECT_EQ(plain.resolve("{{NODE: 1 }}|{{NODE:+1}}"), "first output|first output");
    EXPECT_TRUE(calls.empty());
}

TEST_F(PromptTemplateEngineTest, EachPassSeesTheTextOfThePreviousOneOnly) {
    cabinet.set("chain", "file says {{NODE:1}}");
    results[5] = "node says {{FILE:notes}} and {{NODE:1}}";
    passages = "passage cites {{FILE:notes}}";
    auto resolver = engine({}, {}, {{"ovr", "override holds {{FILE:notes}} and {{NODE:1}}"}});

    EXPECT_EQ(resolver.resolve("{{FILE:chain}}"), "file says first output");
    // NODE is the last pass: what it inserts stays as written.
    EXPECT_EQ(resolver.resolve("{{NODE:5}}"), "node says {{FILE:notes}} and {{NODE:1}}");
    // The file pass does not read its own output again, so the inserted file tag stays, while the
    // later node pass still fills in node 1.
    EXPECT_EQ(resolver.resolve("{{FILE:ovr}}"), "override holds {{FILE:notes}} and first output");
    // The passage arrives in the first pass, so the file tag it cites is resolved by the second.
    EXPECT_EQ(resolver.resolve("{{RAG:NODE:1}}"),
              "\n[RAG_CONTEXT]\npassage cites cabinet notes\n[/RAG_CONTEXT]\n");
}

TEST_F(PromptTemplateEngineTest, AllRetrievalTagsShareOneQueryAndOneBlock) {
    const std::string tmpl = "Intro {{RAG:FILE:notes}} middle {{RAG:NODE: 1 }} and {{RAG:FILE:notes}} end";
    auto resolver = engine({}, {}, {{"notes", "OVERRIDE"}});

    // The block stands at the first retrieval tag and the other two become empty text, which
    // leaves the double spaces.
    EXPECT_EQ(resolver.resolve(tmpl), "Intro \n[RAG_CONTEXT]\nPASSAGES\n[/RAG_CONTEXT]\n middle  and  end");
    ASSERT_EQ(calls.size(), 1u);
    // The query is the whole template with its tags unresolved.
    EXPECT_EQ(calls[0].query, tmpl);
    EXPECT_EQ(calls[0].k, 6);
    // Overrides are not used for retrieval, and a repeated tag repeats its source.
    const SourceList expected = {
        {"notes", "cabinet notes"}, {"Node_1", "first output"}, {"notes", "cabinet notes"}};
    // Sources follow the order of the tags, and the name Node_1 is built from the parsed number,
    // without the spaces of the tag.
    EXPECT_EQ(calls[0].sources, expected);
    EXPECT_EQ(progress, std::vector<std::string>{"Embedding Joint 100%"});
}

TEST_F(PromptTemplateEngineTest, RetrievalWithoutUsableSourcesGivesTheErrorAtTheFirstTag) {
    auto resolver = engine();
    // Missing entry, empty entry, bad id, node without result, empty result.
    const std::string tmpl =
        "A{{RAG:FILE:missing}}B{{RAG:FILE:empty}}C{{RAG:NODE:x}}D{{RAG:NODE:9}}E{{RAG:NODE:2}}F";
    // With no source left the query is skipped, and the error stands without the block markers.
    EXPECT_EQ(resolver.resolve(tmpl), "A[RAG Error: No valid sources found]BCDEF");
    EXPECT_TRUE(calls.empty());

    // One usable source is enough to run the query. An error text that the query returns is
    // handled like a passage and goes inside the block.
    passages = "[RAG Error: no passage found]";
    EXPECT_EQ(resolver.resolve("{{RAG:FILE:missing}}{{RAG:FILE:notes}}"),
              "\n[RAG_CONTEXT]\n[RAG Error: no passage found]\n[/RAG_CONTEXT]\n");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].sources, (SourceList{{"notes", "cabinet notes"}}));
}

TEST_F(PromptTemplateEngineTest, TagsNeverSpanLinesAndEndAtTheFirstClosingBraces) {
    auto resolver = engine();
    EXPECT_EQ(resolver.resolve(""), "");
    EXPECT_EQ(resolver.resolve("{{FILE:no\ntes}} {{NODE:\n1}} {{RAG:FILE:no\ntes}}"),
              "{{FILE:no\ntes}} {{NODE:\n1}} {{RAG:FILE:no\ntes}}");
    // The tag ends at the first two closing braces, so the third one remains as text.
    EXPECT_EQ(resolver.resolve("{{FILE:notes}}}"), "cabinet notes}");
    // Tag names are case-sensitive and must follow the opening braces directly; a tag that does
    // not match is left as written.
    EXPECT_EQ(resolver.resolve("{{file:notes}} {{ FILE:notes}} {{RAG:file:notes}}"),
              "{{file:notes}} {{ FILE:notes}} {{RAG:file:notes}}");
    EXPECT_TRUE(calls.empty());

    cabinet.set("", "keyless");
    cabinet.set("Ünïcode ✓", "ok");
    EXPECT_EQ(resolver.resolve("{{FILE:}}/{{FILE:Ünïcode ✓}}"), "keyless/ok");
}

TEST_F(PromptTemplateEngineTest, RetrievalFailuresStayInsideTheBlock) {
    // Neither exception may leave resolve. The query's message appears inside the block, and a
    // lookup that throws counts as a node without a result.
    PromptTemplateEngine throwing(
        cabinet,
        [](const SourceList&, const std::string&, int, const orvex::ProgressCallback&) -> std::string {
            throw std::runtime_error("boom");
        },
        [](long long) -> std::optional<std::string> { throw std::runtime_error("results gone"); });
    EXPECT_EQ(throwing.resolve("x{{RAG:FILE:notes}}y{{NODE:1}}"),
              "x\n[RAG_CONTEXT]\n[RAG Error: boom]\n[/RAG_CONTEXT]\ny[WAITING: Node 1 result]");
}

TEST_F(PromptTemplateEngineTest, LinkedEntriesReachTheModelWithoutTheirLinkLines) {
    // The body must come back without the newline that joins it to the link lines.
    const std::string body = "<SourceFile name='l'>\nbody text\n</SourceFile>";
    const std::string entry =
        body + "\n<SourcePath>/home/ann/l.txt</SourcePath>\n<AutoRefresh>True</AutoRefresh>";
    cabinet.set("linked", entry);
    auto resolver = engine();
    EXPECT_EQ(resolver.resolve("Read {{FILE:linked}}"), "Read " + body);
    resolver.resolve("{{RAG:FILE:linked}}");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].sources.size(), 1u);
    EXPECT_EQ(calls[0].sources[0].second, body);
    EXPECT_EQ(cabinet.get("linked"), entry) << "the entry itself keeps its link";
}

TEST(PromptTemplateEngineHub, UsesTheHubCabinetAndRetrieval) {
    orvex::SwarmBrain brain;  // offline: retrieval answers with a bracketed marker
    brain.file_cabinet.set("doc", "some text");
    orvex::NodeResults results{{4, "four"}};
    // A mutex cannot be copied, so this one is declared before the resolver and is destroyed after
    // it.
    std::mutex guard;
    PromptTemplateEngine resolver(brain, PromptTemplateEngine::lookup_in(results, guard));

    EXPECT_EQ(resolver.resolve("{{FILE:doc}} {{NODE:4}}"), "some text four");
    support::LogCapture quiet;
    // Offline, the hub's own failure marker stands inside the block.
    const std::string rag = resolver.resolve("{{RAG:FILE:doc}}");
    // A reverse search from position 0 can match only at the start, which makes this a prefix
    // test; the rest of the marker is left open.
    EXPECT_EQ(rag.rfind("\n[RAG_CONTEXT]\n[RAG", 0), 0u) << rag;
    EXPECT_TRUE(rag.ends_with("\n[/RAG_CONTEXT]\n")) << rag;
}

}  // namespace
