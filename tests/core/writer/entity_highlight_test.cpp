/*
 * Tests entity highlighting in the writer from file to ranges: reading saved networks or getting a
 * message that explains why there are none, reducing a network to name and type pairs, and finding
 * those names in the text as ranges grouped by tag. Ranges are half-open and count UTF-16 units of
 * the text.
 */
#include "core/writer/entity_highlight.h"

#include "support/fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using core::writer::TextRanges;

// The directory has a fixed name and is not removed afterwards, so files from an earlier run may
// still be there and a test must clear its own.
fs::path scratch(const char* name) {
    const fs::path dir = fs::temp_directory_path() / "velmora_entity_highlight_test";
    fs::create_directories(dir);
    return dir / name;
}

TEST(WriterEntityHighlight, StoreFileStates) {
    struct Case {
        const char* what;
        // Without a value no file is created; a message without a value means the networks were
        // read.
        std::optional<std::string> file;
        std::optional<std::string> message;
        size_t networks;
    };
    const Case cases[] = {
        {"missing", std::nullopt, core::writer::NO_NETWORK_FILE_TEXT, 0},
        {"damaged", std::string("{\"networks\": [ {\"name\": "), core::writer::NETWORKS_UNREADABLE_TEXT, 0},
        {"not an object", std::string("[1, 2]"), core::writer::NETWORKS_UNREADABLE_TEXT, 0},
        {"no networks", std::string("{\"type_colors\": {}}"), core::writer::NO_NETWORKS_TEXT, 0},
        {"empty list", std::string("{\"networks\": []}"), core::writer::NO_NETWORKS_TEXT, 0},
        {"two", std::string(R"({"networks": [{"name": "A"}, {"nodes": []}]})"), std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path path = scratch("entity_networks.json");
        fs::remove(path);
        // The temporary stream is closed at the end of this statement, so the content is on disk
        // before the read below.
        if (c.file) std::ofstream(path, std::ios::binary) << *c.file;
        const auto saved = core::writer::read_saved_networks(path.string());
        EXPECT_EQ(saved.message, c.message);
        EXPECT_EQ(saved.networks.size(), c.networks);
        // Never written: a damaged file stays as it was.
        if (c.file) {
            EXPECT_EQ(support::read_file(path.string()), c.file);
        }
    }
    // Relies on the last case having left its two networks in the file; adding a case after it
    // would break the indexing below.
    const auto saved = core::writer::read_saved_networks(scratch("entity_networks.json").string());
    EXPECT_EQ(core::writer::network_label(saved.networks[0]), "A");
    EXPECT_EQ(core::writer::network_label(saved.networks[1]), "Unnamed");
}

TEST(WriterEntityHighlight, ClassificationOverridesNodeTypes) {
    // The node without an id is skipped, and "Odd" is kept with an empty type. "Treaty" is named
    // only in the classification, so it follows the nodes.
    const auto network = support::parse_json(R"({"nodes": [{"id": "Ada Lovelace", "type": "People"},
        {"id": "Vienna", "type": "People"}, {"id": "Odd"}, {"type": "Places"}],
        "classification": {"Vienna": "Places", "Treaty": "Events"}})");
    ASSERT_TRUE(network);
    const auto types = core::writer::entity_types(*network);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Ada Lovelace", "People"}, {"Vienna", "Places"}, {"Odd", ""}, {"Treaty", "Events"}};
    EXPECT_EQ(types, expected);
    EXPECT_EQ(core::writer::highlighted_text(types.size()), "Highlighted 4 entities.");
}

TEST(WriterEntityHighlight, EveryOccurrenceOfEachNameCaseInsensitive) {
    const std::u16string text = u"Dr. Ada LOVELACE met ada lovelace in St.-Denis; aaa; the Treaty.";
    const std::vector<std::pair<std::string, std::string>> types{
        {"Ada Lovelace", "People"},  // a full name, twice in other cases
        {"St.-Denis", "Places"},     // a full stop and a hyphen
        {"aa", "Objects"},           // inside longer words; an occurrence never overlaps the one before
        {"Ada", "People"},           // overlaps another name: both are found
        {"treaty", "Events"},
        {"Dr", "Custom Kind"},  // not one of the five: counted elsewhere, never tagged
        {"met", ""},            // no type
    };
    // "Dr" and "met" both occur in the text but yield no ranges, since their types have no tag.
    const auto ranges = core::writer::entity_ranges(text, types);
    // Names of one type share a list sorted by position, where the shorter range comes first on a
    // tie: 4 to 7 before 4 to 16. In "aaa" the search resumes at 50 after the match at 48, and the
    // single letter left cannot match.
    const std::vector<std::pair<std::string, TextRanges>> expected{
        {"entity_People", {{4, 7}, {4, 16}, {21, 24}, {21, 33}}},
        {"entity_Places", {{37, 46}}},
        {"entity_Objects", {{48, 50}}},
        {"entity_Events", {{57, 63}}},
    };
    EXPECT_EQ(ranges, expected);
    // A type must match as a whole: "Key Places" contains a known type but gets no tag.
    EXPECT_EQ(core::writer::entity_tag("Key Places"), std::nullopt);
    EXPECT_EQ(core::writer::entity_tag("Organizations"), "entity_Organizations");
}

}  // namespace
