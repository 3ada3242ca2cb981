#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvex {

// Slices of one cabinet entry: title -> ContentString of the text file form
// ("<SourceFile name='{title}'>\n" TEXT "\n</SourceFile>"). Titles keep the order
// in which they were first added; setting a known title replaces its content in
// place. The slicing operations that fill one follow it.
class SliceMap {
  public:
    using Entry = std::pair<std::string, std::string>;
    using const_iterator = std::vector<Entry>::const_iterator;

    void set(const std::string& title, std::string content);
    // Wraps text in the text file form named with the title, then set().
    void set_slice(const std::string& title, std::string_view text);

    bool contains(std::string_view title) const;
    // nullptr when the title is not in the map.
    const std::string* find(std::string_view title) const;

    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }
    const std::vector<Entry>& items() const { return entries; }
    std::vector<std::string> titles() const;

  private:
    std::vector<Entry> entries;
    std::unordered_map<std::string, size_t> index;
};

// "<SourceFile name='{name}'>", line feed, text, line feed, "</SourceFile>".
std::string text_file_content(std::string_view name, std::string_view text);

// Cutting one entry into titled slices. split_level -1 cuts at every heading;
// recursive lets a slice run on over deeper headings.
SliceMap slice_document(std::string_view content, int split_level = 1, bool recursive = false);
SliceMap slice_document_regex(std::string_view content, int split_level = 1, bool recursive = false);
// pattern: Python re syntax in multi-line mode; invalid or runaway gives an empty map.
SliceMap slice_custom_regex(std::string_view content, std::string_view pattern);

}  // namespace orvex
