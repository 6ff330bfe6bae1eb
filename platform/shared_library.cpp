/*
 * Loads a library in the constructor and looks up its functions by name, turning each failure into
 * an exception.
 */
#include "platform/shared_library.h"

#include <dlfcn.h>

namespace dbr {

SharedLibrary::SharedLibrary(const char* soname) : soname_(soname) {
    // RTLD_NOW resolves the library's undefined symbols here, so a gap shows at loading, not at a
    // later call.
    handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* error = ::dlerror();
        throw std::runtime_error("Cannot load " + soname_ + ": " +
                                 (error != nullptr ? error : "unknown error"));
    }
}

void* SharedLibrary::Address(const char* name) const {
    void* address = ::dlsym(handle_, name);
    if (address == nullptr)
        throw std::runtime_error(std::string(name) + " is missing from " + soname_);
    return address;
}

}  // namespace dbr
