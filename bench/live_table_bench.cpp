// The Live Table on large tables, as a user meets it:
// - opening a 1,000,000-row x 8-column entry (read from a file on disk, in a
//   fresh process, until the grid has drawn its first rows) next to the file
//   loader reading the same table as CSV in a fresh process (goal: under 1.5x),
//   and the same two processes on the table's header alone: what each costs
//   before its rows (starting, its libraries, its window), and so what the
//   rows alone cost each;
// - the same open as the user meets it in the running program: from the click
//   on the main window's "📊 Live Table" to the first frame drawn with rows,
//   beside the loader reading the CSV file into its entry in the same process
//   (goal: under 1.5x);
// - one scroll frame of the grid over that table, offscreen (goal: 16 ms);
// - sorting it by one column and drawing the result (goal: 1 s);
// - the memory that 50 undo steps of a 50 MB entry hold (goal: 1 GB).
// VELMORA_BENCH_RUNS sets the process runs (default 5); "--in-program" times
// only what runs in this process (the open from the click, scrolling, sorting),
// for a profiler.
#include "core/app/app_core.h"
#include "core/settings/config.h"
#include "core/table/live_table.h"
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/big_buffer.h"
#include "support/fs.h"
#include "ui/shell/main_app.h"
#include "ui/table/live_table_window.h"

#include "bench_csv.h"
#include "process_bench.h"

#include <QApplication>
#include <QEventLoop>
#include <QPushButton>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    in.seekg(0, std::ios::end);
    text.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

void write_file(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

double resident_mib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

core::AppCoreOptions quiet_services() {
    core::AppCoreOptions options;
    options.sign_in = [] { return nullptr; };
    options.discover = [] {};
    options.discover_at_start = false;
    return options;
}

// Runs the event loop until the window's grid has drawn the table. It sleeps
// between events, as the program's window thread does: polling would keep a
// processor busy that the load's threads need.
void wait_drawn(ui::LiveTableWindow& window) {
    if (window.first_rows_drawn()) return;
    QEventLoop until_drawn;
    QObject::connect(&window, &ui::LiveTableWindow::first_frame_drawn, &until_drawn, &QEventLoop::quit);
    until_drawn.exec();
}

// The child: the entry from its file into a Live Table until the grid has
// drawn its first rows, on the program's own event loop (no frame forced),
// then closed as the program closes: window, services, application. It fails
// unless the grid holds the expected rows.
int open_child(const char* path, int rows) {
    support::tune_allocator();  // as the program does first thing
    int argc = 1;
    char name[] = "live_table_bench";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    bool ok = false;
    {
        core::AppCore services(quiet_services());
        // Read as the program reads its files (the loader's child does the same).
        auto window = std::make_unique<ui::LiveTableWindow>(
            nullptr, services, "table", std::make_shared<const std::string>(*support::read_file(path)));
        window->show();
        wait_drawn(*window);
        ok = window->grid_model()->rowCount() == rows && (rows == 0 || window->grid()->rowAt(0) == 0);
        window.reset();
        services.shutdown();
    }
    return ok ? 0 : 1;
}

struct Frames {
    double median = 0, worst = 0;
};

Frames scroll_frames(ui::LiveTableWindow& window, int count) {
    QScrollBar* bar = window.grid()->verticalScrollBar();
    std::vector<double> times;
    for (int i = 0; i < count; ++i) {
        const int target = static_cast<int>(static_cast<long long>(bar->maximum()) * i / count);
        const auto start = Clock::now();
        bar->setValue(target);
        window.grid()->viewport()->repaint();
        times.push_back(ms_since(start));
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--open") == 0) return open_child(argv[2], std::atoi(argv[3]));
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int runs = 5;
    if (const char* v = std::getenv("VELMORA_BENCH_RUNS")) runs = std::max(1, std::atoi(v));
    const bool in_program_only = argc == 2 && std::strcmp(argv[1], "--in-program") == 0;

    char dir_template[] = "/tmp/velmora-live-table-bench-XXXXXX";
    if (!mkdtemp(dir_template)) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path dir = dir_template;
    // The table, and its header alone.
    struct Files {
        size_t rows;
        fs::path csv, entry;
    };
    const Files table{1000000, dir / "table.csv", dir / "table.entry"};
    const Files header{0, dir / "header.csv", dir / "header.entry"};
    for (const Files* files : {&table, &header}) {
        const std::string text = make_csv(files->rows, 50);
        write_file(files->csv, text);
        write_file(files->entry, *orvex::delimited_to_content(text, ',', "table"));
    }
    // Both files on disk before the runs, so that no run shares the machine
    // with the kernel writing them out.
    ::sync();
    std::printf("table: 1,000,000 rows x 8 columns, CSV %.1f MB, entry %.1f MB\n",
                static_cast<double>(fs::file_size(table.csv)) / 1e6,
                static_cast<double>(fs::file_size(table.entry)) / 1e6);

    // ---- opening, in fresh processes --------------------------------------------------
    if (!in_program_only) {
        const std::string self = fs::canonical("/proc/self/exe").string();
        auto opening = [&](const Files& files) {
            return std::vector<process_bench::Command>{
                {"loader reads the CSV", {FILE_LOAD_ONCE, files.csv.string()}, {}},
                {"Live Table opens the entry",
                 {self, "--open", files.entry.string(), std::to_string(files.rows)},
                 {{"QT_QPA_PLATFORM", "offscreen"}}},
            };
        };
        const auto commands = opening(table);
        const auto figures = process_bench::measure(commands, process_bench::allowed_cpus(), runs);
        process_bench::report("Opening (whole processes)", commands, figures, "all allowed processors");
        std::printf("  goal: the Live Table under 1.50x the loader's time\n");
        const auto header_commands = opening(header);
        const auto header_figures =
            process_bench::measure(header_commands, process_bench::allowed_cpus(), runs);
        process_bench::report("The same on the header alone (whole processes)", header_commands,
                              header_figures, "all allowed processors");
        const double loader_rows = figures[0].wall_ms - header_figures[0].wall_ms;
        const double table_rows = figures[1].wall_ms - header_figures[1].wall_ms;
        std::printf("  the rows alone: loader %.0f ms, Live Table %.0f ms (%.2fx)\n", loader_rows, table_rows,
                    table_rows / loader_rows);
    }

    // ---- in this process: scrolling, sorting, undo -------------------------------------
    int qt_argc = 1;
    char qt_name[] = "live_table_bench";
    char* qt_argv[] = {qt_name, nullptr};
    QApplication app(qt_argc, qt_argv);
    config::set_data_dir((dir / "data").string());
    // ---- in the running program: from the click to the first frame with rows ----------
    {
        core::AppCore services(quiet_services());
        ui::DrevantApp main(services);
        main.show();
        services.cabinet().set("table", read_file(table.entry.string()));
        // A running program: its windows drawn and the cabinet's new entry shown
        // before the first click.
        {
            QEventLoop settle;
            QTimer::singleShot(1000, &settle, &QEventLoop::quit);
            settle.exec();
        }
        QPushButton* sidebar = main.find_button(QStringLiteral("\U0001F4CA Live Table"));
        if (!sidebar) {
            std::fprintf(stderr, "benchmark stopped: the main window has no Live Table button\n");
            return 1;
        }
        auto open_window = [&]() -> ui::LiveTableWindow* {
            for (const auto& [key, window] : main._live_table_windows)
                if (key == "table" && window) return window.data();
            return nullptr;
        };
        std::vector<double> click_ms, loader_ms;
        for (int run = 0; run < runs; ++run) {
            // The loader first and the window second, alternating, in this one process.
            auto start = Clock::now();
            const orvex::ContentMap entries = orvex::UniversalLoader::parse_file(table.csv.string());
            loader_ms.push_back(ms_since(start));
            if (entries.empty()) {
                std::fprintf(stderr, "benchmark stopped: the loader read no entry\n");
                return 1;
            }
            start = Clock::now();
            sidebar->click();  // as a click on the button does
            ui::LiveTableWindow* window = open_window();
            if (!window) {
                std::fprintf(stderr, "benchmark stopped: the click opened no Live Table\n");
                return 1;
            }
            wait_drawn(*window);
            click_ms.push_back(ms_since(start));
            if (window->grid_model()->rowCount() != static_cast<int>(table.rows)) {
                std::fprintf(stderr, "benchmark stopped: the grid holds %d rows\n",
                             window->grid_model()->rowCount());
                return 1;
            }
            window->close_animate();
            while (open_window()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
            services.tasks().wait_all();
            QCoreApplication::processEvents();
        }
        std::sort(click_ms.begin(), click_ms.end());
        std::sort(loader_ms.begin(), loader_ms.end());
        const double click_median = click_ms[click_ms.size() / 2];
        const double loader_median = loader_ms[loader_ms.size() / 2];
        std::printf(
            "\nIn the running program (%d runs, medians): click to first frame with rows %.0f ms "
            "(best %.0f), loader file to entry %.0f ms (best %.0f): %.2fx (goal under 1.50x)\n",
            runs, click_median, click_ms.front(), loader_median, loader_ms.front(),
            click_median / loader_median);
    }

    {
        core::AppCore services(quiet_services());
        auto* window = new ui::LiveTableWindow(
            nullptr, services, "table", std::make_shared<const std::string>(read_file(table.entry.string())));
        window->show();
        wait_drawn(*window);

        const Frames frames = scroll_frames(*window, 120);
        std::printf("\nScroll frame over 1,000,000 rows: median %.2f ms, worst %.2f ms (goal 16 ms)\n",
                    frames.median, frames.worst);

        for (const char* column : {"price", "name"}) {
            const auto start = Clock::now();
            window->_apply_sort(column, true);
            window->grid()->viewport()->repaint();
            std::printf("Sort by %s and draw: %.0f ms (goal 1000 ms)\n", column, ms_since(start));
        }
        delete window;
    }

    // 50 undo steps of a 50 MB entry: every step a sort, which rewrites the whole text.
    if (!in_program_only) {
        std::string text = make_csv(625000, 50);
        std::string big = *orvex::delimited_to_content(text, ',', "big");
        text = {};
        const double entry_mb = static_cast<double>(big.size()) / 1e6;
        core::LiveTableSession session("big", std::move(big));
        session.set_loaded_table(orvex::TableProcessor::_content_to_df(session.content()));
        const double before = resident_mib();
        const char* columns[] = {"price", "name", "ratio", "code", "qty", "note"};
        const auto start = Clock::now();
        for (int i = 0; i < 50; ++i) session.apply_sort(columns[i % 6], i % 2 == 0);
        const double per_step = ms_since(start) / 50;
        session.wait_packed();
        std::printf(
            "\n50 undo steps of a %.1f MB entry: %.0f MiB held by the steps, %.0f MiB resident growth, "
            "%.0f ms per change (goal: under 1024 MiB in all)\n",
            entry_mb, static_cast<double>(session.history_bytes()) / 1048576.0, resident_mib() - before,
            per_step);
    }
    fs::remove_all(dir);
    return 0;
}
