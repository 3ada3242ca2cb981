/*
 * Wraps a Hunspell speller behind a build switch; without it the same methods still compile but
 * report that nothing is available or loaded. The dictionary path is shared by the whole process
 * under a mutex and read while a checker is constructed, so a later set_dictionary reaches new
 * checkers only. Words passed to add_words go into that one checker's speller, which unknown then
 * asks.
 */
#include "core/worker/spell_checker.h"

#include <filesystem>
#include <mutex>

#ifdef VELMORA_HAVE_HUNSPELL
#include <hunspell.hxx>
#endif

namespace core {

namespace {

constexpr const char* SYSTEM_DICTIONARY = "/usr/share/hunspell/en_US";

std::mutex& dictionary_mutex() {
    static std::mutex m;
    return m;
}

// Read and written only with dictionary_mutex held; an empty path means SYSTEM_DICTIONARY.
std::string& dictionary_override() {
    static std::string path;
    return path;
}

}  // namespace

struct SpellChecker::Impl {
#ifdef VELMORA_HAVE_HUNSPELL
    std::unique_ptr<Hunspell> speller;
#endif
};

std::string SpellChecker::dictionary() {
    std::lock_guard lock(dictionary_mutex());
    return dictionary_override().empty() ? SYSTEM_DICTIONARY : dictionary_override();
}

void SpellChecker::set_dictionary(std::string base_path) {
    std::lock_guard lock(dictionary_mutex());
    dictionary_override() = std::move(base_path);
}

bool SpellChecker::available() {
#ifdef VELMORA_HAVE_HUNSPELL
    const std::string base = dictionary();
    // With an error_code, a file system failure reads as "not there" instead of throwing.
    std::error_code ec;
    return std::filesystem::is_regular_file(base + ".aff", ec) &&
           std::filesystem::is_regular_file(base + ".dic", ec);
#else
    return false;
#endif
}

SpellChecker::SpellChecker() : impl(std::make_unique<Impl>()) {
#ifdef VELMORA_HAVE_HUNSPELL
    if (!available()) return;
    const std::string base = dictionary();
    impl->speller = std::make_unique<Hunspell>((base + ".aff").c_str(), (base + ".dic").c_str());
#endif
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
SpellChecker::~SpellChecker() = default;

bool SpellChecker::loaded() const {
#ifdef VELMORA_HAVE_HUNSPELL
    return impl->speller != nullptr;
#else
    return false;
#endif
}

void SpellChecker::add_words(const std::set<std::string>& words) {
#ifdef VELMORA_HAVE_HUNSPELL
    if (!impl->speller) return;
    for (const std::string& word : words) impl->speller->add(word);
#else
    (void)words;
#endif
}

std::vector<std::string> SpellChecker::unknown(const std::vector<std::string>& words) const {
    std::vector<std::string> found;
#ifdef VELMORA_HAVE_HUNSPELL
    // Without a speller the result is empty, just as when every word is known; loaded() tells the
    // two apart.
    if (!impl->speller) return found;
    for (const std::string& word : words) {
        if (!impl->speller->spell(word)) found.push_back(word);
    }
#else
    (void)words;
#endif
    return found;
}

}  // namespace core
