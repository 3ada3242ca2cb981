// A save into the entity-network store of 100 saved networks (about 17 MB with
// an indent of 2), next to Python's json.load + json.dump(indent=2) of the same
// file, timed in the same run. Prints both and the ratio (goal: 5x).
//
// The store has read and written the file before (the program's case after
// its first save); "cold": the first save of a fresh process, whose store
// has not read the file yet.
//
// Then every path that writes the store, each the first save of a fresh
// process, on a store the program wrote and on one Python wrote (json.dump
// with indent=2): the window's save of one network, its delete, the
// background refresh (its read of the networks that use an entry and its save
// of one of them), the custom calendar and a setting. Python's peer is the
// load, the same change and the dump of that file; the ratio is Python's
// time over ours (goal: 5x).
//
// Then, in builds with the windows, the Entity Network window's "Save" and
// "Delete" from the click (the button's release: the press is drawn while it
// is held, as a person's click holds it for a tenth of a second) to the end
// of the write (which runs off the window thread): the info line says so and
// the "Load network" rows are updated and drawn, in a fresh process per store
// of 10, 100 and 1,000 networks, beside Python's load, the same change and the
// dump of that store (goal: 5x), with the longest time the window thread was
// busy without a break (goal: a frame, 16 ms). "warm": the window listed the
// file before; "cold": another program replaced the file since.
#include "core/network/entity_network_store.h"
#include "core/network/network_session.h"
#include "support/fs.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#ifdef STORE_BENCH_WINDOW
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "fakes/scripted_prompter.h"
#include "offscreen_app.h"
#include "ui/kit/buttons.h"
#include "ui/network/entity_network_window.h"
#include "ui/shell/collapsible_console.h"
#include "ui/shell/main_app.h"
#include "window_wait.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#endif

namespace {

namespace fs = std::filesystem;
using support::json;

std::string words(std::mt19937& rng, int count) {
    static const char* WORDS[] = {"treaty", "harbour", "Zürich",   "council", "naval",  "König",
                                  "envoy",  "grain",   "merchant", "Ærø",     "signed", "the",
                                  "of",     "and",     "Ελλάδα",   "river"};
    std::string s;
    for (int i = 0; i < count; ++i) {
        if (i) s += ' ';
        s += WORDS[rng() % std::size(WORDS)];
    }
    return s;
}

// A network of about 170 KB; `tenth`: one of about 17 KB.
json make_network(int n, std::mt19937& rng, bool tenth = false) {
    static const char* TYPES[] = {"People", "Organizations", "Places", "Objects", "Events"};
    json nodes = json::array(), edges = json::array(), classification = json::object(),
         segments = json::array();
    const int scale = tenth ? 10 : 1;
    const int node_count = 110 / scale;
    for (int i = 0; i < node_count; ++i) {
        const std::string name = "Entity " + std::to_string(n) + "-" + std::to_string(i);
        const char* type = TYPES[rng() % 5];
        classification[name] = type;
        nodes.push_back(
            {{"id", name},
             {"label", name},
             {"type", type},
             {"mentions", json::array({words(rng, 7), words(rng, 7), words(rng, 7)})},
             {"segment_ids", json::array({std::to_string(rng() % 40), std::to_string(rng() % 40)})},
             {"x", std::uniform_real_distribution<double>(0, 800)(rng)},
             {"y", std::uniform_real_distribution<double>(0, 600)(rng)}});
    }
    for (int e = 0; e < 300 / scale; ++e) {
        const int a = static_cast<int>(rng() % node_count), b = static_cast<int>(rng() % node_count);
        edges.push_back({{"source", "Entity " + std::to_string(n) + "-" + std::to_string(std::min(a, b))},
                         {"target", "Entity " + std::to_string(n) + "-" + std::to_string(std::max(a, b))},
                         {"weight", 1 + static_cast<int>(rng() % 9)}});
    }
    std::string text = words(rng, 7000 / scale).substr(0, 50000 / scale);
    for (int s = 0; s < 40 / scale; ++s) {
        segments.push_back({{"id", std::to_string(s)},
                            {"label", "1850-01-" + std::to_string(10 + s % 18)},
                            {"start_offset", s * 1250},
                            {"end_offset", (s + 1) * 1250},
                            {"source_key", "Archive > Letters " + std::to_string(n)},
                            {"position", static_cast<double>(s)},
                            {"position_type", "even"},
                            {"content_hash", std::string(64, "0123456789abcdef"[s % 16])}});
    }
    return {{"name", "Network " + std::to_string(n)},
            {"nodes", std::move(nodes)},
            {"edges", std::move(edges)},
            {"classification", std::move(classification)},
            {"full_text", std::move(text)},
            {"segments", std::move(segments)},
            {"build_metadata",
             {{"source_keys", json::array({"Archive > Letters " + std::to_string(n)})},
              {"time_mode", "timestamp"},
              {"time_split_level", 1},
              {"time_regex", nullptr},
              {"spacing_mode", "even"}}}};
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The numbers a command prints on its first line; empty when it fails.
std::vector<double> figures_of(const std::string& command) {
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    char line[256] = {0};
    const bool read = fgets(line, sizeof line, pipe) != nullptr;
    if (pclose(pipe) != 0 || !read) return {};
    std::vector<double> out;
    for (char* at = line; *at;) {
        char* end = nullptr;
        const double value = std::strtod(at, &end);
        if (end == at) break;
        out.push_back(value);
        at = end;
    }
    return out;
}

// The number a command prints on its first line; negative when it fails.
double figure_of(const std::string& command) {
    const std::vector<double> figures = figures_of(command);
    return figures.empty() ? -1 : figures[0];
}

// Python's load of the file, `change` (Python statements on the loaded d)
// and its dump, timed inside the interpreter (start-up not counted); negative
// when Python cannot run.
double python_ms(const fs::path& file, const fs::path& out, const std::string& change = "") {
    const std::string command =
        "/usr/bin/python3 -c \"import json,sys,time\n"
        "t=time.perf_counter()\n"
        "with open(sys.argv[1], encoding='utf-8') as f: d=json.load(f)\n" +
        change +
        "\nwith open(sys.argv[2], 'w', encoding='utf-8') as f: json.dump(d, f, indent=2)\n"
        "print((time.perf_counter()-t)*1000)\" '" +
        file.string() + "' '" + out.string() + "'";
    return figure_of(command);
}

// The first save of a store in this process, in ms; negative on failure.
double first_save_ms(const std::string& file, int run) {
    core::EntityNetworkStore fresh(file);
    const auto start = std::chrono::steady_clock::now();
    if (!fresh._save_exclude_list({"the", "Mr", std::to_string(run)})) return -1;
    return ms_since(start);
}

// The network the window saves and the refresh writes: network 50 with a new text.
json changed_network(const fs::path& file) {
    std::mt19937 rng(50);
    json record = make_network(50, rng);
    record["full_text"] = "changed in " + file.filename().string();
    return record;
}

// One path that writes the store, the first save of a fresh store in this
// process, in ms; negative on failure.
double path_save_ms(const std::string& path, const std::string& file) {
    core::EntityNetworkStore fresh(file);
    const json record = path == "window" || path == "refresh" ? changed_network(file) : json();
    const std::vector<std::string> exclude = {"the", "Mr", "saved"};
    const auto start = std::chrono::steady_clock::now();
    bool ok = false;
    if (path == "window") {
        ok = core::store_network(fresh, record, "Network 50", exclude, nullptr);
    } else if (path == "delete") {
        ok = core::remove_network(fresh, "Network 50", exclude, nullptr);
    } else if (path == "refresh") {
        const std::vector<json> using_entry = fresh._load_networks_where(
            [](const json& metadata) {
                auto keys = metadata.find("source_keys");
                return keys != metadata.end() && keys->is_array() &&
                       std::find(keys->begin(), keys->end(), json("Archive > Letters 50")) != keys->end();
            },
            [](const json&) {});
        if (using_entry.size() == 1)
            ok = fresh._replace_unchanged_networks({{"Network 50", using_entry[0], record}}).size() == 1;
    } else if (path == "calendar") {
        ok = fresh._save_custom_calendar("moons", "def label(x):\n    return x\n");
    } else if (path == "settings") {
        ok = fresh._save_exclude_list(exclude);
    }
    if (!ok) return -1;
    return ms_since(start);
}

// Python's load, the path's change (of network `network`) and the dump, timed inside the interpreter.
double python_path_ms(const std::string& path, const fs::path& file, const fs::path& out, int network = 50) {
    const std::string name = "'Network " + std::to_string(network) + "'";
    const std::string window = "n=[r for r in d['networks'] if r.get('name')!=" + name +
                               "]; "
                               "r=dict(d['networks'][" +
                               std::to_string(network) +
                               "]); r['full_text']='x'; n.append(r); d['networks']=n; "
                               "d['exclude_entities']=['the','Mr','saved']";
    const std::string remove = "d['networks']=[r for r in d['networks'] if r.get('name')!=" + name +
                               "]; "
                               "d['exclude_entities']=['the','Mr','saved']";
    const char* const CHANGES[][2] = {
        {"window", window.c_str()},
        {"delete", remove.c_str()},
        {"refresh",
         "u=[r for r in d['networks'] if 'Archive > Letters 50' in r['build_metadata']['source_keys']]; "
         "u[0]['full_text']='x'"},
        {"calendar",
         "d['custom_calendar']={'description':'moons','generated_code':'x',"
         "'label_extract_regex':'','use_llm_extract':False}"},
        {"settings", "d['exclude_entities']=['the','Mr','saved']"},
    };
    std::string change;
    for (const auto& [name, code] : CHANGES)
        if (path == name) change = code;
    return python_ms(file, out, change);
}

// The same in a child process of this program: a cold heap and a cold store.
double fresh_process_save_ms(const fs::path& file, int run) {
    const std::string command = "'" + fs::read_symlink("/proc/self/exe").string() + "' --first-save '" +
                                file.string() + "' " + std::to_string(run);
    return figure_of(command);
}

#ifdef STORE_BENCH_WINDOW

// The longest stretch the window thread spent without coming back to its
// event loop, from start() on: a precise timer of 1 ms notes its returns
// (to within the millisecond), and the thread sleeps between them as the
// program's does, leaving the processor to the work off the window thread.
class BusyWatch {
  public:
    BusyWatch() {
        QObject::connect(&ticks, &QTimer::timeout, [this] { note(); });
        ticks.setTimerType(Qt::PreciseTimer);
        ticks.setInterval(1);
    }
    void start() {
        longest = 0;
        cpu_of_longest = 0;
        clock.start();
        last = 0;
        last_cpu = cpu_ms();
        ticks.start();
    }
    double stop() {
        note();
        ticks.stop();
        return longest;
    }
    // The processor time the window thread spent in the longest stretch: on
    // a loaded machine the stretch also holds the time it waited for a core.
    double cpu_of_longest = 0;

  private:
    static double cpu_ms() {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
    }
    void note() {
        const double now = static_cast<double>(clock.nsecsElapsed()) / 1e6;
        const double cpu = cpu_ms();
        if (now - last > longest) cpu_of_longest = cpu - last_cpu;
        longest = std::max(longest, now - last);
        last = now;
        last_cpu = cpu;
    }
    QTimer ticks;
    QElapsedTimer clock;
    double last = 0, longest = 0, last_cpu = 0;
};

// In a fresh process: the window of the program on the store in data_dir,
// network `network` loaded; its "Save" (warm, then cold) and its "Delete",
// each from the click's release to the write's end (the info line, the
// network's row there after a save and gone after a delete) and the panel
// drawn, medians of `runs`. Prints the three medians and the longest time the
// window thread was busy at a stretch.
int window_child(const std::string& data_dir, int network, int runs) {
    // The store's folder is the default data folder, fixed at its first use.
    setenv("VELMORA_DATA_DIR", data_dir.c_str(), 1);
    bench::offscreen_app();
    config::set_data_dir(data_dir);
    fakes::ScriptedPrompter prompter;
    prompter.set_default_answer(true);
    core::AppCoreOptions options;
    options.prompter = &prompter;
    options.sign_in = [] { return nullptr; };
    options.discover = [] {};
    options.discover_at_start = false;
    auto services = std::make_unique<core::AppCore>(std::move(options));
    auto app = std::make_unique<ui::DrevantApp>(*services);
    app->console->_restore_std_streams();
    const fs::path store_file = core::ENTITY_NETWORKS_PATH();
    const fs::path pristine = store_file.string() + ".pristine";
    fs::copy_file(store_file, pristine, fs::copy_options::overwrite_existing);

    app->open_entity_network();
    ui::EntityNetworkWindow* w = app->entity_network_window.data();
    if (!w || !QTest::qWaitFor([&] { return w->isVisible(); }, 20000)) return 1;
    const std::string name = "Network " + std::to_string(network);
    const auto stored = core::find_network(core::entity_network_store(), name);
    if (!stored) return 1;
    // A load's drawing (the graph, its labels, the panel) done before a click,
    // as it is by the time a user clicks.
    auto drawn = [] { QTest::qWait(300); };
    w->_load_network(*stored);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    drawn();
    w->name_entry()->setText(QString::fromStdString(name));
    QPushButton* save = ui::find_button(*w, QStringLiteral("Save"), true);
    if (!save) return 1;
    // The network's row in the panel, its button and its Delete: the last
    // such row shown, or with `shown` false the last one not hidden to go (a
    // new row shows at the next turn of the events).
    const QString row_name = QString::fromStdString(name);
    auto row_buttons = [&](bool shown = true) -> std::pair<QPushButton*, QPushButton*> {
        const auto buttons = w->properties_panel()->findChildren<QPushButton*>();
        for (qsizetype i = buttons.size() - 2; i >= 0; --i) {
            const QWidget* row = buttons[i]->parentWidget();
            const bool there = shown
                                   ? buttons[i]->isVisible()
                                   : !(row->isHidden() && row->testAttribute(Qt::WA_WState_ExplicitShowHide));
            if (there && buttons[i]->text() == row_name && buttons[i + 1]->text() == QStringLiteral("Delete"))
                return {buttons[i], buttons[i + 1]};
        }
        return {nullptr, nullptr};
    };
    BusyWatch busy;
    double busiest = 0, busiest_cpu = 0;
    // From the click's release to the write's end (the info line `done`, the
    // network's row `listed` or not) and what it changed drawn. The press and
    // its drawing come first, as while a person holds the button. The row is
    // looked for once (a delete's at the click, a save's when the info line
    // tells the end), then only whether it shows: a look through the panel's
    // 2,000 buttons at every turn of the events would be the bench's own work
    // on the window thread. The whole panel is looked at once the time is taken.
    auto timed = [&](QPushButton* button, const QString& done, bool listed) {
        QPointer<QPushButton> row = listed ? nullptr : row_buttons().first;
        QTest::mousePress(button, Qt::LeftButton);
        QCoreApplication::processEvents();
        busy.start();
        QElapsedTimer timer;
        timer.start();
        QTest::mouseRelease(button, Qt::LeftButton);
        if (!bench::run_until(
                [&] {
                    if (w->info_line()->text() != done) return false;
                    if (listed && !row) row = row_buttons(false).first;
                    return listed ? row && row->isVisible() : !row || !row->isVisible();
                },
                60000))
            return -1.0;
        // What the click changed laid out and drawn, as the window thread does next.
        QCoreApplication::sendPostedEvents();
        const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        const double stretch = busy.stop();
        if (stretch > busiest) {
            busiest = stretch;
            busiest_cpu = busy.cpu_of_longest;
        }
        if ((row_buttons().first != nullptr) != listed) return -1.0;
        return ms;
    };
    // The info line between clicks: a line as tall as the one the click
    // leaves, so that clearing it does not resize the graph's canvas.
    const std::string placeholder = "-";
    const QString saved = QString::fromStdString(core::saved_info(name));
    const QString deleted = QString::fromStdString(core::deleted_info(name));
    std::vector<double> warm, cold, removed;
    for (int run = 0; run < runs; ++run) {
        w->set_info(placeholder);
        const double ms = timed(save, saved, true);
        if (ms < 0) return 1;
        warm.push_back(ms);
    }
    for (int run = 0; run < runs; ++run) {
        // Another program's copy in the file's place.
        const fs::path copy = store_file.string() + ".copy";
        fs::copy_file(pristine, copy, fs::copy_options::overwrite_existing);
        fs::rename(copy, store_file);
        w->set_info(placeholder);
        const double ms = timed(save, saved, true);
        if (ms < 0) return 1;
        cold.push_back(ms);
    }
    for (int run = 0; run < runs; ++run) {
        QTest::qWait(20);  // the panel's old rows are gone
        QPushButton* button = row_buttons().second;
        if (!button) return 1;
        const double ms = timed(button, deleted, false);
        if (ms < 0) return 1;
        removed.push_back(ms);
        w->_load_network(*stored);
        // The rows the load replaced go now, not during the next click.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        drawn();
        w->name_entry()->setText(QString::fromStdString(name));
        w->set_info(placeholder);
        if (timed(save, saved, true) < 0) return 1;
    }
    std::printf("%.3f %.3f %.3f %.3f %.3f\n", median(warm), median(cold), median(removed), busiest,
                busiest_cpu);
    std::fflush(stdout);
    services->tasks().wait_all();
    app.reset();
    services.reset();
    fs::remove(pristine);
    return 0;
}

// The window's clicks on stores of 10, 100 and 1,000 networks, each in a
// fresh process, beside Python's load, change and dump of the same store.
bool window_clicks(const fs::path& dir, int runs) {
    std::printf(
        "\nThe Entity Network window from the click's release to the write's end (medians of %d; busy: the\n"
        "longest time the window thread went without its event loop, and its processor time in\n"
        "that stretch; goal 5x Python and busy < 16 ms)\n",
        runs);
    std::printf("  %-9s %7s %-6s %9s %10s %8s %9s %8s\n", "networks", "MB", "click", "ours ms", "Python ms",
                "ratio", "busy ms", "cpu ms");
    bool all_met = true;
    for (const int count : {10, 100, 1000}) {
        const fs::path data_dir = dir / ("window-" + std::to_string(count));
        fs::remove_all(data_dir);
        fs::create_directories(data_dir);
        const fs::path file = data_dir / core::ENTITY_NETWORKS_FILE;
        std::mt19937 rng(20261217);
        json data = {{"networks", json::array()},
                     {"exclude_entities", json::array({"the", "Mr"})},
                     {"rag_source_key", ""},
                     {"type_colors", json::object()}};
        for (int n = 0; n < count; ++n) data["networks"].push_back(make_network(n, rng, count > 100));
        if (!support::atomic_write_file(file.string(), support::dump_json(data, 2))) return false;
        data = json();
        const int network = count / 2;
        const double mb = static_cast<double>(fs::file_size(file)) / 1e6;
        std::vector<double> py_save, py_delete;
        for (int run = 0; run < runs; ++run) {
            py_save.push_back(python_path_ms("window", file, dir / "python_copy.json", network));
            py_delete.push_back(python_path_ms("delete", file, dir / "python_copy.json", network));
            fs::remove(dir / "python_copy.json");
        }
        ::sync();
        const std::vector<double> ours =
            figures_of("'" + fs::read_symlink("/proc/self/exe").string() + "' --window '" +
                       data_dir.string() + "' " + std::to_string(network) + " " + std::to_string(runs));
        if (ours.size() != 5 || median(py_save) < 0 || median(py_delete) < 0) {
            std::fprintf(stderr, "the window's clicks on %d networks did not run\n", count);
            return false;
        }
        const double busy = ours[3], busy_cpu = ours[4];
        const struct {
            const char* click;
            double ms, python;
        } rows[] = {{"save", ours[0], median(py_save)},
                    {"cold", ours[1], median(py_save)},
                    {"delete", ours[2], median(py_delete)}};
        for (const auto& row : rows) {
            all_met = all_met && row.python / row.ms >= 5;
            std::printf("  %-9d %7.1f %-6s %9.1f %10.1f %7.1fx %9.1f %8.1f\n", count, mb, row.click, row.ms,
                        row.python, row.python / row.ms, busy, busy_cpu);
        }
        all_met = all_met && busy < 16;
    }
    std::printf("goal 5x Python from the click and busy < 16 ms on every store: %s\n",
                all_met ? "met" : "NOT met");
    return true;
}

#endif

}  // namespace

int main(int argc, char** argv) {
#ifdef STORE_BENCH_WINDOW
    if (argc == 5 && std::string(argv[1]) == "--window")
        return window_child(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
#endif
    if (argc == 4 && std::string(argv[1]).starts_with("--path=")) {
        const double ms = path_save_ms(std::string(argv[1]).substr(7), argv[2]);
        if (ms < 0) return 1;
        std::printf("%.3f\n", ms);
        return 0;
    }
    if (argc == 4 && std::string(argv[1]) == "--first-save") {
        const double ms = first_save_ms(argv[2], std::stoi(argv[3]));
        if (ms < 0) return 1;
        std::printf("%.3f\n", ms);
        return 0;
    }
    const fs::path dir = fs::path(support::executable_dir()) / "bench-data" / "entity_store";
    fs::create_directories(dir);
#ifdef STORE_BENCH_WINDOW
    // --window-only: the window's clicks alone.
    if (argc == 2 && std::string(argv[1]) == "--window-only") return window_clicks(dir, 5) ? 0 : 1;
#endif
    const fs::path file = dir / core::ENTITY_NETWORKS_FILE;
    std::mt19937 rng(20261216);
    json data = {{"networks", json::array()},
                 {"exclude_entities", json::array({"the", "Mr"})},
                 {"rag_source_key", ""},
                 {"type_colors", json::object()}};
    for (int n = 0; n < 100; ++n) data["networks"].push_back(make_network(n, rng));
    if (!support::atomic_write_file(file.string(), support::dump_json(data, 2))) {
        std::fprintf(stderr, "cannot write %s\n", file.c_str());
        return 1;
    }
    std::printf("store: %s, %.1f MB, 100 networks\n", file.c_str(), fs::file_size(file) / 1e6);

    // A save as the background refresh makes it: one network replaced in its
    // place, the rest as read; and a save of the whole list as the window makes it.
    const int runs = 5;
    std::vector<double> warm, list_save, cold, python;
    core::EntityNetworkStore store(file.string());
    // The store's first read and save: the save after a read of a file it did
    // not write itself writes every network anew (timed below as "cold").
    if (!store._save_rag_source_key("")) return 1;
    for (int run = -1; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        const bool ok = store.update([&](json& stored) {
            stored["networks"][50]["full_text"] = "run " + std::to_string(run);
            return true;
        });
        if (!ok) return 1;
        if (run >= 0) warm.push_back(ms_since(start));

        auto networks = store._load_saved_networks();  // the window's copy, not timed
        networks[20]["full_text"] = "saved " + std::to_string(run);
        start = std::chrono::steady_clock::now();
        if (!store._save_networks_list(std::move(networks))) return 1;
        if (run >= 0) list_save.push_back(ms_since(start));
    }
    for (int run = 0; run < runs; ++run) {
        const double first = fresh_process_save_ms(file, run);
        if (first < 0) {
            std::fprintf(stderr, "the first save in a fresh process failed\n");
            return 1;
        }
        cold.push_back(first);

        const double py = python_ms(file, dir / "python_copy.json");
        if (py < 0) {
            std::fprintf(stderr, "python3 did not run\n");
            return 1;
        }
        python.push_back(py);
        // Python's copy goes to the disk now, not in the sync of the next save.
        fs::remove(dir / "python_copy.json");
        ::sync();
    }
    const double py = median(python), w = median(warm), c = median(cold);
    std::printf("Python json.load + json.dump(indent=2): %8.1f ms (median of %d)\n", py, runs);
    const double l = median(list_save);
    std::printf("store save, one network replaced:       %8.1f ms  ratio %.1fx (goal 5x)\n", w, py / w);
    std::printf("store save, the whole list handed in:   %8.1f ms  ratio %.1fx (goal 5x)\n", l, py / l);
    std::printf("store save, cold (fresh process):       %8.1f ms  ratio %.1fx (goal 5x)\n", c, py / c);

    // Every path, in fresh processes, on a store the program wrote and on one
    // Python wrote; each run starts from a copy of the store.
    const fs::path python_file = dir / "python_written.json";
    {
        const std::string command =
            "/usr/bin/python3 -c \"import json,sys\n"
            "d=json.load(open(sys.argv[1], encoding='utf-8'))\n"
            "json.dump(d, open(sys.argv[2], 'w', encoding='utf-8'), indent=2)\n"
            "print(0)\" '" +
            file.string() + "' '" + python_file.string() + "'";
        if (figure_of(command) < 0) {
            std::fprintf(stderr, "python3 did not write its store\n");
            return 1;
        }
    }
    const fs::path program_file = dir / "program_written.json";
    fs::copy_file(file, program_file, fs::copy_options::overwrite_existing);
    const fs::path work = dir / core::ENTITY_NETWORKS_FILE;
    std::printf("\nEvery path that writes the store, first save of a fresh process (medians of %d)\n", runs);
    std::printf("  %-9s %-16s %10s %10s %8s\n", "path", "store written by", "ours ms", "Python ms", "ratio");
    bool all_met = true;
    for (const char* path : {"window", "delete", "refresh", "calendar", "settings"}) {
        for (const auto& [writer, base] :
             {std::pair("the program", program_file), std::pair("Python", python_file)}) {
            std::vector<double> ours, theirs;
            for (int run = 0; run < runs; ++run) {
                fs::copy_file(base, work, fs::copy_options::overwrite_existing);
                ::sync();
                const double ms =
                    figure_of("'" + fs::read_symlink("/proc/self/exe").string() + "' --path=" + path + " '" +
                              work.string() + "' " + std::to_string(run));
                const double py = python_path_ms(path, base, dir / "python_copy.json");
                if (ms < 0 || py < 0) {
                    std::fprintf(stderr, "the %s save failed (ours %.1f, Python %.1f)\n", path, ms, py);
                    return 1;
                }
                ours.push_back(ms);
                theirs.push_back(py);
                fs::remove(dir / "python_copy.json");
                ::sync();
            }
            const double o = median(ours), t = median(theirs);
            all_met = all_met && t / o >= 5;
            std::printf("  %-9s %-16s %10.1f %10.1f %7.1fx\n", path, writer, o, t, t / o);
        }
    }
    std::printf("goal 5x on every path: %s\n", all_met ? "met" : "NOT met");
#ifdef STORE_BENCH_WINDOW
    if (!window_clicks(dir, runs)) return 1;
#endif
    return 0;
}
