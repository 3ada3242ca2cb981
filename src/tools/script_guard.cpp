#include "tools/script_guard.h"

#include <unistd.h>

#include <string_view>
#include <unordered_set>

namespace py = pybind11;

namespace script_runner {
namespace {

// Set only while compile_script compiles the script.
bool script_compile = false;
// The modules an import may load: those loaded when the guard went up.
std::unordered_set<std::string>* importable = nullptr;
pid_t own_pid = 0;

// clang-format off
// Modules of computing only that table code may reach for on first use,
// loaded with the runner's own imports: once the guard is up no module can be
// made.
constexpr const char* HARMLESS_BUILT_IN_MODULES[] = {
    "_bisect", "_csv", "_datetime", "_heapq", "_md5", "_opcode", "_random", "_sha1", "_sha256",
    "_sha3", "_sha512", "_blake2", "_statistics", "_string", "_struct", "_tokenize", "array",
    "binascii", "cmath", "math", "unicodedata", "zlib",
};
// Events that table code raises on its way (pandas reads an object's
// referents for its copy warning) and that lead to no act outside the
// interpreter. Running code that exists already ("exec") is one of them: new
// code cannot be made, as "compile" and "code.__new__" are refused.
constexpr std::string_view HARMLESS_EVENTS[] = {
    "exec", "object.__setattr__", "object.__delattr__", "builtins.id", "function.__new__",
    "array.__new__", "time.sleep", "sys.excepthook", "sys.unraisablehook", "fcntl.fcntl",
};
// Attributes that hand out a frame (whose globals lead to every module).
constexpr std::string_view FRAME_ATTRIBUTES[] = {"tb_frame", "gi_frame", "cr_frame", "ag_frame"};
constexpr std::string_view PROGRAM_EVENTS[] = {
    "subprocess.Popen", "os.system", "os.exec", "os.spawn", "os.posix_spawn", "os.fork", "os.forkpty",
    "pty.spawn", "os.startfile", "os.kill", "os.killpg", "signal.pthread_kill",
};
constexpr std::string_view NETWORK_PREFIXES[] = {
    "socket.", "urllib.", "http.", "ftplib.", "smtplib.", "imaplib.", "poplib.", "nntplib.",
    "telnetlib.", "webbrowser.",
};
constexpr std::string_view FILE_PREFIXES[] = {
    "os.", "shutil.", "tempfile.", "glob.", "sqlite3.", "mmap.", "fcntl.", "syslog.", "resource.",
    "msvcrt.", "winreg.",
};
// clang-format on

template <size_t N>
bool among(std::string_view name, const std::string_view (&names)[N]) {
    for (std::string_view n : names)
        if (name == n) return true;
    return false;
}

template <size_t N>
bool prefixed(std::string_view name, const std::string_view (&prefixes)[N]) {
    for (std::string_view p : prefixes)
        if (name.starts_with(p)) return true;
    return false;
}

int refuse(PyObject* type, const std::string& text) {
    PyErr_SetString(type, text.c_str());
    return -1;
}

std::string_view text_of(PyObject* value) {
    if (value && PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (data) return {data, static_cast<size_t>(size)};
        PyErr_Clear();
    } else if (value && PyBytes_Check(value)) {
        return {PyBytes_AS_STRING(value), static_cast<size_t>(PyBytes_GET_SIZE(value))};
    }
    return {};
}

PyObject* argument(PyObject* args, Py_ssize_t i) {
    return args && PyTuple_Check(args) && PyTuple_GET_SIZE(args) > i ? PyTuple_GET_ITEM(args, i) : nullptr;
}

bool identifier_byte(unsigned char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           c >= 0x80;
}

// "a, b, c" or "a,": names only (outside ASCII a text can hold nothing but
// identifiers), so the lambda below can do nothing but build a tuple.
bool name_list(std::string_view s) {
    size_t i = 0;
    while (true) {
        const size_t start = i;
        while (i < s.size() && identifier_byte(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start) return false;
        if (i == s.size()) return true;
        if (s[i++] != ',') return false;
        if (i == s.size()) return true;
        if (s[i++] != ' ') return false;
    }
}

// The constructor that collections.namedtuple compiles for its fields
// (DataFrame.itertuples makes one per call).
bool namedtuple_constructor(std::string_view source) {
    constexpr std::string_view head = "lambda _cls, ", middle = ": _tuple_new(_cls, (", tail = "))";
    if (!source.starts_with(head) || !source.ends_with(tail)) return false;
    const size_t at = source.find(middle, head.size());
    if (at == std::string_view::npos || at + middle.size() + tail.size() > source.size()) return false;
    const std::string_view fields = source.substr(head.size(), at - head.size());
    const std::string_view again =
        source.substr(at + middle.size(), source.size() - tail.size() - (at + middle.size()));
    return fields == again && name_list(fields);
}

// A name or a dotted name: what typing compiles for a forward reference
// ("DataFrame", "np.ndarray") that pandas' annotations create on first use.
// Its code can only look names and attributes up.
bool dotted_name(std::string_view source) {
    bool part_start = true;
    for (const char c : source) {
        if (c == '.') {
            if (part_start) return false;
            part_start = true;
        } else if (!identifier_byte(static_cast<unsigned char>(c)) || (part_start && c >= '0' && c <= '9')) {
            return false;
        } else {
            part_start = false;
        }
    }
    return !part_start;
}

int refuse_frames(PyObject* type, std::string_view what) {
    return refuse(type, "the script may not reach the interpreter's frames ('" + std::string(what) + "')");
}

// An object whose referents include a frame (its own or its traceback's).
bool holds_frames(PyObject* o) {
    return PyTraceBack_Check(o) || PyFrame_Check(o) || PyGen_Check(o) || PyCoro_CheckExact(o) ||
           PyAsyncGen_CheckExact(o);
}

int guard(const char* event_name, PyObject* args, void*) {
    const std::string_view event(event_name);
    if (among(event, HARMLESS_EVENTS)) return 0;
    if (event == "object.__getattr__") {
        const std::string_view name = text_of(argument(args, 1));
        return among(name, FRAME_ATTRIBUTES) ? refuse_frames(PyExc_RuntimeError, name) : 0;
    }
    // A ValueError, as for a stack too shallow: the standard library's callers
    // (collections.namedtuple, typing, enum) then go on without a frame.
    if (event == "sys._getframe") return refuse_frames(PyExc_ValueError, event);
    if (event == "gc.get_referents") {
        PyObject* objects = argument(args, 0);
        const Py_ssize_t n = objects && PyTuple_Check(objects) ? PyTuple_GET_SIZE(objects) : 0;
        for (Py_ssize_t i = 0; i < n; ++i)
            if (holds_frames(PyTuple_GET_ITEM(objects, i))) return refuse_frames(PyExc_RuntimeError, event);
        return 0;
    }
    if (event == "import") {
        const std::string name(text_of(argument(args, 0)));
        if (importable && importable->count(name)) return 0;
        return refuse(PyExc_ImportError, "the module '" + name + "' is not one a script may load");
    }
    if (event == "compile") {
        const std::string_view source = text_of(argument(args, 0));
        if (script_compile || namedtuple_constructor(source) || dotted_name(source)) return 0;
        return refuse(PyExc_RuntimeError, "the script may not compile code ('compile')");
    }
    if (event == "os.kill") {
        PyObject* pid = argument(args, 0);
        if (pid && PyLong_Check(pid) && PyLong_AsLong(pid) == own_pid) return 0;
        PyErr_Clear();
    }
    const std::string what(event);
    if (among(event, PROGRAM_EVENTS) || prefixed(event, NETWORK_PREFIXES) || prefixed(event, FILE_PREFIXES) ||
        event == "open")
        return refuse(PyExc_PermissionError, "the script may not use '" + what + "'");
    if (event.starts_with("ctypes."))
        return refuse(PyExc_RuntimeError, "the script may not use ctypes ('" + what + "')");
    if (event == "code.__new__" || event.starts_with("marshal.") || event.starts_with("pickle."))
        return refuse(PyExc_RuntimeError,
                      "the script may not make code or objects from bytes ('" + what + "')");
    return refuse(PyExc_RuntimeError, "the script may not use '" + what + "'");
}

}  // namespace

void refuse_evaluators(const py::object& refusal) {
    // Module, then the attribute path inside it. Only modules loaded now
    // matter: no other can be loaded once the guard is up.
    struct Place {
        const char* module;
        const char* owner;  // nullptr: the module itself
        const char* name;
    };
    constexpr Place places[] = {
        {"pandas", nullptr, "eval"},
        {"pandas.core.computation.api", nullptr, "eval"},
        {"pandas.core.computation.eval", nullptr, "eval"},
        {"pandas.core.frame", "DataFrame", "eval"},
        {"pandas.core.frame", "DataFrame", "query"},
        {"pandas.core.computation.expr", "Expr", "__init__"},
        {"pandas.core.computation.pytables", "PyTablesExpr", "__init__"},
        {"numpy", nullptr, "safe_eval"},
        {"numpy.lib.utils", nullptr, "safe_eval"},
    };
    const py::dict modules = py::module_::import("sys").attr("modules");
    for (const Place& place : places) {
        if (!modules.contains(place.module)) continue;
        py::object owner = modules[place.module];
        if (place.owner) {
            if (!py::hasattr(owner, place.owner)) continue;
            owner = owner.attr(place.owner);
        }
        if (py::hasattr(owner, place.name)) py::setattr(owner, place.name, refusal);
    }
}

void load_harmless_modules() {
    for (const char* name : HARMLESS_BUILT_IN_MODULES) {
        PyObject* module = PyImport_ImportModule(name);
        if (!module) PyErr_Clear();  // not in this build of the interpreter
        Py_XDECREF(module);
    }
}

namespace {

// Puts `replacement` wherever a loaded module holds `original` (other modules
// take functions by name: imp's `from _imp import create_dynamic`).
void replace_everywhere(PyObject* original, PyObject* replacement) {
    PyObject* modules = PyImport_GetModuleDict();
    PyObject *name, *module;
    Py_ssize_t pos = 0;
    while (PyDict_Next(modules, &pos, &name, &module)) {
        if (!PyModule_Check(module)) continue;
        PyObject* names = PyModule_GetDict(module);
        PyObject *key, *value;
        Py_ssize_t at = 0;
        while (PyDict_Next(names, &at, &key, &value))
            if (value == original) PyDict_SetItem(names, key, replacement);  // same size: the walk holds
    }
}

void replace_attribute(const py::dict& modules, const char* module, const char* name,
                       const py::object& replacement) {
    if (!modules.contains(module)) return;
    const py::object owner = modules[module];
    if (!py::hasattr(owner, name)) return;
    const py::object original = owner.attr(name);
    replace_everywhere(original.ptr(), replacement.ptr());
}

}  // namespace

void refuse_modules_and_frames(const py::object& module_making, const py::object& signal_handler,
                               const py::object& stack_level) {
    const py::dict modules = py::module_::import("sys").attr("modules");
    // How the import system makes a module of the interpreter's own, of a
    // shared library or of frozen code; a module's source needs a file, which
    // the guard refuses.
    for (const char* name : {"create_builtin", "exec_builtin", "create_dynamic", "exec_dynamic",
                             "init_frozen", "get_frozen_object"})
        replace_attribute(modules, "_imp", name, module_making);
    // A signal handler is handed the frame the signal came in.
    replace_attribute(modules, "_signal", "signal", signal_handler);
    replace_attribute(modules, "signal", "signal", signal_handler);
    // pandas walks frames for the stack level of its warnings.
    replace_attribute(modules, "pandas.util._exceptions", "find_stack_level", stack_level);
}

bool install_guard(std::string* error) {
    static std::unordered_set<std::string> names;
    PyObject* modules = PyImport_GetModuleDict();
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (modules && PyDict_Next(modules, &pos, &key, &value)) {
        // A module that failed or was kept from loading stands as None.
        const std::string_view name = text_of(key);
        if (!name.empty() && value != Py_None) names.emplace(name);
    }
    importable = &names;
    own_pid = ::getpid();
    if (PySys_AddAuditHook(&guard, nullptr) != 0) {
        if (PyErr_Occurred()) PyErr_Clear();
        if (error) *error = "cannot install the interpreter's guard";
        return false;
    }
    return true;
}

PyObject* compile_script(const std::string& source) {
    if (source.find('\0') != std::string::npos) {
        PyErr_SetString(PyExc_SyntaxError, "source code string cannot contain null bytes");
        return nullptr;
    }
    script_compile = true;
    PyObject* code = Py_CompileString(source.c_str(), "<script>", Py_file_input);
    script_compile = false;
    return code;
}

int script_line(PyObject* traceback) {
    int line = 0;
    while (traceback && PyTraceBack_Check(traceback)) {
        auto* entry = reinterpret_cast<PyTracebackObject*>(traceback);
        if (entry->tb_frame) {
            PyCodeObject* code = PyFrame_GetCode(entry->tb_frame);
            if (text_of(code->co_filename) == "<script>") {
                PyObject* number = PyObject_GetAttrString(traceback, "tb_lineno");
                if (number && PyLong_Check(number)) line = static_cast<int>(PyLong_AsLong(number));
                Py_XDECREF(number);
                PyErr_Clear();
            }
            Py_DECREF(code);
        }
        traceback = reinterpret_cast<PyObject*>(entry->tb_next);
    }
    return line;
}

}  // namespace script_runner
