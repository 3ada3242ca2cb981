#pragma once

// A fuzz target's own folder for the files it writes and reads back: in memory
// where the system offers it, made at the first ask and removed at exit.
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz {

inline const std::filesystem::path& scratch_folder(const char* target) {
    namespace fs = std::filesystem;
    // Never destroyed, so that the removal at exit can still name it.
    static const fs::path* const dir = [target] {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / (std::string(target) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data())) {
            std::fprintf(stderr, "%s: no temporary folder\n", target);
            __builtin_trap();
        }
        std::atexit([] {
            std::error_code ignored;
            fs::remove_all(*dir, ignored);
        });
        return new fs::path(pattern);
    }();
    return *dir;
}

}  // namespace fuzz
