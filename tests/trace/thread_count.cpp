// Starts threads that each record one event and then sleep, until a start
// fails or the count given is reached, prints how many started, and ends
// with them still asleep. Run under an address-space limit, it shows
// whether tracing lowers how many threads a program can start.
// Usage: thread_count <most threads>

#include <cstdio>
#include <cstdlib>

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
    return 0;
}
