// Loads one file the way an import does, in a process of its own, so that the
// file benchmark times what a user waits for: start-up, reading the file from
// disk, building the entry text and exit. With OUT, the entry text is also
// written there (to compare readings).
#include "orvex_engine/io/universal_loader.h"

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: csv_load_once FILE [OUT]\n");
        return 2;
    }
    const orvex::ContentMap entries = orvex::UniversalLoader::parse_file(argv[1]);
    if (entries.size() != 1 || entries.front().second.rfind("<SourceTable", 0) != 0) {
        std::fprintf(stderr, "%s\n",
                     entries.empty() ? "no entry" : entries.front().second.substr(0, 200).c_str());
        return 1;
    }
    if (argc == 3) {
        std::ofstream out(argv[2], std::ios::binary);
        out << entries.front().second;
        if (!out.flush()) return 1;
    }
    return 0;
}
