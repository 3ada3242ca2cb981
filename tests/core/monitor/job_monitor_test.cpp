/*
 * Checks the texts, colours and comparisons behind a view of runs and their nodes, by calling free
 * functions on records built by hand. A fan-out entry keeps one record per sub-agent; the output
 * view joins those records and a consolidated section into one text, the cleaned data is read back
 * from that section, and the row check compares its line count with the number of inputs. Styling
 * is tested on its own, both for a whole text and for a part inserted into a text already styled.
 */
#include "core/monitor/job_monitor.h"

#include "support/text.h"

#include <set>
#include <tuple>

#include <gtest/gtest.h>

namespace {

using namespace core::monitor;
using support::json;

// Every record gets an input so that the audit view has something to show, and the times are fixed
// so that two entries built alike read alike. An empty output stands for a fan-out still under
// way.
core::RunNodeEntry entry_with_agents(const std::vector<std::pair<std::string, std::string>>& agents,
                                     const std::string& output) {
    core::RunNodeEntry entry = core::RunNodeEntry::started("Rows");
    entry.start_time = "10:00:00";
    entry.end_time = "10:00:05";
    for (const auto& [name, out] : agents)
        entry.sub_agents.push_back(json{{"name", name}, {"input", "in " + name}, {"output", out}});
    entry.output = output;
    return entry;
}

// A row fan-out's consolidated output as the fan-out joins it.
std::string batches(const std::vector<std::string>& lines) {
    // Numbering starts at 0 and each batch ends in a blank line, so the cleaning has both
    // separators and empty lines to drop.
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
        text += "--- Batch " + std::to_string(i) + " ---\n" + lines[i] + "\n\n";
    return text;
}

TEST(JobMonitorTexts, ButtonsAndColours) {
    core::RunRecord run;
    run.run_id = "ab12cd34";
    run.timestamp = "2024-05-01 09:30:00";
    run.status = "running";
    EXPECT_EQ(run_button_text(run), "2024-05-01 09:30:00\nID: ab12cd34 [running]");
    // Selection wins over status: a running run is #444400, but #0066AA once it is selected.
    // "paused" has no colour of its own and gets the fallback #444.
    const std::vector<std::tuple<std::string, bool, std::string>> runs = {{"completed", false, "#004400"},
                                                                          {"running", false, "#444400"},
                                                                          {"cancelled", false, "#440000"},
                                                                          {"paused", false, "#444"},
                                                                          {"running", true, "#0066AA"}};
    for (const auto& [status, selected, colour] : runs)
        EXPECT_EQ(run_colour(status, selected), colour) << status;

    // A completed run with a failed entry says so in the list; its status stays "completed".
    run.status = "completed";
    // Two of the three entries failed, so the button gains a warning with the count 2, and the
    // colour is no longer that of a plain completed run.
    for (auto [key, status] : {std::pair{"1", "done"}, std::pair{"2", "error"}, std::pair{"3", "error"}}) {
        core::RunNodeEntry entry = core::RunNodeEntry::registered("N" + std::string(key));
        entry.status = status;
        run.nodes.emplace_back(key, entry);
    }
    EXPECT_EQ(core::monitor::error_count(run), 2u);
    EXPECT_EQ(run_button_text(run), "2024-05-01 09:30:00\nID: ab12cd34 [completed] \u26A0 2 error(s)");
    EXPECT_EQ(run_colour(run, false), std::string(core::monitor::RUN_WITH_ERRORS_COLOUR));
    EXPECT_EQ(run_colour(run, true), std::string("#0066AA"));
    EXPECT_EQ(run.status, "completed");
    // Only the entry that is done remains, so the warning and its colour go away again. Both
    // follow from the entries, not from the run's status.
    run.nodes.resize(1);
    EXPECT_EQ(run_colour(run, false), std::string("#004400"));
    EXPECT_EQ(run_button_text(run), "2024-05-01 09:30:00\nID: ab12cd34 [completed]");
    // "odd" is no known status and falls back to #222, which differs from the #333333 of a pending
    // node.
    const std::vector<std::tuple<std::string, bool, std::string>> nodes = {
        {"working", false, "#666600"}, {"done", false, "#005500"},    {"error", false, "#550000"},
        {"cancelled", false, "#444"},  {"waiting", false, "#885500"}, {"pending", false, "#333333"},
        {"odd", false, "#222"},        {"done", true, "#0066AA"}};
    for (const auto& [status, selected, colour] : nodes)
        EXPECT_EQ(node_colour(status, selected), colour) << status;
    core::RunNodeEntry entry = core::RunNodeEntry::registered("Writer");
    entry.status = "waiting";
    EXPECT_EQ(node_button_text(entry), "Writer\nWAITING");
}

TEST(JobMonitorTexts, NodesThatHaveNotStartedComeLast) {
    core::RunRecord run;
    auto add = [&](const std::string& key, const std::string& start) {
        core::RunNodeEntry entry = core::RunNodeEntry::registered(key);
        entry.start_time = start;
        run.nodes.emplace_back(key, entry);
    };
    // As plain strings the empty start times would sort first, so they need a rule of their own.
    // Keys 3 and 5 share 10:00:01 and keep the order in which they were added, and so do 1 and 4,
    // which have no start.
    add("1", "");
    add("2", "10:00:05");
    add("3", "10:00:01");
    add("4", "");
    add("5", "10:00:01");
    std::vector<std::string> keys;
    // node_order gives positions in run.nodes, not node keys, so each one has to be looked up.
    for (size_t i : node_order(run)) keys.push_back(run.nodes[i].first);
    EXPECT_EQ(keys, (std::vector<std::string>{"3", "5", "2", "1", "4"}));
}

TEST(JobMonitorTexts, OutputAndAuditViews) {
    core::RunNodeEntry single = core::RunNodeEntry::started("Writer");
    single.start_time = "09:00:00";
    single.output = "Done.";
    EXPECT_EQ(view_header(single), "Title: Writer\nStart: 09:00:00\nEnd: \n" + std::string(40, '-') + "\n\n");
    // Without sub-agent records the output is shown as it is. Its 0 expected rows are what the row
    // check answers with "no batch inputs".
    OutputView plain = output_view(single);
    EXPECT_EQ(plain.content, "Done.");
    EXPECT_EQ(plain.expected_rows, 0u);
    EXPECT_FALSE(plain.consolidated);

    const core::RunNodeEntry fan = entry_with_agents({{"Row 1", "a"}, {"Row 2", "b"}}, "a\nb");
    OutputView view = output_view(fan);
    const std::string dots = std::string(30, '.');
    // Each agent's block is a heading, its output, a blank line and 30 dots; the joined output
    // follows under its own marker. The two records also give the 2 expected rows.
    EXPECT_EQ(view.content, ">>> AGENT: Row 1\na\n\n" + dots + "\n>>> AGENT: Row 2\nb\n\n" + dots +
                                "\n\n--- CONSOLIDATED OUTPUT ---\na\nb");
    EXPECT_EQ(view.expected_rows, 2u);
    EXPECT_TRUE(view.consolidated);

    std::string audit;
    std::vector<Style> styles;
    // Text and styles are gathered apart, so a wrong style shows even where the joined text is
    // right. The last six of the ten styles are H2, Bold and Plain for each agent: its heading,
    // the input label and the input itself.
    for (const Segment& s : audit_view(fan)) {
        audit += s.text;
        styles.push_back(s.style);
    }
    EXPECT_EQ(audit,
              "=== SYSTEM PROMPT / TEMPLATE ===\nN/A\n\n=== BATCH EXECUTIONS (2) ===\n\n"
              "--- AGENT: Row 1 ---\nSPECIFIC INPUT DATA:\nin Row 1\n\n"
              "--- AGENT: Row 2 ---\nSPECIFIC INPUT DATA:\nin Row 2\n\n");
    EXPECT_EQ(styles, (std::vector<Style>{Style::H1, Style::InputHighlight, Style::InputHighlight, Style::H1,
                                          Style::H2, Style::Bold, Style::Plain, Style::H2, Style::Bold,
                                          Style::Plain}));
}

TEST(JobMonitorTexts, StylingMarksEveryPlaceOfAMatchedText) {
    struct Expected {
        std::string text;
        Style style;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<Expected> spans;
    };
    // An unclosed ** and a lone asterisk mark nothing, and inline code cannot cross a line break.
    // In the code point case **b** starts at 3, where a byte offset would be 5. In the last case
    // the second "# A" stands in the middle of a line, at offset 8, and is styled because the same
    // text is a heading above it.
    const std::vector<Case> cases = {
        {"bold keeps its asterisks and recurs",
         "**hot** and **hot**",
         {{"**hot**", Style::Bold}, {"**hot**", Style::Bold}}},
        {"italic, not inside bold", "an *odd* one, not * this, nor **x", {{"*odd*", Style::Italic}}},
        {"a heading line mid-output", "intro\n# Heading\nbody", {{"# Heading", Style::H1}}},
        {"second level", "## Part\n", {{"## Part", Style::H2}}},
        {"inline code on one line", "run `ls -l` or `x\ny`", {{"`ls -l`", Style::Code}}},
        {"offsets count code points", "\u00e9\u00e9 **b**", {{"**b**", Style::Bold}}},
        {"a plain text of a heading elsewhere is styled too",
         "# A\nsee # A",
         {{"# A", Style::H1}, {"# A", Style::H1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Spans count code points, so they are cut from the UTF-32 form; in the UTF-8 string they
        // would be off after the first accented letter.
        const std::u32string wide = support::text::to_u32(c.text);
        std::vector<Span> spans = style_spans(c.text);
        ASSERT_EQ(spans.size(), c.spans.size());
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_EQ(support::text::from_u32(wide.substr(spans[i].start, spans[i].length)), c.spans[i].text);
            EXPECT_EQ(spans[i].style, c.spans[i].style);
        }
    }
    // Ordered by priority: a bold span inside a heading is applied after it.
    std::vector<Span> both = style_spans("# Big **bold**");
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0].style, Style::H1);
    EXPECT_EQ(both[1].style, Style::Bold);
    // Two characters for "# " and four for "Big " put the bold text at 6.
    EXPECT_EQ(both[1].start, 6u);
}

// Styling an inserted part is styling the whole text again, span for span.
TEST(JobMonitorTexts, StylingAnInsertedPartMatchesStylingTheWhole) {
    using Key = std::tuple<int, size_t, size_t>;
    // Moves the spans that start at or after from by shift, as inserted text pushes them along.
    // The set ignores order and counts a span reported twice once, so only which spans exist is
    // compared.
    auto keys = [](const std::vector<Span>& spans, size_t from, size_t shift) {
        std::set<Key> out;
        for (const Span& s : spans)
            out.insert({static_cast<int>(s.style), s.start >= from ? s.start + shift : s.start, s.length});
        return out;
    };
    struct Case {
        const char* name;
        std::string before;  // the text as first styled
        size_t at;           // a line start of before
        std::string block;   // inserted there, ending in a line break
    };
    const std::string dots = std::string(30, '.') + "\n";
    const std::string head = ">>> AGENT: a\n**x** and *y* \u00e9\n\n" + dots;
    const std::string tail = "\n--- CONSOLIDATED OUTPUT ---\n# Head\n**z** later `c`\n";
    const std::vector<Case> cases = {
        {"new texts also in the old part, old ones in the new part", head + tail, head.size(),
         ">>> AGENT: b\n**z** `c` *y* see # Head \U0001F600 **x**\n\n" + dots},
        {"nothing to style", head + tail, head.size(), ">>> AGENT: c\nplain\n\n" + dots},
        {"at the very start", tail, 0, "# Head\n*new* and *y*\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string after = c.before;
        after.insert(c.at, c.block);
        TextStyler styler;
        const std::vector<Span> first = styler.style(c.before);
        // The insert call takes a byte offset and a byte length, while spans count code points,
        // hence at_cp. In the first case the accented letter before the insertion makes at_cp one
        // less than at, and the four-byte emoji makes the shift three less than the size of the
        // block.
        const std::vector<Span> added = styler.style_insert(after, c.at, c.block.size());
        const size_t at_cp = support::text::length(c.before.substr(0, c.at));
        std::set<Key> got = keys(first, at_cp, support::text::length(c.block));
        // The old spans, moved, and the added ones must together equal a fresh styling. The added
        // ones already carry positions in the new text, so they are not shifted.
        for (const Key& k : keys(added, 0, 0)) got.insert(k);
        EXPECT_EQ(got, keys(style_spans(after), 0, 0));
    }
}

TEST(JobMonitorTexts, ViewChangesOfAFanOutUnderWay) {
    core::RunNodeEntry shown = entry_with_agents({{"a", "1"}}, "");
    core::RunNodeEntry grown = shown;
    // A copy of shown with one record more: its block can be appended to the text on view. The
    // status set below does not stand in the way, but a true third argument makes the same growth
    // count as Other.
    grown.sub_agents.push_back(json{{"name", "b"}, {"output", "2"}});
    grown.status = "working";
    EXPECT_EQ(compare_for_view(shown, shown, false), ViewChange::Same);
    EXPECT_EQ(compare_for_view(shown, grown, false), ViewChange::AgentsAdded);
    EXPECT_EQ(compare_for_view(shown, grown, true), ViewChange::Other);
    // Starting at index 1 skips the agent already shown and leaves just the block to append.
    EXPECT_EQ(agent_blocks(grown, 1), ">>> AGENT: b\n2\n\n" + std::string(30, '.') + "\n");
    core::RunNodeEntry done = grown;
    // The records are the same, but the joined output brings a new consolidated section, which
    // appending agent blocks would not show.
    done.output = "joined";
    EXPECT_EQ(compare_for_view(grown, done, false), ViewChange::Other);
    // Its first record reads the same as the one in shown but is built anew, not copied as in
    // grown, and the answer is Other. Equal text alone therefore does not count as growth.
    core::RunNodeEntry restarted = entry_with_agents({{"a", "1"}, {"b", "2"}}, "");
    EXPECT_EQ(compare_for_view(shown, restarted, false), ViewChange::Other) << "other records";
    core::RunNodeEntry status_only = shown;
    // The status appears in neither the header nor the output text, so a change of it alone leaves
    // the view as it is.
    status_only.status = "done";
    EXPECT_EQ(compare_for_view(shown, status_only, false), ViewChange::Same);
}

TEST(JobMonitorTexts, CleanedDataOfAConsolidatedSection) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> lines;
    };
    const std::string header = "Title: Rows\nStart: 1\nEnd: 2\n" + std::string(40, '-') + "\n\n";
    // Reading starts after the first marker and ends at a second one; without a marker the result
    // is empty. Lines are trimmed, as "  two  " shows, and blank ones dropped. Separators are
    // dropped too: text between triple dashes, agent headings, the Title, Start and End lines and
    // a line of five dots, whereas three dots are kept as content.
    const std::vector<Case> cases = {
        {"no marker", "just text", {}},
        {"three batches",
         header + ">>> AGENT: a\nx\n\n..........\n\n--- CONSOLIDATED OUTPUT ---\n" +
             batches({"one", "  two  ", "three"}),
         {"one", "two", "three"}},
        {"separator lines of every kind",
         "--- CONSOLIDATED OUTPUT ---\n--- Part 1 (0-50%) ---\nA\n--- Sales : North ---\nB\n"
         "--- SOURCE A (left) ---\nC\n--- ITEM SEPARATOR ---\n--- anything ---\n>>> AGENT: z\n.....\n"
         "Title: t\nStart: s\nEnd: e\nD\n",
         {"A", "B", "C", "D"}},
        {"only up to a second marker",
         "--- CONSOLIDATED OUTPUT ---\nA\n--- CONSOLIDATED OUTPUT ---\nB",
         {"A"}},
        {"only separators", "--- CONSOLIDATED OUTPUT ---\n--- Batch 0 ---\n\n--- Batch 1 ---\n", {}},
        {"three dots are content", "--- CONSOLIDATED OUTPUT ---\n...\n", {"..."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract_cleaned_data(c.text), c.lines);
    }
}

TEST(JobMonitorTexts, RowCheck) {
    const std::vector<std::string> three = {"a", "b", "c"};
    // With no inputs the answer is NoBatch even though there are output lines, so a node without a
    // fan-out is never called a mismatch.
    RowCheck none = validate_rows(0, three);
    EXPECT_EQ(none.kind, RowCheck::Kind::NoBatch);
    EXPECT_EQ(none.message, "No batch inputs detected for this node.");
    RowCheck empty = validate_rows(3, {});
    EXPECT_EQ(empty.kind, RowCheck::Kind::NoOutput);
    EXPECT_EQ(empty.message, "No consolidated output section found to validate.");
    RowCheck match = validate_rows(3, three);
    EXPECT_EQ(match.kind, RowCheck::Kind::Match);
    EXPECT_EQ(match.message, "\u2705 Row counts match.\n\nInput rows: 3\nCleaned output rows: 3");
    RowCheck more = validate_rows(3, {"a", "b", "c", "d"});
    EXPECT_EQ(more.kind, RowCheck::Kind::Mismatch);
    EXPECT_EQ(more.message,
              "Row counts do NOT match.\n\nInput rows: 3\nCleaned output rows: 4\n\n"
              "Jumped to a likely problem area where an extra or split line may exist.");
    // "d" is the line past the three expected. With only two lines there is no such line, and the
    // last one, "b", is named instead.
    EXPECT_EQ(more.problem_line, "d");
    EXPECT_EQ(validate_rows(3, {"a", "b"}).problem_line, "b");
}

TEST(JobMonitorTexts, RetentionEntry) {
    // Blanks around the number and a leading plus are accepted, and 0 is a valid answer, distinct
    // from no value. The 20-digit number lies past the largest long long, about 9.2 * 10^18, and
    // gives no value rather than a wrapped one.
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"7", 7},           {" 30 ", 30},          {"0", 0},
        {"+5", 5},          {"abc", std::nullopt}, {"-1", std::nullopt},
        {"", std::nullopt}, {"1.5", std::nullopt}, {"99999999999999999999", std::nullopt}};
    for (const auto& [text, days] : cases) EXPECT_EQ(parse_retention_days(text), days) << text;
}

}  // namespace
