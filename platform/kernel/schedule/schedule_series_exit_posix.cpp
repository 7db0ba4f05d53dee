// exit() in a series in one process. Called by the program's main thread
// while a schedule runs, it ends that schedule as a return from main would:
// its status is the schedule's and the series goes on in the same process.
// exit() does not unwind main's frames either, so jumping back over them
// leaves nothing a run on its own would have had. From any other thread it
// ends the process as usual: the main thread then waits in the layer with
// frames of its own, which no jump can take back; the series' parent goes
// on in a new process.

#include "schedule_run.h"

#include <csetjmp>

#include <pthread.h>

namespace schedule {

namespace {

sigjmp_buf* g_back = nullptr; // set while main runs in a schedule
pthread_t g_mainThread;
int g_status = 0;

} // namespace

bool ExitCaught(int status) {
    if (g_back == nullptr || !pthread_equal(pthread_self(), g_mainThread)) return false;
    sigjmp_buf* back = g_back;
    g_back = nullptr;
    g_status = status;
    siglongjmp(*back, 1);
}

int RunMainOfSchedule(MainFunction main, int argc, char** argv, char** envp) {
    sigjmp_buf back;
    if (sigsetjmp(back, 0) != 0) return g_status;
    g_mainThread = pthread_self();
    g_back = &back;
    int status = main(argc, argv, envp);
    g_back = nullptr;
    return status;
}

} // namespace schedule
