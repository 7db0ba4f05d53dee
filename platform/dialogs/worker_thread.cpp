// Worker threads of the class library over the kernel layer's thread start.
//
// A new thread waits at its gate until the starter has stored its handle and
// id (and, for CREATE_SUSPENDED, until ResumeThread), so the thread object is
// whole before the procedure runs and can be freed by the thread itself.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <semaphore>

#include "dialogs.h"
#include "dialogs_testing.h"
#include "trace.h"

namespace dialogs {

struct WorkerThread::Gate {
    std::binary_semaphore open{0};
};

namespace {

std::atomic<DWORD> g_nextStartError{ERROR_SUCCESS};

// Ids of the workers that run now. Never destroyed: workers may still be
// running while the process exits.
struct Registry {
    std::mutex lock;
    std::vector<DWORD> ids;
};

Registry& Running() {
    static auto* registry = new Registry();
    return *registry;
}

WorkerThread* Fail(DWORD error) {
    SetLastError(error);
    return nullptr;
}

} // namespace

struct WorkerStart {
    static unsigned __stdcall Main(void* raw) {
        auto* thread = static_cast<WorkerThread*>(raw);
        thread->gate->open.acquire();
        trace::ThreadRoutine(reinterpret_cast<const void*>(thread->procedure));
        // Freed on the way out, also when the procedure ends its thread with
        // _endthreadex, which unwinds the stack on POSIX. FIXME: on Windows
        // that call ends the thread without unwinding, and the object leaks.
        struct Release {
            WorkerThread* thread;
            ~Release() {
                {
                    Registry& running = Running();
                    std::lock_guard guard(running.lock);
                    std::erase(running.ids, thread->threadId);
                }
                CloseHandle(thread->threadHandle);
                delete thread;
            }
        } release{thread};
        return thread->procedure(thread->parameter);
    }

    static WorkerThread* Begin(ThreadProcedure procedure, LPVOID parameter, UINT stackSize,
                               DWORD creationFlags, LPSECURITY_ATTRIBUTES security) {
        auto* thread = new (std::nothrow) WorkerThread();
        if (thread == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY);
        thread->gate.reset(new (std::nothrow) WorkerThread::Gate());
        if (!thread->gate) {
            delete thread;
            return Fail(ERROR_NOT_ENOUGH_MEMORY);
        }
        thread->procedure = procedure;
        thread->parameter = parameter;

        unsigned id = 0;
        uintptr_t handle = _beginthreadex(security, stackSize, &WorkerStart::Main, thread,
                                          creationFlags & ~CREATE_SUSPENDED, &id);
        if (handle == 0) {
            DWORD error = GetLastError();
            delete thread;
            return Fail(error);
        }
        thread->threadHandle = reinterpret_cast<HANDLE>(handle);
        thread->threadId = id;
        {
            Registry& running = Running();
            std::lock_guard guard(running.lock);
            running.ids.push_back(id);
        }
        if ((creationFlags & CREATE_SUSPENDED) == 0) {
            thread->state = WorkerThread::State::Running;
            thread->gate->open.release();
        }
        SetLastError(ERROR_SUCCESS);
        return thread;
    }
};

WorkerThread::WorkerThread() = default;
WorkerThread::~WorkerThread() = default;

DWORD WorkerThread::ResumeThread() {
    if (state == State::Running) return 0;
    state = State::Running;
    gate->open.release();
    return 1;
}

WorkerThread* BeginWorkerThread(ThreadProcedure procedure, LPVOID parameter, int priority,
                                UINT stackSize, DWORD creationFlags,
                                LPSECURITY_ATTRIBUTES security) {
    if (procedure == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    if (DWORD error = g_nextStartError.exchange(ERROR_SUCCESS); error != ERROR_SUCCESS)
        return Fail(error);
    // FIXME: only the normal priority is applied; the kernel layer cannot
    // change a thread's priority yet, so others are accepted as a hint.
    (void)priority;
    return WorkerStart::Begin(procedure, parameter, stackSize, creationFlags, security);
}

namespace test {

void FailNextThreadStart(DWORD error) {
    g_nextStartError.store(error);
}

std::vector<DWORD> RunningWorkerIds() {
    Registry& running = Running();
    std::lock_guard guard(running.lock);
    return running.ids;
}

} // namespace test

} // namespace dialogs
