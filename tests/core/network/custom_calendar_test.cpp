/*
 * Tests the mapper that runs a user's Python calendar code and turns segment labels into
 * positions. Code, an optional pattern and the labels go in; out comes a callable mapper or an
 * empty one, and an info line may say what went wrong. Two failures are kept apart: a label the
 * code cannot place takes its index and still counts as "calendar", while an empty mapper makes
 * the segments "even". Later tests go through the saved calendar, a full build and the background
 * refresh. Consent to run without bubblewrap is shared state, which the fixture sets and withdraws
 * around its tests.
 */
#include "core/network/custom_calendar.h"

#include "core/network/network_build.h"
#include "core/network/network_refresh.h"
#include "fakes/built_script_runner.h"
#include "fakes/scripted_router.h"
#include "fakes/test_files.h"
#include "orvex_engine/entities/entity_graph.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace entities = orvex::entities;
using core::CustomCalendar;

// Two colour seasons of 30 days; "Day N" is no label of it.
const char* SEASONS =
    "import re\n"
    "SEASONS = {'Orange': 0, 'Violet': 30}\n"
    "def parse_label(label):\n"
    "    m = re.match(r'(\\w+) (\\d+)$', label)\n"
    "    return SEASONS[m.group(1)] + int(m.group(2))\n";

// Only id and label are filled in; position and type are left for the segmenter to set.
std::vector<entities::TimeSegmentRecord> segments_of(const std::vector<std::string>& labels) {
    std::vector<entities::TimeSegmentRecord> segments(labels.size());
    for (size_t i = 0; i < labels.size(); ++i) {
        segments[i].id = std::to_string(i);
        segments[i].label = labels[i];
    }
    return segments;
}

// The positions the segmenter gives these labels with the mapper, and their type.
std::string placed(const entities::CalendarMapper& mapper, const std::vector<std::string>& labels) {
    // Positions are cut to whole numbers for the text, so a fraction would not show here. The type
    // is kept beside the number because an index and a calendar position can be equal.
    auto segments = segments_of(labels);
    entities::apply_segment_positions("", segments, "calendar", mapper);
    std::string out;
    for (const auto& s : segments)
        out += std::to_string(static_cast<int>(s.position)) + ":" + s.position_type + " ";
    return out;
}

class CustomCalendarTest : public ::testing::Test {
  protected:
    void SetUp() override {
        SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
        // Where bubblewrap cannot work, the user has said the calendars may run without it.
        core::accept_calendar_without_bubblewrap(true);
    }
    // The consent outlives a test, so it is taken back here; otherwise later code in the same
    // program would start with a yes it was not given.
    void TearDown() override { core::accept_calendar_without_bubblewrap(false); }
    entities::CalendarMapper make(
        const std::string& code, const std::vector<std::string>& labels, const std::string& pattern = {},
        const orvex::scripts::ScriptRunOptions& options = core::calendar_run_options()) {
        // A marker rather than an empty text, so that a test can tell an untouched line from one
        // that was cleared.
        info = "before";
        return core::_make_calendar_mapper(CustomCalendar{"", code, pattern, false}, labels, &info, options);
    }
    // Holds the message of the latest make call, which overwrites the one before.
    std::string info;
};

TEST_F(CustomCalendarTest, SegmentsArePlacedByTheCalendar) {
    // In SEASONS a position is the season's offset plus the day: "Violet 2" is 30 + 2 = 32. "Day
    // 100" fits the expression but is not in the table, so the lookup raises a KeyError and the
    // label takes its index 2. The blanks around the hint pattern have to be trimmed, or it would
    // match none of the labels. "Orange 1" has no parentheses, goes in whole and gives 1; "Night
    // 2" falls back to index 2. Without groups, the match "Orange 7" gives 7.
    struct Case {
        const char* what;
        std::string code;
        std::string pattern;
        std::vector<std::string> labels;
        const char* expected;
    } cases[] = {
        {"a table at the top; an unknown label takes its index",
         SEASONS,
         "",
         {"Violet 2", "Orange 4", "Day 100", "Orange 4"},
         "32:calendar 4:calendar 2:calendar 4:calendar "},
        {"position_for alone",
         "def position_for(label):\n    return 10 * len(label)\n",
         "",
         {"ab", "abc"},
         "20:calendar 30:calendar "},
        {"the dialog's hint pattern takes the text in parentheses",
         SEASONS,
         "  \\(([^)]+)\\)  ",
         {"Chapter 1 (Violet 3)", "Orange 1", "Chapter 3 (Night 2)"},
         "33:calendar 1:calendar 2:calendar "},
        {"a pattern without groups passes the whole match",
         SEASONS,
         "Orange \\d+",
         {"The Orange 7 market"},
         "7:calendar "},
        {"a function that fails for every label",
         "def parse_label(label):\n    return int(label)\n",
         "",
         {"a", "b"},
         "0:calendar 1:calendar "},
    };
    for (const auto& c : cases) {
        const auto mapper = make(c.code, c.labels, c.pattern);
        ASSERT_TRUE(mapper) << c.what << ": " << info;
        EXPECT_EQ(placed(mapper, c.labels), c.expected) << c.what;
        // Labels that cannot be placed are not reported, not even when the function fails for all
        // of them.
        EXPECT_EQ(info, "before") << c.what;
    }
}

TEST_F(CustomCalendarTest, CodeThatGivesNoFunctionGivesNoMapperAndSaysWhy) {
    struct Case {
        const char* what;
        const char* code;
        const char* reason;  // in the info line; none: nothing said
    } cases[] = {
        {"blank code", "  \n ", nullptr},
        {"an import at the top", "import math\ndef parse_label(l):\n    return 1\n", "only re"},
        {"an import inside the function", "def parse_label(l):\n    import os\n    return 1\n", "only re"},
        {"a file read", "def parse_label(l):\n    return open('/etc/hostname').read()\n",
         "'open' is not allowed"},
        {"code that fails", "X = 1 / 0\ndef parse_label(l):\n    return 1\n", "ZeroDivisionError"},
        {"no function", "TABLE = {'a': 1}\n", "defines no function parse_label or position_for"},
    };
    for (const auto& c : cases) {
        const auto mapper = make(c.code, {"Orange 4", "Violet 1"});
        EXPECT_FALSE(mapper) << c.what;
        // An empty mapper still leaves the segments placed at their index, but as "even", which
        // tells this apart from a calendar whose labels all failed.
        EXPECT_EQ(placed(mapper, {"Orange 4", "Violet 1"}), "0:even 1:even ") << c.what;
        // Blank code counts as having no calendar, so there is nothing to report.
        if (!c.reason) {
            EXPECT_EQ(info, "before") << c.what;
            continue;
        }
        // Searching backwards from position 0 is a prefix test: the fixed sentence has to come
        // first, with the reason anywhere in the line.
        EXPECT_EQ(info.rfind(core::CALENDAR_UNUSED_INFO, 0), 0u) << c.what << ": " << info;
        EXPECT_NE(info.find(c.reason), std::string::npos) << c.what << ": " << info;
    }
}

TEST_F(CustomCalendarTest, APatternThatDoesNotCompileIsReportedAndLabelsGoWhole) {
    // A bad pattern costs only the pattern; the mapper still works. "(Orange 1)" then goes in with
    // its brackets, where the expression in SEASONS cannot match, so its 1 is its index. "missing
    // )" is how Python's re reports the group left open.
    const auto mapper = make(SEASONS, {"Violet 2", "(Orange 1)"}, "(([^)]+)");
    ASSERT_TRUE(mapper);
    EXPECT_EQ(placed(mapper, {"Violet 2", "(Orange 1)"}), "32:calendar 1:calendar ");
    EXPECT_EQ(info.rfind(core::CALENDAR_PATTERN_INFO, 0), 0u) << info;
    EXPECT_NE(info.find("missing )"), std::string::npos) << info;
}

TEST_F(CustomCalendarTest, ARunStoppedAtTheTimeLimitLeavesEveryLabelAtItsIndex) {
    auto options = core::calendar_run_options();
    // Kept short because the loop below never ends by itself. Reaching the limit still gives a
    // mapper, so the segments count as "calendar" although no label got a position from the code.
    options.limits.wall_seconds = 2;
    const auto mapper = make("def parse_label(label):\n    while True:\n        pass\n",
                             {"Violet 2", "Orange 4"}, "", options);
    ASSERT_TRUE(mapper);
    EXPECT_EQ(placed(mapper, {"Violet 2", "Orange 4"}), "0:calendar 1:calendar ");
    // Compared once with the function and once with the sentence written out, so that neither the
    // wording nor the number of seconds can change unnoticed.
    EXPECT_EQ(info, core::calendar_timed_out_info(2));
    EXPECT_EQ(info,
              "The custom calendar was stopped after 2 seconds; segments without a position were placed "
              "at their index.");
}

// The program's close stops a calendar run under way; only the stop can end
// this one, whose limits are far off. A run started after it works.
TEST_F(CustomCalendarTest, TheProgramsCloseStopsARunUnderWay) {
    auto options = core::calendar_run_options();
    options.limits.wall_seconds = 600;
    options.limits.cpu_seconds = 600;
    std::atomic<bool> started{false};
    // Waits until the run has asked its cancelled callback, then a little longer, so that the stop
    // meets a run under way and not one about to begin.
    std::thread stopper([&] {
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        core::stop_calendar_runs();
    });
    // The run calls this while it is going on. It only signals that and returns false, so it never
    // ends the run itself.
    options.cancelled = [&] {
        started = true;
        return false;
    };
    const auto mapper =
        make("def parse_label(label):\n    while True:\n        pass\n", {"Violet 2"}, "", options);
    // The thread uses started by reference and must end before that goes out of scope; destroying
    // a std::thread that was not joined would also end the whole program.
    stopper.join();
    // Being stopped gives no mapper, whereas reaching the time limit gives one that falls back to
    // the indexes.
    EXPECT_FALSE(mapper);
    EXPECT_NE(info, core::calendar_timed_out_info(600));
    EXPECT_TRUE(make(SEASONS, {"Violet 2"}));
}

// Where bubblewrap cannot make its sandbox, calendar code runs only once the
// user has said yes, as table scripts do; a run confined to the filter on
// purpose asks nothing.
TEST_F(CustomCalendarTest, WithoutBubblewrapTheCodeRunsOnlyOnceTheUserSaidYes) {
    // Points the runner at a program that does not exist. The destructor takes the setting back
    // when the test ends, also when an assertion leaves it early, so the tests after it are not
    // affected.
    struct NoBubblewrap {
        NoBubblewrap() { setenv(orvex::scripts::BUBBLEWRAP_ENV, "/nonexistent/bwrap", 1); }
        ~NoBubblewrap() { unsetenv(orvex::scripts::BUBBLEWRAP_ENV); }
    } no_bubblewrap;
    const std::vector<std::string> labels = {"Violet 2", "Orange 4"};
    const CustomCalendar calendar{"", SEASONS, "", false};
    // Takes back the yes given in SetUp; without this the refusal could not be seen.
    core::accept_calendar_without_bubblewrap(false);
    bool needs_answer = false;
    info = "before";
    EXPECT_FALSE(
        core::_make_calendar_mapper(calendar, labels, &info, core::calendar_run_options(), &needs_answer));
    EXPECT_TRUE(needs_answer);
    EXPECT_EQ(info, core::calendar_unused_info(core::CALENDAR_NOT_RUN_WITHOUT_BUBBLEWRAP));

    auto filter_only = core::calendar_run_options();
    // Consent is still withheld here. Only the sandbox choice differs from the refused run, so it
    // alone lets the code run and give 30 + 2 = 32 and 0 + 4 = 4.
    filter_only.sandbox = orvex::scripts::Sandbox::FilterOnly;
    // Cleared so that the true left by the refused run is not mistaken for a new question.
    needs_answer = false;
    EXPECT_EQ(
        placed(core::_make_calendar_mapper(calendar, labels, &info, filter_only, &needs_answer), labels),
        "32:calendar 4:calendar ");
    EXPECT_FALSE(needs_answer);

    // The options are those of the refused run again; the consent is the one thing that changed.
    core::accept_calendar_without_bubblewrap(true);
    EXPECT_EQ(placed(core::_make_calendar_mapper(calendar, labels, &info, core::calendar_run_options(),
                                                 &needs_answer),
                     labels),
              "32:calendar 4:calendar ");
    EXPECT_FALSE(needs_answer);
}

// The stored calendar: none or blank code gives no mapper without running
// anything; saved code maps.
TEST_F(CustomCalendarTest, TheStoredCalendarIsRead) {
    namespace fs = std::filesystem;
    // The store's file is shared with the build test below, so each removes it before and after.
    // The first check needs a store that holds no calendar at all.
    fs::remove(core::ENTITY_NETWORKS_PATH());
    std::string said = "kept";
    EXPECT_FALSE(core::_get_calendar_mapper({"Violet 2"}, &said));
    // Blank code can be saved, but it gives no mapper and leaves the message alone, just as a
    // missing calendar does.
    ASSERT_TRUE(core::entity_network_store()._save_custom_calendar("colours", "  ", "", false));
    EXPECT_FALSE(core::_get_calendar_mapper({"Violet 2"}, &said));
    EXPECT_EQ(said, "kept");
    ASSERT_TRUE(core::entity_network_store()._save_custom_calendar("colours", SEASONS, "", false));
    const auto mapper = core::_get_calendar_mapper({"Violet 2"}, &said);
    ASSERT_TRUE(mapper);
    EXPECT_EQ(mapper("Violet 2"), 32.0);
    EXPECT_EQ(said, "kept");
    fs::remove(core::ENTITY_NETWORKS_PATH());
}

// A build with "calendar" spacing places the segments of an invented
// calendar by it, the key cut out of each heading by the pattern.
TEST_F(CustomCalendarTest, ABuildWithCalendarSpacingPlacesSegmentsByTheCalendar) {
    namespace fs = std::filesystem;
    fs::remove(core::ENTITY_NETWORKS_PATH());
    // The $ matters: in "Chapter 1 Violet 2" the pattern would otherwise find "Chapter 1" first.
    // Anchored at the end it takes "Violet 2", which gives 30 + 2 = 32. "Night 9" is cut out as
    // well but has no season, so Chapter 3 takes its index 2.
    ASSERT_TRUE(
        core::entity_network_store()._save_custom_calendar("colours", SEASONS, "(\\w+ \\d+)$", false));
    core::BuildSettings settings;
    settings.time_mode = "regex";
    settings.time_regex = "^Chapter .*$";
    settings.spacing_mode = "calendar";
    const auto built = core::segment_for_build(
        {{"tale",
          "<Body>Chapter 1 (Violet 2)\nAlice met Bob.\nChapter 2 (Orange 4)\nBob left.\n"
          "Chapter 3 (Night 9)\nCarol came.\nChapter 4 (Violet 1)\nDora stayed.</Body>"}},
        settings);
    std::string placed;
    for (const auto& s : built.segments)
        placed += s.label + "=" + std::to_string(static_cast<int>(s.position)) + ":" + s.position_type + " ";
    // The slicer's titles keep no brackets.
    EXPECT_EQ(placed,
              "Chapter 1 Violet 2=32:calendar Chapter 2 Orange 4=4:calendar Chapter 3 Night 9=2:calendar "
              "Chapter 4 Violet 1=31:calendar ");
    // Empty although "Night 9" got no position from the code: falling back to the index is not
    // reported in a build either.
    EXPECT_EQ(built.calendar_info, "");
    fs::remove(core::ENTITY_NETWORKS_PATH());
}

// The background update of saved networks never runs calendar code: a
// "calendar" network's segments are placed evenly there.
TEST_F(CustomCalendarTest, TheBackgroundRefreshPlacesCalendarSegmentsEvenly) {
    testkit::TempDir dir{"velmora_calendar_refresh_"};
    // A store of its own in a temporary directory, handed to the refresh below, so the file used
    // by the other tests stays out of it.
    core::EntityNetworkStore store{(dir.path() / core::ENTITY_NETWORKS_FILE).string()};
    // Code that would place every segment at 500.
    ASSERT_TRUE(store._save_custom_calendar("", "def parse_label(l):\n    return 500\n", "", false));
    const char* old_text =
        "<SourceFile name='notes.txt'>\n2024-01-01 Alice met Bob.\n2024-02-01 Carol came.\n</SourceFile>";
    const char* new_text =
        "<SourceFile name='notes.txt'>\n2024-01-01 Alice met Bob.\n2024-02-01 Carol met Dora.\n</SourceFile>";
    entities::EntityNetworkRecord record;
    record.name = "colours";
    const auto cut = entities::build_time_segments({{"notes", old_text}}, "timestamp", 1, {}, "even");
    record.classification = {{"Alice", "People"}, {"Bob", "People"}, {"Carol", "People"}};
    auto graph = entities::build_entity_graph(record.classification, cut.full_text, cut.segments);
    record.nodes = std::move(graph.nodes);
    record.edges = std::move(graph.edges);
    record.full_text = cut.full_text;
    record.segments = cut.segments;
    record.build_metadata.source_keys = {"notes"};
    record.build_metadata.time_mode = "timestamp";
    // This setting is what would call for the calendar code; the old segments themselves were cut
    // with "even" spacing above.
    record.build_metadata.spacing_mode = "calendar";
    ASSERT_TRUE(store._save_networks_list({entities::to_json(record)}));

    orvex::FileCabinet cabinet;
    cabinet.set("notes", new_text);
    fakes::ScriptedRouter router;
    // Replies are used in the order queued: a list of names first, then the class of each name.
    router.push_reply("[\"Carol\", \"Dora\"]");
    router.push_reply("{\"Carol\": \"People\", \"Dora\": \"People\"}");
    core::NetworkRefreshRequest request;
    request.key = "notes";
    request.cabinet = &cabinet;
    request.router = &router;
    request.model = "Local: llama3";
    ASSERT_EQ(core::refresh_networks_for_source(store, request), std::vector<std::string>{"colours"});
    const auto saved = store._load_saved_networks().at(0);
    ASSERT_EQ(saved["segments"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // Positions 0 and 1 are the indexes. Had the stored code run, both segments would stand at
        // 500 with the type "calendar".
        EXPECT_EQ(saved["segments"][i]["position"].get<double>(), static_cast<double>(i));
        EXPECT_EQ(saved["segments"][i]["position_type"], "even");
    }
}

}  // namespace
