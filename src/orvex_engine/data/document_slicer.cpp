/*
 * Cuts an entry into titled slices. slice_document tries three ways in turn and returns the first
 * that yields a slice: page markers, headings found in the text, then equal parts. These share
 * prepare, which gives the outline and the stripped body that the offsets refer to.
 * slice_custom_regex stands apart: it needs no outline and cuts wherever the caller's pattern
 * matches. Results are gathered through SliceMap::set_slice, where a repeated title replaces the
 * earlier slice, so a map can hold fewer slices than there were headings.
 */
#include "orvex_engine/data/document_slicer.h"

#include "orvex_engine/cabinet/markup_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "support/log.h"
#include "support/regex.h"
#include "support/text.h"

#include <algorithm>
#include <optional>

namespace orvex {

namespace {

using markup::element_text;
using markup::find_element;
using markup::remove_elements;
using markup::remove_tags;

namespace text = support::text;
using support::Regex;

constexpr std::string_view BODY_OPEN = "<Body>";
constexpr std::string_view BODY_CLOSE = "</Body>";
constexpr size_t MAX_TITLE_CHARS = 50;
// Longer digit runs cannot be real page numbers and would overflow.
constexpr size_t MAX_PAGE_DIGITS = 9;

struct Prepared {
    std::vector<StructureEntry> structure;
    std::string body;
};

std::optional<Prepared> prepare(std::string_view content) {
    if (!ContentAnalyzer::get_meta(content).has_structure) return std::nullopt;
    auto body = element_text(content, BODY_OPEN, BODY_CLOSE);
    if (!body) return std::nullopt;
    Prepared p;
    p.body = text::strip(*body);
    p.structure = ContentAnalyzer::get_structure(content);
    // A word-processor document with titles only is cut at its titles.
    bool all_titles = !p.structure.empty() && std::all_of(p.structure.begin(), p.structure.end(),
                                                          [](const auto& e) { return e.level == 0; });
    // Raising 0 to 1 lets the default split_level of 1 hit these titles; split_level 0 then finds
    // no target. Mixed outlines stay as they are: levels 0, 1, 1 are cut at the last two only.
    if (all_titles) {
        for (auto& e : p.structure) e.level = 1;
    }
    return p;
}

bool is_target(int level, int split_level) {
    return split_level == -1 || level == split_level;
}

// A page may be missing, null or negative in the outline; such entries neither start nor end a
// page slice.
bool has_page(const StructureEntry& e) {
    return e.page.has_value() && *e.page >= 0;
}

struct PageSpan {
    long long number;
    size_t start;  // byte offsets of the page's text in the body
    size_t end;
};

// A page's text runs from the end of its marker to the start of the next accepted one. In "[PAGE
// 0]ab[PAGE 1]cd" page 0 is bytes 8 to 10 and page 1 is bytes 18 to 20. Text before the first
// marker belongs to no page, and a marker with too many digits stays as ordinary text of the page
// around it.
std::vector<PageSpan> find_pages(const std::string& body) {
    static const Regex MARKER(R"(\[PAGE\s+([0-9]+)\])");
    std::vector<PageSpan> pages;
    for (const auto& m : MARKER.find_all(body)) {
        std::string digits = m.group(1);
        if (digits.size() > MAX_PAGE_DIGITS) continue;
        if (!pages.empty()) pages.back().end = m.start();
        pages.push_back({std::stoll(digits), m.end(), body.size()});
    }
    return pages;
}

SliceMap slice_by_pages(const Prepared& p, int split_level, bool recursive) {
    SliceMap slices;
    std::vector<PageSpan> pages = find_pages(p.body);
    long long page_count = 0;
    // One past the highest page number, not the number of markers: pages 3 and 4 give 5. It is the
    // exclusive end for an entry that no later one closes.
    for (const auto& page : pages) page_count = std::max(page_count, page.number + 1);

    const auto& entries = p.structure;
    for (size_t i = 0; i < entries.size(); ++i) {
        const StructureEntry& entry = entries[i];
        if (!is_target(entry.level, split_level) || !has_page(entry)) continue;
        const long long first = *entry.page;
        long long end_page = page_count;
        // The slice ends before the page of the first later entry that closes it; entries on the
        // same page never do, so two headings on one page get the same text. For level 1 on page
        // 2, level 2 on page 3 and level 1 on page 5, the first slice covers pages 2 to 4 when
        // recursive, and page 2 alone otherwise.
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const StructureEntry& later = entries[j];
            if (!has_page(later) || *later.page <= first) continue;
            if (recursive && later.level > entry.level) continue;
            end_page = *later.page;
            break;
        }

        size_t start = std::string::npos, end = 0;
        // The pages in range become one stretch of the body, so the markers between them stay in
        // the slice. An entry whose range holds no page of the body gives none.
        for (const auto& page : pages) {
            if (page.number < first || page.number >= end_page) continue;
            if (start == std::string::npos) start = page.start;
            end = page.end;
        }
        if (start == std::string::npos) continue;
        std::string slice = text::strip(std::string_view(p.body).substr(start, end - start));
        if (slice.empty()) continue;
        std::string title = text::strip(entry.text);
        if (title.empty()) title = "Section " + std::to_string(slices.size() + 1);
        slices.set_slice(title, slice);
    }
    return slices;
}

SliceMap slice_equal_parts(const Prepared& p, int split_level) {
    SliceMap slices;
    std::vector<const StructureEntry*> targets;
    for (const auto& e : p.structure) {
        if (is_target(e.level, split_level)) targets.push_back(&e);
    }
    const size_t length = text::length(p.body);
    if (targets.empty() || length == 0) return slices;
    // Ten code points over three targets give parts of 3, 3 and 4, the last one taking the
    // remainder. With more targets than code points the part is 1, and the loop stops when the
    // text runs out.
    const size_t part = std::max<size_t>(1, length / targets.size());

    std::string_view body = p.body;
    size_t start_cp = 0, start_byte = 0;
    for (size_t i = 0; i < targets.size() && start_cp < length; ++i) {
        const bool last = i + 1 == targets.size();
        const size_t end_cp = last ? length : std::min(length, start_cp + part);
        // Cuts are counted in code points so that none falls inside a UTF-8 character. Measuring
        // from start_byte avoids walking the body from its beginning for each part.
        const size_t end_byte = start_byte + text::byte_offset(body.substr(start_byte), end_cp - start_cp);
        std::string slice = text::strip(body.substr(start_byte, end_byte - start_byte));
        start_cp = end_cp;
        start_byte = end_byte;
        if (slice.empty()) continue;
        std::string title = text::strip(targets[i]->text);
        if (title.empty()) title = "Section " + std::to_string(i + 1);
        slices.set_slice(title, slice);
    }
    return slices;
}

// The heading's words in order, with anything but word characters between them;
// a heading without words is searched for as it is.
std::optional<Regex> heading_pattern(const std::string& heading) {
    // For "2.1 Scope" the words are 2, 1 and Scope, so the pattern also matches "2.1  SCOPE" or a
    // heading broken over two lines. The word boundaries keep "Scope" from matching inside
    // "Scopes".
    static const Regex WORD(R"(\w+)");
    std::vector<std::string> words = WORD.findall(heading);
    std::string pattern;
    if (words.empty()) {
        pattern = Regex::escape(heading);
    } else {
        for (size_t i = 0; i < words.size(); ++i) {
            if (i != 0) pattern += R"(\W+)";
            pattern += R"(\b)" + Regex::escape(words[i]) + R"(\b)";
        }
    }
    return Regex::compile(pattern, Regex::IGNORECASE);
}

std::string chunk_title(const std::string& match_text, size_t index) {
    static const Regex UNWANTED(R"([^\w\s-])");
    // The cut to 50 characters comes before the clean-up, so the final title can be shorter. "##
    // Results: 2nd" becomes "Results 2nd", and a match made only of punctuation falls back to its
    // number, Chunk_3 for index 2.
    std::string title = text::slice(text::strip(match_text), 0, MAX_TITLE_CHARS);
    title = text::replace_all(title, "\n", " ");
    title = text::strip(UNWANTED.sub(title, ""));
    if (title.empty()) title = "Chunk_" + std::to_string(index + 1);
    return title;
}

}  // namespace

// ---- SliceMap ----

void SliceMap::set(const std::string& title, std::string content) {
    auto it = index.find(title);
    if (it != index.end()) {
        entries[it->second].second = std::move(content);
        return;
    }
    // The position is taken before the entry is appended, so it is the one the new entry will
    // have. Entries are never removed or reordered, which keeps stored positions valid.
    index.emplace(title, entries.size());
    entries.emplace_back(title, std::move(content));
}

void SliceMap::set_slice(const std::string& title, std::string_view text) {
    set(title, text_file_content(title, text));
}

bool SliceMap::contains(std::string_view title) const {
    return find(title) != nullptr;
}

const std::string* SliceMap::find(std::string_view title) const {
    auto it = index.find(std::string(title));
    // The pointer leads into the entries vector, so a later set() may invalidate it.
    return it == index.end() ? nullptr : &entries[it->second].second;
}

std::vector<std::string> SliceMap::titles() const {
    std::vector<std::string> out;
    out.reserve(entries.size());
    for (const auto& e : entries) out.push_back(e.first);
    return out;
}

std::string text_file_content(std::string_view name, std::string_view text) {
    std::string out = "<SourceFile name='";
    out += markup::escape_attribute(name);
    out += "'>\n";
    out += text;
    out += "\n</SourceFile>";
    return out;
}

// ---- slicing ----

SliceMap slice_document(std::string_view content, int split_level, bool recursive) {
    auto p = prepare(content);
    if (!p) return {};
    bool any_target = std::any_of(p->structure.begin(), p->structure.end(),
                                  [&](const auto& e) { return is_target(e.level, split_level); });
    if (!any_target) return {};

    bool any_page = std::any_of(p->structure.begin(), p->structure.end(), has_page);
    // Pages are used only when the outline has page numbers and the body has markers to match
    // them. If no slice comes of it, for instance because the numbers do not meet, the headings
    // are tried next.
    if (any_page && text::contains(p->body, "[PAGE ")) {
        SliceMap by_pages = slice_by_pages(*p, split_level, recursive);
        if (!by_pages.empty()) return by_pages;
    }
    SliceMap by_headings = slice_document_regex(content, split_level, recursive);
    if (!by_headings.empty()) return by_headings;
    return slice_equal_parts(*p, split_level);
}

SliceMap slice_document_regex(std::string_view content, int split_level, bool recursive) {
    auto p = prepare(content);
    if (!p) return {};

    struct Found {
        std::string title;
        int level;
        size_t start;
    };
    std::vector<Found> found;
    // Each search starts where the last match ended, so found stays in body order and a repeated
    // heading text gets its next occurrence. A heading that is not found leaves pos alone.
    // Headings of every level are searched, not just the targets, because the others can end a
    // slice.
    size_t pos = 0;
    for (const auto& entry : p->structure) {
        std::string heading = text::strip(entry.text);
        if (heading.empty()) continue;
        auto pattern = heading_pattern(heading);
        if (!pattern) continue;
        auto m = pattern->search(p->body, pos);
        if (!m) continue;
        found.push_back({std::move(heading), entry.level, m->start()});
        pos = m->end();
    }

    std::vector<size_t> targets;
    for (size_t i = 0; i < found.size(); ++i) {
        if (is_target(found[i].level, split_level)) targets.push_back(i);
    }
    SliceMap slices;
    if (targets.empty()) return slices;

    std::string_view body = p->body;
    // Everything before the first target is kept here, including headings of other levels that
    // stand above it.
    if (size_t first = found[targets.front()].start; first > 0) {
        std::string preamble = text::strip(body.substr(0, first));
        if (!preamble.empty()) slices.set_slice("Preamble", preamble);
    }
    for (size_t t : targets) {
        const Found& own = found[t];
        size_t end = body.size();
        for (size_t j = t + 1; j < found.size(); ++j) {
            if (found[j].start <= own.start) continue;
            // With levels 1, 2, 1 and split_level 1, a recursive first slice runs on to the second
            // level 1 heading. Without recursive it stops at the level 2 heading, whose text then
            // lands in no slice.
            if (recursive && found[j].level > own.level) continue;
            end = found[j].start;
            break;
        }
        std::string slice = text::strip(body.substr(own.start, end - own.start));
        if (slice.empty()) continue;
        slices.set_slice(own.title, slice);
    }
    return slices;
}

SliceMap slice_custom_regex(std::string_view content, std::string_view pattern) {
    std::string subject;
    // A body is searched as it stands, tags included; any other entry is searched with its tags
    // removed.
    if (auto body = element_text(content, BODY_OPEN, BODY_CLOSE)) {
        subject = std::string(*body);
    } else {
        // Only the trailer's link lines are metadata; the same markup in the text is content.
        size_t split = ContentAnalyzer::trailer_start(content);
        std::string trailer = remove_elements(content.substr(split), "<SourcePath>", "</SourcePath>");
        trailer = remove_elements(trailer, "<AutoRefresh>", "</AutoRefresh>");
        subject = remove_tags(std::string(content.substr(0, split)) + trailer);
    }

    std::string error;
    auto re = Regex::compile(pattern, Regex::MULTILINE, &error);
    if (!re) {
        support::log_line("[Slicer] Invalid pattern '" + std::string(pattern) + "': " + error);
        return {};
    }
    bool hit_limit = false;
    std::vector<Regex::Match> matches = re->find_all(subject, &hit_limit);
    // A pattern that ran into its limit part-way would leave a last slice that
    // swallows the rest of the text: give no slices at all.
    if (hit_limit) return {};
    SliceMap slices;
    std::string_view s = subject;
    // Each slice begins with its own match and runs to the next one. Matches at 5 and 12 in a text
    // of 20 bytes give 5 to 12 and 12 to 20; the bytes before 5 go into no slice.
    for (size_t i = 0; i < matches.size(); ++i) {
        size_t start = matches[i].start();
        size_t end = i + 1 < matches.size() ? matches[i + 1].start() : s.size();
        slices.set_slice(chunk_title(matches[i].group(0), i), text::strip(s.substr(start, end - start)));
    }
    return slices;
}

}  // namespace orvex
