#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace core::writer {

// What the edit-history window shows when the texts do not differ.
inline constexpr const char* NO_HISTORY_CHANGES_TEXT = "No changes (current text matches original).";

enum class DiffLineKind { Header, Added, Removed, Context };

struct DiffLine {
    DiffLineKind kind = DiffLineKind::Context;
    std::string text;
    bool operator==(const DiffLine&) const = default;
};

// The edit-history diff: the text as opened against the editor's text less its
// trailing line ends, line by line (line ends not compared), as a unified diff
// with 3 lines of context from "original" to "current". Empty when unchanged.
// Lines starting with "---", "+++" or "@@" are headers, other lines starting
// with "+" or "-" additions or removals, the rest context.
std::vector<DiffLine> edit_history_diff(std::string_view original, std::string_view current_text);

}  // namespace core::writer
