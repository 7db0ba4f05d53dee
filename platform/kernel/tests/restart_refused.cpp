// Leaves behind what a restart of main in the same process cannot take
// back, as RESTART_REFUSED asks: a descriptor open, a thread the layer did
// not start, one it started that has not ended, a signal's handler of its
// own, a handler for its exit. Unset, it leaves nothing. Each
// run counts itself in its data, which a restart puts back.

#include "win32.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

int g_runs = 0;

unsigned __stdcall Worker(void*)
{
    Sleep(1);
    return 0;
}

unsigned __stdcall Forever(void*)
{
    Sleep(INFINITE);
    return 0;
}

int main()
{
    std::printf("run %d\n", ++g_runs);
    HANDLE worker = (HANDLE)_beginthreadex(NULL, 0, Worker, NULL, 0, NULL);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    const char* left = std::getenv("RESTART_REFUSED");
    if (left && std::strcmp(left, "descriptor") == 0) {
        if (open("/dev/null", O_RDONLY) < 0) return 1;
    } else if (left && std::strcmp(left, "thread") == 0) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, [](void*) -> void* { for (;;) pause(); }, nullptr) != 0) return 1;
        pthread_detach(thread);
    } else if (left && std::strcmp(left, "unended") == 0) {
        CloseHandle((HANDLE)_beginthreadex(NULL, 0, Forever, NULL, 0, NULL));
    } else if (left && std::strcmp(left, "signal") == 0) {
        std::signal(SIGUSR1, [](int) {});
    } else if (left && std::strcmp(left, "handler") == 0) {
        std::atexit([] { std::printf("handler\n"); });
    }
    return 0;
}
