#include "core/writer/write_back.h"

#include "core/writer/text_compare.h"
#include "core/writer/writer_text.h"
#include "orvex_engine/data/sequence_matcher.h"
#include "orvex_engine/io/docx_reader.h"
#include "orvex_engine/io/docx_writer.h"
#include "orvex_engine/io/ooxml_writer.h"
#include "orvex_engine/io/universal_loader.h"
#include "support/error.h"
#include "support/fs.h"
#include "support/parallel.h"
#include "support/text.h"

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace core::writer {
namespace {

namespace fs = std::filesystem;
namespace text = support::text;

bool blank(std::string_view s) {
    return text::strip_view(s).empty();
}

// Adding a line to a paragraph's text: the line alone when the text is empty.
void add_line(std::string& to, std::string_view line) {
    if (to.empty()) {
        to.assign(line);
        return;
    }
    to.reserve(to.size() + 1 + line.size());
    to += '\n';
    to += line;
}

// s cut at every line feed, as views into it (text::split(s, "\n") without the copies).
std::vector<std::string_view> line_views(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t from = 0;
    for (size_t at = s.find('\n'); at != std::string_view::npos; at = s.find('\n', from)) {
        lines.push_back(s.substr(from, at - from));
        from = at + 1;
    }
    lines.push_back(s.substr(from));
    return lines;
}

// How often each text occurs among some lines: one open table of numbers
// into the distinct texts. Two allocations in all, where a node map makes one
// per text: on a 5,000-paragraph save that map cost about a millisecond.
class LineCounts {
  public:
    explicit LineCounts(size_t lines) : slots_(std::bit_ceil(lines * 2 + 2), 0) { texts_.reserve(lines); }

    // at: where the line is, kept for its text's first add. The text's number.
    size_t add(std::string_view line, size_t at = 0) {
        const size_t hash = std::hash<std::string_view>{}(line);
        uint32_t& slot = slots_[find(line, hash)];
        if (slot == 0) {
            texts_.push_back({line, hash, 0, at});
            slot = static_cast<uint32_t>(texts_.size());
        }
        most_ = std::max(most_, ++texts_[slot - 1].count);
        return slot - 1;
    }
    // By the text's number: how often it was added, and its hash.
    size_t count_of(size_t text) const { return texts_[text].count; }
    size_t hash_of(size_t text) const { return texts_[text].hash; }
    size_t count(std::string_view line) const {
        const uint32_t slot = slots_[find(line, std::hash<std::string_view>{}(line))];
        return slot == 0 ? 0 : texts_[slot - 1].count;
    }
    // Where the line was added when it was added once.
    std::optional<size_t> only_place(std::string_view line, size_t hash) const {
        const uint32_t slot = slots_[find(line, hash)];
        if (slot == 0 || texts_[slot - 1].count != 1) return std::nullopt;
        return texts_[slot - 1].first;
    }
    size_t most() const { return most_; }

  private:
    struct Text {
        std::string_view line;
        size_t hash;
        size_t count;
        size_t first;
    };
    // The slot of line, or the empty one where it would go.
    size_t find(std::string_view line, size_t hash) const {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const uint32_t slot = slots_[at];
            if (slot == 0) return at;
            const Text& text = texts_[slot - 1];
            if (text.hash == hash && text.line == line) return at;
        }
    }

    std::vector<uint32_t> slots_;  // 0 empty, else 1 + the text's index
    std::vector<Text> texts_;
    size_t most_ = 0;
};

std::vector<std::string_view> views_of(const std::vector<std::string>& strings) {
    return std::vector<std::string_view>(strings.begin(), strings.end());
}

// Step 3 of the fitting: n items over F places, the first n mod F taking one more.
std::vector<std::string> spread(const std::vector<std::string>& items, size_t places) {
    std::vector<std::string> out;
    const size_t size = items.size() / places;
    const size_t rest = items.size() % places;
    size_t at = 0;
    for (size_t k = 0; k < places; ++k) {
        const size_t take = size + (k < rest ? 1 : 0);
        std::vector<std::string> group(items.begin() + static_cast<long>(at),
                                       items.begin() + static_cast<long>(at + take));
        out.push_back(text::join(group, " "));
        at += take;
    }
    return out;
}

// A line cut at every full stop followed by white space: trimmed pieces with
// a full stop at their end.
void sentences(const std::string& line, std::vector<std::string>& out) {
    size_t start = 0;
    auto piece = [&](size_t end) {
        std::string s = text::strip(std::string_view(line).substr(start, end - start));
        if (s.empty()) return;
        if (s.back() != '.') s += '.';
        out.push_back(std::move(s));
    };
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '.' || i + 1 >= line.size()) continue;
        const unsigned char next = static_cast<unsigned char>(line[i + 1]);
        if (next != ' ' && next != '\t' && next != '\n' && next != '\r' && next != '\f' && next != '\v')
            continue;
        piece(i + 1);
        start = i + 1;
    }
    piece(line.size());
}

// The paragraph number of a node id "p_N".
std::optional<size_t> paragraph_number(std::string_view id) {
    if (id.substr(0, 2) != "p_") return std::nullopt;
    const std::string_view digits = id.substr(2);
    if (digits.empty() || digits.size() > 18 || !text::is_ascii_digits(digits)) return std::nullopt;
    unsigned long long number = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), number);
    return static_cast<size_t>(number);
}

}  // namespace

std::string overwrite_question(const std::string& path) {
    return "The Live Writer will replace this file with the edited text:\n\n" + path +
           "\n\nA backup copy is kept beside it as " + fs::path(path).filename().string() + BACKUP_SUFFIX +
           ". Overwrite it?";
}

OverwriteTarget overwrite_target(const std::string& source_content, bool modified) {
    OverwriteTarget target;
    if (!modified) {
        target.stop = NO_CHANGES_TEXT;
        return target;
    }
    const std::optional<std::string> path = orvex::ContentAnalyzer::get_source_path(source_content);
    std::error_code ec;
    if (!path || path->empty() || path->rfind("gdrive://", 0) == 0 || !fs::is_regular_file(*path, ec)) {
        target.stop = NO_SOURCE_TEXT;
        return target;
    }
    target.path = *path;
    const std::string ext = orvex::UniversalLoader::extension(*path);
    if (ext == "docx") {
        target.kind = SourceKind::Docx;
        return target;
    }
    // A .doc is read as text by the loader, but it is a binary document.
    if (ext != "doc" && orvex::UniversalLoader::reads_as_text(*path)) {
        const std::optional<std::string> bytes = support::read_file(*path);
        if (bytes && bytes->find('\0') == std::string::npos && text::is_valid_utf8(*bytes)) {
            target.kind = SourceKind::Text;
            return target;
        }
    }
    target.stop = REFUSED_SOURCE_TEXT;
    return target;
}

std::string text_to_write(std::string_view opened, std::string_view shown) {
    const std::string as_shown = shown_text(opened);
    if (as_shown == shown) return text::strip(opened);
    const std::u32string original = text::to_u32(opened), edited = text::to_u32(shown);
    std::u32string out;
    out.reserve(edited.size() + 16);
    // Each character of as_shown stands for one of original's, or for a CR LF.
    size_t at = 0;
    auto pass = [&](size_t characters, bool keep) {
        for (; characters > 0 && at < original.size(); --characters) {
            const size_t width =
                original[at] == U'\r' && at + 1 < original.size() && original[at + 1] == U'\n' ? 2 : 1;
            if (keep) out.append(original, at, width);
            at += width;
        }
    };
    for (const orvex::EditOp& op : text_edit_ops(as_shown, shown)) {
        // White space alone between changes is where typed text met the old
        // text by chance ("a b" retyped as "new text"): it is taken as typed.
        const auto from = edited.begin() + static_cast<std::ptrdiff_t>(op.j1);
        const auto to = edited.begin() + static_cast<std::ptrdiff_t>(op.j2);
        const bool kept = op.tag == orvex::EditTag::Equal &&
                          std::any_of(from, to, [](char32_t c) { return !text::is_space(c); });
        pass(op.i2 - op.i1, kept);
        if (!kept) out.append(from, to);
    }
    return text::strip(text::from_u32(out));
}

std::vector<std::string> normalize_to_paragraph_count(const std::vector<std::string>& lines,
                                                      size_t target_count,
                                                      const std::vector<std::string>& original_texts) {
    std::vector<std::string> result(target_count);
    std::vector<size_t> filled;
    for (size_t i = 0; i < target_count; ++i)
        if (i < original_texts.size() && !blank(original_texts[i])) filled.push_back(i);
    if (filled.empty()) return result;

    std::vector<std::string> texts;
    if (lines.size() == filled.size()) {
        texts = lines;
    } else if (lines.size() > filled.size()) {
        texts = spread(lines, filled.size());
    } else {
        std::vector<std::string> segments;
        for (const std::string& line : lines) {
            if (blank(line))
                segments.emplace_back();
            else
                sentences(line, segments);
        }
        if (segments.empty()) segments.emplace_back();
        if (segments.size() < filled.size()) segments.resize(filled.size());
        texts = segments.size() > filled.size() ? spread(segments, filled.size()) : segments;
    }
    for (size_t k = 0; k < filled.size(); ++k) result[filled[k]] = std::move(texts[k]);
    return result;
}

namespace {

// aligned_line_opcodes, and with kept_once only where each line that stays
// in place occurs once in b.
std::optional<std::vector<orvex::EditOp>> aligned_opcodes(std::span<const std::string_view> a,
                                                          std::span<const std::string_view> b,
                                                          bool kept_once) {
    if (a.size() != b.size()) return std::nullopt;
    const size_t n = a.size();
    std::vector<size_t> changed;
    for (size_t k = 0; k < n; ++k)
        if (a[k] != b[k]) changed.push_back(k);
    std::vector<orvex::EditOp> ops;
    if (changed.empty() && !kept_once) {
        // One equal block, whatever the lines: the matcher's first match runs over all of them.
        if (n > 0) ops.push_back({orvex::EditTag::Equal, 0, n, 0, n});
        return ops;
    }
    // b's lines that stay in place, counted; then b's changed lines.
    LineCounts kept(n - changed.size()), added(changed.size());
    {
        size_t next = 0;
        for (size_t k = 0; k < n; ++k) {
            if (next < changed.size() && changed[next] == k) {
                ++next;
                continue;
            }
            kept.add(b[k]);
        }
    }
    for (size_t k : changed) added.add(b[k]);
    // A line of a that left its place must be in no place of b; a line of b
    // that took a place must not stay in place anywhere (were it elsewhere in
    // a in a changed place, the first test stops).
    for (size_t k : changed) {
        if (kept.count(a[k]) || added.count(a[k]) || kept.count(b[k])) return std::nullopt;
    }
    // Each text is counted in one of the two (a text in both stopped above).
    if (n >= 200 && std::max(kept.most(), added.most()) > n / 100 + 1) return std::nullopt;
    if (kept_once && kept.most() > 1) return std::nullopt;
    size_t at = 0;
    for (size_t c = 0; c < changed.size();) {
        const size_t from = changed[c];
        size_t to = from + 1;
        for (++c; c < changed.size() && changed[c] == to; ++c) ++to;
        if (from > at) ops.push_back({orvex::EditTag::Equal, at, from, at, from});
        ops.push_back({orvex::EditTag::Replace, from, to, from, to});
        at = to;
    }
    if (at < n) ops.push_back({orvex::EditTag::Equal, at, n, at, n});
    return ops;
}

// The opcodes over the filled lines of a alone, which then replace a (owner
// their paragraphs, kept in step), where b has no blank line, as many lines
// as a has filled ones, and these align with every line that stays occurring
// once on each side. anchored_line_opcodes then anchors each line that stays,
// and between two anchors the matcher finds nothing equal, so the changed
// lines pair in order and a blank line takes none: the same paragraphs' texts
// as these opcodes give.
std::optional<std::vector<orvex::EditOp>> aligned_past_blanks(std::vector<std::string_view>& a,
                                                              std::vector<size_t>& owner,
                                                              std::span<const std::string_view> b) {
    const size_t blanks = static_cast<size_t>(std::count_if(a.begin(), a.end(), blank));
    if (blanks == 0 || a.size() - blanks != b.size() || std::any_of(b.begin(), b.end(), blank))
        return std::nullopt;
    std::vector<std::string_view> filled;
    std::vector<size_t> filled_owner;
    filled.reserve(b.size());
    filled_owner.reserve(b.size());
    for (size_t k = 0; k < a.size(); ++k) {
        if (blank(a[k])) continue;
        filled.push_back(a[k]);
        filled_owner.push_back(owner[k]);
    }
    std::optional<std::vector<orvex::EditOp>> ops = aligned_opcodes(filled, b, true);
    if (ops) {
        a.swap(filled);
        owner.swap(filled_owner);
    }
    return ops;
}

}  // namespace

std::optional<std::vector<orvex::EditOp>> aligned_line_opcodes(std::span<const std::string_view> a,
                                                               std::span<const std::string_view> b) {
    return aligned_opcodes(a, b, false);
}

std::vector<orvex::EditOp> anchored_line_opcodes(std::span<const std::string_view> a,
                                                 std::span<const std::string_view> b) {
    LineCounts in_a(a.size()), in_b(b.size());
    std::vector<size_t> a_texts(a.size());  // each line's text in in_a
    for (size_t k = 0; k < a.size(); ++k) a_texts[k] = in_a.add(a[k], k);
    for (size_t k = 0; k < b.size(); ++k) in_b.add(b[k], k);
    // The filled lines that occur once in each list, in a's order, with their place in b.
    struct Pair {
        size_t i, j;
    };
    std::vector<Pair> pairs;
    for (size_t i = 0; i < a.size(); ++i) {
        if (in_a.count_of(a_texts[i]) != 1 || blank(a[i])) continue;
        if (const std::optional<size_t> j = in_b.only_place(a[i], in_a.hash_of(a_texts[i])))
            pairs.push_back({i, *j});
    }
    // The longest chain of pairs ascending in b too (patience sorting): tails[n]
    // is the pair ending the chain of n + 1 found with the lowest place in b.
    constexpr size_t NONE = static_cast<size_t>(-1);
    std::vector<size_t> tails, before(pairs.size(), NONE);
    for (size_t p = 0; p < pairs.size(); ++p) {
        const auto at = std::lower_bound(tails.begin(), tails.end(), pairs[p].j,
                                         [&](size_t t, size_t j) { return pairs[t].j < j; });
        if (at != tails.begin()) before[p] = *(at - 1);
        if (at == tails.end())
            tails.push_back(p);
        else
            *at = p;
    }
    std::vector<size_t> chain;
    for (size_t p = tails.empty() ? NONE : tails.back(); p != NONE; p = before[p]) chain.push_back(p);
    std::reverse(chain.begin(), chain.end());

    EditOpsBuilder out;
    size_t i = 0, j = 0;  // where the operations so far end
    // The lines between the last anchor and the next one.
    auto gap = [&](size_t i2, size_t j2) {
        const size_t na = i2 - i, nb = j2 - j;
        if (na == 0 || nb == 0 || (na == 1 && nb == 1 && a[i] != b[j])) {
            out.add(orvex::EditTag::Replace, i, i2, j, j2);
        } else {
            const orvex::SequenceMatcher matcher(a.subspan(i, na), b.subspan(j, nb));
            for (const orvex::EditOp& op : matcher.opcodes())
                out.add(op.tag, i + op.i1, i + op.i2, j + op.j1, j + op.j2);
        }
        i = i2;
        j = j2;
    };
    for (size_t p : chain) {
        gap(pairs[p].i, pairs[p].j);
        out.add(orvex::EditTag::Equal, i, i + 1, j, j + 1);
        ++i;
        ++j;
    }
    gap(a.size(), b.size());
    return out.take();
}

std::vector<MappedParagraph> map_lines_to_paragraphs(const std::vector<std::string>& paragraph_texts,
                                                     const std::vector<std::string>& new_lines,
                                                     const std::vector<int>& levels) {
    const std::vector<std::string_view> texts = views_of(paragraph_texts), lines = views_of(new_lines);
    return map_lines_to_paragraphs(std::span<const std::string_view>(texts),
                                   std::span<const std::string_view>(lines), levels);
}

std::vector<MappedParagraph> map_lines_to_paragraphs(std::span<const std::string_view> paragraph_texts,
                                                     std::span<const std::string_view> new_lines,
                                                     const std::vector<int>& levels) {
    struct Entry {
        std::optional<size_t> source;
        std::string text;
        int level = -1;
    };
    const size_t count = paragraph_texts.size();
    auto level_of = [&](size_t i) { return i < levels.size() ? levels[i] : -1; };
    std::vector<Entry> entries(count);
    for (size_t i = 0; i < count; ++i) {
        entries[i].source = i;
        entries[i].level = level_of(i);
    }
    std::string orphans;  // lines no paragraph takes, one a line
    bool orphaned = false;

    // The paragraphs' lines, as the body shows them (a line break inside a
    // paragraph starts another line), are matched one by one with the new
    // lines; owner[k] is the paragraph of line k. A line goes back to the
    // paragraph of the line it pairs with.
    std::vector<std::string_view> old_lines;
    std::vector<size_t> owner;
    old_lines.reserve(count);
    owner.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        const std::string_view trimmed = text::strip_view(paragraph_texts[i]);
        if (trimmed.find('\n') == std::string_view::npos) {
            old_lines.push_back(trimmed);
            owner.push_back(i);
            continue;
        }
        for (std::string_view line : line_views(trimmed)) {
            old_lines.push_back(line);
            owner.push_back(i);
        }
    }
    auto owner_level = [&](size_t k) { return level_of(owner[k]); };
    std::optional<std::vector<orvex::EditOp>> ops = aligned_line_opcodes(old_lines, new_lines);
    // The body leaves a document's empty paragraphs out.
    if (!ops) ops = aligned_past_blanks(old_lines, owner, new_lines);
    if (!ops) ops = anchored_line_opcodes(old_lines, new_lines);
    for (const orvex::EditOp& op : *ops) {
        switch (op.tag) {
            case orvex::EditTag::Equal:
                for (size_t k = 0; k < op.i2 - op.i1; ++k)
                    add_line(entries[owner[op.i1 + k]].text, new_lines[op.j1 + k]);
                break;
            case orvex::EditTag::Replace: {
                const size_t lines = op.j2 - op.j1;
                // The old lines that take a new line each: the non-empty ones
                // first, then empty ones, in document order.
                std::vector<size_t> targets;
                for (size_t k = op.i1; k < op.i2 && targets.size() < lines; ++k)
                    if (!blank(old_lines[k])) targets.push_back(k);
                for (size_t k = op.i1; k < op.i2 && targets.size() < lines; ++k)
                    if (blank(old_lines[k])) targets.push_back(k);
                std::sort(targets.begin(), targets.end());
                size_t j = op.j1;
                for (size_t k : targets) add_line(entries[owner[k]].text, new_lines[j++]);
                if (j < op.j2) {
                    size_t last = op.i2 - 1;
                    for (size_t k = op.i2; k-- > op.i1;) {
                        if (owner_level(k) < 0) {
                            last = k;
                            break;
                        }
                    }
                    for (; j < op.j2; ++j) {
                        entries[owner[last]].text += '\n';
                        entries[owner[last]].text += new_lines[j];
                    }
                }
                break;
            }
            case orvex::EditTag::Delete:
                break;
            case orvex::EditTag::Insert: {
                if (count == 0) {
                    for (size_t j = op.j1; j < op.j2; ++j) {
                        if (orphaned) orphans += '\n';
                        orphans += new_lines[j];
                        orphaned = true;
                    }
                    break;
                }
                size_t target = op.i1 == 0 ? 0 : op.i1 - 1;
                if (op.i1 < old_lines.size() && owner_level(op.i1) < 0) target = op.i1;
                for (size_t j = op.j1; j < op.j2; ++j) add_line(entries[owner[target]].text, new_lines[j]);
                break;
            }
        }
    }
    if (orphaned) entries.push_back({std::nullopt, std::move(orphans), -1});

    // Headings keep one line; the rest moves to body text.
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].level < 0) continue;
        std::vector<std::string> pieces;
        for (const std::string& piece : text::split(entries[i].text, "\n")) {
            std::string s = text::strip(piece);
            if (!s.empty()) pieces.push_back(std::move(s));
        }
        if (pieces.size() <= 1) {
            entries[i].text = pieces.empty() ? std::string() : pieces.front();
            continue;
        }
        entries[i].text = pieces.front();
        const std::string spill =
            text::join(std::vector<std::string>(pieces.begin() + 1, pieces.end()), "\n");
        auto after = std::find_if(entries.begin() + static_cast<long>(i) + 1, entries.end(),
                                  [](const Entry& e) { return e.level < 0; });
        if (after != entries.end()) {
            after->text = after->text.empty() ? spill : spill + "\n" + after->text;
            continue;
        }
        bool placed = false;
        for (size_t k = i; k-- > 0;) {
            if (entries[k].level < 0) {
                add_line(entries[k].text, spill);
                placed = true;
                break;
            }
        }
        if (!placed)
            entries.insert(entries.begin() + static_cast<long>(i) + 1, Entry{std::nullopt, spill, -1});
    }

    std::vector<MappedParagraph> out;
    out.reserve(entries.size());
    for (Entry& e : entries) out.push_back({e.source, std::move(e.text)});
    return out;
}

std::vector<int> paragraph_levels(const std::vector<orvex::DocStructureNode>& structure, size_t count) {
    std::vector<int> levels(count, -1);
    for (const orvex::DocStructureNode& node : structure) {
        const std::optional<size_t> i = paragraph_number(node.id);
        if (i && *i < count) levels[*i] = node.level;
    }
    return levels;
}

std::map<size_t, std::string> paragraph_styles(const std::vector<orvex::DocStructureNode>& structure) {
    std::map<size_t, std::string> styles;
    for (const orvex::DocStructureNode& node : structure) {
        if (const std::optional<size_t> i = paragraph_number(node.id)) styles[*i] = node.style_name;
    }
    return styles;
}

std::string plain_text_for(const std::string& body, std::string_view old_bytes) {
    const size_t first_end = old_bytes.find('\n');
    const bool crlf =
        first_end != std::string_view::npos && first_end > 0 && old_bytes[first_end - 1] == '\r';
    return crlf ? text::replace_all(body, "\n", "\r\n") : body;
}

namespace {

// The backup beside the source (path + BACKUP_SUFFIX): bytes, the file's
// contents, with its owner, group, permissions, extended attributes and time
// of last change (st). Written as the source is (support::replace_user_file):
// the previous backup survives a kill, and a link at the backup's name is
// replaced, never followed.
bool write_backup(const std::string& path, std::string_view bytes, const struct stat& st,
                  std::string* error) {
    // Written like the document itself: the previous backup stays whole until
    // the new one, whole and synced, takes its name, and a link planted at the
    // name is replaced rather than written through.
    support::UserFileWrite how;
    how.like = path;
    how.modified = st.st_mtim;
    return support::replace_user_file(path + BACKUP_SUFFIX, bytes, error, how);
}

// The structure-aware list of paragraph writes for body over doc.
std::vector<orvex::io::DocxParagraphWrite> structured_writes(
    const orvex::io::DocxDocument& doc, const std::string& body,
    const std::vector<orvex::DocStructureNode>& structure) {
    const size_t count = doc.paragraphs.size();
    std::vector<std::string_view> texts;
    texts.reserve(count);
    for (const auto& p : doc.paragraphs) texts.push_back(p.text);
    // Styles as paragraph_styles gives them (the last node of a paragraph wins), by index.
    std::vector<const std::string*> styles(count, nullptr);
    for (const orvex::DocStructureNode& node : structure)
        if (const std::optional<size_t> i = paragraph_number(node.id); i && *i < count)
            styles[*i] = &node.style_name;
    std::vector<MappedParagraph> mapped =
        map_lines_to_paragraphs(texts, line_views(body), paragraph_levels(structure, count));
    std::vector<orvex::io::DocxParagraphWrite> writes;
    writes.reserve(mapped.size());
    for (MappedParagraph& m : mapped) {
        orvex::io::DocxParagraphWrite w{m.source, std::move(m.text), std::nullopt};
        if (m.source && *m.source < styles.size() && styles[*m.source]) w.style_name = *styles[*m.source];
        writes.push_back(std::move(w));
    }
    return writes;
}

// The list of paragraph writes fitted to the document's paragraph count.
std::vector<orvex::io::DocxParagraphWrite> fitted_writes(const orvex::io::DocxDocument& doc,
                                                         const std::string& body) {
    std::vector<orvex::io::DocxParagraphWrite> writes;
    std::vector<std::string> texts;
    texts.reserve(doc.paragraphs.size());
    for (const auto& p : doc.paragraphs) texts.push_back(p.text);
    std::vector<std::string> fitted =
        normalize_to_paragraph_count(text::split(body, "\n"), texts.size(), texts);
    const bool no_place = std::none_of(texts.begin(), texts.end(), [](const auto& t) { return !blank(t); });
    // A document without a filled paragraph still takes the text, in its first paragraph.
    if (no_place && !blank(body)) {
        if (fitted.empty())
            writes.push_back({std::nullopt, body, std::nullopt});
        else
            fitted.front() = body;
    }
    for (size_t i = 0; i < fitted.size(); ++i) writes.push_back({i, std::move(fitted[i]), std::nullopt});
    return writes;
}

// The source's new bytes, built on old (the file's bytes, or its backup's
// when the file was cut off); none with *error.
std::optional<std::string> new_source_bytes(std::string_view old, SourceKind kind, const std::string& body,
                                            const std::vector<orvex::DocStructureNode>* structure,
                                            std::string* error) {
    if (kind == SourceKind::Text) return plain_text_for(body, old);
    if (kind != SourceKind::Docx) {
        support::set_error(error, REFUSED_SOURCE_TEXT);
        return std::nullopt;
    }
    const orvex::io::DocxWritePlan plan = [&](const orvex::io::DocxDocument& doc) {
        return structure && !structure->empty() ? structured_writes(doc, body, *structure)
                                                : fitted_writes(doc, body);
    };
    std::string out;
    if (!orvex::io::write_docx_planned(old, plan, out, error)) return std::nullopt;
    return out;
}

}  // namespace

bool cut_off_with_backup(const std::string& path) {
    struct stat st;
    return support::in_place_write_cut_off(orvex::io::write_target(path)) &&
           ::lstat((path + BACKUP_SUFFIX).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

OverwriteResult overwrite_with_backup(const OverwriteTarget& target, const std::string& body,
                                      const std::vector<orvex::DocStructureNode>* structure) {
    OverwriteResult result;
    if (target.stop) {
        result.status = *target.stop;
        return result;
    }
    if (target.kind == SourceKind::Refused) {
        result.status = REFUSED_SOURCE_TEXT;
        return result;
    }
    // A file the user may not write is left as it is, backup included; the
    // save failed, and the window says so as for any failed save.
    if (support::is_read_only(target.path)) {
        result.failed = true;
        result.status = "Save failed: " + target.path + " is read-only";
        return result;
    }
    // What a save of the document killed earlier left beside it goes before
    // the backup is written, so that a kill at any point leaves at most the
    // one temporary of the step it stopped.
    const std::string file = orvex::io::write_target(target.path);
    support::remove_own_stale_temp_files(file);
    auto fail = [&](const char* step, const std::string& error) {
        result.failed = true;
        result.status = step + error;
        return result;
    };
    // The file's bytes are read once, for the backup and for the new text;
    // a file cut off by a write in place keeps its backup, and the new text
    // is built on that.
    const bool cut_off = cut_off_with_backup(target.path);
    struct stat st {};
    std::string error;
    if (!cut_off && ::stat(target.path.c_str(), &st) != 0)
        return fail("Backup failed: ", "cannot read " + target.path + ": " + std::strerror(errno));
    const std::optional<std::string> old =
        support::read_file(cut_off ? target.path + BACKUP_SUFFIX : file, &error);
    if (!old) return fail(cut_off ? "Save failed: " : "Backup failed: ", error);
    // The backup is written and synced while the new text is built: the
    // sync is mostly waiting for the disk. The file is written once both are done.
    bool backed_up = cut_off;
    std::string backup_error;
    std::optional<std::string> bytes;
    support::run_parallel(2, [&](size_t task) {
        if (task == 1) {
            if (!cut_off) backed_up = write_backup(target.path, *old, st, &backup_error);
        } else {
            bytes = new_source_bytes(*old, target.kind, body, structure, &error);
        }
    });
    if (!backed_up) return fail("Backup failed: ", backup_error);
    result.backup_path = target.path + BACKUP_SUFFIX;
    if (!bytes || !support::overwrite_user_file(file, *bytes, &error)) {
        fail("Save failed: ", error);
        if (cut_off_with_backup(target.path))
            result.status += "; its earlier text is in " + result.backup_path;
        return result;
    }
    result.saved = true;
    result.status = std::string(target.kind == SourceKind::Docx ? "Saved DOCX with backup at: "
                                                                : "Saved with backup at: ") +
                    result.backup_path;
    return result;
}

}  // namespace core::writer
