// The Live Writer's write-back against python-docx doing the same in the same
// run: open a 5,000-paragraph document, change 1% of its paragraphs (every
// hundredth) and save it (goal: at least 5 times python-docx's speed).
//
// The timed span is the user's open, change and save. Ours: the cabinet's load
// of the file, the writer's read of the entry's paragraph structure, the edit
// of the body, and the overwrite (backup included, the paragraphs mapped back
// by structure, the file written and synced; the overwrite takes the reading
// the load kept, as the program's does after the cabinet loaded the file, and
// each round loads a fresh copy). python-docx: Document(), the
// edit and save(), timed inside its own interpreter (no interpreter start).
// Neither side's span holds the read-back: python-docx keeps its document in
// memory, and the writer's re-read of the entry after a save is a load like
// the one at the start. Both written documents are read back and compared
// after the runs, so a fast wrong answer shows, and ours is held against the
// source: every part but the main one byte for byte, and the main part's
// paragraphs but the changed ones. Our time is also given step by step.
//
// Then a plain overwrite of a 5 MB text file with its backup (goal: under
// 100 ms). Medians, wall and processor time, and the load average before and
// after the runs (the machine may be shared). Processor time is the whole
// process's on both sides: ours deflates and scans on several threads.
//
// VELMORA_BENCH_RUNS sets the rounds (default 5), VELMORA_BENCH_PARAGRAPHS the
// document's paragraphs (default 5,000), VELMORA_BENCH_CHANGED the paragraphs
// changed, evenly spread (default 1% of them), and VELMORA_BENCH_PICTURES the
// pictures of about 1 MB each put in place of body paragraphs, evenly spread
// (default none). The case of many short paragraphs: 20405 paragraphs, 510
// changed, 4 pictures.

#include "core/writer/write_back.h"
#include "core/writer/writer_export.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/big_buffer.h"
#include "support/fs.h"
#include "support/json_io.h"
#include "support/text.h"

#include "fakes/docx_changes.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace writer = core::writer;

constexpr const char* PYTHON = "/usr/bin/python3";
constexpr int DEFAULT_PARAGRAPHS = 5000;

// Makes the document with python-docx: a heading every 50 paragraphs, body
// paragraphs of two runs (the first bold), and the pictures (noise, so that
// they do not shrink) each in a paragraph of its own.
const char* const MAKE_SCRIPT = R"(
import sys, os, io, zlib, struct, docx
from docx.shared import Inches
count, pictures = int(sys.argv[2]), int(sys.argv[3])
def png(side):
    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
    raw = b''.join(b'\0' + os.urandom(side * 3) for _ in range(side))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', side, side, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(raw, 1)) + chunk(b'IEND', b''))
at = set(count * (k + 1) // (pictures + 1) | 3 for k in range(pictures))
d = docx.Document()
for i in range(count):
    if i in at:
        d.add_picture(io.BytesIO(png(600)), width=Inches(2))
    elif i % 50 == 0:
        d.add_heading('Section %d' % (i // 50), level=1)
    else:
        p = d.add_paragraph()
        p.add_run('Paragraph %d opens here' % i).bold = True
        p.add_run(', and goes on for a while with ordinary words in it.')
d.save(sys.argv[1])
)";

// Open, change the body paragraphs whose number is 1 past a multiple of step, save; times in ms.
const char* const EDIT_SCRIPT = R"(
import sys, time, json, shutil, docx
source, work, out_path, runs, step = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])
wall, cpu = [], []
for _ in range(runs):
    shutil.copyfile(source, work)
    t, c = time.perf_counter(), time.process_time()
    d = docx.Document(work)
    for i, p in enumerate(d.paragraphs):
        words = p.text.split(' ', 2)
        if words[0] == 'Paragraph' and int(words[1]) % step == 1:
            p.text = p.text + ' Changed.'
    d.save(work)
    wall.append((time.perf_counter() - t) * 1000)
    cpu.append((time.process_time() - c) * 1000)
json.dump({'wall': wall, 'cpu': cpu}, open(out_path, 'w'))
)";

bool run_python(std::vector<std::string> args) {
    args.insert(args.begin(), PYTHON);
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, PYTHON, nullptr, nullptr, argv.data(), environ) != 0) return false;
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

struct Times {
    std::vector<double> wall_ms, cpu_ms;
};

template <class F>
void time_once(Times& times, F&& work) {
    const auto start = std::chrono::steady_clock::now();
    const double c = cpu_ms();
    work();
    times.cpu_ms.push_back(cpu_ms() - c);
    times.wall_ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
}

std::vector<std::string> paragraph_texts(const std::string& path) {
    orvex::io::DocxDocument doc;
    std::vector<std::string> out;
    if (!orvex::io::read_docx(path, doc, nullptr)) return out;
    for (const auto& p : doc.paragraphs) out.push_back(p.text);
    return out;
}

// Our round's wall time step by step.
struct Steps {
    std::vector<double> open_ms, structure_ms, edit_ms, save_ms;
    size_t changed = 0;  // the lines changed in the last round
};

// Ours: open as the cabinet does, read the structure as the writer does,
// change the same paragraphs in the body, overwrite.
bool our_round(const std::string& work, size_t step, Steps& steps) {
    auto mark = std::chrono::steady_clock::now();
    auto lap = [&mark](std::vector<double>& into) {
        const auto now = std::chrono::steady_clock::now();
        into.push_back(std::chrono::duration<double, std::milli>(now - mark).count());
        mark = now;
    };
    const orvex::ContentMap map = orvex::UniversalLoader::parse_file(work);
    if (map.size() != 1) return false;
    const std::string content = map.front().second + "\n<SourcePath>" + work + "</SourcePath>";
    lap(steps.open_ms);
    const std::vector<orvex::DocStructureNode> structure = orvex::ContentAnalyzer::get_doc_structure(content);
    lap(steps.structure_ms);
    std::vector<std::string> lines = support::text::split(writer::writer_body_from_content(content), "\n");
    // The paragraphs the peer changes: by their number, which a picture's paragraph does not shift.
    steps.changed = 0;
    for (std::string& line : lines) {
        constexpr std::string_view lead = "Paragraph ";
        if (line.compare(0, lead.size(), lead) == 0 && std::stoul(line.substr(lead.size())) % step == 1) {
            line += " Changed.";
            ++steps.changed;
        }
    }
    const std::string body = support::text::join(lines, "\n");
    const writer::OverwriteTarget target = writer::overwrite_target(content, true);
    lap(steps.edit_ms);
    const writer::OverwriteResult result = writer::overwrite_with_backup(target, body, &structure);
    lap(steps.save_ms);
    return result.saved;
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3)
        std::printf("  load average %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void print_row(const char* what, const Times& mine, const Times* theirs) {
    for (const bool cpu : {false, true}) {
        const double ours = median(cpu ? mine.cpu_ms : mine.wall_ms);
        std::printf("  %-15s ours %9.2f ms", cpu ? "processor time:" : "wall time:", ours);
        if (theirs) {
            const double peer = median(cpu ? theirs->cpu_ms : theirs->wall_ms);
            std::printf("   %s %9.2f ms   %.1fx", what, peer, ours > 0 ? peer / ours : 0.0);
        }
        std::printf("\n");
    }
}

}  // namespace

int main() {
    support::tune_allocator();  // as the program does first thing
    const char* env_runs = std::getenv("VELMORA_BENCH_RUNS");
    const int rounds = std::max(1, env_runs ? std::atoi(env_runs) : 5);
    const char* env_paragraphs = std::getenv("VELMORA_BENCH_PARAGRAPHS");
    const int paragraphs = std::max(100, env_paragraphs ? std::atoi(env_paragraphs) : DEFAULT_PARAGRAPHS);
    const char* env_changed = std::getenv("VELMORA_BENCH_CHANGED");
    const int changed = std::clamp(env_changed ? std::atoi(env_changed) : paragraphs / 100, 1, paragraphs);
    // Paragraph 1 and every step-th after it.
    const size_t step = static_cast<size_t>(std::max(1, paragraphs / changed));
    const char* env_pictures = std::getenv("VELMORA_BENCH_PICTURES");
    const int pictures = std::max(0, env_pictures ? std::atoi(env_pictures) : 0);
    const fs::path dir = fs::temp_directory_path() / ("docx_write_back_bench_" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string source = (dir / "source.docx").string();
    const std::string ours_path = (dir / "ours.docx").string();
    const std::string theirs_path = (dir / "theirs.docx").string();
    const std::string times_path = (dir / "times.json").string();

    const bool python_docx = access(PYTHON, X_OK) == 0 && run_python({"-c", "import docx"});
    std::printf(
        "Word-processor write-back: open, change every %zu-th of %d paragraphs, %d pictures, save "
        "(goal: 5x python-docx)\n",
        step, paragraphs, pictures);
    if (!python_docx) {
        std::printf(
            "  python-docx is not installed (%s, python3-docx): only our figure is printed,\n"
            "  on a document of our own making\n",
            PYTHON);
        // Without python-docx the document is made by our writer from the project's own corpus file.
        const std::string seed = std::string(VELMORA_SOURCE_DIR) + "/tests/data/corpus/docx/test.docx";
        std::vector<std::string> body;
        for (int i = 0; i < paragraphs; ++i)
            body.push_back(i % 50 == 0 ? "Section " + std::to_string(i / 50)
                                       : "Paragraph " + std::to_string(i) + " opens here, and goes on.");
        std::error_code ec;
        fs::copy_file(seed, source, fs::copy_options::overwrite_existing, ec);
        const writer::OverwriteResult made = writer::overwrite_with_backup(
            writer::OverwriteTarget{source, writer::SourceKind::Docx, std::nullopt},
            support::text::join(body, "\n"), nullptr);
        if (ec || !made.saved) {
            std::printf("  cannot make the document: %s\n", ec ? ec.message().c_str() : made.status.c_str());
            return 1;
        }
    } else if (!run_python(
                   {"-c", MAKE_SCRIPT, source, std::to_string(paragraphs), std::to_string(pictures)})) {
        std::printf("  python-docx could not make the document\n");
        return 1;
    }
    std::error_code size_ec;
    std::printf("  document: %.2f MB\n", static_cast<double>(fs::file_size(source, size_ec)) / 1e6);

    print_load("before the runs");
    Times mine, theirs;
    Steps steps;
    bool ran_peer = python_docx;
    for (int round = 0; round < rounds; ++round) {
        std::error_code ec;
        fs::copy_file(source, ours_path, fs::copy_options::overwrite_existing, ec);
        bool ok = !ec;
        if (ok) time_once(mine, [&] { ok = our_round(ours_path, step, steps); });
        if (!ok) {
            std::printf("  our overwrite failed\n");
            return 1;
        }
        if (!ran_peer) continue;
        if (!run_python({"-c", EDIT_SCRIPT, source, theirs_path, times_path, "1", std::to_string(step)})) {
            ran_peer = false;
            continue;
        }
        const auto text = support::read_file(times_path);
        const auto times = text ? support::parse_json(*text) : std::nullopt;
        if (!times) {
            ran_peer = false;
            continue;
        }
        for (const auto& ms : (*times)["wall"]) theirs.wall_ms.push_back(ms.get<double>());
        for (const auto& ms : (*times)["cpu"]) theirs.cpu_ms.push_back(ms.get<double>());
    }
    print_load("after the runs");
    std::printf("  (medians of %zu and %zu runs)\n", mine.wall_ms.size(), theirs.wall_ms.size());
    print_row("python-docx", mine, ran_peer ? &theirs : nullptr);
    if (ran_peer) {
        const double ratio = median(theirs.wall_ms) / std::max(1e-9, median(mine.wall_ms));
        std::printf("  wall-time ratio %.2fx python-docx (goal 5x): %s\n", ratio,
                    ratio >= 5 ? "met" : "NOT met");
    }
    std::printf("  ours step by step (wall): open %.2f ms, structure %.2f ms, edit %.2f ms, save %.2f ms\n",
                median(steps.open_ms), median(steps.structure_ms), median(steps.edit_ms),
                median(steps.save_ms));
    if (ran_peer) {
        const auto a = paragraph_texts(ours_path), b = paragraph_texts(theirs_path);
        std::printf("  paragraphs read back: ours %zu, python-docx %zu, %s\n", a.size(), b.size(),
                    a == b ? "the same texts" : "TEXTS DIFFER");
    }
    // How much of the source came through our save unchanged: every other part byte for byte, the
    // main part between its body paragraphs, and all body paragraphs but the changed ones.
    const auto source_bytes = support::read_file(source), saved_bytes = support::read_file(ours_path);
    const testkit::DocxChanges changes = source_bytes && saved_bytes
                                             ? testkit::docx_changes(*source_bytes, *saved_bytes)
                                             : testkit::DocxChanges{};
    if (changes.readable) {
        const bool whole =
            changes.parts.empty() && !changes.between && changes.rewritten.size() <= steps.changed;
        std::printf(
            "  untouched parts: %zu other parts differ, the main part %s between paragraphs; %zu body "
            "paragraphs rewritten, %zu changed: %s\n",
            changes.parts.size(), changes.between ? "DIFFERS" : "the same", changes.rewritten.size(),
            steps.changed, whole ? "untouched parts equal" : "UNTOUCHED PARTS DIFFER");
    } else {
        std::printf("  untouched parts: cannot read the documents back\n");
    }

    // A plain overwrite of a 5 MB text file, backup included.
    std::string text;
    for (int line = 0; text.size() < (5u << 20); ++line)
        text += "Line " + std::to_string(line) + " of a long plain text file, with some words in it.\n";
    const std::string plain = (dir / "notes.txt").string();
    const std::string content =
        "<SourceFile name='notes'>\nx\n</SourceFile>\n<SourcePath>" + plain + "</SourcePath>";
    Times overwrite;
    for (int round = 0; round < rounds * 3; ++round) {
        if (!support::atomic_write_file(plain, text)) return 1;
        const std::string body = support::text::strip(text) + " " + std::to_string(round);
        bool ok = true;
        time_once(overwrite, [&] {
            ok = writer::overwrite_with_backup(writer::overwrite_target(content, true), body, nullptr).saved;
        });
        if (!ok) return 1;
    }
    std::printf(
        "\nPlain overwrite of a %.1f MB file with its backup (goal: under 100 ms), median of %zu runs\n",
        text.size() / 1048576.0, overwrite.wall_ms.size());
    print_row("", overwrite, nullptr);

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
