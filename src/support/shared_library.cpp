/*
 * Opens a library in the constructor and keeps either its handle or an error text, which the
 * lookup and message methods then consult.
 */
#include "support/shared_library.h"

#include <dlfcn.h>

namespace support {

SharedLibrary::SharedLibrary(const char* library_name)
    : name(library_name), handle(dlopen(library_name, RTLD_NOW | RTLD_LOCAL)) {
    if (!handle) {
        // dlerror may return null, so a reason is added only when there is one.
        const char* why = dlerror();
        load_error = "cannot load " + name + (why ? std::string(": ") + why : std::string());
    }
}

void* SharedLibrary::symbol(const char* symbol_name) const {
    return handle ? dlsym(handle, symbol_name) : nullptr;
}

std::string SharedLibrary::missing(const char* symbol_name) const {
    return handle ? name + " has no " + symbol_name : load_error;
}

}  // namespace support
