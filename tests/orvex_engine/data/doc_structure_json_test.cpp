// The paragraph nodes of a word-processor entry: written without a JSON tree,
// and read back directly when the text is in the loader's own layout. Either
// way the nodes are those the JSON parser gives.
#include "orvex_engine/data/content_analyzer.h"
#include "support/json_io.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using orvex::ContentAnalyzer;
using orvex::DocStructureNode;

namespace {

// What the JSON parser makes of the DocStructure text.
std::vector<DocStructureNode> parsed(const std::string& json) {
    // Stays empty when the text does not parse or is no array, so such input is expected to read
    // as no nodes and not as a failure.
    std::vector<DocStructureNode> nodes;
    const auto value = support::parse_json(json);
    if (!value || !value->is_array()) return nodes;
    // Items the converter gives nothing for are left out; the rest keep their order.
    for (const auto& item : *value)
        if (auto node = orvex::doc_structure_node_from_json(item)) nodes.push_back(std::move(*node));
    return nodes;
}

// The empty Structure list stands before the DocStructure text on purpose: a reader that took the
// wrong tag would return no nodes and fail the comparison.
std::string entry(const std::string& json) {
    return "<SourceDoc name='d'>\n<Structure>[]</Structure>\n<DocStructure>" + json +
           "</DocStructure>\n<Body>\nx\n</Body>\n</SourceDoc>\n<SourcePath>/tmp/d.docx</SourcePath>";
}

// Flattens the six fields of each node to one line, such as "p_2|Normal|-1|Body text|6|15", so
// that one EXPECT_EQ covers the whole list, its order included, and a failure prints readably.
std::string text_of(const std::vector<DocStructureNode>& nodes) {
    std::string out;
    for (const auto& n : nodes)
        out += n.id + "|" + n.style_name + "|" + std::to_string(n.level) + "|" + n.text + "|" +
               std::to_string(n.start_offset) + "|" + std::to_string(n.end_offset) + "\n";
    return out;
}

}  // namespace

TEST(DocStructureJson, WrittenAsTheJsonTreeAndReadBackAsTheParserReadsIt) {
    // The values sit at the edges of the layout: no nodes, negative levels and offsets, offsets
    // beyond 32 bits, control characters, a character outside the 16-bit range that JSON escapes
    // as a surrogate pair, and text with quotes and brackets that could be taken for the end of a
    // record.
    const std::vector<std::vector<DocStructureNode>> cases = {
        {},
        {{"p_0", "Title", 0, "Title", 0, 5}, {"p_2", "Normal", -1, "Body text", 6, 15}},
        {{"p_7", "Heading 1", 1, "Quotes \" and \\ back\\slash / and \t tab", 0, 33}},
        {{"p_1", "Caf\xC3\xA9 style", -1, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \x01 control", 12, 40}},
        {{"p_123456", "", 4, "", 1234567890123LL, 1234567890124LL}},
        {{"p_3", "A \x7F delete", -7, "a \x7F in the text", -1, 0},
         {"p_4", "Normal", -1, "plain ~ printable } ] \" text", 0, 1},
         {"p_5", "Normal", 0, "\n\r\b\f line ends", 2, 3}},
    };
    for (const auto& nodes : cases) {
        const std::string json = orvex::doc_structure_json(nodes);
        // Compares the bytes, so a different blank, key order or escape fails even where the JSON
        // would mean the same.
        EXPECT_EQ(json, support::dump_json(orvex::to_json(nodes)));
        const auto read = ContentAnalyzer::get_doc_structure(entry(json));
        // Comparing with the input catches a loss in writing or reading; comparing with the parser
        // below catches the two readers drifting apart.
        EXPECT_EQ(text_of(read), text_of(nodes)) << json;
        EXPECT_EQ(text_of(read), text_of(parsed(json))) << json;
    }
}

TEST(DocStructureJson, TextsInAnyOtherLayoutGoThroughTheParser) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"indented",
         "[\n  {\n    \"id\": \"p_0\",\n    \"style_name\": \"Title\",\n    \"level\": 0,\n    \"text\": "
         "\"T\",\n"
         "    \"start_offset\": 0,\n    \"end_offset\": 1\n  }\n]"},
        {"keys in another order",
         R"([{"text": "T", "id": "p_0", "style_name": "Title", "level": 0, "start_offset": 0, "end_offset": 1}])"},
        {"a missing key and an extra one", R"([{"id": "p_0", "level": 1, "text": "T", "extra": [1, 2]}])"},
        {"a real level and a number for a text",
         R"([{"id": "p_0", "style_name": "Title", "level": 1.0, "text": 5, "start_offset": 0, "end_offset": 1}])"},
        {"a null and an item that is no object",
         R"([{"id": null, "style_name": "S", "level": 2, "text": "T", "start_offset": 0, "end_offset": 1}, 7])"},
        {"raw UTF-8 and a lower-case escape",
         "[{\"id\": \"p_0\", \"style_name\": \"S\", \"level\": -1, \"text\": \"caf\xC3\xA9 \\u00e9\", "
         "\"start_offset\": 0, \"end_offset\": 6}]"},
        {"a lone surrogate",
         R"([{"id": "p_0", "style_name": "S", "level": -1, "text": "\ud800", "start_offset": 0, "end_offset": 1}])"},
        {"escapes the loader does not write",
         R"([{"id": "p_0", "style_name": "S\/x", "level": -1, "text": "\u00E9\uD83D\uDE00\u0000", "start_offset": 0, "end_offset": 1}])"},
        {"a leading zero",
         R"([{"id": "p_0", "style_name": "S", "level": 01, "text": "T", "start_offset": 0, "end_offset": 1}])"},
        {"a raw tab",
         "[{\"id\": \"p_0\", \"style_name\": \"S\", \"level\": -1, \"text\": \"a\tb\", \"start_offset\": 0, "
         "\"end_offset\": 1}]"},
        {"not an array", R"({"id": "p_0"})"},
        {"broken", R"([{"id": "p_0", "style_name": "S", "level": -1, "text": "T", "start_offset": 0, )"},
    };
    for (const auto& [what, json] : cases) {
        SCOPED_TRACE(what);
        // The parser is the reference and no result is spelled out. For the object in place of an
        // array, parsed() gives an empty list, so the reader must not make a node of that object
        // either.
        EXPECT_EQ(text_of(ContentAnalyzer::get_doc_structure(entry(json))), text_of(parsed(json)));
    }
}
