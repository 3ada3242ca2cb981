#pragma once

#include <string>

namespace support {

// A shared library the program loads when it first needs it rather than at
// start, its symbols kept out of the global scope (RTLD_LOCAL). The handle
// stays open for the life of the program.
class SharedLibrary {
  public:
    explicit SharedLibrary(const char* name);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool loaded() const { return handle != nullptr; }
    // "cannot load NAME: why" when it did not load, otherwise empty.
    const std::string& error() const { return load_error; }
    // The symbol, or nullptr (also when the library did not load).
    void* symbol(const char* symbol_name) const;
    // Sets fn to the routine; when it is missing, error (if still empty) says so.
    template <class Fn>
    void bind(const char* symbol_name, Fn& fn, std::string& error) const {
        fn = reinterpret_cast<Fn>(symbol(symbol_name));
        if (!fn && error.empty()) error = missing(symbol_name);
    }
    // "NAME has no SYMBOL", or the load error when it did not load.
    std::string missing(const char* symbol_name) const;

  private:
    std::string name;
    void* handle = nullptr;
    std::string load_error;
};

}  // namespace support
