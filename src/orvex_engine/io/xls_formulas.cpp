// The cached results of formula cells in a legacy .xls workbook. libfreexl
// skips FORMULA records, so the helper reads them here, straight from the
// workbook stream of the compound file: every offset, length and sector chain
// is checked against the bytes at hand, whatever the file claims.

#include "orvex_engine/io/workbook_reader.h"

#include "support/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <map>

namespace orvex::io::detail {
namespace {

// Finds named streams in an OLE2 compound file held in memory and gathers the stored formula
// results of a BIFF8 workbook stream. CompoundFile::open must succeed before a stream is asked
// for: it loads the sector table first, because the directory and the small-stream area are
// reached through it. On the BIFF8 side, read_globals runs before read_sheet_formulas, which needs
// its sheet offsets, date mode and number formats. Both halves rest on the little-endian readers,
// which give 0 for a field that reaches past the end instead of failing.
uint16_t u16(std::string_view s, size_t at) {
    if (at + 2 > s.size()) return 0;
    return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1])
                                                                         << 8);
}

// The bytes 01 02 03 04 give 0x04030201. All four are checked up front, so a field cut short gives
// 0 and not half a number.
uint32_t u32(std::string_view s, size_t at) {
    if (at + 4 > s.size()) return 0;
    return static_cast<uint32_t>(u16(s, at)) | static_cast<uint32_t>(u16(s, at + 2)) << 16;
}

// ------------------------------------------------------------ compound file

constexpr uint32_t LAST_REGULAR_SECTOR = 0xFFFFFFFA;  // ids above it end a chain or mark free space
constexpr size_t HEADER_SIZE = 512;
// The slots start at 0x4C and fill the header exactly: 76 + 109 * 4 = 512.
constexpr size_t HEADER_FAT_SLOTS = 109;
// Within an entry the name comes first, its length in bytes is at 0x40, the type at 0x42, the
// start sector at 0x74 and the size at 0x78.
constexpr size_t DIRECTORY_ENTRY_SIZE = 128;
constexpr uint8_t STREAM_OBJECT = 2;
constexpr uint8_t ROOT_OBJECT = 5;

// Keeps only a view of the file, so the caller's bytes must outlive the object. The entries it
// hands out are views into its own directory copy and end with it.
class CompoundFile {
  public:
    explicit CompoundFile(std::string_view file) : file(file) {}

    bool open() {
        // The size test comes first: the signature comparison and the header fields read below all
        // lie within these 512 bytes.
        if (file.size() < HEADER_SIZE || std::memcmp(file.data(), "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) != 0)
            return false;
        shift = u16(file, 0x1E);
        mini_shift = u16(file, 0x20);
        // Sectors are 512 or 4096 bytes and mini sectors must be smaller. The check also keeps the
        // shifts by these values within range.
        if ((shift != 9 && shift != 12) || mini_shift == 0 || mini_shift >= shift) return false;
        sector_size = size_t{1} << shift;
        // Sector 0 starts one whole sector into the file, and a partial last sector counts. With
        // 512-byte sectors, 1537 bytes hold three: ids 0, 1 and a one-byte id 2.
        sectors_in_file = file.size() > sector_size ? (file.size() - 1) / sector_size : 0;
        major_version = u16(file, 0x1A);
        mini_cutoff = u32(file, 0x38);
        return read_fat() && read_directory();
    }

    // The named stream's bytes (case-insensitive name, as Windows compares them).
    std::optional<std::string> stream(std::string_view name) const {
        const std::optional<std::string_view> entry = stream_entry(name);
        if (!entry) return std::nullopt;
        const uint64_t size = entry_size(*entry);
        // Small streams are kept in mini sectors, where the start id counts mini sectors. With a
        // cutoff of 4096, a stream of 4095 bytes is looked up there and one of 4096 in the regular
        // sectors.
        if (size < mini_cutoff) return mini_stream_bytes(u32(*entry, 0x74), size);
        // Passing the size as the limit cuts off the padding in the stream's last sector.
        return chain_bytes(fat, u32(*entry, 0x74), size, [&](uint32_t id) { return sector(id); });
    }

    // The directory entry of the named stream, or none.
    std::optional<std::string_view> stream_entry(std::string_view name) const {
        // Goes through the entries in stored order and ignores the links between them, so a stream
        // inside a nested storage is found too and the first match wins.
        for (size_t at = 0; at + DIRECTORY_ENTRY_SIZE <= directory.size(); at += DIRECTORY_ENTRY_SIZE) {
            std::string_view entry(directory.data() + at, DIRECTORY_ENTRY_SIZE);
            if (static_cast<uint8_t>(entry[0x42]) == STREAM_OBJECT && entry_named(entry, name)) return entry;
        }
        return std::nullopt;
    }

  private:
    std::string_view sector(uint32_t id) const {
        // An empty piece means the sector is not in the file: chain_bytes ends its walk there and
        // read_fat gives up.
        if (id >= sectors_in_file) return {};
        // The added one skips the header's place, so id 0 with 512-byte sectors is at offset 512.
        // Widening before the addition keeps a large id from wrapping.
        const size_t at = (static_cast<size_t>(id) + 1) << shift;
        return file.substr(at, std::min(sector_size, file.size() - at));
    }

    uint64_t entry_size(std::string_view entry) const {
        // Version 3 files may hold garbage in the high half.
        return major_version == 3
                   ? u32(entry, 0x78)
                   : static_cast<uint64_t>(u32(entry, 0x78)) | uint64_t{u32(entry, 0x7C)} << 32;
    }

    static bool entry_named(std::string_view entry, std::string_view name) {
        const size_t bytes = u16(entry, 0x40);
        // The stored length counts two bytes per character and the closing zero, so "Workbook"
        // must have (8 + 1) * 2 = 18.
        if (bytes != (name.size() + 1) * 2) return false;
        for (size_t i = 0; i < name.size(); ++i) {
            const uint16_t unit = u16(entry, i * 2);
            // Units beyond ASCII count as a mismatch before tolower sees them, since it accepts
            // only values that fit an unsigned char.
            if (unit > 0x7F || std::tolower(unit) != std::tolower(static_cast<unsigned char>(name[i])))
                return false;
        }
        return true;
    }

    // Follows a chain through table, appending each piece; a loop, a free or
    // unknown sector ends it. At most limit bytes.
    template <typename Piece>
    std::string chain_bytes(const std::vector<uint32_t>& table, uint32_t id, uint64_t limit,
                            Piece piece) const {
        std::string out;
        // No chain can give more bytes than the file has, so a huge claimed size, or the "no
        // limit" value read_directory passes, ends up as the file size.
        limit = std::min<uint64_t>(limit, file.size());
        for (size_t steps = 0; id <= LAST_REGULAR_SECTOR && id < table.size() && out.size() < limit;
             ++steps) {
            // A chain without repeats visits each table entry at most once, so more steps than
            // entries mean it runs in a circle.
            if (steps > table.size()) break;
            const std::string_view bytes = piece(id);
            if (bytes.empty()) break;
            // The last piece is trimmed: a limit of 700 takes 512 bytes from the first sector and
            // 188 from the second. The loop condition keeps the difference above zero.
            out.append(bytes.substr(0, static_cast<size_t>(limit - out.size())));
            id = table[id];
        }
        return out;
    }

    // One to three bytes left over at the end are dropped by the division.
    static std::vector<uint32_t> as_ids(std::string_view bytes) {
        std::vector<uint32_t> ids(bytes.size() / 4);
        for (size_t i = 0; i < ids.size(); ++i) ids[i] = u32(bytes, i * 4);
        return ids;
    }

    bool read_fat() {
        // The claimed number of table sectors is capped by what the file can hold, so a false
        // count cannot drive the loops below.
        const size_t fat_sectors = std::min<size_t>(u32(file, 0x2C), sectors_in_file);
        std::vector<uint32_t> fat_ids;
        for (size_t i = 0; i < HEADER_FAT_SLOTS && fat_ids.size() < fat_sectors; ++i)
            fat_ids.push_back(u32(file, 0x4C + i * 4));
        // Tables of more than 109 sectors list the rest in a chain of extra blocks. With 512-byte
        // sectors that happens beyond 109 * 128 * 512 bytes, about 7 MB.
        uint32_t difat = u32(file, 0x44);
        for (size_t steps = 0; fat_ids.size() < fat_sectors && difat <= LAST_REGULAR_SECTOR; ++steps) {
            const std::string_view block = sector(difat);
            // A block missing or cut short, or more blocks than the file has sectors (a loop),
            // rejects the file.
            if (block.size() < sector_size || steps > sectors_in_file) return false;
            // The last slot of a block is the link to the next one: a 512-byte block holds 127 ids
            // and the link at byte 508.
            for (size_t i = 0; i + 1 < sector_size / 4 && fat_ids.size() < fat_sectors; ++i)
                fat_ids.push_back(u32(block, i * 4));
            difat = u32(block, sector_size - 4);
        }
        for (uint32_t id : fat_ids) {
            const std::string_view block = sector(id);
            // A missing table sector cannot be skipped: the position in the joined table is the
            // sector id, so everything after it would shift.
            if (block.empty()) return false;
            const std::vector<uint32_t> ids = as_ids(block);
            fat.insert(fat.end(), ids.begin(), ids.end());
        }
        return !fat.empty();
    }

    bool read_directory() {
        // The directory is followed to the end of its chain, as no size for it is read from the
        // header.
        directory = chain_bytes(fat, u32(file, 0x30), std::numeric_limits<uint64_t>::max(),
                                [&](uint32_t id) { return sector(id); });
        // The first entry must be the root, because its start sector and size locate the mini
        // stream below.
        if (directory.size() < DIRECTORY_ENTRY_SIZE || static_cast<uint8_t>(directory[0x42]) != ROOT_OBJECT)
            return false;
        const std::string_view root(directory.data(), DIRECTORY_ENTRY_SIZE);
        // Without small streams the start id is an end marker, which leaves this table empty.
        mini_fat = as_ids(chain_bytes(fat, u32(file, 0x3C), std::numeric_limits<uint64_t>::max(),
                                      [&](uint32_t id) { return sector(id); }));
        // The mini stream itself lies in regular sectors, hence the walk through fat and not
        // mini_fat.
        mini_stream =
            chain_bytes(fat, u32(root, 0x74), entry_size(root), [&](uint32_t id) { return sector(id); });
        return true;
    }

    std::string mini_stream_bytes(uint32_t id, uint64_t size) const {
        const size_t mini_size = size_t{1} << mini_shift;
        return chain_bytes(mini_fat, id, size, [&](uint32_t mini) -> std::string_view {
            // Mini sectors have no header before them, unlike regular ones: with 64-byte mini
            // sectors, id 3 starts at 192.
            const size_t at = static_cast<size_t>(mini) << mini_shift;
            // Ends the chain, and keeps substr from throwing on a position past the end.
            if (at >= mini_stream.size()) return {};
            return std::string_view(mini_stream).substr(at, mini_size);
        });
    }

    std::string_view file;
    // These defaults describe the common layout and are replaced by open() with the header's
    // values.
    unsigned shift = 9, mini_shift = 6, major_version = 3;
    size_t sector_size = 512, sectors_in_file = 0;
    uint32_t mini_cutoff = 4096;
    // Entry n holds the id that follows sector n in its chain, or a marker above
    // LAST_REGULAR_SECTOR.
    std::vector<uint32_t> fat, mini_fat;
    std::string directory, mini_stream;
};

// ------------------------------------------------------------ BIFF8 records

constexpr uint16_t BOF = 0x0809;
constexpr uint16_t END_OF_FILE = 0x000A;
constexpr uint16_t BOUNDSHEET = 0x0085;
constexpr uint16_t DATEMODE = 0x0022;
constexpr uint16_t FILEPASS = 0x002F;
constexpr uint16_t FORMAT = 0x041E;
constexpr uint16_t XF = 0x00E0;
constexpr uint16_t FORMULA = 0x0006;
constexpr uint16_t STRING = 0x0207;
constexpr uint16_t CONTINUE = 0x003C;
// Not a record type but the version in the first two bytes of a BOF record.
constexpr uint16_t BIFF8 = 0x0600;

// The data is a view into the stream and stays valid only as long as those bytes do.
struct Record {
    uint16_t type = 0;
    std::string_view data;
};

// Reads the record at *pos and moves past it; false at the end or on a record cut short.
bool next_record(std::string_view stream, size_t* pos, Record* record) {
    if (*pos + 4 > stream.size()) return false;
    const size_t length = u16(stream, *pos + 2);
    // On failure *pos stays where it was. A record of length 20 at 100 has its data at 104 to 123,
    // and the next one starts at 124.
    if (*pos + 4 + length > stream.size()) return false;
    record->type = u16(stream, *pos);
    record->data = stream.substr(*pos + 4, length);
    *pos += 4 + length;
    return true;
}

// Characters of a BIFF8 string: one byte each (the low half of UTF-16) or two.
// Appends up to count of them and gives how many bytes they took.
size_t take_chars(std::string_view bytes, bool wide, size_t count, std::u16string& out) {
    const size_t width = wide ? 2 : 1;
    // Gives fewer than count when the bytes run out, which the caller uses to tell how many are
    // still to come. An odd last byte of wide text is left out.
    const size_t n = std::min(count, bytes.size() / width);
    for (size_t i = 0; i < n; ++i)
        out.push_back(wide ? u16(bytes, i * 2) : static_cast<unsigned char>(bytes[i]));
    return n * width;
}

std::string utf8_of(const std::u16string& units) {
    std::string out;
    for (size_t i = 0; i < units.size(); ++i) {
        char32_t cp = units[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
            units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // Half a pair stands for no character and has no valid UTF-8 form, so the replacement
            // character takes its place.
            cp = 0xFFFD;
        }
        support::text::append_utf8(out, cp);
    }
    return out;
}

// A string of count characters at bytes[at]: the option byte, then the characters.
std::string plain_string(std::string_view bytes, size_t at, size_t count) {
    if (at >= bytes.size()) return {};
    std::u16string units;
    // Only the lowest option bit matters here: set means two bytes per character.
    take_chars(bytes.substr(at + 1), (bytes[at] & 1) != 0, count, units);
    return utf8_of(units);
}

const char* error_text(uint8_t code) {
    switch (code) {
        case 0x00:
            return "#NULL!";
        case 0x07:
            return "#DIV/0!";
        case 0x0F:
            return "#VALUE!";
        case 0x17:
            return "#REF!";
        case 0x1D:
            return "#NAME?";
        case 0x24:
            return "#NUM!";
        case 0x2A:
            return "#N/A";
        default:
            return nullptr;
    }
}

struct Globals {
    struct SheetStart {
        std::string name;
        uint32_t offset;
    };
    std::vector<SheetStart> sheets;
    // A cell's XF number is the index here, so the order of the XF records must be kept.
    std::vector<SerialForm> xf_forms;  // per XF record
    bool date1904 = false;
};

bool is_biff8_bof(const Record& r) {
    return r.type == BOF && u16(r.data, 0) == BIFF8;
}

std::optional<Globals> read_globals(std::string_view stream) {
    Globals globals;
    std::map<uint16_t, SerialForm> custom;
    // Format ids are only collected in the loop and resolved after it, so a FORMAT record may come
    // before or after the XF records that use it.
    std::vector<uint16_t> xf_formats;
    size_t pos = 0;
    Record r;
    if (!next_record(stream, &pos, &r) || !is_biff8_bof(r)) return std::nullopt;
    // Stops at the end of the workbook-wide part; the sheets are reached through their offsets.
    while (next_record(stream, &pos, &r) && r.type != END_OF_FILE) {
        switch (r.type) {
            case FILEPASS:
                // The workbook is encrypted, so the record contents that follow cannot be read as
                // they stand.
                return std::nullopt;
            case BOUNDSHEET:
                // The sheet's offset in the stream is at 0, the name's length at 6 and its option
                // byte at 7.
                if (r.data.size() >= 8)
                    globals.sheets.push_back(
                        {plain_string(r.data, 7, static_cast<uint8_t>(r.data[6])), u32(r.data, 0)});
                break;
            case DATEMODE:
                globals.date1904 = u16(r.data, 0) != 0;
                break;
            case FORMAT:
                if (r.data.size() >= 5)
                    custom[u16(r.data, 0)] = classify_format_code(plain_string(r.data, 4, u16(r.data, 2)));
                break;
            case XF:
                if (r.data.size() >= 4) xf_formats.push_back(u16(r.data, 2));
                break;
            default:
                break;
        }
    }
    for (uint16_t id : xf_formats) {
        // A format defined in the workbook takes precedence over the built-in one of the same id.
        auto it = custom.find(id);
        globals.xf_forms.push_back(it != custom.end() ? it->second : builtin_format_form(id));
    }
    return globals;
}

std::optional<RawCell> cached_result(std::string_view formula, const Globals& globals, bool* string_follows) {
    *string_follows = false;
    // The caller must pass at least 20 bytes: the eight result bytes start at 6 and are indexed
    // without further checks.
    const std::string_view result = formula.substr(6, 8);
    // As a double, these top bytes would be a NaN, so the marker cannot be confused with an
    // ordinary number.
    if (u16(result, 6) == 0xFFFF) {
        switch (static_cast<uint8_t>(result[0])) {
            case 0:
                *string_follows = true;
                // The text is in a later STRING record, which read_sheet_formulas matches to this
                // cell.
                return std::nullopt;
            case 1:
                return RawCell::of_bool(result[2] != 0);
            case 2:
                if (const char* text = error_text(static_cast<uint8_t>(result[2])))
                    return RawCell::of_text(text);
                return std::nullopt;
            default:  // 3: an empty string
                return std::nullopt;
        }
    }
    double number;
    // Built from the bytes in file order, whatever the byte order of the machine: 00 00 00 00 00
    // 00 F0 3F gives 1.0.
    const uint64_t bits = static_cast<uint64_t>(u32(result, 0)) | static_cast<uint64_t>(u32(result, 4)) << 32;
    std::memcpy(&number, &bits, sizeof number);
    const uint16_t xf = u16(formula, 4);
    if (xf < globals.xf_forms.size() && globals.xf_forms[xf] != SerialForm::Number) {
        // A serial that is no representable date, such as a negative one, falls through and is
        // kept as a number.
        if (auto text = serial_to_text(number, globals.date1904, globals.xf_forms[xf]))
            return RawCell::of_text(std::move(*text));
    }
    return RawCell::of_number(number);
}

std::vector<XlsFormulaCell> read_sheet_formulas(std::string_view stream, size_t pos, const Globals& globals) {
    std::vector<XlsFormulaCell> cells;
    Record r;
    // An offset that does not lead to a BIFF8 BOF gives a sheet without cells; the other sheets
    // are still read.
    if (!next_record(stream, &pos, &r) || !is_biff8_bof(r)) return cells;
    int depth = 1;  // charts embedded in the sheet bring their own BOF ... EOF
    struct Pending {
        uint16_t row, col;
        std::u16string units;
        size_t missing = 0;  // characters still to come in CONTINUE records
        bool open = false;
    } pending;
    // Stores the string gathered so far, if it has any text, and clears the state. It has to run
    // before another record is handled, or the text would be lost.
    auto finish = [&] {
        if (pending.open && !pending.units.empty())
            cells.push_back({pending.row, pending.col, RawCell::of_text(utf8_of(pending.units))});
        pending = Pending{};
    };
    // Stays set across the records that may stand between a FORMULA and its STRING, so the cell's
    // position is kept beside it.
    bool awaiting_string = false;
    uint16_t awaited_row = 0, awaited_col = 0;
    while (depth > 0 && next_record(stream, &pos, &r)) {
        if (r.type == CONTINUE && pending.open) {
            if (pending.missing > 0 && !r.data.empty()) {
                const size_t before = pending.units.size();
                // Each continuation starts with its own option byte, so a string may change
                // between one and two bytes per character midway.
                take_chars(r.data.substr(1), (r.data[0] & 1) != 0, pending.missing, pending.units);
                pending.missing -= pending.units.size() - before;
            }
            continue;
        }
        finish();
        if (r.type == BOF) {
            ++depth;
        } else if (r.type == END_OF_FILE) {
            --depth;
        } else if (depth != 1) {
            continue;
        } else if (r.type == FORMULA && r.data.size() >= 20) {
            bool string_follows = false;
            if (auto value = cached_result(r.data, globals, &string_follows))
                cells.push_back({u16(r.data, 0), u16(r.data, 2), std::move(*value)});
            // Set anew by each formula, so one without a text result also cancels an earlier wait.
            awaiting_string = string_follows;
            awaited_row = u16(r.data, 0);
            awaited_col = u16(r.data, 2);
        } else if (r.type == STRING && awaiting_string && r.data.size() >= 3) {
            // Cleared at once, so a second STRING record is not taken for the same cell.
            awaiting_string = false;
            pending.open = true;
            pending.row = awaited_row;
            pending.col = awaited_col;
            const size_t count = u16(r.data, 0);
            take_chars(r.data.substr(3), (r.data[2] & 1) != 0, count, pending.units);
            // If the record announces 10 characters and holds 6, the 4 missing ones are taken from
            // the CONTINUE records after it.
            pending.missing = count - pending.units.size();
        }
        // Shared-formula, array and table records come between a FORMULA and its STRING.
    }
    // Needed when the stream breaks off right after a string, with no later record to close it.
    finish();
    return cells;
}

}  // namespace

std::optional<std::string> compound_file_stream(std::string_view file, std::string_view name) {
    CompoundFile compound(file);
    if (!compound.open()) return std::nullopt;
    return compound.stream(name);
}

std::optional<size_t> compound_file_first_stream(std::string_view file,
                                                 std::initializer_list<std::string_view> names) {
    CompoundFile compound(file);
    // The container is opened once for all names, and only directory entries are compared; no
    // stream is copied out.
    if (!compound.open()) return std::nullopt;
    size_t index = 0;
    for (std::string_view name : names) {
        if (compound.stream_entry(name)) return index;
        ++index;
    }
    return std::nullopt;
}

std::vector<XlsFormulaSheet> xls_formula_results(std::string_view workbook) {
    std::vector<XlsFormulaSheet> sheets;
    const std::optional<Globals> globals = read_globals(workbook);
    if (!globals) return sheets;
    // Every listed sheet gets an entry, even without formula results, so positions match the
    // workbook's sheet order.
    for (const auto& start : globals->sheets)
        sheets.push_back({start.name, read_sheet_formulas(workbook, start.offset, *globals)});
    return sheets;
}

}  // namespace orvex::io::detail
