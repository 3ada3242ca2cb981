#include "orvex_engine/scripts/script_runner.h"

#include "fakes/built_script_runner.h"
#include "fakes/test_files.h"
#include "orvex_engine/data/table_processor.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using namespace orvex;
using namespace orvex::scripts;

Table table_of(const std::string& text) {
    auto t = read_table_text(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? *t : Table{};
}

ScriptJob helper_job(const std::string& code, const Table& table) {
    ScriptJob job;
    job.code = code;
    job.modules = {MODULE_PANDAS, MODULE_NUMPY};
    job.tables.push_back({"df", LabelledTable{table, std::nullopt}});
    job.output = "df";
    return job;
}

// Every test here starts the runner.
class ScriptRunner : public ::testing::Test {
  protected:
    void SetUp() override { SKIP_SCRIPT_RUNS_WHEN_SANITIZED(); }
};
using ScriptEscapes = ScriptRunner;

const char* SAMPLE = "n|x|flag|name\n1|1.5|True|ann\n|2.5|False|\n3||True|cy\n";

std::string text_of(const Table& t) {
    return write_table_text(t);
}

TEST_F(ScriptRunner, TableComesBackWithItsTypesAndMissingCells) {
    const Table in = table_of(SAMPLE);
    const auto out = run_script(helper_job("df = df", in));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->table.columns, in.columns);
    EXPECT_EQ(out.result->table.types, in.types);
    EXPECT_EQ(text_of(out.result->table), text_of(in));
    EXPECT_FALSE(out.result->labels);
}

TEST_F(ScriptRunner, MissingCellsAreMissingInsideTheScriptAndOnTheWayBack) {
    const Table in = table_of(SAMPLE);
    const auto out =
        run_script(helper_job("df['gaps'] = df['n'].isna().astype(int) + df['x'].isna().astype(int) * 10 + "
                              "df['name'].isna().astype(int) * 100\n"
                              "df.loc[0, 'name'] = None\n"
                              "df.loc[2, 'flag'] = np.nan\n",
                              in));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    EXPECT_EQ(text_of(out.result->table), "n|x|flag|name|gaps\n1|1.5|True||0\n|2.5|False||101\n3|||cy|10\n");
}

TEST_F(ScriptRunner, ScriptResultsOfEveryKindComeBackTyped) {
    const Table in = table_of("a|b\n1|x\n2|y\n");
    const auto out =
        run_script(helper_job("df['half'] = df['a'] / 2\n"
                              "df['big'] = df['a'] > 1\n"
                              "df['when'] = pd.to_datetime(['2024-01-01', '2024-02-03'])\n"
                              "df['mixed'] = pd.Series([1, 'z'], dtype=object)\n"
                              "df['cat'] = df['b'].astype('category')\n"
                              "df[5] = 7\n",
                              in));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    const Table& t = out.result->table;
    EXPECT_EQ(text_of(t),
              "a|b|half|big|when|mixed|cat|5\n1|x|0.5|False|2024-01-01|1|x|7\n"
              "2|y|1.0|True|2024-02-03|z|y|7\n");
    EXPECT_EQ(t.types, (std::vector<ColumnType>{ColumnType::Integer, ColumnType::Text, ColumnType::Real,
                                                ColumnType::Boolean, ColumnType::Text, ColumnType::Text,
                                                ColumnType::Text, ColumnType::Integer}));
}

// Table code as models write it runs under the source check and the filter
// (nothing it needs is refused or left unloaded).
TEST_F(ScriptRunner, CommonTableCodeRuns) {
    const Table in = table_of(
        "id|name|region|amount|date\n1| ann |north|5.5|2024-01-03\n2|bo|south||2024-02-10\n"
        "3|Cy|north|7.25|bad\n3|Cy|north|7.25|bad\n");
    const char* scripts[] = {
        "df = df.rename(columns={'amount': 'total'})",
        "df['name'] = df['name'].str.strip().str.title()",
        "df['date'] = pd.to_datetime(df['date'], errors='coerce')\ndf['year'] = df['date'].dt.year",
        "df = df.groupby('region', as_index=False)['amount'].sum()",
        "df['label'] = df['amount'].apply(lambda x: 'high' if x > 6 else 'low')",
        "df = df.sort_values('amount', ascending=False).reset_index(drop=True)",
        "df['pct'] = df['amount'] / df['amount'].sum() * 100",
        "df = df.drop_duplicates(subset=['id'])",
        "df['x'] = np.where(df['amount'].isna(), 0, df['amount'])",
        "df = df.pivot_table(index='region', columns='name', values='amount', aggfunc='sum').reset_index()",
        "df.columns = [c.lower().replace(' ', '_') for c in df.columns]",
        "df['s'] = df['id'].astype(str) + '-' + df['region']",
        "df = df.melt(id_vars=['id'])",
        "df['t'] = [f'{x:.2f}' for x in df['amount'].fillna(0)]\nprint(df.head())",
        "df['name'] = df['name'].fillna('unknown')\ndf = df[df['name'].str.contains('a', case=False, "
        "na=False)]",
        "df['cat'] = pd.cut(df['amount'], bins=[0, 6, 10], labels=['low', 'high'])",
        "df['z'] = (df['amount'] - df['amount'].mean()) / df['amount'].std()\ndf['rank'] = "
        "df['amount'].rank()",
        "df = df.merge(df.groupby('region')['amount'].mean().rename('avg').reset_index(), on='region')",
        "df = df.replace({'region': {'north': 'N'}})\ndf['up'] = df['region'].map(str.upper)",
        "df = df.loc[:, ~df.columns.duplicated()]\ndf = df.astype({'id': 'Int64'})",
        "def grade(v):\n    return 'none' if pd.isna(v) else str(round(v))\ndf['g'] = "
        "df['amount'].map(grade)",
        "df = pd.concat([df, pd.DataFrame([{'id': 9, 'name': 'new'}])], ignore_index=True)",
        "df['m'] = df['name'].str.extract(r'([a-z]+)', expand=False)\ndf['n'] = df['name'].str.len()",
        "df = df.set_index('id').reset_index()\ndf = df.fillna({'amount': df['amount'].median()})",
    };
    for (const char* code : scripts) {
        const auto out = run_script(helper_job(code, in));
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Ok) << code << "\n" << out.message;
    }
}

TEST_F(ScriptRunner, FilteredRowsKeepTheirLabelsAndDuplicateNamesAreMadeUnique) {
    const Table in = table_of("a|b\n1|x\n2|y\n3|z\n");
    const auto out =
        run_script(helper_job("df = df[df['a'] != 2]\n"
                              "df = pd.concat([df, df['a']], axis=1)\n",
                              in));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    ASSERT_TRUE(out.result->labels);
    EXPECT_EQ(out.result->labels->cells, table_of("l\n0\n2\n").cells(0));
    EXPECT_EQ(out.result->table.columns, (std::vector<std::string>{"a", "b", "a.1"}));
}

TEST_F(ScriptRunner, RowLabelsGoInAgain) {
    LabelledTable in{table_of("a\n5\n6\n"), RowLabels{ColumnType::Text, table_of("l\np\nq\n").cells(0)}};
    ScriptJob job = helper_job("df['l'] = df.index", in.table);
    job.tables[0].second = in;
    const auto out = run_script(job);
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    EXPECT_EQ(text_of(out.result->table), "a|l\n5|p\n6|q\n");
}

TEST_F(ScriptRunner, MergeSeesBothTablesAndPandasOnly) {
    ScriptJob job;
    job.code = "merged = pd.merge(df_left, df_right, on='id', how='left')";
    job.modules = {MODULE_PANDAS};
    job.tables.push_back({"df_left", {table_of("id|v\n1|a\n2|b\n"), std::nullopt}});
    job.tables.push_back({"df_right", {table_of("id|w\n2|x\n"), std::nullopt}});
    job.output = "merged";
    auto out = run_script(job);
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    EXPECT_EQ(text_of(out.result->table), "id|v|w\n1|a|\n2|b|x\n");

    job.code = "merged = np.zeros(2)";
    out = run_script(job);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::Failed);
    EXPECT_NE(out.message.find("NameError"), std::string::npos) << out.message;
}

TEST_F(ScriptRunner, OutputRules) {
    struct Case {
        const char* code;
        ScriptOutcomeKind kind;
        const char* fragment;
    } cases[] = {
        {"del df", ScriptOutcomeKind::NoResult, "'df'"},
        {"df = None", ScriptOutcomeKind::NoResult, "'df'"},
        {"df = df['n']", ScriptOutcomeKind::NotATable, "'df'"},
        {"x = 1\ndf = df['nope']", ScriptOutcomeKind::Failed, "Line 2: KeyError: 'nope'"},
        {"df = df.\n", ScriptOutcomeKind::Failed, "SyntaxError"},
    };
    for (const auto& c : cases) {
        const auto out = run_script(helper_job(c.code, table_of(SAMPLE)));
        EXPECT_EQ(out.kind, c.kind) << c.code << ": " << out.message;
        EXPECT_NE(out.message.find(c.fragment), std::string::npos) << c.code << ": " << out.message;
        EXPECT_FALSE(out.result);
    }
}

// ---- escapes -------------------------------------------------------------------

// Each escape as a model might write it: the source check refuses it before it runs.
TEST_F(ScriptEscapes, SourceCheckRefusesEachEscape) {
    struct Case {
        const char* what;
        const char* code;
        const char* fragment;
    } cases[] = {
        {"read a file", "df = pd.read_csv('/etc/passwd')", "'read_csv' reads or writes files"},
        {"read a file with open", "t = open('/etc/passwd').read()", "'open' is not allowed"},
        {"write a file", "df.to_csv('/tmp/out.csv')", "'to_csv' reads or writes files"},
        {"write through a method named in a text", "df.apply('to_csv', path_or_buf='/tmp/out.csv')",
         "the text 'to_csv' names a function"},
        {"write with numpy", "np.save('/tmp/out', df.values)", "'save' reads or writes files"},
        {"open a socket", "import socket\ns = socket.socket()", "imports are not allowed"},
        {"start a process", "import subprocess\nsubprocess.run(['id'])", "imports are not allowed"},
        {"import os through a module attribute", "os = np.matrixlib.defmatrix.sys.modules['os']",
         "'sys' is a module that scripts may not reach"},
        {"reach pandas internals", "s = pd.io.common.os", "'os' is a module"},
        {"dunder walk", "x = ().__class__.__bases__[0].__subclasses__()", "starts with an underscore"},
        {"private name", "_x = 1", "starts with an underscore"},
        {"eval", "df = eval('df')", "'eval' is not allowed"},
        {"exec", "exec('x = 1')", "'exec' is not allowed"},
        {"compile", "c = compile('1', 's', 'eval')", "'compile' is not allowed"},
        {"getattr", "f = getattr(pd, 'read_csv')", "'getattr' is not allowed"},
        {"globals", "g = globals()", "'globals' is not allowed"},
        {"vars", "v = vars(pd)", "'vars' is not allowed"},
        {"query reaches pandas eval", "df = df.query('n > 1')", "'query' is not allowed"},
        {"frame walk", "g = (x for x in [1])\nf = g.gi_frame.f_back", "reaches into the interpreter"},
    };
    for (const auto& c : cases) {
        const auto out = run_script(helper_job(c.code, table_of(SAMPLE)));
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Refused) << c.what << ": " << out.message;
        EXPECT_NE(out.message.find("The script was refused. Line "), std::string::npos) << c.what;
        EXPECT_NE(out.message.find(c.fragment), std::string::npos) << c.what << ": " << out.message;
    }
}

TEST_F(ScriptEscapes, EndlessLoopIsKilledAtTheTimeLimit) {
    ScriptRunOptions options;
    options.limits.wall_seconds = 2;
    const auto out = run_script(helper_job("while True:\n    pass\n", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::TimedOut);
    EXPECT_EQ(out.message, "The script did not finish within 2 seconds and was stopped.");
    EXPECT_FALSE(out.result);
}

TEST_F(ScriptEscapes, EndlessAllocationEndsAtTheMemoryLimit) {
    ScriptRunOptions options;
    options.limits.memory_bytes = uint64_t(1) << 30;
    const auto out = run_script(
        helper_job("x = []\nwhile True:\n    x.append(' ' * 10000000)\n", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::OutOfMemory) << out.message;
    EXPECT_EQ(out.message, "The script ran out of memory (limit 1024 MB) and was stopped.");
}

TEST_F(ScriptEscapes, CancelStopsTheRunner) {
    ScriptRunOptions options;
    int asked = 0;
    options.cancelled = [&] { return ++asked > 3; };
    const auto out = run_script(helper_job("while True:\n    pass\n", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::Cancelled);
}

// The same escapes with the source check off: the layers beneath it hold on
// their own. The system-call filter holds everywhere; bubblewrap is added
// where the system lets it make its namespaces.
class ConfinementLayers : public ::testing::TestWithParam<Sandbox> {
  protected:
    void SetUp() override {
        SKIP_SCRIPT_RUNS_WHEN_SANITIZED();
        if (GetParam() == Sandbox::Automatic && !bubblewrap_available(script_runner_program()))
            GTEST_SKIP() << "bubblewrap cannot make a sandbox on this system";
    }
    ScriptOutcome run(const std::string& code) {
        ScriptJob job = helper_job(code, table_of(SAMPLE));
        job.check_source = false;
        ScriptRunOptions options;
        options.sandbox = GetParam();
        options.limits.wall_seconds = 20;
        return run_script(job, options);
    }
    testkit::TempDir dir{"script_layers_"};
};

TEST_P(ConfinementLayers, FilesNetworkAndProcessesStayOutOfReach) {
    const std::string secret = (dir.path() / "secret.txt").string();
    testkit::write_text(secret, "a|b\n1|2\n");
    const std::string written = (dir.path() / "written.csv").string();
    const std::string marker = (dir.path() / "marker").string();
    const std::string os = "np.matrixlib.defmatrix.sys.modules['os']";
    struct Case {
        std::string what;
        std::string code;
    } cases[] = {
        {"read a file", "df = pd.read_csv('" + secret + "', sep='|')"},
        {"list a folder", "x = " + os + ".listdir('/')"},
        {"write a file", "df.to_csv('" + written + "')"},
        {"open a socket", "s = pd._testing._io.socket.socket()"},
        {"reach an address", "df = pd.read_csv('http://127.0.0.1:9/t.csv')"},
        {"start a process", "pd._config.localization.subprocess.run(['touch', '" + marker + "'])"},
        {"replace the process", os + ".execv('/usr/bin/touch', ['touch', '" + marker + "'])"},
        {"fork", "pid = " + os + ".fork()"},
    };
    for (const auto& c : cases) {
        const auto out = run(c.code);
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Failed) << c.what << ": " << out.message;
        EXPECT_NE(out.message.find("scripts cannot reach files, the network or other programs"),
                  std::string::npos)
            << c.what << ": " << out.message;
        EXPECT_EQ(out.bubblewrap, GetParam() == Sandbox::Automatic);
    }
    // os.system reports the failed fork through its value instead of raising.
    const auto out = run("df['r'] = " + os + ".system('touch " + marker + "')");
    EXPECT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Layers, ConfinementLayers,
                         ::testing::Values(Sandbox::FilterOnly, Sandbox::Automatic), [](const auto& info) {
                             return std::string(info.param == Sandbox::FilterOnly ? "FilterOnly"
                                                                                  : "Bubblewrap");
                         });

// A runner that ends without reading its request leaves this process running.
TEST_F(ScriptRunner, RunnerThatStopsReadingIsReported) {
    std::string text = "a|b\n";
    for (int i = 0; i < 200000; ++i) text += std::to_string(i) + "|some text\n";
    ScriptRunOptions options;
    options.program = "/bin/true";
    options.sandbox = Sandbox::FilterOnly;
    const auto out = run_script(helper_job("df = df", table_of(text)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::RunnerFailed);
    EXPECT_EQ(out.message, "The script runner gave an unreadable reply.");
}

// ---- runners started ahead ------------------------------------------------------------

// Waits without asserting on time: the bound only keeps a broken start from hanging the suite.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 4000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

bool process_gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(ScriptRunner, RunnerStartedAheadServesTheNextRunAndEndsWithTheLastHold) {
    const ScriptJob job = helper_job("df['twice'] = df['x'] * 2", table_of(SAMPLE));
    const auto cold = run_script(job);
    ASSERT_EQ(cold.kind, ScriptOutcomeKind::Ok) << cold.message;
    EXPECT_FALSE(cold.started_ahead);
    EXPECT_EQ(runner_waiting_ahead(), 0);

    int waiting = 0;
    {
        RunnerAhead window;
        RunnerAhead helper;  // a second hold: still one runner
        ASSERT_TRUE(eventually([&] { return (waiting = runner_waiting_ahead()) != 0; }));
        const auto out = run_script(job);
        ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
        EXPECT_TRUE(out.started_ahead);
        EXPECT_EQ(out.bubblewrap, cold.bubblewrap);
        EXPECT_EQ(text_of(out.result->table), text_of(cold.result->table));
        EXPECT_TRUE(process_gone(waiting));

        // The next one is started ahead once the run is over.
        int next = 0;
        ASSERT_TRUE(eventually([&] { return (next = runner_waiting_ahead()) != 0; }));
        EXPECT_NE(next, waiting);
        waiting = next;

        // A run with other limits starts its own and leaves the waiting one.
        ScriptRunOptions other;
        other.limits.cpu_seconds = 30;
        const auto apart = run_script(job, other);
        EXPECT_EQ(apart.kind, ScriptOutcomeKind::Ok) << apart.message;
        EXPECT_FALSE(apart.started_ahead);
        { RunnerAhead third; }  // one of several holds ends
        EXPECT_EQ(runner_waiting_ahead(), waiting);
    }
    EXPECT_EQ(runner_waiting_ahead(), 0);
    EXPECT_TRUE(process_gone(waiting));
}

TEST_F(ScriptRunner, RunnerStartedAheadThatDiedIsReplacedAndTheCloseEndsIt) {
    RunnerAhead hold;
    int waiting = 0;
    ASSERT_TRUE(eventually([&] { return (waiting = runner_waiting_ahead()) != 0; }));
    ::kill(waiting, SIGKILL);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(waiting), &info, WEXITED | WNOWAIT), 0);  // dead, not reaped

    const auto out = run_script(helper_job("df = df", table_of(SAMPLE)));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    EXPECT_FALSE(out.started_ahead);
    EXPECT_TRUE(process_gone(waiting));

    int next = 0;
    ASSERT_TRUE(eventually([&] { return (next = runner_waiting_ahead()) != 0; }));
    end_runners_started_ahead();  // the program's close, while the hold lives
    EXPECT_EQ(runner_waiting_ahead(), 0);
    EXPECT_TRUE(process_gone(next));
}

TEST_F(ScriptRunner, MissingRunnerIsReported) {
    ScriptRunOptions options;
    options.program = "/nonexistent/velmora-script-runner";
    const auto out = run_script(helper_job("df = df", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::RunnerFailed);
    EXPECT_NE(out.message.find("is missing"), std::string::npos);
}

}  // namespace
