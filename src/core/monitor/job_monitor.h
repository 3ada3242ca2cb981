#pragma once

#include "core/base/colours.h"
#include "core/history/history.h"

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

// What the Job Monitor shows and works out, without widgets: the run and node
// lists with their colours, the two text views, the styling spans, the clean-up
// of a consolidated output, the row check and the retention entry.
namespace core::monitor {

inline constexpr const char* MONITOR_TITLE = "\U0001F4E1 Job Monitor & History";
inline constexpr const char* CONSOLIDATED_MARKER = "--- CONSOLIDATED OUTPUT ---";
inline constexpr const char* SELECT_A_RUN = "Select a Run.";
inline constexpr const char* SELECT_A_NODE = "Select a Node.";
inline constexpr const char* VALIDATE_TITLE = "Validate Rows";
inline constexpr const char* RETENTION_ERROR = "Please enter a positive integer (0 or higher).";
inline constexpr const char* CREATE_FILE_FAILED = "Failed to create file from edited copy.";
inline constexpr const char* SELECTED_COLOUR = colours::MONITOR_SELECTED;

inline constexpr const char* RUN_WITH_ERRORS_COLOUR = colours::RUN_WITH_ERRORS;

// The run's entries whose status is "error".
size_t error_count(const RunRecord& run);
// "<timestamp>\nID: <run id> [<status>]", and " \u26A0 <n> error(s)" after it
// when entries ended in "error" (the stored status stays as it is).
std::string run_button_text(const RunRecord& run);
const char* run_colour(const std::string& status, bool selected);
// The run's colour in the run list: a completed run with an entry in "error"
// has RUN_WITH_ERRORS_COLOUR, every other run its status's colour.
const char* run_colour(const RunRecord& run, bool selected);
// "<title>\n<STATUS>".
std::string node_button_text(const RunNodeEntry& entry);
const char* node_colour(const std::string& status, bool selected);
// Indexes into run.nodes by start time ascending; entries that have not
// started come last; ties keep the map's order.
std::vector<size_t> node_order(const RunRecord& run);

// The text styles, in the order of their priority (a later one wins where two overlap).
enum class Style { H1, H2, Bold, Italic, Code, InputHighlight, RowIssue, Plain };

struct Segment {
    std::string text;
    Style style = Style::Plain;
};

// "Title: ...\nStart: ...\nEnd: ...\n", 40 "-", an empty line.
std::string view_header(const RunNodeEntry& entry);

struct OutputView {
    std::string content;        // below the header
    size_t expected_rows = 0;   // sub-agents
    bool consolidated = false;  // content holds CONSOLIDATED_MARKER
};
OutputView output_view(const RunNodeEntry& entry);
// The agent blocks that open the Output view, from sub-agent `from` on.
std::string agent_blocks(const RunNodeEntry& entry, size_t from = 0);

// How a newer reading of the shown entry changes its view.
enum class ViewChange { Same, AgentsAdded, Other };
ViewChange compare_for_view(const RunNodeEntry& shown, const RunNodeEntry& now, bool audit);
// The Input Audit content, segment by segment with its style.
std::vector<Segment> audit_view(const RunNodeEntry& entry);

struct Span {
    size_t start = 0;   // code points from the start of the styled text
    size_t length = 0;  // code points
    Style style = Style::Plain;
};
// `process_visual_markdown` over text: for each of the five patterns (bold,
// italic, "# " lines, "## " lines, inline code) every distinct matched text
// is searched once, and each place where it occurs gets the style. Sorted by
// style priority, so applying them in order lets the later style win.
std::vector<Span> style_spans(const std::string& text);

// The same styling in parts: it remembers the distinct texts each pattern
// matched, so that text inserted later at a line start is styled exactly as
// styling the whole text again would style it (no pattern crosses a line
// break), at the cost of the inserted part.
class TextStyler {
  public:
    // The whole text, afresh.
    std::vector<Span> style(const std::string& text);
    // text holds `length` new bytes at byte `at`, a line start, ending in a
    // line break. The spans that the insertion adds (code points of text).
    std::vector<Span> style_insert(const std::string& text, size_t at, size_t length);

  private:
    std::vector<std::unordered_set<std::string>> seen;  // per pattern
};

// `_extract_cleaned_data`: the lines of the consolidated section, trimmed,
// without separator, agent and header lines; empty without the marker.
std::vector<std::string> extract_cleaned_data(const std::string& text);

struct RowCheck {
    enum class Kind { NoBatch, NoOutput, Match, Mismatch };
    Kind kind = Kind::NoBatch;
    std::string message;                      // of the information or warning box
    std::optional<std::string> problem_line;  // Mismatch: the line to mark
};
RowCheck validate_rows(size_t expected, const std::vector<std::string>& cleaned);

// The retention entry: a decimal whole number of 0 or more, blanks around it allowed.
std::optional<long long> parse_retention_days(const std::string& text);

}  // namespace core::monitor

namespace core::monitor {

// Whether two readings of a node entry show the same (sub-agent records are
// immutable, so the same records mean the same list).
bool same_entry(const RunNodeEntry& a, const RunNodeEntry& b);

}  // namespace core::monitor
