#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The cutting of one source into chunks for the fan-out modes: rows, parts,
// categories, sections, patterns, sub-files and JSON lists. A label is read
// into its mode, and the mode's cut chosen, by the fan-out mode registry
// (fan_out_modes.h), older labels included. No run is needed: the run's fan-out, and
// anything else that works through a source piece by piece, use these.
namespace orvex {

class FileCabinet;

// Put between the chunks of a group.
inline constexpr const char* GROUP_SEPARATOR = "\n\n--- ITEM SEPARATOR ---\n\n";

struct Chunk {
    std::string name;
    std::string content;
    bool operator==(const Chunk&) const = default;
};

// `_get_batch_chunks`: the chunks of one content text (a cabinet entry or a node
// output) for a mode label, in order. Never throws.
std::vector<Chunk> get_batch_chunks(std::string_view content_str, std::string_view strategy,
                                    std::string_view threshold_val, bool skip_header);

// The same, consuming the text (the row mode cuts it in place) and telling how
// many raw lines the row mode saw (left alone by the other modes). May throw.
std::vector<Chunk> batch_chunks_of(std::string&& content, std::string_view strategy,
                                   std::string_view threshold, bool skip_header,
                                   std::size_t* raw_lines = nullptr);

// Whether an entry text is a table, whose first row is its header: not empty
// and of the type "Table" (a SourceTable element in no folder or document).
bool holds_table(std::string_view content);
// The same for a text as the cabinet shares it (FileCabinet::shared): such a
// text never changes, so the answer is kept while the text lives (a window
// that asks at each redraw, a picker and the open after it type a large table once).
bool holds_table(const std::shared_ptr<const std::string>& content);

// The row mode's chunks of a content text, counted without cutting them: its
// raw lines (the entry's link lines left out, as source_chunks leaves them),
// the first one dropped when skip_header is on, `threshold` lines a chunk
// (30 when it is not a number, at least 1).
std::size_t row_chunk_count(std::string_view content, std::string_view threshold, bool skip_header);

// Every entry filed under key (its key begins with key + " > "), in cabinet
// order, named by the part of its key after the last " > ".
std::vector<Chunk> sub_file_chunks(const FileCabinet& cabinet, const std::string& key);

// What reading a row-mode source learnt about it, for the estimates.
struct SourceFacts {
    bool found = false;
    bool table = false;                    // the entry holds a SourceTable element
    std::optional<std::size_t> raw_lines;  // extract_raw_lines count, when it was read
};

// The chunks of one cabinet entry for a mode; none when the key is not in the cabinet.
std::vector<Chunk> source_chunks(const FileCabinet& cabinet, const std::string& key,
                                 std::string_view strategy, std::string_view threshold, bool skip_header,
                                 SourceFacts* facts = nullptr);

// Python's int() of a text: blanks around, an optional sign, decimal digits
// (single underscores between them allowed). Values beyond the range saturate.
std::optional<long long> parse_whole_number(std::string_view raw);

// The chunks of one node, made one at a time when they are run: a pair of the
// combinatorial mode, or a group, is built only when its turn comes, so the
// run never holds every pair at once.
class ChunkPlan {
  public:
    ChunkPlan() = default;
    explicit ChunkPlan(std::vector<Chunk> chunks) : items(std::move(chunks)) {}
    // Every pair of a chunk of A and a chunk of B, A's order outside; none when
    // either side has no chunks.
    static ChunkPlan pairs(std::vector<Chunk> a, std::string a_key, std::vector<Chunk> b, std::string b_key);

    // Runs of `factor` consecutive chunks become one; a factor below 2 groups nothing.
    void group(long long factor);

    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Chunk i (i < size()). Each index is taken once: a plain chunk hands its
    // content over.
    Chunk take(std::size_t i);

    // Lines of the row-mode source table, header excluded; 0 when unknown.
    long long row_count = 0;

  private:
    std::size_t base_size() const;
    Chunk take_base(std::size_t j);

    std::vector<Chunk> items;  // side A of pairs
    std::vector<Chunk> b_items;
    bool paired = false;
    std::string a_key;
    std::string b_key;
    std::size_t group_size = 1;
};

}  // namespace orvex
