// The Win32 kernel and runtime calls of win32.h over POSIX threads.
//
// [X] threads: _beginthreadex / _endthreadex, exit codes, thread handles
// [X] WaitForMultipleObjects on thread handles: any/all, INFINITE or timed
// [X] CloseHandle, GetExitCodeThread, Sleep, GetCurrentThreadId
// [X] last error per thread, FormatMessageA for the codes this layer sets
// [X] critical sections: re-entrant, FIFO hand-over on leave; a leave by a
//     thread that does not own the section, the delete of a held one and any
//     call on a deleted one end the process with a message
// [X] THREAD_DEMOS_SECTIONS=platform: a leave hands nothing over, the
//     leaving thread may enter again before the woken waiter runs
// [X] rand/srand with 0..32767 and one shared state, or one per thread
//     with THREAD_DEMOS_RAND=per-thread
// [X] _getch: in console_posix.cpp
// [ ] events, mutexes, semaphores, suspended threads: nothing uses them yet

#include "win32.h"

#include "generator.h"
#include "layer_choices.h"
#include "section_misuse.h"
#include "schedule.h"
#include "trace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include <errno.h>
#include <pthread.h>
#include <sys/single_threaded.h>
#include <unistd.h>

namespace {

// ---------------------------------------------------------------------------
// The layer's choices (layer_choices.h), read before the program's own code
// runs and never changed after.

kernel::LayerChoices g_choices;

__attribute__((constructor(101))) void ReadLayerChoices() {
    char why[256];
    if (kernel::ParseLayerChoices(std::getenv(kernel::kSectionsSetting.name), std::getenv(kernel::kRandSetting.name),
                                  &g_choices, why, sizeof why))
        return;
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, why);
    std::fflush(stderr);
    _exit(kernel::kBadChoiceStatus);
}

// ---------------------------------------------------------------------------
// Errors: every failing call ends through Fail(), which sets the last error
// and hands back the call's failure value.

thread_local DWORD t_lastError = ERROR_SUCCESS;

template <typename T>
T Fail(DWORD error, T failureValue) {
    t_lastError = error;
    return failureValue;
}

DWORD ErrorFromErrno(int error) {
    switch (error) {
    case EAGAIN:
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    case EPERM:
    case EACCES:
        return ERROR_ACCESS_DENIED;
    default:
        return ERROR_INVALID_FUNCTION;
    }
}

// ---------------------------------------------------------------------------
// Thread objects and the handle table.
//
// A thread object lives while its thread runs or any handle names it. One
// lock guards the table and every object's state: waits are short and few,
// and one lock keeps "check, then sleep" free of lost wake-ups.

std::mutex g_kernelLock;

struct Waiter {
    std::condition_variable wake;
};

struct ThreadObject {
    enum class State { Running, Ended };

    State state = State::Running;
    DWORD exitCode = STILL_ACTIVE;
    std::vector<Waiter*> waiters; // waits that sleep on this thread's end

    unsigned(__stdcall* start)(void*) = nullptr;
    void* argument = nullptr;
    std::atomic<DWORD> id{0}; // published by the thread itself once it runs
    schedule::Thread* scheduled = nullptr; // in a controlled run
};

// Handle values are (slot + 1) * 4 with a generation above, so a closed
// handle stays invalid even after its slot is reused; they fit in 32 bits.
constexpr uintptr_t kSlotBits = 16;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
constexpr uintptr_t kGenerationMask = (uintptr_t{1} << 14) - 1;

struct HandleSlot {
    std::shared_ptr<ThreadObject> object;
    uintptr_t generation = 1;
};

std::vector<HandleSlot>& Slots() {
    // Never destroyed: threads may still close handles while the process exits.
    static auto* slots = new std::vector<HandleSlot>();
    return *slots;
}

std::vector<size_t>& FreeSlots() {
    static auto* freeSlots = new std::vector<size_t>();
    return *freeSlots;
}

HANDLE MakeHandle(size_t slot, uintptr_t generation) {
    return reinterpret_cast<HANDLE>(((generation << kSlotBits) | (slot + 1)) << 2);
}

// Requires g_kernelLock. Returns null for anything that is not an open handle.
HandleSlot* FindSlot(HANDLE handle) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value & 3) != 0) return nullptr;
    value >>= 2;
    size_t slotPlusOne = value & kSlotMask;
    uintptr_t generation = value >> kSlotBits;
    auto& slots = Slots();
    if (slotPlusOne == 0 || slotPlusOne > slots.size()) return nullptr;
    HandleSlot& slot = slots[slotPlusOne - 1];
    if (!slot.object || slot.generation != generation) return nullptr;
    return &slot;
}

// Requires g_kernelLock.
HANDLE AddHandle(std::shared_ptr<ThreadObject> object) {
    auto& slots = Slots();
    auto& freeSlots = FreeSlots();
    size_t index;
    if (!freeSlots.empty()) {
        index = freeSlots.front();
        freeSlots.erase(freeSlots.begin());
    } else {
        if (slots.size() >= kSlotMask) return nullptr;
        index = slots.size();
        slots.emplace_back();
    }
    slots[index].object = std::move(object);
    return MakeHandle(index, slots[index].generation);
}

void SignalEnd(ThreadObject& thread, DWORD exitCode) {
    std::lock_guard lock(g_kernelLock);
    thread.state = ThreadObject::State::Ended;
    thread.exitCode = exitCode;
    for (Waiter* waiter : thread.waiters) waiter->wake.notify_one();
}

struct CurrentThread {
    ThreadObject* object = nullptr;
    DWORD exitCode = 0;
};
thread_local CurrentThread t_current;

// Signals the end both when the start routine returns and when _endthreadex
// unwinds the thread.
struct EndOnExit {
    std::shared_ptr<ThreadObject> self;
    ~EndOnExit() {
        trace::ThreadEnded(t_current.exitCode);
        if (self->scheduled) schedule::detail::ThreadEnding(t_current.exitCode);
        SignalEnd(*self, t_current.exitCode);
        if (self->scheduled) schedule::detail::ThreadEnded();
    }
};

void* ThreadMain(void* raw) {
    std::unique_ptr<std::shared_ptr<ThreadObject>> start(
        static_cast<std::shared_ptr<ThreadObject>*>(raw));
    EndOnExit end{*start};
    ThreadObject& self = *end.self;
    t_current.object = &self;
    if (self.scheduled) {
        schedule::detail::ThreadBegins(self.scheduled); // the starter has set the id
    } else {
        self.id.store(static_cast<DWORD>(gettid()), std::memory_order_release);
        self.id.notify_one();
    }
    trace::ThreadStarted(reinterpret_cast<const void*>(self.start));
    t_current.exitCode = self.start(self.argument);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Messages for every code this layer sets, worded for this layer.

struct Message {
    DWORD code;
    const char* text;
};

constexpr Message kMessages[] = {
    {ERROR_SUCCESS, "The operation succeeded.\r\n"},
    {ERROR_INVALID_FUNCTION, "The system cannot do this operation.\r\n"},
    {ERROR_ACCESS_DENIED, "The system refused access to a resource this operation needs.\r\n"},
    {ERROR_INVALID_HANDLE, "The handle is not valid: it is null, closed or names no object.\r\n"},
    {ERROR_NOT_ENOUGH_MEMORY, "There are not enough system resources to finish this operation.\r\n"},
    {ERROR_OUTOFMEMORY, "There is not enough memory to finish this operation.\r\n"},
    {ERROR_NOT_SUPPORTED, "This request is not supported.\r\n"},
    {ERROR_INVALID_PARAMETER, "A parameter is not valid.\r\n"},
    {ERROR_INSUFFICIENT_BUFFER, "The buffer given is too small for the data.\r\n"},
    // With inserts, as the system's own text for this code has.
    {ERROR_MR_MID_NOT_FOUND, "There is no message text for message number 0x%1 in the message file for %2.\r\n"},
};

const char* FindMessage(DWORD code) {
    for (const Message& message : kMessages)
        if (message.code == code) return message.text;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Critical sections.
//
// `contenders` counts the owner and every thread that wants the section, so
// an uncontended enter and leave are one atomic step each. When a leave sees
// contenders it hands ownership straight to the longest queued waiter; the
// leaving thread, if it enters again, has to queue behind it. A waiter counts
// itself before it queues, so a leave that comes in between waits the few
// instructions until it has queued: a grant left for whoever queues next
// could go to the leaving thread itself.

struct QueuedWaiter {
    std::condition_variable wake;
    bool granted = false;
    QueuedWaiter* next = nullptr;
};

struct Section {
    std::atomic<int> contenders{0};
    std::atomic<DWORD> ownerId{0}; // the owner's thread id, 0 while free
    int recursion = 0;   // touched by the owner only
    std::mutex queueLock;
    QueuedWaiter* head = nullptr;
    QueuedWaiter* tail = nullptr;
    std::condition_variable queued; // a leave waits here for a counted waiter
    // The platform's way only, under queueLock: whether a thread holds the
    // section, and how many sleep on `queued` until none does.
    bool taken = false;
    int sleepers = 0;
};

// The storage of a CRITICAL_SECTION: the section, and whether it is live or
// was deleted. The mark outlives the section, so a call on a deleted one is
// told apart from a call on a live one.
enum class Life : std::uint32_t { Unknown = 0, Live = 0x5EC7105Eu, Deleted = 0xDE1E7EDu };

struct SectionSlot {
    std::atomic<Life> life;
    alignas(Section) unsigned char body[sizeof(Section)];
};

static_assert(sizeof(SectionSlot) <= sizeof(CRITICAL_SECTION::opaque));
static_assert(alignof(SectionSlot) <= 8);

SectionSlot& SlotOf(LPCRITICAL_SECTION section) {
    return *std::launder(reinterpret_cast<SectionSlot*>(section->opaque));
}

Section& BodyOf(SectionSlot& slot) {
    return *std::launder(reinterpret_cast<Section*>(slot.body));
}

// The CRITICAL_SECTION a section lives in, as the program knows it: the
// trace names a section by the program's variable at that address.
const void* AddressOf(Section& s) {
    return reinterpret_cast<const unsigned char*>(&s) - offsetof(SectionSlot, body);
}

// The caller's id: every enter and leave compares it with the owner's.
// Initial-exec, so that reading it is one load from the thread pointer rather
// than a call to __tls_get_addr, as a library's thread-local would be.
// t_callerId, which enter and leave read first, stays 0 while a trace is
// recorded or a run is controlled: then every enter and leave takes the way
// with the recorder's and the scheduler's hooks, and the way without them
// needs no test for them. Both start before the program's own code runs, and
// never again once they have ended.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_callerId = 0;
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_id = 0;

// The platform's way keeps t_callerId at 0 too, so that the hand-over's own
// way pays nothing for the choice.
inline DWORD UncachedCallerId() {
    DWORD id = t_id;
    if (id == 0) [[unlikely]] id = t_id = GetCurrentThreadId();
    if (!trace::On() && !schedule::On() && !g_choices.platformSections) t_callerId = id;
    return id;
}

[[gnu::noinline]] DWORD SlowCallerId() {
    return UncachedCallerId();
}

inline DWORD CallerId() {
    DWORD id = t_callerId;
    return id != 0 ? id : SlowCallerId();
}

// A misuse of a section: the system would corrupt it silently, and the fault
// would show far from the call that made it. We name the call, the section
// and the thread, and end the process at once.
// holder, when known, is the thread that holds the section.
[[noreturn, gnu::cold, gnu::noinline]] void SectionMisuse(const char* call, LPCRITICAL_SECTION section, const char* what,
                                DWORD holder = 0) {
    kernel::EndOnSectionMisuse(call, section, CallerId(), what, holder);
}

// The section of a call, which must not have been deleted.
Section& SectionOf(const char* call, LPCRITICAL_SECTION section) {
    SectionSlot& slot = SlotOf(section);
    if (slot.life.load(std::memory_order_relaxed) == Life::Deleted) [[unlikely]]
        SectionMisuse(call, section, "the section was deleted");
    return BodyOf(slot);
}

// While the process has a single thread nothing can race an enter or a
// leave, so the count is changed without the locked instruction, which is
// most of an uncontended pair's cost; the C library's mutex does the same.
// The C library clears the flag before a second thread starts.
inline int AddContender(Section& s) {
    if (__libc_single_threaded) {
        int before = s.contenders.load(std::memory_order_relaxed);
        s.contenders.store(before + 1, std::memory_order_relaxed);
        return before;
    }
    return s.contenders.fetch_add(1, std::memory_order_acquire);
}

inline int RemoveContender(Section& s) {
    if (__libc_single_threaded) {
        int before = s.contenders.load(std::memory_order_relaxed);
        s.contenders.store(before - 1, std::memory_order_relaxed);
        return before;
    }
    return s.contenders.fetch_sub(1, std::memory_order_release);
}

void TakeOwnership(Section& s, DWORD caller, bool traced) {
    if (traced) trace::SectionTaken(AddressOf(s));
    s.ownerId.store(caller, std::memory_order_relaxed);
    s.recursion = 1;
}

// The contended paths stay out of line, so that the uncontended enter and
// leave need no stack frame of their own.
[[gnu::noinline]] void WaitForHandOver(Section& s) {
    trace::SectionWaitScope traced(AddressOf(s));
    std::unique_lock lock(s.queueLock);
    QueuedWaiter self;
    if (s.tail) s.tail->next = &self;
    else s.head = &self;
    s.tail = &self;
    s.queued.notify_one();
    self.wake.wait(lock, [&] { return self.granted; });
}

[[gnu::noinline]] void HandOver(Section& s) {
    trace::HandOverScope traced(AddressOf(s));
    std::unique_lock lock(s.queueLock);
    s.queued.wait(lock, [&] { return s.head != nullptr; });
    QueuedWaiter* first = s.head;
    s.head = first->next;
    if (!s.head) s.tail = nullptr;
    first->granted = true;
    first->wake.notify_one();
}

// Enter and leave; with `traced`, with the recorder's hooks.
template <bool traced>
inline void Enter(Section& s, DWORD caller) {
    if (s.ownerId.load(std::memory_order_relaxed) == caller) {
        ++s.recursion;
        return;
    }
    if (AddContender(s) != 0) [[unlikely]] WaitForHandOver(s);
    TakeOwnership(s, caller, traced);
}

template <bool traced>
inline void Leave(Section& s, LPCRITICAL_SECTION section, DWORD caller) {
    DWORD owner = s.ownerId.load(std::memory_order_relaxed);
    if (owner != caller) [[unlikely]]
        SectionMisuse("LeaveCriticalSection", section, "the calling thread does not own the section",
                      owner);
    if (--s.recursion > 0) return;
    if (traced) trace::SectionLeaving(AddressOf(s));
    s.ownerId.store(0, std::memory_order_relaxed);
    if (RemoveContender(s) != 1) [[unlikely]] HandOver(s);
}

// The platform's way (THREAD_DEMOS_SECTIONS=platform): a leave marks the
// section free and wakes one sleeper, which has to take it like any other
// thread. The leaving thread is running already, so if it enters again at
// once it mostly gets in first, and the woken one sleeps again.
template <bool traced>
void EnterAsPlatform(Section& s, DWORD caller) {
    if (s.ownerId.load(std::memory_order_relaxed) == caller) {
        ++s.recursion;
        return;
    }
    s.contenders.fetch_add(1, std::memory_order_acquire); // held or wanted, for the delete's check
    {
        std::unique_lock lock(s.queueLock);
        if (s.taken) {
            trace::SectionWaitScope waited(AddressOf(s));
            ++s.sleepers;
            do s.queued.wait(lock);
            while (s.taken);
            --s.sleepers;
        }
        s.taken = true;
    }
    TakeOwnership(s, caller, traced);
}

bool TryEnterAsPlatform(Section& s, DWORD caller) {
    if (s.ownerId.load(std::memory_order_relaxed) == caller) {
        ++s.recursion;
        return true;
    }
    {
        std::lock_guard lock(s.queueLock);
        if (s.taken) return false;
        s.taken = true;
    }
    s.contenders.fetch_add(1, std::memory_order_acquire);
    TakeOwnership(s, caller, trace::On());
    return true;
}

template <bool traced>
void LeaveAsPlatform(Section& s, LPCRITICAL_SECTION section, DWORD caller) {
    DWORD owner = s.ownerId.load(std::memory_order_relaxed);
    if (owner != caller) [[unlikely]]
        SectionMisuse("LeaveCriticalSection", section, "the calling thread does not own the section",
                      owner);
    if (--s.recursion > 0) return;
    if (traced) trace::SectionLeaving(AddressOf(s));
    s.ownerId.store(0, std::memory_order_relaxed);
    {
        // Woken under the lock, the sleeper has the lock to wait for too, and
        // the leaving thread, entering again at once, mostly gets in first,
        // as on the platform. Woken after it, the sleeper got in first on the
        // second leave or sooner in most rounds of handover_bench.
        std::lock_guard lock(s.queueLock);
        s.taken = false;
        if (s.sleepers > 0) s.queued.notify_one();
    }
    // The last touch: once the count is 0 the section may be deleted.
    s.contenders.fetch_sub(1, std::memory_order_release);
}

// A thread's first call, and every call while a trace is recorded, the run
// is controlled or sections go the platform's way.
[[gnu::noinline]] void EnterSlowly(Section& s, LPCRITICAL_SECTION section) {
    if (schedule::Controlled()) return schedule::detail::EnterSection(section);
    DWORD caller = UncachedCallerId();
    bool traced = trace::On();
    if (g_choices.platformSections) traced ? EnterAsPlatform<true>(s, caller) : EnterAsPlatform<false>(s, caller);
    else if (traced) Enter<true>(s, caller);
    else Enter<false>(s, caller);
}

[[gnu::noinline]] void LeaveSlowly(Section& s, LPCRITICAL_SECTION section) {
    if (schedule::Controlled()) {
        DWORD holder = 0;
        if (!schedule::detail::LeaveSection(section, &holder))
            SectionMisuse("LeaveCriticalSection", section, "the calling thread does not own the section", holder);
        return;
    }
    DWORD caller = UncachedCallerId();
    bool traced = trace::On();
    if (g_choices.platformSections)
        traced ? LeaveAsPlatform<true>(s, section, caller) : LeaveAsPlatform<false>(s, section, caller);
    else if (traced) Leave<true>(s, section, caller);
    else Leave<false>(s, section, caller);
}

// ---------------------------------------------------------------------------
// The runtime's generator (generator.h): its state, shared, or with
// THREAD_DEMOS_RAND=per-thread one per thread, each from seed 1.

std::atomic<unsigned> g_randState{1};
__attribute__((tls_model("initial-exec"))) thread_local unsigned t_randState = 1;

inline int Draw() noexcept {
    if (g_choices.perThreadRand) [[unlikely]] return kernel::NextRandom(t_randState);
    return kernel::NextRandom(g_randState);
}

inline void Seed(unsigned seed) noexcept {
    if (g_choices.perThreadRand) [[unlikely]] t_randState = seed;
    else g_randState.store(seed, std::memory_order_relaxed);
}

// rand and srand while the scheduler is on. Out of line and reached by a
// tail jump, so that the path while off is the flag's load and a branch
// before the generator, with no frame kept for a call it never makes.
[[gnu::noinline]] int RandScheduled() noexcept {
    if (schedule::detail::Controlled()) schedule::detail::Drawing();
    return Draw();
}

[[gnu::noinline]] void SrandScheduled(unsigned seed) noexcept {
    if (schedule::detail::Controlled()) schedule::detail::Seeding(seed);
    Seed(seed);
}

} // namespace

extern "C" {

uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize,
                         unsigned(__stdcall* startAddress)(void*), void* argList,
                         unsigned initFlag, unsigned* threadId) {
    trace::Ticks traceBegin = trace::Begin();
    // The runtime reports the arguments it rejects itself through errno;
    // the last error is set as well.
    // FIXME: CREATE_SUSPENDED needs ResumeThread, which nothing here uses yet.
    if (startAddress == nullptr || (initFlag & ~STACK_SIZE_PARAM_IS_A_RESERVATION) != 0) {
        errno = EINVAL;
        return Fail(ERROR_INVALID_PARAMETER, uintptr_t{0});
    }

    auto object = std::make_shared<ThreadObject>();
    object->start = startAddress;
    object->argument = argList;

    HANDLE handle;
    {
        std::lock_guard lock(g_kernelLock);
        handle = AddHandle(object);
    }
    if (handle == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, uintptr_t{0});

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize != 0) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&attributes, (size + page - 1) / page * page);
    }

    // A controlled run gives the id itself, so the starter need not wait
    // for a thread that cannot run until it is picked.
    if (schedule::Controlled()) {
        schedule::detail::NoteExitFromHere();
        object->scheduled = schedule::detail::ThreadCreated(reinterpret_cast<const void*>(startAddress));
        object->id.store(schedule::detail::VirtualId(object->scheduled), std::memory_order_release);
    }
    auto* startObject = new std::shared_ptr<ThreadObject>(object);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, ThreadMain, startObject);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        if (object->scheduled) schedule::detail::ThreadNotCreated(object->scheduled);
        delete startObject;
        CloseHandle(handle);
        return Fail(ErrorFromErrno(error), uintptr_t{0});
    }
    // The id is the kernel's thread id, which only the new thread can read.
    object->id.wait(0, std::memory_order_acquire);
    if (threadId) *threadId = object->id.load(std::memory_order_relaxed);
    trace::ThreadCreated(traceBegin, reinterpret_cast<uintptr_t>(handle), object->id.load(std::memory_order_relaxed));
    return reinterpret_cast<uintptr_t>(handle);
}

void _endthreadex(unsigned exitCode) {
    t_current.exitCode = exitCode;
    pthread_exit(nullptr);
}

static DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                            DWORD milliseconds, bool single) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);

    std::unique_lock lock(g_kernelLock);
    std::shared_ptr<ThreadObject> objects[MAXIMUM_WAIT_OBJECTS];
    for (DWORD i = 0; i < count; ++i) {
        HandleSlot* slot = FindSlot(handles[i]);
        if (!slot) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        objects[i] = slot->object;
    }

    auto satisfied = [&](DWORD& which) {
        bool all = true;
        for (DWORD i = 0; i < count; ++i) {
            bool ended = objects[i]->state == ThreadObject::State::Ended;
            if (ended && !waitAll) {
                which = i;
                return true;
            }
            all = all && ended;
        }
        which = 0;
        return waitAll && all;
    };

    DWORD which = 0;
    if (schedule::Controlled()) {
        schedule::Thread* threads[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < count; ++i) threads[i] = objects[i]->scheduled;
        lock.unlock();
        std::function<bool()> check = [&] {
            std::lock_guard relock(g_kernelLock);
            return satisfied(which);
        };
        bool met = schedule::detail::Wait(single, count, threads, waitAll, milliseconds, check);
        return met ? WAIT_OBJECT_0 + which : WAIT_TIMEOUT;
    }
    if (satisfied(which)) return WAIT_OBJECT_0 + which;
    if (milliseconds == 0) return WAIT_TIMEOUT;

    Waiter waiter;
    for (DWORD i = 0; i < count; ++i) objects[i]->waiters.push_back(&waiter);
    bool met;
    if (milliseconds == INFINITE) {
        waiter.wake.wait(lock, [&] { return satisfied(which); });
        met = true;
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        met = waiter.wake.wait_until(lock, deadline, [&] { return satisfied(which); });
    }
    for (DWORD i = 0; i < count; ++i) {
        auto& list = objects[i]->waiters;
        for (auto it = list.begin(); it != list.end(); ++it)
            if (*it == &waiter) {
                list.erase(it);
                break;
            }
    }
    return met ? WAIT_OBJECT_0 + which : WAIT_TIMEOUT;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    trace::WaitScope traced(trace::WaitCall::Multiple, count, handles, waitAll, milliseconds);
    return traced.Ended(WaitForObjects(count, handles, waitAll, milliseconds, false));
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    trace::WaitScope traced(trace::WaitCall::Single, 1, &handle, TRUE, milliseconds);
    return traced.Ended(WaitForObjects(1, &handle, TRUE, milliseconds, true));
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (exitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard lock(g_kernelLock);
    HandleSlot* slot = FindSlot(thread);
    if (!slot) return Fail(ERROR_INVALID_HANDLE, FALSE);
    *exitCode = slot->object->exitCode;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object) {
    std::shared_ptr<ThreadObject> released; // freed outside the lock
    std::lock_guard lock(g_kernelLock);
    HandleSlot* slot = FindSlot(object);
    if (!slot) return Fail(ERROR_INVALID_HANDLE, FALSE);
    released = std::move(slot->object);
    slot->object.reset();
    slot->generation = (slot->generation + 1) & kGenerationMask;
    if (slot->generation == 0) slot->generation = 1;
    FreeSlots().push_back(static_cast<size_t>(slot - Slots().data()));
    return TRUE;
}

void WINAPI Sleep(DWORD milliseconds) {
    if (schedule::Controlled()) return schedule::detail::Sleep(milliseconds);
    trace::SleepScope traced(milliseconds);
    if (milliseconds == INFINITE) {
        for (;;) pause();
    }
    struct timespec remaining = {static_cast<time_t>(milliseconds / 1000),
                                 static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
    }
}

DWORD WINAPI GetCurrentThreadId(void) {
    if (schedule::Controlled()) return schedule::detail::CurrentId();
    return static_cast<DWORD>(gettid());
}

DWORD WINAPI GetLastError(void) {
    return t_lastError;
}

void WINAPI SetLastError(DWORD errorCode) {
    t_lastError = errorCode;
}

DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID /*source*/, DWORD messageId,
                            DWORD /*languageId*/, LPSTR buffer, DWORD size,
                            va_list* /*arguments*/) {
    // Only texts from our own table: no module or string sources yet.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
        buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, DWORD{0});

    const char* text = FindMessage(messageId);
    if (!text) return Fail(ERROR_MR_MID_NOT_FOUND, DWORD{0});
    // As the system does: a text with inserts fails unless they are to be
    // ignored. FIXME: no insert is ever filled in from `arguments`.
    if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && strchr(text, '%') != nullptr)
        return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    size_t length = strlen(text);

    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* copy = static_cast<char*>(malloc(std::max<size_t>(length + 1, size)));
        if (!copy) return Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD{0});
        memcpy(copy, text, length + 1);
        *reinterpret_cast<LPSTR*>(buffer) = copy;
    } else {
        if (size < length + 1) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
        memcpy(buffer, text, length + 1);
    }
    return static_cast<DWORD>(length);
}

HLOCAL WINAPI LocalFree(HLOCAL memory) {
    free(memory);
    return nullptr;
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    auto* slot = new (section->opaque) SectionSlot;
    new (slot->body) Section();
    slot->life.store(Life::Live, std::memory_order_relaxed);
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    Section& s = SectionOf("EnterCriticalSection", section);
    DWORD caller = t_callerId;
    if (caller == 0) [[unlikely]] {
        EnterSlowly(s, section);
        return;
    }
    Enter<false>(s, caller);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    Section& s = SectionOf("TryEnterCriticalSection", section);
    if (schedule::Controlled()) return schedule::detail::TryEnterSection(section) ? TRUE : FALSE;
    DWORD caller = CallerId();
    if (g_choices.platformSections) return TryEnterAsPlatform(s, caller) ? TRUE : FALSE;
    if (s.ownerId.load(std::memory_order_relaxed) == caller) {
        ++s.recursion;
        return TRUE;
    }
    int expected = 0;
    if (!s.contenders.compare_exchange_strong(expected, 1, std::memory_order_acquire))
        return FALSE;
    TakeOwnership(s, caller, trace::On());
    return TRUE;
}

void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    Section& s = SectionOf("LeaveCriticalSection", section);
    DWORD caller = t_callerId;
    if (caller == 0) [[unlikely]] {
        LeaveSlowly(s, section);
        return;
    }
    Leave<false>(s, section, caller);
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    Section& s = SectionOf("DeleteCriticalSection", section);
    if (schedule::Controlled() && schedule::detail::SectionHeld(section))
        SectionMisuse("DeleteCriticalSection", section, "the section is held");
    // Held, or wanted by a thread that waits for it.
    DWORD owner = s.ownerId.load(std::memory_order_relaxed);
    if (owner != 0 || s.contenders.load(std::memory_order_acquire) != 0)
        SectionMisuse("DeleteCriticalSection", section, "the section is held", owner);
    s.~Section();
    SlotOf(section).life.store(Life::Deleted, std::memory_order_relaxed);
}

int rand(void) noexcept {
    if (schedule::On()) [[unlikely]] return RandScheduled();
    return Draw();
}

void srand(unsigned seed) noexcept {
    if (schedule::On()) [[unlikely]] return SrandScheduled(seed);
    Seed(seed);
}

} // extern "C"

const kernel::LayerChoices& kernel::Choices() {
    return g_choices;
}
