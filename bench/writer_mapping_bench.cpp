// The Live Writer's three mappings between a book-length document as opened
// and its edited text: 2,000,000 characters in paragraphs (one structure node
// each, a heading now and then) with 50 scattered edits, a few of them
// breaking or joining lines. Goal: each under 100 ms.
//
//  - structure map: the offset map of the opened body against the current
//    text, and every node's start and end through it (the inline structure
//    hints after an edit);
//  - Reject's relocation: the span where Reject puts an edit's before text
//    back, from its anchors when its stored positions went stale;
//  - write-back mapping: the current lines onto the document's paragraphs.
//
// The offset map is also checked once against the exact character comparison
// of the sequence matcher (several seconds on this size): how many node
// boundaries map elsewhere through it. VELMORA_BENCH_RUNS sets the runs of
// each (default 7); VELMORA_BENCH_EXACT=0 leaves the exact comparison out;
// VELMORA_BENCH_CHARS sets the document's characters (default 2,000,000; the
// goal is for that size), to see how each mapping grows.

#include "core/writer/edits_pane_model.h"
#include "core/writer/structure_map.h"
#include "core/writer/write_back.h"
#include "core/writer/writer_text.h"
#include "orvex_engine/data/sequence_matcher.h"
#include "support/big_buffer.h"
#include "support/text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace writer = core::writer;

// Paragraphs of made-up words with capitals, commas, numbers and accented
// syllables, until the text has `chars` code points; one node per paragraph.
struct Document {
    std::string text;
    std::vector<orvex::DocStructureNode> nodes;
    std::vector<std::string> paragraphs;
};

Document document(std::mt19937& rng, size_t chars) {
    static const char* const SYLLABLES[] = {"ka", "lo", "ren", "ti", "mar", "se", "qu", "an",  "do",
                                            "vi", "ne", "pra", "ol", "est", "um", "ba", "ché", "ro"};
    Document doc;
    size_t count = 0;
    while (count < chars) {
        std::string paragraph;
        const bool heading = doc.paragraphs.size() % 25 == 0;
        const unsigned words = heading ? 3 + rng() % 5 : 20 + rng() % 120;
        for (unsigned w = 0; w < words; ++w) {
            std::string word;
            for (unsigned s = 1 + rng() % 3; s > 0; --s) word += SYLLABLES[rng() % std::size(SYLLABLES)];
            if (rng() % 40 == 0) word = std::to_string(rng() % 2000);
            if (w == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
            paragraph += word;
            if (w + 1 < words) paragraph += rng() % 12 == 0 ? (rng() % 2 ? ". " : ", ") : " ";
        }
        if (!heading) paragraph += '.';
        orvex::DocStructureNode node;
        node.id = "p_" + std::to_string(doc.paragraphs.size());
        node.level = heading ? 1 : -1;
        node.style_name = heading ? "Heading 1" : "Normal";
        node.text = paragraph;
        node.start_offset = static_cast<long long>(count);
        count += support::text::length(paragraph);
        node.end_offset = static_cast<long long>(count);
        ++count;  // the line feed
        doc.text += paragraph;
        doc.text += '\n';
        doc.nodes.push_back(std::move(node));
        doc.paragraphs.push_back(std::move(paragraph));
    }
    return doc;
}

// One edit of the current text, in code points: `after` where `before` was.
struct Edit {
    size_t at = 0;
    std::u32string before, after;
};

// `count` edits in distinct places, made from the end towards the start so
// that each one's place holds: words put in, characters taken out or
// replaced, and every tenth a line broken or two lines joined.
std::vector<Edit> scattered_edits(std::mt19937& rng, std::u32string& text, int count) {
    std::vector<size_t> places;
    for (int e = 0; e < count; ++e) places.push_back(rng() % (text.size() - 20));
    std::sort(places.begin(), places.end(), std::greater<>());
    std::vector<Edit> edits;
    for (size_t k = 0; k < places.size(); ++k) {
        Edit edit;
        edit.at = places[k];
        if (k % 10 == 5) {
            edit.after = U"\n";  // a paragraph broken in two
        } else if (k % 10 == 9) {
            edit.at = text.find(U'\n', edit.at);  // two paragraphs joined
            edit.before = U"\n";
            edit.after = U" ";
        } else if (k % 3 == 0) {
            edit.after = U"inserted words ";
        } else if (k % 3 == 1) {
            edit.before = text.substr(edit.at, 1 + rng() % 8);
        } else {
            edit.before = text.substr(edit.at, 4);
            edit.after = U"XYZW";
        }
        if (edit.before.find(U'\n') != std::u32string::npos && edit.before != U"\n") edit.before.clear();
        text.replace(edit.at, edit.before.size(), edit.after);
        edits.push_back(std::move(edit));
    }
    return edits;
}

double thread_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <class F>
void timed(const char* title, int runs, F&& f) {
    std::vector<double> wall, cpu;
    for (int r = 0; r < runs; ++r) {
        const double c = thread_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        f();
        wall.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        cpu.push_back(thread_cpu_ms() - c);
    }
    const double ms = median(wall);
    std::printf("  %-22s %8.2f ms wall  %8.2f ms processor  (goal < 100 ms: %s)\n", title, ms, median(cpu),
                ms < 100 ? "met" : "NOT met");
}

}  // namespace

int main() {
    support::tune_allocator();  // as the program does first thing
    const char* runs_env = std::getenv("VELMORA_BENCH_RUNS");
    const int runs = runs_env ? std::max(1, std::atoi(runs_env)) : 7;
    const char* exact_env = std::getenv("VELMORA_BENCH_EXACT");
    const bool exact = !exact_env || std::string(exact_env) != "0";

    const char* chars_env = std::getenv("VELMORA_BENCH_CHARS");
    const long long chars = chars_env ? std::max(1000LL, std::atoll(chars_env)) : 2000000;

    std::mt19937 rng(20240517);
    const Document doc = document(rng, static_cast<size_t>(chars));
    std::u32string edited = support::text::to_u32(doc.text);
    const std::vector<Edit> edits = scattered_edits(rng, edited, 50);
    const std::string current = support::text::from_u32(edited);
    std::printf(
        "document: %zu paragraphs, %zu and %zu code points (%zu and %zu bytes), %zu edits, %u processors\n",
        doc.paragraphs.size(), support::text::length(doc.text), edited.size(), doc.text.size(),
        current.size(), edits.size(), std::thread::hardware_concurrency());

    // The record of an edit that put words in, as Reject finds it after the
    // others: its stored place no longer holds its text, its anchors do.
    writer::EditRecord record;
    for (const Edit& e : edits)
        if (e.after == U"inserted words ") {
            record.before = support::text::from_u32(e.before);
            record.after = support::text::from_u32(e.after);
            const writer::OffsetMap map(doc.text, current);
            const writer::StructuralAnchors anchors = writer::structural_anchors(
                doc.nodes, map, static_cast<long long>(e.at), static_cast<long long>(e.at + e.after.size()));
            record.anchor_node_ids = anchors.anchor_node_ids;
            record.local_offsets = anchors.local_offsets;
            record.start_index = "1.0";
            record.end_index = "1.15";
            break;
        }

    std::printf("\nMappings (medians of %d runs)\n", runs);
    long long sink = 0;
    timed("structure map", runs, [&] {
        const writer::OffsetMap map(doc.text, current);
        for (const auto& node : doc.nodes)
            sink += map.to_current(node.start_offset, false) + map.to_current(node.end_offset, true);
    });
    timed("Reject's relocation", runs, [&] {
        const auto span = writer::locate_reject_span(current, record, doc.nodes);
        sink += span ? span->start : -1;
    });
    const std::vector<int> levels = writer::paragraph_levels(doc.nodes, doc.paragraphs.size());
    const std::vector<std::string> lines = support::text::split(current, "\n");
    timed("write-back mapping", runs, [&] {
        sink += static_cast<long long>(writer::map_lines_to_paragraphs(doc.paragraphs, lines, levels).size());
    });

    if (exact) {
        const writer::OffsetMap map(doc.text, current);
        const auto start = std::chrono::steady_clock::now();
        const std::vector<orvex::EditOp> ops = orvex::SequenceMatcher::of_text(doc.text, current).opcodes();
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The node boundaries through the exact operations, as OffsetMap reads them.
        const auto through = [&ops](long long offset, bool is_end) {
            const auto it = std::upper_bound(
                ops.begin(), ops.end(), offset,
                [](long long o, const orvex::EditOp& op) { return o < static_cast<long long>(op.i2); });
            if (it == ops.end()) return static_cast<long long>(ops.back().j2);
            switch (it->tag) {
                case orvex::EditTag::Equal:
                    return static_cast<long long>(it->j1) + (offset - static_cast<long long>(it->i1));
                case orvex::EditTag::Delete:
                    return static_cast<long long>(it->j1);
                case orvex::EditTag::Insert:
                    return static_cast<long long>(is_end ? it->j2 : it->j1);
                case orvex::EditTag::Replace:
                    break;
            }
            return -1LL;  // inside a replacement: proportional, not compared
        };
        size_t differing = 0, compared = 0;
        for (const auto& node : doc.nodes)
            for (const auto& [offset, is_end] :
                 {std::pair(node.start_offset, false), std::pair(node.end_offset, true)}) {
                const long long want = through(offset, is_end);
                if (want < 0) continue;
                ++compared;
                if (map.to_current(offset, is_end) != want) ++differing;
            }
        std::printf(
            "\nExact character comparison: %.0f ms, %zu operations; node boundaries mapped elsewhere "
            "than through it: %zu of %zu\n",
            ms, ops.size(), differing, compared);
    }
    return sink == 42 ? 1 : 0;
}
