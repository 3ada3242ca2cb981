#include "orvex_engine/entities/time_segments.h"

namespace orvex::entities {

std::string body_from(std::string_view) {
    return {};
}
SegmentedText build_time_segments(const std::vector<std::pair<std::string, std::string>>&, std::string_view,
                                  int, std::string_view, std::string_view, const CalendarMapper&) {
    return {};
}
std::vector<TimeSegmentRecord>& apply_segment_positions(std::string_view, std::vector<TimeSegmentRecord>& s,
                                                        std::string_view, const CalendarMapper&) {
    return s;
}
std::vector<TimeSegmentRecord>& compute_segment_hashes(std::string_view, std::vector<TimeSegmentRecord>& s) {
    return s;
}
size_t word_count_before_offset(std::string_view, long long) {
    return 0;
}
std::optional<double> parse_date_to_ordinal(std::string_view) {
    return std::nullopt;
}
std::optional<EntityNetworkRecord> incremental_update(const EntityNetworkRecord&, const FileCabinet&,
                                                      const ExtractClassifyStep&, const CalendarMapper&) {
    return std::nullopt;
}

}  // namespace orvex::entities
