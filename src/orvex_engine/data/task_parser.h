#pragma once

#include "support/json_io.h"

#include <string_view>

namespace orvex {

// Stateless reading of model replies. Nothing here throws.
class TaskParser {
  public:
    // The JSON list in a reply (code fences ignored); always an array, empty
    // when the reply holds none.
    static support::json extract_json_list(std::string_view text_content);
};

}  // namespace orvex
