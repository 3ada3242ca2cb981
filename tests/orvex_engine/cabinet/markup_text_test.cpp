/*
 * Checks that quotes in names and paths survive the trip into single-quoted markup attributes and
 * back. The escape functions are tried alone first, then through the text and table writers, and
 * last through real files that the loader reads from a temporary directory.
 */
#include "orvex_engine/cabinet/markup_text.h"

#include "orvex_engine/cabinet/media_elements.h"
#include "orvex_engine/data/document_slicer.h"
#include "orvex_engine/data/table_form.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/io/universal_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(EntryAttributes, QuotesInNamesAndPathsCannotEndTheAttribute) {
    EXPECT_EQ(orvex::markup::escape_attribute("Ann's 'Q1'"), "Ann&apos;s &apos;Q1&apos;");
    EXPECT_EQ(orvex::markup::unescape_attribute("Ann&apos;s &apos;Q1&apos;"), "Ann's 'Q1'");
    EXPECT_EQ(orvex::markup::escape_attribute("plain > name"), "plain > name");

    EXPECT_EQ(orvex::text_file_content("Ann's notes", "x"),
              "<SourceFile name='Ann&apos;s notes'>\nx\n</SourceFile>");
    // One header line and one value line make a single row; the blank line before the closing tag
    // adds none.
    const orvex::Table table =
        orvex::TableProcessor::_content_to_df("<SourceTable name='t'>\na\n1\n\n</SourceTable>");
    ASSERT_EQ(table.row_count(), 1u);
    EXPECT_EQ(orvex::table_content("Ann's sheet", table).rfind("<SourceTable name='Ann&apos;s sheet'>\n", 0),
              0u);

    // The loader's keys and paths, written and read back.
    const fs::path dir = fs::temp_directory_path() / "velmora_attribute_escape";
    fs::remove_all(dir);
    fs::create_directories(dir / "o'brien");
    const fs::path text = dir / "o'brien" / "it's.txt";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // loader opens the file.
    std::ofstream(text) << "hello";
    const orvex::ContentMap loaded = orvex::UniversalLoader::parse_file(text.string());
    ASSERT_EQ(loaded.size(), 1u);
    EXPECT_EQ(loaded.front().second, "<SourceFile name='it&apos;s'>\nhello\n</SourceFile>");
    const fs::path picture = dir / "o'brien" / "a.png";
    std::ofstream(picture) << "\x89PNG";
    const orvex::ContentMap media = orvex::UniversalLoader::parse_file(picture.string());
    ASSERT_EQ(media.size(), 1u);
    // A raw quote from the directory name would end the path attribute early. The element search
    // below must undo the escaping to give the real path again.
    EXPECT_EQ(media.front().second.find("o'brien"), std::string::npos) << media.front().second;
    const auto elements = orvex::find_media_elements(media.front().second);
    ASSERT_EQ(elements.size(), 1u);
    EXPECT_EQ(fs::path(elements[0].path), fs::absolute(picture));
    fs::remove_all(dir);
}

}  // namespace
