#pragma once

// The runner's guard inside the interpreter, under the source check and over
// the system-call filter: what a script reaches at run time, even with a name
// it built, meets these refusals. Both are installed after the runner's own
// imports and before the script runs, and hold for the rest of the process.

#include <pybind11/pybind11.h>

#include <string>

namespace script_runner {

// Replaces every evaluator of expression text that pandas and numpy offer
// (pandas.eval and the module functions behind it, DataFrame.eval,
// DataFrame.query, the expression classes they build, numpy's safe_eval) by
// `refusal`, a function that raises, so that a method name built at run time
// (df.agg("ev" + "al", ...)) meets it.
void refuse_evaluators(const pybind11::object& refusal);

// Installs an audit hook (which Python code cannot remove) that refuses, from
// here on: opening files and every other file-system, network or process
// event (os.*, socket.*, subprocess, ...), compiling or creating code (bar the
// script's own compile, compile_script, the argument-list lambda that
// collections.namedtuple compiles and the dotted names of typing's forward
// references), ctypes, the interpreter's frames
// (tb_frame, gi_frame, cr_frame, ag_frame), imports of modules neither loaded
// now nor on a short list of harmless built-in ones, and any event not known
// to be harmless. Signals go to this process only. False with *error when the
// hook could not be installed.
bool install_guard(std::string* error);

// Compiles the script's source as "<script>": the one compile the guard lets
// through. Null with a Python error set when it does not compile.
PyObject* compile_script(const std::string& source);

// The script's last line in the traceback; 0 when no frame of it is there.
// Reads the traceback's own fields, which the guard keeps from scripts.
int script_line(PyObject* traceback);

}  // namespace script_runner
