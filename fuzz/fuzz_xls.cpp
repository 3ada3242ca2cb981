// libFuzzer target: the legacy .xls parser that the helper program runs
// (libfreexl plus our cell and sheet handling). The library takes a path only,
// so each input goes to an in-memory file first.
//
// Findings inside libfreexl itself are what the helper's child process exists
// for; a finding in our code is a bug in this process too.
#include "orvex_engine/io/workbook_reader.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = memfd_create("fuzz_xls", MFD_CLOEXEC);
    if (fd < 0) return 0;
    size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    if (written == size) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        std::vector<orvex::io::Sheet> sheets;
        std::string error;
        if (!orvex::io::read_xls_in_process(path, sheets, &error) && error.empty()) {
            std::fprintf(stderr, "fuzz_xls: failure without a reason\n");
            __builtin_trap();
        }
    }
    close(fd);
    return 0;
}
