#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// One "<SourceMedia type='…' path='…' />" element found in a text.
struct MediaElement {
    std::string mime_type;
    std::string path;
    size_t start = 0;  // byte offsets of the whole element
    size_t end = 0;
};

// Every media element of the text, in order of appearance. Each quote may be
// single or double; the blank before "/>" is required.
std::vector<MediaElement> find_media_elements(std::string_view text);

}  // namespace orvex
