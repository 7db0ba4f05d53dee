// Records far more events than the trace may keep: three threads enter and
// leave one critical section in a loop, so the trace has to drop events and
// say where. Usage: trace_stress <rounds per thread>

#include <cstdio>
#include <cstdlib>

#include "win32.h"

CRITICAL_SECTION g_section;
unsigned g_rounds = 0;

// Not static: the trace names the threads after it.
unsigned __stdcall Churn(void*) {
    for (unsigned i = 0; i < g_rounds; ++i) {
        EnterCriticalSection(&g_section);
        LeaveCriticalSection(&g_section);
    }
    return 0;
}

int main(int argc, char** argv) {
    g_rounds = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 100000;
    InitializeCriticalSection(&g_section);
    HANDLE threads[3];
    for (HANDLE& thread : threads)
        thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, Churn, nullptr, 0, nullptr));
    DWORD result = WaitForMultipleObjects(3, threads, TRUE, 60000);
    for (HANDLE thread : threads) CloseHandle(thread);
    std::printf("wait result %u\n", static_cast<unsigned>(result));
    return result == WAIT_OBJECT_0 ? 0 : 1;
}
