// Two threads take two sections in opposite orders, each pausing while it
// holds the first: every interleaving deadlocks. A controlled run must say
// so, with who holds what and who waits for what.

#include "win32.h"

CRITICAL_SECTION g_first;
CRITICAL_SECTION g_second;

unsigned __stdcall FirstThenSecond(void*)
{
    EnterCriticalSection(&g_first);
    Sleep(10);
    EnterCriticalSection(&g_second);
    LeaveCriticalSection(&g_second);
    LeaveCriticalSection(&g_first);
    return 0;
}

unsigned __stdcall SecondThenFirst(void*)
{
    EnterCriticalSection(&g_second);
    Sleep(10);
    EnterCriticalSection(&g_first);
    LeaveCriticalSection(&g_first);
    LeaveCriticalSection(&g_second);
    return 0;
}

int main()
{
    InitializeCriticalSection(&g_first);
    InitializeCriticalSection(&g_second);
    HANDLE threads[2];
    threads[0] = (HANDLE)_beginthreadex(NULL, 0, FirstThenSecond, NULL, 0, NULL);
    threads[1] = (HANDLE)_beginthreadex(NULL, 0, SecondThenFirst, NULL, 0, NULL);
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    printf("both ended\n");
    return 0;
}
