// Recording a run for a trace viewer: with THREAD_DEMOS_TRACE=<file> set,
// the kernel layer and the class library record thread starts and ends,
// sleeps, waits, critical sections and button commands, and the trace is
// written to <file> in the Trace Event Format (JSON) when the program ends.
//
// Off by default. Every hook below is inline and costs one relaxed load and
// a branch while off; the recording itself goes into per-thread buffers
// without a lock, and the file is written after the run (trace_record.cpp,
// trace_write.cpp, trace_session.cpp). The Windows build and builds with
// DEMOS_TRACE_COMPILED_OUT have no recorder: the hooks compile to nothing,
// and a call in a discarded branch needs no definition.
#pragma once

#include <atomic>
#include <cstdint>

namespace trace {

#if defined(_WIN32) || defined(DEMOS_TRACE_COMPILED_OUT)
inline constexpr bool kBuilt = false;
#else
inline constexpr bool kBuilt = true;
#endif

using Ticks = std::uint64_t; // nanoseconds of CLOCK_MONOTONIC

enum class WaitCall : std::uint8_t { Multiple, Single };

// What a wait waited on, for its category: threads (or objects of more than
// one kind), or mutexes, events or semaphores alone.
enum class WaitedOn : std::uint8_t { Threads, Mutexes, Events, Semaphores };

// A change to a kernel object or a condition variable, recorded where it is
// made.
enum class Change : std::uint8_t {
    MutexRelease = 1,
    SemaphoreRelease,
    EventSet,
    EventReset,
    EventPulse,
    ConditionWake,
    ConditionWakeAll
};

// A span on one object: a block on an object that has no handle, or a
// mutex's hold.
enum class Blocked : std::uint8_t { ConditionVariable = 1, SlimLock, MutexHold };

extern std::atomic<bool> g_on; // set once at start-up, cleared when the trace is written

#ifdef DEMOS_KERNEL_LAYER
// The layer's own copy of g_on, set and cleared with it: hidden, so the
// layer reads it straight, not through the GOT.
extern std::atomic<bool> g_onInLayer __attribute__((visibility("hidden")));

inline bool On() {
    if constexpr (kBuilt) return g_onInLayer.load(std::memory_order_relaxed);
    return false;
}
#else
inline bool On() {
    if constexpr (kBuilt) return g_on.load(std::memory_order_relaxed);
    return false;
}
#endif

Ticks Now();

// A controlled run, as the recorder sees it: the clock its records take and
// the ids of its threads. What runs the threads hands its own in before the
// recorder starts; without one the recorder reads the system's.
struct ControlledRun {
    Ticks (*nanoseconds)();       // the run's clock; never 0
    std::uint32_t (*threadId)();  // the calling thread's id in the run, 0 for one not in it
};

namespace detail {
void UseControlledRun(const ControlledRun* run);
} // namespace detail

inline void UseControlledRun(const ControlledRun* run) {
    if constexpr (kBuilt) detail::UseControlledRun(run);
}

// The recording calls behind the hooks; only called while On().
namespace detail {
void ThreadCreated(Ticks begin, std::uintptr_t handle, std::uint32_t id);
void ThreadStarted(const void* routine);
void ThreadRoutine(const void* routine);
void ThreadRole(const char* role);
void ThreadEnded(std::uint32_t exitCode);
void SleepBegan(Ticks begin, std::uint32_t milliseconds);
void SleepEnded(Ticks begin, std::uint32_t milliseconds);
void WaitBegan(Ticks begin, std::uint32_t count);
void WaitEnded(Ticks begin, WaitCall call, std::uint32_t count, const void* const* handles,
               bool waitAll, std::uint32_t milliseconds, std::uint32_t result, WaitedOn on);
void ObjectChanged(Change change, const void* object, bool succeeded);
void BlockEnded(Ticks begin, Blocked what, const void* object);
void SectionWaitBegan(Ticks begin, const void* section);
void SectionWaitEnded(Ticks begin, const void* section);
void SectionTaken(const void* section);
void SectionLeaving(const void* section);
void HandOverEnded(Ticks begin, const void* section);
void CommandBegan(Ticks begin, std::uint32_t id);
void CommandEnded(Ticks begin, std::uint32_t id, const char* label);
void TextSet(Ticks begin, const char* text);
void Decision(std::uint32_t step, const char* line);
void DataAfterStep(std::uint32_t step, const char* object, const std::int32_t* words, std::uint32_t count);
void Finish();
} // namespace detail

// --- kernel layer ------------------------------------------------------------

// When a call that may record a span begins: 0 while off.
inline Ticks Begin() {
    if constexpr (kBuilt) return On() ? Now() : 0;
    return 0;
}

// On the starting thread, once the new thread's id is known; begin is the
// start of the call (Begin()).
inline void ThreadCreated(Ticks begin, std::uintptr_t handle, std::uint32_t id) {
    if constexpr (kBuilt)
        if (begin != 0) detail::ThreadCreated(begin, handle, id);
}

// On the new thread, first thing: its start routine as the kernel saw it.
inline void ThreadStarted(const void* routine) {
    if constexpr (kBuilt)
        if (On()) detail::ThreadStarted(routine);
}

// The routine that does the thread's work, when a library starts threads
// through a routine of its own.
inline void ThreadRoutine(const void* routine) {
    if constexpr (kBuilt)
        if (On()) detail::ThreadRoutine(routine);
}

// A name for what the calling thread is for ("user-interface thread").
inline void ThreadRole(const char* role) {
    if constexpr (kBuilt)
        if (On()) detail::ThreadRole(role);
}

inline void ThreadEnded(std::uint32_t exitCode) {
    if constexpr (kBuilt)
        if (On()) detail::ThreadEnded(exitCode);
}

// Scopes record a span from their construction to their end; one that is
// still open when the program ends shows as lasting to the end.
class SleepScope {
public:
    explicit SleepScope(std::uint32_t milliseconds) {
        if constexpr (kBuilt) {
            if (On()) {
                ms_ = milliseconds;
                begin_ = Now();
                detail::SleepBegan(begin_, ms_);
            }
        }
    }
    ~SleepScope() {
        if constexpr (kBuilt)
            if (begin_ != 0) detail::SleepEnded(begin_, ms_);
    }
    SleepScope(const SleepScope&) = delete;
    SleepScope& operator=(const SleepScope&) = delete;

private:
    Ticks begin_ = 0;
    std::uint32_t ms_ = 0;
};

class WaitScope {
public:
    WaitScope(WaitCall call, std::uint32_t count, const void* const* handles, bool waitAll,
              std::uint32_t milliseconds)
        : call_(call), count_(count), handles_(handles), waitAll_(waitAll), ms_(milliseconds) {
        if constexpr (kBuilt) {
            if (On()) {
                begin_ = Now();
                detail::WaitBegan(begin_, count_);
            }
        }
    }
    // Records the wait with its result and hands the result back.
    std::uint32_t Ended(std::uint32_t result, WaitedOn on = WaitedOn::Threads) {
        if constexpr (kBuilt)
            if (begin_ != 0) detail::WaitEnded(begin_, call_, count_, handles_, waitAll_, ms_, result, on);
        return result;
    }
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;

private:
    Ticks begin_ = 0;
    WaitCall call_;
    std::uint32_t count_;
    const void* const* handles_;
    bool waitAll_;
    std::uint32_t ms_;
};

// A contended enter: from queueing to being handed the section.
class SectionWaitScope {
public:
    explicit SectionWaitScope(const void* section) : section_(section) {
        if constexpr (kBuilt) {
            if (On()) {
                begin_ = Now();
                detail::SectionWaitBegan(begin_, section_);
            }
        }
    }
    ~SectionWaitScope() {
        if constexpr (kBuilt)
            if (begin_ != 0) detail::SectionWaitEnded(begin_, section_);
    }
    SectionWaitScope(const SectionWaitScope&) = delete;
    SectionWaitScope& operator=(const SectionWaitScope&) = delete;

private:
    Ticks begin_ = 0;
    const void* section_;
};

// The calling thread now owns the section (outermost enter).
inline void SectionTaken(const void* section) {
    if constexpr (kBuilt)
        if (On()) detail::SectionTaken(section);
}

// The calling thread is about to give the section up (outermost leave).
inline void SectionLeaving(const void* section) {
    if constexpr (kBuilt)
        if (On()) detail::SectionLeaving(section);
}

// A leave that hands the section to the longest waiter.
class HandOverScope {
public:
    explicit HandOverScope(const void* section) : section_(section) {
        if constexpr (kBuilt)
            if (On()) begin_ = Now();
    }
    ~HandOverScope() {
        if constexpr (kBuilt)
            if (begin_ != 0) detail::HandOverEnded(begin_, section_);
    }
    HandOverScope(const HandOverScope&) = delete;
    HandOverScope& operator=(const HandOverScope&) = delete;

private:
    Ticks begin_ = 0;
    const void* section_;
};

// A release, set, reset, pulse or wake: `object` is the handle, or the
// condition variable's address.
inline void ObjectChanged(Change change, const void* object, bool succeeded) {
    if constexpr (kBuilt)
        if (On()) detail::ObjectChanged(change, object, succeeded);
}

// A mutex held from `begin` (a Begin() while it was taken) until now, when
// it is given up; `handle` is the handle it was released through.
inline void MutexHeld(Ticks begin, const void* handle) {
    if constexpr (kBuilt)
        if (begin != 0 && On()) detail::BlockEnded(begin, Blocked::MutexHold, handle);
}

// A sleep on a condition variable, or a contended slim lock's acquire.
class BlockScope {
public:
    BlockScope(Blocked what, const void* object) : what_(what), object_(object) {
        if constexpr (kBuilt)
            if (On()) begin_ = Now();
    }
    ~BlockScope() {
        if constexpr (kBuilt)
            if (begin_ != 0) detail::BlockEnded(begin_, what_, object_);
    }
    BlockScope(const BlockScope&) = delete;
    BlockScope& operator=(const BlockScope&) = delete;

private:
    Ticks begin_ = 0;
    Blocked what_;
    const void* object_;
};

// --- class library -------------------------------------------------------------

// A command (WM_COMMAND) from its dispatch to the end of its handler. The
// label is what the trace calls it, e.g. the text of its button.
class CommandScope {
public:
    CommandScope() = default;
    void Begin(std::uint32_t id) {
        if constexpr (kBuilt) {
            id_ = id;
            begin_ = Now();
            detail::CommandBegan(begin_, id_);
        }
    }
    void End(const char* label) {
        if constexpr (kBuilt) {
            if (begin_ != 0) detail::CommandEnded(begin_, id_, label);
            begin_ = 0;
        }
    }
    bool Open() const { return begin_ != 0; }
    CommandScope(const CommandScope&) = delete;
    CommandScope& operator=(const CommandScope&) = delete;

private:
    Ticks begin_ = 0;
    std::uint32_t id_ = 0;
};

// A text set into a control, e.g. a snapshot's value into its box.
class TextScope {
public:
    explicit TextScope(const char* text) : text_(text) {
        if constexpr (kBuilt)
            if (On()) begin_ = Now();
    }
    ~TextScope() {
        if constexpr (kBuilt)
            if (begin_ != 0) detail::TextSet(begin_, text_);
    }
    TextScope(const TextScope&) = delete;
    TextScope& operator=(const TextScope&) = delete;

private:
    Ticks begin_ = 0;
    const char* text_;
};

// A controlled run's decision, on the thread it picked: the step's number
// and its line in the schedule.
inline void Decision(std::uint32_t step, const char* line) {
    if constexpr (kBuilt)
        if (On()) detail::Decision(step, line);
}

// What an exported data object of the program held after a controlled
// run's step that changed it: its name and its 4-byte words, for objects
// of up to kDataWords words.
constexpr std::uint32_t kDataWords = 64;
inline void DataAfterStep(std::uint32_t step, const char* object, const std::int32_t* words, std::uint32_t count) {
    if constexpr (kBuilt)
        if (On()) detail::DataAfterStep(step, object, words, count);
}

// Writes the trace now, if one is being recorded; for a program that ends
// without running exit handlers. Later calls do nothing.
// When another thread is writing it already, waits until it is written.
inline void Finish() {
    if constexpr (kBuilt)
        detail::Finish();
}

} // namespace trace
