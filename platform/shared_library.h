#pragma once

#include <stdexcept>
#include <string>

namespace dbr {

// A shared library loaded when the program first needs it: by its versioned name from
// the system's library folders (as the dynamic linker would have loaded it at start), or
// by an absolute path (the program's own modules). The libraries of the PostgreSQL
// client and of the Paradox tables took a third of a run's start-up, and most runs use
// neither. The library stays loaded.
class SharedLibrary {
  public:
    // Throws std::runtime_error when the library cannot be loaded.
    explicit SharedLibrary(const char* soname);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of the named function; throws std::runtime_error when the library
    // lacks it.
    template <typename Function>
    Function Symbol(const char* name) const {
        return reinterpret_cast<Function>(Address(name));
    }

  private:
    void* Address(const char* name) const;

    std::string soname_;
    void* handle_ = nullptr;
};

}  // namespace dbr

// A member of a table of a library's functions: the function `name`, of the type its
// header declares, looked up in `library` (a SharedLibrary member declared before it).
#define DBR_LIBRARY_FUNCTION(library, name) \
    const decltype(&::name) name = (library).Symbol<decltype(&::name)>(#name)
