#include "core/network/custom_calendar.h"

namespace core {

orvex::entities::CalendarMapper _get_calendar_mapper(const std::vector<std::string>& /*labels*/,
                                                     std::string* /*info*/) {
    return {};
}

}  // namespace core
