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

// Imports the modules of computing only (math, _bisect, ...) that table code
// may reach for on first use, so that the guard need load none later. Called
// with the runner's own imports, before the filter.
void load_harmless_modules();

// Replaces, wherever a loaded module holds them: the import system's makers
// of modules (_imp.create_builtin, exec_builtin, create_dynamic, exec_dynamic,
// init_frozen, get_frozen_object), which raise no audit event and would make
// modules never loaded, by `module_making`; signal.signal (a handler is handed
// the interrupted frame) by `signal_handler`; and pandas' find_stack_level,
// which walks frames, by `stack_level`. The two refusals raise, the last
// returns a fixed level, and the globals of none lead anywhere.
void refuse_modules_and_frames(const pybind11::object& module_making, const pybind11::object& signal_handler,
                               const pybind11::object& stack_level);

// Installs an audit hook (which Python code cannot remove) that refuses, from
// here on: opening files and every other file-system, network or process
// event (os.*, socket.*, subprocess, ...), compiling or creating code (bar the
// script's own compile, compile_script, the argument-list lambda that
// collections.namedtuple compiles and the dotted names of typing's forward
// references), ctypes, the interpreter's frames (tb_frame, gi_frame,
// cr_frame, ag_frame, sys._getframe, the referents of tracebacks,
// generators and coroutines), imports of modules not loaded now, and any
// event not known to be harmless. Signals go to this process only. False with *error when the
// hook could not be installed.
bool install_guard(std::string* error);

// Compiles the script's source as "<script>": the one compile the guard lets
// through. Null with a Python error set when it does not compile.
PyObject* compile_script(const std::string& source);

// The script's last line in the traceback; 0 when no frame of it is there.
// Reads the traceback's own fields, which the guard keeps from scripts.
int script_line(PyObject* traceback);

}  // namespace script_runner
