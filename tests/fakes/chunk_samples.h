/*
 * Builds small table sources for chunking and reduces the resulting chunks to plain lists of names
 * or line counts, which a test can compare in one step.
 */
#pragma once

// Sources and views of chunks shared by the chunker and fan-out tests.

#include "orvex_engine/data/chunkers.h"
#include "support/text.h"

#include <string>
#include <vector>

namespace chunk_samples {

inline std::string table(const std::vector<std::string>& lines) {
    return "<SourceTable name='t'>\n" + support::text::join(lines, "\n") + "\n</SourceTable>";
}

// A header "h" and rows "r1".."r{rows}".
inline std::vector<std::string> numbered_lines(size_t rows) {
    // The header comes on top of the rows, so numbered_lines(2) gives three lines: "h", "r1",
    // "r2".
    std::vector<std::string> lines = {"h"};
    for (size_t i = 1; i <= rows; ++i) lines.push_back("r" + std::to_string(i));
    return lines;
}

inline std::vector<std::string> names_of(const std::vector<orvex::Chunk>& chunks) {
    std::vector<std::string> names;
    for (const auto& c : chunks) names.push_back(c.name);
    return names;
}

inline std::vector<size_t> line_counts(const std::vector<orvex::Chunk>& chunks) {
    std::vector<size_t> counts;
    // Counts every line of the content, including any tag lines around the rows.
    for (const auto& c : chunks) counts.push_back(support::text::split(c.content, "\n").size());
    return counts;
}

inline std::vector<orvex::Chunk> take_all(orvex::ChunkPlan plan) {
    std::vector<orvex::Chunk> out;
    // Taken in index order, so out[i] is the plan's chunk i.
    for (size_t i = 0; i < plan.size(); ++i) out.push_back(plan.take(i));
    return out;
}

}  // namespace chunk_samples
