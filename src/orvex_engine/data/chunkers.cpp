/*
 * Cuts one source text into named chunks and serves them to a run one at a time. source_chunks
 * reads a cabinet entry, drops its link lines and passes the text to batch_chunks_of, which picks
 * a cutter by the cut registered for the strategy label; get_batch_chunks does the same for a
 * loose text and turns exceptions into an empty result. The threshold is one string whose meaning
 * depends on the cut: a percentage, a column name, a heading level, a pattern or a line count.
 * ChunkPlan then holds finished chunks and builds pairs and groups only when take asks for them.
 */
#include "orvex_engine/data/chunkers.h"

#include "orvex_engine/cabinet/cabinet_keys.h"
#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/cabinet/markup_text.h"
#include "orvex_engine/data/content_analyzer.h"
#include "orvex_engine/data/document_slicer.h"
#include "orvex_engine/data/fan_out_modes.h"
#include "orvex_engine/data/table_processor.h"
#include "orvex_engine/data/task_parser.h"
#include "support/log.h"
#include "support/text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <unordered_map>

namespace orvex {

namespace {

namespace text = support::text;

}  // namespace

// Python's int() of a text: blanks around, an optional sign, decimal digits
// (single underscores between them allowed). Values beyond the range saturate.
std::optional<long long> parse_whole_number(std::string_view raw) {
    const std::string s = text::strip(raw);
    size_t i = 0;
    bool negative = false;
    // The sign is consumed here, so a lone sign reaches the end of the text and is refused just
    // below, as an empty text is.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    long long value = 0;
    bool saturated = false;
    bool last_digit = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        // An underscore needs a digit on both sides: "1_000" reads as 1000, while "_1", "1_" and
        // "1__0" fall through to the digit test and are refused.
        if (c == '_' && last_digit && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9') {
            last_digit = false;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        last_digit = true;
        if (!saturated) {
            // Tested before multiplying, because signed overflow is undefined. After saturation
            // the loop still runs on, so that a bad character later in the text gives no number
            // rather than the limit.
            if (value > (LLONG_MAX - (c - '0')) / 10) {
                saturated = true;
            } else {
                value = value * 10 + (c - '0');
            }
        }
    }
    // The text of LLONG_MIN itself also arrives here, since its digits exceed LLONG_MAX, and still
    // gives the right value.
    if (saturated) return negative ? LLONG_MIN : LLONG_MAX;
    return negative ? -value : value;
}

namespace {

std::string int_error(std::string_view value) {
    return "invalid literal for int() with base 10: '" + std::string(value) + "'";
}

// Rounds up for a >= 0 and b > 0: ceil_div(100, 30) is 129 / 30 = 4.
long long ceil_div(long long a, long long b) {
    return (a + b - 1) / b;
}

// Joins lines [from, to) with line breaks, releasing each line once copied.
std::string join_lines(std::vector<std::string>& lines, size_t from, size_t to) {
    size_t bytes = 0;
    for (size_t i = from; i < to; ++i) bytes += lines[i].size() + 1;
    std::string out;
    out.reserve(bytes);
    for (size_t i = from; i < to; ++i) {
        if (i != from) out += '\n';
        out += lines[i];
        std::string().swap(lines[i]);
    }
    return out;
}

std::vector<Chunk> slice_chunks(const SliceMap& slices) {
    std::vector<Chunk> out;
    out.reserve(slices.size());
    for (const auto& [title, content] : slices) out.push_back(Chunk{title, content});
    return out;
}

std::vector<Chunk> json_chunks(std::string_view content) {
    std::vector<Chunk> out;
    if (content.empty()) return out;
    const support::json items = TaskParser::extract_json_list(content);
    out.reserve(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // Each item is written back as JSON text, so a string item keeps its quotes; numbering
        // starts at 0.
        out.push_back(Chunk{"Item_" + std::to_string(i), support::dump_json(items[i])});
    }
    return out;
}

// The content with every tag turned into a blank, split at white space.
std::vector<std::string> content_words(std::string_view content) {
    std::string blanked;
    blanked.reserve(content.size());
    for (const auto& [from, to] : markup::outside_tags(content)) {
        blanked.append(content.substr(from, to - from));
        // The blank keeps words on either side of a tag apart, where plain tag removal would join
        // them.
        blanked += ' ';
    }
    return text::split_whitespace(blanked);
}

// Cuts into ceil(100 / p) parts of equal size, the last one shorter. With "30" there are 4 parts,
// so 10 lines give 3, 3, 3 and 1. A threshold that is no number is logged and gives no chunks.
std::vector<Chunk> percentage_chunks(std::string_view content, std::string_view threshold) {
    std::vector<Chunk> out;
    const auto parsed = parse_whole_number(threshold);
    if (!parsed) {
        support::log_line("Pct Split Error: " + int_error(threshold));
        return out;
    }
    // The lower bound keeps zero and negative values out of the division below. The chunk names
    // show the clamped value, not the one given.
    const long long p = std::clamp(*parsed, 1LL, 100LL);
    const long long parts = ceil_div(100, p);
    const std::string suffix = " (" + std::to_string(p) + "%)";
    std::vector<std::string> lines = ContentAnalyzer::extract_raw_lines(content);
    // With fewer lines than parts, the text is cut by words instead, which loses its line breaks:
    // words are joined with single blanks.
    if (static_cast<long long>(lines.size()) < parts) {
        const std::vector<std::string> words = content_words(content);
        if (words.empty()) return out;
        const long long size = ceil_div(static_cast<long long>(words.size()), parts);
        for (long long i = 0; i < parts; ++i) {
            const size_t from = static_cast<size_t>(i * size);
            if (from >= words.size()) break;
            const size_t to = std::min(words.size(), static_cast<size_t>((i + 1) * size));
            std::vector<std::string> part(words.begin() + from, words.begin() + to);
            out.push_back(Chunk{"Part " + std::to_string(i + 1) + suffix, text::join(part, " ")});
        }
        return out;
    }
    const long long size = ceil_div(static_cast<long long>(lines.size()), parts);
    for (long long i = 0; i < parts; ++i) {
        const size_t from = static_cast<size_t>(i * size);
        // Rounding the size up can use the lines before the parts run out: 5 lines in 4 parts take
        // 2 each, so only three chunks are made.
        if (from >= lines.size()) break;
        const size_t to = std::min(lines.size(), static_cast<size_t>((i + 1) * size));
        out.push_back(Chunk{"Part " + std::to_string(i + 1) + suffix, join_lines(lines, from, to)});
    }
    return out;
}

// One chunk per distinct value of the column, in the order of the values'
// texts. The rows are grouped in one pass over the table, which gives the same
// subsets as filtering the table once per value.
std::vector<Chunk> category_chunks(std::string_view content, std::string_view threshold) {
    std::vector<Chunk> out;
    // The column is looked up by the stripped name, while the chunk names below repeat the
    // threshold as it was given.
    const std::string column = text::strip(threshold);
    const Table table = TableProcessor::_content_to_df(content);
    const auto c = table.column_index(column);
    if (!c || table.row_count() == 0) return out;
    const CellColumn& cells = table.cells(*c);
    const ColumnType type = table.types[*c];

    struct Group {
        std::string_view text;  // first occurrence's text
        std::vector<size_t> rows;
    };
    std::vector<Group> groups;
    // The keys, like Group::text, are views into the table's cells, so the table must stay alive
    // and unchanged until the chunks are built.
    std::unordered_map<std::string_view, size_t> index;
    for (size_t r = 0; r < cells.size(); ++r) {
        // Rows with a missing value belong to no group and so appear in no chunk.
        if (cells.is_missing(r)) continue;
        const std::string_view cell = cells.text(r);
        // -0.0 equals 0.0.
        const std::string_view key =
            type == ColumnType::Real && cell == "-0.0" ? std::string_view("0.0") : cell;
        auto [it, added] = index.emplace(key, groups.size());
        if (added) groups.push_back(Group{cell, {}});
        groups[it->second].rows.push_back(r);
    }
    // Values are ordered as text, not as numbers: "10" comes before "9".
    std::stable_sort(groups.begin(), groups.end(),
                     [](const Group& a, const Group& b) { return a.text < b.text; });

    out.reserve(groups.size());
    for (Group& group : groups) {
        const CellValue value = cell_value(group.text, type);
        const std::string shown = value_text(value);
        // A NaN equals nothing, so its subset keeps the header only.
        if (const double* d = std::get_if<double>(&value); d && std::isnan(*d)) group.rows.clear();
        out.push_back(Chunk{std::string(threshold) + ": " + shown,
                            table_content("Subset_" + shown, table, group.rows)});
    }
    return out;
}

// Lines a row chunk takes: the value, 30 when it is not a number, at least 1.
size_t rows_per_chunk(std::string_view threshold) {
    return static_cast<size_t>(std::max(1LL, parse_whole_number(threshold).value_or(30)));
}

// Consumes content (its buffer holds the lines while the batches are made).
std::vector<Chunk> row_chunks(std::string content, std::string_view threshold, bool skip_header,
                              size_t* raw_lines) {
    std::vector<Chunk> out;
    const std::vector<std::string_view> lines = ContentAnalyzer::raw_lines_in_place(content);
    // Counted before the header is dropped, so a caller that wants data rows has to subtract it.
    if (raw_lines) *raw_lines = lines.size();
    const size_t first = skip_header && !lines.empty() ? 1 : 0;
    const size_t step = rows_per_chunk(threshold);
    out.reserve((lines.size() - first) / step + 1);
    size_t from = first;
    while (from < lines.size()) {
        // Comparing with the lines left avoids computing from + step, which matters because a
        // saturated threshold makes step enormous.
        const size_t to = from + std::min(step, lines.size() - from);
        std::string joined;
        size_t bytes = to - from;
        for (size_t i = from; i < to; ++i) bytes += lines[i].size();
        joined.reserve(bytes);
        for (size_t i = from; i < to; ++i) {
            if (i != from) joined += '\n';
            joined += lines[i];
        }
        // The name is made before the chunk is added, so the first batch is "Batch 0".
        out.push_back(Chunk{"Batch " + std::to_string(out.size()), std::move(joined)});
        from = to;
    }
    return out;
}

}  // namespace

// Only the row mode writes raw_lines and consumes the text; the other cutters read it and copy
// what they need. Callers should treat content as spent either way.
std::vector<Chunk> batch_chunks_of(std::string&& content, std::string_view strategy,
                                   std::string_view threshold, bool skip_header, size_t* raw_lines) {
    const FanOutCut cut = fan_out_row_of(strategy).cut;
    if (cut == FanOutCut::JsonItems) return json_chunks(content);
    if (content.empty()) return {};
    switch (cut) {
        case FanOutCut::JsonItems:
            break;
        case FanOutCut::PatternSlices:
            return slice_chunks(slice_custom_regex(content, threshold));
        case FanOutCut::DocumentSections: {
            const long long level = parse_whole_number(threshold).value_or(1);
            // Clamped first, because narrowing a saturated long long to int would give an
            // unrelated level.
            const int split_level = static_cast<int>(std::clamp<long long>(level, INT_MIN, INT_MAX));
            return slice_chunks(slice_document(content, split_level));
        }
        // Sub-files are cabinet entries, not parts of the content (source_chunks gathers them).
        case FanOutCut::SubFiles:
            return {};
        case FanOutCut::PercentParts:
            return percentage_chunks(content, threshold);
        case FanOutCut::ColumnValues:
            return category_chunks(content, threshold);
        case FanOutCut::RowBatches:
            break;
    }
    return row_chunks(std::move(content), threshold, skip_header, raw_lines);
}

bool holds_table(std::string_view content) {
    return !content.empty() && ContentAnalyzer::get_type(content) == "Table";
}

bool holds_table(const std::shared_ptr<const std::string>& content) {
    if (!content) return false;
    // The texts typed last, each known by the text itself: a text that went
    // is no longer found, even should a new one take its place in memory.
    struct Typed {
        std::weak_ptr<const std::string> text;
        bool table = false;
    };
    constexpr size_t KEPT = 16;
    static std::mutex mutex;
    static std::deque<Typed> kept;
    {
        std::lock_guard lock(mutex);
        // lock() gives null for a text that is gone, and content is not null here, so a dead
        // record cannot match. The comparison is by address, not by characters.
        for (const Typed& typed : kept)
            if (typed.text.lock() == content) return typed.table;
    }
    // Typing runs without the lock, so a large text does not hold up other callers. Two threads
    // asking for the same new text may both type it and store the same answer twice.
    const bool table = holds_table(std::string_view(*content));
    std::lock_guard lock(mutex);
    kept.push_back({content, table});
    // The oldest record goes first; a hit does not move a record to the back.
    if (kept.size() > KEPT) kept.pop_front();
    return table;
}

// Must agree with row_chunks on lines, header and step. For 61 raw lines with skip_header and a
// threshold of "30", 60 lines remain and the count is 2; no lines give 0.
size_t row_chunk_count(std::string_view content, std::string_view threshold, bool skip_header) {
    std::string text = ContentAnalyzer::without_link_lines(content);
    size_t lines = ContentAnalyzer::raw_lines_in_place(text).size();
    if (skip_header && lines > 0) --lines;
    const size_t step = rows_per_chunk(threshold);
    return (lines + step - 1) / step;
}

std::vector<Chunk> source_chunks(const FileCabinet& cabinet, const std::string& key,
                                 std::string_view strategy, std::string_view threshold, bool skip_header,
                                 SourceFacts* facts) {
    // Sub-files are separate entries, so this path leaves facts as they were.
    if (fan_out_row_of(strategy).cut == FanOutCut::SubFiles) {
        if (!cabinet.contains(key)) return {};
        return sub_file_chunks(cabinet, key);
    }
    std::optional<std::string> content = cabinet.get(key);
    if (!content) return {};
    if (facts) {
        facts->found = true;
        // Typed on the whole entry, before the link lines are taken off.
        facts->table = holds_table(*content);
    }
    // SIZE_MAX marks "not written": it survives when the cut was not by rows or the text was
    // empty, and raw_lines then stays unset.
    size_t lines = SIZE_MAX;
    // The chunks go to a model: the entry's link lines stay behind.
    std::vector<Chunk> chunks = batch_chunks_of(ContentAnalyzer::without_link_lines(*content), strategy,
                                                threshold, skip_header, &lines);
    if (facts && lines != SIZE_MAX) facts->raw_lines = lines;
    return chunks;
}

std::vector<Chunk> get_batch_chunks(std::string_view content_str, std::string_view strategy,
                                    std::string_view threshold_val, bool skip_header) {
    try {
        // batch_chunks_of consumes its argument, so it gets a copy and the caller's text stays
        // intact.
        return batch_chunks_of(std::string(content_str), strategy, threshold_val, skip_header, nullptr);
    } catch (const std::exception& e) {
        support::log_line(std::string("[Fan-out] Could not cut the source: ") + e.what());
        return {};
    }
}

std::vector<Chunk> sub_file_chunks(const FileCabinet& cabinet, const std::string& key) {
    std::vector<Chunk> out;
    for (const std::string& child : cabinet.keys()) {
        if (!key_is_below(child, key)) continue;
        // An entry removed meanwhile is left out.
        std::optional<std::string> content = cabinet.get(child);
        if (!content) continue;
        out.push_back(Chunk{key_title(child), ContentAnalyzer::without_link_lines(*content)});
    }
    return out;
}

ChunkPlan ChunkPlan::pairs(std::vector<Chunk> a, std::string a_key, std::vector<Chunk> b, std::string b_key) {
    ChunkPlan plan;
    // An empty side yields the default plan, whose size is 0, so base_size and take_base never
    // meet a pair plan with an empty B.
    if (a.empty() || b.empty()) return plan;
    plan.items = std::move(a);
    plan.b_items = std::move(b);
    plan.paired = true;
    plan.a_key = std::move(a_key);
    plan.b_key = std::move(b_key);
    return plan;
}

void ChunkPlan::group(long long factor) {
    group_size = factor > 1 ? static_cast<size_t>(factor) : 1;
}

size_t ChunkPlan::base_size() const {
    return paired ? items.size() * b_items.size() : items.size();
}

size_t ChunkPlan::size() const {
    const size_t base = base_size();
    if (group_size <= 1 || base == 0) return base;
    // Rounds up without adding group_size to base, which could wrap for a huge factor: 7 chunks in
    // groups of 3 give 6 / 3 + 1 = 3.
    return (base - 1) / group_size + 1;
}

Chunk ChunkPlan::take_base(size_t j) {
    // Only a plain chunk is moved out. In a paired plan each chunk of A and B serves several
    // pairs, so they are copied below.
    if (!paired) return std::move(items[j]);
    // B runs fastest: with 3 chunks in B, j = 4 takes A's index 1 and B's index 1.
    const Chunk& a = items[j / b_items.size()];
    const Chunk& b = b_items[j % b_items.size()];
    Chunk pair;
    pair.name = "A:[" + a.name + "] + B:[" + b.name + "]";
    // The fixed label text takes 42 bytes, so 48 leaves the content growing without a second
    // allocation.
    pair.content.reserve(a.content.size() + b.content.size() + a_key.size() + b_key.size() + 48);
    pair.content += "--- SOURCE A (" + a_key + ") ---\n";
    pair.content += a.content;
    pair.content += "\n\n--- SOURCE B (" + b_key + ") ---\n";
    pair.content += b.content;
    return pair;
}

// Joins the base chunks of group i and names the result after its first and last. With 7 chunks in
// groups of 3, i = 2 covers only index 6, which is returned under its own name. Taking the same
// index again would find plain chunks already emptied.
Chunk ChunkPlan::take(size_t i) {
    if (group_size <= 1) return take_base(i);
    const size_t first = i * group_size;
    const size_t last = std::min(base_size(), first + group_size) - 1;
    Chunk joined = take_base(first);
    if (last == first) return joined;
    // Set aside because joined.name is rebuilt from it when the last chunk is reached.
    std::string first_name = std::move(joined.name);
    for (size_t j = first + 1; j <= last; ++j) {
        Chunk next = take_base(j);
        joined.content += GROUP_SEPARATOR;
        joined.content += next.content;
        if (j == last) joined.name = first_name + " - " + next.name;
    }
    return joined;
}

}  // namespace orvex
