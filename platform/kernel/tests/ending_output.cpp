// Ends with output still in its buffers and work left for its exit: a C
// stream and a C++ stream that does not share the C one's buffer, a handler
// of its own and a static object's destructor, then a status that is not 0.
// A schedule must end as a run on its own does.

#include "win32.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

struct SaysGoodbye {
    ~SaysGoodbye() { std::printf("destructor\n"); }
} g_goodbye;

unsigned __stdcall Worker(void*)
{
    Sleep(5);
    std::printf("worker\n");
    return 0;
}

int main()
{
    std::ios::sync_with_stdio(false);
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
