#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

// The custom spell-check dictionary: words the spell check accepts besides its
// standard list, learned from texts the user picks. Each window keeps its own
// learner; it is used on the window thread only.
class SpellCheckLearner {
  public:
    static constexpr const char* DEFAULT_DATA_DIR =
        "orvex_data";  // under the working folder (tests); the windows pass the default data folder
    static constexpr const char* DICT_FILE_NAME = "custom_dict.json";

    // Loads the dictionary from data_dir/custom_dict.json.
    explicit SpellCheckLearner(std::filesystem::path data_dir = DEFAULT_DATA_DIR);

    // Replaces custom_words with the file's words; a missing file keeps the set,
    // an unreadable one empties it.
    void load_dict();
    // Writes all words (a JSON list, one line) atomically. False, with *error and
    // a console line, when the file cannot be written.
    bool save_dict(std::string* error = nullptr);
    // Learns the words of text that reach their threshold and are not known yet;
    // returns them in order of first occurrence and saves when there are any.
    // A failed save leaves the words learned and sets *error (cleared otherwise).
    std::vector<std::string> learn_from_text(std::string_view text, std::string* error = nullptr);

    std::filesystem::path dict_file;
    std::set<std::string> custom_words;
    int cap_threshold = 2;  // words with a capital first letter
    int low_threshold = 3;  // all other words
};

}  // namespace orvex
