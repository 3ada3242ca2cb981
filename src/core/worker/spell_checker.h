#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

// The spell-check facility of the worker settings window: hunspell with the
// en_US word list, extended by the learned custom words. Optional: without the
// library or the dictionary the check only says that it is missing.
namespace core {

class SpellChecker {
  public:
    // The word list in use: the en_US dictionary of the system, or the one
    // set_dictionary named (a path without ".aff" / ".dic").
    static std::string dictionary();
    // Tests point the check at another dictionary, or at a missing one; "" restores the default.
    static void set_dictionary(std::string base_path);
    // Whether the library was built in and the dictionary's two files exist.
    static bool available();

    // Loads the dictionary; a checker that could not load it knows no word.
    SpellChecker();
    ~SpellChecker();
    SpellChecker(const SpellChecker&) = delete;
    SpellChecker& operator=(const SpellChecker&) = delete;

    bool loaded() const;
    // Extra words the check accepts from now on.
    void add_words(const std::set<std::string>& words);
    // The words it does not know, in the order given.
    std::vector<std::string> unknown(const std::vector<std::string>& words) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

}  // namespace core
