// A misuse of a critical section, told the same way by both builds: the
// system would corrupt the section silently, and the fault would show far
// from the call that made it.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "win32.h"
#include "words.h"

namespace kernel {

// Names the call, the section and the calling thread, and ends the process
// at once. holder, when known, is the thread that holds the section.
[[noreturn]] inline void EndOnSectionMisuse(const char* call, const void* section, DWORD caller,
                                            const char* what, DWORD holder) {
    char held[64] = "";
    if (holder != 0)
        std::snprintf(held, sizeof held, words::Tr(" (thread %lu holds it)"), static_cast<unsigned long>(holder));
    std::fprintf(stderr, words::Tr("%s(%p) on thread %lu: %s%s\n"), call, section, static_cast<unsigned long>(caller),
                 words::Tr(what), held);
    std::fflush(stderr);
    std::abort();
}

} // namespace kernel
