/*
 * Keeps a set of learned words in memory and mirrors it in a JSON file. The constructor reads the
 * file once, learn_from_text counts the words of a text and puts the frequent ones into the set,
 * and a set that grew is written back whole. The set changes before the file does, so a failed
 * write loses only the stored copy.
 */
#include "orvex_engine/data/spell_check_learner.h"

#include "support/error.h"
#include "support/json_io.h"
#include "support/log.h"
#include "support/regex.h"

#include <unordered_map>

namespace orvex {

SpellCheckLearner::SpellCheckLearner(std::filesystem::path data_dir)
    : dict_file(std::move(data_dir) / DICT_FILE_NAME) {
    load_dict();
}

void SpellCheckLearner::load_dict() {
    support::JsonLoad loaded = support::load_json_file(dict_file.string());
    // A missing file returns before the clear below, so words already held survive a reload.
    if (loaded.status == support::LoadStatus::Missing) return;
    custom_words.clear();
    if (loaded.status == support::LoadStatus::Corrupt || !loaded.value.is_array()) {
        support::log_line("[Spellcheck] Could not read " + dict_file.string() +
                          "; starting with an empty dictionary");
        return;
    }
    for (const auto& word : loaded.value) {
        if (word.is_string()) custom_words.insert(word.get<std::string>());
    }
}

bool SpellCheckLearner::save_dict(std::string* error) {
    support::json words = support::json::array();
    for (const auto& word : custom_words) words.push_back(word);
    std::string why;
    if (support::save_json_file(dict_file.string(), words, -1, &why)) return true;
    if (why.empty()) why = "cannot write " + dict_file.string();
    support::log_line("[Spellcheck] Dictionary not saved: " + why);
    return support::fail(error, why);
}

std::vector<std::string> SpellCheckLearner::learn_from_text(std::string_view text, std::string* error) {
    // All-capital words and words with inner capitals never match: acronyms and
    // brand names are not learned.
    static const support::Regex WORD(R"(\b[a-zA-Z][a-z']+\b)");
    if (error) error->clear();

    std::vector<std::string> order;
    std::unordered_map<std::string, int> counts;
    for (auto& word : WORD.findall(text)) {
        // The first sighting of a spelling puts it in order, later ones only raise its count.
        // Spellings that differ in their first letter's case are counted apart.
        if (counts[word]++ == 0) order.push_back(std::move(word));
    }

    std::vector<std::string> added;
    for (const auto& word : order) {
        if (custom_words.count(word)) continue;
        const bool capital = word[0] >= 'A' && word[0] <= 'Z';
        // With the default thresholds a capitalized word seen twice is learned, while a lower-case
        // one needs a third sighting in the same text, since counts are not kept between calls.
        if (counts[word] < (capital ? cap_threshold : low_threshold)) continue;
        custom_words.insert(word);
        added.push_back(word);
    }
    if (!added.empty()) save_dict(error);
    return added;
}

}  // namespace orvex
