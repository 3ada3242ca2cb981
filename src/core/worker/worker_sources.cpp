/*
 * Connects the prompt text with the list of sources that can be put into it. Placeholders are
 * built from a row's key and type, inserted into the prompt, and looked up again to show each
 * row's state. The block functions share one scanner, scan_blocks, which works on code points, so
 * the positions they return are code points and not bytes. The cursor and removal functions take
 * such ranges as input and need them to match the current text.
 */
#include "core/worker/worker_sources.h"

#include "core/workspace/node_data.h"
#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/prompts/prompt_tags.h"
#include "support/text.h"

#include <algorithm>
#include <map>

namespace core {

namespace text = support::text;

namespace {

// First position at or after `from` where pred holds (size when none). Calls with
// a growing `from` reuse the last answer, so a scan that asks again and again
// stays linear.
template <class Seq, class Pred>
class NextFinder {
  public:
    // Keeps a reference, so the sequence must outlive the finder and stay unchanged while it is in
    // use.
    NextFinder(const Seq& seq, Pred pred) : seq(seq), pred(pred) {}
    size_t operator()(size_t from) {
        // Nothing in [last_from, last_result) holds, so the answer stands for any from in between.
        if (has_last && from >= last_from && from <= last_result) return last_result;
        // In "ab>c>" a search for '>' from 0 gives 2, and asking from 1 or 2 reuses that; from 3
        // it scans on to 4. A `from` before last_from is scanned afresh.
        size_t i = from;
        while (i < seq.size() && !pred(seq[i])) ++i;
        has_last = true;
        last_from = from;
        last_result = i;
        return i;
    }

  private:
    const Seq& seq;
    Pred pred;
    bool has_last = false;
    size_t last_from = 0;
    size_t last_result = 0;
};

bool starts_with_at(const std::u32string& s, size_t at, std::u32string_view part) {
    // The first test keeps the unsigned subtraction from wrapping when `at` lies past the end.
    return at <= s.size() && s.size() - at >= part.size() &&
           std::u32string_view(s).substr(at, part.size()) == part;
}

}  // namespace

std::string node_row_key(NodeId id) {
    return std::string(NODE_SOURCE_PREFIX) + std::to_string(id);
}

std::string node_id_of_row_key(const std::string& key) {
    // Splits at the first colon, so "x:12" gives "12"; a key without a colon gives an empty id.
    const size_t colon = key.find(':');
    return colon == std::string::npos ? std::string() : key.substr(colon + 1);
}

// ---- placeholders ------------------------------------------------------------------

PromptIndex::PromptIndex(std::string_view prompt) : text(prompt) {
    // Openings come in order: the first "}}" after one also serves the later ones before it.
    size_t closing = 0;
    // Tells "not searched yet" apart from a closing position of 0.
    bool known = false;
    // Stepping by one character also catches openings that overlap or nest: "{{a {{b}}" adds both
    // "{{a {{b}}" and "{{b}}", so contains finds the inner one.
    for (size_t at = prompt.find("{{"); at != std::string_view::npos; at = prompt.find("{{", at + 1)) {
        if (!known || closing < at + 2) {
            closing = prompt.find("}}", at + 2);
            known = true;
        }
        // With no "}}" behind this opening there is none behind a later one either.
        if (closing == std::string_view::npos) break;
        found.emplace(prompt.substr(at, closing + 2 - at));
    }
}

bool PromptIndex::contains(const std::string& placeholder) const {
    // The index holds each opening up to its first "}}"; a placeholder with a
    // "}" of its own inside can only be found by searching.
    const std::string_view inner = std::string_view(placeholder).substr(2, placeholder.size() - 4);
    if (placeholder.size() < 4 || inner.find('}') != std::string_view::npos) {
        // The key "a}" gives "{{FILE:a}}}", which the index holds only as "{{FILE:a}}".
        return text.find(placeholder) != std::string_view::npos;
    }
    return found.count(placeholder) > 0;
}

std::string plain_placeholder(const std::string& key, const std::string& type) {
    if (type == SOURCE_TYPE_NODE) return "{{NODE:" + node_id_of_row_key(key) + "}}";
    return "{{FILE:" + key + "}}";
}

std::string rag_placeholder(const std::string& key, const std::string& type) {
    if (type == SOURCE_TYPE_NODE) return "{{RAG:NODE:" + node_id_of_row_key(key) + "}}";
    return "{{RAG:FILE:" + key + "}}";
}

std::string item_state(const PromptIndex& prompt, const std::string& key, const std::string& type,
                       const std::set<std::string>& cached) {
    // The order sets the priority: a source that is injected and also cached shows as injected,
    // and a cached one shows as such only when neither placeholder is in the prompt.
    if (prompt.contains(plain_placeholder(key, type))) return MODE_INJECT;
    if (prompt.contains(rag_placeholder(key, type))) return MODE_RAG;
    if (cached.count(key)) return MODE_CACHE;
    return "";
}

std::string clean_custom_tag(std::string_view raw) {
    std::string kept;
    // Works byte by byte, so a non-ASCII letter vanishes whole: "My-Tag 1!" becomes "MyTag 1".
    // Dropping '>' matters to scan_blocks, which ends a tag at the first one.
    for (const char c : text::strip(raw)) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '_' || c == ' ';
        if (ok) kept += c;
    }
    return kept;
}

std::string insertion_text(const std::string& key, const std::string& type, const std::string& mode,
                           std::string_view custom_tag) {
    const std::string placeholder =
        mode == MODE_RAG ? rag_placeholder(key, type) : plain_placeholder(key, type);
    const std::string tag = clean_custom_tag(custom_tag);
    // A tag whose characters were all dropped counts as no tag. The wrapped form is what
    // scan_blocks reads as one block: key "a.txt" with tag "src" gives <src>, {{FILE:a.txt}} and
    // </src> on three lines.
    if (mode == MODE_INJECT && !tag.empty()) {
        return "\n<" + tag + ">\n" + placeholder + "\n</" + tag + ">\n";
    }
    return "\n" + placeholder + "\n";
}

std::vector<std::string> file_keys_in_prompt(std::string_view prompt) {
    std::vector<std::string> keys;
    // A file named twice in the prompt appears twice here.
    for (const auto& m : orvex::prompt_tags::any_file().find_all(prompt)) keys.push_back(m.group(2));
    return keys;
}

// ---- the list ------------------------------------------------------------------------

namespace {

SourceListItem heading(const char* text, const char* colour) {
    SourceListItem item;
    item.kind = SourceListItem::Kind::Heading;
    item.text = text;
    item.colour = colour;
    return item;
}

}  // namespace

std::vector<SourceListItem> build_source_list(const SourceListInput& input) {
    std::vector<SourceListItem> items;
    // Collected from the whole prompt and cache before any filtering, so a root is marked even
    // while the used child is hidden by a closed folder or the filter.
    std::set<std::string> roots_with_used_child;
    auto note_used = [&](const std::string& key) {
        if (orvex::key_has_levels(key)) roots_with_used_child.insert(key_root(key));
    };
    for (const std::string& key : file_keys_in_prompt(input.prompt)) note_used(key);
    for (const std::string& key : input.cached) note_used(key);
    const std::string filter = text::lower(input.filter);

    // Headings depend on the unfiltered input, so one can stand without rows when the filter
    // matches nothing.
    if (!input.incoming.empty()) {
        items.push_back(heading(INCOMING_HEADING, INCOMING_HEADING_COLOUR));
    }
    for (const IncomingNode& node : input.incoming) {
        const std::string label = node.title.empty() ? "Node " + std::to_string(node.id) : node.title;
        if (!filter.empty() && !text::contains(text::lower(label), filter)) continue;
        SourceListItem row;
        row.text = label;
        row.key = node_row_key(node.id);
        row.type = SOURCE_TYPE_NODE;
        row.icon = NODE_ROW_ICON;
        items.push_back(std::move(row));
    }

    if (input.cabinet_keys.empty()) return items;
    items.push_back(heading(CABINET_HEADING, CABINET_HEADING_COLOUR));
    std::map<std::string, std::vector<std::string>> roots;  // sorted by character codes
    for (const std::string& key : input.cabinet_keys) {
        if (!filter.empty() && !text::contains(text::lower(key), filter)) continue;
        // The lookup creates the root even for a key below it, so a child that passes the filter
        // brings its root's row along, whether or not the root is an entry itself.
        std::vector<std::string>& children = roots[key_root(key)];
        if (orvex::key_has_levels(key)) children.push_back(key);
    }
    for (const auto& [root, children] : roots) {
        SourceListItem row;
        row.text = root;
        row.key = root;
        row.type = SOURCE_TYPE_FILE;
        // Counts only children that passed the filter, so a root loses its folder look when none
        // of them matches.
        row.folder = !children.empty();
        row.icon = row.folder ? FOLDER_ROW_ICON : ENTRY_ROW_ICON;
        row.open = row.folder && input.expanded.count(root) > 0;
        row.used_child = roots_with_used_child.count(root) > 0;
        // Read before the row is moved into the list.
        const bool open = row.open;
        items.push_back(std::move(row));
        if (!open) continue;
        for (const std::string& key : children) {
            SourceListItem child;
            child.text = orvex::key_title(key);
            child.key = key;
            child.type = SOURCE_TYPE_FILE;
            child.icon = CHILD_ROW_ICON;
            child.child = true;
            items.push_back(std::move(child));
        }
    }
    return items;
}

// ---- labels --------------------------------------------------------------------------

int label_width_for_row(int row_width) {
    return std::max(row_width - ROW_RESERVED_WIDTH, 20);
}

std::string truncate_label_for_width(std::string_view label, int width) {
    if (width <= 0) return "";
    // Reckons 7 width units per character and at least 3 characters, so that fit - 3 cannot wrap
    // below zero. Width 70 fits 10: a label of 12 characters becomes its first 7 and "...". Width
    // 20 gives 2, raised to 3, and a longer label shrinks to "..." alone.
    const size_t fit = static_cast<size_t>(std::max(width / 7, 3));
    if (text::length(label) <= fit) return std::string(label);
    return text::slice(label, 0, fit - 3) + "...";
}

// ---- source blocks ---------------------------------------------------------------------

namespace {

// A half-open range in code points: end is the first position behind the block.
struct RawBlock {
    size_t start = 0;
    size_t end = 0;
};

// The scanner of the block pattern over code points. Every optional part of
// the pattern ends at a character it cannot contain ('>', '}'), so there is
// nothing to backtrack: each part either matches at once or not at all.
std::vector<RawBlock> scan_blocks(const std::u32string& s) {
    std::vector<RawBlock> blocks;
    auto is_gt = [](char32_t c) { return c == U'>'; };
    auto is_brace = [](char32_t c) { return c == U'}'; };
    auto not_space = [](char32_t c) { return !text::is_space(c); };
    // Each finder remembers one answer, so every question has its own. Tagged placeholders are
    // looked up ahead of i and plain ones at i; a shared finder would be asked to go back and
    // would scan the same stretch again.
    NextFinder tag_end(s, is_gt);
    NextFinder close_end(s, is_gt);
    NextFinder brace_plain(s, is_brace);
    NextFinder brace_tagged(s, is_brace);
    NextFinder space_after_tag(s, not_space);
    NextFinder space_after_holder(s, not_space);

    // The placeholder at p; its end, or none.
    auto placeholder_at = [&](size_t p, NextFinder<std::u32string, decltype(is_brace)>& brace) -> size_t {
        // In "{{RAG:FILE:a}}" q moves from 2 to 6 to 11, the brace is found at 12 and the end is
        // 14. An empty key fails on close == q, and a key with a single '}' inside fails on the
        // character after it.
        if (!starts_with_at(s, p, U"{{")) return std::u32string::npos;
        size_t q = p + 2;
        if (starts_with_at(s, q, U"RAG:")) q += 4;
        if (!starts_with_at(s, q, U"FILE:") && !starts_with_at(s, q, U"NODE:")) return std::u32string::npos;
        q += 5;
        const size_t close = brace(q);
        if (close == q || close + 1 >= s.size() || s[close + 1] != U'}') return std::u32string::npos;
        return close + 2;
    };

    size_t i = 0;
    while (i < s.size()) {
        const char32_t c = s[i];
        size_t holder_end = std::u32string::npos;
        if (c == U'<') {
            // The tag runs to the first '>', across line ends too, and must not be empty. Only
            // white space may stand between it and the placeholder.
            const size_t gt = tag_end(i + 1);
            if (gt < s.size() && gt > i + 1) {
                holder_end = placeholder_at(space_after_tag(gt + 1), brace_tagged);
            }
        } else if (c == U'{') {
            holder_end = placeholder_at(i, brace_plain);
        }
        if (holder_end == std::u32string::npos) {
            // Moves on by one character only, so a placeholder behind a '<' that opened no block
            // is still found.
            ++i;
            continue;
        }
        // The closing tag is optional and its name is not compared: "<a>{{NODE:3}}</b>" is one
        // block from 0 to 17. Without a closing tag the block ends at the placeholder and the
        // white space behind it stays outside.
        size_t end = holder_end;
        const size_t after = space_after_holder(holder_end);
        if (starts_with_at(s, after, U"</")) {
            const size_t gt = close_end(after + 2);
            if (gt < s.size() && gt > after + 2) end = gt + 1;
        }
        blocks.push_back({i, end});
        // Resuming at the end keeps the blocks ascending and free of overlap, which
        // without_source_blocks relies on.
        i = end;
    }
    return blocks;
}

}  // namespace

std::vector<SourceBlock> find_source_blocks(std::string_view raw,
                                            const std::function<bool(const std::string&)>& has_key) {
    const std::u32string s = text::to_u32(raw);
    std::vector<SourceBlock> blocks;
    for (const RawBlock& b : scan_blocks(s)) {
        SourceBlock block{b.start, b.end, false, {}};
        const std::u32string_view stretch = std::u32string_view(s).substr(b.start, b.end - b.start);
        // Also matches inside "RAG:FILE:". A block without it keeps an empty file_key and is not
        // marked missing.
        const size_t file = stretch.find(U"FILE:");
        if (file != std::u32string_view::npos) {
            const size_t close = stretch.find(U"}}", file + 5);
            block.file_key = text::from_u32(stretch.substr(
                file + 5, close == std::u32string_view::npos ? std::u32string_view::npos : close - file - 5));
            // An empty has_key skips the lookup, and no block is marked missing.
            block.missing = has_key && !has_key(block.file_key);
        }
        blocks.push_back(std::move(block));
    }
    return blocks;
}

std::vector<std::string> source_block_texts(std::string_view raw) {
    const std::u32string s = text::to_u32(raw);
    std::vector<std::string> texts;
    for (const RawBlock& b : scan_blocks(s))
        texts.push_back(text::from_u32(s.substr(b.start, b.end - b.start)));
    return texts;
}

std::string without_source_blocks(std::string_view raw) {
    const std::u32string s = text::to_u32(raw);
    std::u32string rest;
    size_t at = 0;
    for (const RawBlock& b : scan_blocks(s)) {
        // Copies the gaps between blocks as they are, so "Use {{FILE:a}} now" keeps both spaces
        // around the cut.
        rest.append(s, at, b.start - at);
        at = b.end;
    }
    rest.append(s, at, std::u32string::npos);
    return text::from_u32(rest);
}

std::optional<TextRange> block_containing(const std::vector<TextRange>& blocks, size_t pos) {
    for (const TextRange& b : blocks) {
        // The end counts as inside, so a cursor directly behind the last character still belongs
        // to the block.
        if (b.start <= pos && pos <= b.end) return b;
    }
    return std::nullopt;
}

std::optional<TextRange> block_to_delete(const std::vector<TextRange>& blocks, size_t pos, bool backspace) {
    // Unlike block_containing this leaves the end out, as it asks about the character at a
    // position. For a block {4, 14} and the cursor at 14, backspace looks at 13 and returns the
    // block, while delete returns none.
    auto marked = [&](size_t at) {
        return std::any_of(blocks.begin(), blocks.end(),
                           [at](const TextRange& b) { return b.start <= at && at < b.end; });
    };
    if (marked(pos)) return block_containing(blocks, pos);
    if (backspace && pos > 0 && marked(pos - 1)) return block_containing(blocks, pos - 1);
    return std::nullopt;
}

// Each range refers to the text left by the cuts before it, so they must be applied in the order
// returned. With key "a" in "{{FILE:a}} x {{FILE:a}}" and both placeholders given as blocks, the
// result is {0, 10} and then {3, 13}, not {13, 23}.
std::vector<TextRange> tag_removals(std::string_view raw, const std::string& key, const std::string& type,
                                    std::vector<TextRange> blocks) {
    std::u32string s = text::to_u32(raw);
    std::vector<TextRange> removals;
    // Maps a position to the text after a cut: before it nothing changes, inside it falls to the
    // start of the cut, behind it moves left by the length of the cut.
    auto shift = [](size_t p, const TextRange& cut) {
        if (p <= cut.start) return p;
        if (p <= cut.end) return cut.start;
        return p - (cut.end - cut.start);
    };
    for (const std::string& placeholder : {plain_placeholder(key, type), rag_placeholder(key, type)}) {
        const std::u32string needle = text::to_u32(placeholder);
        // Starts from the front again because the erase moved everything behind it. The loop ends
        // because each cut takes out at least the placeholder itself.
        for (size_t at = s.find(needle); at != std::u32string::npos; at = s.find(needle)) {
            TextRange cut{at, at + needle.size()};
            const bool first_marked = std::any_of(blocks.begin(), blocks.end(), [at](const TextRange& b) {
                return b.start <= at && at < b.end;
            });
            // Widens the cut to the block that covers the whole placeholder, so its surrounding
            // tags go with it; otherwise only the placeholder is cut.
            if (first_marked) {
                for (const TextRange& b : blocks) {
                    if (b.start <= at && b.end >= at + needle.size()) {
                        cut = b;
                        break;
                    }
                }
            }
            removals.push_back(cut);
            s.erase(cut.start, cut.end - cut.start);
            std::vector<TextRange> moved;
            for (const TextRange& b : blocks) {
                TextRange m{shift(b.start, cut), shift(b.end, cut)};
                // The block just cut collapses to an empty range and is dropped here.
                if (m.end > m.start) moved.push_back(m);
            }
            blocks = std::move(moved);
        }
    }
    return removals;
}

}  // namespace core
