#pragma once

// The runner's own Python code: the source check, the built-in functions a
// script gets, and the moves of tables between pandas and the runner. It runs
// in a module of its own that scripts cannot reach (they see neither its names
// nor any name that starts with an underscore).

namespace script_runner {

inline constexpr const char* RESTRICTED_ENV_SOURCE = R"PY(
import ast
import builtins
import math

import numpy
import pandas
# Loaded so that a script reaching for files or addresses through them meets
# the filter itself rather than a module that cannot load.
import pandas.io.formats.csvs
import urllib.request
import encodings.idna

# Names a script may not use, as a name or as an attribute.
BLOCKED = {
    "eval", "exec", "compile", "open", "getattr", "setattr", "delattr", "globals", "locals",
    "vars", "breakpoint", "input", "help", "exit", "quit", "memoryview", "query",
}
# Modules that pandas and numpy import and that a script could reach through
# their attributes (pd.io.common.os, np.lib.npyio.sys ...).
MODULES = {
    "os", "sys", "subprocess", "socket", "shutil", "builtins", "importlib", "io", "pathlib",
    "ctypes", "ctypeslib", "posix", "signal", "threading", "multiprocessing", "pickle",
    "marshal", "urllib", "http", "glob", "tempfile", "mmap", "code", "codeop", "inspect", "gc",
    "platform", "sysconfig", "site", "zipfile", "tarfile", "gzip", "bz2", "lzma", "resource",
    "fcntl", "pty", "select", "selectors", "asyncio", "ssl", "webbrowser", "runpy", "f2py",
    "distutils", "weakref", "copyreg", "warnings", "traceback", "linecache", "tokenize",
    "compat", "testing", "util", "plotting", "clipboard", "npyio",
}
# The pandas and numpy readers and writers of files and addresses.
FILE_IO = {
    "read_csv", "read_excel", "read_json", "read_html", "read_xml", "read_parquet", "read_feather",
    "read_orc", "read_pickle", "read_sql", "read_sql_query", "read_sql_table", "read_table",
    "read_fwf", "read_hdf", "read_sas", "read_spss", "read_stata", "read_clipboard", "read_gbq",
    "open_memmap",
    "to_csv", "to_excel", "to_json", "to_html", "to_xml", "to_parquet", "to_feather", "to_orc",
    "to_pickle", "to_sql", "to_hdf", "to_stata", "to_clipboard", "to_latex", "to_markdown",
    "to_gbq", "to_string", "ExcelWriter", "ExcelFile", "HDFStore", "load", "save", "savez",
    "savez_compressed", "loadtxt", "savetxt", "genfromtxt", "fromfile", "tofile", "memmap",
    "DataSource", "fromregex", "recfromcsv", "recfromtxt", "dump", "dumps",
}
# Attributes of frames, generators, tracebacks and code objects, which lead to
# the interpreter's own namespaces.
INTERNAL_PREFIXES = ("f_", "gi_", "cr_", "ag_", "tb_", "co_")
# Texts that pandas turns into a method call (df.apply("to_csv", ...)).
NAMED_IN_TEXT = {n for n in FILE_IO if n.startswith(("read_", "to_"))} | {"eval", "exec", "query"}


class Refused(Exception):
    pass


def _refuse(node, text):
    raise Refused("Line %d: %s" % (getattr(node, "lineno", 0) or 0, text))


def _identifier(node, name, attribute):
    if not name:
        return
    if name.startswith("_"):
        _refuse(node, "the name '%s' starts with an underscore, which scripts may not use." % name)
    if name in BLOCKED:
        _refuse(node, "'%s' is not allowed in a script." % name)
    if name in FILE_IO:
        _refuse(node, "'%s' reads or writes files or addresses, which scripts may not do." % name)
    if attribute and name in MODULES:
        _refuse(node, "'%s' is a module that scripts may not reach." % name)
    if attribute and name.startswith(INTERNAL_PREFIXES):
        _refuse(node, "'%s' reaches into the interpreter, which scripts may not do." % name)


def check(source):
    """None when the script may run; otherwise (refused, message)."""
    try:
        tree = ast.parse(source, "<script>", "exec")
    except SyntaxError as e:
        return (False, "Line %d: SyntaxError: %s" % (e.lineno or 0, e.msg))
    try:
        for node in ast.walk(tree):
            if isinstance(node, (ast.Import, ast.ImportFrom)):
                _refuse(node, "imports are not allowed; pd and np are already there.")
            if isinstance(node, (ast.Global, ast.Nonlocal)):
                for name in node.names:
                    _identifier(node, name, False)
            elif isinstance(node, ast.Name):
                _identifier(node, node.id, False)
            elif isinstance(node, ast.Attribute):
                _identifier(node, node.attr, True)
            elif isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                _identifier(node, node.name, False)
            elif isinstance(node, ast.arg):
                _identifier(node, node.arg, False)
            elif isinstance(node, ast.keyword):
                _identifier(node, node.arg, False)
            elif isinstance(node, ast.ExceptHandler):
                _identifier(node, node.name, False)
            elif isinstance(node, (ast.MatchAs, ast.MatchStar)):
                _identifier(node, node.name, False)
            elif isinstance(node, ast.MatchMapping):
                _identifier(node, node.rest, False)
            elif isinstance(node, ast.Constant) and isinstance(node.value, str):
                if node.value in NAMED_IN_TEXT:
                    _refuse(node, "the text '%s' names a function that scripts may not call." % node.value)
    except Refused as r:
        return (True, str(r))
    return None


SAFE_BUILTINS = [
    "abs", "all", "any", "ascii", "bin", "bool", "bytes", "callable", "chr", "complex", "dict",
    "divmod", "enumerate", "filter", "float", "format", "frozenset", "hasattr", "hash", "hex",
    "int", "isinstance", "object", "issubclass", "iter", "len", "list", "map", "max", "min", "next", "oct",
    "ord", "pow", "print", "range", "repr", "reversed", "round", "set", "slice", "sorted", "str",
    "sum", "tuple", "zip",
    "ArithmeticError", "AssertionError", "AttributeError", "Exception", "IndexError", "KeyError",
    "LookupError", "NameError", "OverflowError", "RuntimeError", "StopIteration", "TypeError",
    "ValueError", "ZeroDivisionError",
]


def namespace():
    """A fresh namespace holding only the safe built-in functions."""
    safe = {name: getattr(builtins, name) for name in SAFE_BUILTINS}
    return {"__builtins__": safe}


def run(source, names):
    exec(compile(source, "<script>", "exec"), names)


def error_text(error, tb):
    """'Line N: Type: message' for an error the script raised."""
    line = 0
    while tb is not None:
        if tb.tb_frame.f_code.co_filename == "<script>":
            line = tb.tb_lineno
        tb = tb.tb_next
    text = "%s: %s" % (type(error).__name__, error)
    if isinstance(error, OSError):
        text += " (scripts cannot reach files, the network or other programs)"
    elif isinstance(error, ImportError):
        text += " (scripts cannot load further modules)"
    return ("Line %d: " % line if line else "") + text


DataFrame = pandas.DataFrame
Series = pandas.Series
RangeIndex = pandas.RangeIndex
MultiIndex = pandas.MultiIndex
IntegerArray = pandas.arrays.IntegerArray
BooleanArray = pandas.arrays.BooleanArray


def make_frame(names, arrays, rows, labels):
    index = RangeIndex(rows) if labels is None else pandas.Index(labels)
    if not names:
        return DataFrame(index=index)
    return DataFrame(dict(zip(names, arrays)), index=index, copy=False)


def integers(values, mask):
    return IntegerArray(values, mask) if mask is not None else values


def booleans(values, mask):
    return BooleanArray(values, mask) if mask is not None else values


def is_frame(value):
    return isinstance(value, DataFrame)


def _series(s):
    mask = numpy.ascontiguousarray(s.isna().to_numpy(dtype=bool))
    kind = s.dtype.kind
    if kind in "iu":
        return ("i", numpy.ascontiguousarray(s.to_numpy(dtype="int64", na_value=0)), mask)
    if kind == "f":
        return ("f", numpy.ascontiguousarray(s.to_numpy(dtype="float64", na_value=math.nan)), mask)
    if kind == "b":
        return ("b", numpy.ascontiguousarray(s.to_numpy(dtype=bool, na_value=False)), mask)
    if kind in "Mm":
        return ("o", s.astype(str).tolist(), mask)
    return ("o", s.astype(object).tolist(), mask)


def export(frame):
    """(rows, [(name, kind, values, missing)], labels or None)."""
    columns = []
    for i in range(frame.shape[1]):
        columns.append((str(frame.columns[i]),) + _series(frame.iloc[:, i]))
    index = frame.index
    labels = None
    if not (isinstance(index, RangeIndex) and index.start == 0 and index.step == 1):
        if isinstance(index, MultiIndex):
            index = index.to_flat_index()
        labels = _series(Series(index, copy=False))
    return (len(frame), columns, labels)


def warm_up():
    # What common table code imports on first use, imported now: once the
    # filter holds, no module file can be opened.
    frame = DataFrame({"a": [1, 2, None], "b": ["x", "y", None], "c": [1.5, 2.5, 3.5],
                       "d": pandas.to_datetime(["2024-01-01", "2024-02-01", None])})
    frame.merge(frame, on="a")
    frame.groupby("b").agg({"c": ["sum", "mean"]})
    frame.pivot_table(index="b", values="c", aggfunc="sum")
    frame["b"].str.upper()
    frame["b"].str.contains("x", na=False)
    frame["b"].str.extract(r"(x)")
    frame["b"].str.split("x", expand=True)
    frame.set_index("d").resample("M").sum(numeric_only=True)
    frame.describe()
    frame.melt()
    frame.stack()
    pandas.get_dummies(frame["b"])
    pandas.cut(frame["c"], 2)
    pandas.crosstab(frame["a"], frame["b"])
    frame["d"].dt.strftime("%Y")
    pandas.to_datetime(frame["b"], errors="coerce")
    pandas.to_numeric(frame["a"], errors="coerce")
    frame.rolling(2).mean(numeric_only=True)
    frame.sample(2, random_state=1)
    numpy.random.default_rng(1).random(2)
    repr(frame)
    str(frame["a"])
    "%s" % frame.dtypes
)PY";

}  // namespace script_runner
