#pragma once

#include <string>

#include <dlfcn.h>

namespace tandrel {

// A system library opened at run time instead of linked, so that loading it does not cost every
// start: RTLD_LOCAL keeps its names out of the process's global scope, and its functions are
// taken by name. Where it cannot be opened, or lacks a function, problem() says so (in words
// for a message) and the functions asked for stay null.
class RunTimeLibrary {
public:
    explicit RunTimeLibrary(const char* soname) : soname_(soname) {
        handle_ = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
        if (!handle_) {
            const char* why = dlerror();
            problem_ = soname_ + " could not be loaded (" + (why ? why : "unknown error") + ")";
        }
    }

    // Sets `into` to the function `name` of the library or of the libraries it depends on.
    template <typename F> void resolve(const char* name, F& into) {
        into = handle_ ? reinterpret_cast<F>(dlsym(handle_, name)) : nullptr;
        if (!into && problem_.empty())
            problem_ = soname_ + " lacks " + name;
    }

    // Empty while everything asked for was found.
    const std::string& problem() const { return problem_; }

private:
    std::string soname_;
    void* handle_ = nullptr; // never closed: the functions stay in use until the process ends
    std::string problem_;
};

} // namespace tandrel

// For a table of functions kept under their libraries' own names and types, listed as
// LIST(X) with X(name) per function: TANDREL_RUN_TIME_MEMBER declares a member per name, and
// TANDREL_RUN_TIME_RESOLVE fills it from a RunTimeLibrary `library` into a table `table`.
#define TANDREL_RUN_TIME_MEMBER(name) decltype(&::name) name = nullptr;
#define TANDREL_RUN_TIME_RESOLVE(name) library.resolve(#name, table.name);
