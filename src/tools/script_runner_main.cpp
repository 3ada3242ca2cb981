// velmora-script-runner: runs one model-written Python script over pandas
// tables. The program starts it once per run (inside bubblewrap where that
// works), sends the request on standard input and reads the reply from
// standard output (script_wire.h). In order, it limits its own resources,
// starts the interpreter and imports pandas and numpy, closes every other
// descriptor and installs the system-call filter; only then does it read the
// script. Once the source check has passed it, pandas' evaluators of
// expression text, the makers of modules and signal.signal are replaced by a
// refusal and the interpreter's guard (an audit hook, script_guard.h) goes
// up; whatever the script does happens after that point. ctypes is never
// loaded (restricted_env.h).
//
//   velmora-script-runner [--max-memory BYTES] [--max-cpu SECONDS] [--max-cells N]
//                         [--max-bytes BYTES] [--labels] [--probe]
//
// A result of more columns than the program takes (MAX_RESULT_COLUMNS) or of
// more than N cells (rows × columns) is refused with its own status before
// its reply is built; one of more than BYTES as soon as its columns so far
// pass that.
//
// --labels makes a runner for label mappings only (custom calendars): it
// loads neither pandas nor numpy, so it starts in a fraction of the time.
//
// --probe starts as for a script, then only answers "ok".

#include "orvex_engine/scripts/script_wire.h"
#include "tools/restricted_env.h"
#include "tools/script_guard.h"
#include "tools/script_sandbox.h"

#include <pybind11/embed.h>
#include <pybind11/numpy.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SHADOW_MEMORY 1
#endif

namespace py = pybind11;
using namespace orvex;
using namespace orvex::scripts;

namespace {

constexpr int REPLY_FD = 3;
uint64_t max_reply_bytes = UINT64_MAX;

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

[[noreturn]] void reply_and_exit(ScriptReply reply) {
    std::string bytes;
    try {
        bytes = encode_reply(reply);
    } catch (const std::bad_alloc&) {
        reply.result.reset();
        reply.status = ScriptStatus::OutOfMemory;
        reply.message = "out of memory";
        bytes = encode_reply(reply);
    }
    if (bytes.size() > max_reply_bytes) {
        std::string().swap(bytes);
        reply.result.reset();
        reply.status = ScriptStatus::TooLarge;
        reply.message = too_large_text(max_reply_bytes);
        bytes = encode_reply(reply);
    }
    write_all(REPLY_FD, bytes);
    // No interpreter shutdown: the process ends here, and with it every object.
    std::_Exit(0);
}

[[noreturn]] void internal_error(const std::string& text) {
    ScriptReply reply;
    reply.status = ScriptStatus::Internal;
    reply.message = "The script runner failed: " + text;
    reply_and_exit(std::move(reply));
}

std::string read_all(int fd) {
    std::string out;
    char buffer[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

bool start_interpreter(std::string* error) {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    config.write_bytecode = 0;
    config.install_signal_handlers = 0;
    config.user_site_directory = 0;
    // The system's interpreter and its packages, wherever this program lives.
    PyStatus status = PyConfig_SetBytesString(&config, &config.program_name, "/usr/bin/python3");
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) {
        *error = status.err_msg ? status.err_msg : "the interpreter did not start";
        return false;
    }
    return true;
}

py::object python_column(const WireColumn& c, const py::dict& env, const py::object& nan) {
    const size_t n = c.size();
    const bool any_missing =
        std::any_of(c.missing.begin(), c.missing.end(), [](uint8_t m) { return m != 0; });
    py::object mask = py::none();
    if (any_missing) {
        py::array_t<bool> m(static_cast<py::ssize_t>(n));
        std::memcpy(m.mutable_data(), c.missing.data(), n);
        mask = m;
    }
    switch (c.type) {
        case ColumnType::Integer: {
            py::array_t<int64_t> v(static_cast<py::ssize_t>(n));
            if (n) std::memcpy(v.mutable_data(), c.integers.data(), n * sizeof(int64_t));
            return env["integers"](v, mask);
        }
        case ColumnType::Real: {
            py::array_t<double> v(static_cast<py::ssize_t>(n));
            if (n) std::memcpy(v.mutable_data(), c.reals.data(), n * sizeof(double));
            return py::object(std::move(v));
        }
        case ColumnType::Boolean: {
            py::array_t<bool> v(static_cast<py::ssize_t>(n));
            if (n) std::memcpy(v.mutable_data(), c.booleans.data(), n);
            return env["booleans"](v, mask);
        }
        case ColumnType::Text: {
            py::list items(static_cast<py::ssize_t>(n));
            for (size_t i = 0; i < n; ++i) {
                PyObject* item;
                if (c.missing[i]) {
                    item = nan.ptr();
                    Py_INCREF(item);
                } else {
                    const std::string_view t = c.text_at(i);
                    item = PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "replace");
                    if (!item) throw py::error_already_set();
                }
                PyList_SET_ITEM(items.ptr(), static_cast<Py_ssize_t>(i), item);
            }
            return py::module_::import("numpy").attr("array")(items, py::arg("dtype") = "object");
        }
    }
    return py::none();
}

py::object python_table(const WireTable& t, const py::dict& env, const py::object& nan) {
    py::list names, arrays;
    for (const auto& c : t.columns) {
        names.append(py::str(c.name));
        arrays.append(python_column(c, env, nan));
    }
    py::object labels = t.labels ? python_column(*t.labels, env, nan) : py::none();
    return env["make_frame"](names, arrays, t.rows, labels);
}

void utf8_of(PyObject* text, std::string& out) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (data) {
        out.append(data, static_cast<size_t>(size));
        return;
    }
    PyErr_Clear();  // lone surrogates
    py::object bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text, "utf-8", "replace"));
    if (!bytes) throw py::error_already_set();
    out.append(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// An object column: true/false, whole numbers or reals when every value is of
// that kind, text otherwise (each value's str()).
WireColumn column_of_objects(std::string name, const py::list& values, const std::vector<uint8_t>& missing,
                             const py::handle& numpy_bool) {
    enum : unsigned { BOOL = 1, INT = 2, REAL = 4, OTHER = 8 };
    const size_t n = missing.size();
    std::vector<unsigned> kinds(n, 0);
    unsigned seen = 0;
    for (size_t i = 0; i < n; ++i) {
        if (missing[i]) continue;
        PyObject* o = PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i));
        unsigned k = OTHER;
        if (PyUnicode_Check(o))
            k = OTHER;
        else if (PyBool_Check(o) || PyObject_IsInstance(o, numpy_bool.ptr()) == 1)
            k = BOOL;
        else if (PyFloat_Check(o))
            k = REAL;
        else if (PyLong_Check(o) || (PyIndex_Check(o) && !PyUnicode_Check(o)))
            k = INT;
        kinds[i] = k;
        seen |= k;
    }
    WireColumn c;
    c.name = std::move(name);
    c.missing = missing;
    if (seen == BOOL) {
        c.type = ColumnType::Boolean;
        c.booleans.assign(n, 0);
        for (size_t i = 0; i < n; ++i)
            if (!missing[i])
                c.booleans[i] =
                    PyObject_IsTrue(PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i))) == 1;
        return c;
    }
    if (seen != 0 && (seen & (BOOL | OTHER)) == 0) {
        if (seen == INT) {
            c.type = ColumnType::Integer;
            c.integers.assign(n, 0);
            bool fits = true;
            for (size_t i = 0; i < n && fits; ++i) {
                if (missing[i]) continue;
                py::object v = py::reinterpret_steal<py::object>(
                    PyNumber_Index(PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i))));
                if (!v) throw py::error_already_set();
                int overflow = 0;
                c.integers[i] = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
                fits = overflow == 0;
            }
            if (fits) return c;
            c.integers.clear();  // too large for whole numbers: their text
        } else {
            c.type = ColumnType::Real;
            c.reals.assign(n, 0.0);
            for (size_t i = 0; i < n; ++i)
                if (!missing[i])
                    c.reals[i] = PyFloat_AsDouble(PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i)));
            if (!PyErr_Occurred()) return c;
            throw py::error_already_set();
        }
    }
    c.type = ColumnType::Text;
    c.ends.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (!missing[i]) {
            PyObject* o = PyList_GET_ITEM(values.ptr(), static_cast<Py_ssize_t>(i));
            if (PyUnicode_Check(o)) {
                utf8_of(o, c.text);
            } else {
                py::object s = py::reinterpret_steal<py::object>(PyObject_Str(o));
                if (!s) throw py::error_already_set();
                utf8_of(s.ptr(), c.text);
            }
        }
        c.ends.push_back(c.text.size());
    }
    return c;
}

template <class T>
std::vector<T> copy_array(const py::handle& values) {
    auto a = py::array_t<T, py::array::c_style | py::array::forcecast>::ensure(values);
    if (!a) throw py::error_already_set();
    return std::vector<T>(a.data(), a.data() + a.size());
}

WireColumn wire_column(std::string name, const py::tuple& item, size_t first, const py::handle& numpy_bool) {
    const std::string kind = item[first].cast<std::string>();
    const py::handle values = item[first + 1];
    std::vector<uint8_t> missing;
    {
        auto m = copy_array<bool>(item[first + 2]);
        missing.assign(m.begin(), m.end());
    }
    if (kind == "o") return column_of_objects(std::move(name), values.cast<py::list>(), missing, numpy_bool);
    WireColumn c;
    c.name = std::move(name);
    c.missing = std::move(missing);
    if (kind == "i") {
        c.type = ColumnType::Integer;
        c.integers = copy_array<int64_t>(values);
    } else if (kind == "f") {
        c.type = ColumnType::Real;
        c.reals = copy_array<double>(values);
    } else {
        c.type = ColumnType::Boolean;
        auto b = copy_array<bool>(values);
        c.booleans.assign(b.begin(), b.end());
    }
    return c;
}

// None as soon as the columns so far take more than the reply may hold.
std::optional<WireTable> wire_table(const py::object& frame, const py::dict& env,
                                    const py::handle& numpy_bool) {
    py::tuple exported = env["export"](frame);
    WireTable t;
    t.rows = exported[0].cast<uint64_t>();
    uint64_t bytes = 0;
    for (const auto& entry : exported[1].cast<py::list>()) {
        py::tuple item = entry.cast<py::tuple>();
        t.columns.push_back(wire_column(item[0].cast<std::string>(), item, 1, numpy_bool));
        bytes += encoded_size(t.columns.back());
        if (bytes > max_reply_bytes) return std::nullopt;
    }
    if (!exported[2].is_none()) t.labels = wire_column("", exported[2].cast<py::tuple>(), 0, numpy_bool);
    return t;
}

// ---- label mappings (custom calendars) -------------------------------------------

// What calendar code has of re: its functions, its flags and an error class,
// in a plain namespace. Every function is a C++ callable over re's own, so no
// attribute of the facade (a function's globals, closure or module) leads
// back to re or to any other module; the flags are plain numbers, and the
// error class is one of the facade's own, with no functions of re's.
constexpr const char* RE_FUNCTIONS[] = {"compile",  "search", "match", "fullmatch", "findall",
                                        "finditer", "sub",    "subn",  "split",     "escape"};
constexpr const char* RE_FLAGS[] = {"IGNORECASE", "I", "MULTILINE", "M", "DOTALL",  "S",
                                    "VERBOSE",    "X", "ASCII",     "A", "UNICODE", "U"};

// Raises the pending error again without the frames of re's own code, so a
// handler in the calendar code cannot reach re's globals through the error's
// traceback or context; an error of re becomes the facade's error.
[[noreturn]] void raise_clean(const py::handle& re_error, const py::handle& own_error) {
    PyObject *type, *value, *trace;
    PyErr_Fetch(&type, &value, &trace);
    PyErr_NormalizeException(&type, &value, &trace);
    Py_XDECREF(trace);
    if (value && PyObject_IsInstance(value, re_error.ptr()) == 1) {
        PyObject* text = PyObject_Str(value);
        Py_XDECREF(type);
        Py_XDECREF(value);
        PyErr_Clear();
        if (text) {
            PyErr_SetObject(own_error.ptr(), text);
            Py_DECREF(text);
        } else {
            PyErr_SetString(own_error.ptr(), "bad pattern");
        }
        throw py::error_already_set();
    }
    if (value) {
        PyException_SetTraceback(value, Py_None);
        PyException_SetContext(value, nullptr);
        PyException_SetCause(value, nullptr);
    }
    PyErr_Restore(type, value, nullptr);
    throw py::error_already_set();
}

struct ReFacade {
    py::object names;     // what `re` is in the calendar code's namespace
    py::object importer;  // its __import__: re gives the facade, nothing else imports
};

ReFacade re_facade(const py::object& re_module) {
    const py::object re_error = re_module.attr("error");
    const py::object own_error =
        py::reinterpret_steal<py::object>(PyErr_NewException("re.error", PyExc_Exception, nullptr));
    if (!own_error) throw py::error_already_set();
    py::dict items;
    for (const char* name : RE_FUNCTIONS) {
        const py::object real = re_module.attr(name);
        items[name] = py::cpp_function(
            [real, re_error, own_error](py::args args, py::kwargs kwargs) -> py::object {
                PyObject* r = PyObject_Call(real.ptr(), args.ptr(), kwargs.ptr());
                if (!r) raise_clean(re_error, own_error);
                return py::reinterpret_steal<py::object>(r);
            },
            py::name(name));
    }
    for (const char* name : RE_FLAGS) items[name] = py::int_(re_module.attr(name).cast<long>());
    items["error"] = own_error;
    ReFacade facade;
    facade.names = py::module_::import("types").attr("SimpleNamespace")(**items);
    facade.importer = py::cpp_function(
        [names = facade.names](py::args args, py::kwargs kwargs) -> py::object {
            const std::string name = args.size() > 0 ? std::string(py::str(args[0])) : std::string();
            py::object level = args.size() > 4            ? py::object(args[4])
                               : kwargs.contains("level") ? py::object(kwargs["level"])
                                                          : py::object(py::int_(0));
            if (name == "re" && PyLong_Check(level.ptr()) && PyLong_AsLong(level.ptr()) == 0) return names;
            throw py::import_error("only re can be imported, not '" + name + "'");
        },
        py::name("__import__"));
    return facade;
}

// The function the calendar code defines: parse_label, else position_for;
// none when neither names a callable.
py::object calendar_function(const py::dict& names) {
    for (const char* name : {"parse_label", "position_for"}) {
        if (!names.contains(name)) continue;
        py::object f = names[name];
        if (PyCallable_Check(f.ptr())) return f;
    }
    return py::none();
}

// The number a call gave, when it is a finite int or float (never true/false).
std::optional<double> finite_number(PyObject* value) {
    double v = 0;
    if (PyFloat_Check(value)) {
        v = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_Check(value) && !PyBool_Check(value)) {
        v = PyLong_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) {
            PyErr_Clear();
            return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}

// Every label through the pattern (when one is given: its first group when
// it has groups, else the whole match; a label it does not match stays whole)
// and then the function. A call that fails or gives no finite number leaves
// its cell missing. The calls come from here, so no frame of the runner's
// own Python code lies above the calendar code's.
WireColumn map_labels(const py::object& function, const py::object& pattern, const WireColumn& labels) {
    const size_t n = labels.size();
    WireColumn out;
    out.name = POSITION_COLUMN;
    out.type = ColumnType::Real;
    out.reals.assign(n, 0.0);
    out.missing.assign(n, 1);
    py::object search = py::none();
    if (!pattern.is_none()) search = pattern.attr("search");
    const py::int_ group(!pattern.is_none() && pattern.attr("groups").cast<long>() > 0 ? 1 : 0);
    for (size_t i = 0; i < n; ++i) {
        const std::string_view text = labels.missing[i] ? std::string_view() : labels.text_at(i);
        py::object label = py::reinterpret_steal<py::object>(
            PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
        if (!label) throw py::error_already_set();
        if (!search.is_none()) {
            PyObject* match = PyObject_CallOneArg(search.ptr(), label.ptr());
            if (!match) {
                PyErr_Clear();
                continue;
            }
            py::object m = py::reinterpret_steal<py::object>(match);
            if (!m.is_none()) {
                PyObject* key = PyObject_CallMethodOneArg(m.ptr(), py::str("group").ptr(), group.ptr());
                if (!key) {
                    PyErr_Clear();
                    continue;
                }
                label = py::reinterpret_steal<py::object>(key);
            }
        }
        PyObject* result = PyObject_CallOneArg(function.ptr(), label.ptr());
        if (!result) {
            PyErr_Clear();
            continue;
        }
        const auto value = finite_number(result);
        Py_DECREF(result);
        if (value) {
            out.reals[i] = *value;
            out.missing[i] = 0;
        }
    }
    return out;
}

std::string error_text(const py::dict& env, py::error_already_set& e) {
    try {
        return env["error_text"](e.value(), script_runner::script_line(e.trace().ptr())).cast<std::string>();
    } catch (...) {
        return e.what();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // A runner whose program ends goes with it (bubblewrap does the same for its sandbox).
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    uint64_t memory = uint64_t(2) << 30;
    uint64_t max_cells = UINT64_MAX;
    int cpu = 60;
    bool probe = false;
    bool labels_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--max-memory" && i + 1 < argc)
            memory = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--max-cpu" && i + 1 < argc)
            cpu = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--max-cells" && i + 1 < argc)
            max_cells = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--max-bytes" && i + 1 < argc)
            max_reply_bytes = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--probe")
            probe = true;
        else if (arg == "--labels")
            labels_only = true;
    }
    // The reply gets a descriptor of its own; what the script prints goes nowhere.
    if (::dup2(STDOUT_FILENO, REPLY_FD) != REPLY_FD) return 1;
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull < 0 || ::dup2(devnull, STDOUT_FILENO) < 0) internal_error("cannot open /dev/null");
    ::close(devnull);

    const auto started = std::chrono::steady_clock::now();
    std::string error;
#ifdef VELMORA_SHADOW_MEMORY  // a sanitizer's shadow memory needs far more address space
    memory = 0;
#endif
    if (!script_runner::apply_limits(memory, cpu, &error)) internal_error(error);
    if (!start_interpreter(&error)) internal_error(error);

    py::dict env;
    py::object pandas, numpy, re_module, nan;
    try {
        env["TABLES"] = py::bool_(!labels_only);
        py::exec(script_runner::RESTRICTED_ENV_SOURCE, env);
        if (!labels_only) {
            pandas = py::module_::import("pandas");
            numpy = py::module_::import("numpy");
        }
        re_module = py::module_::import("re");
        nan = py::float_(std::numeric_limits<double>::quiet_NaN());
        if (!labels_only) env["warm_up"]();
        script_runner::load_harmless_modules();
    } catch (py::error_already_set& e) {
        internal_error(e.what());
    }
    script_runner::close_descriptors_from(REPLY_FD + 1);
    if (!script_runner::apply_filter(&error)) internal_error(error);
    // The probe of a sandbox: everything up to the script has worked there.
    if (probe) std::_Exit(write_all(REPLY_FD, "ok\n") ? 0 : 1);
    const auto ready = std::chrono::steady_clock::now();

    ScriptReply reply;
    reply.startup_seconds = std::chrono::duration<double>(ready - started).count();
    auto finish = [&](ScriptStatus status, std::string message) {
        reply.status = status;
        reply.message = std::move(message);
        reply.run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - ready).count();
        reply_and_exit(std::move(reply));
    };

    auto request = decode_request(read_all(STDIN_FILENO));
    if (!request) internal_error("the request is unreadable");
    const bool labels = request->kind == RequestKind::Labels;
    if (labels != labels_only) internal_error("the request is not one this runner was started for");
    try {
        if (request->check_source) {
            py::object verdict = env["check"](request->code, labels);
            if (!verdict.is_none()) {
                py::tuple v = verdict.cast<py::tuple>();
                if (v[0].cast<bool>())
                    finish(ScriptStatus::Refused, "The script was refused. " + v[1].cast<std::string>());
                finish(ScriptStatus::Failed, v[1].cast<std::string>());
            }
        }
        // From here on the script's names and code are in play: pandas'
        // evaluators of expression text and the makers of modules refuse,
        // no frame is handed out, and the guard holds.
        if (request->guard) {
            if (!labels) script_runner::refuse_evaluators(env["EVALUATION_REFUSAL"]);
            script_runner::refuse_modules_and_frames(env["MODULE_REFUSAL"], env["SIGNAL_REFUSAL"],
                                                     env["STACK_LEVEL"]);
            if (!script_runner::install_guard(&error)) internal_error(error);
        }
        py::dict names = env["namespace"]();
        if (labels) {
            // Calendar code: run once in a namespace of the facade and the
            // safe built-ins, then its function over every label.
            ReFacade facade = re_facade(re_module);
            names["__builtins__"].cast<py::dict>()["__import__"] = facade.importer;
            names["re"] = facade.names;
            const WireTable* given = nullptr;
            for (const auto& [name, table] : request->tables)
                if (name == LABELS_TABLE && !table.columns.empty() &&
                    table.columns[0].type == ColumnType::Text)
                    given = &table;
            if (!given) internal_error("the request has no labels");
            try {
                py::object code =
                    py::reinterpret_steal<py::object>(script_runner::compile_script(request->code));
                if (!code) throw py::error_already_set();
                py::object done =
                    py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), names.ptr(), names.ptr()));
                if (!done) throw py::error_already_set();
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_MemoryError)) finish(ScriptStatus::OutOfMemory, "out of memory");
                finish(ScriptStatus::Failed, error_text(env, e));
            }
            const py::object function = calendar_function(names);
            if (function.is_none())
                finish(ScriptStatus::NoResult, "The code defines no function parse_label or position_for.");
            py::object pattern = py::none();
            std::string pattern_error;
            if (!request->pattern.empty()) {
                try {
                    pattern = re_module.attr("compile")(request->pattern);
                } catch (py::error_already_set& e) {
                    pattern_error = py::str(e.value());
                }
            }
            WireTable result;
            result.rows = given->columns[0].size();
            result.columns.push_back(map_labels(function, pattern, given->columns[0]));
            reply.result = std::move(result);
            finish(ScriptStatus::Ok, pattern_error);
        }
        for (const auto& m : request->modules) {
            if (m == MODULE_PANDAS)
                names[MODULE_PANDAS] = pandas;
            else if (m == MODULE_NUMPY)
                names[MODULE_NUMPY] = numpy;
            else if (m == MODULE_RE)
                names[MODULE_RE] = re_module;
        }
        for (const auto& [name, table] : request->tables)
            names[py::str(name)] = python_table(table, env, nan);
        request->tables.clear();

        try {
            py::object code = py::reinterpret_steal<py::object>(script_runner::compile_script(request->code));
            if (!code) throw py::error_already_set();
            py::object done =
                py::reinterpret_steal<py::object>(PyEval_EvalCode(code.ptr(), names.ptr(), names.ptr()));
            if (!done) throw py::error_already_set();
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_MemoryError)) finish(ScriptStatus::OutOfMemory, "out of memory");
            finish(ScriptStatus::Failed, error_text(env, e));
        }
        const py::str output(request->output);
        if (!names.contains(output) || names[output].is_none())
            finish(ScriptStatus::NoResult, "The script left nothing in '" + request->output + "'.");
        py::object result = names[output];
        if (!env["is_frame"](result).cast<bool>())
            finish(ScriptStatus::NotATable, "'" + request->output + "' is not a pandas table.");
        {
            // The program's ceilings, before anything of the reply is built.
            py::tuple shape = result.attr("shape");
            const uint64_t rows = shape[0].cast<uint64_t>(), columns = shape[1].cast<uint64_t>();
            if (columns > MAX_RESULT_COLUMNS)
                finish(ScriptStatus::TooLarge, too_many_columns_text(columns, MAX_RESULT_COLUMNS));
            if (rows > max_cells / std::max<uint64_t>(1, columns))
                finish(ScriptStatus::TooLarge, too_many_cells_text(rows, columns, max_cells));
        }
        reply.result = wire_table(result, env, numpy.attr("bool_"));
        if (!reply.result) finish(ScriptStatus::TooLarge, too_large_text(max_reply_bytes));
        finish(ScriptStatus::Ok, {});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_MemoryError)) finish(ScriptStatus::OutOfMemory, "out of memory");
        finish(ScriptStatus::Failed, error_text(env, e));
    } catch (const std::bad_alloc&) {
        finish(ScriptStatus::OutOfMemory, "out of memory");
    } catch (const std::exception& e) {
        internal_error(e.what());
    }
    return 0;
}
