#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

// Python's repr of a text: single quotes unless the text holds one and no double quote.
std::string python_str_repr(std::string_view text);
// Python's repr of a list of texts: ['a', 'b'].
std::string python_list_repr(const std::vector<std::string>& items);
// Python's repr of a dict of texts to floats, in the order given: {'min': 1.0, 'max': inf}.
std::string python_dict_repr(const std::vector<std::pair<std::string, double>>& items);

}  // namespace support
