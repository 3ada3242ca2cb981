/*
 * Builds small zip archives in memory and checks what the package reader makes of them: listing,
 * reading, size limits, failed opens and the path rules that lead from one part to another.
 * Archives held as bytes go through the open helper, except where opening has to fail. The
 * relationship tests need no archive, since they call free functions that turn strings into part
 * names.
 */
#include "orvex_engine/io/ooxml_package.h"

#include "fakes/test_files.h"
#include "fakes/zip_builder.h"

#include <gtest/gtest.h>

using orvex::io::OoxmlPackage;
using testkit::TempDir;
using testkit::ZipBuilder;
using Status = OoxmlPackage::PartStatus;

namespace {

// EXPECT is used because a fatal ASSERT cannot stand in a function that returns a value. A failed
// open is reported here, and a caller that has to stop must test the pointer itself.
std::unique_ptr<OoxmlPackage> open(const std::string& bytes, OoxmlPackage::Limits limits = {},
                                   OoxmlPackage::Lookup lookup = OoxmlPackage::Lookup::Exact) {
    OoxmlPackage::OpenError error;
    auto package = OoxmlPackage::open_bytes(bytes, limits, lookup, &error);
    EXPECT_TRUE(package) << error.detail;
    return package;
}

TEST(OoxmlPackage, ListsAndReadsParts) {
    const std::string bytes =
        ZipBuilder().add("[Content_Types].xml", "<Types/>").add("word/document.xml", "doc").build();
    auto package = open(bytes);
    ASSERT_TRUE(package);
    EXPECT_EQ(package->entry_count(), 2u);
    EXPECT_EQ(package->entry_names(), (std::vector<std::string>{"[Content_Types].xml", "word/document.xml"}));
    // The old text shows that read replaces the string instead of appending, and the missing part
    // further down must empty it again.
    std::string out = "stale";
    EXPECT_TRUE(package->read("word/document.xml", out).ok());
    EXPECT_EQ(out, "doc");
    EXPECT_EQ(package->read("word/styles.xml", out).status, Status::Missing);
    EXPECT_EQ(out, "");
}

TEST(OoxmlPackage, CaseBlindLookupOnlyWhenAsked) {
    const std::string bytes = ZipBuilder().add("XL/Workbook.XML", "wb").build();
    std::string out;
    EXPECT_FALSE(open(bytes)->has("xl/workbook.xml"));
    auto blind = open(bytes, {}, OoxmlPackage::Lookup::CaseFallback);
    EXPECT_TRUE(blind->has("xl/workbook.xml"));
    EXPECT_TRUE(blind->read("xl/workbook.xml", out).ok());
    EXPECT_EQ(out, "wb");
}

TEST(OoxmlPackage, LimitsRefuseWhatIsClaimedAndWhatComesOut) {
    const std::string data(1000, 'x');
    // Limits are bytes for one part, then for all parts together. In the first case "b" holds 5
    // bytes but claims 5000, over 1000; in the second it claims 10 and yields 1001. Two parts of
    // 1000 break a total of 1500 but fit 2000, so a size equal to its limit is allowed.
    const struct {
        const char* what;
        std::string bytes;
        OoxmlPackage::Limits limits;
        Status second_read;
    } cases[] = {
        {"claimed size",
         ZipBuilder().add("a", "small").add("b", "small", 5000).build(),
         {1000, 1u << 20},
         Status::PartTooLarge},
        {"actual size past a lying claim",
         ZipBuilder().add("a", "small").add("b", data + "y", 10).build(),
         {1000, 1u << 20},
         Status::PartTooLarge},
        {"decompressed size",
         ZipBuilder().add("a", "small").add("b", data + "y").build(),
         {1000, 1u << 20},
         Status::PartTooLarge},
        {"all parts together",
         ZipBuilder().add("a", data).add("b", data).build(),
         {1000, 1500},
         Status::TotalTooLarge},
        {"within every limit", ZipBuilder().add("a", data).add("b", data).build(), {1000, 2000}, Status::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto package = open(c.bytes, c.limits);
        ASSERT_TRUE(package);
        std::string out;
        // Reading "a" first counts towards the total: 1000 of 1500 bytes are spent before "b"
        // needs another 1000.
        EXPECT_TRUE(package->read("a", out).ok());
        const OoxmlPackage::PartResult result = package->read("b", out);
        EXPECT_EQ(result.status, c.second_read) << result.detail;
        if (!result.ok()) {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(OoxmlPackage, OpenFailuresSayWhichStep) {
    OoxmlPackage::OpenError error;
    EXPECT_FALSE(OoxmlPackage::open_bytes("not a zip archive", {}, OoxmlPackage::Lookup::Exact, &error));
    EXPECT_EQ(error.step, OoxmlPackage::OpenError::Step::Archive);
    EXPECT_FALSE(error.detail.empty());

    TempDir dir("ooxml_package_test_");
    // Cleared so that the detail checked below can come only from the missing file.
    error = {};
    EXPECT_FALSE(OoxmlPackage::open_file((dir.path() / "missing.docx").string(), {},
                                         OoxmlPackage::Lookup::Exact, &error));
    EXPECT_FALSE(error.detail.empty());

    const std::string path = dir.write("ok.docx", ZipBuilder().add("a", "1").build());
    auto package = OoxmlPackage::open_file(path, {}, OoxmlPackage::Lookup::Exact, &error);
    ASSERT_TRUE(package);
    std::string out;
    EXPECT_TRUE(package->read("a", out).ok());
    EXPECT_EQ(out, "1");
}

TEST(OoxmlRelationships, TargetsResolveToPartNames) {
    // A target starts from its source's folder, or from the root if it begins with a separator.
    // From a/b/, "./../../d//e.xml" climbs out of b and a, skips the empty segment and gives
    // d/e.xml; climbing above the root is ignored.
    const struct {
        const char* source;
        const char* target;
        const char* part;
    } cases[] = {
        {"", "xl/workbook.xml", "xl/workbook.xml"},
        {"xl/workbook.xml", "worksheets/sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"xl/workbook.xml", "/xl/worksheets/s.xml", "xl/worksheets/s.xml"},
        {"content/main.xml", "../shared/look.xml", "shared/look.xml"},
        {"a/b/c.xml", "./../../d//e.xml", "d/e.xml"},
        {"a.xml", "../../up.xml", "up.xml"},
        // Backslashes are separators, wherever they stand.
        {"xl/workbook.xml", "worksheets\\sheet1.xml", "xl/worksheets/sheet1.xml"},
        {"content/main.xml", "..\\shared\\look.xml", "shared/look.xml"},
        {"", "\\word\\document.xml", "word/document.xml"},
        {"xl/workbook.xml", "..\\xl/.\\media\\..\\styles.xml", "xl/styles.xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " -> " + c.target);
        EXPECT_EQ(orvex::io::resolve_target(c.source, c.target), c.part);
    }
}

TEST(OoxmlRelationships, RelationshipsPartBesideItsSource) {
    // An empty source stands for the package itself. The folder keeps its closing slash, so a name
    // can be appended directly.
    EXPECT_EQ(orvex::io::relationships_part(""), "_rels/.rels");
    EXPECT_EQ(orvex::io::relationships_part("doc.xml"), "_rels/doc.xml.rels");
    EXPECT_EQ(orvex::io::relationships_part("xl/workbook.xml"), "xl/_rels/workbook.xml.rels");
    EXPECT_EQ(orvex::io::part_folder("book/sub/main.xml"), "book/sub/");
    EXPECT_EQ(orvex::io::part_folder("main.xml"), "");
}

}  // namespace
