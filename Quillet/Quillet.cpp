// Quillet: the main thread starts four counting threads, then waits again and
// again for whichever of the remaining ones ends first, and reports each one
// in the order they end.

#include "win32.h"

#define THREAD_COUNT 4

// Prints the system's text for the last error, with where it was detected.
void ReportError(const char* file, int line)
{
    DWORD error = GetLastError();
    LPSTR text = NULL;
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER, NULL, error, 0,
                   (LPSTR)&text, 0, NULL);
    printf("\nErro: %s Arquivo %s Linha %d\n", text != NULL ? text : "", file, line);
    LocalFree(text);
}

unsigned __stdcall CountingThread(void* parameter)
{
    int index = (int)(INT_PTR)parameter;

    Sleep(50);
    for (int i = 0; i < 50; i++)
        printf("%d ", index);
    Sleep(rand() % 100);

    _endthreadex(index); // the exit code the main thread will read
}

// Waits for the threads of the table in the order they end; the table shrinks
// by one slot per ended thread. Then waits for a key.
void WaitForThreadsThenKey(HANDLE threads[THREAD_COUNT])
{
    for (DWORD live = THREAD_COUNT; live > 0; live--) {
        DWORD result = WaitForMultipleObjects(live, threads, FALSE, INFINITE);
        if (result >= WAIT_OBJECT_0 + live) {
            ReportError(__FILE__, __LINE__);
            break; // a failed wait names no thread: stop waiting
        }
        DWORD slot = result - WAIT_OBJECT_0;

        DWORD exitCode;
        GetExitCodeThread(threads[slot], &exitCode);
        printf("Thread %d terminou\n", (int)exitCode);
        CloseHandle(threads[slot]);
        threads[slot] = threads[live - 1]; // the last live slot fills the gap
    }

    printf("\nAcione uma tecla para terminar\n");
    _getch();
}

int main()
{
    HANDLE threads[THREAD_COUNT];

    srand(45);
    for (int i = 0; i < THREAD_COUNT; i++) {
        unsigned id;
        threads[i] = (HANDLE)_beginthreadex(NULL, 0, CountingThread, (void*)(INT_PTR)i, 0, &id);
        if (threads[i] != NULL)
            printf("Thread %d criada com Id= %0x \n", i, id);
    }

    WaitForThreadsThenKey(threads);
    return 0;
}
