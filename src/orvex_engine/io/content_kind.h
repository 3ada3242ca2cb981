#pragma once

#include <string>
#include <string_view>

namespace orvex::io {

// What a file's content says it is, for a file whose name leads to no reader
// (or to the text and table readers): the kinds a reader takes, and for the
// others a description and what the user can do instead.
struct ContentKind {
    enum class Reader {
        None,     // no reader: description and advice say why not
        Pdf,      // a PDF document
        Docx,     // a Word document (Office Open XML)
        Xlsx,     // an Excel workbook (Office Open XML)
        Xls,      // an Excel 97-2003 workbook
        Media,    // an image or a sound the cabinet keeps as media: media_type
        Unknown,  // nothing the content shows
    };
    Reader reader = Reader::Unknown;
    std::string media_type;   // Media: "image/png", "audio/mpeg" ...
    std::string description;  // None: "an OpenDocument text"
    std::string advice;       // None: "save it as .docx or .txt to import it"
};

// The kinds whose signature no text starts with: zip packages (OpenDocument,
// Office Open XML, EPUB, any zip), OLE compound files (Word, Excel and
// PowerPoint 97-2003, Outlook messages) and PDF. Unknown for anything else.
// bytes: the whole file (a zip's directory is at its end).
ContentKind container_kind(std::string_view bytes);

// container_kind, and then the signatures worth trusting only for a file that
// is known to be no text: images, sounds, compressed files, programs and
// databases.
ContentKind binary_kind(std::string_view bytes);

}  // namespace orvex::io
