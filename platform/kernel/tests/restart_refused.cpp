// Leaves behind what a restart of main in the same process cannot take
// back, as RESTART_REFUSED asks: a descriptor open, a thread the layer did
// not start, one it started that has not ended, a signal's handler of its
// own, a handler for its exit, more memory than a series keeps, a
// thread-local object with a destructor. Or it ends
// by exit, from main's thread or its worker's. Unset, it leaves nothing.
// Each run counts itself in its data, and each thread its calls in its
// thread-local data, which a restart puts back. With
// RESTART_REFUSED_IDS set, its worker adds "PROCESS THREAD" (the system's
// ids) to that file: which schedules shared a process, or a thread.

#include "win32.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

int g_runs = 0;
thread_local int t_calls = 0; // 1 in each thread of each run, main's too
void* volatile g_kept = nullptr; // put back to null by a restart: what it held is kept

bool Asked(const char* what)
{
    const char* left = std::getenv("RESTART_REFUSED");
    return left && std::strcmp(left, what) == 0;
}

unsigned __stdcall Worker(void*)
{
    if (const char* ids = std::getenv("RESTART_REFUSED_IDS")) {
        std::string line = std::to_string(getpid()) + " " + std::to_string(gettid()) + "\n";
        int file = open(ids, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (file < 0 || write(file, line.data(), line.size()) != (ssize_t)line.size()) std::abort();
        close(file);
    }
    std::printf("worker's call %d\n", ++t_calls);
    if (Asked("thread-object")) {
        struct Said {
            ~Said() { std::printf("worker's object ends\n"); }
        };
        thread_local Said said;
        (void)said;
    }
    Sleep(1);
    if (Asked("exit-worker")) std::exit(6);
    return 0;
}

unsigned __stdcall Forever(void*)
{
    Sleep(INFINITE);
    return 0;
}

int main()
{
    std::printf("run %d, main's call %d\n", ++g_runs, ++t_calls);
    HANDLE worker = (HANDLE)_beginthreadex(NULL, 0, Worker, NULL, 0, NULL);
    WaitForSingleObject(worker, INFINITE);
    CloseHandle(worker);
    const char* left = std::getenv("RESTART_REFUSED");
    if (Asked("exit")) std::exit(5);
    if (Asked("leak")) {
        g_kept = std::malloc(40u << 20);
        if (g_kept == nullptr) return 1;
    }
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
