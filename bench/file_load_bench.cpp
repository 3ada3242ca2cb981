// What a user meets on import: one real file on disk loaded by a fresh process
// (start-up, reading and parsing included), next to the tools people would use
// instead, run on the same file in the same run. Every command is started
// several times in turn; the median wall time and the median peak resident
// memory of the finished child (wait4) are printed, and the peer's figure over
// ours as the ratio. Each case runs on 8 processors and again pinned to 2.
//
// The CSV files are the three shapes of bench_csv.h, made from fixed seeds into
// the build folder on every run, next to pandas read_csv and DuckDB's read_csv.
// The PDF is the 117-page document of the test corpus; the workbook (50,000
// rows x 8 columns) is written by make_workbook.py with openpyxl on the first
// run and kept in the build folder. Peers that are not installed are skipped
// (./scripts/install-deps.sh --bench installs them).
//
// usage: file_load_bench [--runs N]   (VELMORA_BENCH_RUNS sets the default, 5)
#include "bench_csv.h"

#include "process_bench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace process_bench;

namespace {

// threaded: the loader reads this kind of file on several threads.
void run_case(const char* title, const std::string& file, bool threaded, std::vector<Command> peers,
              int runs) {
    const std::vector<int> cpus = allowed_cpus();
    struct Setting {
        int threads;
        std::vector<int> cpus;
    };
    std::vector<Setting> settings;
    settings.push_back({8, std::vector<int>(cpus.begin(), cpus.begin() + std::min<size_t>(cpus.size(), 8))});
    if (cpus.size() > 2) settings.push_back({2, std::vector<int>(cpus.begin(), cpus.begin() + 2)});
    for (const Setting& s : settings) {
        std::vector<Command> cmds;
        cmds.push_back({threaded ? "velmora (" + std::to_string(s.threads) + " threads)" : "velmora",
                        {FILE_LOAD_ONCE, file},
                        {{"VELMORA_LOADER_THREADS", std::to_string(s.threads)}}});
        cmds.insert(cmds.end(), peers.begin(), peers.end());
        const std::string cores =
            std::to_string(s.cpus.size()) + " processors, " + std::to_string(runs) + " runs each in turn";
        report(title, cmds, measure(cmds, s.cpus, runs), cores.c_str());
    }
}

std::string data_dir() {
    const fs::path dir = fs::path(FILE_LOAD_ONCE).parent_path() / "bench-data";
    fs::create_directories(dir);
    return dir.string();
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    if (const char* env = std::getenv("VELMORA_BENCH_RUNS")) runs = std::max(1, std::atoi(env));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        // Arguments meant for the Google Benchmark programs are not ours.
    }
    std::printf("Whole-process loads of one file; wall time and peak memory of each finished process.\n");

    const std::string corpus = std::getenv("VELMORA_CORPUS_DIR")
                                   ? std::string(std::getenv("VELMORA_CORPUS_DIR"))
                                   : std::string(VELMORA_SOURCE_DIR) + "/tests/data/corpus";
    const std::string pdf = corpus + "/pdf/GeoTopo-komprimiert.pdf";
    if (fs::exists(pdf)) {
        std::vector<Command> peers;
        if (python_has("pypdf")) {
            peers.push_back({"pypdf (extract_text of every page)",
                             {PYTHON, "-c",
                              "import sys, pypdf\n"
                              "reader = pypdf.PdfReader(sys.argv[1])\n"
                              "texts = [page.extract_text() for page in reader.pages]\n",
                              pdf},
                             {}});
        } else {
            std::printf("(pypdf is not installed for %s: no pypdf figures)\n", PYTHON);
        }
        if (auto pdftotext = program_on_path("pdftotext")) {
            peers.push_back({"pdftotext", {*pdftotext, pdf, "-"}, {}});
        } else {
            std::printf("(pdftotext is not installed: no pdftotext figures)\n");
        }
        run_case("PDF text, 117 pages (GeoTopo-komprimiert.pdf, 1.8 MB)", pdf, true, peers, runs);
    } else {
        std::printf("(no %s: PDF case skipped)\n", pdf.c_str());
    }

    const std::string xlsx = data_dir() + "/workbook-50000x8.xlsx";
    const bool openpyxl = python_has("openpyxl");
    if (!fs::exists(xlsx) && openpyxl) {
        const std::string tmp = xlsx + ".part.xlsx";
        if (succeeds({"",
                      {PYTHON, std::string(VELMORA_SOURCE_DIR) + "/bench/make_workbook.py", tmp, "50000"},
                      {}}))
            fs::rename(tmp, xlsx);
    }
    if (fs::exists(xlsx)) {
        std::vector<Command> peers;
        if (openpyxl && python_has("pandas")) {
            peers.push_back({"pandas read_excel (openpyxl)",
                             {PYTHON, "-c",
                              "import sys, pandas\n"
                              "sheets = pandas.read_excel(sys.argv[1], sheet_name=None, engine='openpyxl')\n",
                              xlsx},
                             {}});
        } else {
            std::printf("(pandas with openpyxl is not installed for %s: no pandas figures)\n", PYTHON);
        }
        run_case("XLSX, 50,000 rows x 8 columns (3.3 MB, 19 MB sheet XML)", xlsx, false, peers, runs);
    } else {
        std::printf("(no workbook: openpyxl is needed to write it once; XLSX case skipped)\n");
    }

    const std::string duckdb = duckdb_dir(FILE_LOAD_ONCE);
    for (const CsvShape& shape : csv_shapes()) {
        const std::string file = data_dir() + "/" + shape.file;
        double mb = 0;
        {
            const std::string text = shape.make();
            std::ofstream(file, std::ios::binary) << text;
            mb = static_cast<double>(text.size()) / 1e6;
        }
        const std::string title =
            "CSV, " + std::string(shape.title) + " (" + std::to_string(int(mb + 0.5)) + " MB)";
        run_case(title.c_str(), file, true, csv_peers(file, duckdb), runs);
    }
    return 0;
}
