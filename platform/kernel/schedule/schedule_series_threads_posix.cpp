// Threads parked for reuse in a series in one process: a schedule's thread
// that ends waits here and runs a thread of a later schedule, so that a
// schedule neither starts nor ends a thread of the system.
//
// What the layer keeps for a parked thread, errno and the program's own
// thread-local data are made new before its next routine: the data from
// the program's image of them, as a new thread has them. What it takes
// along: its system thread id, and any thread-local objects of the program
// with destructors, which are registered once a thread and run when it
// ends: a series with them forks (schedule_series_entry_posix.cpp).

#include "schedule_run.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <link.h>
#include <limits.h>
#include <pthread.h>
#include <unistd.h>

namespace schedule {

namespace {

// Thrown by EndParkableThread through the routine's frames, so that their
// destructors run as under pthread_exit; caught where the thread parks.
struct RoutineEnded {};

} // namespace

void ProgramThreadDataAfresh() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) -> int {
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& header = info->dlpi_phdr[i];
                if (header.p_type != PT_TLS || info->dlpi_tls_data == nullptr) continue;
                auto* data = static_cast<unsigned char*>(info->dlpi_tls_data);
                auto* image = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
                CopyData(data, image, header.p_filesz);
                static const unsigned char zero[256] = {};
                for (std::size_t at = header.p_filesz; at < header.p_memsz; at += sizeof zero)
                    CopyData(data + at, zero, std::min(sizeof zero, header.p_memsz - at));
            }
            return 1; // the first is the program itself
        },
        nullptr);
}

namespace {

struct Parkable {
    void* (*routine)(void*) = nullptr; // the next routine to run; null: parked
    void* argument = nullptr;
    std::size_t stackSize = 0; // as asked: 0 for the system's own
    long id = 0;               // the kernel's
    bool busy = true;
    std::condition_variable wake;
};

std::mutex g_lock;
std::condition_variable g_parked;
std::vector<Parkable*> g_threads; // never freed: they live as long as the process

thread_local bool t_parkable = false;

void* ParkableMain(void* raw) {
    auto* self = static_cast<Parkable*>(raw);
    t_parkable = true;
    std::unique_lock lock(g_lock);
    self->id = gettid();
    for (bool first = true;; first = false) {
        self->wake.wait(lock, [&] { return self->routine != nullptr; });
        void* (*routine)(void*) = self->routine;
        void* argument = self->argument;
        lock.unlock();
        if (!first) ProgramThreadDataAfresh();
        errno = 0;
        try {
            routine(argument);
        } catch (const RoutineEnded&) {
        }
        kernel::ThreadStateAfresh();
        lock.lock();
        self->routine = nullptr;
        self->busy = false;
        g_parked.notify_all();
    }
}

} // namespace

bool ParkingThreads() {
    return g_currentRun != nullptr && g_currentRun->inProcess;
}

bool OnParkableThread() {
    return t_parkable;
}

void EndParkableThread() {
    throw RoutineEnded{};
}

int StartParkable(void* (*routine)(void*), void* argument, std::size_t stackSize) {
    std::lock_guard lock(g_lock);
    auto idle = std::find_if(g_threads.begin(), g_threads.end(),
                             [&](const Parkable* thread) { return !thread->busy && thread->stackSize == stackSize; });
    if (idle != g_threads.end()) {
        Parkable& thread = **idle;
        thread.busy = true;
        thread.routine = routine;
        thread.argument = argument;
        thread.wake.notify_one();
        return 0;
    }
    auto* thread = new Parkable();
    thread->routine = routine;
    thread->argument = argument;
    thread->stackSize = stackSize;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t started;
    int error = pthread_create(&started, &attributes, ParkableMain, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete thread;
        return error;
    }
    g_threads.push_back(thread);
    return 0;
}

bool AllParked(std::vector<long>* ids) {
    std::unique_lock lock(g_lock);
    // An ended thread has handed the run on before it parks: the wait is
    // for its last few instructions, a bound for one that never gets there.
    bool parked = g_parked.wait_for(lock, std::chrono::seconds(2), [] {
        return std::none_of(g_threads.begin(), g_threads.end(), [](const Parkable* thread) { return thread->busy; });
    });
    ids->clear();
    for (const Parkable* thread : g_threads) ids->push_back(thread->id);
    return parked;
}

} // namespace schedule
