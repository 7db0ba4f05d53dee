// Ends with output still in its buffers and work left for its exit: a C
// stream and a C++ one (with ENDING_OUTPUT_UNSYNCED set, one that keeps a
// buffer of its own), a handler of its own and a static object's
// destructor, then a status that is not 0. A schedule must end as a run on
// its own does.

#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

// Made before the C++ streams, so destroyed after their own flush at exit:
// only the C library's last flush writes what it prints.
struct SaysGoodbye {
    ~SaysGoodbye() { std::printf("destructor\n"); }
} g_goodbye __attribute__((init_priority(101)));

unsigned __stdcall Worker(void*)
{
    Sleep(5);
    std::printf("worker\n");
    return 0;
}

int main()
{
    if (std::getenv("ENDING_OUTPUT_UNSYNCED")) std::ios::sync_with_stdio(false);
    std::atexit([] {
        std::printf("handler\n");
        std::cout << "handler, C++\n";
    });
    HANDLE worker = (HANDLE)_beginthreadex(NULL, 0, Worker, NULL, 0, NULL);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    std::printf("main\n");
    std::cout << "main, C++\n";
    return 5;
}
