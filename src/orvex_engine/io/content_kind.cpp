/*
 * Tells what a file is from its bytes, for names that do not settle it. The first bytes pick a
 * family: a zip package is opened and judged by its mimetype entry and then by the parts it has,
 * an OLE compound file by the streams in it, and a PDF by its header alone. Only when none of
 * these fits does the wider entry point go through a table of signatures. Each answer names a
 * reader, refuses with a description and advice, or stays Unknown. No state is kept between calls.
 */
#include "orvex_engine/io/content_kind.h"

#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/workbook_reader.h"
#include "support/text.h"

#include <cstddef>
#include <optional>
#include <string_view>

namespace orvex::io {

namespace {

ContentKind reader(ContentKind::Reader r, std::string media_type = {}) {
    ContentKind kind;
    kind.reader = r;
    kind.media_type = std::move(media_type);
    return kind;
}

ContentKind refused(std::string description, std::string advice) {
    ContentKind kind;
    kind.reader = ContentKind::Reader::None;
    kind.description = std::move(description);
    kind.advice = std::move(advice);
    return kind;
}

// The length test comes first, so a file too short is a plain mismatch and substr never gets a
// start past the end, which would throw. "WEBP" at 8, for example, needs at least 12 bytes.
bool starts(std::string_view bytes, std::string_view magic, size_t at = 0) {
    return bytes.size() >= at + magic.size() && bytes.substr(at, magic.size()) == magic;
}

// ---- zip packages -----------------------------------------------------------------

struct OpenDocumentKind {
    // Matched whole or as the part before a "-", so a row also covers the longer types built on
    // it.
    const char* mimetype;
    const char* description;
    const char* advice;
};

constexpr OpenDocumentKind OPEN_DOCUMENT_KINDS[] = {
    {"application/vnd.oasis.opendocument.text", "an OpenDocument text",
     "save it as .docx or .txt to import it"},
    {"application/vnd.oasis.opendocument.spreadsheet", "an OpenDocument spreadsheet",
     "save it as .xlsx or .csv to import it"},
    {"application/vnd.oasis.opendocument.presentation", "an OpenDocument presentation",
     "save it as .pdf to import it"},
    {"application/vnd.oasis.opendocument.graphics", "an OpenDocument drawing",
     "save it as .pdf to import it"},
    {"application/epub+zip", "an EPUB book", "save it as .pdf or .txt to import it"},
};

// Goes from the most telling evidence to the least: the declared mimetype, then the main part of
// each known format, then the plain archive answer, which also serves a package that cannot be
// opened.
ContentKind zip_kind(std::string_view bytes) {
    const ContentKind any_zip = refused("a zip archive", "unpack it and import the files inside");
    OoxmlPackage::Limits limits;
    limits.max_part_bytes = 1 << 10;  // the mimetype entry is one short line
    std::unique_ptr<OoxmlPackage> package =
        OoxmlPackage::open_bytes(bytes, limits, OoxmlPackage::Lookup::Exact, nullptr);
    if (!package) return any_zip;
    std::string mimetype;
    // A missing or unreadable mimetype entry is no error. The part names below then decide, as
    // they do for a type that is neither in the table nor OpenDocument.
    if (package->has("mimetype") && package->read("mimetype", mimetype).ok()) {
        // Stripped because a line end after the type would defeat the exact comparison.
        const std::string type(support::text::strip(mimetype));
        for (const OpenDocumentKind& kind : OPEN_DOCUMENT_KINDS) {
            // Templates and master documents add their own ending ("-template", "-master").
            if (type == kind.mimetype || type.rfind(std::string(kind.mimetype) + "-", 0) == 0)
                return refused(kind.description, kind.advice);
        }
        // Must follow the table, since this prefix also fits the OpenDocument rows in it and would
        // replace their own advice. A type such as "application/vnd.oasis.opendocument.chart" ends
        // here and is quoted in the description.
        if (type.rfind("application/vnd.oasis.opendocument.", 0) == 0)
            return refused("an OpenDocument file (" + type + ")", "save it as .pdf to import it");
    }
    // Only the presence of a part is tested, not its content, so a damaged document still goes to
    // its reader.
    if (package->has("word/document.xml")) return reader(ContentKind::Reader::Docx);
    if (package->has("xl/workbook.xml")) return reader(ContentKind::Reader::Xlsx);
    if (package->has("ppt/presentation.xml"))
        return refused("a PowerPoint presentation (.pptx)", "save it as .pdf to import it");
    if (package->has("xl/workbook.bin"))
        return refused("an Excel binary workbook (.xlsb)", "save it as .xlsx or .csv to import it");
    if (package->has("Index/Document.iwa"))
        return refused("an Apple iWork document (Pages, Numbers or Keynote)",
                       "export it as .docx, .xlsx or .pdf to import it");
    return any_zip;
}

// ---- OLE compound files -----------------------------------------------------------

constexpr std::string_view OLE_MAGIC = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
ContentKind ole_kind(std::string_view bytes) {
    // The result is used as a position in this list, so the names and the numbers compared below
    // must change together: 0 and 1 are the two workbook names, 2 is Word.
    const std::optional<size_t> first = detail::compound_file_first_stream(
        bytes, {"Workbook", "Book", "WordDocument", "PowerPoint Document", "__properties_version1.0"});
    // An empty optional equals no number, so a file with none of these streams passes all the
    // tests and gets the general refusal at the end.
    if (first == 0 || first == 1) return reader(ContentKind::Reader::Xls);
    if (first == 2) return refused("a Word 97-2003 document (.doc)", "save it as .docx or .txt to import it");
    if (first == 3)
        return refused("a PowerPoint 97-2003 presentation (.ppt)", "save it as .pdf to import it");
    if (first == 4)
        return refused("an Outlook message (.msg)",
                       "save it as text or export the mail as .mbox to import it");
    return refused("an OLE compound file (an Office 97-2003 file or the like)",
                   "save it as .docx, .xlsx or .pdf to import it");
}

// ---- other signatures -------------------------------------------------------------

struct Signature {
    std::string_view magic;
    // Byte offset of the magic. RIFF files have their form name at 8, after "RIFF" and a four-byte
    // size; MPEG-4 files have "ftyp" at 4, after the box size.
    size_t at;
    ContentKind::Reader reader;  // Media, or None with the texts below
    // Passed on as the media type for a Media row and as the description for the others.
    const char* media_type_or_description;
    const char* advice;
};

constexpr const char* AS_IMAGE = "save it as .png or .jpg to import it";
constexpr const char* UNPACK = "unpack it and import what is inside";
constexpr const char* NO_TEXT = "it holds no text to import";

// The first match wins, so order matters: the "ftyp" rows with a HEIC brand must stand before the
// bare "ftyp", or a HEIC image would be refused as a video.
const Signature SIGNATURES[] = {
    {"\x89PNG\r\n\x1A\n", 0, ContentKind::Reader::Media, "image/png", ""},
    {"\xFF\xD8\xFF", 0, ContentKind::Reader::Media, "image/jpeg", ""},
    {"WEBP", 8, ContentKind::Reader::Media, "image/webp", ""},
    {"ftypheic", 4, ContentKind::Reader::Media, "image/heic", ""},
    {"ftypheix", 4, ContentKind::Reader::Media, "image/heic", ""},
    {"ftypmif1", 4, ContentKind::Reader::Media, "image/heic", ""},
    {"WAVE", 8, ContentKind::Reader::Media, "audio/wav", ""},
    {"ID3", 0, ContentKind::Reader::Media, "audio/mpeg", ""},
    {"fLaC", 0, ContentKind::Reader::Media, "audio/flac", ""},
    {"OggS", 0, ContentKind::Reader::Media, "audio/ogg", ""},
    {"GIF87a", 0, ContentKind::Reader::None, "a GIF image", AS_IMAGE},
    {"GIF89a", 0, ContentKind::Reader::None, "a GIF image", AS_IMAGE},
    {"II*\0", 0, ContentKind::Reader::None, "a TIFF image", AS_IMAGE},
    {"MM\0*", 0, ContentKind::Reader::None, "a TIFF image", AS_IMAGE},
    {"BM", 0, ContentKind::Reader::None, "a BMP image", AS_IMAGE},
    {"ftyp", 4, ContentKind::Reader::None, "an MPEG-4 video or sound", NO_TEXT},
    {"\x1F\x8B", 0, ContentKind::Reader::None, "a gzip-compressed file", UNPACK},
    {"7z\xBC\xAF\x27\x1C", 0, ContentKind::Reader::None, "a 7-Zip archive", UNPACK},
    {"Rar!\x1A\x07", 0, ContentKind::Reader::None, "a RAR archive", UNPACK},
    {"\xFD"
     "7zXZ",
     0, ContentKind::Reader::None, "an xz-compressed file", UNPACK},
    {"BZh", 0, ContentKind::Reader::None, "a bzip2-compressed file", UNPACK},
    {"\x7F"
     "ELF",
     0, ContentKind::Reader::None, "a program (ELF)", NO_TEXT},
    {"MZ", 0, ContentKind::Reader::None, "a Windows program", NO_TEXT},
    {std::string_view("SQLite format 3\0", 16), 0, ContentKind::Reader::None, "an SQLite database",
     "export its tables as .csv to import them"},
};

}  // namespace

ContentKind container_kind(std::string_view bytes) {
    // The second signature is the end-of-directory record, with which a zip without entries
    // begins.
    if (starts(bytes, "PK\x03\x04") || starts(bytes, "PK\x05\x06")) return zip_kind(bytes);
    if (starts(bytes, OLE_MAGIC)) return ole_kind(bytes);
    if (starts(bytes, "%PDF-")) return reader(ContentKind::Reader::Pdf);
    return {};
}

ContentKind binary_kind(std::string_view bytes) {
    ContentKind kind = container_kind(bytes);
    // Compared with Unknown, not None: a refusal is an answer too. A .doc keeps its Word
    // description and never reaches the table.
    if (kind.reader != ContentKind::Reader::Unknown) return kind;
    for (const Signature& s : SIGNATURES) {
        if (!starts(bytes, s.magic, s.at)) continue;
        if (s.reader == ContentKind::Reader::Media) return reader(s.reader, s.media_type_or_description);
        return refused(s.media_type_or_description, s.advice);
    }
    return {};
}

}  // namespace orvex::io
