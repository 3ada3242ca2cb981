// libFuzzer target: a word-processor document read and written back through
// the paragraph writer, as the Live Writer's write-back does.
//
// The input is the plan, then PLAN_END, then the document: a whole archive
// when it starts with "PK", else its parts packed into a stored archive here
// (document.xml, then optionally PART_SEPARATOR and styles.xml, with a
// settings part that the writer must leave alone). Each plan byte says what
// happens to the next body paragraph: kept, given a text cut from the plan,
// restyled, or preceded by a new paragraph.
//
// Checked: every part but the main one is copied as it was stored (name,
// order, method, checksum, compressed bytes and what they hold); the new
// document reads, with the planned number of paragraphs and the kept ones'
// texts as they were; a plan that keeps everything keeps the main part byte
// for byte.
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/docx_writer.h"
#include "zip_builder.h"

#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view PLAN_END = "\n----plan----\n";
constexpr std::string_view PART_SEPARATOR = "\n----styles----\n";
constexpr const char* MAIN_PART = "word/document.xml";
constexpr const char* STYLE_NAMES[] = {"Heading 1", "Heading 2", "Title", "Normal", "No Such Style"};

void fail(const char* what) {
    std::fprintf(stderr, "fuzz_docx_write: %s\n", what);
    __builtin_trap();
}

struct Entry {
    std::string name;
    zip_uint64_t crc = 0, comp_size = 0, size = 0;
    zip_uint16_t method = 0;
    std::string raw;   // the stored (compressed) bytes
    std::string data;  // what they hold; empty when they could not be read
    bool readable = false;
};

std::string read_entry(zip_t* archive, zip_uint64_t index, zip_flags_t flags, zip_uint64_t size, bool& ok) {
    ok = false;
    std::string out;
    if (size > (64u << 20)) return out;
    zip_file_t* f = zip_fopen_index(archive, index, flags);
    if (!f) return out;
    out.resize(size);
    const zip_int64_t n = size ? zip_fread(f, out.data(), size) : 0;
    zip_fclose(f);
    ok = n >= 0 && static_cast<zip_uint64_t>(n) == size;
    return out;
}

// The entries of an archive in its order; false when libzip cannot open it.
bool entries_of(std::string_view bytes, std::vector<Entry>& out) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) return false;
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!archive) {
        zip_source_free(source);
        return false;
    }
    const zip_int64_t n = zip_get_num_entries(archive, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(archive, i, ZIP_FL_UNCHANGED, &st) != 0) continue;
        Entry e;
        e.name = st.name ? st.name : "";
        e.crc = st.crc;
        e.comp_size = st.comp_size;
        e.size = st.size;
        e.method = st.comp_method;
        bool raw_ok = false;
        e.raw = read_entry(archive, i, ZIP_FL_COMPRESSED, st.comp_size, raw_ok);
        e.data = read_entry(archive, i, 0, st.size, e.readable);
        if (!raw_ok) e.raw.clear();
        out.push_back(std::move(e));
    }
    zip_close(archive);
    return true;
}

std::string pack(std::string_view parts) {
    const size_t sep = parts.find(PART_SEPARATOR);
    testkit::ZipBuilder zip;
    zip.add("[Content_Types].xml", "<?xml version=\"1.0\"?><Types/>");
    zip.add(MAIN_PART, std::string(parts.substr(0, sep)));
    if (sep != std::string_view::npos)
        zip.add("word/styles.xml", std::string(parts.substr(sep + PART_SEPARATOR.size())));
    zip.add("word/settings.xml", "<w:settings xmlns:w=\"x\"><w:zoom w:percent=\"100\"/></w:settings>");
    return zip.build();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t plan_end = input.find(PLAN_END);
    if (plan_end == std::string_view::npos) return 0;
    const std::string_view plan = input.substr(0, plan_end);
    const std::string_view rest = input.substr(plan_end + PLAN_END.size());
    const std::string source = rest.substr(0, 2) == "PK" ? std::string(rest) : pack(rest);

    orvex::io::DocxDocument doc;
    orvex::io::DocxBodyLayout layout;
    std::string error;
    if (!orvex::io::read_docx_bytes(source, doc, &layout, &error)) return 0;

    std::vector<orvex::io::DocxParagraphWrite> writes;
    std::vector<std::optional<std::string>> kept_texts;  // per written paragraph: its old text when kept
    bool all_kept = true;
    size_t at = 0;
    auto plan_byte = [&]() -> uint8_t { return at < plan.size() ? static_cast<uint8_t>(plan[at++]) : 0; };
    auto plan_text = [&](size_t n) {
        n = std::min(n, plan.size() - std::min(at, plan.size()));
        std::string s(plan.substr(std::min(at, plan.size()), n));
        at += n;
        return s;
    };
    for (size_t i = 0; i < doc.paragraphs.size(); ++i) {
        const uint8_t op = plan_byte();
        if (op & 0x80) {
            writes.push_back({std::nullopt, plan_text(op & 0x0F), std::nullopt});
            kept_texts.emplace_back();
            all_kept = false;
        }
        orvex::io::DocxParagraphWrite w{i, doc.paragraphs[i].text, std::nullopt};
        switch (op & 0x03) {
            case 1:
                w.text = plan_text((op >> 2) & 0x1F);
                break;
            case 2:
                w.style_name = STYLE_NAMES[((op >> 2) & 0x1F) % std::size(STYLE_NAMES)];
                break;
            default:
                break;
        }
        const bool kept = w.text == doc.paragraphs[i].text && !w.style_name;
        kept_texts.push_back(kept ? std::optional<std::string>(doc.paragraphs[i].text) : std::nullopt);
        all_kept = all_kept && kept;
        writes.push_back(std::move(w));
    }

    std::string out;
    if (!orvex::io::write_docx_paragraphs(source, writes, out, &error)) {
        if (error.empty()) fail("a failed write without a reason");
        return 0;
    }

    std::vector<Entry> before, after;
    if (!entries_of(source, before)) return 0;  // read by the reader, not by this libzip check
    if (!entries_of(out, after)) fail("the written archive does not open");
    if (before.size() != after.size()) fail("the written archive has another number of parts");
    for (size_t i = 0; i < before.size(); ++i) {
        const Entry& a = before[i];
        const Entry& b = after[i];
        if (a.name != b.name) fail("a part moved or was renamed");
        if (a.name == layout.part) {
            if (all_kept && (a.data != b.data || !b.readable))
                fail("a plan that keeps all changed the main part");
            continue;
        }
        if (a.crc != b.crc || a.comp_size != b.comp_size || a.size != b.size || a.method != b.method ||
            a.raw != b.raw || a.data != b.data || a.readable != b.readable)
            fail("a part the writer did not change is not kept byte for byte");
    }

    orvex::io::DocxDocument back;
    if (!orvex::io::read_docx_bytes(out, back, &error)) fail("the written document does not read");
    if (back.paragraphs.size() != writes.size())
        fail("the written document has another number of paragraphs");
    for (size_t i = 0; i < writes.size(); ++i)
        if (kept_texts[i] && back.paragraphs[i].text != *kept_texts[i])
            fail("a kept paragraph's text changed");
    return 0;
}
