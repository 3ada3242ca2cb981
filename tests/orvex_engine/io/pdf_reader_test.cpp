/*
 * Checks the PDF reader on three kinds of input: real files from a corpus folder, small PDFs
 * generated here, and damaged or recorded inputs. Generated files come from a builder that numbers
 * objects as they are added and computes the cross-reference table last; outline helpers add
 * linked items to it before the build. Results are compared as page texts and as plain outline
 * entries with page numbers counted from zero. The thread tests read the same bytes under several
 * thread counts, passed through an environment variable, and require the outcome of a single
 * thread, errors included.
 */
#include "orvex_engine/io/pdf_reader.h"

#include "fakes/test_files.h"
#include "support/log.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using orvex::io::PdfDocument;
using orvex::io::PdfOutlineEntry;
using orvex::io::read_pdf;
using orvex::io::read_pdf_bytes;
using testkit::read_text;
using testkit::TempDir;

namespace {

std::string corpus_pdf(const std::string& name) {
    return std::string(VELMORA_CORPUS_DIR) + "/pdf/" + name;
}

// Holds the outline fields under test in a form that can be compared and written as a literal. The
// page counts from zero and is absent when an entry leads to no page of the document.
struct Entry {
    int level;
    std::string text;
    std::optional<int> page;
    bool operator==(const Entry&) const = default;
};

// GoogleTest finds this by argument type and prints entries readably when a comparison fails; an
// absent page shows as null.
std::ostream& operator<<(std::ostream& os, const Entry& e) {
    return os << "(" << e.level << ", \"" << e.text << "\", " << (e.page ? std::to_string(*e.page) : "null")
              << ")";
}

std::vector<Entry> entries(const PdfDocument& doc) {
    std::vector<Entry> out;
    for (const PdfOutlineEntry& e : doc.outline) out.push_back({e.level, e.text, e.page});
    return out;
}

// Returns the document even when reading failed, since EXPECT does not stop the test. Callers
// therefore check sizes with ASSERT before they index pages or entries.
PdfDocument load_ok(const std::string& path) {
    PdfDocument doc;
    std::string error;
    EXPECT_TRUE(read_pdf(path, doc, &error)) << path << ": " << error;
    return doc;
}

// Writes a small, valid PDF with real cross-reference offsets: the outline
// shapes that matter are easier to state here than to find in the wild.
class PdfBuilder {
  public:
    // Object numbers: 1 catalog, 2 page tree, 3 font, then the pages.
    explicit PdfBuilder(int n_pages) : n_pages(n_pages) {
        // Reserves the slots for catalog, page tree and font, so the first page becomes object 4,
        // as page_obj assumes.
        objects.resize(3);
        // Pages are reserved in one run before their content streams, which keeps their numbers
        // consecutive. With two pages, the pages are objects 4 and 5 and the streams 6 and 7.
        for (int i = 0; i < n_pages; ++i) add("");
        for (int i = 0; i < n_pages; ++i) {
            // Each page shows its number counted from one, so tests can tell from the text which
            // page they got: index 0 reads "Page 1".
            const std::string content = "BT /F1 12 Tf 72 720 Td (Page " + std::to_string(i + 1) + ") Tj ET";
            // The length covers the content alone, not the line break before endstream.
            const int stream = add("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" +
                                   content + "\nendstream");
            objects[page_obj(i) - 1] =
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << "
                "/F1 3 0 R >> >> /Contents " +
                std::to_string(stream) + " 0 R >>";
        }
        std::string kids;
        for (int i = 0; i < n_pages; ++i) kids += page_ref(i) + " ";
        objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n_pages) + " >>";
        objects[2] = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
    }

    int page_obj(int i) const { return 4 + i; }
    std::string page_ref(int i) const { return std::to_string(page_obj(i)) + " 0 R"; }

    // Returns the new object's number, which is its index plus one. An empty body reserves a
    // number that other objects can refer to before set fills it in.
    int add(std::string body) {
        objects.push_back(std::move(body));
        return static_cast<int>(objects.size());
    }
    // Replaces the whole body; the number must belong to an object that already exists.
    void set(int num, std::string body) { objects[num - 1] = std::move(body); }

    // Writes the catalog anew on each call, so object 1 cannot be changed through set; additions
    // to it go in through catalog_extra.
    std::string build(const std::string& catalog_extra = "") {
        objects[0] = "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>";
        std::string out = "%PDF-1.4\n";
        std::vector<size_t> offsets;
        for (size_t i = 0; i < objects.size(); ++i) {
            // The offset has to be taken before the object is appended, because the table must
            // point at the first byte of "N 0 obj".
            offsets.push_back(out.size());
            out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
        }
        const size_t xref = out.size();
        // The table has one entry more than there are objects: entry 0 is the head of the free
        // list, with generation 65535.
        out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
        for (size_t off : offsets) {
            char line[32];
            // An entry must be exactly 20 bytes long, since readers find entries by
            // multiplication: ten digits, a space, five digits, a space, the letter n, a space and
            // the line break.
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
            out += line;
        }
        // Size is the highest object number plus one, and startxref gives the byte position of the
        // word xref.
        out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
        return out;
    }

    int n_pages;

  private:
    // Bodies without their "obj" and "endobj" lines; index i holds object i + 1.
    std::vector<std::string> objects;
};

// One outline item as a test writes it down. Title and target are pasted into the object
// unchanged, so they must already be valid PDF syntax.
struct OutlineNode {
    std::string title;   // PDF string syntax, e.g. "(Intro)"
    std::string target;  // "/Dest ..." or "/A << ... >>", may be empty
    std::vector<OutlineNode> kids;
};

// Adds the items of one level and returns {first, last} object numbers.
std::pair<int, int> add_items(PdfBuilder& b, const std::vector<OutlineNode>& nodes, int parent) {
    // Numbers for the whole level are reserved first, because each item names the sibling after
    // it. With three items numbered 9, 10 and 11, the middle one gets /Prev 9 and /Next 11.
    std::vector<int> nums;
    for (size_t i = 0; i < nodes.size(); ++i) nums.push_back(b.add(""));
    for (size_t i = 0; i < nodes.size(); ++i) {
        std::string body =
            "<< /Title " + nodes[i].title + " /Parent " + std::to_string(parent) + " 0 R " + nodes[i].target;
        if (i > 0) body += " /Prev " + std::to_string(nums[i - 1]) + " 0 R";
        if (i + 1 < nodes.size()) body += " /Next " + std::to_string(nums[i + 1]) + " 0 R";
        // Children are added under this item's number, and the pair that comes back supplies its
        // first and last links. An item without children gets no such links, which also keeps the
        // recursion from being called with an empty list.
        if (!nodes[i].kids.empty()) {
            const auto [first, last] = add_items(b, nodes[i].kids, nums[i]);
            body += " /First " + std::to_string(first) + " 0 R /Last " + std::to_string(last) +
                    " 0 R /Count " + std::to_string(nodes[i].kids.size());
        }
        b.set(nums[i], body + " >>");
    }
    // The list must not be empty, since front and back of an empty vector are undefined.
    return {nums.front(), nums.back()};
}

// Reserves the outline root before the items because they name it as parent, then fills it in once
// the first and last item are known. The builder is changed for good: a second call would add a
// second outline. Named destinations go in through catalog_extra.
std::string pdf_with_outline(PdfBuilder& b, const std::vector<OutlineNode>& outline,
                             const std::string& catalog_extra = "") {
    const int root = b.add("");
    const auto [first, last] = add_items(b, outline, root);
    b.set(root, "<< /Type /Outlines /First " + std::to_string(first) + " 0 R /Last " + std::to_string(last) +
                    " 0 R /Count " + std::to_string(outline.size()) + " >>");
    return b.build("/Outlines " + std::to_string(root) + " 0 R " + catalog_extra);
}

}  // namespace

TEST(PdfReaderCorpus, FlatOutlineGivesDestinationPages) {
    const PdfDocument doc = load_ok(corpus_pdf("pdflatex-outline.pdf"));
    ASSERT_EQ(doc.pages.size(), 4u);
    // hyperref writes named destinations, so this goes through the name lookup.
    const std::vector<Entry> expected = {{0, "Foo", 1}, {0, "Bar", 1}, {0, "Baz", 1},
                                         {0, "Foo", 1}, {0, "Bar", 2}, {0, "Baz", 2},
                                         {0, "Foo", 2}, {0, "Bar", 3}, {0, "Baz", 3}};
    // Pages count from zero, so a heading printed on page 2 is expected as 1.
    EXPECT_EQ(entries(doc), expected);
}

TEST(PdfReaderCorpus, NestedOutlineIsWalkedDepthFirst) {
    const PdfDocument doc = load_ok(corpus_pdf("mistitled_outlines_example.pdf"));
    const std::vector<Entry> got = entries(doc);
    ASSERT_EQ(got.size(), 27u);
    // A parent comes before its children, and the level rises by one with each step down. Page
    // numbers need not rise along the way: "Tenth" goes back to page 1 after "Ninth" on page 3.
    const std::vector<Entry> head = {{0, "First", 1}, {1, "Second", 1}, {1, "Third", 1},   {1, "Fourth", 1},
                                     {2, "Fifth", 2}, {2, "Sixth", 2},  {1, "Seventh", 2}, {2, "Eighth", 3},
                                     {2, "Ninth", 3}, {0, "Tenth", 1}};
    EXPECT_EQ(std::vector<Entry>(got.begin(), got.begin() + head.size()), head);
    EXPECT_EQ(got.back(), (Entry{1, "Twenty-seventh", 3}));
}

TEST(PdfReaderCorpus, PagesTextInOrder) {
    const PdfDocument doc = load_ok(corpus_pdf("pdflatex-4-pages.pdf"));
    ASSERT_EQ(doc.pages.size(), 4u);
    EXPECT_TRUE(doc.outline.empty());
    // A reverse search limited to position 0 matches only at the start, so this asks whether the
    // page begins with the sentence.
    EXPECT_EQ(doc.pages[0].rfind("Hello, here is some text without a meaning.", 0), 0u) << doc.pages[0];
    for (const std::string& page : doc.pages) {
        EXPECT_GT(page.size(), 200u);
        EXPECT_TRUE(support::text::is_valid_utf8(page));
    }
    EXPECT_NE(doc.pages[1], doc.pages[0]);
}

TEST(PdfReaderCorpus, ArabicTextIsValidUtf8) {
    const PdfDocument doc = load_ok(corpus_pdf("habibi.pdf"));
    ASSERT_EQ(doc.pages.size(), 1u);
    const std::string& text = doc.pages[0];
    EXPECT_TRUE(support::text::is_valid_utf8(text));
    EXPECT_NE(text.find("habibi"), std::string::npos);
    // Looks for single letters, which leaves open the order in which right-to-left text comes out.
    EXPECT_NE(text.find("\u062D"), std::string::npos) << text;  // HAH
    EXPECT_NE(text.find("\u0628"), std::string::npos) << text;  // BEH
}

TEST(PdfReaderCorpus, LargeDocumentWithDeepOutline) {
    const PdfDocument doc = load_ok(corpus_pdf("GeoTopo-komprimiert.pdf"));
    ASSERT_EQ(doc.pages.size(), 117u);
    const std::vector<Entry> got = entries(doc);
    ASSERT_EQ(got.size(), 35u);
    EXPECT_EQ(got.front(), (Entry{0, "1 Topologische Grundbegriffe", 5}));
    EXPECT_NE(std::find(got.begin(), got.end(), Entry{2, "4.2.1 Flächeninhalt", 77}), got.end());
    EXPECT_EQ(got.back(), (Entry{0, "Stichwortverzeichnis", 113}));
    for (const Entry& e : got) {
        // Must be fatal, because the next line dereferences the page. The largest valid index in
        // 117 pages is 116.
        ASSERT_TRUE(e.page.has_value()) << e;
        EXPECT_LT(*e.page, 117);
    }
    EXPECT_NE(doc.pages[0].find("Geometrie und Topologie"), std::string::npos);
}

// Splits at whitespace of any kind and length, so line breaks and the width of gaps do not count
// in a comparison, only where words begin and end.
std::vector<std::string> words_of(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// Table cells, a contents line's title and page number, text placed beside the
// line: words apart on the page are apart in the text, as pdftotext gives them
// (the expected words are pdftotext's); the spacing inside a formula does not tear it.
TEST(PdfReaderWords, WordsApartOnThePageAreApartInTheText) {
    // One page of a corpus file with the words it must yield. The page counts from zero, and the
    // words are split again before comparing, so how the literals below are broken over lines has
    // no effect.
    struct Case {
        const char* file;
        size_t page;
        const char* words;  // pdftotext's words, in its order
        bool whole_page;    // else a run of the page's words
    };
    const Case cases[] = {
        // LibreOffice Writer 7.4: a contents list with page numbers and a table.
        {"libreoffice-table-contents.pdf", 0,
         "1 Introduction 2 Line styles 3 Font metrics 2 2 3 1 Introduction The table lists each plotting "
         "style "
         "with its code. Style Code Linespoints 77 FONT_ASCENT 12 Impulses 5 2 Line styles Lines join the "
         "points in the order given. Type INT32 INT32 CARD16",
         true},
        {"libreoffice-table-contents.pdf", 1, "3 Font metrics The ascent is measured from the baseline.",
         true},
        // pdfTeX: a record layout table, contents lines, a table of figures.
        {"shared-mime-info-spec.pdf", 11,
         "GlobList: 4 CARD32 12*N_GLOBS N_GLOBS GlobEntry GlobEntry: 4 CARD32 4 CARD32 4 CARD32 GLOB_OFFSET "
         "MIME_TYPE_OFFSET",
         false},
        {"pdflatex-outline.pdf", 0, "Contents 1 Foo 2 2 Bar 2 3 Baz 2 4 Foo 2 5 Bar 3", false},
        {"multicolumn.pdf", 2,
         "Area (km2 ) Capital Official Language 83,879 30,689 78,866 42,951 338,424 Vienna Brussels Prague "
         "Copenhagen Helsinki German Dutch, French, German",
         false},
        {"GeoTopo-komprimiert.pdf", 3,
         "Lösungen der Übungsaufgaben 99 Bildquellen 105 Abkürzungsverzeichnis 106", false},
        {"GeoTopo-komprimiert.pdf", 7, "• S⊆T • ∅, { 0, 1 } und { 0, 2 } ∈ S", false},
        {"GeoTopo-komprimiert.pdf", 9, "(i) Definitheit: d(x, y) = 0 ⇔ x = y ∀x, y ∈ X", false},
        // Google Docs: a table.
        {"google-doc-document.pdf", 0, "Indonesia Continent Asia Capital Jakarta Currency Rupia Population",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " page " + std::to_string(c.page));
        const PdfDocument doc = load_ok(corpus_pdf(c.file));
        ASSERT_LT(c.page, doc.pages.size());
        const std::vector<std::string> got = words_of(doc.pages[c.page]);
        const std::vector<std::string> expected = words_of(c.words);
        // A whole page must match word for word. Otherwise the expected words must occur as one
        // unbroken run, so a word torn in two, two words joined or a changed order within the run
        // fails the test.
        if (c.whole_page) {
            EXPECT_EQ(got, expected);
        } else {
            EXPECT_NE(std::search(got.begin(), got.end(), expected.begin(), expected.end()), got.end())
                << doc.pages[c.page];
        }
    }
}

// The rule on character boxes of 10 points height, beside the real files above.
TEST(PdfReaderWords, GapsBetweenCharacterBoxes) {
    using orvex::io::detail::CharBox;
    using orvex::io::detail::separate_words;
    // The first character's box in most cases: it spans 0 to 5 across and is 10 high, so a box
    // starting at 17 leaves a gap of 12.
    const CharBox a{0, 0, 5, 10};
    struct Case {
        const char* name;
        std::string text;
        std::vector<CharBox> boxes;
        std::string expected;
    };
    // A gap of 3 beside boxes 10 high keeps "x=" together, while a gap of 12 gives "1 I"; the
    // limit between them is left open. An existing blank is not doubled, although 10 points follow
    // it. Boxes belong to characters, not bytes: the three characters of several bytes take 7
    // bytes and three boxes. A box without height splits nothing even at a gap of 15, and when the
    // counts of boxes and characters differ the text comes back unchanged.
    const Case cases[] = {
        {"touching", "ab", {a, {5, 0, 10, 10}}, "ab"},
        {"spacing inside a formula", "x=", {a, {8, 0, 13, 10}}, "x="},
        {"a column further on", "1I", {a, {17, 0, 22, 10}}, "1 I"},
        {"a blank already there", "1 I", {a, {5, 0, 7, 10}, {17, 0, 22, 10}}, "1 I"},
        {"the next line beside it", "4V", {a, {20, -30, 25, -20}}, "4 V"},
        {"the next line back at the left margin", "e1", {{50, 0, 55, 10}, {0, 20, 5, 30}}, "e 1"},
        {"one above the other", "ab", {a, {1, 11, 4, 18}}, "ab"},
        {"a subscript", "U2", {a, {5, 4, 8, 12}}, "U2"},
        {"characters of several bytes",
         "\u00e4\u00df\u20ac",
         {a, {20, 0, 25, 10}, {25, 0, 30, 10}},
         "\u00e4 \u00df\u20ac"},
        {"a box without height", "ab", {a, {20, 5, 25, 5}}, "ab"},
        {"fewer boxes than characters", "1I", {a}, "1I"},
        {"more boxes than characters", "1", {a, {17, 0, 22, 10}}, "1"},
    };
    for (const Case& c : cases) EXPECT_EQ(separate_words(c.text, c.boxes), c.expected) << c.name;
}

TEST(PdfReaderCorpus, BytesAndFileGiveTheSameDocument) {
    const std::string path = corpus_pdf("mistitled_outlines_example.pdf");
    const PdfDocument from_file = load_ok(path);
    PdfDocument from_bytes;
    std::string error;
    ASSERT_TRUE(read_pdf_bytes(read_text(path), from_bytes, &error)) << error;
    EXPECT_EQ(from_bytes.pages, from_file.pages);
    EXPECT_EQ(entries(from_bytes), entries(from_file));
}

TEST(PdfReaderCorpus, ConcurrentReadsOfDifferentFiles) {
    const std::vector<std::string> names = {"pdflatex-outline.pdf", "mistitled_outlines_example.pdf",
                                            "habibi.pdf", "multicolumn.pdf", "google-doc-document.pdf"};
    std::vector<PdfDocument> reference;
    // The reference is read one file at a time before any thread starts, so a difference later on
    // points to the concurrent reads.
    for (const std::string& n : names) reference.push_back(load_ok(corpus_pdf(n)));
    // One slot per thread, so no two threads write the same element. A vector of bool would not
    // do, since its elements can share a byte.
    std::vector<int> mismatches(names.size(), 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < names.size(); ++t) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs; the rest is shared by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                PdfDocument doc;
                std::string error;
                if (!read_pdf(corpus_pdf(names[t]), doc, &error) || doc.pages != reference[t].pages ||
                    entries(doc) != entries(reference[t]))
                    ++mismatches[t];
            }
        });
    }
    // The counters may be read only after every thread has been joined.
    for (std::thread& th : threads) th.join();
    for (size_t t = 0; t < names.size(); ++t) EXPECT_EQ(mismatches[t], 0) << names[t];
}

// Sets the page-thread count for one scope; tests of a program run one at a time.
class ThreadCount {
  public:
    // Overwrites a value that is already set. Changing the environment while another thread reads
    // it is a data race, so the object must be created when no other reads are running.
    explicit ThreadCount(int n) { ::setenv(orvex::io::PDF_THREADS_ENV, std::to_string(n).c_str(), 1); }
    // Removes the variable instead of restoring an earlier value, so scopes must not be nested:
    // after the inner one ends, the outer count would be gone too.
    ~ThreadCount() { ::unsetenv(orvex::io::PDF_THREADS_ENV); }
};

// Keeps the outcome together with the document, so that refused inputs can be compared as well as
// successful ones.
struct Reading {
    bool ok = false;
    std::string error;
    PdfDocument doc;
};

Reading read_with_threads(const std::string& data, int threads) {
    // Has to stay alive until the read has returned, hence a named object and not a temporary.
    ThreadCount count(threads);
    Reading r;
    r.ok = read_pdf_bytes(data, r.doc, &r.error);
    return r;
}

void expect_same_reading(const std::string& data, const std::string& what) {
    const Reading one = read_with_threads(data, 1);
    // The high counts also cover documents with fewer pages than threads, such as a file of one
    // page on 64 threads.
    for (int threads : {2, 3, 8, 64}) {
        const Reading many = read_with_threads(data, threads);
        EXPECT_EQ(many.ok, one.ok) << what << " on " << threads << " threads";
        EXPECT_EQ(many.error, one.error) << what << " on " << threads << " threads";
        // Compared inside EXPECT_TRUE, which keeps the full text of all pages out of the failure
        // message.
        EXPECT_TRUE(many.doc.pages == one.doc.pages) << what << " on " << threads << " threads";
        EXPECT_EQ(entries(many.doc), entries(one.doc)) << what << " on " << threads << " threads";
    }
}

TEST(PdfReaderThreads, EveryCorpusFileReadsTheSameOnManyThreads) {
    size_t files = 0;
    for (const auto& item : fs::directory_iterator(std::string(VELMORA_CORPUS_DIR) + "/pdf")) {
        // Files that cannot be read stay in: the password-protected one must fail with the same
        // message on any number of threads.
        if (item.path().extension() != ".pdf") continue;
        ++files;
        expect_same_reading(read_text(item.path().string()), item.path().filename().string());
    }
    // Without this, a folder with no PDF in it would let the test pass without having compared
    // anything.
    EXPECT_GT(files, 0u);
}

TEST(PdfReaderThreads, ManyPagesKeepTheirOrder) {
    // 203 is not a multiple of 2, 3, 8 or 64, so the pages cannot be shared out evenly at any of
    // the thread counts compared.
    PdfBuilder builder(203);
    const std::string data =
        pdf_with_outline(builder, {{"(Start)", "/Dest [" + builder.page_ref(0) + " /Fit]", {}},
                                   {"(End)", "/Dest [" + builder.page_ref(202) + " /Fit]", {}}});
    expect_same_reading(data, "203 generated pages");
    const Reading many = read_with_threads(data, 8);
    ASSERT_TRUE(many.ok) << many.error;
    ASSERT_EQ(many.doc.pages.size(), 203u);
    // Index i must hold the text "Page i + 1", which shows up pages that were swapped, lost or
    // read twice.
    for (size_t i = 0; i < many.doc.pages.size(); ++i)
        EXPECT_EQ(support::text::strip(many.doc.pages[i]), "Page " + std::to_string(i + 1));
    EXPECT_EQ(entries(many.doc), (std::vector<Entry>{{0, "Start", 0}, {0, "End", 202}}));
}

TEST(PdfReaderErrors, PasswordProtectedFileIsRefused) {
    PdfDocument doc;
    std::string error;
    EXPECT_FALSE(read_pdf(corpus_pdf("libreoffice-writer-password.pdf"), doc, &error));
    EXPECT_NE(error.find("password"), std::string::npos) << error;
}

TEST(PdfReaderErrors, DamagedInputsAreRefusedWithAReason) {
    const std::string whole = read_text(corpus_pdf("pdflatex-4-pages.pdf"));
    const std::string large = read_text(corpus_pdf("GeoTopo-komprimiert.pdf"));
    // These range from no bytes at all to real files cut in half. The last one shows that a parser
    // accepting the data is not enough: a document with no pages counts as a failure too.
    const struct {
        const char* name;
        std::string data;
    } cases[] = {
        {"empty", ""},
        {"garbage", std::string(4096, '\x9c')},
        {"header only", "%PDF-1.7\n"},
        {"truncated small file", whole.substr(0, whole.size() / 2)},
        // poppler repairs this one into a document without pages
        {"truncated large file", large.substr(0, large.size() / 2)},
    };
    TempDir dir("pdf_reader_test_");
    for (const auto& c : cases) {
        // Both entry points must refuse the same data, give a reason and leave no pages behind.
        for (bool via_file : {false, true}) {
            PdfDocument doc;
            std::string error;
            const bool ok = via_file ? read_pdf(dir.write("case.pdf", c.data), doc, &error)
                                     : read_pdf_bytes(c.data, doc, &error);
            EXPECT_FALSE(ok) << c.name << (via_file ? " (file)" : " (bytes)");
            EXPECT_FALSE(error.empty()) << c.name;
            EXPECT_TRUE(doc.pages.empty()) << c.name;
        }
    }
    PdfDocument doc;
    std::string error;
    EXPECT_FALSE(read_pdf((dir.path() / "missing.pdf").string(), doc, &error));
    EXPECT_FALSE(error.empty());
}

TEST(PdfReaderOutline, EntriesTitlesAndDestinations) {
    PdfBuilder b(3);
    // A real page object that is missing from the page tree's list of kids, so a destination can
    // point at it without its having a page number.
    const int stray_page = b.add("<< /Type /Page /MediaBox [0 0 10 10] >>");  // not in the page tree
    // Covers destinations given directly, through a GoTo action and by name, next to targets that
    // lead to no page. Titles vary as well: blank, padded with spaces, and UTF-16 in hexadecimal,
    // where FEFF is the byte order mark and 00C4, 006E and 0064 are the three letters.
    const std::vector<OutlineNode> outline = {
        {"(Chapter)",
         "/Dest [" + b.page_ref(0) + " /XYZ 0 792 0]",
         {{"(Section)", "/A << /S /GoTo /D [" + b.page_ref(1) + " /Fit] >>", {}},
          {"(Stray)", "/Dest [" + std::to_string(stray_page) + " 0 R /Fit]", {}}}},
        // An untitled entry is dropped; its children still count one level down.
        {"(   )",
         "/Dest [" + b.page_ref(0) + " /Fit]",
         {{"(Orphan)", "/Dest [" + b.page_ref(2) + " /Fit]", {}}}},
        {"(  Named  )", "/Dest (sec-b)", {}},
        {"(Unknown name)", "/Dest (nowhere)", {}},
        {"(Web)", "/A << /S /URI /URI (https://example.org/) >>", {}},
        {"(No target)", "", {}},
        {"<FEFF00C4006E0064>", "/Dest [" + b.page_ref(2) + " /Fit]", {}},  // UTF-16 title "Änd"
    };
    // A name tree with a single leaf: names and destinations alternate in the array, so "sec-b"
    // leads to the third page, index 2.
    const std::string names = "/Names << /Dests << /Names [(sec-b) [" + b.page_ref(2) + " /Fit]] >> >>";
    PdfDocument doc;
    std::string error;
    ASSERT_TRUE(read_pdf_bytes(pdf_with_outline(b, outline, names), doc, &error)) << error;
    // An entry whose target cannot be resolved is kept without a page, as four of them show.
    // "Orphan" stays at level 1 although its parent is gone, and "Named" has lost its surrounding
    // spaces.
    const std::vector<Entry> expected = {
        {0, "Chapter", 0},
        {1, "Section", 1},
        {1, "Stray", std::nullopt},
        {1, "Orphan", 2},
        {0, "Named", 2},
        {0, "Unknown name", std::nullopt},
        {0, "Web", std::nullopt},
        {0, "No target", std::nullopt},
        {0, "Änd", 2},
    };
    EXPECT_EQ(entries(doc), expected);
    ASSERT_EQ(doc.pages.size(), 3u);
    EXPECT_NE(doc.pages[2].find("Page 3"), std::string::npos) << doc.pages[2];
}

TEST(PdfReaderOutline, NameInTheCatalogDestsDictionary) {
    PdfBuilder b(2);
    // The other place for named destinations: a dictionary directly in the catalog, looked up with
    // a name object (/oldname) where the name tree uses a string.
    const std::string dests = "/Dests << /oldname [" + b.page_ref(1) + " /Fit] >>";
    PdfDocument doc;
    std::string error;
    ASSERT_TRUE(
        read_pdf_bytes(pdf_with_outline(b, {{"(Old style)", "/Dest /oldname", {}}}, dests), doc, &error))
        << error;
    EXPECT_EQ(entries(doc), (std::vector<Entry>{{0, "Old style", 1}}));
}

TEST(PdfReaderOutline, CyclicOutlineTerminates) {
    PdfBuilder b(1);
    // Linked by hand because add_items can produce only proper trees, without a way back to an
    // earlier item.
    const int root = b.add("");
    const int first = b.add("");
    const int second = b.add("");
    const std::string dest = " /Dest [" + b.page_ref(0) + " /Fit]";
    b.set(root, "<< /Type /Outlines /First " + std::to_string(first) + " 0 R /Last " +
                    std::to_string(second) + " 0 R >>");
    // The second entry points back at the first as its sibling and as its child.
    b.set(first, "<< /Title (One) /Parent " + std::to_string(root) + " 0 R /Next " + std::to_string(second) +
                     " 0 R" + dest + " >>");
    b.set(second, "<< /Title (Two) /Parent " + std::to_string(root) + " 0 R /Next " + std::to_string(first) +
                      " 0 R /First " + std::to_string(first) + " 0 R /Last " + std::to_string(first) +
                      " 0 R" + dest + " >>");
    PdfDocument doc;
    std::string error;
    ASSERT_TRUE(read_pdf_bytes(b.build("/Outlines " + std::to_string(root) + " 0 R"), doc, &error)) << error;
    // The two real entries must come first and in order. How often the cycle repeats them is left
    // open, as long as the list stays under ten and the read returns.
    ASSERT_GE(doc.outline.size(), 2u);
    EXPECT_LT(doc.outline.size(), 10u);
    EXPECT_EQ(doc.outline[0].text, "One");
    EXPECT_EQ(doc.outline[1].text, "Two");
}

TEST(PdfReaderOutline, OverlyDeepOutlineWarnsAndKeepsWhatWasRead) {
    constexpr int DEPTH = 1100;
    PdfBuilder b(1);
    const int root = b.add("");
    std::vector<int> nums;
    for (int i = 0; i < DEPTH; ++i) nums.push_back(b.add(""));
    // A chain in which each item is the only child of the one before, so item i lies at level i
    // and its title gives the level: L0 at the top, L1099 at the bottom.
    for (int i = 0; i < DEPTH; ++i) {
        std::string body = "<< /Title (L" + std::to_string(i) + ") /Parent " +
                           std::to_string(i == 0 ? root : nums[i - 1]) + " 0 R /Dest [" + b.page_ref(0) +
                           " /Fit]";
        if (i + 1 < DEPTH)
            body += " /First " + std::to_string(nums[i + 1]) + " 0 R /Last " + std::to_string(nums[i + 1]) +
                    " 0 R /Count 1";
        b.set(nums[i], body + " >>");
    }
    b.set(root, "<< /Type /Outlines /First " + std::to_string(nums[0]) + " 0 R /Last " +
                    std::to_string(nums[0]) + " 0 R >>");
    // Must exist before the read starts, or the warning would not be captured.
    support::LogCapture log;
    PdfDocument doc;
    std::string error;
    ASSERT_TRUE(read_pdf_bytes(b.build("/Outlines " + std::to_string(root) + " 0 R"), doc, &error)) << error;
    // One warning for the whole document, not one for each level left out.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("PDF Outline warning: ", 0), 0u) << log.lines()[0];
    // Levels 0 to 999 are kept, which makes 1000 entries; the 100 items from L1000 down are
    // dropped. The read still succeeds, and the page is there as usual.
    ASSERT_EQ(doc.outline.size(), 1000u);
    EXPECT_EQ(doc.outline.back().level, 999);
    EXPECT_EQ(doc.outline.back().text, "L999");
    EXPECT_EQ(doc.pages.size(), 1u);
}

TEST(PdfReaderOutline, PageWithoutContentHasEmptyText) {
    PdfBuilder b(2);
    // Replaces the second page with one that has no /Contents. It must still count as a page, with
    // an empty text, so that the pages after such a one would keep their index.
    b.set(b.page_obj(1), "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>");
    PdfDocument doc;
    std::string error;
    ASSERT_TRUE(read_pdf_bytes(b.build(), doc, &error)) << error;
    ASSERT_EQ(doc.pages.size(), 2u);
    EXPECT_NE(doc.pages[0].find("Page 1"), std::string::npos);
    EXPECT_EQ(doc.pages[1], "");
    EXPECT_TRUE(doc.outline.empty());
}

// Inputs that once crashed or hung the reader under the fuzzer.
TEST(PdfReaderRegression, FuzzFindingsAreHandled) {
    const fs::path dir = fs::path(VELMORA_TEST_DATA_DIR) / "fuzz_regressions" / "pdf";
    // The order matters: is_empty throws for a path that does not exist. An empty folder fails the
    // test, since the loop below would then check nothing.
    ASSERT_TRUE(fs::is_directory(dir) && !fs::is_empty(dir)) << "no recorded findings in " << dir;
    for (const auto& file : fs::directory_iterator(dir)) {
        PdfDocument doc;
        std::string error;
        const bool ok = read_pdf(file.path().string(), doc, &error);
        // Either outcome is accepted for a recorded input, but a refusal must give a reason, and
        // the text of any page returned must be valid UTF-8.
        EXPECT_TRUE(ok || !error.empty()) << file.path();
        for (const std::string& page : doc.pages) EXPECT_TRUE(support::text::is_valid_utf8(page));
    }
}
