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
// [X] CreateThread, CREATE_SUSPENDED and ResumeThread, ExitThread,
//     GetCurrentThread's pseudo handle, GetThreadId, SwitchToThread
// [X] mutexes (owned, re-entrant, abandoned), events (manual, automatic,
//     pulsed), semaphores; names shared within the process; every kind in
//     one handle table, waited on by the same waits, SignalObjectAndWait
// [X] a mutex's uncontended take and release without the layer's lock,
//     while neither the recorder nor the scheduler is on
// [X] condition variables and slim reader/writer locks over futexes
// [X] Interlocked* (32 and 64 bits), GetTickCount(64), QueryPerformance*
// [ ] SuspendThread, DuplicateHandle, the W forms, access rights (taken and
//     ignored), names shared with other processes
// [X] under the scheduler: waits begin at their step; gives, sets, pulses
//     and wakes are points; a condition variable's sleeper may return
//     without a wake; objects named by the variable that holds them
// [ ] under the scheduler a wake of a condition variable lets every sleeper
//     go (a spurious wake for all but one)

#include "win32.h"

#include "generator.h"
#include "hooks.h"
#include "layer_choices.h"
#include "section_misuse.h"
#include "schedule.h"
#include "symbols.h"
#include "trace.h"
#include "words.h"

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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <errno.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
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

// Initial-exec, as the layer's other thread-locals on the way of every call:
// one load from the thread pointer, not a call to __tls_get_addr.
__attribute__((tls_model("initial-exec"))) thread_local DWORD t_lastError = ERROR_SUCCESS;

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
// Kernel objects and the handle table.
//
// Threads, mutexes, events and semaphores are kernel objects: one handle
// table names them all, and an object lives while a handle names it (a
// thread also while it runs, a mutex also while a thread owns it). One lock
// guards the table and every object's state: waits are short and few, and
// one lock keeps "check, then sleep" free of lost wake-ups. The one way
// around it is a mutex's take and release while nobody waits for it (its
// cell, below), the calls a program makes most.
//
// A wait is a WaitBlock linked to each object it waits on. Whoever changes
// an object (a release, a set, a pulse, a thread's end) grants the waits
// that the change satisfies, in the order they began, and takes for them
// what they take (the mutex, a unit of the semaphore, an automatic event's
// signal). So a pulse reaches exactly the threads that wait at that moment,
// and whether a wait is satisfied now is one question, Satisfiable(), asked
// the same way free and under the scheduler.

std::mutex g_kernelLock;

struct KernelObject;
struct MutexObject;

// A thread as the owner of mutexes: every thread that takes one, ours or
// not. When the thread ends it abandons what it still owns.
struct Owner {
    DWORD id = 0;
    std::vector<MutexObject*> owned; // each alive by a handle, a wait, or its own keep
    ~Owner();
};

// Inlined, as in a build without the tools: a call here cost a tenth of
// an uncontended wait.
[[gnu::always_inline]] inline Owner& Me() {
    __attribute__((tls_model("initial-exec"))) thread_local Owner owner;
    if (owner.id == 0) owner.id = GetCurrentThreadId();
    return owner;
}

struct WaitBlock {
    Owner* caller = nullptr;
    DWORD count = 0;
    KernelObject* const* objects = nullptr;
    bool all = false;
    bool granted = false;
    bool pinned = false; // its mutexes pinned to the lock's way (below)
    DWORD result = WAIT_TIMEOUT;
    // Only a wait that sleeps on the system has one: most waits are granted
    // at once, and a controlled one sleeps in the scheduler.
    std::condition_variable* wake = nullptr;
};

enum class Kind : std::uint8_t { Thread, Mutex, Event, Semaphore };

const char* KindName(Kind kind) {
    switch (kind) {
    case Kind::Thread: return "thread";
    case Kind::Mutex: return "mutex";
    case Kind::Event: return "event";
    case Kind::Semaphore: return "semaphore";
    }
    return "object";
}

// No destructor of an object takes the lock: the last handle may go while
// it is held.
struct KernelObject : std::enable_shared_from_this<KernelObject> {
    explicit KernelObject(Kind k) : kind(k) {}
    virtual ~KernelObject() = default;
    // Whether a wait by `caller` on this object alone is satisfied now.
    virtual bool Signalled(const Owner* caller) const = 0;
    // What a satisfied wait takes; true when that was an abandoned mutex.
    virtual bool Take(Owner* /*caller*/) { return false; }

    const Kind kind;
    std::vector<WaitBlock*> waiters; // in the order their waits began
    std::string name;                // the name it was created with, if any
    unsigned serial = 0;             // creation order among its kind
};

struct ThreadObject : KernelObject {
    enum class State { Running, Ended };

    ThreadObject() : KernelObject(Kind::Thread) {}
    bool Signalled(const Owner*) const override { return state == State::Ended; }

    State state = State::Running;
    DWORD exitCode = STILL_ACTIVE;
    DWORD suspendCount = 0;
    std::condition_variable resumed;

    unsigned(__stdcall* start)(void*) = nullptr;
    void* argument = nullptr;
    std::atomic<DWORD> id{0}; // published by the thread itself once it runs
    schedule::Thread* scheduled = nullptr; // in a controlled run
};

// A mutex's owner and count of takes live in a cell that its take and
// release reach without the layer's lock: one word, the cell's generation
// above and the owner's thread id below (0 while free), changed with one
// compare-exchange while the mutex is free of waiters. Whenever the layer's
// way has to look at the mutex (a wait that cannot take it at once, a wait
// for several objects, its owner's end, a close) it pins the word first:
// from then on every take and release goes the lock's way, and the word
// changes only under the lock. It is unpinned again once nothing of the
// lock's way is left: no waiter, no abandonment to report, no keep, and a
// handle that still names it.
//
// Cells are never freed, only used again with the next generation, so a
// stale handle's compare-exchange fails instead of reaching freed memory.
constexpr std::uint64_t kPinned = std::uint64_t{1} << 31;
constexpr std::uint64_t kOwnerBits = kPinned - 1;
constexpr std::uint64_t kGenerationBits = ~((std::uint64_t{1} << 32) - 1);

struct alignas(64) MutexCell {
    std::atomic<std::uint64_t> word{0};
    LONG recursion = 0;            // touched by the owner, or under the lock while free
    MutexObject* object = nullptr; // the mutex of the current generation
};

constexpr std::uint32_t kCellsPerChunk = 1024;
constexpr std::uint32_t kCellChunks = 256; // 18 bits of cell index in a handle's entry
std::atomic<MutexCell*> g_cellChunks[kCellChunks];
std::mutex g_cellLock; // the free cells; never held while taking g_kernelLock
std::uint32_t g_cellsMade = 0;

std::vector<std::uint32_t>& FreeCells() {
    // Never destroyed, as the handle table: a mutex may go while the process exits.
    static auto* cells = new std::vector<std::uint32_t>();
    return *cells;
}

MutexCell& CellAt(std::uint32_t index) {
    return g_cellChunks[index / kCellsPerChunk].load(std::memory_order_acquire)[index % kCellsPerChunk];
}

// A free cell's index, or -1 when none can be had.
std::int64_t NewCell() {
    std::lock_guard lock(g_cellLock);
    if (!FreeCells().empty()) {
        std::uint32_t index = FreeCells().back();
        FreeCells().pop_back();
        return index;
    }
    if (g_cellsMade == kCellsPerChunk * kCellChunks) return -1;
    std::uint32_t chunk = g_cellsMade / kCellsPerChunk;
    if (g_cellsMade % kCellsPerChunk == 0) {
        auto* cells = new (std::nothrow) MutexCell[kCellsPerChunk];
        if (!cells) return -1;
        g_cellChunks[chunk].store(cells, std::memory_order_release);
    }
    return g_cellsMade++;
}

struct MutexObject : KernelObject {
    explicit MutexObject(std::uint32_t cellIndex) : KernelObject(Kind::Mutex), cell(cellIndex), at(&CellAt(cellIndex)) {
        at->object = this;
        at->recursion = 0;
    }
    ~MutexObject() override {
        // The next generation, free: a compare-exchange of a stale handle fails.
        std::uint64_t word = at->word.load(std::memory_order_relaxed);
        at->object = nullptr;
        at->word.store((word & kGenerationBits) + (std::uint64_t{1} << 32), std::memory_order_release);
        std::lock_guard lock(g_cellLock);
        FreeCells().push_back(cell);
    }

    // Requires g_kernelLock, and the mutex pinned to change it.
    DWORD OwnerId() const { return static_cast<DWORD>(at->word.load(std::memory_order_acquire) & kOwnerBits); }
    void SetOwner(DWORD id) {
        std::uint64_t word = at->word.load(std::memory_order_relaxed);
        at->word.store((word & ~kOwnerBits) | id, std::memory_order_release);
    }
    std::uint64_t Generation() const { return at->word.load(std::memory_order_relaxed) & kGenerationBits; }

    bool Signalled(const Owner* caller) const override {
        DWORD owner = OwnerId();
        return owner == 0 || owner == caller->id;
    }
    bool Take(Owner* caller) override {
        if (OwnerId() == caller->id) {
            ++at->recursion;
            return false;
        }
        SetOwner(caller->id);
        at->recursion = 1;
        takenAt = trace::Begin();
        caller->owned.push_back(this);
        return std::exchange(abandoned, false);
    }

    const std::uint32_t cell;
    MutexCell* const at;
    // An owned mutex whose last handle may go keeps itself until it is given
    // up: set when a handle of it is closed, or a wait that took it ends,
    // while it is owned. The owner's list holds no reference, so that an
    // uncontended take and release touch no reference count.
    std::shared_ptr<KernelObject> keep;
    unsigned handles = 0;     // open handles that name it
    trace::Ticks takenAt = 0; // for the trace's span of the hold
    bool abandoned = false; // its owner ended holding it, and no wait has taken it since
};

// Requires g_kernelLock, as Unpin.
void Pin(MutexObject& mutex) {
    mutex.at->word.fetch_or(kPinned, std::memory_order_acq_rel);
}

void Unpin(MutexObject& mutex) {
    if (!mutex.waiters.empty() || mutex.abandoned || mutex.keep || mutex.handles == 0) return;
    std::uint64_t word = mutex.at->word.load(std::memory_order_relaxed);
    mutex.at->word.store(word & ~kPinned, std::memory_order_release);
}

struct EventObject : KernelObject {
    EventObject() : KernelObject(Kind::Event) {}
    bool Signalled(const Owner*) const override { return signalled; }
    bool Take(Owner*) override {
        if (!manualReset) signalled = false;
        return false;
    }

    bool manualReset = false;
    bool signalled = false;
};

struct SemaphoreObject : KernelObject {
    SemaphoreObject() : KernelObject(Kind::Semaphore) {}
    bool Signalled(const Owner*) const override { return count > 0; }
    bool Take(Owner*) override {
        --count;
        return false;
    }

    LONG count = 0;
    LONG maximum = 0;
};

// Requires g_kernelLock, as every function below up to the thread start.
bool Satisfiable(const WaitBlock& w, DWORD* which) {
    for (DWORD i = 0; i < w.count; ++i) {
        bool signalled = w.objects[i]->Signalled(w.caller);
        if (signalled && !w.all) {
            *which = i;
            return true;
        }
        if (!signalled && w.all) return false;
    }
    *which = 0;
    return w.all;
}

// Satisfies the wait if it can be: takes what it takes, and sets its result.
bool Grant(WaitBlock& w) {
    DWORD which;
    if (w.granted || !Satisfiable(w, &which)) return w.granted;
    bool abandoned = false;
    if (w.all) {
        for (DWORD i = 0; i < w.count; ++i) abandoned = w.objects[i]->Take(w.caller) || abandoned;
    } else {
        abandoned = w.objects[which]->Take(w.caller);
    }
    // A wait for all that takes an abandoned mutex says so with the first slot.
    w.result = (abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + which;
    w.granted = true;
    return true;
}

void Link(WaitBlock& w) {
    for (DWORD i = 0; i < w.count; ++i) w.objects[i]->waiters.push_back(&w);
}

void Unlink(WaitBlock& w) {
    for (DWORD i = 0; i < w.count; ++i) std::erase(w.objects[i]->waiters, &w);
}

// The object changed: grant every wait on it that the change satisfies.
void GrantWaiters(KernelObject& object) {
    for (std::size_t i = 0; i < object.waiters.size();) {
        WaitBlock* w = object.waiters[i];
        if (Grant(*w)) {
            Unlink(*w); // takes it out of this list too
            if (w->wake) w->wake->notify_one();
        } else {
            ++i;
        }
    }
}

// Gives up the pinned mutex entirely, as its owner's last release or its
// end does.
void Relinquish(MutexObject& mutex, Owner& owner) {
    mutex.SetOwner(0);
    mutex.at->recursion = 0;
    // Its own reference may be the last one: it lives until the waiters are granted.
    std::shared_ptr<KernelObject> keep = std::move(mutex.keep);
    std::erase(owner.owned, &mutex);
    GrantWaiters(mutex);
    Unpin(mutex);
}

void AbandonOwned(Owner& owner) {
    std::lock_guard lock(g_kernelLock);
    while (!owner.owned.empty()) {
        MutexObject& mutex = *owner.owned.back();
        Pin(mutex);
        mutex.abandoned = true;
        Relinquish(mutex, owner);
    }
}

// A wait's mutexes, pinned while the wait looks at them or is linked to them.
void PinMutexes(WaitBlock& w) {
    for (DWORD i = 0; i < w.count; ++i)
        if (w.objects[i]->kind == Kind::Mutex) {
            Pin(*static_cast<MutexObject*>(w.objects[i]));
            w.pinned = true;
        }
}

// While the wait's objects are alive: before a sleeping wait lets go of them.
void UnpinMutexes(WaitBlock& w) {
    if (!std::exchange(w.pinned, false)) return;
    for (DWORD i = 0; i < w.count; ++i)
        if (w.objects[i]->kind == Kind::Mutex) Unpin(*static_cast<MutexObject*>(w.objects[i]));
}

Owner::~Owner() {
    if (!owned.empty()) AbandonOwned(*this);
}

// Handle values are (slot + 1) * 4 with a generation above, so a closed
// handle stays invalid even after its slot is reused; they fit in 32 bits.
constexpr uintptr_t kSlotBits = 16;
constexpr uintptr_t kSlotMask = (uintptr_t{1} << kSlotBits) - 1;
constexpr uintptr_t kGenerationBitsInHandle = 14;
constexpr uintptr_t kGenerationMask = (uintptr_t{1} << kGenerationBitsInHandle) - 1;

// GetCurrentThread's pseudo handle, as the platform's: -2.
const HANDLE kCurrentThread = reinterpret_cast<HANDLE>(~uintptr_t{1});

struct HandleSlot {
    std::shared_ptr<KernelObject> object;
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

// The names of mutexes, events and semaphores, one space for all three. A
// name goes when its object does.
std::map<std::string, std::weak_ptr<KernelObject>>& Names() {
    static auto* names = new std::map<std::string, std::weak_ptr<KernelObject>>();
    return *names;
}

unsigned g_created[4] = {}; // objects created so far, by kind

HANDLE MakeHandle(size_t slot, uintptr_t generation) {
    return reinterpret_cast<HANDLE>(((generation << kSlotBits) | (slot + 1)) << 2);
}

// Returns null for anything that is not an open handle.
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

// A mutex's handles, read without the layer's lock: one word per slot, the
// cell's generation, its index and the handle's generation, 0 for a slot
// that names no mutex. In chunks that are never freed, so that a reader
// needs no lock to reach them.
constexpr uintptr_t kEntriesPerChunk = 1024;
std::atomic<std::atomic<std::uint64_t>*> g_entryChunks[(kSlotMask + 1) / kEntriesPerChunk];

std::atomic<std::uint64_t>* EntryOf(size_t slot) {
    std::atomic<std::uint64_t>* chunk = g_entryChunks[slot / kEntriesPerChunk].load(std::memory_order_acquire);
    return chunk ? &chunk[slot % kEntriesPerChunk] : nullptr;
}

// Requires g_kernelLock: the entry of a slot that now names `object`.
bool SetEntry(size_t slot, const KernelObject& object, uintptr_t generation) {
    std::atomic<std::uint64_t>* entry = EntryOf(slot);
    if (object.kind != Kind::Mutex) {
        if (entry) entry->store(0, std::memory_order_release);
        return true;
    }
    if (!entry) {
        auto* chunk = new (std::nothrow) std::atomic<std::uint64_t>[kEntriesPerChunk]();
        if (!chunk) return false;
        g_entryChunks[slot / kEntriesPerChunk].store(chunk, std::memory_order_release);
        entry = &chunk[slot % kEntriesPerChunk];
    }
    auto& mutex = static_cast<const MutexObject&>(object);
    entry->store(mutex.Generation() | std::uint64_t{mutex.cell} << kGenerationBitsInHandle | generation,
                 std::memory_order_release);
    return true;
}

void ClearEntry(size_t slot) {
    if (std::atomic<std::uint64_t>* entry = EntryOf(slot)) entry->store(0, std::memory_order_release);
}

HANDLE AddHandle(std::shared_ptr<KernelObject> object) {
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
    if (!SetEntry(index, *object, slots[index].generation)) {
        freeSlots.push_back(index);
        return nullptr;
    }
    if (object->kind == Kind::Mutex) ++static_cast<MutexObject&>(*object).handles;
    slots[index].object = std::move(object);
    return MakeHandle(index, slots[index].generation);
}

// The cell of a mutex's open handle, and the generation it must have, read
// without the lock; false for anything else, which the lock's way then
// tells apart.
inline bool FastCell(HANDLE handle, MutexCell** cell, std::uint64_t* generation) {
    auto value = reinterpret_cast<uintptr_t>(handle);
    if ((value & 3) != 0) return false;
    value >>= 2;
    size_t slotPlusOne = value & kSlotMask;
    if (slotPlusOne == 0) return false;
    std::atomic<std::uint64_t>* entry = EntryOf(slotPlusOne - 1);
    if (!entry) return false;
    std::uint64_t seen = entry->load(std::memory_order_acquire);
    if ((seen & kGenerationMask) != (value >> kSlotBits)) return false;
    *cell = &CellAt(static_cast<std::uint32_t>((seen & ~kGenerationBits) >> kGenerationBitsInHandle));
    *generation = seen & kGenerationBits;
    return true;
}

struct CurrentThread {
    ThreadObject* object = nullptr;
    DWORD exitCode = 0;
};
__attribute__((tls_model("initial-exec"))) thread_local CurrentThread t_current;

// The object a handle names, the pseudo handle included; null when none.
std::shared_ptr<KernelObject> ObjectOf(HANDLE handle) {
    if (handle == kCurrentThread) {
        if (t_current.object) return t_current.object->shared_from_this();
        // A thread the layer did not start: it runs, so it never signals
        // a wait on itself.
        thread_local std::shared_ptr<ThreadObject> foreign = [] {
            auto object = std::make_shared<ThreadObject>();
            object->id.store(GetCurrentThreadId(), std::memory_order_relaxed);
            return object;
        }();
        return foreign;
    }
    HandleSlot* slot = FindSlot(handle);
    return slot ? slot->object : nullptr;
}

// The same without a reference of its own: valid while the lock is held.
KernelObject* Lookup(HANDLE handle) {
    if (handle == kCurrentThread) return ObjectOf(handle).get(); // held by the thread itself
    HandleSlot* slot = FindSlot(handle);
    return slot ? slot->object.get() : nullptr;
}

template <class T>
T* Lookup(HANDLE handle, Kind kind) {
    KernelObject* object = Lookup(handle);
    if (!object || object->kind != kind) return nullptr;
    return static_cast<T*>(object);
}

// The name a schedule's steps give an object.
std::string Described(const KernelObject& object) {
    if (object.kind == Kind::Thread) {
        auto& thread = static_cast<const ThreadObject&>(object);
        return thread.scheduled ? "t" + std::to_string(schedule::detail::VirtualId(thread.scheduled))
                                : std::string("a thread of no schedule");
    }
    // By the program's variable that holds a handle of it, else by the name
    // it was created with, else by its kind's creation order.
    std::string holder;
    auto& slots = Slots();
    for (std::size_t i = 0; i < slots.size() && holder.empty(); ++i)
        if (slots[i].object.get() == &object && schedule::Controlled())
            holder = schedule::detail::VariableHolding(
                reinterpret_cast<std::uintptr_t>(MakeHandle(i, slots[i].generation)));
    if (!holder.empty()) return std::string(KindName(object.kind)) + " " + holder;
    return std::string(KindName(object.kind)) + " " +
           (object.name.empty() ? "#" + std::to_string(object.serial) : object.name);
}

// What an object is like, for a deadlock's wait-for graph: a mutex's owner,
// a semaphore's count, whether an event is set; in the schedule file's
// words, or in the reader's. Requires g_kernelLock.
std::string StateOf(const KernelObject& object, bool forPeople) {
    auto say = [forPeople](const char* english) { return forPeople ? words::Tr(english) : english; };
    std::string described = Described(object);
    switch (object.kind) {
    case Kind::Mutex: {
        DWORD owner = static_cast<const MutexObject&>(object).OwnerId();
        // TRANSLATORS: after "mutex g_guard", in a deadlock's report.
        if (owner == 0) return described + say(WORDS_LATER(" free"));
        // Under the scheduler a thread's id is its number in the run, the main thread's 1.
        std::string holder = owner == 1 ? std::string("main") : "t" + std::to_string(owner);
        // TRANSLATORS: after "mutex g_guard"; %s is a thread, "t3" or "main".
        return described + words::Printed(say(WORDS_LATER(" held by %s")), holder.c_str());
    }
    case Kind::Semaphore: {
        auto& semaphore = static_cast<const SemaphoreObject&>(object);
        // TRANSLATORS: after "semaphore g_slots": its count, then its maximum.
        return described + words::Printed(say(WORDS_LATER(" at %ld of %ld")), static_cast<long>(semaphore.count),
                                          static_cast<long>(semaphore.maximum));
    }
    case Kind::Event:
        // TRANSLATORS: after "event g_ready": whether it is signalled.
        return described + (static_cast<const EventObject&>(object).signalled ? say(WORDS_LATER(" set"))
                                                                               : say(WORDS_LATER(" unset")));
    case Kind::Thread: break;
    }
    // TRANSLATORS: after "t3", a thread waited for.
    return described + (static_cast<const ThreadObject&>(object).state == ThreadObject::State::Ended
                            ? say(WORDS_LATER(" ended"))
                            : say(WORDS_LATER(" running")));
}

void SignalEnd(ThreadObject& thread, DWORD exitCode) {
    std::lock_guard lock(g_kernelLock);
    thread.state = ThreadObject::State::Ended;
    thread.exitCode = exitCode;
    GrantWaiters(thread);
}

// Signals the end both when the start routine returns and when
// _endthreadex or ExitThread unwinds the thread. The mutexes it still owns
// are abandoned before its end is seen.
struct EndOnExit {
    std::shared_ptr<ThreadObject> self;
    ~EndOnExit() {
        AbandonOwned(Me());
        trace::ThreadEnded(t_current.exitCode);
        if (self->scheduled) schedule::detail::ThreadEnding(t_current.exitCode);
        SignalEnd(*self, t_current.exitCode);
        if (self->scheduled) schedule::detail::ThreadEnded();
    }
};

// A scheduled thread's start and routine, which the end of a schedule in a
// series in one process may leave where the thread waits.
void RunScheduled(void* raw) {
    ThreadObject& self = *static_cast<ThreadObject*>(raw);
    schedule::detail::ThreadBegins(self.scheduled); // the starter has set the id
    std::function<bool()> resumed = [&] {
        std::lock_guard lock(g_kernelLock);
        return self.suspendCount == 0;
    };
    schedule::detail::Await("a suspended start", false, "waits to be resumed", INFINITE, resumed,
                            words::Tr("waits to be resumed"));
    trace::ThreadStarted(reinterpret_cast<const void*>(self.start));
    t_current.exitCode = self.start(self.argument);
}

void* ThreadMain(void* raw) {
    std::unique_ptr<std::shared_ptr<ThreadObject>> start(
        static_cast<std::shared_ptr<ThreadObject>*>(raw));
    EndOnExit end{*start};
    ThreadObject& self = *end.self;
    t_current.object = &self;
    if (self.scheduled) {
        schedule::detail::RunLeavable(RunScheduled, &self);
        return nullptr;
    }
    self.id.store(static_cast<DWORD>(gettid()), std::memory_order_release);
    self.id.notify_one();
    {
        std::unique_lock lock(g_kernelLock);
        self.resumed.wait(lock, [&] { return self.suspendCount == 0; });
    }
    trace::ThreadStarted(reinterpret_cast<const void*>(self.start));
    t_current.exitCode = self.start(self.argument);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Messages for every code this layer sets, worded for this layer, each
// ended with the system's line break where it is given out.

struct Message {
    DWORD code;
    const char* text;
};

constexpr Message kMessages[] = {
    {ERROR_SUCCESS, WORDS_LATER("The operation succeeded.")},
    {ERROR_INVALID_FUNCTION, WORDS_LATER("The system cannot do this operation.")},
    {ERROR_FILE_NOT_FOUND, WORDS_LATER("No object of that name exists.")},
    {ERROR_ACCESS_DENIED, WORDS_LATER("The system refused access to a resource this operation needs.")},
    {ERROR_INVALID_HANDLE, WORDS_LATER("The handle is not valid: it is null, closed or names no object.")},
    {ERROR_NOT_ENOUGH_MEMORY, WORDS_LATER("There are not enough system resources to finish this operation.")},
    {ERROR_OUTOFMEMORY, WORDS_LATER("There is not enough memory to finish this operation.")},
    {ERROR_NOT_SUPPORTED, WORDS_LATER("This request is not supported.")},
    {ERROR_INVALID_PARAMETER, WORDS_LATER("A parameter is not valid.")},
    {ERROR_INSUFFICIENT_BUFFER, WORDS_LATER("The buffer given is too small for the data.")},
    {ERROR_ALREADY_EXISTS, WORDS_LATER("An object of that name already exists.")},
    {ERROR_NOT_OWNER, WORDS_LATER("The calling thread does not own the mutex it tried to release.")},
    {ERROR_TOO_MANY_POSTS, WORDS_LATER("The semaphore cannot be released past its maximum count.")},
    {ERROR_NOACCESS, WORDS_LATER("The memory given is not valid for this operation.")},
    {ERROR_TIMEOUT, WORDS_LATER("The time given ran out before the operation finished.")},
    // With inserts, as the system's own text for this code has.
    {ERROR_MR_MID_NOT_FOUND,
     WORDS_LATER("There is no message text for message number 0x%1 in the message file for %2.")},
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
        SectionMisuse(call, section, WORDS_LATER("the section was deleted"));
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
        SectionMisuse("LeaveCriticalSection", section, WORDS_LATER("the calling thread does not own the section"),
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
        SectionMisuse("LeaveCriticalSection", section, WORDS_LATER("the calling thread does not own the section"),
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
            SectionMisuse("LeaveCriticalSection", section, WORDS_LATER("the calling thread does not own the section"),
                          holder);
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

// The name of the program's variable at `address` (or the one it lies in),
// else `what`: for the steps on objects that live in the program's memory.
std::string VariableName(const volatile void* address, const char* what) {
    std::string name = symbols::NameAt(const_cast<const void*>(address), false);
    return name.empty() ? std::string(what) : name;
}

// ---------------------------------------------------------------------------
// Slim reader/writer locks and condition variables.
//
// Both live in their one pointer: its first four bytes are the state a
// futex waits on (a lock's holders, a condition variable's count of wakes),
// the next four count the threads asleep on it, so that a release or a wake
// that nobody waits for makes no system call. Under the scheduler nobody
// sleeps on a futex: a blocked thread waits in the scheduler for the state
// it needs.

static_assert(sizeof(void*) == 8, "a slim lock keeps its state and its sleepers in one pointer");

constexpr std::uint32_t kExclusive = 1;  // held exclusively
constexpr std::uint32_t kOneShared = 2;  // one shared holder more

std::uint32_t* WordOf(void** storage) {
    return reinterpret_cast<std::uint32_t*>(storage);
}

std::atomic_ref<std::uint32_t> StateOf(void** storage) {
    return std::atomic_ref<std::uint32_t>(WordOf(storage)[0]);
}

std::atomic_ref<std::uint32_t> SleepersOf(void** storage) {
    return std::atomic_ref<std::uint32_t>(WordOf(storage)[1]);
}

// False when the time ran out; true on a wake, a changed word or a signal.
bool FutexWait(void** storage, std::uint32_t expected, const struct timespec* relative) {
    int saved = errno;
    long result = syscall(SYS_futex, WordOf(storage), FUTEX_WAIT_PRIVATE, expected, relative, nullptr, 0);
    bool timedOut = result == -1 && errno == ETIMEDOUT;
    errno = saved;
    return !timedOut;
}

void WakeSleepers(void** storage, int count = INT_MAX) {
    if (SleepersOf(storage).load(std::memory_order_seq_cst) == 0) return;
    int saved = errno;
    syscall(SYS_futex, WordOf(storage), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    errno = saved;
}

bool ExclusiveFree(std::uint32_t state) {
    return state == 0;
}

bool SharedFree(std::uint32_t state) {
    return (state & kExclusive) == 0;
}

bool TryExclusive(void** storage) {
    std::uint32_t expected = 0;
    return StateOf(storage).compare_exchange_strong(expected, kExclusive, std::memory_order_seq_cst,
                                                    std::memory_order_relaxed);
}

bool TryShared(void** storage) {
    auto state = StateOf(storage);
    std::uint32_t value = state.load(std::memory_order_relaxed);
    while (SharedFree(value))
        if (state.compare_exchange_weak(value, value + kOneShared, std::memory_order_seq_cst,
                                        std::memory_order_relaxed))
            return true;
    return false;
}

[[gnu::noinline]] void AcquireSlowly(void** storage, bool shared) {
    auto state = StateOf(storage);
    auto tryAcquire = [&] { return shared ? TryShared(storage) : TryExclusive(storage); };
    trace::BlockScope traced(trace::Blocked::SlimLock, storage);
    if (schedule::Controlled()) {
        std::function<bool()> free = [&] {
            std::uint32_t value = state.load(std::memory_order_relaxed);
            return shared ? SharedFree(value) : ExclusiveFree(value);
        };
        const char* call = shared ? "AcquireSRWLockShared" : "AcquireSRWLockExclusive";
        // Enabled again when the lock is free, but another thread may take
        // it before this one runs: then it waits once more.
        while (!tryAcquire())
            schedule::detail::Await(std::string(call) + "(" + VariableName(storage, "a slim lock") + ")", false,
                                    "waits for " + VariableName(storage, "a slim lock") + " in " + call, INFINITE,
                                    free,
                                    words::Printed(words::Tr("waits for %s in %s"),
                                                   VariableName(storage, words::Tr("a slim lock")).c_str(), call));
        return;
    }
    SleepersOf(storage).fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        std::uint32_t value = state.load(std::memory_order_seq_cst);
        if (tryAcquire()) break;
        FutexWait(storage, value, nullptr);
    }
    SleepersOf(storage).fetch_sub(1, std::memory_order_relaxed);
}

// Whether the thread's last sleep on a condition variable under the
// scheduler returned without a wake.
thread_local bool t_returnedUnwoken = false;

// A condition variable's sleep: leaves the lock, sleeps until a wake (or
// without one, as the platform allows), takes the lock again.
template <class Leave, class Enter>
BOOL SleepOn(PCONDITION_VARIABLE variable, DWORD milliseconds, const char* call, Leave leave, Enter enter) {
    void** storage = &variable->Ptr;
    auto wakes = StateOf(storage);
    bool woke = true;
    trace::BlockScope traced(trace::Blocked::ConditionVariable, variable);
    if (schedule::Controlled()) {
        std::uint32_t seen = wakes.load(std::memory_order_relaxed);
        leave();
        // Every wake lets every sleeper go, a wake without a wake for all but
        // one. And once asleep, a sleeper may return with no wake at all, as
        // the platform's may: a step of its own that the strategy may take.
        // Not twice in a row, so that a loop that sleeps again sleeps until a
        // wake.
        std::function<bool()> woken = [&] { return wakes.load(std::memory_order_relaxed) != seen; };
        std::string timeout = milliseconds == INFINITE ? "INFINITE" : std::to_string(milliseconds);
        std::string described = std::string(call) + "(" + VariableName(variable, "a condition variable") + ", " +
                                timeout + ")";
        schedule::detail::Awaited how = schedule::detail::AwaitWake(
            described, "waits for a wake of " + VariableName(variable, "a condition variable") + " in " + call,
            milliseconds, woken, !t_returnedUnwoken,
            words::Printed(words::Tr("waits for a wake of %s in %s"),
                           VariableName(variable, words::Tr("a condition variable")).c_str(), call));
        woke = how != schedule::detail::Awaited::TimedOut;
        t_returnedUnwoken = how == schedule::detail::Awaited::Unwoken;
    } else {
        SleepersOf(storage).fetch_add(1, std::memory_order_seq_cst);
        std::uint32_t seen = wakes.load(std::memory_order_seq_cst);
        leave();
        if (milliseconds == INFINITE) {
            FutexWait(storage, seen, nullptr);
        } else {
            struct timespec relative = {static_cast<time_t>(milliseconds / 1000),
                                        static_cast<long>(milliseconds % 1000) * 1000000L};
            woke = FutexWait(storage, seen, &relative);
        }
        SleepersOf(storage).fetch_sub(1, std::memory_order_relaxed);
    }
    enter();
    return woke ? TRUE : Fail(ERROR_TIMEOUT, FALSE);
}

inline void WakeNow(void** storage, int count) {
    StateOf(storage).fetch_add(1, std::memory_order_seq_cst);
    WakeSleepers(storage, count);
}

// A wake while a tool watches: the scheduler's point, the recorder's note.
[[gnu::noinline, gnu::cold]] void WakeWatched(void** storage, int count, const char* call) {
    if (schedule::Controlled())
        schedule::detail::Point(std::string(call) + "(" + VariableName(storage, "a condition variable") + ")");
    trace::ObjectChanged(count == 1 ? trace::Change::ConditionWake : trace::Change::ConditionWakeAll, storage, true);
    WakeNow(storage, count);
}

// With no tool on, one test of one word before the wake itself.
inline void Wake(void** storage, int count, const char* call) {
    if (hooks::AnyOn()) [[unlikely]] return WakeWatched(storage, count, call);
    WakeNow(storage, count);
}

// Under the scheduler each interlocked operation is a point, named with its
// variable, so that a spin on one lets the other threads run and steps on
// one variable race.
[[gnu::noinline, gnu::cold]] void InterlockedPoint(const char* call, const volatile void* target) {
    if (schedule::detail::Controlled())
        schedule::detail::Point(std::string(call) + "(" + VariableName(target, "a variable") + ")");
}

inline void Interlocking(const char* call, const volatile void* target) {
    if (schedule::On()) [[unlikely]] InterlockedPoint(call, target);
}

// The clocks of GetTickCount and QueryPerformanceCounter; the scheduler's
// virtual clock on a controlled thread.
std::uint64_t Nanoseconds(clockid_t clock) {
    if (schedule::Controlled()) return schedule::detail::VirtualNanoseconds();
    struct timespec now;
    clock_gettime(clock, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

// ---------------------------------------------------------------------------
// Waits, gives and names.

// The thread start behind _beginthreadex and CreateThread.
HANDLE StartThread(SIZE_T stackSize, unsigned(__stdcall* startAddress)(void*), void* argList, DWORD flags,
                   DWORD* threadId) {
    trace::Ticks traceBegin = trace::Begin();
    if (startAddress == nullptr || (flags & ~(STACK_SIZE_PARAM_IS_A_RESERVATION | CREATE_SUSPENDED)) != 0) {
        errno = EINVAL;
        return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    }

    auto object = std::make_shared<ThreadObject>();
    object->start = startAddress;
    object->argument = argList;
    object->suspendCount = (flags & CREATE_SUSPENDED) != 0 ? 1 : 0;

    HANDLE handle;
    {
        std::lock_guard lock(g_kernelLock);
        object->serial = ++g_created[static_cast<int>(Kind::Thread)];
        handle = AddHandle(object);
    }
    if (handle == nullptr) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    size_t stack = 0;
    if (stackSize != 0) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        size_t size = std::max<size_t>(stackSize, PTHREAD_STACK_MIN);
        stack = (size + page - 1) / page * page;
        pthread_attr_setstacksize(&attributes, stack);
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
    // A series in one process runs it on a thread parked by an earlier
    // schedule where one waits.
    int error = object->scheduled && schedule::ParkingThreads()
                    ? schedule::StartParkable(ThreadMain, startObject, stack)
                    : pthread_create(&thread, &attributes, ThreadMain, startObject);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        if (object->scheduled) schedule::detail::ThreadNotCreated(object->scheduled);
        delete startObject;
        CloseHandle(handle);
        return Fail(ErrorFromErrno(error), HANDLE{nullptr});
    }
    // The id is the kernel's thread id, which only the new thread can read.
    object->id.wait(0, std::memory_order_acquire);
    if (threadId) *threadId = object->id.load(std::memory_order_relaxed);
    trace::ThreadCreated(traceBegin, reinterpret_cast<uintptr_t>(handle), object->id.load(std::memory_order_relaxed));
    return handle;
}

// A mutex a wait took stays alive while owned, whatever becomes of its
// handles: the wait's own reference goes when the wait ends.
// Requires the wait's mutexes pinned.
void KeepTakenMutexes(std::vector<std::shared_ptr<KernelObject>>& held) {
    for (std::shared_ptr<KernelObject>& object : held)
        if (object->kind == Kind::Mutex) {
            auto& mutex = static_cast<MutexObject&>(*object);
            if (mutex.OwnerId() != 0 && !mutex.keep) mutex.keep = object;
        }
}

// A grant that came before the timed-out thread ran again stands: what it
// took is the caller's now.
DWORD WaitEnds(WaitBlock& w) {
    if (!w.granted) Unlink(w);
    return w.granted ? w.result : WAIT_TIMEOUT;
}

// A wait that sleeps on the system, linked to its objects until a change
// grants it or the time is up. Out of line, as the waits that are granted
// at once need none of it.
[[gnu::noinline]] DWORD SleepUntilGranted(WaitBlock& w, DWORD milliseconds, std::unique_lock<std::mutex>& lock) {
    std::vector<std::shared_ptr<KernelObject>> held; // while it sleeps, as a handle may be closed
    held.reserve(w.count);
    for (DWORD i = 0; i < w.count; ++i) held.push_back(w.objects[i]->shared_from_this());
    std::condition_variable wake;
    w.wake = &wake;
    Link(w);
    if (milliseconds == INFINITE) {
        wake.wait(lock, [&] { return w.granted; });
    } else {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        wake.wait_until(lock, deadline, [&] { return w.granted; });
    }
    // Once unlinked, its mutexes may have been unpinned by others' calls.
    PinMutexes(w);
    KeepTakenMutexes(held);
    DWORD result = WaitEnds(w); // unlinked before its wake goes
    UnpinMutexes(w);
    return result;
}

// A wait under the scheduler. It begins at its step, not at the call: a
// change made while the thread waits for its turn (a pulse, say) does not
// reach it, as it would not reach a thread that has not yet entered the
// wait. The signal of SignalObjectAndWait is given in the same step.
[[gnu::noinline]] DWORD WaitScheduled(WaitBlock& w, bool threadsOnly, bool single, DWORD milliseconds,
                                      DWORD (*first)(HANDLE), HANDLE toSignal, std::unique_lock<std::mutex>& lock) {
    const DWORD count = w.count;
    KernelObject* const* objects = w.objects;
    std::string names;
    for (DWORD i = 0; i < count; ++i) names += (i ? ", " : "") + Described(*objects[i]);
    std::vector<std::shared_ptr<KernelObject>> held;
    held.reserve(count);
    for (DWORD i = 0; i < count; ++i) held.push_back(objects[i]->shared_from_this());
    lock.unlock();
    bool begun = false;
    DWORD signalError = ERROR_SUCCESS;
    std::function<bool()> granted = [&] {
        std::lock_guard relock(g_kernelLock);
        if (!std::exchange(begun, true)) {
            if (first) signalError = first(toSignal);
            if (signalError != ERROR_SUCCESS) return true;
            PinMutexes(w); // again: the signal may have unpinned one
            if (!Grant(w)) Link(w);
        }
        return w.granted;
    };
    if (threadsOnly) {
        schedule::Thread* threads[MAXIMUM_WAIT_OBJECTS];
        for (DWORD i = 0; i < count; ++i) threads[i] = static_cast<ThreadObject*>(objects[i])->scheduled;
        schedule::detail::Wait(single, count, threads, w.all, milliseconds, granted);
    } else {
        std::function<std::string(bool)> state = [&](bool forPeople) {
            std::lock_guard relock(g_kernelLock);
            std::string text;
            for (DWORD i = 0; i < count; ++i) text += (i ? ", " : "") + StateOf(*objects[i], forPeople);
            return text;
        };
        schedule::detail::WaitFor(single, count, names, w.all, milliseconds, granted, &state);
    }
    lock.lock();
    if (signalError != ERROR_SUCCESS) {
        UnpinMutexes(w);
        return Fail(signalError, WAIT_FAILED);
    }
    PinMutexes(w);
    KeepTakenMutexes(held);
    DWORD result = WaitEnds(w);
    UnpinMutexes(w);
    return result;
}

// Every wait: WaitForSingleObject, WaitForMultipleObjects and the wait of
// SignalObjectAndWait, whose signal `first` gives while the lock is held, so
// that nothing comes between the signal and the wait. Unwatched, when the
// caller has seen no tool on: then it has no way under the scheduler at all.
template <bool watched = true>
DWORD WaitForObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds, bool single,
                     trace::WaitedOn* on, DWORD (*first)(HANDLE) = nullptr, HANDLE toSignal = nullptr) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);

    KernelObject* objects[MAXIMUM_WAIT_OBJECTS];
    WaitBlock w;
    w.caller = &Me();
    w.count = count;
    w.objects = objects;
    w.all = waitAll != FALSE;

    std::unique_lock lock(g_kernelLock);
    bool threadsOnly = true;
    for (DWORD i = 0; i < count; ++i) {
        objects[i] = Lookup(handles[i]);
        if (!objects[i]) return Fail(ERROR_INVALID_HANDLE, WAIT_FAILED);
        threadsOnly = threadsOnly && objects[i]->kind == Kind::Thread;
    }
    // For the trace: the kind of object waited on, when there is one.
    bool oneKind = true;
    for (DWORD i = 1; i < count; ++i) oneKind = oneKind && objects[i]->kind == objects[0]->kind;
    if (oneKind && objects[0]->kind == Kind::Mutex) *on = trace::WaitedOn::Mutexes;
    if (oneKind && objects[0]->kind == Kind::Event) *on = trace::WaitedOn::Events;
    if (oneKind && objects[0]->kind == Kind::Semaphore) *on = trace::WaitedOn::Semaphores;
    // One object twice in a wait for all would be taken twice: a semaphore
    // below zero, a mutex owned once more than it was waited for.
    if (w.all)
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = i + 1; j < count; ++j)
                if (objects[i] == objects[j]) return Fail(ERROR_INVALID_PARAMETER, WAIT_FAILED);
    // Its mutexes go the lock's way while it looks at them; they are let go
    // on every way out, a sleeping wait's before it lets go of the objects.
    struct Unpinning {
        WaitBlock& w;
        ~Unpinning() { UnpinMutexes(w); }
    } unpinning{w};
    if constexpr (watched)
        if (schedule::Controlled()) [[unlikely]]
            return WaitScheduled(w, threadsOnly, single, milliseconds, first, toSignal, lock);
    if (first) {
        DWORD error = first(toSignal);
        if (error != ERROR_SUCCESS) return Fail(error, WAIT_FAILED);
    }
    PinMutexes(w);
    // The wait begins here: it is granted at once or linked, so that a
    // change from now on reaches it.
    if (Grant(w)) return w.result;
    if (milliseconds == 0) return WAIT_TIMEOUT;
    return SleepUntilGranted(w, milliseconds, lock);
}

// Under the scheduler every give, set, reset and pulse is a point of its
// own, named with its object, so that the strategy can put another
// thread's step before its effect.
[[gnu::noinline, gnu::cold]] void ChangePoint(const char* call, HANDLE handle) {
    if (!schedule::detail::Controlled()) return;
    std::string described;
    {
        std::lock_guard lock(g_kernelLock);
        KernelObject* object = Lookup(handle);
        described = object ? Described(*object) : "an invalid handle";
    }
    schedule::detail::Point(std::string(call) + "(" + described + ")");
}

inline void Changing(const char* call, HANDLE handle) {
    if (schedule::On()) [[unlikely]] ChangePoint(call, handle);
}

// The gives of ReleaseMutex, ReleaseSemaphore and SetEvent, with the lock
// held; each returns the error, ERROR_SUCCESS when it gave.
DWORD GiveMutex(HANDLE handle) {
    auto* mutex = Lookup<MutexObject>(handle, Kind::Mutex);
    if (!mutex) return ERROR_INVALID_HANDLE;
    Owner& me = Me();
    Pin(*mutex);
    if (mutex->OwnerId() != me.id) {
        Unpin(*mutex);
        return ERROR_NOT_OWNER;
    }
    if (--mutex->at->recursion == 0) {
        trace::MutexHeld(mutex->takenAt, handle);
        Relinquish(*mutex, me);
    } else {
        Unpin(*mutex);
    }
    return ERROR_SUCCESS;
}

DWORD GiveSemaphore(HANDLE handle, LONG count, LONG* previous) {
    auto* semaphore = Lookup<SemaphoreObject>(handle, Kind::Semaphore);
    if (!semaphore) return ERROR_INVALID_HANDLE;
    if (count <= 0) return ERROR_INVALID_PARAMETER;
    if (count > semaphore->maximum - semaphore->count) return ERROR_TOO_MANY_POSTS;
    if (previous) *previous = semaphore->count;
    semaphore->count += count;
    GrantWaiters(*semaphore);
    return ERROR_SUCCESS;
}

// Set, pulse or reset.
enum class EventChange { Set, Pulse, Reset };

DWORD ChangeEvent(HANDLE handle, EventChange change) {
    auto* event = Lookup<EventObject>(handle, Kind::Event);
    if (!event) return ERROR_INVALID_HANDLE;
    event->signalled = change != EventChange::Reset;
    if (change == EventChange::Reset) return ERROR_SUCCESS;
    GrantWaiters(*event);
    if (change == EventChange::Pulse) event->signalled = false; // only who waited now got through
    return ERROR_SUCCESS;
}

DWORD GiveAny(HANDLE handle) {
    KernelObject* object = Lookup(handle);
    if (!object) return ERROR_INVALID_HANDLE;
    switch (object->kind) {
    case Kind::Mutex: return GiveMutex(handle);
    case Kind::Semaphore: return GiveSemaphore(handle, 1, nullptr);
    case Kind::Event: return ChangeEvent(handle, EventChange::Set);
    case Kind::Thread: break;
    }
    return ERROR_INVALID_HANDLE;
}

template <class T>
std::shared_ptr<T> MakeObject() {
    return std::make_shared<T>();
}

template <>
std::shared_ptr<MutexObject> MakeObject<MutexObject>() {
    std::int64_t cell = NewCell();
    if (cell < 0) return nullptr;
    return std::make_shared<MutexObject>(static_cast<std::uint32_t>(cell));
}

// Create a mutex, an event or a semaphore, or open the one of that name.
template <class T, class Setup>
HANDLE CreateObject(Kind kind, LPCSTR name, Setup setup) {
    std::lock_guard lock(g_kernelLock);
    bool named = name != nullptr && name[0] != '\0';
    if (named) {
        auto found = Names().find(name);
        if (found != Names().end()) {
            if (std::shared_ptr<KernelObject> object = found->second.lock()) {
                if (object->kind != kind) return Fail(ERROR_INVALID_HANDLE, HANDLE{nullptr});
                HANDLE handle = AddHandle(std::move(object));
                if (!handle) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
                t_lastError = ERROR_ALREADY_EXISTS;
                return handle;
            }
        }
    }
    std::shared_ptr<T> object = MakeObject<T>();
    if (!object) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    object->serial = ++g_created[static_cast<int>(kind)];
    if (named) object->name = name;
    HANDLE handle = AddHandle(object);
    if (!handle) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    setup(*object);
    if (named) Names()[name] = object;
    t_lastError = ERROR_SUCCESS;
    return handle;
}

HANDLE OpenObject(Kind kind, LPCSTR name) {
    if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    std::lock_guard lock(g_kernelLock);
    auto found = Names().find(name);
    std::shared_ptr<KernelObject> object = found != Names().end() ? found->second.lock() : nullptr;
    if (!object) return Fail(ERROR_FILE_NOT_FOUND, HANDLE{nullptr});
    if (object->kind != kind) return Fail(ERROR_INVALID_HANDLE, HANDLE{nullptr});
    HANDLE handle = AddHandle(std::move(object));
    if (!handle) return Fail(ERROR_NOT_ENOUGH_MEMORY, HANDLE{nullptr});
    return handle;
}

// A mutex's take and release without the lock, while no tool watches: a
// compare-exchange on its cell, or the owner's count. False sends the call
// the lock's way, which then decides, errors included.
inline bool TakeWithoutLock(HANDLE handle) {
    MutexCell* cell;
    std::uint64_t generation;
    if (!FastCell(handle, &cell, &generation)) return false;
    Owner& me = Me();
    std::uint64_t seen = generation;
    const std::uint64_t mine = generation | me.id;
    if (cell->word.compare_exchange_strong(seen, mine, std::memory_order_acquire, std::memory_order_relaxed)) {
        cell->recursion = 1;
        me.owned.push_back(cell->object);
        return true;
    }
    if (seen != mine) return false;
    ++cell->recursion;
    return true;
}

inline bool GiveWithoutLock(HANDLE handle) {
    MutexCell* cell;
    std::uint64_t generation;
    if (!FastCell(handle, &cell, &generation)) return false;
    Owner& me = Me();
    std::uint64_t mine = generation | me.id;
    // Only its owner puts its id there: seen, it stays until this thread
    // gives it up, or the lock's way pins it.
    if (cell->word.load(std::memory_order_relaxed) != mine) return false;
    if (cell->recursion > 1) {
        --cell->recursion;
        return true;
    }
    MutexObject* mutex = cell->object;
    if (!cell->word.compare_exchange_strong(mine, generation, std::memory_order_release, std::memory_order_relaxed))
        return false;
    // Its pointer only: the mutex may be gone already.
    auto& owned = me.owned;
    if (!owned.empty() && owned.back() == mutex) owned.pop_back();
    else std::erase(owned, mutex);
    return true;
}

BOOL Succeeded(DWORD error) {
    return error == ERROR_SUCCESS ? TRUE : Fail(error, FALSE);
}

} // namespace

namespace hooks {
std::atomic<std::uint32_t> g_onInLayer{0};
} // namespace hooks

namespace kernel {

// The next schedule of a series in one process finds the layer as a start
// does: no handle open (any still held are let go), no object named, the
// first serials, the generator at seed 1, no last error. The threads of
// the last schedule have ended, so only the calling one is left.
void StartAfresh() {
    std::vector<HandleSlot> held; // let go after the lock: an object's end may take it
    {
        std::lock_guard lock(g_kernelLock);
        for (std::size_t i = 0; i < Slots().size(); ++i) ClearEntry(i);
        held.swap(Slots());
        FreeSlots().clear();
        Names().clear();
        std::fill(std::begin(g_created), std::end(g_created), 0u);
    }
    held.clear();
    g_randState.store(1, std::memory_order_relaxed);
    t_randState = 1;
    t_lastError = ERROR_SUCCESS;
}

void ThreadStateAfresh() {
    Owner& owner = Me();
    owner.id = 0;
    owner.owned.clear(); // abandoned when its routine ended
    t_current = {};
    t_lastError = ERROR_SUCCESS;
    t_id = 0;
    t_callerId = 0;
    t_randState = 1;
    t_returnedUnwoken = false;
}

} // namespace kernel


extern "C" {

uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize,
                         unsigned(__stdcall* startAddress)(void*), void* argList,
                         unsigned initFlag, unsigned* threadId) {
    // The runtime reports the arguments it rejects itself through errno;
    // the last error is set as well.
    DWORD id = 0;
    HANDLE handle = StartThread(stackSize, startAddress, argList, initFlag, &id);
    if (handle && threadId) *threadId = id;
    return reinterpret_cast<uintptr_t>(handle);
}

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES /*attributes*/, SIZE_T stackSize, LPTHREAD_START_ROUTINE start,
                           LPVOID parameter, DWORD flags, LPDWORD threadId) {
    static_assert(std::is_same_v<DWORD, unsigned>, "a thread routine returns the same type through either start");
    // A null routine would fault in the new thread; it fails here instead.
    return StartThread(stackSize, start, parameter, flags, threadId);
}

void _endthreadex(unsigned exitCode) {
    t_current.exitCode = exitCode;
    if (schedule::OnParkableThread()) schedule::EndParkableThread();
    pthread_exit(nullptr);
}

void WINAPI ExitThread(DWORD exitCode) {
    _endthreadex(exitCode);
}

DWORD WINAPI ResumeThread(HANDLE thread) {
    std::lock_guard lock(g_kernelLock);
    auto* object = Lookup<ThreadObject>(thread, Kind::Thread);
    if (!object) return Fail(ERROR_INVALID_HANDLE, static_cast<DWORD>(-1));
    DWORD previous = object->suspendCount;
    if (previous > 0 && --object->suspendCount == 0) object->resumed.notify_one();
    return previous;
}

HANDLE WINAPI GetCurrentThread(void) {
    return kCurrentThread;
}

DWORD WINAPI GetThreadId(HANDLE thread) {
    if (thread == kCurrentThread) return GetCurrentThreadId();
    std::lock_guard lock(g_kernelLock);
    auto* object = Lookup<ThreadObject>(thread, Kind::Thread);
    if (!object) return Fail(ERROR_INVALID_HANDLE, DWORD{0});
    return object->id.load(std::memory_order_acquire);
}

BOOL WINAPI SwitchToThread(void) {
    // Under the scheduler a point, so that a loop that yields lets others run.
    if (schedule::Controlled()) {
        schedule::detail::Point("SwitchToThread()");
        return TRUE;
    }
    // sched_yield cannot tell whether another thread ran.
    sched_yield();
    return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    trace::WaitScope traced(trace::WaitCall::Multiple, count, handles, waitAll, milliseconds);
    trace::WaitedOn on = trace::WaitedOn::Threads;
    DWORD result = WaitForObjects(count, handles, waitAll, milliseconds, false, &on);
    return traced.Ended(result, on);
}

// The ways of a wait on one object and of a mutex's release that do not
// take a mutex at once stay out of line, so that the ways that do need no
// stack frame for them.
[[gnu::noinline]] static DWORD WaitForOne(HANDLE handle, DWORD milliseconds) {
    trace::WaitedOn on;
    return WaitForObjects<false>(1, &handle, TRUE, milliseconds, true, &on);
}

[[gnu::noinline]] static DWORD WaitForOneWatched(HANDLE handle, DWORD milliseconds) {
    trace::WaitScope traced(trace::WaitCall::Single, 1, &handle, TRUE, milliseconds);
    trace::WaitedOn on = trace::WaitedOn::Threads;
    DWORD result = WaitForObjects(1, &handle, TRUE, milliseconds, true, &on);
    return traced.Ended(result, on);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    if (hooks::AnyOn()) [[unlikely]] return WaitForOneWatched(handle, milliseconds);
    if (TakeWithoutLock(handle)) [[likely]] return WAIT_OBJECT_0;
    return WaitForOne(handle, milliseconds);
}

DWORD WINAPI SignalObjectAndWait(HANDLE toSignal, HANDLE toWaitOn, DWORD milliseconds, BOOL /*alertable*/) {
    trace::WaitScope traced(trace::WaitCall::Single, 1, &toWaitOn, TRUE, milliseconds);
    trace::WaitedOn on = trace::WaitedOn::Threads;
    DWORD result = WaitForObjects(1, &toWaitOn, TRUE, milliseconds, true, &on, GiveAny, toSignal);
    return traced.Ended(result, on);
}

BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
    if (exitCode == nullptr) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    std::lock_guard lock(g_kernelLock);
    auto* object = Lookup<ThreadObject>(thread, Kind::Thread);
    if (!object) return Fail(ERROR_INVALID_HANDLE, FALSE);
    *exitCode = object->exitCode;
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE object) {
    if (object == kCurrentThread) return TRUE; // a pseudo handle: nothing to close
    std::shared_ptr<KernelObject> released; // freed outside the lock
    std::lock_guard lock(g_kernelLock);
    HandleSlot* slot = FindSlot(object);
    if (!slot) return Fail(ERROR_INVALID_HANDLE, FALSE);
    size_t index = static_cast<size_t>(slot - Slots().data());
    ClearEntry(index);
    released = std::move(slot->object);
    slot->object.reset();
    if (released->kind == Kind::Mutex) {
        auto& mutex = static_cast<MutexObject&>(*released);
        --mutex.handles;
        Pin(mutex);
        if (mutex.OwnerId() != 0 && !mutex.keep) mutex.keep = released;
        Unpin(mutex);
    }
    slot->generation = (slot->generation + 1) & kGenerationMask;
    if (slot->generation == 0) slot->generation = 1;
    FreeSlots().push_back(index);
    return TRUE;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL initialOwner, LPCSTR name) {
    Owner* me = &Me();
    return CreateObject<MutexObject>(Kind::Mutex, name, [&](MutexObject& mutex) {
        if (initialOwner) mutex.Take(me);
    });
}

HANDLE WINAPI OpenMutexA(DWORD /*access*/, BOOL /*inherit*/, LPCSTR name) {
    return OpenObject(Kind::Mutex, name);
}

[[gnu::noinline]] static BOOL ReleaseMutexLocked(HANDLE mutex) {
    std::lock_guard lock(g_kernelLock);
    return Succeeded(GiveMutex(mutex));
}

[[gnu::noinline]] static BOOL ReleaseMutexWatched(HANDLE mutex) {
    Changing("ReleaseMutex", mutex);
    BOOL done = ReleaseMutexLocked(mutex);
    trace::ObjectChanged(trace::Change::MutexRelease, mutex, done != FALSE);
    return done;
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
    if (hooks::AnyOn()) [[unlikely]] return ReleaseMutexWatched(mutex);
    if (GiveWithoutLock(mutex)) [[likely]] return TRUE;
    return ReleaseMutexLocked(mutex);
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset, BOOL initialState, LPCSTR name) {
    return CreateObject<EventObject>(Kind::Event, name, [&](EventObject& event) {
        event.manualReset = manualReset != FALSE;
        event.signalled = initialState != FALSE;
    });
}

HANDLE WINAPI OpenEventA(DWORD /*access*/, BOOL /*inherit*/, LPCSTR name) {
    return OpenObject(Kind::Event, name);
}

// SetEvent, ResetEvent and PulseEvent: a step first, the change under the
// layer's lock, then the trace's note of it.
static BOOL ChangeEventAs(const char* call, HANDLE event, EventChange how, trace::Change traced) {
    if (!hooks::AnyOn()) [[likely]] {
        std::lock_guard lock(g_kernelLock);
        return Succeeded(ChangeEvent(event, how));
    }
    Changing(call, event);
    BOOL done;
    {
        std::lock_guard lock(g_kernelLock);
        done = Succeeded(ChangeEvent(event, how));
    }
    trace::ObjectChanged(traced, event, done != FALSE);
    return done;
}

BOOL WINAPI SetEvent(HANDLE event) {
    return ChangeEventAs("SetEvent", event, EventChange::Set, trace::Change::EventSet);
}

BOOL WINAPI ResetEvent(HANDLE event) {
    return ChangeEventAs("ResetEvent", event, EventChange::Reset, trace::Change::EventReset);
}

BOOL WINAPI PulseEvent(HANDLE event) {
    return ChangeEventAs("PulseEvent", event, EventChange::Pulse, trace::Change::EventPulse);
}

HANDLE WINAPI CreateSemaphoreA(LPSECURITY_ATTRIBUTES /*attributes*/, LONG initialCount, LONG maximumCount,
                               LPCSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount)
        return Fail(ERROR_INVALID_PARAMETER, HANDLE{nullptr});
    return CreateObject<SemaphoreObject>(Kind::Semaphore, name, [&](SemaphoreObject& semaphore) {
        semaphore.count = initialCount;
        semaphore.maximum = maximumCount;
    });
}

HANDLE WINAPI OpenSemaphoreA(DWORD /*access*/, BOOL /*inherit*/, LPCSTR name) {
    return OpenObject(Kind::Semaphore, name);
}

BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LPLONG previousCount) {
    if (!hooks::AnyOn()) [[likely]] {
        std::lock_guard lock(g_kernelLock);
        return Succeeded(GiveSemaphore(semaphore, releaseCount, previousCount));
    }
    Changing("ReleaseSemaphore", semaphore);
    BOOL done;
    {
        std::lock_guard lock(g_kernelLock);
        done = Succeeded(GiveSemaphore(semaphore, releaseCount, previousCount));
    }
    trace::ObjectChanged(trace::Change::SemaphoreRelease, semaphore, done != FALSE);
    return done;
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
                            DWORD languageId, LPSTR buffer, DWORD size,
                            va_list* /*arguments*/) {
    // Only texts from our own table: no module or string sources yet.
    if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) == 0 ||
        (flags & (FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE)) != 0 ||
        buffer == nullptr)
        return Fail(ERROR_INVALID_PARAMETER, DWORD{0});

    const char* english = FindMessage(messageId);
    if (!english) return Fail(ERROR_MR_MID_NOT_FOUND, DWORD{0});
    // As the system does, language 0 is the user's: the text in the reader's
    // language where the catalogue has it. Any other is given the English.
    std::string text = std::string(languageId == 0 ? words::Tr(english) : english) + "\r\n";
    // As the system does: a text with inserts fails unless they are to be
    // ignored. FIXME: no insert is ever filled in from `arguments`.
    if ((flags & FORMAT_MESSAGE_IGNORE_INSERTS) == 0 && text.find('%') != std::string::npos)
        return Fail(ERROR_INVALID_PARAMETER, DWORD{0});
    size_t length = text.size();

    if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
        char* copy = static_cast<char*>(malloc(std::max<size_t>(length + 1, size)));
        if (!copy) return Fail(ERROR_NOT_ENOUGH_MEMORY, DWORD{0});
        memcpy(copy, text.c_str(), length + 1);
        *reinterpret_cast<LPSTR*>(buffer) = copy;
    } else {
        if (size < length + 1) return Fail(ERROR_INSUFFICIENT_BUFFER, DWORD{0});
        memcpy(buffer, text.c_str(), length + 1);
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
        SectionMisuse("DeleteCriticalSection", section, WORDS_LATER("the section is held"));
    // Held, or wanted by a thread that waits for it.
    DWORD owner = s.ownerId.load(std::memory_order_relaxed);
    if (owner != 0 || s.contenders.load(std::memory_order_acquire) != 0)
        SectionMisuse("DeleteCriticalSection", section, WORDS_LATER("the section is held"), owner);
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

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD /*spinCount*/) {
    InitializeCriticalSection(section);
    return TRUE;
}

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE variable) {
    variable->Ptr = nullptr;
}

BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section, DWORD milliseconds) {
    return SleepOn(
        variable, milliseconds, "SleepConditionVariableCS", [&] { LeaveCriticalSection(section); },
        [&] { EnterCriticalSection(section); });
}

BOOL WINAPI SleepConditionVariableSRW(PCONDITION_VARIABLE variable, PSRWLOCK lock, DWORD milliseconds, DWORD flags) {
    if ((flags & ~CONDITION_VARIABLE_LOCKMODE_SHARED) != 0) return Fail(ERROR_INVALID_PARAMETER, FALSE);
    if (flags & CONDITION_VARIABLE_LOCKMODE_SHARED)
        return SleepOn(
            variable, milliseconds, "SleepConditionVariableSRW", [&] { ReleaseSRWLockShared(lock); },
            [&] { AcquireSRWLockShared(lock); });
    return SleepOn(
        variable, milliseconds, "SleepConditionVariableSRW", [&] { ReleaseSRWLockExclusive(lock); },
        [&] { AcquireSRWLockExclusive(lock); });
}

void WINAPI WakeConditionVariable(PCONDITION_VARIABLE variable) {
    Wake(&variable->Ptr, 1, "WakeConditionVariable");
}

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE variable) {
    Wake(&variable->Ptr, INT_MAX, "WakeAllConditionVariable");
}

void WINAPI InitializeSRWLock(PSRWLOCK lock) {
    lock->Ptr = nullptr;
}

void WINAPI AcquireSRWLockExclusive(PSRWLOCK lock) {
    if (!TryExclusive(&lock->Ptr)) [[unlikely]] AcquireSlowly(&lock->Ptr, false);
}

void WINAPI AcquireSRWLockShared(PSRWLOCK lock) {
    if (!TryShared(&lock->Ptr)) [[unlikely]] AcquireSlowly(&lock->Ptr, true);
}

BOOLEAN WINAPI TryAcquireSRWLockExclusive(PSRWLOCK lock) {
    return TryExclusive(&lock->Ptr) ? TRUE : FALSE;
}

BOOLEAN WINAPI TryAcquireSRWLockShared(PSRWLOCK lock) {
    return TryShared(&lock->Ptr) ? TRUE : FALSE;
}

void WINAPI ReleaseSRWLockExclusive(PSRWLOCK lock) {
    std::uint32_t expected = kExclusive;
    if (!StateOf(&lock->Ptr).compare_exchange_strong(expected, 0, std::memory_order_seq_cst)) [[unlikely]]
        kernel::EndOnSectionMisuse("ReleaseSRWLockExclusive", lock, GetCurrentThreadId(),
                                   WORDS_LATER("the lock is not held exclusively"), 0);
    WakeSleepers(&lock->Ptr);
}

void WINAPI ReleaseSRWLockShared(PSRWLOCK lock) {
    auto state = StateOf(&lock->Ptr);
    std::uint32_t value = state.load(std::memory_order_relaxed);
    do {
        if (value < kOneShared || (value & kExclusive) != 0) [[unlikely]]
            kernel::EndOnSectionMisuse("ReleaseSRWLockShared", lock, GetCurrentThreadId(),
                                       WORDS_LATER("the lock is not held shared"), 0);
    } while (!state.compare_exchange_weak(value, value - kOneShared, std::memory_order_seq_cst));
    if (value == kOneShared) WakeSleepers(&lock->Ptr);
}

LONG WINAPI InterlockedIncrement(LONG volatile* addend) {
    Interlocking("InterlockedIncrement", addend);
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedDecrement(LONG volatile* addend) {
    Interlocking("InterlockedDecrement", addend);
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedExchange(LONG volatile* target, LONG value) {
    Interlocking("InterlockedExchange", target);
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    Interlocking("InterlockedCompareExchange", destination);
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand; // the value found, whether or not it was exchanged
}

LONG WINAPI InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    Interlocking("InterlockedExchangeAdd", addend);
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedAnd(LONG volatile* destination, LONG value) {
    Interlocking("InterlockedAnd", destination);
    return __atomic_fetch_and(destination, value, __ATOMIC_SEQ_CST);
}

LONG WINAPI InterlockedOr(LONG volatile* destination, LONG value) {
    Interlocking("InterlockedOr", destination);
    return __atomic_fetch_or(destination, value, __ATOMIC_SEQ_CST);
}

LONG64 WINAPI InterlockedIncrement64(LONG64 volatile* addend) {
    Interlocking("InterlockedIncrement64", addend);
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG64 WINAPI InterlockedDecrement64(LONG64 volatile* addend) {
    Interlocking("InterlockedDecrement64", addend);
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}

LONG64 WINAPI InterlockedExchange64(LONG64 volatile* target, LONG64 value) {
    Interlocking("InterlockedExchange64", target);
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

LONG64 WINAPI InterlockedCompareExchange64(LONG64 volatile* destination, LONG64 exchange, LONG64 comparand) {
    Interlocking("InterlockedCompareExchange64", destination);
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}

LONG64 WINAPI InterlockedExchangeAdd64(LONG64 volatile* addend, LONG64 value) {
    Interlocking("InterlockedExchangeAdd64", addend);
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}

LONG64 WINAPI InterlockedAnd64(LONG64 volatile* destination, LONG64 value) {
    Interlocking("InterlockedAnd64", destination);
    return __atomic_fetch_and(destination, value, __ATOMIC_SEQ_CST);
}

LONG64 WINAPI InterlockedOr64(LONG64 volatile* destination, LONG64 value) {
    Interlocking("InterlockedOr64", destination);
    return __atomic_fetch_or(destination, value, __ATOMIC_SEQ_CST);
}

DWORD WINAPI GetTickCount(void) {
    return static_cast<DWORD>(GetTickCount64()); // wraps after 49.7 days, as the platform's
}

ULONGLONG WINAPI GetTickCount64(void) {
    return Nanoseconds(CLOCK_BOOTTIME) / 1000000u;
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* count) {
    if (count == nullptr) return Fail(ERROR_NOACCESS, FALSE);
    count->QuadPart = static_cast<LONGLONG>(Nanoseconds(CLOCK_MONOTONIC));
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* frequency) {
    if (frequency == nullptr) return Fail(ERROR_NOACCESS, FALSE);
    frequency->QuadPart = 1000000000; // the counter counts nanoseconds
    return TRUE;
}

} // extern "C"

const kernel::LayerChoices& kernel::Choices() {
    return g_choices;
}
