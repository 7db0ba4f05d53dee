// What the three parts of the trace recorder share: the records and the
// per-thread buffers they are published in (trace_record.cpp), the reader
// and writer of the file (trace_write.cpp), and the session that starts and
// finishes a recording (trace_session.cpp). Private to the kernel layer.
#pragma once

#include "trace.h"
#include "trace_clock.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>

// Hidden: one library uses them, so they are reached without the GOT.
namespace trace {
namespace __attribute__((visibility("hidden"))) recorder {

// The clock for the layer's own calls, without a call through the PLT
// (trace_clock.h).
inline Ticks Clock() {
    return clock::Read();
}

// Sets g_on and the layer's own copy of it together.
void SetOn(bool on);

// What a file of ours starts with; a file that does not is never overwritten.
constexpr char kSignature[] = "{\"otherData\":{\"producer\":\"thread-demos trace\"";

constexpr unsigned kChunkRecords = 128;
constexpr unsigned kDefaultLimit = 262144;
constexpr unsigned kMaxThreads = 65536;
constexpr unsigned kMaxHeld = 8; // sections one thread holds at once, nested
constexpr unsigned kOpenHolds = 4;
constexpr unsigned kSections = 256;
constexpr std::uint16_t kNoSection = 0xFFFF;

enum Kind : std::uint8_t {
    kStarted = 1, // b: routine
    kRoutine,     // b: routine
    kRole,        // text follows
    kCreated,     // a: new thread's id, b: handle
    kSleep,       // a: milliseconds
    kWait,        // a: result, b: count | timeout << 32, flags: wait-all, call; handles follow
    kSectionWait, // section
    kHold,        // section, a: hold number
    kHandOver,    // section, a: number of the hold it ended
    kCommand,     // a: id; label follows
    kText,        // text follows
    kDecision,    // a: step; the step's line follows
    kData,        // a: step, b: words; the object's name follows, then its words
    kChange,      // flags: the change, a: whether it succeeded, b: handle or address
    kBlock,       // flags: what blocked, b: the object's address
};

// t1 is the end of a span; texts and handle lists follow in whole records.
struct Record {
    Ticks t0;
    Ticks t1;
    std::uint8_t kind;
    std::uint8_t flags;
    std::uint16_t section;
    std::uint32_t a;
    std::uint64_t b;
};
static_assert(sizeof(Record) == 32);

constexpr unsigned kTextBytes = 255;
constexpr unsigned kHandlesPerRecord = sizeof(Record) / sizeof(std::uint32_t);

struct Chunk {
    Record records[kChunkRecords];
    std::atomic<unsigned> count{0};
    std::atomic<Chunk*> next{nullptr};
};

// A span that has begun and not yet ended, for the writer to see.
struct OpenSpan {
    std::atomic<Ticks> begin{0};
    std::atomic<std::uint64_t> what{0};

    void Set(Ticks at, std::uint64_t value) {
        what.store(value, std::memory_order_relaxed);
        begin.store(at, std::memory_order_release);
    }
    // Release: a reader that sees the slot clear sees the record published before.
    void Clear() { begin.store(0, std::memory_order_release); }
    // Begin time and what of a span open now; begin 0 when none is.
    std::pair<Ticks, std::uint64_t> Read() const {
        Ticks first = begin.load(std::memory_order_acquire);
        std::uint64_t value = what.load(std::memory_order_acquire);
        Ticks second = begin.load(std::memory_order_relaxed);
        if (first != second) return {0, 0};
        return {first, value};
    }
};

enum class DropReason : std::uint8_t { None, ThreadFull, TraceFull, NoMemory };

struct Held {
    const void* section;
    std::uint16_t index;
    std::uint32_t hold;
    Ticks got;
};

struct ThreadBuffer {
    std::uint32_t tid = 0;
    std::uint32_t order = 0;
    ThreadBuffer* next = nullptr;
    std::atomic<Chunk*> first{nullptr};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<Ticks> firstDrop{0};
    std::atomic<DropReason> dropReason{DropReason::None};

    OpenSpan blocking;    // Sleep or a wait: what = kind << 56 | argument
    OpenSpan sectionWait; // what = section index
    OpenSpan command;     // what = command id
    OpenSpan holds[kOpenHolds]; // what = section index | hold number << 16

    // The thread's end, kept apart from the records so that it is never
    // dropped: a thread that ended is shown as ended however full it was.
    std::atomic<Ticks> ended{0};
    std::atomic<std::uint32_t> exitCode{0};

    // The owner's alone.
    Chunk* current = nullptr;
    unsigned used = 0;
    unsigned chunks = 0;
    Chunk* spare = nullptr; // allocated, not yet used
    unsigned spareCount = 0;
    Held held[kMaxHeld];
    unsigned heldCount = 0;
    Ticks handedAt = 0; // end of a section wait, which is where the hold begins
    const void* lastTaken = nullptr; // the section taken last, and its index
    std::uint16_t lastTakenIndex = kNoSection;
    std::uint16_t lastLeftSection = kNoSection;
    std::uint32_t lastLeftHold = 0;
};

struct SectionEntry {
    std::atomic<const void*> address{nullptr};
    std::atomic<std::uint32_t> holds{0}; // changed only by the section's owner
};

// --- the recording path (trace_record.cpp) -----------------------------------

extern std::atomic<ThreadBuffer*> g_threads;
extern std::atomic<unsigned> g_untracedThreads;
extern unsigned g_chunkBudget;
extern unsigned g_threadChunkCap;
extern unsigned g_limit;
extern SectionEntry g_sections[kSections];

// --- the session (trace_session.cpp) -----------------------------------------

extern Ticks g_start; // the clock when recording began: 0 in the file

// --- the file (trace_write.cpp) ----------------------------------------------

struct Written {
    bool ok;
    int error; // errno of the first failed write
    std::uint64_t events;
};

// Reads every thread's buffer as it stands at `end` and writes the trace to
// the start of `file`.
Written WriteTrace(int file, Ticks end);

// What the file holds while the program runs: a valid trace that says so.
std::string PlaceholderText();

inline const char* ProgramName() {
    return program_invocation_short_name;
}

} // namespace recorder
} // namespace trace
