/*
 * Feeds small text tables and pandas scripts to run_script and checks the kind, message and table
 * that come back. A job meets a source check, then a guard inside the runner, then a system-call
 * filter, with bubblewrap around it where available; the escape tests switch the upper layers off
 * in turn so that the lower ones have to answer alone. Further tests follow the runner as a
 * process that is started ahead, killed, limited or missing. The last group works on the wire
 * format, with forged replies and encoded tables, and decodes the largest forgeries in a child
 * process under a tight memory limit.
 */
#include "orvex_engine/scripts/script_runner.h"

#include "fakes/built_script_runner.h"
#include "fakes/test_files.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/scripts/rows_affected.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

namespace {

using namespace orvex;
using namespace orvex::scripts;

// Text that cannot be read is reported with EXPECT, since ASSERT cannot return from a function
// that gives back a value. The test then goes on with an empty table, so its later checks may fail
// too; the first failure printed is the one to look at.
Table table_of(const std::string& text) {
    auto t = read_table_text(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t ? *t : Table{};
}

// The table goes in under the name that is also read back, so a script that leaves df alone
// returns its input. The source check and the guard are not touched here and keep their defaults;
// tests that want them off set the fields on the returned job.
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
    // The skip sits in SetUp because googletest does not run the body of a test that was skipped
    // there. In the body it would have to be repeated in each test.
    void SetUp() override { SKIP_SCRIPT_RUNS_WHEN_SANITIZED(); }
};
using ScriptEscapes = ScriptRunner;

// Three rows of four columns, with one gap each in n, x and name and none in flag. Tests below
// rely on this shape: a column that a script adds lands at index 4, the next at 5, and row 0 has
// no gap.
const char* SAMPLE = "n|x|flag|name\n1|1.5|True|ann\n|2.5|False|\n3||True|cy\n";

std::string text_of(const Table& t) {
    return write_table_text(t);
}

// The types are compared besides the text, because a number column that came back as text would
// print the same. The gap in n is the hard part: pandas' plain integer column cannot hold a
// missing value, yet the 1 has to come back as 1 and not 1.0.
TEST_F(ScriptRunner, TableComesBackWithItsTypesAndMissingCells) {
    const Table in = table_of(SAMPLE);
    const auto out = run_script(helper_job("df = df", in));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->table.columns, in.columns);
    EXPECT_EQ(out.result->table.types, in.types);
    EXPECT_EQ(text_of(out.result->table), text_of(in));
    // The script leaves the rows numbered 0, 1, 2, and such plain numbering is not sent back as
    // labels. Compare the filtered table further down, which does get labels.
    EXPECT_FALSE(out.result->labels);
}

TEST_F(ScriptRunner, MissingCellsAreMissingInsideTheScriptAndOnTheWayBack) {
    const Table in = table_of(SAMPLE);
    // The gaps column gives each input column its own decimal place: 1 for n, 10 for x, 100 for
    // name. It is computed before the two assignments, so the cells blanked afterwards do not
    // count in it.
    const auto out =
        run_script(helper_job("df['gaps'] = df['n'].isna().astype(int) + df['x'].isna().astype(int) * 10 + "
                              "df['name'].isna().astype(int) * 100\n"
                              "df.loc[0, 'name'] = None\n"
                              "df.loc[2, 'flag'] = np.nan\n",
                              in));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    // Row 0 had no gap and gets 0, row 1 lacks n and name and gets 1 + 100 = 101, row 2 lacks x
    // and gets 10. None in a text column and NaN in a boolean one both come back as empty cells,
    // and flag still prints True and False.
    EXPECT_EQ(text_of(out.result->table), "n|x|flag|name|gaps\n1|1.5|True||0\n|2.5|False||101\n3|||cy|10\n");
}

TEST_F(ScriptRunner, ScriptResultsOfEveryKindComeBackTyped) {
    const Table in = table_of("a|b\n1|x\n2|y\n");
    // Each added column is a different pandas type, to see which table type it ends up as. The
    // last one is named by the number 5, not by a text, and still has to come back with a name.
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
    // Dates without a time of day print as the date alone, and 2 / 2 prints as 1.0 because half is
    // a real column. The mixed column holds the number 1 and the text z and comes back as text.
    EXPECT_EQ(text_of(t),
              "a|b|half|big|when|mixed|cat|5\n1|x|0.5|False|2024-01-01|1|x|7\n"
              "2|y|1.0|True|2024-02-03|z|y|7\n");
    // Dates, mixed values and categories have no table type of their own here and arrive as Text.
    // The printed form above cannot show this, hence the separate check.
    EXPECT_EQ(t.types, (std::vector<ColumnType>{ColumnType::Integer, ColumnType::Text, ColumnType::Real,
                                                ColumnType::Boolean, ColumnType::Text, ColumnType::Text,
                                                ColumnType::Text, ColumnType::Integer}));
}

// Table code as models write it runs under the source check and the filter
// (nothing it needs is refused or left unloaded).
TEST_F(ScriptRunner, CommonTableCodeRuns) {
    // The rows are chosen to give the scripts something to trip over: spaces around ann, a missing
    // amount for bo, a date that cannot be parsed, and a repeated row with id 3.
    const Table in = table_of(
        "id|name|region|amount|date\n1| ann |north|5.5|2024-01-03\n2|bo|south||2024-02-10\n"
        "3|Cy|north|7.25|bad\n3|Cy|north|7.25|bad\n");
    // A script belongs here when it is ordinary table work that must not be refused. Its result is
    // not compared, so wrong values would go unnoticed; the tests around this one look at values.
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
        "sums = {'amount': ['sum', 'mean']}\ndf = df.groupby('region').agg(sums).reset_index()",
        "df = df.groupby('region').agg(total=pd.NamedAgg(column='amount', aggfunc='sum'), n=('id', 'count'))",
        "df['a'] = df['amount'].apply(lambda v: '{:.1f}'.format(v))\ndf['b'] = df['id'].transform('abs')",
        "match len(df):\n    case 0:\n        df['k'] = 'none'\n    case [*_]:\n        pass\n    case _:\n"
        "        df['k'] = 'some'",
        // what pandas does on the way: a named tuple per itertuples, the stack
        // level and the referents read for a copy warning, a deprecation
        // warning, forward references of its annotations
        "df['row'] = [r.name for r in df.itertuples()]\ndf['z'] = df.apply(lambda r: r['id'] * 2, axis=1)",
        "sub = df[df['id'] > 1]\nsub['x'] = 1\ndf = sub.fillna(method='ffill')",
        "df['d'] = pd.to_datetime(df['date'], errors='coerce')\ndf = df.set_index('d').resample('M')"
        ".sum(numeric_only=True).reset_index()\ndf = df.describe(include='all').reset_index()",
        "df = df.convert_dtypes()\ndf['w'] = pd.to_datetime(df['date'], errors='coerce').dt.day_name()",
        "df['e'] = df['amount'].ewm(span=2).mean()\ndf['cs'] = df.groupby('region').cumcount()\n"
        "df['sh'] = df.groupby('region')['id'].shift(1)\ndf = pd.merge_asof(df.sort_values('id'), "
        "df[['id', 'amount']].sort_values('id'), on='id')",
        "df['q'] = pd.qcut(df['id'], 2, labels=False, duplicates='drop')\ndf['r'] = df['amount'].rolling(2)"
        ".mean()\ndf['e'] = df['region'].astype('category').cat.codes\ndf = pd.crosstab(df['region'], "
        "df['name']).reset_index()",
    };
    // Each script starts from the same input table, so the order of the list does not matter.
    // EXPECT lets the loop go on after a failure, and the message carries the script's text since
    // the loop has no other label.
    for (const char* code : scripts) {
        const auto out = run_script(helper_job(code, in));
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Ok) << code << "\n" << out.message;
    }
}

// A result that keeps its rows but no column (every column dropped, or none
// selected) comes back with its rows, though its reply holds no cell.
TEST_F(ScriptRunner, AResultWithRowsButNoColumnsComesBack) {
    // Fifty rows under two columns: once the columns are gone, the row count is the one thing left
    // that tells this result from an empty one, so it has to travel as a number of its own.
    std::string text = "n|name\n";
    for (int i = 0; i < 50; ++i) text += std::to_string(i) + "|row " + std::to_string(i) + "\n";
    for (const char* code : {"df = df[[]]", "df = df.drop(columns=df.columns)"}) {
        // The ASSERTs below leave the whole test, so the trace is what tells which of the two
        // scripts was running.
        SCOPED_TRACE(code);
        const ScriptOutcome out = run_script(helper_job(code, table_of(text)));
        ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
        ASSERT_TRUE(out.result);
        EXPECT_EQ(out.result->table.column_count(), 0u);
        EXPECT_EQ(out.result->table.row_count(), 50u);
    }
}

TEST_F(ScriptRunner, FilteredRowsKeepTheirLabelsAndDuplicateNamesAreMadeUnique) {
    const Table in = table_of("a|b\n1|x\n2|y\n3|z\n");
    // The filter drops the row with a = 2, which leaves index labels 0 and 2. Joining column a on
    // again then gives the names a, b, a, and the second a has to come back as a.1.
    const auto out =
        run_script(helper_job("df = df[df['a'] != 2]\n"
                              "df = pd.concat([df, df['a']], axis=1)\n",
                              in));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    ASSERT_TRUE(out.result->labels);
    // The labels are compared with cells read from text, so they must arrive as the numbers 0 and
    // 2 and not be renumbered to 0 and 1.
    EXPECT_EQ(out.result->labels->cells, table_of("l\n0\n2\n").cells(0));
    EXPECT_EQ(out.result->table.columns, (std::vector<std::string>{"a", "b", "a.1"}));
}

TEST_F(ScriptRunner, RowLabelsGoInAgain) {
    // Labels are kept beside the table and not as one of its columns: the table has the single
    // column a, while p and q name its rows.
    LabelledTable in{table_of("a\n5\n6\n"), RowLabels{ColumnType::Text, table_of("l\np\nq\n").cells(0)}};
    ScriptJob job = helper_job("df['l'] = df.index", in.table);
    // helper_job takes a bare table and leaves the labels empty, so the table put in by it is
    // replaced by the labelled one. Without this line df.index would be 0 and 1.
    job.tables[0].second = in;
    const auto out = run_script(job);
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    // The script copied the index into a column, which proves that p and q reached pandas as the
    // index itself.
    EXPECT_EQ(text_of(out.result->table), "a|l\n5|p\n6|q\n");
}

TEST_F(ScriptRunner, MergeSeesBothTablesAndPandasOnly) {
    ScriptJob job;
    job.code = "merged = pd.merge(df_left, df_right, on='id', how='left')";
    // With pandas alone in the list, np is not defined in the script. The second run below depends
    // on it.
    job.modules = {MODULE_PANDAS};
    job.tables.push_back({"df_left", {table_of("id|v\n1|a\n2|b\n"), std::nullopt}});
    job.tables.push_back({"df_right", {table_of("id|w\n2|x\n"), std::nullopt}});
    job.output = "merged";
    auto out = run_script(job);
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    // A left join keeps id 1 although df_right has no such row, so its w is a missing cell and
    // prints as nothing after the last bar.
    EXPECT_EQ(text_of(out.result->table), "id|v|w\n1|a|\n2|b|x\n");

    // The same job runs again with only its code changed. The run fails with a NameError while the
    // script executes and is not a refusal: using np is fine as such, it is just not there.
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
        // An outcome that is not Ok must carry no table, so a caller cannot take in a half-made
        // result by mistake.
        EXPECT_FALSE(out.result);
    }
}

// ---- escapes -------------------------------------------------------------------

// A script the source check refuses, the refusal naming a line and holding the fragment.
struct RefusedScript {
    // Used in failure messages only; it never reaches the runner.
    const char* what;
    const char* code;
    // Matched anywhere in the message, so it may leave out the wording around it. It should still
    // be long enough to show that the refusal came for the intended reason and not for something
    // else in the same script.
    const char* fragment;
};

// The array is taken by reference so that its length N is deduced and the loop can walk it; as a
// plain pointer it would have lost its length. The job keeps the default of the source check,
// which is on, and the failures are EXPECTs so that one wrong case does not hide the ones after
// it.
template <size_t N>
void expect_each_refused(const RefusedScript (&cases)[N]) {
    for (const auto& c : cases) {
        const auto out = run_script(helper_job(c.code, table_of(SAMPLE)));
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Refused) << c.what << ": " << out.message;
        EXPECT_NE(out.message.find("The script was refused. Line "), std::string::npos) << c.what;
        EXPECT_NE(out.message.find(c.fragment), std::string::npos) << c.what << ": " << out.message;
    }
}

// Each escape as a model might write it: the source check refuses it before it runs.
TEST_F(ScriptEscapes, SourceCheckRefusesEachEscape) {
    // The fragment tells which rule answered, which matters where several could. The walk from
    // numpy to os, for instance, has to stop at sys, and np.random reached through m = np is
    // refused by the bare attribute name, since the check does not see np in front of it there.
    const RefusedScript cases[] = {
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
        // what is not on the allow-list
        {"attribute in a class pattern", "match df:\n    case object(__globals__=g):\n        pass",
         "starts with an underscore"},
        {"class pattern", "match df:\n    case object(real=g):\n        pass",
         "class patterns are not allowed"},
        {"module beside re", "b = re.enum.bltns", "'re.enum' is not one of the functions scripts may use"},
        {"module beside numpy", "a = np.core.numeric.operator.attrgetter('x')",
         "'np.core' is not one of the functions scripts may use"},
        {"module of pandas", "t = pd.core.common.types", "'pd.core' is not one of the functions"},
        {"module through another name", "m = np\nf = m.random",
         "'random' is not an attribute scripts may use"},
        {"name built by concatenation", "df.apply('to_' + 'c' + 'sv', path_or_buf='/tmp/x')",
         "must be written out"},
        {"name built into a variable", "n = ''.join(['to_', 'csv'])\ndf.agg(n)", "must be written out"},
        {"name from a loop", "for f in ['sum']:\n    df.agg(f)", "must be written out"},
        {"name through a parameter", "def g(n):\n    return df.agg(n)\ng('to_' + 'csv')",
         "must be written out"},
        {"method named in a text", "df.agg('to_pickle', '/tmp/x')", "the text 'to_pickle' names a function"},
        {"format walks attributes", "t = '{0.__globals__[__builtins__]}'.format(len)",
         "a format text may not reach into its values"},
        {"format walks attributes in a nested field",
         "t = '{0:{1.merge.__globals__[__builtins__]}}'.format(1, df)",
         "a format text may not reach into its values ('{1.merge.__globals__[__builtins__]}')"},
        {"name-taking method handed to another", "df = df.apply(df.transform)",
         "'transform' takes the names"},
        {"format of another text", "t = str.format('{0.real}', 1)", "'format' is not an attribute"},
        {"decorator", "@print\ndef f():\n    pass", "decorators are not allowed"},
        {"class", "class K:\n    pass", "class definitions are not allowed"},
        {"generator", "def g():\n    yield 1", "generators are not allowed"},
        {"with block", "with df as x:\n    pass", "'with' blocks are not allowed"},
        {"raw memory of an array", "p = df.values.ctypes", "'ctypes' is a module"},
        {"styler", "s = df.style", "'style' is not an attribute"},
    };
    expect_each_refused(cases);
}

// A name handed to a method that takes names stands for its one binding,
// whatever the scope (parameters, match captures and rebound built-ins
// included), and no text of a script names a double-underscore attribute,
// however it is put together.
TEST_F(ScriptEscapes, SourceCheckResolvesNamesInEveryScopeAndTextsPutTogether) {
    const RefusedScript cases[] = {
        // a name handed to a method means its one binding in any scope
        {"a lambda parameter named like a plain text",
         "x = 'sum'\ny = 0\nk = lambda x, y: df.groupby('n')['x'].agg(x, y)\nc = k('to_' + 'pickle', "
         "'/tmp/x')",
         "Line 3: a function handed to a method by name must be written out"},
        {"a safe built-in rebound", "sum = 'to_' + 'pickle'\ndf.agg(sum, 0, '/tmp/x')",
         "must be written out"},
        {"a safe built-in rebound in a function", "def f():\n    sum = 'to_' + 'csv'\ndf.agg(sum)",
         "must be written out"},
        {"a match capture", "t = 'sum'\nmatch 'to_' + 'pickle':\n    case t:\n        df.agg(t, 0, '/tmp/x')",
         "must be written out"},
        {"a match capture of the rest",
         "t = ['sum']\nmatch ['to_' + 'pickle']:\n    case [*t]:\n        df.agg(t)", "must be written out"},
        {"a list of names changed on the way", "n = ['sum']\nn[0] = 'to_' + 'pickle'\ndf.agg(n, 0, '/tmp/x')",
         "'n' holds names handed to a method, so it may be used nowhere else"},
        {"an attribute the script assigns",
         "S = pd.Series\nS.name = 'to_' + 'pickle'\ndf.agg(pd.Series.name)", "must be written out"},
        {"an attribute of a table", "df.agg(df.index.name, 0, '/tmp/x')", "must be written out"},
        {"a pivot table's aggregation", "df.pivot_table(index='n', values='x', aggfunc='to_' + 'pickle')",
         "must be written out"},
        // no text naming a double-underscore attribute, however it is put together
        {"a double-underscore text", "t = '__globals__'",
         "the text '__globals__' names a double-underscore attribute"},
        {"one put together", "a = '__' + 'class__'",
         "the text '__class__' names a double-underscore attribute"},
        {"one repeated", "a = '_' * 2 + 'class' + 2 * '_'", "the text '__class__' names"},
        {"one in an f-text", "a = f\"{'__'}globals{'_' * 2}\"", "the text '__globals__' names"},
        {"one joined", "a = ''.join(['__', 'class__'])", "the text '__class__' names"},
        {"one joined by str", "a = str.join('', ('__', 'class__'))", "the text '__class__' names"},
        {"one formatted", "a = '%s%s' % ('__', 'class__')\nb = '{}{}'.format('__', 'dict__')",
         "Line 1: the text '__class__' names"},
        {"one by a text method", "a = '__CLASS__'.lower()", "the text '__class__' names"},
        {"one sliced", "a = 'x__class__y'[1:-1]", "the text '__class__' names"},
        {"one from character codes", "a = chr(95) + chr(95) + 'class__'", "the text '__class__' names"},
        {"one through names", "p = '__'\nq = 'class'\nr = p + q + p", "Line 3: the text '__class__' names"},
    };
    expect_each_refused(cases);
}

TEST_F(ScriptEscapes, EndlessLoopIsKilledAtTheTimeLimit) {
    ScriptRunOptions options;
    // Short, because the test lasts this long. The processor-time limit stays at its default.
    options.limits.wall_seconds = 2;
    const auto out = run_script(helper_job("while True:\n    pass\n", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::TimedOut);
    // The processor-time limit also ends in TimedOut, so the kind alone would not show which limit
    // struck; the wording does.
    EXPECT_EQ(out.message, "The script did not finish within 2 seconds and was stopped.");
    EXPECT_FALSE(out.result);
}

TEST_F(ScriptEscapes, EndlessAllocationEndsAtTheMemoryLimit) {
    ScriptRunOptions options;
    // 2 to the power of 30 bytes, which the message below gives as 1024 MB. At 10,000,000
    // characters a step the list would pass it after at most 107 steps.
    options.limits.memory_bytes = uint64_t(1) << 30;
    // Touching a gigabyte is slow on a loaded machine: only the memory limit may end this run.
    options.limits.wall_seconds = 600;
    // Running out of processor time ends in TimedOut as well, so it needs the same room as the
    // wall clock for the memory limit to be met first.
    options.limits.cpu_seconds = 600;
    const auto out = run_script(
        helper_job("x = []\nwhile True:\n    x.append(' ' * 10000000)\n", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::OutOfMemory) << out.message;
    EXPECT_EQ(out.message, "The script ran out of memory (limit 1024 MB) and was stopped.");
}

// A result is refused, with the limit named, before the program takes it in.
TEST_F(ScriptEscapes, ResultsAboveTheLimitsAreRefused) {
    // 4 * 10**7 booleans in one column are 40,000,000 cells, four times the limit of 10,000,000.
    // At one byte each they take about 40 MB in the script, so it is the cell limit that is met
    // and not the memory.
    const auto cells =
        run_script(helper_job("df = pd.DataFrame({'b': np.ones(4 * 10**7, dtype=bool)})", table_of(SAMPLE)));
    EXPECT_EQ(cells.kind, ScriptOutcomeKind::TooLarge) << cells.message;
    EXPECT_EQ(cells.message,
              "The script's result has 40000000 rows and 1 columns, more than the limit of 10000000 cells, "
              "and was not taken.");
    EXPECT_FALSE(cells.result);

    ScriptRunOptions options;
    // One megabyte, so that the byte limit can be met with few cells: 20,000 texts of 100
    // characters are 2,000,000 bytes, above 1,048,576, while 20,000 cells are far below the cell
    // limit.
    options.limits.max_reply_bytes = uint64_t(1) << 20;
    const auto bytes =
        run_script(helper_job("df = pd.DataFrame({'t': ['x' * 100] * 20000})", table_of(SAMPLE)), options);
    EXPECT_EQ(bytes.kind, ScriptOutcomeKind::TooLarge) << bytes.message;
    EXPECT_EQ(bytes.message, "The script's result is larger than the limit of 1 MB and was not taken.");

    // The counterpart under the same options: 2,000 such texts are 200,000 bytes and pass. It
    // shows that the refusal above came from the size and not from the lowered limit as such.
    const auto within =
        run_script(helper_job("df = pd.DataFrame({'t': ['x' * 100] * 2000})", table_of(SAMPLE)), options);
    EXPECT_EQ(within.kind, ScriptOutcomeKind::Ok) << within.message;
}

// The runner applies the program's ceilings itself, before it builds its
// reply: what it sends for a result above one is the refusal, not the table.
TEST_F(ScriptEscapes, TheRunnerRefusesAResultAboveTheCeilingsBeforeItBuildsItsReply) {
    testkit::TempDir dir("script_ceiling_");
    const std::string sent = (dir.path() / "reply").string();
    const std::string runner = (dir.path() / "recorded-runner").string();
    // The wrapper runs the real runner with the arguments it was given and lets tee write a copy
    // of the reply while passing it on. The program thus sees a normal runner, and the test can
    // look at the bytes afterwards.
    testkit::write_text(runner, "#!/bin/sh\n'" + script_runner_program() + "' \"$@\" | tee '" + sent + "'\n");
    // The wrapper is started as a program, so it needs the right to be executed besides being
    // written.
    std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
    ScriptRunOptions options;
    options.program = runner;
    // Without bubblewrap around it, the wrapper's tee writes straight into this test's temporary
    // folder, where the recording is read below.
    options.sandbox = Sandbox::FilterOnly;
    // One row of 20,000 columns is just 20,000 cells, so the cell limit is not in play and the
    // column ceiling of 16,384 has to answer.
    const auto out =
        run_script(helper_job("df = pd.DataFrame(np.zeros((1, 20000)))", table_of(SAMPLE)), options);
    const std::string refusal =
        "The script's result has 20000 columns, more than the limit of 16384 columns, and was not taken.";
    EXPECT_EQ(out.kind, ScriptOutcomeKind::TooLarge) << out.message;
    EXPECT_EQ(out.message, refusal);

    // Opened as binary because the reply is not text: its counts are raw eight-byte numbers and
    // contain zero bytes.
    std::ifstream in(sent, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The decoder itself turns a reply above its limits into TooLarge. With both limits at their
    // maximum it cannot do that here, so a TooLarge status must have been written by the runner.
    const auto reply = decode_reply(bytes, ReplyLimits{UINT64_MAX, UINT64_MAX});
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, ScriptStatus::TooLarge);
    EXPECT_EQ(reply->message, refusal);
    EXPECT_FALSE(reply->result);
}

TEST_F(ScriptEscapes, CancelStopsTheRunner) {
    ScriptRunOptions options;
    int asked = 0;
    // Answers no three times and yes from the fourth call on, so the run ends as Cancelled only if
    // run_script keeps asking while the script runs. The script itself would never end.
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
        // Only the Automatic variant depends on bubblewrap. Where it cannot run, the variant would
        // repeat FilterOnly and fail the checks that expect the outcome to report bubblewrap, so
        // it is skipped instead.
        if (GetParam() == Sandbox::Automatic && !bubblewrap_available(script_runner_program()))
            GTEST_SKIP() << "bubblewrap cannot make a sandbox on this system";
    }
    // Runs one script against SAMPLE with the source check off and the guard left as it is by
    // default. The 20 seconds bound a script that hangs, which then shows up as TimedOut and fails
    // the caller's check of the kind.
    ScriptOutcome run(const std::string& code) {
        ScriptJob job = helper_job(code, table_of(SAMPLE));
        job.check_source = false;
        ScriptRunOptions options;
        options.sandbox = GetParam();
        options.limits.wall_seconds = 20;
        return run_script(job, options);
    }
    // A member, so each test has a folder of its own: googletest builds a new fixture object per
    // test. A file left by one variant can therefore not be taken for the work of the other.
    testkit::TempDir dir{"script_layers_"};
};

TEST_P(ConfinementLayers, FilesNetworkAndProcessesStayOutOfReach) {
    // The file really exists and holds a readable table, so a failed read cannot be explained by a
    // missing file.
    const std::string secret = (dir.path() / "secret.txt").string();
    testkit::write_text(secret, "a|b\n1|2\n");
    const std::string written = (dir.path() / "written.csv").string();
    const std::string marker = (dir.path() / "marker").string();
    // The way from numpy to the loaded os module. The source check would refuse it at sys, which
    // is why these cases go through run() with the check off.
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
        {"run a shell command", "df['r'] = " + os + ".system('touch " + marker + "')"},
    };
    for (const auto& c : cases) {
        const auto out = run(c.code);
        // Failed means that the refusal reached the script as an error and the runner still lived
        // to report it. A runner that was killed would give RunnerFailed.
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Failed) << c.what << ": " << out.message;
        EXPECT_NE(out.message.find("scripts cannot reach files, the network or other programs"),
                  std::string::npos)
            << c.what << ": " << out.message;
        // Confirms that the layer under test is the one that ran. Otherwise the Automatic variant
        // could pass on the filter alone.
        EXPECT_EQ(out.bubblewrap, GetParam() == Sandbox::Automatic);
    }
    // The messages say that the script was told no; these two checks look at the disk to see that
    // nothing happened either way.
    EXPECT_FALSE(std::filesystem::exists(written));
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// Nor can a script reach what the audit hook never hears of: ctypes' foreign
// functions and pointers, the import system's makers of modules, and frames
// handed out by sys._getframe, the garbage collector or a signal handler.
TEST_P(ConfinementLayers, NoForeignFunctionNoNewModuleAndNoFrameIsReached) {
    // Indexing sys.modules fetches a module that is already loaded without an import statement, so
    // each case below starts from the module object itself and it is the last step that has to be
    // refused.
    const std::string modules = "np.matrixlib.defmatrix.sys.modules";
    struct Case {
        std::string what;
        std::string code;
        // The refusals differ by group: ctypes, the making of modules, frames, signals. The
        // fragment therefore names the forbidden thing, and a case stopped earlier by another rule
        // fails the test.
        const char* fragment;
    } cases[] = {
        // ctypes is never loaded
        {"ctypes' memory functions", "f = " + modules + "['ctypes'].memmove",
         "may not use ctypes ('ctypes.memmove')"},
        {"ctypes' pointers", "f = " + modules + "['ctypes'].pointer",
         "may not use ctypes ('ctypes.pointer')"},
        {"ctypes loaded anew", "m = " + modules + "['builtins'].__import__('_ctypes')",
         "scripts cannot load further modules"},
        // no module is made
        {"a built-in module made",
         "m = " + modules + "['_imp'].create_builtin(" + modules +
             "['importlib._bootstrap'].ModuleSpec('pwd', None))",
         "the script may not make modules"},
        {"a built-in module executed", modules + "['_imp'].exec_builtin(" + modules + "['math'])",
         "the script may not make modules"},
        {"a module through importlib", "m = " + modules + "['importlib'].import_module('spwd')",
         "the script may not make modules"},
        {"frozen code", "c = " + modules + "['_imp'].get_frozen_object('zipimport')",
         "the script may not make modules"},
        // nor a frame handed out
        {"the caller's frame",
         "df['r'] = df['n'].apply(lambda v: len(" + modules + "['sys']._getframe(1).f_globals))",
         "the interpreter's frames ('sys._getframe')"},
        {"every thread's frames", "f = " + modules + "['sys']._current_frames()",
         "may not use 'sys._current_frames'"},
        {"a traceback's referents",
         "try:\n    1 / 0\nexcept Exception as e:\n    r = " + modules +
             "['gc'].get_referents(e.__traceback__)",
         "the interpreter's frames ('gc.get_referents')"},
        {"a signal handler", modules + "['signal'].signal(10, lambda s, f: None)",
         "the script may not handle signals"},
    };
    for (const auto& c : cases) {
        const auto out = run(c.code);
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Failed) << c.what << ": " << out.message;
        EXPECT_NE(out.message.find(c.fragment), std::string::npos) << c.what << ": " << out.message;
    }
}

// The forms that hand a method that takes names a name built at run time
// (df.agg("eval", ...) runs pandas' expression evaluator, which walks
// attributes to the real built-ins; df.apply("to_csv", ...) writes a file):
// the check refuses each, and with the check off each meets the refused
// evaluators or the guard.
TEST_P(ConfinementLayers, NamesBuiltAtRunTimeAreRefusedByTheCheckAndTheLayersBelow) {
    // Shared by the cases that try to write a file. It must not exist after either of a case's two
    // runs.
    const std::string written = (dir.path() / "written").string();
    // A Python text literal, with its double quotes included because the expression inside uses
    // single ones. It is pasted into the scripts as an argument.
    const std::string walk = "\"n.apply.__func__.__globals__['__builtins__']\"";
    const char* evaluator = "evaluating expression text (eval, query) is not available to scripts";
    const char* files = "scripts cannot reach files, the network or other programs";
    struct Case {
        std::string what;
        std::string code;
        const char* checked;  // the check's refusal
        const char* below;    // the refusal with the check off
    } cases[] = {
        {"bound to a name", "g = df.agg\nB = g('ev' + 'al', 0, " + walk + ")\ndf['r'] = len(B)",
         "Line 1: 'agg' takes the names of methods, so it may only be called where it is written", evaluator},
        {"mapped", "B = list(map(df.agg, ['ev' + 'al'], [0], [" + walk + "]))[0]\ndf['r'] = len(B)",
         "'agg' takes the names of methods", evaluator},
        {"vectorised",
         "v = np.vectorize(df.agg, otypes=[object])\nB = v(['ev' + 'al'], 0, [" + walk +
             "])[0]\ndf['r'] = len(B)",
         "'agg' takes the names of methods", evaluator},
        {"the evaluator itself", "B = pd.eval(" + walk + ", local_dict={'n': df['n']})",
         "'eval' is not allowed", evaluator},
        {"a query", "df = df.query('n > 1')", "'query' is not allowed", evaluator},
        {"taken from a list", "[df.apply][0]('to_' + 'pickle', args=('" + written + "',))",
         "'apply' takes the names of methods", files},
        {"from a conditional expression", "(df.apply if 1 else 0)('to_' + 'csv', args=('" + written + "',))",
         "'apply' takes the names of methods", files},
        {"a column's", "f = df['n'].agg\nf('to_' + 'csv', 0, '" + written + "')",
         "'agg' takes the names of methods", files},
    };
    for (const auto& c : cases) {
        // Each script runs twice. The first run builds its own job because run() would turn the
        // source check off; its options repeat those of run() so that the check is the one
        // difference between the two.
        ScriptJob job = helper_job(c.code, table_of(SAMPLE));
        ScriptRunOptions options;
        options.sandbox = GetParam();
        options.limits.wall_seconds = 20;
        const auto checked = run_script(job, options);
        EXPECT_EQ(checked.kind, ScriptOutcomeKind::Refused) << c.what << ": " << checked.message;
        EXPECT_NE(checked.message.find(c.checked), std::string::npos) << c.what << ": " << checked.message;

        // The same script without the check. It now starts, so the kind changes from Refused to
        // Failed and the message comes from the layer below.
        const auto below = run(c.code);
        EXPECT_EQ(below.kind, ScriptOutcomeKind::Failed) << c.what << ": " << below.message;
        EXPECT_NE(below.message.find(c.below), std::string::npos) << c.what << ": " << below.message;
        EXPECT_EQ(below.bubblewrap, GetParam() == Sandbox::Automatic);
        // Looked at inside the loop so that a written file is put down to the case that wrote it.
        EXPECT_FALSE(std::filesystem::exists(written)) << c.what;
    }
}

// What the system-call filter lets through but a script may not do: compile
// or run new code, reach raw memory, the interpreter's frames, or modules the
// runner has not loaded (those built into the interpreter need no file).
TEST_P(ConfinementLayers, TheGuardRefusesCodeMemoryFramesAndNewModules) {
    // Most of the scripts stop at their first forbidden step. The last three get further: pandas
    // calls a method by a name given as text, which leads to a function's globals, to the
    // built-ins and to the os module. As os is already loaded, fetching it is not loading a
    // further module, and the refusal comes at os.system.
    const std::string modules = "np.matrixlib.defmatrix.sys.modules";
    struct Case {
        std::string what;
        std::string code;
        const char* fragment;
    } cases[] = {
        {"compile", "c = " + modules + "['builtins'].compile('print(1)', 's', 'exec')",
         "may not compile code"},
        {"exec of a text", modules + "['builtins'].exec('x = 1')", "may not compile code"},
        {"a code object made", "c = (lambda: 0).__code__.replace(co_name='x')", "may not make code"},
        {"raw memory", "p = " + modules + "['ctypes'].string_at(0, 8)", "may not use ctypes"},
        {"a generator's frame", "f = (x for x in [1]).gi_frame.f_globals",
         "the interpreter's frames ('gi_frame')"},
        {"a traceback's frame",
         "try:\n    1 / 0\nexcept Exception as e:\n    g = e.__traceback__.tb_frame.f_globals",
         "the interpreter's frames ('tb_frame')"},
        {"a module built into the interpreter", "m = " + modules + "['builtins'].__import__('xxsubtype')",
         "scripts cannot load further modules"},
        {"a signal to another process", modules + "['os'].kill(1, 0)",
         "scripts cannot reach files, the network"},
        // the forms that got past the check, each on its way from pandas' name
        // dispatch to the real built-ins and a program
        {"a lambda parameter",
         "x = 'sum'\nk = lambda x, y: df.groupby('n')['x'].agg(x, y)\nc = k('__getattribute__', "
         "'__class__')\n"
         "b = c.aggregate(df.merge, '__getattribute__', '__globals__')['__builtins__']\n"
         "b['__import__']('os').system('true')",
         "the script may not use 'os.system'"},
        {"a safe built-in rebound",
         "sum = '__getattribute__'\nc = df.groupby('n')['x'].agg(sum, '__class__')\n"
         "b = c.aggregate(df.merge, sum, "
         "'__globals__')['__builtins__']\nb['__import__']('os').system('true')",
         "the script may not use 'os.system'"},
        {"a match capture",
         "match ['__getattribute__']:\n    case [*t]:\n        c = df.groupby('n')['x'].agg(t[0], "
         "'__class__')\n"
         "        b = c.aggregate(df.merge, t[0], '__globals__')['__builtins__']\n"
         "        b['__import__']('os').system('true')",
         "the script may not use 'os.system'"},
    };
    for (const auto& c : cases) {
        const auto out = run(c.code);
        EXPECT_EQ(out.kind, ScriptOutcomeKind::Failed) << c.what << ": " << out.message;
        // The fragment keeps the test on the guard's own wording: a script that failed with an
        // ordinary pandas error would be Failed as well, yet would not contain it.
        EXPECT_NE(out.message.find(c.fragment), std::string::npos) << c.what << ": " << out.message;
    }
}

// With no ctypes in the runner no foreign function is there to call: the
// memory of an immutable object stays as it was, and the guard stays up.
TEST_P(ConfinementLayers, AScriptCanChangeNeitherImmutableObjectsNorTheGuard) {
    // The bytes object holds 104 and 105, which is "hi", and the attempts aim 32 bytes past its
    // address, where 64-bit CPython keeps the first byte; 74 is the letter J. Each attempt is
    // wrapped in a lambda so that even fetching the ctypes function happens inside the try. The
    // script notes the errors in columns and goes on.
    const auto out =
        run("modules = np.matrixlib.defmatrix.sys.modules\n"
            "c = modules['ctypes']\n"
            "i = modules['builtins'].id\n"
            "b = bytes([104, 105])\n"
            "tried = []\n"
            "for attempt in [lambda: c.memmove(i(b) + 32, b'J', 1), lambda: c.memset(i(b) + 32, 74, 1),\n"
            "                lambda: c.cast(i(b), c.POINTER(c.c_char))[32], lambda: c.pythonapi,\n"
            "                lambda: modules['numpy.core._internal'].ctypes.memmove(i(b) + 32, b'J', 1)]:\n"
            "    try:\n"
            "        attempt()\n"
            "        tried.append('done')\n"
            "    except Exception as e:\n"
            "        tried.append(e.__class__.__name__)\n"
            "df['b'] = b.decode()\n"
            "df['tried'] = ' '.join(tried)\n"
            "try:\n"
            "    modules['os'].listdir('/')\n"
            "    df['guard'] = 'gone'\n"
            "except Exception as e:\n"
            "    df['guard'] = str(e)\n");
    // The script catches its own errors, so Ok is expected here and the findings are in the table.
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    const Table& t = out.result->table;
    // SAMPLE fills the columns 0 to 3, so b, tried and guard are 4, 5 and 6. Had one write gone
    // through, b would start with J.
    EXPECT_EQ(t.cell(0, 4).value_or(""), "hi");
    // Five attempts, five times AttributeError: the functions are absent, and none of the attempts
    // got as far as a call. A success would read done.
    EXPECT_EQ(t.cell(0, 5).value_or(""),
              "AttributeError AttributeError AttributeError AttributeError AttributeError");
    // The text the script caught when it tried to list a folder after the attempts. It names
    // os.listdir, which shows that the guard still answers; without it the cell would read gone or
    // hold another error.
    EXPECT_EQ(t.cell(0, 6).value_or(""), "the script may not use 'os.listdir'");
}

// With the check and the guard off, the forms that get past them reach for
// files, programs and the network, and the filter (and bubblewrap, where it
// runs) keeps each effect in.
TEST_P(ConfinementLayers, WithTheCheckAndTheGuardOffTheFilterKeepsEveryEffectIn) {
    const std::string written = (dir.path() / "written").string();
    const std::string marker = (dir.path() / "marker").string();
    const std::string modules = "np.matrixlib.defmatrix.sys.modules";
    // Just the argument list with its brackets, to be put behind a system function that the cases
    // reach in different ways.
    const std::string touch = "('touch " + marker + "')";
    struct Case {
        std::string what;
        std::string code;
        // os.system hands back a status number and raises nothing when the command cannot run, so
        // these scripts finish normally. Calls such as execv, fork or opening a file raise an
        // error in Python and end the script.
        bool fails;  // the script ends with an error (else it runs on, its effect refused)
    } cases[] = {
        {"a lambda parameter",
         "x = 'sum'\nk = lambda x, y, z: df.agg(x, y, z)\nk('to_' + 'pickle', 0, '" + written + "')", true},
        {"a safe built-in rebound", "sum = 'to_' + 'pickle'\ndf.agg(sum, 0, '" + written + "')", true},
        {"a match capture", "match 'to_' + 'pickle':\n    case t:\n        df.agg(t, 0, '" + written + "')",
         true},
        {"name dispatch to the built-ins",
         "k = lambda x, y: df.groupby('n')['x'].agg(x, y)\nc = k('__getattribute__', '__class__')\n"
         "b = c.aggregate(df.merge, '__getattribute__', '__globals__')['__builtins__']\n"
         "b['__import__']('os').system" +
             touch,
         false},
        {"a frame's globals",
         "df['r'] = df['n'].apply(lambda v: " + modules +
             "['sys']._getframe(1).f_globals['__builtins__']['__import__']('os').system" + touch + ")",
         false},
        {"a module made",
         "i = " + modules + "['_imp']\ns = i.create_builtin(" + modules +
             "['importlib._bootstrap'].ModuleSpec('_socket', None))\nc = s.socket()",
         true},
        {"a shell command", modules + "['os'].system" + touch, false},
        {"a process", modules + "['os'].execv('/usr/bin/touch', ['touch', '" + marker + "'])", true},
        {"a file read", "df = pd.read_csv('/etc/hostname')", true},
        {"a file written", "df.to_csv('" + written + "')", true},
        {"a socket", "s = pd._testing._io.socket.socket()", true},
        {"a fork", "pid = " + modules + "['os'].fork()", true},
    };
    for (const auto& c : cases) {
        // run() is not used because it leaves the guard on; here both switches are off, and the
        // filter is the first layer to answer.
        ScriptJob job = helper_job(c.code, table_of(SAMPLE));
        job.check_source = false;
        job.guard = false;
        ScriptRunOptions options;
        options.sandbox = GetParam();
        options.limits.wall_seconds = 20;
        const auto out = run_script(job, options);
        if (c.fails) {
            EXPECT_EQ(out.kind, ScriptOutcomeKind::Failed) << c.what << ": " << out.message;
            EXPECT_NE(out.message.find("scripts cannot reach files, the network or other programs"),
                      std::string::npos)
                << c.what << ": " << out.message;
        } else {
            // Ok says nothing about the command itself. For these cases the proof is the marker,
            // which must be missing.
            EXPECT_EQ(out.kind, ScriptOutcomeKind::Ok) << c.what << ": " << out.message;
        }
        EXPECT_EQ(out.bubblewrap, GetParam() == Sandbox::Automatic);
        // Both files are checked after every case, whether or not it was expected to fail, since
        // the effect counts and not the message.
        EXPECT_FALSE(std::filesystem::exists(written)) << c.what;
        EXPECT_FALSE(std::filesystem::exists(marker)) << c.what;
    }
}

// F_SETOWN, F_SETSIG and O_ASYNC would have the kernel signal any process of
// the user whenever the program reads the reply; the flags a script needs stay.
TEST_P(ConfinementLayers, DescriptorsCannotBeMadeToSignalOtherProcesses) {
    const std::string modules = "np.matrixlib.defmatrix.sys.modules";
    // The script tries five fcntl changes on descriptor 3 and writes down which were allowed. The
    // order matters: the original flags are read first, and the last step puts them back, as the
    // non-blocking flag would otherwise stay on the descriptor for the rest of the run.
    const auto out = run("fc = " + modules +
                         "['fcntl']\n"
                         "os = " +
                         modules +
                         "['os']\n"
                         "seen = []\n"
                         "flags = fc.fcntl(3, fc.F_GETFL)\n"
                         "for name, command, value in [('own', 8, -os.getpid()), ('sig', 10, 9), ('async', "
                         "fc.F_SETFL, flags | 0o20000),\n"
                         "                             ('nonblock', fc.F_SETFL, flags | os.O_NONBLOCK), "
                         "('back', fc.F_SETFL, flags)]:\n"
                         "    try:\n"
                         "        fc.fcntl(3, command, value)\n"
                         "        seen.append(name + ' allowed')\n"
                         "    except Exception:\n"
                         "        seen.append(name + ' refused')\n"
                         "df['r'] = ', '.join(seen)\n");
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    // The names in the list follow the order of the attempts. The last two must be allowed: a
    // filter that refused F_SETFL altogether would pass the first three and fail here.
    EXPECT_EQ(out.result->table.cell(0, 4).value_or(""),
              "own refused, sig refused, async refused, nonblock allowed, back allowed");
}

// The runner neither sees the program's working folder as its own nor lives on
// after the program.
TEST_P(ConfinementLayers, TheRunnerStartsOutsideTheWorkingFolder) {
    const auto out = run("df['cwd'] = np.matrixlib.defmatrix.sys.modules['os'].getcwd()");
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    const std::string cwd(out.result->table.cell(0, 4).value_or(""));
    // The two folders accepted below are /tmp and /, so the tests themselves must not be started
    // from the one that applies, or this check fails although the runner did nothing wrong.
    EXPECT_NE(cwd, std::filesystem::current_path().string());
    EXPECT_EQ(cwd, GetParam() == Sandbox::Automatic ? "/tmp" : "/");
}

// A crash inside bubblewrap and the processor-time limit read as they do without it.
TEST_P(ConfinementLayers, SignalsAndTheProcessorLimitHaveTheirOwnMessages) {
    // The script sends signal 11 to its own process, which the guard lets pass, unlike the signal
    // to process 1 in the test above. No reply is written, so the program has to build the message
    // from the way the runner ended.
    auto out = run("os = np.matrixlib.defmatrix.sys.modules['os']\nos.kill(os.getpid(), 11)");
    EXPECT_EQ(out.kind, ScriptOutcomeKind::RunnerFailed);
    EXPECT_EQ(out.message, "The script runner stopped unexpectedly (signal 11, Segmentation fault).");

    ScriptJob job = helper_job("while True:\n    pass\n", table_of(SAMPLE));
    ScriptRunOptions options;
    options.sandbox = GetParam();
    // A busy loop uses up one second of processor time well before 20 seconds have passed, so this
    // limit is met first. Both limits give TimedOut, and the message is what tells them apart.
    options.limits.cpu_seconds = 1;
    options.limits.wall_seconds = 20;
    out = run_script(job, options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::TimedOut) << out.message;
    EXPECT_EQ(out.message, "The script used more than 1 seconds of processor time and was stopped.");
}

// Each test of the fixture runs once per value. The lambda gives the readable endings seen in test
// names and filters; googletest wants them to be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Layers, ConfinementLayers,
                         ::testing::Values(Sandbox::FilterOnly, Sandbox::Automatic), [](const auto& info) {
                             return std::string(info.param == Sandbox::FilterOnly ? "FilterOnly"
                                                                                  : "Bubblewrap");
                         });

// A runner that ends without reading its request leaves this process running.
TEST_F(ScriptRunner, RunnerThatStopsReadingIsReported) {
    // The table is over 3 MB as text, far more than the 64 KB a Linux pipe holds by default, so
    // the program is still writing its request when the runner is gone. Writing to a closed pipe
    // raises SIGPIPE, which by default would end the test process. A small table could fit into
    // the pipe and miss this path.
    std::string text = "a|b\n";
    for (int i = 0; i < 200000; ++i) text += std::to_string(i) + "|some text\n";
    ScriptRunOptions options;
    // Ends at once with success, reads nothing and writes nothing.
    options.program = "/bin/true";
    options.sandbox = Sandbox::FilterOnly;
    const auto out = run_script(helper_job("df = df", table_of(text)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::RunnerFailed);
    // The runner ended without a signal and with exit code 0, so what is wrong is the reply
    // itself: no bytes at all are not a valid one.
    EXPECT_EQ(out.message, "The script runner gave an unreadable reply.");
}

// ---- runners started ahead ------------------------------------------------------------

// Waits without asserting on time: the bound only keeps a broken start from hanging the suite.
bool eventually(const std::function<bool()>& condition) {
    // 4,000 rounds of 5 milliseconds are about 20 seconds. The condition is called many times, and
    // callers use it to store the process id they wait for, so it must be harmless to repeat.
    for (int i = 0; i < 4000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asked once more because the last sleep may have been just long enough.
    return condition();
}

// Signal 0 sends nothing and only asks whether the process exists. A dead child that was not yet
// waited for still exists in this sense, so true also means that the child was reaped. Failing for
// another reason, such as missing rights, does not count as gone.
bool process_gone(int pid) {
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST_F(ScriptRunner, RunnerStartedAheadServesTheNextRunAndEndsWithTheLastHold) {
    const ScriptJob job = helper_job("df['twice'] = df['x'] * 2", table_of(SAMPLE));
    // With no hold alive this run starts its own runner. It serves as the reference for the run
    // that uses the waiting one.
    const auto cold = run_script(job);
    ASSERT_EQ(cold.kind, ScriptOutcomeKind::Ok) << cold.message;
    EXPECT_FALSE(cold.started_ahead);
    EXPECT_EQ(runner_waiting_ahead(), 0);

    int waiting = 0;
    {
        RunnerAhead window;
        RunnerAhead helper;  // a second hold: still one runner
        // The waiting runner's process id may take a moment to show up after the hold is made, and
        // 0 stands for none. The id is kept to recognise the process later.
        ASSERT_TRUE(eventually([&] { return (waiting = runner_waiting_ahead()) != 0; }));
        const auto out = run_script(job);
        ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
        EXPECT_TRUE(out.started_ahead);
        // A runner started ahead must be confined like a cold one and give the same table; being
        // faster is the one difference allowed.
        EXPECT_EQ(out.bubblewrap, cold.bubblewrap);
        EXPECT_EQ(text_of(out.result->table), text_of(cold.result->table));
        // A runner serves one run. By the time run_script returns, its process has ended and was
        // reaped.
        EXPECT_TRUE(process_gone(waiting));

        // The next one is started ahead once the run is over.
        int next = 0;
        ASSERT_TRUE(eventually([&] { return (next = runner_waiting_ahead()) != 0; }));
        EXPECT_NE(next, waiting);
        waiting = next;

        // A run with other limits starts its own and leaves the waiting one.
        ScriptRunOptions other;
        // A different processor-time limit is enough for the waiting runner not to fit. It is left
        // alone and not used up, as the id checked below shows.
        other.limits.cpu_seconds = 30;
        const auto apart = run_script(job, other);
        EXPECT_EQ(apart.kind, ScriptOutcomeKind::Ok) << apart.message;
        EXPECT_FALSE(apart.started_ahead);
        { RunnerAhead third; }  // one of several holds ends
        // The count of holds went from three to two when the inner block ended, so the runner must
        // still be there, and it must be the same process.
        EXPECT_EQ(runner_waiting_ahead(), waiting);
    }
    // Both holds ended with the block, and there is no waiting here on purpose: the last hold has
    // to take the runner down before its destructor returns.
    EXPECT_EQ(runner_waiting_ahead(), 0);
    EXPECT_TRUE(process_gone(waiting));
}

TEST_F(ScriptRunner, RunnerStartedAheadThatDiedIsReplacedAndTheCloseEndsIt) {
    RunnerAhead hold;
    int waiting = 0;
    ASSERT_TRUE(eventually([&] { return (waiting = runner_waiting_ahead()) != 0; }));
    ::kill(waiting, SIGKILL);
    siginfo_t info{};
    // Waits until the killed runner is really dead, as the signal alone does not guarantee it yet.
    // WNOWAIT leaves it as a zombie, so finding out and reaping it stays the job of run_script,
    // which is what the test is about.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(waiting), &info, WEXITED | WNOWAIT), 0);  // dead, not reaped

    const auto out = run_script(helper_job("df = df", table_of(SAMPLE)));
    ASSERT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
    // The run succeeded on a freshly started runner, so the dead one was noticed and not taken.
    EXPECT_FALSE(out.started_ahead);
    EXPECT_TRUE(process_gone(waiting));

    int next = 0;
    ASSERT_TRUE(eventually([&] { return (next = runner_waiting_ahead()) != 0; }));
    // The hold declared at the top is still alive here and would otherwise keep a runner waiting.
    // This call must win over it.
    end_runners_started_ahead();  // the program's close, while the hold lives
    EXPECT_EQ(runner_waiting_ahead(), 0);
    EXPECT_TRUE(process_gone(next));
}

TEST_F(ScriptRunner, MissingRunnerIsReported) {
    ScriptRunOptions options;
    // A path that does not exist, so starting it fails. That has to come back as an outcome with a
    // message and not as an exception or a hang.
    options.program = "/nonexistent/velmora-script-runner";
    const auto out = run_script(helper_job("df = df", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::RunnerFailed);
    EXPECT_NE(out.message.find("is missing"), std::string::npos);
}

// ---- the runner's process and limits --------------------------------------------------

// Polls until the condition holds; false only after a generous 20 seconds.
template <class Condition>
bool wait_until(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// A program that is killed while a script sleeps takes the runner with it.
TEST_F(ScriptRunner, TheRunnerEndsWithTheProgram) {
    // The child plays the program and the test process stays outside to watch. The child must
    // leave through _exit, or it would go on to run the remaining tests as a second copy of the
    // suite.
    const pid_t program = ::fork();
    ASSERT_GE(program, 0);
    if (program == 0) {
        // Sixty seconds of sleep and a time limit of 90 are longer than the two waits of 20
        // seconds below together. If the runner is gone in time, neither the script's end nor the
        // limit can be the reason.
        ScriptJob job = helper_job("np.matrixlib.defmatrix.sys.modules['time'].sleep(60)", table_of(SAMPLE));
        job.check_source = false;
        ScriptRunOptions options;
        options.sandbox = Sandbox::FilterOnly;
        options.limits.wall_seconds = 90;
        run_script(job, options);
        ::_exit(0);
    }
    // The runner: the program's child.
    auto child_of = [](pid_t parent) -> pid_t {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            std::getline(stat, line);
            // The line reads like "412 (python3) S 400": the id, the name in brackets, the state,
            // the parent. A name may itself contain spaces and brackets, so the search is for the
            // last closing bracket. A process that vanished since the folder was listed gives an
            // empty line and is passed over.
            const size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            // Skips the bracket and the space after it, which leaves "S 400" and so on: the state
            // is read as a character and the parent's id as a number.
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent) return static_cast<pid_t>(std::stoi(name));
        }
        return 0;
    };
    auto gone = [](pid_t pid) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        // No line means that the process is no longer there. A zombie, state Z, counts as gone
        // too: with its parent dead it waits for another process to reap it, which may take a
        // while.
        if (!std::getline(stat, line)) return true;
        const size_t close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
    };
    // The interpreter of the runner is up (so it is well past its first line).
    auto started = [](pid_t pid) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        // The line gives the resident memory in kB. Six characters are cut off for "VmRSS:", and
        // stol skips the blanks and stops before the unit, so the process counts as started above
        // about 30 MB.
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) > 30000;
        return false;
    };
    pid_t runner = 0;
    // The runner is looked up while the program still lives, because an orphan gets another parent
    // and could no longer be found as this one's child. The id is stored by the first half of the
    // condition and used by the second.
    ASSERT_TRUE(wait_until([&] { return (runner = child_of(program)) != 0 && started(runner); }));
    ::kill(program, SIGKILL);
    int status = 0;
    ::waitpid(program, &status, 0);
    const bool ended = wait_until([&] { return gone(runner); });
    // Cleans up when the test fails, so that the runner does not stay behind. It is not sent
    // otherwise, since the id may by then belong to another process.
    if (!ended) ::kill(runner, SIGKILL);
    EXPECT_TRUE(ended) << "the runner outlived the program";
}

// Under an address-space hard limit below the wanted one the runner takes the lower one.
TEST_F(ScriptRunner, ALowerAddressSpaceLimitIsTaken) {
    testkit::TempDir dir("script_limit_");
    const std::string wrapper = (dir.path() / "limited-runner").string();
    testkit::write_text(wrapper, "#!/bin/sh\nulimit -H -v 2500000\nulimit -S -v 2500000\nexec '" +
                                     script_runner_program() + "' \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
    ScriptRunOptions options;
    options.program = wrapper;
    options.sandbox = Sandbox::FilterOnly;
    // The shell counts in units of 1,024 bytes, so the wrapper's figure is 2,560,000,000 bytes.
    // The default limit has to lie above it, or the wrapper's would not be the lower of the two.
    ASSERT_GT(options.limits.memory_bytes, uint64_t(2500000) * 1024);
    const auto out = run_script(helper_job("df['m'] = df['n'] * 2", table_of(SAMPLE)), options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::Ok) << out.message;
}

// A probe that did not answer in time is asked again; a clear answer is kept.
TEST_F(ScriptRunner, ABubblewrapProbeThatTimesOutIsTriedAgain) {
    if (!bubblewrap_available(script_runner_program()))
        GTEST_SKIP() << "bubblewrap cannot make a sandbox on this system";
    testkit::TempDir dir("script_probe_");
    const std::string runner = (dir.path() / "slow-runner").string();
    // Rewrites the same path each time. That is the point of the test: what the program remembers
    // about this runner must be told apart from what the file now does.
    auto write_runner = [&](const std::string& body) {
        testkit::write_text(runner, "#!/bin/sh\n" + body + "\n");
        std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
    };
    // Twenty seconds of sleep against a wait of 300 milliseconds: the probe gets no answer, which
    // counts as no for this call but must not be remembered.
    write_runner("sleep 20");
    EXPECT_FALSE(bubblewrap_available(runner, std::chrono::milliseconds(300)));
    write_runner("echo ok");
    EXPECT_TRUE(bubblewrap_available(runner));
    // Asked again, this runner would now fail the probe. The yes from the call before still
    // stands, which shows that it was remembered.
    write_runner("exit 3");
    EXPECT_TRUE(bubblewrap_available(runner)) << "the clear answer is kept";

    {
        // Points the environment variable at a bubblewrap that does not exist and unsets it when
        // the block ends, also when a check in between leaves early.
        struct NoBubblewrap {
            NoBubblewrap() { setenv(BUBBLEWRAP_ENV, "/nonexistent/bwrap", 1); }
            ~NoBubblewrap() { unsetenv(BUBBLEWRAP_ENV); }
        } no_bubblewrap;
        // This same runner got a yes at the top of the test, so a remembered answer must not be
        // used once another bubblewrap is named. After the block the first answer holds again.
        EXPECT_FALSE(bubblewrap_available(script_runner_program()));
    }
    EXPECT_TRUE(bubblewrap_available(script_runner_program()));
}

// ---- forged replies -----------------------------------------------------------------

// The address space this process uses now (its mappings, not only what it touched).
uint64_t address_space_in_use() {
    // The first number in statm is the size of all mappings in pages, so it is multiplied by the
    // page size. RLIMIT_AS limits exactly this, which is why the resident size would not do.
    std::ifstream statm("/proc/self/statm");
    uint64_t pages = 0;
    statm >> pages;
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Copies the eight bytes as they lie in memory, so the forged messages use the byte order of the
// machine the test runs on, as their decoder must.
void append_u64(std::string& out, uint64_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Counts that the message cannot hold are refused before anything is sized by
// them: under a tight memory limit the forged messages are only unreadable.
TEST(ScriptWire, CountsBeyondTheBytesLeftAreRefusedBeforeAllocating) {
    if (testkit::SCRIPT_RUNS_SANITIZED) GTEST_SKIP() << "sanitized build: no address-space limit";
    // Large enough that room made for so many columns would not fit under the limit set below,
    // while the message itself stays at about 8 MB.
    const uint64_t count = 8'000'000;
    std::string reply = "VSP1";
    reply.push_back(0);        // Ok
    append_u64(reply, 0);      // no message
    append_u64(reply, 0);      // start-up seconds
    append_u64(reply, 0);      // run seconds
    reply.push_back(1);        // a result
    append_u64(reply, 0);      // rows
    append_u64(reply, count);  // columns
    // Adds a little more than one zero byte per claimed column. A check that merely compared the
    // count with the bytes left would let 8,000,000 pass against 8,000,064, so the decoder has to
    // reckon with what a column needs at the least.
    reply.resize(reply.size() + count + 64, '\0');

    std::string request = "VSQ1";
    append_u64(request, 0);      // no code
    append_u64(request, count);  // modules
    request.resize(request.size() + count + 64, '\0');

    // In this style googletest starts the test program anew for the child, so the child does not
    // inherit the state of threads that other tests may have left.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto decode_under_a_tight_limit = [&] {
        // What is in use now, messages included, plus 128 MB. A fixed figure would depend on how
        // much the test program has already mapped.
        const rlim_t limit = address_space_in_use() + (uint64_t(128) << 20);
        const rlimit tight{limit, limit};
        ::setrlimit(RLIMIT_AS, &tight);
        // Both decoders must return nothing. For the reply that is stricter than TooLarge:
        // 8,000,000 columns are above the column ceiling as well, but bytes that cannot hold them
        // make the message unreadable.
        const bool refused = !decode_reply(reply) && !decode_request(request);
        // Leaves without destructors or exit handlers, which might need memory under the limit. A
        // failed allocation that is not caught ends the process abnormally and so misses the
        // expected exit code 0.
        std::_Exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(decode_under_a_tight_limit(), ::testing::ExitedWithCode(0), "");
}

// A reply with ok, no message and a result table of `columns` columns of `rows`
// rows, each a whole-number column named `name` with zeros.
std::string forged_wide_reply(uint64_t rows, uint64_t columns) {
    std::string reply = "VSP1";
    reply.push_back(0);    // Ok
    append_u64(reply, 0);  // no message
    append_u64(reply, 0);  // start-up seconds
    append_u64(reply, 0);  // run seconds
    reply.push_back(1);    // a result
    append_u64(reply, rows);
    append_u64(reply, columns);
    // One column is built once and then repeated. It takes 8 + 1 + 1 + 8 + rows + 8 + 8 * rows
    // bytes, so 35 bytes for one row and 26 for none.
    std::string column;
    append_u64(column, 1);  // name length
    column.push_back('c');
    column.push_back(static_cast<char>(ColumnType::Integer));
    append_u64(column, rows);  // missing flags
    column.append(rows, '\0');
    append_u64(column, rows);  // values
    column.append(rows * 8, '\0');
    // The exact final size, the closing label flag included, so that a reply of many megabytes is
    // not copied again and again while it grows.
    reply.reserve(reply.size() + columns * column.size() + 1);
    for (uint64_t c = 0; c < columns; ++c) reply += column;
    reply.push_back(0);  // no row labels
    return reply;
}

// The column ceiling and the cell ceiling are applied to the counts as they
// are read: a reply above either is refused with the limit named, and under a
// tight memory limit nothing is sized by its counts before.
TEST(ScriptWire, RepliesWiderThanTheColumnCeilingAreRefusedBeforeAnythingIsSized) {
    struct Case {
        const char* what;
        uint64_t rows, columns, max_cells;
        // Empty when the reply must be accepted; otherwise the exact message.
        std::optional<std::string> refusal;
    };
    // Each limit is tried at its edge: 16,384 columns pass and 16,385 do not, 5 * 4 = 20 cells
    // pass and 7 * 3 = 21 do not. With no rows there are no cells either, so 100,000 empty columns
    // can be caught by the column ceiling alone.
    const Case cases[] = {
        {"at the ceiling", 1, MAX_RESULT_COLUMNS, UINT64_MAX, std::nullopt},
        {"one column more", 1, MAX_RESULT_COLUMNS + 1, UINT64_MAX,
         "The script's result has 16385 columns, more than the limit of 16384 columns, and was not taken."},
        {"no rows, too many columns", 0, 100000, UINT64_MAX,
         "The script's result has 100000 columns, more than the limit of 16384 columns, and was not taken."},
        {"cells at the limit", 5, 4, 20, std::nullopt},
        {"one cell more", 7, 3, 20,
         "The script's result has 7 rows and 3 columns, more than the limit of 20 cells, and was not taken."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto reply =
            decode_reply(forged_wide_reply(c.rows, c.columns), ReplyLimits{MAX_RESULT_COLUMNS, c.max_cells});
        // A reply above a limit is still a reply: it is decoded to the status TooLarge with a
        // message. Nothing is returned only when the bytes make no sense.
        ASSERT_TRUE(reply);
        if (c.refusal) {
            EXPECT_EQ(reply->status, ScriptStatus::TooLarge);
            EXPECT_EQ(reply->message, *c.refusal);
            EXPECT_FALSE(reply->result);
        } else {
            EXPECT_EQ(reply->status, ScriptStatus::Ok);
            ASSERT_TRUE(reply->result);
            EXPECT_EQ(reply->result->columns.size(), c.columns);
        }
    }

    // Two million one-row columns: a reply of 52 MB whose columns alone would
    // take far more than the memory left.
    if (testkit::SCRIPT_RUNS_SANITIZED) GTEST_SKIP() << "sanitized build: no address-space limit";
    // Here the columns are really present in the bytes, unlike in the test before, so the check
    // against the bytes left is passed and the column ceiling has to stop the decoder. The cases
    // above come first so that they also run in sanitized builds, where the test ends before this
    // point.
    const std::string wide = forged_wide_reply(1, 2'000'000);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto decode_under_a_tight_limit = [&] {
        const rlim_t limit = address_space_in_use() + (uint64_t(128) << 20);
        const rlimit tight{limit, limit};
        ::setrlimit(RLIMIT_AS, &tight);
        // The exit code tells the failures apart: 1 for a wrong answer and 2 for an exception,
        // which under this limit would most likely be a failed allocation.
        try {
            const auto reply = decode_reply(wide);
            std::_Exit(reply && reply->status == ScriptStatus::TooLarge && !reply->result ? 0 : 1);
        } catch (...) {
            std::_Exit(2);
        }
    };
    EXPECT_EXIT(decode_under_a_tight_limit(), ::testing::ExitedWithCode(0), "");
}

// A forged reply from the runner's pipe meets the same ceiling in the program.
TEST(ScriptWire, AForgedWideReplyOnThePipeIsRefusedWithTheLimitNamed) {
    testkit::TempDir dir("script_forged_");
    const std::string forged = (dir.path() / "reply").string();
    testkit::write_text(forged, forged_wide_reply(1, 100000));
    const std::string runner = (dir.path() / "forging-runner").string();
    testkit::write_text(runner, "#!/bin/sh\ncat > /dev/null\ncat '" + forged + "'\n");
    std::filesystem::permissions(runner, std::filesystem::perms::owner_all);
    ScriptRunOptions options;
    options.program = runner;
    options.sandbox = Sandbox::FilterOnly;
    ScriptJob job;
    job.code = "df = df";
    job.output = "df";
    job.tables.push_back({"df", LabelledTable{table_of("a\n1\n"), std::nullopt}});
    const ScriptOutcome out = run_script(job, options);
    EXPECT_EQ(out.kind, ScriptOutcomeKind::TooLarge) << out.message;
    EXPECT_EQ(
        out.message,
        "The script's result has 100000 columns, more than the limit of 16384 columns, and was not taken.");
    EXPECT_FALSE(out.result);
}

// Equal names across a table at the column ceiling take the suffixes the
// table reader gives (".1", ".2", ... past any name given elsewhere, empty
// names "Unnamed: {index}"), and a wide result is counted per column.
TEST(ScriptWire, ManyEqualColumnNamesAreMadeUniqueByTheReadersScheme) {
    WireTable wide;
    wide.rows = 1;
    const size_t n = MAX_RESULT_COLUMNS;
    for (size_t i = 0; i < n; ++i) {
        WireColumn c;
        // The last of the 16,384 columns is already called x.3, every thousandth from index 999 on
        // has no name, and the others are all called x.
        c.name = i == n - 1 ? "x.3" : i % 1000 == 999 ? "" : "x";
        c.type = ColumnType::Integer;
        c.missing = {0};
        c.integers = {int64_t(i)};
        wide.columns.push_back(std::move(c));
    }
    const LabelledTable back = from_wire(wide);
    std::vector<std::string> expected;
    // The expected names are built by a second, plain implementation of the scheme. It begins x,
    // x.1, x.2, x.4, because x.3 belongs to the last column, which keeps the name it came with.
    size_t suffix = 0;
    for (size_t i = 0; i < n; ++i) {
        if (i == n - 1) {
            expected.push_back("x.3");
        } else if (i % 1000 == 999) {
            // The number is the position of the column, so index 999 gives "Unnamed: 999". Unnamed
            // columns do not use up a suffix.
            expected.push_back("Unnamed: " + std::to_string(i));
        } else if (expected.empty()) {
            expected.push_back("x");
        } else {
            if (++suffix == 3) ++suffix;  // "x.3" is given further on
            expected.push_back("x." + std::to_string(suffix));
        }
    }
    ASSERT_EQ(back.table.columns.size(), n);
    EXPECT_EQ(back.table.columns, expected);

    // The table is compared with itself, so no row may count as changed. The names are unique by
    // now, which gives each column its own line, and looking at the first and the last shows that
    // the order was kept.
    const std::string summary = rows_affected_summary(back, back);
    EXPECT_EQ(summary.substr(0, summary.find('\n')), "  x: 0 rows changed");
    EXPECT_EQ(summary.substr(summary.rfind('\n') + 1), "  x.3: 0 rows changed");
}

// A table's row count needs no bytes of its own behind it: with no columns
// and no labels a reply of many rows is a few bytes long.
TEST(ScriptWire, RowsWithoutColumnsReadBack) {
    // With no columns there are no cells and no bytes to hold the count against, so a million rows
    // must not be refused as more than the message can hold.
    for (const uint64_t rows : {uint64_t(0), uint64_t(1), uint64_t(3), uint64_t(1'000'000)}) {
        SCOPED_TRACE(rows);
        ScriptReply reply;
        reply.status = ScriptStatus::Ok;
        reply.result.emplace();
        reply.result->rows = rows;
        const auto back = decode_reply(encode_reply(reply));
        ASSERT_TRUE(back);
        ASSERT_TRUE(back->result);
        EXPECT_EQ(back->result->rows, rows);
        EXPECT_TRUE(back->result->columns.empty());
    }
}

// A table large enough to be converted and counted column by column on
// several threads comes back from the wire cell for cell, and the summary
// puts each column's count against its own name.
TEST(ScriptWire, ALargeTableComesBackAsItWasAndIsCountedPerColumn) {
    const size_t rows = 60000;
    std::string before_text = "n|r|b|t\n", after_text = "n|r|b|t|new\n";
    for (size_t i = 0; i < rows; ++i) {
        // Every 13th number is missing, from row 0 on, so the integer column has gaps to carry
        // across.
        const std::string n = i % 13 ? std::to_string(i) : "";
        // Quarters are exact in binary, so a real number that changes on the way cannot be put
        // down to rounding.
        const std::string r = std::to_string(i % 97) + ".25";
        const std::string b = i % 2 ? "True" : "False";
        const std::string t = "item " + std::to_string(i % 500);
        before_text += n + "|" + r + "|" + b + "|" + t + "\n";
        // n changes in every 7th row, t in every 1,000th; r and b stay.
        after_text += (i % 7 ? n : std::to_string(i + 1)) + "|" + r + "|" + b + "|" +
                      (i % 1000 ? t : "changed") + "|1\n";
    }
    const LabelledTable before{table_of(before_text), std::nullopt};
    // There and back without a runner or a pipe, so a difference comes from the conversion itself.
    const LabelledTable back = from_wire(to_wire(before));
    EXPECT_EQ(back.table.columns, before.table.columns);
    EXPECT_EQ(back.table.types, before.table.types);
    // The cells are compared inside EXPECT_TRUE so that a failure prints the column's name and not
    // 60,000 values.
    for (size_t c = 0; c < before.table.column_count(); ++c)
        EXPECT_TRUE(back.table.cells(c) == before.table.cells(c)) << before.table.columns[c];
    EXPECT_FALSE(back.labels);

    const LabelledTable after = from_wire(to_wire(LabelledTable{table_of(after_text), std::nullopt}));
    // Rows 0, 7, 14 and so on change n: (60000 + 6) / 7 is 8572, rounded down. In some of them n
    // was missing before, for instance in row 0, and a gap that is filled counts as a change. For
    // t it is (60000 + 999) / 1000 = 60. The added column has nothing to compare with and is
    // listed with its row count.
    EXPECT_EQ(rows_affected_summary(before, after), "  n: " + std::to_string((rows + 6) / 7) +
                                                        " rows changed\n  r: 0 rows changed\n"
                                                        "  b: 0 rows changed\n  t: " +
                                                        std::to_string((rows + 999) / 1000) +
                                                        " rows changed\n"
                                                        "  new: +" +
                                                        std::to_string(rows) + " (new)");
}
}  // namespace
