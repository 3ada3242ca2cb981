/*
 * Turns two texts into unified diff lines, each tagged with a kind so that a view can tell
 * headers, additions, removals and context apart.
 */
#include "core/writer/writer_diff.h"

#include "orvex_engine/data/sequence_matcher.h"
#include "support/text.h"

namespace core::writer {

namespace {

DiffLineKind kind_of(std::string_view line) {
    // Tested before the single signs, since "+++ current" also starts with "+" and would otherwise
    // count as Added.
    if (line.starts_with("---") || line.starts_with("+++") || line.starts_with("@@"))
        return DiffLineKind::Header;
    if (line.starts_with("+")) return DiffLineKind::Added;
    if (line.starts_with("-")) return DiffLineKind::Removed;
    return DiffLineKind::Context;
}

}  // namespace

std::vector<DiffLine> edit_history_diff(std::string_view original, std::string_view current_text) {
    // Only the editor's text loses its trailing line ends: "a\nb\n\n" goes from end 5 to 3 and
    // then equals an original "a\nb".
    size_t end = current_text.size();
    while (end > 0 && (current_text[end - 1] == '\n' || current_text[end - 1] == '\r')) --end;
    const std::vector<std::string> before = support::text::splitlines(original);
    const std::vector<std::string> after = support::text::splitlines(current_text.substr(0, end));
    orvex::UnifiedDiffOptions options;
    options.from_name = "original";
    options.to_name = "current";
    options.line_end = "";
    std::vector<DiffLine> out;
    for (std::string& line : orvex::unified_diff(before, after, options)) {
        const DiffLineKind kind = kind_of(line);
        out.push_back(DiffLine{kind, std::move(line)});
    }
    return out;
}

}  // namespace core::writer
