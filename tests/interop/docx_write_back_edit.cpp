// One paragraph of a word-processor document edited and written back the way
// the Live Writer's "⚙️ Overwrite (backup)" writes it: the document imported as
// the cabinet imports it, its body shown as the text area gives it back
// (shown_text), words added at the end of one paragraph, the text mapped back
// onto the document (text_to_write) and overwritten with its structure
// (overwrite_with_backup). For scripts/check-interop.py, which has the office
// suite reopen what was written; not one of the tests.
//
// usage: docx_write_back_edit SOURCE.docx WRITTEN.docx [PARAGRAPH]
// Copies SOURCE to WRITTEN and edits WRITTEN: body paragraph PARAGRAPH (as the
// reader counts them), else the longest body-text paragraph. Prints
//   paragraph<TAB>the paragraph's number
//   added<TAB>the words added at its end
// and exits 0, or prints the failure to stderr and exits 1.
#include "core/writer/live_writer.h"
#include "core/writer/write_back.h"
#include "core/writer/writer_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/text.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
namespace text = support::text;
namespace writer = core::writer;

const char* const ADDED = " and two words";

int fail(const std::string& message) {
    std::fprintf(stderr, "docx_write_back_edit: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4)
        return fail("usage: docx_write_back_edit SOURCE.docx WRITTEN.docx [PARAGRAPH]");
    const std::string source = argv[1], written = argv[2];
    std::error_code ec;
    fs::copy_file(source, written, fs::copy_options::overwrite_existing, ec);
    if (ec) return fail("cannot copy " + source + ": " + ec.message());
    try {
        const orvex::ContentMap map = orvex::UniversalLoader::parse_file(written);
        if (map.size() != 1) return fail(source + " does not read as one document");
        const std::string content = map.front().second + "\n<SourcePath>" + written + "</SourcePath>";
        const std::vector<orvex::DocStructureNode> structure =
            orvex::ContentAnalyzer::get_doc_structure(content);
        const std::string opened = writer::opening_body(content);

        const orvex::DocStructureNode* chosen = nullptr;
        for (const orvex::DocStructureNode& node : structure) {
            if (argc == 4) {
                if (node.id == std::string("p_") + argv[3]) chosen = &node;
            } else if (node.level < 0 && (!chosen || node.text.size() > chosen->text.size())) {
                chosen = &node;
            }
        }
        if (!chosen) return fail("no such paragraph with text in " + source);

        // The text area's text with the words typed at the paragraph's end.
        std::u32string shown = text::to_u32(writer::shown_text(opened));
        if (shown.size() != text::to_u32(opened).size()) return fail("line ends the reader does not give");
        const std::u32string added = text::to_u32(ADDED);
        shown.insert(static_cast<size_t>(chosen->end_offset), added);

        const writer::OverwriteResult result =
            writer::overwrite_with_backup(writer::overwrite_target(content, true),
                                          writer::text_to_write(opened, text::from_u32(shown)), &structure);
        if (!result.saved) return fail(result.status);
        fs::remove(result.backup_path, ec);
        std::printf("paragraph\t%s\nadded\t%s\n", chosen->id.substr(2).c_str(), ADDED);
        return 0;
    } catch (const std::exception& e) {
        return fail(source + ": " + e.what());
    }
}
