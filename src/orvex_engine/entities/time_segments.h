#pragma once

#include "orvex_engine/cabinet/file_cabinet.h"
#include "orvex_engine/entities/entity_records.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Timeline segments of a network's sources, their positions and hashes, and
// the incremental update of a saved network after its sources changed.
namespace orvex::entities {

// A segment label -> its place on a custom calendar; none (or a value that is
// not a finite number, or a throw) costs the segment its date.
using CalendarMapper = std::function<std::optional<double>(const std::string& label)>;

// The plain text of a cabinet entry: the first Body element's text, else the
// first SourceFile element's text, else the entry with every tag replaced by a
// blank; trimmed. The trailer's link lines (a path, a Drive id) never reach it.
std::string body_from(std::string_view content);

struct SegmentedText {
    std::string full_text;
    std::vector<TimeSegmentRecord> segments;
};

// Cuts the (cabinet key, content) sources into segments by `mode`: "header"
// (headings of split_level, -1 all), "regex" (the matches of `pattern`, under
// the regex limits; a pattern that fails gives one segment per source),
// "timestamp" (dates in the text); any other mode takes each source whole.
// Positions and hashes are set. Only the heading split may throw.
SegmentedText build_time_segments(const std::vector<std::pair<std::string, std::string>>& sources,
                                  std::string_view mode, int split_level = 1, std::string_view pattern = {},
                                  std::string_view spacing_mode = "even",
                                  const CalendarMapper& calendar_mapper = {});

// Sets position and position_type ("even", "words", "datetime", "calendar").
std::vector<TimeSegmentRecord>& apply_segment_positions(std::string_view full_text,
                                                        std::vector<TimeSegmentRecord>& segments,
                                                        std::string_view spacing_mode = "even",
                                                        const CalendarMapper& calendar_mapper = {});

// Sets content_hash: SHA-256 (lower-case hex) of the segment's range of the
// full text, cut at the text's end.
std::vector<TimeSegmentRecord>& compute_segment_hashes(std::string_view full_text,
                                                       std::vector<TimeSegmentRecord>& segments);

// Words (pieces between white-space runs) that begin in the first `offset`
// characters of the text.
size_t word_count_before_offset(std::string_view text, long long offset);

// The first date of a label (year-month-day, month/day/year, or month name,
// day and year) as days from 1970-01-01 UTC to the local midnight that begins
// it; none without one.
std::optional<double> parse_date_to_ordinal(std::string_view label);

// What the caller's extraction step gives for the changed text.
struct ExtractClassifyResult {
    std::vector<std::string> entities;
    Classification classification;
};
// Runs extraction and classification on the changed text; a throw counts as a
// failure of the update.
using ExtractClassifyStep = std::function<ExtractClassifyResult(const std::string& changed_text)>;

inline constexpr size_t SAVED_FULL_TEXT_LIMIT = 50000;  // characters of full text kept in a record

// A saved network brought up to date with its sources in the cabinet: the
// segments are built anew, only the changed ones (by index and hash) go to the
// step, its classification is merged into the saved one, and the graph is
// built anew (nodes without positions). None when the network has no sources
// or no time definition, when no source is in the cabinet, when nothing
// changed, and on any failure. Neither the cabinet nor the record is changed.
// A network with "calendar" spacing updated without a mapper keeps the
// positions of its unchanged segments; its changed ones are placed evenly
// (position_type "even") until a calendar places them.
std::optional<EntityNetworkRecord> incremental_update(const EntityNetworkRecord& network,
                                                      const FileCabinet& cabinet,
                                                      const ExtractClassifyStep& run_extract_classify,
                                                      const CalendarMapper& calendar_mapper = {});

}  // namespace orvex::entities
