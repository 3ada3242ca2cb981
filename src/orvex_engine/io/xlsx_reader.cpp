/*
 * Turns an xlsx package, given as a path or as bytes, into a list of sheets with their rows. Both
 * routes open the archive inside guarded, which hands out either the full list or none, and then
 * run read_package. That follows the root relationships to the workbook part, and the workbook's
 * own relationships to the shared strings, the styles and the sheets. Strings, styles and the date
 * system are gathered in one WorkbookContext, which has to be filled before the first sheet
 * because cells are converted with it. A sheet's cells go into a SheetGrid, which then builds the
 * rows within the cell limits.
 */
#include "orvex_engine/io/workbook_reader.h"

#include "orvex_engine/io/ooxml_package.h"
#include "orvex_engine/io/reader_guard.h"
#include "orvex_engine/io/xlsx_cells.h"

#include "support/error.h"

#include <pugixml.hpp>

#include <cstring>
#include <exception>
#include <fstream>
#include <map>
#include <new>
#include <unordered_map>

// Layout choices (pandas leaves these to the engine it picks; ours follow the
// used range, as the calamine engine does):
// - a sheet's rows run from its first row holding a value to its last one, so
//   the header is the first non-empty row; blank rows in between stay as empty
//   rows (all missing), trailing blank rows and cells go;
// - columns start at the first column that holds a value anywhere in the sheet;
// - a cell whose text is empty counts as missing, as pandas reads it.
// Chart sheets are listed as sheets without rows, so the sheet list matches
// what the xls reader reports for the same workbook.
//
// The cells themselves are read in xlsx_cells.cpp (through the document tree)
// and xlsx_sheet_stream.cpp (straight from a sheet's text); sheet_grid.cpp lays
// them out.

namespace orvex::io {
namespace {

using namespace xlsx;

// By default pugixml drops text made only of white space. The extra flag keeps it where it is an
// element's sole content, so a cell holding a single blank keeps its text. SheetStream::text
// follows the same rule, and the two have to change together.
constexpr unsigned XML_OPTIONS = pugi::parse_default | pugi::parse_ws_pcdata_single;

// The workbook's parts, with this reader's wording of the package's errors.
class ZipPackage {
  public:
    explicit ZipPackage(OoxmlPackage& package) : package(package) {}

    bool has(const std::string& name) const { return package.has(name); }

    // True only for Ok. The error pointer may be null, as read_relationships passes it when a
    // failure does not matter.
    bool read(const std::string& name, std::string& out, std::string* error) {
        const OoxmlPackage::PartResult result = package.read(name, out);
        switch (result.status) {
            case OoxmlPackage::PartStatus::Ok:
                return true;
            case OoxmlPackage::PartStatus::Missing:
                return support::fail(error, "missing part " + name);
            case OoxmlPackage::PartStatus::OpenFailed:
                return support::fail(error, "cannot open " + name + ": " + result.detail);
            case OoxmlPackage::PartStatus::ReadFailed:
                return support::fail(error, "cannot read " + name + ": " + result.detail);
            case OoxmlPackage::PartStatus::PartTooLarge:
                return support::fail(error, "part " + name + " decompresses to more than " +
                                                std::to_string(package.limits().max_part_bytes) + " bytes");
            // This limit concerns the archive as a whole, so it leaves the switch for a message
            // that names no part.
            case OoxmlPackage::PartStatus::TotalTooLarge:
                break;
        }
        return support::fail(error, "the workbook decompresses to more than " +
                                        std::to_string(package.limits().max_total_bytes) + " bytes");
    }

  private:
    // Not owned: the archive has to outlive this wrapper.
    OoxmlPackage& package;
};

// An XML part, parsed in place: the document points into buffer.
struct XmlPart {
    // Parsing in place writes into this text, so afterwards it no longer holds the part as it was
    // read. It is declared before doc and therefore destroyed after it.
    std::string buffer;
    pugi::xml_document doc;
};

bool parse_part(const std::string& name, XmlPart& part, std::string* error) {
    // With encoding_auto pugixml works out the encoding from the start of the data, so a part that
    // the text reader turns down for its encoding can still be parsed here.
    pugi::xml_parse_result result = part.doc.load_buffer_inplace(part.buffer.data(), part.buffer.size(),
                                                                 XML_OPTIONS, pugi::encoding_auto);
    if (!result) {
        return support::fail(error, "malformed XML in " + name + ": " + result.description() + " at offset " +
                                        std::to_string(result.offset));
    }
    return true;
}

// Parsing starts only after a successful read, so the error comes from the step that failed.
bool load_part(ZipPackage& package, const std::string& name, XmlPart& part, std::string* error) {
    return package.read(name, part.buffer, error) && parse_part(name, part, error);
}

bool ends_with(std::string_view s, std::string_view suffix) {
    // The length test comes first because the subtraction is unsigned: 3 minus 7 would wrap to a
    // huge position, and substr would throw.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct Relationship {
    std::string type;
    std::string target;  // resolved part name
};

// Missing or unreadable relationship parts leave the map empty: callers fall back to the usual names.
std::unordered_map<std::string, Relationship> read_relationships(ZipPackage& package,
                                                                 const std::string& part) {
    std::unordered_map<std::string, Relationship> rels;
    const std::string rels_name = relationships_part(part);
    if (!package.has(rels_name)) return rels;
    XmlPart xml;
    // No error is passed on: a damaged relationship part counts the same as an absent one.
    if (!load_part(package, rels_name, xml, nullptr)) return rels;
    for (pugi::xml_node rel : xml.doc.document_element().children()) {
        if (!named(rel, "Relationship")) continue;
        // An external target lies outside the package and must not be resolved to a part name. A
        // sheet that refers to such an id is later reported as having no part.
        if (attribute(rel, "TargetMode") == "External") continue;
        // When an Id occurs twice, the later entry replaces the earlier one.
        rels[std::string(attribute(rel, "Id"))] = {std::string(attribute(rel, "Type")),
                                                   resolve_target(part, attribute(rel, "Target"))};
    }
    return rels;
}

// Relationship types are long URIs whose beginning differs between the transitional and strict
// forms of the format, so only the end is compared. The slash in the wanted type makes it match a
// whole last segment. An empty result means that no type matched.
std::string find_by_type(const std::unordered_map<std::string, Relationship>& rels, std::string_view type) {
    for (const auto& [id, rel] : rels) {
        if (ends_with(rel.type, type)) return rel.target;
    }
    return {};
}

bool read_shared_strings(ZipPackage& package, const std::string& name, WorkbookContext& ctx,
                         std::string* error) {
    XmlPart xml;
    if (!load_part(package, name, xml, error)) return false;
    for (pugi::xml_node si : xml.doc.document_element().children()) {
        // Cells name a shared string by its position, so each si adds exactly one entry, even an
        // empty one. Skipping one would shift all strings after it.
        if (named(si, "si")) ctx.shared_strings.push_back(string_item(si));
    }
    return true;
}

bool read_styles(ZipPackage& package, const std::string& name, WorkbookContext& ctx, std::string* error) {
    XmlPart xml;
    if (!load_part(package, name, xml, error)) return false;
    pugi::xml_node root = xml.doc.document_element();
    // Filled before the cellXfs loop, which looks up each format id here. An id declared twice
    // keeps its last code.
    std::map<uint32_t, detail::SerialForm> custom;
    for (pugi::xml_node fmt : child(root, "numFmts").children()) {
        if (!named(fmt, "numFmt")) continue;
        auto id = parse_unsigned<uint32_t>(attribute(fmt, "numFmtId"));
        if (id) custom[*id] = detail::classify_format_code(attribute(fmt, "formatCode"));
    }
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
        if (!named(xf, "xf")) continue;
        // A missing or unreadable id counts as 0, so the xf still gets its entry. Cells name a
        // style by position in this list, and a gap would give later cells the wrong form.
        uint32_t id = parse_unsigned<uint32_t>(attribute(xf, "numFmtId")).value_or(0);
        auto it = custom.find(id);
        // The workbook's own formats win over the built-in ones. With id 164 declared under
        // numFmts, its classified code is used; an id not declared there goes to
        // builtin_format_form.
        ctx.xf_forms.push_back(it != custom.end() ? it->second : detail::builtin_format_form(id));
    }
    return true;
}

// The sheet's cells into grid: straight from the text where it can, else through the tree.
bool read_sheet(ZipPackage& package, const std::string& part, const WorkbookContext& ctx, size_t max_cells,
                bool tree_only, detail::SheetGrid& grid, std::string* error) {
    XmlPart xml;
    if (!package.read(part, xml.buffer, error)) return false;
    // The text reader only views the buffer, so after a refusal the same bytes can still be parsed
    // below. Passing the cell limit is also a refusal, and the tree reader then words the error.
    if (!tree_only && read_sheet_text(xml.buffer, ctx, max_cells, grid)) return true;
    // A refused text read may have left cells behind. Without a fresh grid the tree read would add
    // them a second time.
    grid = detail::SheetGrid();
    return parse_part(part, xml, error) && read_sheet_cells(xml.doc, ctx, max_cells, grid, error);
}

// Appends sheets to out as they are read, so a failure at the third sheet leaves two behind.
// Clearing them is left to guarded, and a new caller has to go through it as well.
bool read_package(OoxmlPackage& archive, std::vector<Sheet>& out, std::string* error,
                  const WorkbookLimits& limits, bool tree_only = false) {
    ZipPackage package(archive);
    if (archive.entry_count() == 0) {
        support::set_error(error, "not an xlsx file: the zip archive is empty");
        return false;
    }

    std::string workbook_part;
    {
        // The empty part name stands for the package itself, whose relationships point to the
        // workbook.
        auto root_rels = read_relationships(package, "");
        std::string target = find_by_type(root_rels, "/officeDocument");
        // A target that is not in the archive is ignored, which leaves the usual name below as the
        // second chance.
        if (!target.empty() && package.has(target)) workbook_part = target;
    }
    if (workbook_part.empty()) {
        if (!package.has("xl/workbook.xml")) {
            support::set_error(error, "no workbook part in the archive: not an Excel workbook");
            return false;
        }
        workbook_part = "xl/workbook.xml";
    }
    // Fallback names are formed next to the workbook part, wherever that part was found.
    const std::string base_dir = part_folder(workbook_part);
    auto rels = read_relationships(package, workbook_part);

    XmlPart workbook;
    if (!load_part(package, workbook_part, workbook, error)) return false;
    pugi::xml_node wb_root = workbook.doc.document_element();

    WorkbookContext ctx;
    // Needed before any cell is converted: the same date serial falls 1462 days later in the 1904
    // system than in the 1900 one.
    ctx.date1904 = parse_xml_flag(attribute(child(wb_root, "workbookPr"), "date1904"));

    std::string strings_part = find_by_type(rels, "/sharedStrings");
    if (strings_part.empty() && package.has(base_dir + "sharedStrings.xml"))
        strings_part = base_dir + "sharedStrings.xml";
    // A workbook without shared strings is accepted, but a part that is present and cannot be read
    // fails the whole workbook. Styles are treated the same way below.
    if (!strings_part.empty() && package.has(strings_part) &&
        !read_shared_strings(package, strings_part, ctx, error))
        return false;

    std::string styles_part = find_by_type(rels, "/styles");
    if (styles_part.empty() && package.has(base_dir + "styles.xml")) styles_part = base_dir + "styles.xml";
    if (!styles_part.empty() && package.has(styles_part) && !read_styles(package, styles_part, ctx, error))
        return false;

    // Declared outside the loop and handed to each build by pointer, so one budget spans all
    // sheets instead of starting afresh for each.
    size_t workbook_budget = limits.max_workbook_cells;
    for (pugi::xml_node sheet_node : child(wb_root, "sheets").children()) {
        if (!named(sheet_node, "sheet")) continue;
        Sheet sheet;
        sheet.name = std::string(attribute(sheet_node, "name"));
        // Puts the sheet's name before the reason and returns false, so callers can return its
        // result directly. The steps below write to why, not to error, to get this prefix.
        auto fail = [&](const std::string& why) {
            support::set_error(error, "sheet '" + sheet.name + "': " + why);
            return false;
        };
        auto rel = rels.find(std::string(relationship_id(sheet_node)));
        // Sheets have no usual name to fall back on, so here a missing relationship is an error.
        if (rel == rels.end()) return fail("no part for the sheet in the workbook's relationships");
        std::string why;
        detail::SheetGrid grid;
        if (!read_sheet(package, rel->second.target, ctx, limits.max_sheet_cells, tree_only, grid, &why))
            return fail(why);
        // The sheet limit is applied again because the layout can be far larger than the cells
        // read. Values in A1 and J1000 are 2 cells, but their range is 1000 rows by 10 columns.
        if (!grid.build(sheet.rows, limits.max_sheet_cells, &workbook_budget, &why)) return fail(why);
        out.push_back(std::move(sheet));
    }
    return true;
}

OoxmlPackage::Limits package_limits(const WorkbookLimits& limits) {
    // The order matters: the limit for one part comes first, then the one for the whole archive.
    return {limits.max_entry_bytes, limits.max_total_bytes};
}

bool starts_with_cfb_signature(const std::string& path) {
    static const unsigned char CFB[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    // A file that cannot be opened or is shorter than 8 bytes is not taken for a legacy workbook.
    // It goes on to the zip route, which reports the error.
    if (!in.read(head, sizeof head)) return false;
    return std::memcmp(head, CFB, sizeof CFB) == 0;
}

// Runs body with a place for its reason and makes the result all or nothing. The reason is
// collected locally, so the caller's error is set only on failure, with a general message when
// body gave none.
template <typename Body>
bool guarded(std::vector<Sheet>& out, std::string* error, Body body) {
    out.clear();
    std::string why;
    bool ok = false;
    ok = guard_reader(&why, [&] { return body(&why); });
    if (!ok) {
        // Body may have added sheets before it failed.
        out.clear();
        support::set_error(error, why.empty() ? "unreadable workbook" : why);
    }
    return ok;
}

bool read_bytes(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                const WorkbookLimits& limits, bool tree_only) {
    return guarded(out, error, [&](std::string* why) {
        OoxmlPackage::OpenError open_error;
        auto archive = OoxmlPackage::open_bytes(bytes, package_limits(limits),
                                                OoxmlPackage::Lookup::CaseFallback, &open_error);
        // A failure in the Source step is reported by its detail alone, since the zip wording
        // would not fit it. Other steps get the prefix.
        if (!archive) {
            *why = open_error.step == OoxmlPackage::OpenError::Step::Source
                       ? open_error.detail
                       : "not a readable xlsx (zip) file: " + open_error.detail;
            return false;
        }
        return read_package(*archive, out, why, limits, tree_only);
    });
}

}  // namespace

bool read_xlsx_bytes(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                     const WorkbookLimits& limits) {
    return read_bytes(bytes, out, error, limits, false);
}

bool read_xlsx(const std::string& path, std::vector<Sheet>& out, std::string* error,
               const WorkbookLimits& limits) {
    // A legacy workbook saved under the new extension is read for what it is.
    if (starts_with_cfb_signature(path)) return read_xls(path, out, error);
    return guarded(out, error, [&](std::string* why) {
        OoxmlPackage::OpenError open_error;
        auto archive = OoxmlPackage::open_file(path, package_limits(limits),
                                               OoxmlPackage::Lookup::CaseFallback, &open_error);
        if (!archive) {
            *why = "not a readable xlsx (zip) file: " + open_error.detail;
            return false;
        }
        return read_package(*archive, out, why, limits);
    });
}

bool read_xlsx(const std::string& path, std::vector<Sheet>& out, std::string* error) {
    return read_xlsx(path, out, error, WorkbookLimits{});
}

namespace detail {

// Takes the same route as read_xlsx_bytes, except that read_sheet skips the text reader. For the
// same input the two should agree, which makes this the yardstick for changes to SheetStream.
bool read_xlsx_bytes_through_tree(std::string_view bytes, std::vector<Sheet>& out, std::string* error,
                                  const WorkbookLimits& limits) {
    return read_bytes(bytes, out, error, limits, true);
}

}  // namespace detail

}  // namespace orvex::io
