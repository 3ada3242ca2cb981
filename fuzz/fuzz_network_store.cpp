// libFuzzer target: the entity-network store's reading of its file, whatever
// the file holds (another program or a cut-short copy may have written it).
//
// Checked: a fresh store reads the file as parse_json reads it, with the
// defaults filled (the defaults alone for a file that holds no object),
// whether its networks were skimmed as texts or parsed; a save of a setting
// then writes exactly dump_json(that map with the setting changed, 2), which
// a fresh store reads back as that map; an unreadable file is moved aside
// whole rather than written over.
#include "core/network/entity_network_store.h"
#include "support/json_io.h"

#include "scratch_folder.h"

#include <stdlib.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using support::json;

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_network_store: %s\n", what);
    __builtin_trap();
}

bool all_finite(const json& value) {
    if (value.is_number_float()) return std::isfinite(value.get<double>());
    if (value.is_structured())
        for (const auto& item : value)
            if (!all_finite(item)) return false;
    return true;
}

void fill_defaults(json& data) {
    if (!data.contains("networks")) data["networks"] = json::array();
    if (!data.contains("exclude_entities")) data["exclude_entities"] = json::array();
    if (!data.contains("rag_source_key")) data["rag_source_key"] = "";
    if (!data.contains("type_colors")) data["type_colors"] = json::object();
}

const fs::path& folder() {
    return fuzz::scratch_folder("fuzz_network_store");
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::optional<json> parsed = support::parse_json(input);
    if (parsed && !all_finite(*parsed)) return 0;  // infinities do not survive a write as JSON

    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder(), ec)) fs::remove_all(entry.path(), ec);
    const fs::path file = folder() / core::ENTITY_NETWORKS_FILE;
    {
        std::ofstream out(file, std::ios::binary);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }

    const bool readable = parsed && parsed->is_object();
    json expected = readable ? *parsed : json::object();
    fill_defaults(expected);

    {
        // The settings readers first, which leave the networks as texts.
        core::EntityNetworkStore store(file.string());
        (void)store._load_exclude_list();
        (void)store._load_type_colors();
        (void)store._load_custom_calendar();
        (void)store.get_entity_model();
        if (store._load_rag_source_key() != (expected["rag_source_key"].is_string()
                                                 ? expected["rag_source_key"].get<std::string>()
                                                 : std::string()))
            fail("the source key differs from the file's");
        if (store._load_entity_networks_data() != expected) fail("the skimmed read differs from the parse");
    }
    {
        core::EntityNetworkStore store(file.string());
        if (store._load_entity_networks_data() != expected) fail("the read differs from the parse");
    }

    core::EntityNetworkStore store(file.string());
    (void)store._load_rag_source_key();
    std::string error;
    if (!store._save_rag_source_key("fuzz key", &error)) {
        if (error.empty()) fail("a failed save without a reason");
        return 0;
    }
    expected["rag_source_key"] = "fuzz key";
    if (read_all(file) != support::dump_json(expected, 2))
        fail("the saved file is not the map as dump_json writes it");
    auto written = support::parse_json(support::dump_json(expected, 2));
    if (!written) fail("dump_json wrote what does not parse");
    {
        core::EntityNetworkStore fresh(file.string());
        if (fresh._load_entity_networks_data() != *written) fail("the saved file reads as another map");
    }
    if (!readable) {
        bool kept = false;
        for (const auto& entry : fs::directory_iterator(folder(), ec))
            if (entry.path().filename().string().starts_with(std::string(core::ENTITY_NETWORKS_FILE) +
                                                             ".corrupt-"))
                kept = kept || read_all(entry.path()) == input;
        if (!kept) fail("the unreadable file was not moved aside whole");
    }
    return 0;
}
