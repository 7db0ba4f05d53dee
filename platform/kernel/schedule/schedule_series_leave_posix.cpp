// The end of a schedule in a series in one process whose program's threads
// still wait in the run: in a run alone the process would end under them.
// Each leaves its routine where it waits, without unwinding it (the frames
// between may be the C library's, which nothing may unwind), goes back to
// the layer's thread start and ends there as a thread that returned.
//
// [X] a thread that waits for its start, its resumption, a section, a sleep
//     or any other step of the run
// [ ] what the routine's frames own is not freed: the objects on its way
//     (a step's words, a wait's condition) stay allocated

#include "schedule_run.h"

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>

namespace schedule {

namespace {

// Where the routine of this thread is left from.
thread_local sigjmp_buf* t_leave = nullptr;

// The thread that lets the others go, while it does.
std::atomic<Thread*> g_letting{nullptr};

} // namespace

bool Leaving() {
    return g_letting.load(std::memory_order_acquire) != nullptr;
}

void LeaveIfEnded(Thread* self) {
    if (!Leaving()) return;
    if (t_leave == nullptr) {
        std::fprintf(stderr, "thread-demos: schedule: %s was let go at the end of a schedule outside its routine\n",
                     self->name.c_str());
        std::abort();
    }
    siglongjmp(*t_leave, 1);
}

void LeftThreadEnded(Thread* self) {
    self->state = State::Ended;
    t_self = nullptr;
    g_letting.load(std::memory_order_acquire)->go.Open();
}

void EndThreadsLeft(Run& run) {
    Thread* self = t_self;
    g_letting.store(self, std::memory_order_release);
    for (Thread* thread : run.threads) {
        if (thread == self || thread->state == State::Ended) continue;
        thread->go.Open();
        self->go.Pass(); // until it has ended
    }
    g_letting.store(nullptr, std::memory_order_release);
}

namespace detail {

bool RunLeavable(void (*body)(void*), void* context) {
    sigjmp_buf leave;
    if (sigsetjmp(leave, 0) != 0) {
        t_leave = nullptr;
        return false;
    }
    t_leave = &leave;
    body(context);
    t_leave = nullptr;
    return true;
}

} // namespace detail

} // namespace schedule
