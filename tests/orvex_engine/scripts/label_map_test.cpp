/*
 * Sends small Python snippets through map_labels to the script runner and checks the position of
 * each label, the kind of outcome and the messages. The first tests cover the choice of function,
 * the label pattern and which return values count; the LabelMapEscapes tests cover confinement and
 * the memory and time limits, often with the source check off so that the layers under it are
 * reached. Two levels of failure run through the tests: a label that fails alone gets an empty
 * position in a run that is still Ok, while code that fails as a whole gives another kind and no
 * positions.
 */
#include "fakes/built_script_runner.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/scripts/script_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace orvex;
using namespace orvex::scripts;

using Positions = std::vector<std::optional<double>>;

// An empty pattern hands the labels over whole. Passing false for check_source lets code that
// would be refused reach the runner, which the confinement tests need.
LabelMapOutcome mapped(const std::string& code, std::vector<std::string> labels,
                       const std::string& pattern = {}, bool check_source = true,
                       const ScriptRunOptions& options = {}) {
    LabelMapJob job;
    job.code = code;
    job.labels = std::move(labels);
    job.pattern = pattern;
    job.check_source = check_source;
    return map_labels(job, options);
}

// Makes positions comparable and readable in a failure message: 32.0 and an empty position become
// "32.000000 - ". Only six decimals are kept, so smaller differences would not show.
std::string shown(const Positions& positions) {
    std::string out;
    for (const auto& p : positions) out += (p ? std::to_string(*p) : std::string("-")) + " ";
    return out;
}

// Every test here starts the runner.
class LabelMap : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps the test body from running, so the tests need no check of their
    // own.
    void SetUp() override { SKIP_SCRIPT_RUNS_WHEN_SANITIZED(); }
};
using LabelMapEscapes = LabelMap;

// A calendar of two colour seasons of 30 days, its table at the top level.
const char* SEASONS =
    "import re\n"
    "SEASONS = {'Orange': 0, 'Violet': 30}\n"
    "def parse_label(label: str) -> float:\n"
    "    m = re.match(r'(\\w+) (\\d+)$', label.strip())\n"
    "    return float(SEASONS[m.group(1)] + int(m.group(2)))\n";

TEST_F(LabelMap, EveryLabelIsMappedInOneRun) {
    struct Case {
        const char* what;
        // In the first case "Violet 2" gives 30 + 2 = 32. "Day 100" fits the expression in the
        // code, but "Day" is not a key of the table, so the KeyError costs that label its position
        // and leaves its neighbours alone.
        std::string code;
        // Cuts out the part of a label that the function receives. With the bracket pattern,
        // "Chapter 3 (Orange 4)" is passed as "Orange 4" and gives 4, and "Violet 9" has no
        // brackets, is passed whole and gives 30 + 9 = 39. "Prologue (Sea 1)" is cut to "Sea 1",
        // whose season is unknown.
        std::string pattern;
        // Repeated labels are kept: "Orange 4" occurs twice in the first case and gets a position
        // each time. The label "deep" recurses without end, and the error Python raises for that
        // also stays with its label.
        std::vector<std::string> labels;
        // One entry per label, in input order. The text '4' and True give no position although
        // Python's float() would accept both, and 10 ** 400 gives none because it is an integer
        // too large for a double.
        Positions expected;
    } cases[] = {
        {"a top-level table; an unknown season fails alone",
         SEASONS,
         "",
         {"Violet 2", "Orange 4", "Day 100", "Orange 4"},
         {32.0, 4.0, std::nullopt, 4.0}},
        {"position_for when there is no parse_label",
         "def position_for(label):\n    return len(label) * 2\n",
         "",
         {"ab", "", "abcd"},
         {4.0, 0.0, 8.0}},
        {"parse_label wins over position_for",
         "def position_for(label):\n    return 1.0\ndef parse_label(label):\n    return 2.0\n",
         "",
         {"x"},
         {2.0}},
        {"a pattern with a group passes its first group; unmatched labels stay whole",
         SEASONS,
         "\\(([^)]+)\\)",
         {"Chapter 3 (Orange 4)", "Violet 9", "Prologue (Sea 1)"},
         {4.0, 39.0, std::nullopt}},
        {"a pattern without groups passes the whole match",
         SEASONS,
         "[A-Z][a-z]+ \\d+",
         {"Part one: Violet 1, evening", "none here"},
         {31.0, std::nullopt}},
        {"names imported from re, re.error caught, multi-byte labels",
         "from re import search, IGNORECASE\n"
         "import re\n"
         "def parse_label(label):\n"
         "    try:\n"
         "        re.compile('(', IGNORECASE)\n"
         "    except re.error:\n"
         "        pass\n"
         "    m = search(r'(\\d+)', label)\n"
         "    return int(m.group(1)) + re.IGNORECASE * 0\n",
         "",
         {"Tag 12 – Grün", "Día 7"},
         {12.0, 7.0}},
        {"only finite numbers count",
         "VALUES = {'int': 7, 'float': 2.5, 'negative': -3, 'text': '4', 'none': None, 'true': True,\n"
         "          'nan': float('nan'), 'inf': float('inf'), 'huge': 10 ** 400, 'list': [1]}\n"
         "def parse_label(label):\n"
         "    if label == 'raise':\n"
         "        raise ValueError(label)\n"
         "    if label == 'deep':\n"
         "        return parse_label(label)\n"
         "    return VALUES[label]\n",
         "",
         {"int", "float", "negative", "text", "none", "true", "nan", "inf", "huge", "list", "raise", "deep",
          "missing"},
         {7.0, 2.5, -3.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
          std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        const auto out = mapped(c.code, c.labels, c.pattern);
        // Stops here on failure, since a run that is not Ok has no positions worth comparing and
        // its message gives the reason.
        ASSERT_EQ(out.run.kind, ScriptOutcomeKind::Ok) << c.what << ": " << out.run.message;
        EXPECT_EQ(shown(out.positions), shown(c.expected)) << c.what;
        EXPECT_EQ(out.pattern_error, "") << c.what;
    }
}

// A pattern's own sub with a bad template raises re's real error inside re's
// code, whose frames' globals hold the interpreter's built-ins.
const std::string RAISE_REAL_RE_ERROR =
    "import re\n"
    "def parse_label(label):\n"
    "    try:\n"
    "        re.compile('a').sub('\\\\g<>', 'a')\n"
    "    except Exception as e:\n";
// Completes the open except branch. The lookup sits in a field inside the format spec of another
// field, so a check that reads only the outer fields would miss it.
const std::string REAL_RE_ERROR_FORMAT =
    RAISE_REAL_RE_ERROR +
    "        return "
    "len('{0:{1.__traceback__.tb_next.tb_frame.f_globals[__builtins__][__import__]}}'.format(1, e))\n";
// Completes the same branch with a walk to the innermost frame of the traceback. Success would
// return a process id, which is a number, so an empty position shows that the walk was stopped.
const std::string REAL_RE_ERROR_FRAMES =
    RAISE_REAL_RE_ERROR +
    "        t = e.__traceback__\n"
    "        while t.tb_next:\n"
    "            t = t.tb_next\n"
    "        return t.tb_frame.f_globals['__builtins__']['__import__']('os')"
    ".getpid()\n";

TEST_F(LabelMap, CodeThatGivesNoFunctionSaysWhy) {
    struct Case {
        const char* what;
        const char* code;
        // NoResult means that the code ran but left no function under either name, Failed that
        // Python reported an error, and Refused that the source check turned the code down, even
        // for a statement inside the function body.
        ScriptOutcomeKind kind;
        // Part of the expected message. The places named in it count from the first line of the
        // job's own code: the failing TABLE['a'] is its second line, so whatever surrounds the
        // code in the runner must not shift the count.
        const char* fragment;
    } cases[] = {
        {"no function", "OFFSET = 3\n", ScriptOutcomeKind::NoResult,
         "The code defines no function parse_label or position_for."},
        {"a name that is no function", "parse_label = 3\n", ScriptOutcomeKind::NoResult,
         "defines no function"},
        {"fails at the top", "TABLE = {}\nX = TABLE['a']\ndef parse_label(l):\n    return 1\n",
         ScriptOutcomeKind::Failed, "Line 2: KeyError: 'a'"},
        {"a syntax error", "def parse_label(l)\n    return 1\n", ScriptOutcomeKind::Failed, "SyntaxError"},
        {"another import at the top", "import math\ndef parse_label(l):\n    return 1\n",
         ScriptOutcomeKind::Refused, "Line 1: only re and its functions can be imported."},
        {"a name of re that is not a function", "from re import enum\n", ScriptOutcomeKind::Refused,
         "only re and its functions can be imported"},
        {"an import inside the function", "def parse_label(l):\n    import os\n    return 1\n",
         ScriptOutcomeKind::Refused, "Line 2: only re"},
        {"a file read", "def parse_label(l):\n    return len(open('/etc/hostname').read())\n",
         ScriptOutcomeKind::Refused, "'open' is not allowed"},
        {"a field nested in a format spec walking a real re.error's frames", REAL_RE_ERROR_FORMAT.c_str(),
         ScriptOutcomeKind::Refused, "Line 6: a format text may not reach into its values"},
    };
    for (const auto& c : cases) {
        // A label that could be mapped is supplied, so the empty positions below come from the
        // code and not from an empty list.
        const auto out = mapped(c.code, {"Orange 4"});
        EXPECT_EQ(out.run.kind, c.kind) << c.what << ": " << out.run.message;
        EXPECT_NE(out.run.message.find(c.fragment), std::string::npos) << c.what << ": " << out.run.message;
        EXPECT_TRUE(out.positions.empty()) << c.what;
    }
}

TEST_F(LabelMap, APatternThatDoesNotCompileLeavesTheLabelsWhole) {
    // The first bracket of the pattern is never closed: the one inside [^)] is an ordinary
    // character, and the last one closes the inner group.
    const auto out = mapped(SEASONS, {"Orange 4", "(Violet 2)"}, "(([^)]+)");
    ASSERT_EQ(out.run.kind, ScriptOutcomeKind::Ok) << out.run.message;
    // Without a usable pattern "(Violet 2)" keeps its brackets. The code expects a word character
    // at the start, finds no match and fails on m.group, while "Orange 4" parses as usual.
    EXPECT_EQ(shown(out.positions), shown({4.0, std::nullopt}));
    // The pattern's error is reported in its own field, because the run itself is Ok.
    EXPECT_NE(out.pattern_error.find("missing )"), std::string::npos) << out.pattern_error;
}

TEST_F(LabelMap, NoLabelsAndManyLabels) {
    EXPECT_TRUE(mapped(SEASONS, {}).positions.empty());
    std::vector<std::string> labels;
    for (int i = 0; i < 3000; ++i) labels.push_back("Day " + std::to_string(i));
    const auto out = mapped("def parse_label(l):\n    return int(l.split()[1]) / 2\n", labels);
    ASSERT_EQ(out.run.kind, ScriptOutcomeKind::Ok) << out.run.message;
    // Must hold before the last element is read by index.
    ASSERT_EQ(out.positions.size(), labels.size());
    // The last label is "Day 2999", and 2999 / 2 = 1499.5 is exact in a double, so a plain
    // comparison is enough.
    EXPECT_EQ(out.positions[2999], 1499.5);
}

// Walks every attribute (dunders too), dictionary value and item reachable
// from `start` and counts the modules among them. The check is off: these
// are tests of the layers under it.
const char* MODULE_WALK =
    "def modules_reached(start):\n"
    "    found = 0\n"
    "    seen = set()\n"
    "    todo = [(start, 0)]\n"
    "    while todo:\n"
    "        x, depth = todo.pop()\n"
    "        key = object.__repr__(x)\n"
    "        if key in seen:\n"
    "            continue\n"
    "        seen.add(key)\n"
    "        if x.__class__.__name__ == 'module':\n"
    "            found += 1\n"
    "            continue\n"
    "        if depth >= 4:\n"
    "            continue\n"
    "        kids = []\n"
    "        try:\n"
    "            names = object.__dir__(x)\n"
    "        except Exception:\n"
    "            names = []\n"
    "        for n in names:\n"
    "            try:\n"
    "                kids.append(object.__getattribute__(x, n))\n"
    "            except Exception:\n"
    "                pass\n"
    "        if isinstance(x, dict):\n"
    "            kids += list(x.values())\n"
    "        elif isinstance(x, (tuple, list)):\n"
    "            kids += list(x)\n"
    "        elif x.__class__.__name__ == 'mappingproxy':\n"
    "            kids += list(dict(x).values())\n"
    "        todo += [(k, depth + 1) for k in kids]\n"
    "    return found\n";

// The walk looks at most four steps away and remembers objects by the text of object.__repr__,
// which holds type and address, so cycles end. Two caught exceptions are among the starting points
// because their tracebacks open further paths, one of them raised by a callback while re.sub is
// running.
TEST_F(LabelMapEscapes, NoAttributeOfReLeadsToAModule) {
    // The facade, its functions, flags and error class, and what they give.
    const std::string code = std::string(MODULE_WALK) +
                             "import re\n"
                             "def parse_label(label):\n"
                             "    things = [re, re.compile('(a)'), re.search('(a)', 'a'), re.error]\n"
                             "    try:\n"
                             "        re.compile('(')\n"
                             "    except re.error as e:\n"
                             "        things.append(e)\n"
                             "    try:\n"
                             "        re.sub('a', lambda m: 1 / 0, 'a')\n"
                             "    except ZeroDivisionError as e:\n"
                             "        things.append(e)\n"
                             "    return sum(modules_reached(t) for t in things)\n";
    const auto out = mapped(code, {"x"}, "", false);
    ASSERT_EQ(out.run.kind, ScriptOutcomeKind::Ok) << out.run.message;
    // The zero has to be a real return value: a walk that raised would give an empty position and
    // fail here.
    EXPECT_EQ(shown(out.positions), shown({0.0}));

    // The same walk finds the modules behind re itself (as table scripts get it).
    ScriptJob table;
    // Here re is supplied through the module list rather than imported by the code, and it is a
    // true module, so the walk counts its own starting point.
    table.code = std::string(MODULE_WALK) + "df = pd.DataFrame({'n': [modules_reached(re)]})\n";
    table.modules = {MODULE_PANDAS, MODULE_RE};
    table.output = "df";
    table.check_source = false;
    const auto real = run_script(table);
    ASSERT_EQ(real.kind, ScriptOutcomeKind::Ok) << real.message;
    // Without this control, a walk that could not find anything would pass the test above. A
    // missing cell is read as "0" and fails as well.
    EXPECT_NE(real.result->table.cell(0, 0).value_or("0"), "0");
}

TEST_F(LabelMapEscapes, ImportsAndFilesFailForTheLabelOnly) {
    struct Case {
        const char* what;
        // Placed after the def line and four spaces, so the first statement needs no indentation
        // while the following lines carry their own.
        const char* body;
    } cases[] = {
        {"import re gives the facade", "import re\n    return 0 if re.__class__.__name__ != 'module' else 1"},
        {"import of another module", "import os\n    return 1"},
        {"from-import of another module", "from os import path\n    return 1"},
        {"a dotted name of re", "import re.sub\n    return 1"},
        {"a module behind re", "from re import enum\n    return 1"},
        {"open is not there", "return len(open('/etc/hostname').read())"},
        {"a file opened through the interpreter's classes",
         "for c in ().__class__.__base__.__subclasses__():\n"
         "        if c.__name__ == '_wrap_close':\n"
         "            return len(c.__init__.__globals__['open']('/etc/hostname', 0).__class__.__name__)\n"
         "    return -1"},
    };
    for (const auto& c : cases) {
        const std::string code = std::string("def parse_label(label):\n    ") + c.body + "\n";
        // With the check off, a forbidden import or file access shows itself only when the
        // function runs, so it costs the label and not the run.
        const auto out = mapped(code, {"a", "b"}, "", false);
        ASSERT_EQ(out.run.kind, ScriptOutcomeKind::Ok) << c.what << ": " << out.run.message;
        // Only this case may return a number, 0 for an re whose class is not named module. In the
        // others any number fails the test, even the -1 for a class that was not found, so the
        // attempt has to end in an exception.
        if (std::string(c.what) == "import re gives the facade")
            EXPECT_EQ(shown(out.positions), shown({0.0, 0.0})) << c.what;
        else
            EXPECT_EQ(shown(out.positions), shown({std::nullopt, std::nullopt})) << c.what;
    }
}

// With the check off, the frames behind a real re.error lead nowhere, in
// either confinement: the guard refuses every frame a traceback holds.
TEST_F(LabelMapEscapes, TheFramesOfARealReErrorLeadNowhere) {
    // Here the attribute names stand inside a format text, so Python's formatter does the lookups
    // and not an expression in the code.
    const std::string format_walk = RAISE_REAL_RE_ERROR +
                                    "        return len('{0.__traceback__.tb_next.tb_frame.f_globals"
                                    "[__builtins__]}'.format(e))\n";
    for (const Sandbox sandbox : {Sandbox::FilterOnly, Sandbox::Automatic}) {
        // The Automatic round expects bubblewrap to be in use, so it is passed over where that is
        // unavailable; the FilterOnly round still runs.
        if (sandbox == Sandbox::Automatic && !bubblewrap_available(script_runner_program())) continue;
        ScriptRunOptions options;
        options.sandbox = sandbox;
        for (const std::string& code : {REAL_RE_ERROR_FRAMES, format_walk}) {
            const auto out = mapped(code, {"a"}, "", false, options);
            ASSERT_EQ(out.run.kind, ScriptOutcomeKind::Ok) << code << ": " << out.run.message;
            // Both snippets would return a number, a process id or a text length, if the frame
            // could be reached.
            EXPECT_EQ(shown(out.positions), shown({std::nullopt})) << code;
            // Confirms which confinement was in force, so that the two rounds cannot silently test
            // the same one.
            EXPECT_EQ(out.run.bubblewrap, sandbox == Sandbox::Automatic);
        }
    }
}

TEST_F(LabelMapEscapes, UnboundedAllocationFailsTheLabelAtTheMemoryLimit) {
    ScriptRunOptions options;
    // 512 shifted left by 20 bits is 536870912 bytes. Each round of the loop keeps another ten
    // million one-byte characters, so the limit is met in fewer than 54 rounds.
    options.limits.memory_bytes = uint64_t(512) << 20;
    // Touching the memory is slow on a loaded machine: only the memory limit may end these calls.
    options.limits.wall_seconds = 600;
    options.limits.cpu_seconds = 600;
    const auto out =
        mapped("def parse_label(label):\n    x = []\n    while True:\n        x.append(' ' * 10 ** 7)\n",
               {"a", "b"}, "", true, options);
    ASSERT_EQ(out.run.kind, ScriptOutcomeKind::Ok) << out.run.message;
    // The second label shows that the runner survives the first failure and carries on; the run
    // stays Ok although no label got a position.
    EXPECT_EQ(shown(out.positions), shown({std::nullopt, std::nullopt}));
}

TEST_F(LabelMapEscapes, EndlessWorkIsStoppedAtTheTimeLimit) {
    struct Case {
        const char* what;
        const char* code;
        const char* pattern;
    } cases[] = {
        {"an endless parse_label", "def parse_label(label):\n    while True:\n        pass\n", ""},
        {"an endless top level", "while True:\n    pass\n", ""},
        {"a catastrophic pattern in the code",
         "import re\ndef parse_label(label):\n    return len(re.findall(r'(a+)+$', label))\n", ""},
        {"a catastrophic label pattern", "def parse_label(label):\n    return 1\n", "(a|aa)+$"},
    };
    ScriptRunOptions options;
    // Kept short because each case runs until the limit, so the four together take at least eight
    // seconds.
    options.limits.wall_seconds = 2;
    for (const auto& c : cases) {
        // The second label is 64 letters and a "!", which keeps $ from matching. Both patterns can
        // split the letters in exponentially many ways and try them all before giving up, while
        // the label "a" is done at once.
        const auto out = mapped(c.code, {"a", std::string(64, 'a') + "!"}, c.pattern, true, options);
        EXPECT_EQ(out.run.kind, ScriptOutcomeKind::TimedOut) << c.what << ": " << out.run.message;
        // A timeout ends the whole run, so even labels that were finished before it, such as "a"
        // in the pattern cases, get no position.
        EXPECT_TRUE(out.positions.empty()) << c.what;
    }
}

}  // namespace
