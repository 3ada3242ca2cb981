// Loads one file as an import does, then exits: the unit that file_load_bench
// times as a whole process (start-up, reading from disk and peak memory included).
// With a second argument it writes every entry there (key, a line feed, the
// content, a line feed), so that two builds' outputs can be compared.
#include "orvex_engine/io/universal_loader.h"
#include "support/big_buffer.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    support::tune_allocator();  // as the program does first thing
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [OUT]\n", argv[0]);
        return 2;
    }
    const orvex::ContentMap entries = orvex::UniversalLoader::parse_file(argv[1]);
    size_t bytes = 0;
    for (const auto& [key, content] : entries) bytes += content.size();
    if (argc == 3) {
        std::ofstream out(argv[2], std::ios::binary);
        for (const auto& [key, content] : entries) out << key << '\n' << content << '\n';
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", argv[2]);
            return 1;
        }
    }
    std::printf("%zu entries, %zu bytes\n", entries.size(), bytes);
    return 0;
}
