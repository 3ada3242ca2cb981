/*
 * Holds Python source, as a C++ string, that decides whether a script may run and carries its
 * tables in and out. check parses the script, then runs _named_things, _allowed and _texts in that
 * order; _allowed hands its _Bindings to _texts, and the first Refused raised becomes the message.
 * The attribute allow-list is computed when the source is loaded, from the public names of live
 * objects less the refused sets, so it follows the installed libraries and TABLES. make_frame
 * builds a frame from columns, and export takes one apart into values with masks of missing
 * entries.
 */
#pragma once

// The runner's own Python code: the source check, the built-in functions a
// script gets, and the moves of tables between pandas and the runner. It runs
// in a module of its own that scripts cannot reach (they see neither its names
// nor any name that starts with an underscore). The runner sets TABLES before
// it runs the code: false for a runner that only maps labels, which loads
// neither pandas nor numpy and allows the attributes of plain values only.

namespace script_runner {

inline constexpr const char* RESTRICTED_ENV_SOURCE = R"PY(
import ast
import builtins
import math
import re
import string
import sys
import types
import warnings


def _refusal(text, error=RuntimeError):
    """A function that raises error(text), whose globals hold nothing but
    those two (so that none of it leads back here)."""
    names = {"__builtins__": {}, "Refusal": error, "TEXT": text}
    exec("def refused(*args, **kwargs):\n    raise Refusal(TEXT)\n", names)
    return names["refused"]


def _without_ctypes():
    """What stands for ctypes, which the runner never loads: its foreign
    functions raise no audit event and its pointers reach any byte of
    memory. An empty module whose every attribute is refused."""
    module = types.ModuleType("ctypes", "ctypes is not available to scripts")
    names = {"__builtins__": {}, "Refusal": AttributeError}
    exec("def missing(name):\n    raise Refusal(\"the script may not use ctypes ('ctypes.%s')\" % name)\n", names)
    module.__getattr__ = names["missing"]
    return module


# numpy imports ctypes only where it is there; pandas imports it for one
# Windows message, and gets the empty module.
sys.modules["ctypes"] = sys.modules["_ctypes"] = None
if TABLES:
    import numpy
    sys.modules["ctypes"] = _without_ctypes()
    import pandas
    # Loaded so that a script reaching for files or addresses through them meets
    # the filter itself rather than a module that cannot load.
    import pandas.io.formats.csvs
    import urllib.request
    import encodings.idna

# The source check has two passes: names refused outright (below), then an
# allow-list of statement kinds, attributes and module functions.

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


def _re_import(node):
    """Whether the import takes re or names of it (the calendar code's only
    import; what it gives is the re of the script's namespace)."""
    if isinstance(node, ast.Import):
        return all(a.name == "re" for a in node.names)
    return node.module == "re" and not node.level and all(
        a.name == "*" or a.name in MODULE_FUNCTIONS["re"] for a in node.names)


def _named_things(tree, re_imports):
    """The first pass: names, attributes and texts that are refused outright."""
    for node in ast.walk(tree):
        if isinstance(node, (ast.Import, ast.ImportFrom)):
            if not re_imports:
                _refuse(node, "imports are not allowed; pd and np are already there.")
            if not _re_import(node):
                _refuse(node, "only re and its functions can be imported.")
            for alias in node.names:
                _identifier(node, alias.asname, False)
        if isinstance(node, (ast.Global, ast.Nonlocal)):
            for name in node.names:
                _identifier(node, name, False)
        elif isinstance(node, ast.Name):
            _identifier(node, node.id, False)
        elif isinstance(node, ast.Attribute):
            if not (isinstance(node.value, ast.Name) and node.attr in MODULE_FUNCTIONS.get(node.value.id, ())):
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
        elif isinstance(node, ast.MatchClass):
            for name in node.kwd_attrs:
                _identifier(node, name, True)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            if node.value in NAMED_IN_TEXT:
                _refuse(node, "the text '%s' names a function that scripts may not call." % node.value)


# ---- the allow-list -------------------------------------------------------------

# What a script may take from the modules it is given: functions and classes
# for tables and numbers, never a module.
MODULE_FUNCTIONS = {
    "pd": {
        "DataFrame", "Series", "Index", "MultiIndex", "RangeIndex", "DatetimeIndex", "CategoricalIndex",
        "IntervalIndex", "Categorical", "CategoricalDtype", "Timestamp", "Timedelta", "Period", "Interval",
        "DateOffset", "NaT", "NA", "Int64Dtype", "Int32Dtype", "Float64Dtype", "StringDtype", "BooleanDtype",
        "Grouper", "NamedAgg", "IndexSlice", "merge", "merge_asof", "merge_ordered", "concat", "to_datetime",
        "to_numeric", "to_timedelta", "cut", "qcut", "isna", "isnull", "notna", "notnull", "get_dummies",
        "from_dummies", "crosstab", "pivot", "pivot_table", "melt", "wide_to_long", "date_range",
        "bdate_range", "period_range", "timedelta_range", "interval_range", "unique", "factorize",
        "infer_freq", "array",
    },
    "np": {
        "nan", "inf", "pi", "e", "newaxis", "where", "select", "piecewise", "array", "asarray", "arange",
        "linspace", "zeros", "ones", "full", "empty", "zeros_like", "ones_like", "full_like", "eye",
        "identity", "diag", "abs", "absolute", "round", "around", "rint", "fix", "floor", "ceil", "trunc",
        "sqrt", "cbrt", "square", "exp", "exp2", "expm1", "log", "log10", "log2", "log1p", "power", "sign",
        "sin", "cos", "tan", "arcsin", "arccos", "arctan", "arctan2", "sinh", "cosh", "tanh", "hypot",
        "degrees", "radians", "deg2rad", "rad2deg", "clip", "maximum", "minimum", "fmax", "fmin", "mod",
        "fmod", "remainder", "divmod", "modf", "add", "subtract", "multiply", "divide", "true_divide",
        "floor_divide", "negative", "reciprocal", "sum", "nansum", "prod", "nanprod", "cumsum", "nancumsum",
        "cumprod", "mean", "nanmean", "average", "median", "nanmedian", "std", "nanstd", "var", "nanvar",
        "min", "max", "amin", "amax", "nanmin", "nanmax", "ptp", "argmin", "argmax", "nanargmin",
        "nanargmax", "argsort", "sort", "unique", "isnan", "isinf", "isfinite", "isnat", "isin", "in1d",
        "nan_to_num", "percentile", "nanpercentile", "quantile", "nanquantile", "diff", "ediff1d",
        "gradient", "concatenate", "stack", "vstack", "hstack", "column_stack", "reshape", "transpose",
        "ravel", "repeat", "tile", "flip", "roll", "count_nonzero", "nonzero", "flatnonzero", "argwhere",
        "any", "all", "logical_and", "logical_or", "logical_not", "logical_xor", "equal", "not_equal",
        "greater", "greater_equal", "less", "less_equal", "isclose", "allclose", "array_equal", "interp",
        "histogram", "digitize", "bincount", "searchsorted", "intersect1d", "union1d", "setdiff1d",
        "dot", "matmul", "outer", "cross", "corrcoef", "cov", "polyfit", "polyval", "triu", "tril",
        "vectorize", "dtype", "ndarray", "issubdtype", "number", "integer", "floating", "bool_", "int_",
        "float_", "object_", "str_", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32",
        "uint64", "float16", "float32", "float64", "datetime64", "timedelta64", "datetime_as_string",
        "busday_count", "is_busday", "shape", "ndim", "size",
    },
    "re": {
        "sub", "subn", "match", "fullmatch", "search", "findall", "finditer", "split", "escape", "compile",
        "IGNORECASE", "I", "MULTILINE", "M", "DOTALL", "S", "VERBOSE", "X", "ASCII", "A", "UNICODE", "U",
        "error",
    },
}


def _public(*things):
    names = set()
    for thing in things:
        names.update(n for n in dir(thing) if not n.startswith("_"))
    return names


def _object_attributes():
    things = [
        str, bytes, list, dict, set, frozenset, tuple, int, float, complex, slice, range, re.compile("x"),
        re.match("x", "x"),
    ]
    modules = [re]
    if TABLES:
        things += _table_things()
        modules += [pandas, numpy]
    everything = _public(*things)
    refused = BLOCKED | FILE_IO | {
        # objects that lead to other libraries, raw memory or the display
        "ctypes", "plot", "style", "hist", "boxplot", "sparse", "flags", "attrs",
        # texts that walk attributes of their arguments
        "format", "format_map",
    }
    allowed = everything - refused
    # A name that is a module of pandas, numpy or re stays out wherever it appears.
    for module in modules:
        allowed = {n for n in allowed if not _is_module(module, n)}
    return allowed, everything


def _table_things():
    sample = pandas.DataFrame({"a": [1], "s": ["x"], "t": pandas.to_datetime(["2024-01-01"]),
                               "c": pandas.Categorical(["x"])})
    return [
        pandas.DataFrame, pandas.Series, pandas.Index, pandas.MultiIndex, pandas.RangeIndex,
        pandas.DatetimeIndex, pandas.CategoricalIndex, pandas.Categorical, pandas.Timestamp,
        pandas.Timedelta, pandas.Period, pandas.Interval, sample["s"].str, sample["t"].dt, sample["c"].cat,
        sample.groupby("a"), sample.groupby("a")["s"], sample.rolling(1), sample.expanding(),
        sample.set_index("t").resample("D"), sample.loc, sample.iloc, numpy.ndarray, numpy.generic,
        numpy.dtype, numpy.ufunc,
    ]


def _is_module(module, name):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return isinstance(getattr(module, name, None), types.ModuleType)


ATTRIBUTES, _ALL_ATTRIBUTES = _object_attributes()
for _module, _source in (("pd", pandas), ("np", numpy), ("re", re)) if TABLES else (("re", re),):
    MODULE_FUNCTIONS[_module] = {n for n in MODULE_FUNCTIONS[_module] if not _is_module(_source, n)}
del _module, _source

# Methods that take the name of another method as a text (df.agg("sum")).
NAME_TAKING = {"apply", "agg", "aggregate", "transform", "pipe", "map", "applymap"}

_CONTEXTS = (ast.expr_context, ast.operator, ast.unaryop, ast.cmpop, ast.boolop)
ALLOWED_NODES = (
    ast.Module, ast.Expr, ast.Assign, ast.AugAssign, ast.AnnAssign, ast.For, ast.While, ast.If, ast.Break,
    ast.Continue, ast.Pass, ast.Return, ast.Delete, ast.Try, ast.ExceptHandler, ast.Raise, ast.Assert,
    ast.FunctionDef, ast.Lambda, ast.arguments, ast.arg, ast.keyword, ast.Call, ast.Name, ast.Attribute,
    ast.Subscript, ast.Slice, ast.Constant, ast.List, ast.Tuple, ast.Dict, ast.Set, ast.ListComp,
    ast.SetComp, ast.DictComp, ast.GeneratorExp, ast.comprehension, ast.BinOp, ast.UnaryOp, ast.BoolOp,
    ast.Compare, ast.IfExp, ast.JoinedStr, ast.FormattedValue, ast.Starred, ast.NamedExpr, ast.Match,
    ast.match_case, ast.MatchValue, ast.MatchSingleton, ast.MatchSequence, ast.MatchStar,
    ast.MatchMapping, ast.MatchAs, ast.MatchOr,
) + _CONTEXTS
NODE_WORDS = {
    ast.ClassDef: "class definitions are", ast.MatchClass: "class patterns are",
    ast.With: "'with' blocks are", ast.Yield: "generators are", ast.YieldFrom: "generators are",
    ast.AsyncFunctionDef: "asynchronous code is", ast.Await: "asynchronous code is",
    ast.AsyncFor: "asynchronous code is", ast.AsyncWith: "asynchronous code is",
}


def _name_text(node, text):
    if text.startswith("_") or text in BLOCKED or text in FILE_IO or (
            text in _ALL_ATTRIBUTES and text not in ATTRIBUTES):
        _refuse(node, "the text '%s' names a function that scripts may not call." % text)


def _bound_names(node):
    """The names a node binds, in whatever scope it stands."""
    if isinstance(node, ast.Name):
        return [node.id] if not isinstance(node.ctx, ast.Load) else []
    if isinstance(node, ast.arg):
        return [node.arg]
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
        return [node.name]
    if isinstance(node, ast.alias):
        if node.name == "*":
            return list(MODULE_FUNCTIONS["re"])
        return [node.asname or node.name.split(".")[0]]
    if isinstance(node, (ast.ExceptHandler, ast.MatchAs, ast.MatchStar)):
        return [node.name] if node.name else []
    if isinstance(node, ast.MatchMapping):
        return [node.rest] if node.rest else []
    if isinstance(node, (ast.Global, ast.Nonlocal)):
        return list(node.names)
    return []


class _Bindings:
    """How the script binds each name, counted over all its scopes (a
    parameter, a loop or match target, an augmented assignment or a del
    each count). A name bound once, by `name = value` or a def, has that
    value wherever it is read: in any scope it means that binding, a built-in
    or nothing."""

    def __init__(self, tree):
        self.count = {}
        self.plain = {}
        self.loads = {}
        for node in ast.walk(tree):
            for name in _bound_names(node):
                self.count[name] = self.count.get(name, 0) + 1
            if isinstance(node, ast.Name) and isinstance(node.ctx, ast.Load):
                self.loads.setdefault(node.id, []).append(node)
            if isinstance(node, (ast.Assign, ast.AnnAssign, ast.NamedExpr)):
                targets = node.targets if isinstance(node, ast.Assign) else [node.target]
                for target in targets:
                    if isinstance(target, ast.Name) and node.value is not None:
                        self.plain[target.id] = node.value
            elif isinstance(node, ast.FunctionDef):
                self.plain[node.name] = node
        # Attributes the script assigns or deletes anywhere (x.name = ...).
        self.stored_attributes = {
            node.attr for node in ast.walk(tree)
            if isinstance(node, ast.Attribute) and not isinstance(node.ctx, ast.Load)}

    def bound(self, name):
        return name in self.count

    def value(self, name):
        """The one value of a name bound once by a plain assignment or a def;
        None otherwise."""
        return self.plain.get(name) if self.count.get(name) == 1 else None


def _argument_parts(node):
    """An argument of a NAME_TAKING method and the items of the literal lists,
    tuples, sets and dicts (their values) and named aggregations in it."""
    yield node
    if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
        items = node.elts
    elif isinstance(node, ast.Dict):
        items = node.values
    elif isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "NamedAgg":
        items = list(node.args) + [k.value for k in node.keywords]
    else:
        items = []
    for item in items:
        yield from _argument_parts(item)


# Where pivot tables and cross tables take their aggregation function
# (besides aggfunc=): df.pivot_table(values, index, columns, aggfunc),
# pd.pivot_table(data, values, index, columns, aggfunc),
# pd.crosstab(index, columns, values, rownames, colnames, aggfunc).
AGGFUNC_POSITIONS = {("pivot_table", False): 3, ("pivot_table", True): 4, ("crosstab", True): 5}


def _name_taking_arguments(call):
    """The arguments of a call that pandas may take as the names of methods."""
    func = call.func
    if not isinstance(func, ast.Attribute):
        return []
    if func.attr in NAME_TAKING:
        return list(call.args) + [k.value for k in call.keywords]
    arguments = [k.value for k in call.keywords if k.arg == "aggfunc"]
    at = AGGFUNC_POSITIONS.get((func.attr, isinstance(func.value, ast.Name) and func.value.id == "pd"))
    if at is not None and len(call.args) > at:
        arguments.append(call.args[at])
    return arguments


_WRITE_OUT = ("a function handed to a method by name must be written out (a lambda, a def, a built-in or "
              "library function, or its name in quotes).")


def _function_path(node, bindings):
    """Whether the node is pd.f, np.f, str.upper and the like: a path from a
    given module or a built-in the script does not rebind, through attributes
    the script never assigns, so it is the library's own function."""
    while isinstance(node, ast.Attribute):
        if node.attr in bindings.stored_attributes:
            return False
        node = node.value
    return isinstance(node, ast.Name) and not bindings.bound(node.id) and (
        node.id in MODULE_FUNCTIONS or node.id in SAFE_BUILTINS)


def _named_argument(node, bindings, in_arguments, seen, at):
    """An argument of a NAME_TAKING method: a literal text that names an
    allowed method, a function (a lambda, a def, a built-in or library
    function), or literal lists, tuples, dicts and named aggregations of
    those. A name stands for its one binding; one bound to anything but a
    text or a function is read nowhere else, so nothing can change it. A
    refusal names the line of the call's argument `at`."""
    if isinstance(node, ast.Constant):
        if isinstance(node.value, str):
            _name_text(at, node.value)
        return
    if isinstance(node, (ast.Lambda, ast.FunctionDef)):
        return
    if isinstance(node, ast.Attribute) and _function_path(node, bindings):
        return
    if isinstance(node, (ast.List, ast.Tuple, ast.Set)):
        for item in node.elts:
            _named_argument(item, bindings, in_arguments, seen, at)
        return
    if isinstance(node, ast.Dict):
        for value in node.values:
            _named_argument(value, bindings, in_arguments, seen, at)
        return
    if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr == "NamedAgg" \
            and _function_path(node.func, bindings):
        for item in list(node.args) + [k.value for k in node.keywords]:
            _named_argument(item, bindings, in_arguments, seen, at)
        return
    if isinstance(node, ast.Name) and node.id not in seen:
        if not bindings.bound(node.id) and node.id in SAFE_BUILTINS:
            return
        value = bindings.value(node.id)
        if value is not None:
            if not isinstance(value, (ast.Constant, ast.Lambda, ast.FunctionDef)) and any(
                    id(load) not in in_arguments for load in bindings.loads.get(node.id, [])):
                _refuse(at, "'%s' holds names handed to a method, so it may be used nowhere else (it "
                              "could be changed on the way)." % node.id)
            _named_argument(value, bindings, in_arguments, seen | {node.id}, at)
            return
    _refuse(at, _WRITE_OUT)


# A double-underscore name as a whole word of a text ("__class__",
# "x.__globals__"), which pandas' name dispatch would look up.
DUNDER = re.compile(r"(?<![A-Za-z0-9_])__[A-Za-z0-9_]*[A-Za-z0-9]__(?![A-Za-z0-9_])")
# Methods of texts whose result is another text of theirs.
TEXT_METHODS = {
    "join", "replace", "upper", "lower", "casefold", "title", "capitalize", "swapcase", "strip", "lstrip",
    "rstrip", "removeprefix", "removesuffix", "center", "ljust", "rjust", "zfill", "expandtabs", "format",
    "decode", "encode",
}
# The folding works on short texts and small numbers only, so that no step
# of it can grow large: a dunder name is short.
LONGEST_FOLDED = 1000


def _modest(text):
    """A format text or spec whose widths stay below LONGEST_FOLDED."""
    return re.search(r"[0-9]{4,}", text) is None


def _small(value):
    """A text, a number or a list of them within the folding's bounds."""
    if isinstance(value, (str, bytes)):
        return len(value) <= LONGEST_FOLDED
    if isinstance(value, int):
        return abs(value) <= LONGEST_FOLDED
    return isinstance(value, list) and len(value) <= LONGEST_FOLDED and all(
        isinstance(item, (str, bytes, int)) and _small(item) for item in value)


class _Folder:
    """The value of an expression made of literals (texts, numbers, lists of
    them) and the text operations on them, where the check can work it out:
    concatenation, repetition, %-formatting, f-texts, slices, joins and other
    text methods; a name bound once stands for its value. None elsewhere."""

    def __init__(self, bindings):
        self.bindings = bindings
        self.known = {}
        self.active = set()

    def __call__(self, node):
        key = id(node)
        if key in self.known:
            return self.known[key]
        if key in self.active:
            return None
        self.active.add(key)
        try:
            value = self._fold(node)
        except Exception:
            value = None
        self.active.discard(key)
        if isinstance(value, (str, bytes)) and len(value) > LONGEST_FOLDED or isinstance(value, list) and \
                not _small(value):
            value = None
        self.known[key] = value
        return value

    def _fold(self, node):
        if isinstance(node, ast.Constant):
            return node.value if isinstance(node.value, (str, bytes, int)) else None
        if isinstance(node, ast.Name):
            value = self.bindings.value(node.id)
            return self(value) if isinstance(value, ast.expr) else None
        if isinstance(node, ast.UnaryOp) and isinstance(node.op, ast.USub):
            value = self(node.operand)
            return -value if isinstance(value, int) else None
        if isinstance(node, (ast.List, ast.Tuple)):
            items = [self(item) for item in node.elts]
            return None if any(item is None for item in items) else items
        if isinstance(node, ast.BinOp):
            left, right = self(node.left), self(node.right)
            if left is None or right is None:
                return None
            if isinstance(node.op, ast.Add) and type(left) is type(right) and not isinstance(left, list):
                return left + right
            if isinstance(node.op, ast.Mult):
                if isinstance(left, int) and isinstance(right, (str, bytes)):
                    left, right = right, left
                if isinstance(left, (str, bytes)) and isinstance(right, int) and len(left) * right <= LONGEST_FOLDED:
                    return left * right
                if isinstance(left, int) and isinstance(right, int):
                    return left * right
            if isinstance(node.op, ast.Mod) and isinstance(left, str) and _modest(left) and _small(right):
                return left % (tuple(right) if isinstance(right, list) else right)
            return None
        if isinstance(node, ast.JoinedStr):
            parts = [self(part) for part in node.values]
            return None if any(not isinstance(p, str) for p in parts) else "".join(parts)
        if isinstance(node, ast.FormattedValue):
            value = self(node.value)
            if value is None or isinstance(value, list):
                return None
            convert = {115: str, 114: repr, 97: ascii}.get(node.conversion)
            if convert:
                value = convert(value)
            spec = "" if node.format_spec is None else self(node.format_spec)
            return format(value, spec) if isinstance(spec, str) and _modest(spec) else None
        if isinstance(node, ast.Subscript):
            value, index = self(node.value), node.slice
            if not isinstance(value, (str, bytes)):
                return None
            if isinstance(index, ast.Slice):
                bounds = [None if part is None else self(part) for part in (index.lower, index.upper, index.step)]
                if any(b is not None and not isinstance(b, int) for b in bounds):
                    return None
                return value[slice(*bounds)]
            at = self(index)
            return value[at] if isinstance(at, int) and isinstance(value, str) else None
        if isinstance(node, ast.Call) and not node.keywords:
            args = [self(arg) for arg in node.args]
            if any(arg is None for arg in args):
                return None
            func = node.func
            if isinstance(func, ast.Attribute) and func.attr in TEXT_METHODS:
                owner = func.value
                if isinstance(owner, ast.Name) and owner.id in ("str", "bytes") and not self.bindings.bound(owner.id):
                    target = str if owner.id == "str" else bytes
                    if not args or not isinstance(args[0], target):
                        return None
                    text, args = args[0], args[1:]
                else:
                    text = self(owner)
                if not isinstance(text, (str, bytes)):
                    return None
                if func.attr == "format" and (not _modest(text) or any(
                        f and ("." in f or "[" in f) for f in _format_fields(text))):
                    return None
                if func.attr in ("encode", "decode") and args:
                    return None
                if not all(_small(a) for a in args):
                    return None
                args = [tuple(a) if isinstance(a, list) else a for a in args]
                if func.attr == "join" and not all(isinstance(a, type(text)) for a in args[0]):
                    return None
                if not all(isinstance(a, (str, bytes, int, tuple)) for a in args):
                    return None
                return getattr(text, func.attr)(*args)
            if isinstance(func, ast.Name) and not self.bindings.bound(func.id) and len(args) == 1:
                if func.id == "chr" and isinstance(args[0], int):
                    return chr(args[0])
                if func.id == "str" and isinstance(args[0], (str, int)):
                    return str(args[0])
        return None


def _texts(tree, bindings):
    """No text of the script, however it is written or put together, may name
    a double-underscore attribute."""
    fold = _Folder(bindings)
    for node in ast.walk(tree):
        if not isinstance(node, ast.expr):
            continue
        value = fold(node)
        if isinstance(value, bytes):
            value = value.decode("latin-1")
        if isinstance(value, str) and DUNDER.search(value):
            _refuse(node, "the text '%s' names a double-underscore attribute, which scripts may not use."
                    % DUNDER.search(value).group(0))


def _format_fields(text):
    """The fields of a format text, those nested in another field's format
    spec ('{0:{1}}') too."""
    for _, field, spec, _ in string.Formatter().parse(text):
        if field:
            yield field
        if spec:
            yield from _format_fields(spec)


def _format_text(node, text):
    try:
        fields = list(_format_fields(text))
    except ValueError:
        _refuse(node, "the format text does not parse.")
    for field in fields:
        if "." in field or "[" in field:
            _refuse(node, "a format text may not reach into its values ('{%s}')." % field)


def _attribute(node):
    owner = node.value
    if isinstance(owner, ast.Name) and owner.id in MODULE_FUNCTIONS:
        if node.attr not in MODULE_FUNCTIONS[owner.id]:
            _refuse(node, "'%s.%s' is not one of the functions scripts may use." % (owner.id, node.attr))
    elif node.attr == "format" and isinstance(owner, ast.Constant) and isinstance(owner.value, str):
        _format_text(node, owner.value)
    elif node.attr not in ATTRIBUTES:
        _refuse(node, "'%s' is not an attribute scripts may use (a column is df['%s'])." % (node.attr, node.attr))


def _allowed(tree, re_imports):
    """The second pass: every node of a kind scripts may use, every attribute
    one that tables, numbers and texts have, every name handed over as text
    one of those."""
    bindings = _Bindings(tree)
    allowed_nodes = ALLOWED_NODES + ((ast.Import, ast.ImportFrom, ast.alias) if re_imports else ())
    # A method that takes a name is allowed only where it is called, so that
    # every name it gets is one of the arguments checked below.
    called = {id(node.func) for node in ast.walk(tree) if isinstance(node, ast.Call)}
    for node in ast.walk(tree):
        if not isinstance(node, allowed_nodes):
            what = NODE_WORDS.get(type(node), "'%s' is" % type(node).__name__)
            _refuse(node, "%s not allowed in a script." % what)
        if isinstance(node, ast.comprehension) and node.is_async:
            _refuse(node, "asynchronous code is not allowed in a script.")
        if isinstance(node, ast.FunctionDef) and node.decorator_list:
            _refuse(node, "decorators are not allowed in a script.")
        if isinstance(node, ast.Attribute) and node.attr in NAME_TAKING and id(node) not in called:
            _refuse(node, "'%s' takes the names of methods, so it may only be called where it is written "
                          "(x.%s(...)), never stored, passed on or taken from a list." % (node.attr, node.attr))
        if isinstance(node, ast.Attribute):
            # The inner parts of a chain first: pd.core before pd.core.ops.
            chain, part = [], node
            while isinstance(part, ast.Attribute):
                chain.append(part)
                part = part.value
            for part in reversed(chain):
                _attribute(part)
    # The names handed to methods, once every node has passed.
    arguments = [a for node in ast.walk(tree) if isinstance(node, ast.Call) for a in _name_taking_arguments(node)]
    in_arguments = {id(part) for a in arguments for part in _argument_parts(a) if isinstance(part, ast.Name)}
    for argument in arguments:
        _named_argument(argument, bindings, in_arguments, frozenset(), argument)
    return bindings


def check(source, re_imports=False):
    """None when the script may run; otherwise (refused, message). With
    re_imports, 'import re' and 'from re import ...' pass (calendar code)."""
    try:
        tree = ast.parse(source, "<script>", "exec")
    except SyntaxError as e:
        return (False, "Line %d: SyntaxError: %s" % (e.lineno or 0, e.msg))
    try:
        _named_things(tree, re_imports)
        _texts(tree, _allowed(tree, re_imports))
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


# What pandas' and numpy's evaluators of expression text, the import
# system's makers of modules and signal.signal are replaced by before a
# script runs (script_guard.h).
EVALUATION_REFUSAL = _refusal("evaluating expression text (eval, query) is not available to scripts")
MODULE_REFUSAL = _refusal("the script may not make modules")
SIGNAL_REFUSAL = _refusal("the script may not handle signals (a handler is handed the interpreter's frames)")


def _fixed_stack_level():
    names = {"__builtins__": {}}
    exec("def find_stack_level():\n    return 2\n", names)
    return names["find_stack_level"]


STACK_LEVEL = _fixed_stack_level()


def error_text(error, line):
    """'Line N: Type: message' for an error the script raised at line N (0:
    none of the script's lines; the runner reads it from the traceback)."""
    text = "%s: %s" % (type(error).__name__, error)
    if isinstance(error, OSError):
        text += " (scripts cannot reach files, the network or other programs)"
    elif isinstance(error, ImportError):
        text += " (scripts cannot load further modules)"
    return ("Line %d: " % line if line else "") + text


if TABLES:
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
