// Run by schedule_bench under a controlled run: two threads yield to each
// other with Sleep(0), so every step is one decision of the scheduler.
// Prints the steps taken and the time they took.

#include "numbers.h"
#include "win32.h"

#include <chrono>
#include <cstdlib>

static int g_yields = 20000;

unsigned __stdcall Yielder(void*)
{
    for (int i = 0; i < g_yields; i++)
        Sleep(0);
    return 0;
}

int main(int argc, char** argv)
{
    if (argc > 1) g_yields = atoi(argv[1]);
    auto start = std::chrono::steady_clock::now();
    HANDLE threads[2];
    threads[0] = (HANDLE)_beginthreadex(NULL, 0, Yielder, NULL, 0, NULL);
    threads[1] = (HANDLE)_beginthreadex(NULL, 0, Yielder, NULL, 0, NULL);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    // Two yields a thread per Sleep(0) step, its start and end, main's wait.
    printf("decisions %d ns %s\n", 2 * g_yields + 6, numbers::Fixed(ns, 0).c_str());
    return 0;
}
