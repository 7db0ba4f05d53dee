// Starts threads that each record one event and then sleep, until a start
// fails or the count given is reached, prints how many started, and ends
// with them still asleep. Run under an address-space limit, it shows
// whether tracing lowers how many threads a program can start.
// With "fill", it then takes all the memory left before it ends, so what
// runs at its end (the trace's writer) finds none.
// Usage: thread_count <most threads> [fill]

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "win32.h"

unsigned __stdcall Sleeper(void*) {
    Sleep(1);
    Sleep(INFINITE);
    return 0;
}

int main(int argc, char** argv) {
    unsigned most = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 1000;
    unsigned started = 0;
    while (started < most) {
        uintptr_t thread = _beginthreadex(nullptr, 0, Sleeper, nullptr, 0, nullptr);
        if (thread == 0) break;
        CloseHandle(reinterpret_cast<HANDLE>(thread));
        ++started;
    }
    Sleep(200); // every started thread has recorded its event
    std::printf("threads started: %u\n", started);
    std::fflush(stdout);
    if (argc > 2 && std::strcmp(argv[2], "fill") == 0) {
        // Never freed: the process ends holding it all.
        for (std::size_t block = std::size_t{1} << 24; block >= 16; block /= 2)
            while (std::malloc(block) != nullptr) {
            }
    }
    return 0;
}
