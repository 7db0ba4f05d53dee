// A thread enters a section and ends without leaving it; main then enters
// it too. The section stays its dead owner's, so main waits for ever: a
// controlled run must say so, and that the owner has ended.

#include "win32.h"

CRITICAL_SECTION g_kept;

unsigned __stdcall EnterAndEnd(void*)
{
    EnterCriticalSection(&g_kept);
    return 0;
}

int main()
{
    InitializeCriticalSection(&g_kept);
    HANDLE thread = (HANDLE)_beginthreadex(NULL, 0, EnterAndEnd, NULL, 0, NULL);
    WaitForSingleObject(thread, INFINITE);
    EnterCriticalSection(&g_kept);
    printf("entered\n");
    return 0;
}
