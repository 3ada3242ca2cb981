#pragma once

#include "orvex_engine/entities/time_segments.h"

#include <string>
#include <vector>

namespace core {

// The calendar mapper of a build or window refresh with "calendar" spacing,
// made from the store's custom calendar for these segment labels. Called off
// the window thread, once per build or refresh, with every segment label. An
// empty mapper means no calendar (the positions then fall back as the
// segmenter does without one); *info (when given) receives a text for the
// window's info line, or stays as it was.
orvex::entities::CalendarMapper _get_calendar_mapper(const std::vector<std::string>& labels,
                                                     std::string* info);

}  // namespace core
