// A build of the kernel layer opened by path, so that two builds of it (one
// with a hook compiled out) can be sampled side by side in one process. Any
// failure ends the benchmark with a line that names the library.
#pragma once

#include "win32.h"

#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>

namespace bench {

class LoadedLayer {
public:
    LoadedLayer(const char* program, const char* path) : program_(program), path_(path) {
        library_ = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (library_ == nullptr) {
            std::fprintf(stderr, "%s: %s\n", program, dlerror());
            std::exit(1);
        }
    }

    // The layer's function of that name, typed as the caller says.
    template <typename Function>
    Function* Get(const char* name) const {
        void* found = dlsym(library_, name);
        if (found == nullptr) {
            std::fprintf(stderr, "%s: %s has no %s\n", program_, path_, name);
            std::exit(1);
        }
        return reinterpret_cast<Function*>(found);
    }

private:
    const char* program_;
    const char* path_;
    void* library_;
};

} // namespace bench
