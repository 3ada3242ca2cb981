// velmora-xls-reader: reads one legacy .xls workbook with libfreexl and writes
// its sheets to standard output (the line format of workbook_reader.h). The
// program runs it as a child process, so whatever the library does with a
// hostile file ends here and not in the program.
//
//   velmora-xls-reader [--max-memory BYTES] [--max-cpu SECONDS] [--] FILE

#include "orvex_engine/io/workbook_reader.h"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SHADOW_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SHADOW_MEMORY 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
// The parent tells a damaged workbook by the signal that ended the helper, so
// the sanitizer must not turn a crash into an exit status of its own.
extern "C" const char* __tsan_default_options() {
    return "handle_segv=0";
}
#endif

namespace {

using namespace orvex::io;

bool put(const std::string& line) {
    return std::fwrite(line.data(), 1, line.size(), stdout) == line.size();
}

void limit(int resource, rlim_t soft, rlim_t hard) {
    rlimit r{soft, hard};
    if (setrlimit(resource, &r) != 0) std::perror("velmora-xls-reader: setrlimit");
}

// Misbehaviour on request, for the tests of the parent's side.
void misbehave(const std::string& fault) {
    if (fault == "abort") std::abort();
    if (fault == "segv") std::raise(SIGSEGV);
    if (fault == "hang")
        for (;;) pause();
    if (fault == "spin") {
        volatile unsigned long n = 0;
        for (;;) n = n + 1;
    }
    if (fault == "allocate") {
        std::vector<char> block(size_t{1} << 30, 1);
        std::fprintf(stderr, "velmora-xls-reader: allocated %zu bytes\n", block.size() + block[0] - 1);
    }
    if (fault == "flood") {
        put(xls_sheet_line("Flood"));
        const std::string row = xls_row_line({orvex::RawCell::of_text(std::string(1000, 'x'))});
        while (put(row)) {
        }
        std::exit(0);
    }
    if (fault == "garbage") {
        put("this is not a reply\n");
        std::exit(0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long max_memory = 0, max_cpu = 0;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--max-memory" && i + 1 < argc) {
            max_memory = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--max-cpu" && i + 1 < argc) {
            max_cpu = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--" && i + 1 < argc) {
            path = argv[++i];
            break;
        } else {
            path = argv[i];
        }
    }
    if (!path) {
        std::fprintf(stderr,
                     "usage: velmora-xls-reader [--max-memory BYTES] [--max-cpu SECONDS] [--] FILE\n");
        return 2;
    }
    // The ceilings are set before the library sees a byte of the file.
#ifndef VELMORA_SHADOW_MEMORY  // a sanitizer's shadow memory needs far more address space
    if (max_memory) limit(RLIMIT_AS, max_memory, max_memory);
#endif
    if (max_cpu) limit(RLIMIT_CPU, max_cpu, max_cpu + 1);
    limit(RLIMIT_CORE, 0, 0);

    try {
        if (const char* fault = std::getenv(XLS_READER_FAULT_ENV)) misbehave(fault);
        std::vector<Sheet> sheets;
        std::string error;
        if (!read_xls_in_process(path, sheets, &error)) {
            if (error == "out of memory" && max_memory)
                error += " (the reader may use " + std::to_string(max_memory >> 20) + " MB)";
            put(xls_error_line(error));
            return 1;
        }
        for (auto& sheet : sheets) {
            if (!put(xls_sheet_line(sheet.name))) return 3;
            for (auto& row : sheet.rows) {
                if (!put(xls_row_line(row))) return 3;
                std::vector<orvex::RawCell>().swap(row);
            }
        }
        if (!put(xls_done_line())) return 3;
    } catch (const std::bad_alloc&) {
        std::string error = "out of memory";
        if (max_memory) error += " (the reader may use " + std::to_string(max_memory >> 20) + " MB)";
        put(xls_error_line(error));
        return 1;
    } catch (const std::exception& e) {
        put(xls_error_line(e.what()));
        return 1;
    }
    return std::fflush(stdout) == 0 ? 0 : 3;
}
