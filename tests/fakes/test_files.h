#pragma once

// Small file helpers shared by the test programs.

#include "support/fs.h"
#include "support/json_io.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace testkit {

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The whole file; a file that cannot be read gives "<missing>", which no check expects.
inline std::string read_text(const std::filesystem::path& path) {
    return support::read_file(path.string()).value_or("<missing>");
}

// A missing or unparsable file reads as null, so a test can compare without guarding.
inline support::json read_json(const std::filesystem::path& path) {
    auto text = support::read_file(path.string());
    if (!text) return support::json();
    auto parsed = support::parse_json(*text);
    return parsed ? *parsed : support::json();
}

// The keys in file order, for checks on the order a writer keeps.
inline std::vector<std::string> keys_of(const support::json& object) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : object.items()) keys.push_back(key);
    return keys;
}

// A fresh folder under the system temporary folder, removed with everything in it
// at destruction. The name is random plus a counter, so parallel test programs and
// repeated fixtures in one program never share one.
class TempDir {
  public:
    explicit TempDir(std::string_view prefix) {
        static std::atomic<unsigned> counter{0};
        std::random_device rd;
        dir =
            std::filesystem::temp_directory_path() / (std::string(prefix) + std::to_string(rd()) +
                                                      std::to_string(rd()) + "_" + std::to_string(counter++));
        std::filesystem::create_directories(dir);
        dir = dir.lexically_normal();
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return dir; }

    // Writes bytes to name inside the folder; returns the file's path.
    std::string write(const std::string& name, const std::string& bytes) const {
        const std::filesystem::path p = dir / name;
        write_text(p, bytes);
        return p.string();
    }

  private:
    std::filesystem::path dir;
};

}  // namespace testkit
