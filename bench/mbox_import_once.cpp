// Reads one mbox archive as the mail import does, then exits: the unit that
// mbox_import_bench times as a whole process (start-up and peak memory included).
//   mbox_import_once FILE            every label, the default exclusions
//   mbox_import_once FILE LABEL      the messages of one label, as one chosen label imports
//   mbox_import_once FILE --labels   the label scan of the import dialog
#include "connectors/takeout_importer.h"

#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s FILE [LABEL | --labels]\n", argv[0]);
        return 2;
    }
    if (argc == 3 && std::strcmp(argv[2], "--labels") == 0) {
        const auto labels = connectors::extract_unique_labels(argv[1]);
        std::printf("%zu labels\n", labels.size());
        return labels.empty() ? 1 : 0;
    }
    std::optional<connectors::MboxFilterOptions> options;
    if (argc == 3) options = connectors::MboxFilterOptions{{argv[2]}, std::nullopt, ""};
    const connectors::MboxImportResult result = connectors::process_mbox_filtered(argv[1], options);
    std::printf("%d records, %zu bytes\n", result.count, result.text.size());
    return result.count > 0 ? 0 : 1;
}
