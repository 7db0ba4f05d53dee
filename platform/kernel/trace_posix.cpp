// The recorder behind trace.h, and the writer of the Trace Event Format file.
//
// [X] THREAD_DEMOS_TRACE=<file>: checked and opened at start-up; a file that
//     is not a trace of ours is left alone, with one line on stderr
// [X] per-thread buffers of fixed-size records, published with one release
//     store; no lock on the recording path (a chunk of 128 records is
//     allocated once per 128 events)
// [X] bounded: THREAD_DEMOS_TRACE_LIMIT events in all (default 262144), an
//     eighth of them per thread; what does not fit is counted and the trace
//     says where dropping began
// [X] written at exit, at the class library's end of the process, and on
//     SIGINT, SIGTERM and SIGHUP (taken by a watcher thread with sigwait, no
//     handler), then the signal is raised again
// [X] spans still open at the end (a writer in its pause, a waiter) last to
//     the end and say so
// [ ] a crash (SIGSEGV, abort) leaves the placeholder written at start-up

#include "trace.h"
#include "trace_clock.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace trace {

// Both flags carry the same value and change in SetOn alone within this code. The stores are
// relaxed, so another thread may see the switch a little late; ReadThread makes up for that by
// leaving out records that begin after the end of the run.
std::atomic<bool> g_on{false};
std::atomic<bool> g_onInLayer{false};

namespace {

void SetOn(bool on) {
    g_onInLayer.store(on, std::memory_order_relaxed);
    g_on.store(on, std::memory_order_relaxed);
}

} // namespace

namespace {

inline Ticks Clock() {
    return clock::Read();
}

} // namespace

Ticks Now() {
    return Clock();
}

namespace {

// What a file of ours starts with; a file that does not is never overwritten.
constexpr char kSignature[] = "{\"otherData\":{\"producer\":\"thread-demos trace\"";

// With records of 32 bytes a chunk holds 4096 bytes of them, plus its count and link. An event
// with its text or handles must fit in one chunk; the largest is 9 records (255 bytes of text or
// 64 handles take 8 records after the head).
constexpr unsigned kChunkRecords = 128;
constexpr unsigned kDefaultLimit = 262144;
constexpr unsigned kMaxThreads = 65536;
// A hold nested deeper than this is counted as dropped. Deeper than kOpenHolds but within
// kMaxHeld, a hold is still recorded when it is left, but the writer cannot see it while it is
// open.
constexpr unsigned kMaxHeld = 8; // sections one thread holds at once, nested
constexpr unsigned kOpenHolds = 4;
constexpr unsigned kSections = 256;
// Outside the range of g_sections, so it can travel as an index through records and open spans;
// code that looks into the table has to test for it first.
constexpr std::uint16_t kNoSection = 0xFFFF;

// The numbers are stored in Record::kind and also in the top byte of ThreadBuffer::blocking. They
// start at 1, so an empty OpenSpan, which reads as 0, matches no kind. A new kind with data after
// its head needs a case in the first switch of ReadThread, or the reader takes that data for
// records.
enum Kind : std::uint8_t {
    kStarted = 1, // b: routine
    kRoutine,     // b: routine
    kRole,        // text follows
    kEnded,       // a: exit code
    kCreated,     // a: new thread's id, b: handle
    kSleep,       // a: milliseconds
    kWait,        // a: result, b: count | timeout << 32, flags: wait-all, call; handles follow
    kSectionWait, // section
    kHold,        // section, a: hold number
    kHandOver,    // section, a: number of the hold it ended
    kCommand,     // a: id; label follows
    kText,        // text follows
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
// Texts and handles are laid over whole records, and the reader steps over them by the same
// division by this size. At 32 bytes a record takes 8 handles of 32 bits.
static_assert(sizeof(Record) == 32);

// The length is kept in Record::flags, which has 8 bits, so this cannot be raised without moving
// the length. The cut is made at a byte, and a character split by it comes out of ValidUtf8 as
// escaped bytes.
constexpr unsigned kTextBytes = 255;
constexpr unsigned kHandlesPerRecord = sizeof(Record) / sizeof(std::uint32_t);

// Filled by one thread and read by the writer, possibly at the same time. Only the first `count`
// records may be read; what lies beyond is uninitialised or half written.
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
        // The value goes first and begin follows with release, so a reader that sees this begin
        // also sees at least this value.
        what.store(value, std::memory_order_relaxed);
        begin.store(at, std::memory_order_release);
    }
    void Clear() { begin.store(0, std::memory_order_relaxed); }
    // Begin time and what of a span open now; begin 0 when none is.
    std::pair<Ticks, std::uint64_t> Read() const {
        // Begin is loaded on both sides of the value. If it changed meanwhile, the span ended or
        // another began, and the answer is none.
        Ticks first = begin.load(std::memory_order_acquire);
        std::uint64_t value = what.load(std::memory_order_acquire);
        Ticks second = begin.load(std::memory_order_relaxed);
        if (first != second) return {0, 0};
        return {first, value};
    }
};

// Kept for the first drop of a thread only; DropText turns it into the words shown in the trace.
enum class DropReason : std::uint8_t { None, ThreadFull, TraceFull, NoMemory };

// One section the thread is in now. `section` is what a leave is matched by, `index` and `hold`
// name the hold across threads, and `got` becomes the start of its span.
struct Held {
    const void* section;
    std::uint16_t index;
    std::uint32_t hold;
    Ticks got;
};

// All that one thread records, linked into g_threads for the writer. The atomics are written by
// the owner and read by the writer; tid, order and next are set before the buffer is published.
// Buffers stay in the list when their thread ends, so its records are still there at the end of
// the run.
struct ThreadBuffer {
    std::uint32_t tid = 0;
    std::uint32_t order = 0;
    ThreadBuffer* next = nullptr;
    std::atomic<Chunk*> first{nullptr};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<Ticks> firstDrop{0};
    std::atomic<DropReason> dropReason{DropReason::None};

    // One slot serves both calls, as a thread is in one of them at a time. A Sleep of 500 ms is
    // stored as kSleep in the top byte and 500 in the low 32 bits; for a wait the low bits are the
    // number of handles.
    OpenSpan blocking;    // Sleep or a wait: what = kind << 56 | argument
    OpenSpan sectionWait; // what = section index
    OpenSpan command;     // what = command id
    OpenSpan holds[kOpenHolds]; // what = section index | hold number << 16

    // The owner's alone.
    Chunk* current = nullptr;
    // Records filled in `current`, the owner's plain copy of the chunk's count.
    unsigned used = 0;
    // Chunks taken into use, without the spares. It is compared with g_threadChunkCap and also
    // sets the size of the next block.
    unsigned chunks = 0;
    Chunk* spare = nullptr; // allocated, not yet used
    unsigned spareCount = 0;
    Held held[kMaxHeld];
    unsigned heldCount = 0;
    // Set by SectionWaitEnded and used up by the next SectionTaken; 0 means that the section was
    // taken without a wait.
    Ticks handedAt = 0; // end of a section wait, which is where the hold begins
    const void* lastTaken = nullptr; // the section taken last, and its index
    std::uint16_t lastTakenIndex = kNoSection;
    // The hold that SectionLeaving closed last, kept so that HandOverEnded can name it after the
    // entry in `held` is gone.
    std::uint16_t lastLeftSection = kNoSection;
    std::uint32_t lastLeftHold = 0;
};

// A slot of an open-addressing table. Once set, an address stays in its slot for the whole run,
// which is what lets threads keep an index without checking it again.
struct SectionEntry {
    std::atomic<const void*> address{nullptr};
    std::atomic<std::uint32_t> holds{0}; // changed only by the section's owner
};

// Threads push themselves at the head and nobody is removed, so the writer can walk the list
// without a lock while new threads arrive.
std::atomic<ThreadBuffer*> g_threads{nullptr};
std::atomic<unsigned> g_threadCount{0};
std::atomic<unsigned> g_untracedThreads{0};
// Counts chunks from the moment they are set aside, spares included, so a thread with a large
// block uses up the budget before it has filled it.
std::atomic<unsigned> g_chunksUsed{0};
unsigned g_chunkBudget = kDefaultLimit / kChunkRecords;
// With the default limit the budget is 2048 chunks and this is 256 chunks, or 32768 records for
// one thread. StartRecording sets both again from the limit in force.
unsigned g_threadChunkCap = kDefaultLimit / 8 / kChunkRecords;
unsigned g_limit = kDefaultLimit;
SectionEntry g_sections[kSections];

// 0 not recording, 1 recording, 2 being written, 3 written.
std::atomic<int> g_state{0};
// Open from StartRecording until Finish closes it. Only the thread that moves g_state from 1 to 2
// writes to it during the finish.
int g_file = -1;
const char* g_path = ""; // never freed: a signal may end the run while exit runs
Ticks g_start = 0;

// The buffer is looked up for every event. With the initial-exec model the variable lies at a
// fixed offset from the thread pointer and needs no call into the loader to find it.
__attribute__((tls_model("initial-exec"))) thread_local ThreadBuffer* t_buffer = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_untraced = false;

const char* ProgramName() {
    return program_invocation_short_name;
}

// Gives the calling thread its buffer, made on its first event. A null result is final: t_untraced
// keeps the thread from trying again, so it is counted once in g_untracedThreads and its later
// events cost only the test.
ThreadBuffer* Buffer() {
    if (t_buffer != nullptr) return t_buffer;
    if (t_untraced) return nullptr;
    unsigned order = g_threadCount.fetch_add(1, std::memory_order_relaxed);
    auto* buffer = order < kMaxThreads ? new (std::nothrow) ThreadBuffer() : nullptr;
    if (buffer == nullptr) {
        g_untracedThreads.fetch_add(1, std::memory_order_relaxed);
        t_untraced = true;
        return nullptr;
    }
    buffer->tid = static_cast<std::uint32_t>(gettid());
    buffer->order = order;
    ThreadBuffer* head = g_threads.load(std::memory_order_relaxed);
    // A failed exchange puts the new head into `head`, so next must be set again on each round.
    // The release makes tid, order and the initialised fields visible to a writer that acquires
    // the list head.
    do buffer->next = head;
    while (!g_threads.compare_exchange_weak(head, buffer, std::memory_order_release,
                                            std::memory_order_relaxed));
    t_buffer = buffer;
    return buffer;
}

void Drop(ThreadBuffer& buffer, DropReason reason) {
    // Only the owner changes the count, so a load and a store do the work of a locked addition.
    buffer.dropped.store(buffer.dropped.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    // The time and the reason belong to the first drop; later ones only raise the count. So the
    // ThreadFull given for each event after a TraceFull does not replace the real cause.
    if (buffer.firstDrop.load(std::memory_order_relaxed) == 0) {
        buffer.dropReason.store(reason, std::memory_order_relaxed);
        buffer.firstDrop.store(Clock(), std::memory_order_relaxed);
    }
}

// Chunks come in blocks that grow with what the thread has recorded (1, 1,
// 2, 4 ... 16), mapped with their pages present: a page fault per 128
// events would cost more than the recording itself.
Chunk* NextChunk(ThreadBuffer& buffer) {
    // Spares were paid for in g_chunksUsed when their block was taken, so the budget is not
    // touched here.
    if (buffer.spareCount > 0) {
        --buffer.spareCount;
        return buffer.spare++;
    }
    // For 0, 1, 2, 4 and 8 chunks in use this asks for 1, 1, 2, 4 and 8. The last term keeps the
    // block within the thread's cap: with a cap of 10 and 8 in use it asks for 2.
    // ReserveInNewChunk has checked that chunks is below the cap, so the subtraction does not
    // wrap.
    unsigned block = std::min({std::max(buffer.chunks, 1u), 16u, g_threadChunkCap - buffer.chunks});
    // The chunks are claimed first and checked afterwards, so two threads cannot both pass the
    // check for the same last chunks. A claim that does not fit is given back.
    unsigned used = g_chunksUsed.fetch_add(block, std::memory_order_relaxed);
    if (used + block > g_chunkBudget) {
        g_chunksUsed.fetch_sub(block, std::memory_order_relaxed);
        // A block that does not fit is tried again as a single chunk. With a budget of 2048 and
        // 2040 in use, a claim of 16 makes 2056 and is taken back, then a claim of 1 succeeds.
        // Each failing path must return exactly what it added, or the budget shrinks for the other
        // threads.
        if (block == 1 || g_chunksUsed.fetch_add(1, std::memory_order_relaxed) >= g_chunkBudget) {
            if (block > 1) g_chunksUsed.fetch_sub(1, std::memory_order_relaxed);
            Drop(buffer, DropReason::TraceFull);
            return nullptr;
        }
        block = 1;
    }
    Chunk* chunks = nullptr;
    if (block == 1) {
        chunks = new (std::nothrow) Chunk; // records are written before they are published
    } else {
        void* memory = mmap(nullptr, block * sizeof(Chunk), PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (memory != MAP_FAILED) {
            chunks = static_cast<Chunk*>(memory);
            // The mapping is raw memory; this starts the count and the link of each chunk. The
            // records are left alone.
            for (unsigned i = 0; i < block; ++i) new (&chunks[i]) Chunk;
        }
    }
    if (chunks == nullptr) {
        // Nothing was allocated, so the claim goes back for threads that may have better luck.
        g_chunksUsed.fetch_sub(block, std::memory_order_relaxed);
        Drop(buffer, DropReason::NoMemory);
        return nullptr;
    }
    // The first chunk of the block goes to the caller and the rest waits here. For a block of one
    // the pointer lies past the end, and spareCount 0 keeps it from being used.
    buffer.spare = chunks + 1;
    buffer.spareCount = block - 1;
    return chunks;
}

// Room for n consecutive records in the calling thread's buffer, or null
// when the event is dropped; Commit(n) publishes them.
Record* ReserveInNewChunk(ThreadBuffer& buffer, unsigned n);

inline Record* Reserve(ThreadBuffer& buffer, unsigned n) {
    // An event is never split between chunks. With 125 records used, a text event of 9 records
    // does not fit, so a new chunk is begun and the last 3 places stay empty; the count of 125
    // tells the reader where to stop.
    if (buffer.current != nullptr && buffer.used + n <= kChunkRecords) [[likely]]
        return &buffer.current->records[buffer.used];
    return ReserveInNewChunk(buffer, n);
}

[[gnu::noinline]] Record* ReserveInNewChunk(ThreadBuffer& buffer, unsigned n) {
    // After its first drop a thread gets no further chunk, so the trace does not start again after
    // a gap. Events small enough for what is left of the current chunk are still recorded.
    if (buffer.dropped.load(std::memory_order_relaxed) != 0 || n > kChunkRecords) {
        Drop(buffer, DropReason::ThreadFull);
        return nullptr;
    }
    if (buffer.chunks >= g_threadChunkCap) {
        Drop(buffer, DropReason::ThreadFull);
        return nullptr;
    }
    Chunk* chunk = NextChunk(buffer);
    if (chunk == nullptr) return nullptr;
    // The new chunk is linked while its count is still 0, so a writer that follows the link now
    // finds an empty chunk. The release makes its initialised count and link visible.
    if (buffer.current != nullptr)
        buffer.current->next.store(chunk, std::memory_order_release);
    else
        buffer.first.store(chunk, std::memory_order_release);
    buffer.current = chunk;
    buffer.used = 0;
    ++buffer.chunks;
    return &chunk->records[0];
}

void Commit(ThreadBuffer& buffer, unsigned n) {
    // The records must be complete before this call. The release store of the new total publishes
    // them together, and the writer's acquire load of count sees a whole event or none of it.
    buffer.used += n;
    buffer.current->count.store(buffer.used, std::memory_order_release);
}

// A null text counts as empty and needs no record. A text of 40 bytes needs (40 + 31) / 32 = 2
// records, one of 255 bytes needs 8.
unsigned TextRecords(const char* text, std::size_t* length) {
    std::size_t size = text ? std::strlen(text) : 0;
    *length = std::min<std::size_t>(size, kTextBytes);
    return static_cast<unsigned>((*length + sizeof(Record) - 1) / sizeof(Record));
}

// One record of `kind` followed by the text in whole records.
void RecordWithText(Record head, const char* text) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    std::size_t length;
    unsigned extra = TextRecords(text, &length);
    Record* slot = Reserve(*buffer, 1 + extra);
    if (slot == nullptr) return;
    // Whatever flags the caller gave are replaced by the text length, which ReadThread needs to
    // find the next event. The rest of the last text record stays unwritten and is not read back.
    head.flags = static_cast<std::uint8_t>(length);
    slot[0] = head;
    if (length > 0) std::memcpy(&slot[1], text, length);
    Commit(*buffer, 1 + extra);
}

void RecordOne(const Record& record) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    Record* slot = Reserve(*buffer, 1);
    if (slot == nullptr) return;
    *slot = record;
    Commit(*buffer, 1);
}

// Finds the section's slot or claims one, without a lock. The answer for an address stays the same
// once it has a slot. With all 256 slots taken by others it is kNoSection, and the section is then
// recorded without a name or a hold count.
std::uint16_t SectionIndex(const void* section) {
    auto value = reinterpret_cast<std::uintptr_t>(section);
    // The low 4 bits are dropped as they say little about an aligned address. The top 8 bits of
    // the 64-bit product give a start from 0 to 255, which fits kSections; changing the table size
    // means changing the shift.
    std::size_t start = (value >> 4) * 0x9E3779B97F4A7C15u >> 56;
    for (std::size_t probe = 0; probe < kSections; ++probe) {
        std::size_t i = (start + probe) % kSections;
        const void* present = g_sections[i].address.load(std::memory_order_acquire);
        if (present == section) return static_cast<std::uint16_t>(i);
        // Slots are not emptied, so a free one ends the search: the address cannot be further
        // along.
        if (present == nullptr) {
            const void* expected = nullptr;
            // If another thread claims the slot first, `expected` holds its address. When that is
            // the same section the slot serves both; otherwise the search goes on with the next
            // one.
            if (g_sections[i].address.compare_exchange_strong(expected, section,
                                                              std::memory_order_acq_rel) ||
                expected == section)
                return static_cast<std::uint16_t>(i);
        }
    }
    return kNoSection;
}

// Shows the writer the holds open now, from slot `from` on.
void MirrorHolds(ThreadBuffer& buffer, unsigned from) {
    for (unsigned i = from; i < kOpenHolds; ++i) {
        if (i < buffer.heldCount) {
            const Held& held = buffer.held[i];
            buffer.holds[i].Set(held.got, held.index | std::uint64_t{held.hold} << 16);
        } else {
            buffer.holds[i].Clear();
        }
    }
}

} // namespace

namespace detail {

// The caller takes `begin` before the creating call, so the span covers it. HandleText later
// matches the handle with waits, and WriteThread draws the arrow to the new thread from the id.
void ThreadCreated(Ticks begin, std::uintptr_t handle, std::uint32_t id) {
    RecordOne(Record{begin, Clock(), kCreated, 0, 0, id, handle});
}

void ThreadStarted(const void* routine) {
    // Events at one moment leave t1 at 0; the reader uses t0 alone for them.
    RecordOne(Record{Clock(), 0, kStarted, 0, 0, 0, reinterpret_cast<std::uintptr_t>(routine)});
}

void ThreadRoutine(const void* routine) {
    RecordOne(Record{Clock(), 0, kRoutine, 0, 0, 0, reinterpret_cast<std::uintptr_t>(routine)});
}

void ThreadRole(const char* role) {
    RecordWithText(Record{Clock(), 0, kRole, 0, 0, 0, 0}, role);
}

void ThreadEnded(std::uint32_t exitCode) {
    RecordOne(Record{Clock(), 0, kEnded, 0, 0, exitCode, 0});
}

// Makes the sleep visible while it lasts. SleepEnded must follow in the same thread to clear it
// and to write the lasting record.
void SleepBegan(Ticks begin, std::uint32_t milliseconds) {
    if (ThreadBuffer* buffer = Buffer())
        buffer->blocking.Set(begin, std::uint64_t{kSleep} << 56 | milliseconds);
}

void SleepEnded(Ticks begin, std::uint32_t milliseconds) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    // Cleared before the record is committed. A writer that sees the record therefore also sees
    // the slot cleared, and the sleep is not written both as ended and as still going.
    buffer->blocking.Clear();
    RecordOne(Record{begin, Clock(), kSleep, 0, 0, milliseconds, 0});
}

void WaitBegan(Ticks begin, std::uint32_t count) {
    if (ThreadBuffer* buffer = Buffer())
        buffer->blocking.Set(begin, std::uint64_t{kWait} << 56 | count);
}

void WaitEnded(Ticks begin, WaitCall call, std::uint32_t count, const void* const* handles,
               bool waitAll, std::uint32_t milliseconds, std::uint32_t result) {
    // Read before anything else, so that the time spent recording does not count as waiting.
    Ticks end = Clock();
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    buffer->blocking.Clear();
    // A handle list the call refused is not read.
    std::uint32_t listed = handles != nullptr && count <= 64 ? count : 0;
    // A list of 3 handles takes 1 record, one of 64 takes 8. ReadThread repeats this sum from the
    // count in b, so the two must stay the same.
    unsigned extra = (listed + kHandlesPerRecord - 1) / kHandlesPerRecord;
    Record* slot = Reserve(*buffer, 1 + extra);
    if (slot == nullptr) return;
    // Bit 1 stands for wait-all and bit 2 for the single-object call; WriteWait reads them back.
    auto flags = static_cast<std::uint8_t>((waitAll ? 1 : 0) | (call == WaitCall::Single ? 2 : 0));
    slot[0] = Record{begin, end, kWait, flags, 0, result,
                     listed | std::uint64_t{milliseconds} << 32};
    auto* values = reinterpret_cast<std::uint32_t*>(&slot[1]);
    for (std::uint32_t i = 0; i < listed; ++i)
        values[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handles[i]));
    Commit(*buffer, 1 + extra);
}

void SectionWaitBegan(Ticks begin, const void* section) {
    if (ThreadBuffer* buffer = Buffer()) buffer->sectionWait.Set(begin, SectionIndex(section));
}

void SectionWaitEnded(Ticks begin, const void* section) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    buffer->sectionWait.Clear();
    // The end of the wait is also the start of the hold. Handing it to SectionTaken makes the two
    // spans meet exactly and saves a clock reading, so this must come before SectionTaken.
    buffer->handedAt = Clock();
    RecordOne(Record{begin, buffer->handedAt, kSectionWait, 0, SectionIndex(section), 0, 0});
}

// To be called by the thread that now owns the section, before it leaves. It numbers the hold from
// a count shared by all threads (0 for the first, then 1, 2 and so on); that number is what later
// links a hand-over in one thread to the next hold in another.
void SectionTaken(const void* section) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    // A thread mostly takes the same section again: no search for its index then.
    if (section != buffer->lastTaken) {
        buffer->lastTaken = section;
        buffer->lastTakenIndex = SectionIndex(section);
    }
    std::uint16_t index = buffer->lastTakenIndex;
    std::uint32_t hold = 0;
    if (index != kNoSection) {
        // Only the owner counts, so a load and a store are enough.
        std::atomic<std::uint32_t>& holds = g_sections[index].holds;
        hold = holds.load(std::memory_order_relaxed);
        holds.store(hold + 1, std::memory_order_relaxed);
    }
    Ticks got = buffer->handedAt != 0 ? buffer->handedAt : Clock();
    buffer->handedAt = 0;
    // The hold has its number already, so the holds that follow are numbered as if this one had
    // been recorded, and hand-overs still find the right one.
    if (buffer->heldCount == kMaxHeld) {
        Drop(*buffer, DropReason::ThreadFull);
        return;
    }
    buffer->held[buffer->heldCount++] = Held{section, index, hold, got};
    if (buffer->heldCount <= kOpenHolds) {
        const Held& held = buffer->held[buffer->heldCount - 1];
        buffer->holds[buffer->heldCount - 1].Set(held.got, held.index | std::uint64_t{held.hold} << 16);
    }
}

// Closes the hold and writes its span. The time is read first, so the search below is not part of
// it. A section without an entry, such as one taken before recording began, is passed over.
void SectionLeaving(const void* section) {
    Ticks now = Clock();
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    // From the innermost outwards: when a thread has entered the same section twice, the leave
    // ends the later entry.
    for (unsigned i = buffer->heldCount; i-- > 0;) {
        Held held = buffer->held[i];
        if (held.section != section) continue;
        // With A, B and C held, leaving B moves C from slot 1 + 1 to slot 1 and MirrorHolds
        // refreshes the slots from 1 on. Leaving C, the innermost, only clears its own slot.
        for (unsigned j = i + 1; j < buffer->heldCount; ++j) buffer->held[j - 1] = buffer->held[j];
        --buffer->heldCount;
        if (i == buffer->heldCount) {
            if (i < kOpenHolds) buffer->holds[i].Clear();
        } else if (i < kOpenHolds) {
            MirrorHolds(*buffer, i);
        }
        // Kept even when the record below is dropped, so that the hand-over can still be tied to
        // the next holder.
        buffer->lastLeftSection = held.index;
        buffer->lastLeftHold = held.hold;
        if (Record* slot = Reserve(*buffer, 1)) {
            *slot = Record{held.got, now, kHold, 0, held.index, held.hold, 0};
            Commit(*buffer, 1);
        }
        return;
    }
}

// Must follow SectionLeaving for the same section in the same thread. If another section was left
// since, the hold number would belong to that one, and nothing is recorded.
void HandOverEnded(Ticks begin, const void* section) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    std::uint16_t index = SectionIndex(section);
    if (index != buffer->lastLeftSection) return;
    RecordOne(Record{begin, Clock(), kHandOver, 0, index, buffer->lastLeftHold, 0});
}

void CommandBegan(Ticks begin, std::uint32_t id) {
    if (ThreadBuffer* buffer = Buffer()) buffer->command.Set(begin, id);
}

void CommandEnded(Ticks begin, std::uint32_t id, const char* label) {
    Ticks end = Clock();
    // Only the open slot is cleared here; the record comes after the texts set during the command,
    // and ReadThread relies on that order to collect them.
    if (ThreadBuffer* buffer = Buffer()) buffer->command.Clear();
    RecordWithText(Record{begin, end, kCommand, 0, 0, id, 0}, label);
}

// The record does not say which command the text belongs to. ReadThread finds that out from the
// times.
void TextSet(Ticks begin, const char* text) {
    RecordWithText(Record{begin, Clock(), kText, 0, 0, 0, 0}, text);
}

} // namespace detail

// ---------------------------------------------------------------------------
// Writing the trace.

namespace {

// Appends text as a JSON string, quotes and escapes included.
void AppendQuoted(std::string& out, const std::string& text) {
    out += '"';
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

// Gathers the text and writes it in blocks of about 1 MiB. There is no flush on destruction, so
// the owner must call Flush at the end and look at its result.
class Output {
public:
    explicit Output(int file) : file_(file) { text_.reserve(1 << 20); }

    Output& operator<<(const char* text) {
        text_ += text;
        return FlushIfFull();
    }
    Output& operator<<(const std::string& text) {
        text_ += text;
        return FlushIfFull();
    }
    Output& operator<<(char c) {
        text_ += c;
        return *this;
    }
    Output& Number(std::uint64_t value) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%" PRIu64, value);
        return *this << digits;
    }
    Output& Signed(std::int64_t value) {
        char digits[24];
        std::snprintf(digits, sizeof digits, "%" PRId64, value);
        return *this << digits;
    }
    // Microseconds with three decimals: the format's unit, to the nanosecond.
    Output& Micro(Ticks ns) {
        char digits[32];
        std::snprintf(digits, sizeof digits, "%" PRIu64 ".%03u", ns / 1000,
                      static_cast<unsigned>(ns % 1000));
        return *this << digits;
    }
    Output& Quoted(const std::string& text) {
        AppendQuoted(text_, text);
        return FlushIfFull();
    }

    bool Flush() {
        std::size_t done = 0;
        while (done < text_.size()) {
            ssize_t wrote = write(file_, text_.data() + done, text_.size() - done);
            // A signal that interrupts the write is no failure, and a short write goes on from
            // where it stopped.
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                // The first error is kept, so a flush that failed in the middle of the trace still
                // makes the last Flush return false. A write of 0 bytes sets no errno and is
                // reported as a full disk.
                if (error_ == 0) error_ = wrote < 0 ? errno : ENOSPC;
                break;
            }
            done += static_cast<std::size_t>(wrote);
        }
        // The text is let go after a failure too, which keeps memory bounded while the writer runs
        // on.
        text_.clear();
        return error_ == 0;
    }
    int Error() const { return error_; }

private:
    Output& FlushIfFull() {
        if (text_.size() >= (1 << 20)) Flush();
        return *this;
    }

    int file_;
    int error_ = 0;
    std::string text_;
};

// Texts may come from anywhere: what is not UTF-8 is shown byte by byte.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        // The length of the sequence comes from its lead byte; 0 marks a byte that cannot begin
        // one. The bytes after it must have the form 10xxxxxx. A lone 0xE9 before a plain letter
        // fails that, is shown as \xe9, and reading goes on with the very next byte.
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool whole = length > 0 && i + length <= text.size();
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (whole) {
            out.append(text, i, length);
            i += length;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
            ++i;
        }
    }
    return out;
}

std::string Hex(std::uint64_t value) {
    char digits[24];
    std::snprintf(digits, sizeof digits, "%" PRIx64, value);
    return digits;
}

// The name of the function or variable at this address, when the program
// exports it; otherwise a description of where it is.
std::string SymbolAt(const void* address, bool exact) {
    Dl_info info;
    if (address != nullptr && dladdr(address, &info) != 0 && info.dli_sname != nullptr &&
        (!exact || info.dli_saddr == address)) {
        int status = 0;
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        // A name that is not a mangled C++ one fails to demangle and is used as it is.
        std::string name = status == 0 && demangled ? demangled : info.dli_sname;
        std::free(demangled);
        std::size_t parameters = name.find('(');
        // Turns Worker(void*) into Worker. A name that opens with a parenthesis, as (anonymous
        // namespace)::Worker does, is kept whole, for the cut would leave nothing.
        if (parameters != std::string::npos && parameters > 0) name.resize(parameters);
        return name;
    }
    return "";
}

// An event as the writer needs it, copied out of the buffer. `a`, `b` and `flags` mean what they
// mean in the Record of the same kind, except that for an open wait `a` is the number of handles,
// not the result.
struct Span {
    Ticks t0;
    Ticks t1;
    std::uint32_t a;
    std::uint64_t b;
    std::uint8_t flags;
    std::uint16_t section;
    bool open; // still going at the end
    std::string text;
    std::vector<std::uint32_t> handles;
    std::vector<std::pair<Ticks, std::string>> texts; // set during a command
    Ticks textsEnd = 0;
};

// What ReadThread makes of one buffer. Texts that belong to no command go to looseTexts; those of
// a command are inside its span.
struct ThreadTrace {
    ThreadBuffer* buffer = nullptr;
    std::uint32_t tid = 0;
    Ticks started = 0;
    Ticks ended = 0;
    bool hasEnded = false;
    std::uint32_t exitCode = 0;
    const void* startRoutine = nullptr;
    const void* routine = nullptr;
    std::string role;
    std::vector<std::pair<Kind, Span>> spans;
    std::vector<std::pair<Ticks, std::string>> looseTexts;
    std::vector<Span> created;
    std::uint64_t dropped = 0;
    Ticks firstDrop = 0;
    DropReason dropReason = DropReason::None;
    std::string label;
};

std::string ReadText(const Record* records, std::size_t length) {
    return std::string(reinterpret_cast<const char*>(records), length);
}

// Everything one thread published, in order.
ThreadTrace ReadThread(ThreadBuffer* buffer, Ticks end) {
    ThreadTrace thread;
    thread.buffer = buffer;
    thread.tid = buffer->tid;
    std::vector<std::pair<Ticks, std::string>> pending;
    for (Chunk* chunk = buffer->first.load(std::memory_order_acquire); chunk != nullptr;
         chunk = chunk->next.load(std::memory_order_acquire)) {
        unsigned count = chunk->count.load(std::memory_order_acquire);
        for (unsigned i = 0; i < count;) {
            const Record& r = chunk->records[i];
            unsigned extra = 0;
            // A span that ended after the trace did is cut at the end.
            Span span{r.t0, std::min(r.t1, end), r.a, r.b, r.flags, r.section, false, {}, {}, {}};
            switch (r.kind) {
            case kRole:
            case kCommand:
            case kText:
                extra = static_cast<unsigned>((r.flags + sizeof(Record) - 1) / sizeof(Record));
                span.text = ReadText(&chunk->records[i + 1], r.flags);
                break;
            case kWait: {
                auto listed = static_cast<std::uint32_t>(r.b & 0xFFFFFFFFu);
                extra = (listed + kHandlesPerRecord - 1) / kHandlesPerRecord;
                auto* values = reinterpret_cast<const std::uint32_t*>(&chunk->records[i + 1]);
                span.handles.assign(values, values + listed);
                break;
            }
            default:
                break;
            }
            // The step past the text or handles must come before the check of the time, or a
            // skipped event would leave i on its data and the bytes would be read as a record.
            i += 1 + extra;
            if (r.t0 > end) continue; // after the end: not part of this run
            switch (r.kind) {
            case kStarted:
                thread.started = r.t0;
                thread.startRoutine = reinterpret_cast<const void*>(r.b);
                break;
            case kRoutine: thread.routine = reinterpret_cast<const void*>(r.b); break;
            case kRole: thread.role = span.text; break;
            case kEnded:
                thread.ended = r.t0;
                thread.hasEnded = true;
                thread.exitCode = r.a;
                break;
            case kCreated: thread.created.push_back(span); break;
            case kText:
                // Held back until a command record shows up. A command is recorded when it ends,
                // so the texts it set come before it in the buffer.
                pending.emplace_back(r.t0, span.text);
                thread.spans.emplace_back(kText, span); // for where the last text set ends
                break;
            case kCommand: {
                // Texts set since the command began are its own.
                auto firstOwn = std::find_if(pending.begin(), pending.end(),
                                             [&](const auto& text) { return text.first >= r.t0; });
                thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), firstOwn);
                span.texts.assign(firstOwn, pending.end());
                pending.clear();
                thread.spans.emplace_back(kCommand, span);
                break;
            }
            default: thread.spans.emplace_back(static_cast<Kind>(r.kind), span); break;
            }
        }
    }

    // Spans still going at the end.
    auto open = [&](Kind kind, Ticks begin, std::uint64_t what) {
        if (begin == 0 || begin > end) return;
        Span span{begin, end, static_cast<std::uint32_t>(what & 0xFFFFFFFFu), what, 0, 0, true, {}, {}, {}};
        if (kind == kSectionWait) span.section = static_cast<std::uint16_t>(what);
        // Undoes the packing in MirrorHolds and SectionTaken: 196613 is 3 << 16 | 5, that is hold
        // 3 of the section with index 5.
        if (kind == kHold) {
            span.section = static_cast<std::uint16_t>(what & 0xFFFF);
            span.a = static_cast<std::uint32_t>(what >> 16);
        }
        if (kind == kCommand) {
            auto firstOwn = std::find_if(pending.begin(), pending.end(),
                                         [&](const auto& text) { return text.first >= begin; });
            thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), firstOwn);
            span.texts.assign(firstOwn, pending.end());
            pending.clear();
        }
        thread.spans.emplace_back(kind, span);
    };
    // The open spans are read after the records. In the other order a span that ended in between
    // would be found open and then again as a record.
    auto [blockingBegin, blockingWhat] = buffer->blocking.Read();
    open(static_cast<Kind>(blockingWhat >> 56), blockingBegin, blockingWhat & 0xFFFFFFFFu);
    auto [waitBegin, waitWhat] = buffer->sectionWait.Read();
    open(kSectionWait, waitBegin, waitWhat);
    auto [commandBegin, commandWhat] = buffer->command.Read();
    open(kCommand, commandBegin, commandWhat);
    for (const OpenSpan& hold : buffer->holds) {
        auto [holdBegin, holdWhat] = hold.Read();
        open(kHold, holdBegin, holdWhat);
    }
    thread.looseTexts.insert(thread.looseTexts.end(), pending.begin(), pending.end());

    thread.dropped = buffer->dropped.load(std::memory_order_relaxed);
    thread.firstDrop = buffer->firstDrop.load(std::memory_order_relaxed);
    thread.dropReason = buffer->dropReason.load(std::memory_order_relaxed);
    return thread;
}

const char* DropText(DropReason reason) {
    switch (reason) {
    case DropReason::ThreadFull: return "this thread's buffer is full";
    case DropReason::TraceFull: return "the trace's limit of events is reached (THREAD_DEMOS_TRACE_LIMIT)";
    case DropReason::NoMemory: return "no memory for more events";
    default: return "";
    }
}

// A result below the number of handles is the index of a handle: with 2 handles, 1 gives
// WAIT_OBJECT_0 + 1. When the list was refused the count is 0, and the result is shown in hex
// unless it is one of the two named codes.
std::string WaitResultText(std::uint32_t result, std::uint32_t count) {
    if (result < count) return "WAIT_OBJECT_0 + " + std::to_string(result);
    if (result == 0x102u) return "WAIT_TIMEOUT";
    if (result == 0xFFFFFFFFu) return "WAIT_FAILED";
    return "0x" + Hex(result);
}

// Works in two passes: it copies all threads and builds the tables, then writes the events.
// Labels, handles and the next holder of a section can belong to a thread that comes later in the
// file, so nothing can be written before all are read.
class Writer {
public:
    Writer(Output& out, Ticks end) : out_(out), end_(end), pid_(getpid()) {}

    void Write() {
        std::vector<ThreadBuffer*> buffers;
        for (ThreadBuffer* b = g_threads.load(std::memory_order_acquire); b; b = b->next)
            buffers.push_back(b);
        std::sort(buffers.begin(), buffers.end(),
                  [](ThreadBuffer* x, ThreadBuffer* y) { return x->order < y->order; });
        // threads_ must be complete before the loop below takes pointers into it; adding a thread
        // later could move the elements and leave byTid_ and holders_ pointing at nothing.
        for (ThreadBuffer* buffer : buffers) threads_.push_back(ReadThread(buffer, end_));

        for (ThreadTrace& thread : threads_) {
            thread.label = Label(thread);
            // Threads are visited in the order they first recorded something, so when the system
            // has used an id twice the later thread stands for it.
            byTid_[thread.tid] = &thread;
            for (auto& [kind, span] : thread.spans)
                if (kind == kHold) holders_[{span.section, span.a}] = {&thread, &span};
            for (const Span& created : thread.created) handles_.push_back({created.t0, created});
        }
        // HandleText stops at the first creation after its time, which needs this order.
        std::sort(handles_.begin(), handles_.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });

        std::uint64_t events = 0, dropped = 0;
        for (const ThreadTrace& thread : threads_) {
            events += thread.spans.size() + thread.created.size() + thread.looseTexts.size();
            dropped += thread.dropped;
        }
        // The finished trace begins with the same bytes as the placeholder, which is how a later
        // run recognises it and may replace it. The signature leaves two braces open, and the one
        // after the rate closes the inner one.
        out_ << kSignature << ",\"program\":";
        out_.Quoted(ProgramName()) << ",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"state\":\"complete\",\"events\":";
        out_.Number(events) << ",\"dropped events\":";
        out_.Number(dropped) << ",\"event limit\":";
        out_.Number(g_limit) << ",\"threads not traced\":";
        out_.Number(g_untracedThreads.load(std::memory_order_relaxed))
            << ",\"clock\":\"CLOCK_MONOTONIC, from the start of the program\",\"read from\":\""
            << clock::Source() << "\",\"ticks per microsecond\":";
        char rate[32];
        std::snprintf(rate, sizeof rate, "%.6f", clock::TicksPerMicrosecond());
        out_ << rate << "}"
            << ",\"displayTimeUnit\":\"ms\",\"traceEvents\":[\n";
        Meta("process_name", 0, Quote(std::string(ProgramName()) + " (pid " + std::to_string(pid_) + ")"));
        for (const ThreadTrace& thread : threads_) WriteThread(thread);
        // Every event before this ends with a comma, which JSON allows no last element to have;
        // this one closes the list, so it must be written last.
        out_ << "{\"name\":\"trace end\",\"ph\":\"i\",\"s\":\"g\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":0,\"ts\":";
        out_.Micro(clock::Since(end_)) << "}\n]}\n";
        events_ = events;
    }

    std::uint64_t Events() const { return events_; }

private:
    static std::string Quote(const std::string& text) {
        std::string quoted;
        AppendQuoted(quoted, text);
        return quoted;
    }

    // The given role comes first, then the name of the routine, then its address. The nearest
    // symbol is good enough here, as a routine's address may be a stub.
    std::string Role(const ThreadTrace& thread) const {
        if (!thread.role.empty()) return thread.role;
        std::string name = SymbolAt(thread.routine ? thread.routine : thread.startRoutine, false);
        if (!name.empty()) return name;
        const void* routine = thread.routine ? thread.routine : thread.startRoutine;
        if (routine) return "thread of the routine at 0x" + Hex(reinterpret_cast<std::uintptr_t>(routine));
        return "thread";
    }

    // As the programs show an id: the boxes in signed decimal, Quillet in hex.
    std::string Label(const ThreadTrace& thread) const {
        return ValidUtf8(Role(thread)) + ", id " +
               std::to_string(static_cast<std::int32_t>(thread.tid)) + " (hex " + Hex(thread.tid) + ")";
    }

    std::string SectionName(std::uint16_t index) {
        if (index == kNoSection) return "a critical section";
        const void* address = g_sections[index].address.load(std::memory_order_relaxed);
        std::string name = SymbolAt(address, true);
        if (name.empty()) name = "critical section 0x" + Hex(reinterpret_cast<std::uintptr_t>(address));
        return name;
    }

    // What a handle named when the wait began: the thread started with it.
    std::string HandleText(std::uint32_t handle, Ticks at, std::uint32_t* tid) {
        const Span* found = nullptr;
        for (const auto& [when, created] : handles_) {
            if (when > at) break;
            if (static_cast<std::uint32_t>(created.b) == handle) found = &created;
        }
        std::string text = "0x" + Hex(handle);
        if (found == nullptr) return text;
        if (tid) *tid = found->a;
        auto thread = byTid_.find(found->a);
        return text + ": " + (thread != byTid_.end() ? thread->second->label
                                                      : "thread id " + std::to_string(found->a));
    }

    // `args` must be finished JSON, a quoted string or a number, as it is written unchanged.
    void Meta(const char* name, std::uint32_t tid, const std::string& args) {
        out_ << "{\"name\":\"" << name << "\",\"ph\":\"M\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"args\":{\"" << (std::strcmp(name, "thread_sort_index") == 0 ? "sort_index" : "name")
                         << "\":" << args << "}},\n";
    }

    void Event(const char* phase, const std::string& name, const char* category, std::uint32_t tid,
               Ticks t0, Ticks t1, const std::string& args) {
        out_ << "{\"name\":";
        out_.Quoted(ValidUtf8(name)) << ",\"cat\":\"" << category << "\",\"ph\":\"" << phase
                                     << "\",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"ts\":";
        out_.Micro(clock::Since(t0));
        if (phase[0] == 'X') {
            out_ << ",\"dur\":";
            // Both ends are converted and then subtracted, so start plus duration gives exactly
            // the converted end, and spans that meet in ticks also meet in the file. An end before
            // the start gives 0.
            out_.Micro(t1 > t0 ? clock::Since(t1) - clock::Since(t0) : 0);
        }
        if (phase[0] == 'i') out_ << ",\"s\":\"t\"";
        if (!args.empty()) out_ << ",\"args\":{" << args << "}";
        out_ << "},\n";
    }

    // An arrow is a start and a finish with the same id and category. "bp":"e" ties the finish to
    // the span around it rather than to the next one that begins.
    void Flow(bool start, std::uint64_t id, const char* category, std::uint32_t tid, Ticks at) {
        out_ << "{\"name\":\"" << category << "\",\"cat\":\"" << category << "\",\"ph\":\""
             << (start ? "s" : "f") << "\"" << (start ? "" : ",\"bp\":\"e\"") << ",\"id\":";
        out_.Number(id) << ",\"pid\":";
        out_.Number(static_cast<std::uint64_t>(pid_)) << ",\"tid\":";
        out_.Number(tid) << ",\"ts\":";
        out_.Micro(clock::Since(at)) << "},\n";
    }

    // A point inside a span that begins at t0, for binding an arrow to it.
    static Ticks Inside(Ticks t0, Ticks t1) { return t0 + std::min<Ticks>((t1 - t0) / 2, clock::TicksFor(1000)); }

    static std::string Arg(const char* key, const std::string& quotedValue) {
        return std::string("\"") + key + "\":" + quotedValue;
    }

    void WriteThread(const ThreadTrace& thread) {
        const std::uint32_t tid = thread.tid;
        Meta("thread_name", tid, Quote(thread.label));
        Meta("thread_sort_index", tid, std::to_string(thread.buffer->order));

        // A thread without a start record is drawn from the beginning of the run.
        Ticks begin = thread.started ? thread.started : g_start;
        Ticks finish = thread.hasEnded ? std::min(thread.ended, end_) : end_;
        std::string routine = SymbolAt(thread.routine ? thread.routine : thread.startRoutine, false);
        std::string life = Arg("thread id", std::to_string(static_cast<std::int32_t>(tid))) + "," +
                           Arg("thread id in hex", Quote(Hex(tid)));
        if (!routine.empty()) life += "," + Arg("start routine", Quote(routine));
        if (thread.hasEnded)
            life += "," + Arg("exit code", std::to_string(thread.exitCode));
        else
            life += "," + Arg("still running when the program ended", "true");
        Event("X", Role(thread), "thread", tid, begin, finish, life);
        if (thread.hasEnded)
            Event("i", "thread ends, exit code " + std::to_string(thread.exitCode), "thread", tid,
                  thread.ended, thread.ended, Arg("exit code", std::to_string(thread.exitCode)));

        for (const Span& created : thread.created) {
            auto target = byTid_.find(created.a);
            std::string name = "starts " + (target != byTid_.end() ? target->second->label
                                                                    : "thread id " + std::to_string(created.a));
            Event("X", name, "thread", tid, created.t0, created.t1,
                  Arg("thread id", std::to_string(static_cast<std::int32_t>(created.a))) + "," +
                      Arg("handle", Quote("0x" + Hex(created.b))));
            // Without a recorded start in the child there is no span of its own for the arrow to
            // end in.
            if (target != byTid_.end() && target->second->started) {
                std::uint64_t id = ++flows_;
                Flow(true, id, "thread start", tid, Inside(created.t0, created.t1));
                const ThreadTrace& child = *target->second;
                Ticks childEnd = child.hasEnded ? child.ended : end_;
                Flow(false, id, "thread start", child.tid, Inside(child.started, childEnd));
            }
        }

        const std::string stillGoing = Arg("still going when the program ended", "true");
        for (const auto& [kind, span] : thread.spans) {
            std::string extra = span.open ? stillGoing : "";
            // Adds the note for open spans to whatever arguments the span has, with a comma only
            // when there are some.
            auto with = [&](std::string args) {
                if (!extra.empty()) args += (args.empty() ? "" : ",") + extra;
                return args;
            };
            switch (kind) {
            case kSleep:
                Event("X", "Sleep(" + std::to_string(span.a) + ")", "sleep", tid, span.t0, span.t1,
                      with(Arg("milliseconds", std::to_string(span.a))));
                break;
            case kWait: WriteWait(thread, span, with); break;
            case kSectionWait:
                Event("X", "waiting for " + SectionName(span.section), "lock", tid, span.t0, span.t1,
                      with(""));
                break;
            case kHold: {
                std::string args = Arg("hold number", std::to_string(span.a));
                Event("X", "holding " + SectionName(span.section), "lock", tid, span.t0, span.t1,
                      with(args));
                break;
            }
            case kHandOver: {
                // Holds of a section are numbered in the order they were taken, so the one after
                // hold 4 is hold 5, whichever thread has it. It is absent when nobody took the
                // section again or its record was dropped.
                auto next = holders_.find({span.section, span.a + 1});
                std::string to = next != holders_.end() ? next->second.first->label : "";
                Event("X", "hands " + SectionName(span.section) + " over", "lock", tid, span.t0,
                      span.t1, to.empty() ? "" : Arg("to", Quote(ValidUtf8(to))));
                if (next != holders_.end()) {
                    // The arrow from this leave to the hold it began.
                    std::uint64_t id = ++flows_;
                    const Span& hold = *next->second.second;
                    Flow(true, id, "hand-over", tid, Inside(span.t0, span.t1));
                    Flow(false, id, "hand-over", next->second.first->tid, Inside(hold.t0, hold.t1));
                }
                break;
            }
            case kCommand: WriteCommand(thread, span, with); break;
            default: break;
            }
        }
        for (const auto& [at, text] : thread.looseTexts)
            Event("i", "SetWindowText", "text", tid, at, at, Arg("text", QuoteValid(text)));
        if (thread.dropped > 0)
            Event("i", std::to_string(thread.dropped) + " events dropped from here on", "trace", tid,
                  std::max(thread.firstDrop, begin), 0,
                  Arg("dropped events", std::to_string(thread.dropped)) + "," +
                      Arg("why", Quote(DropText(thread.dropReason))));
    }

    static std::string QuoteValid(const std::string& text) { return Quote(ValidUtf8(text)); }

    template <typename With>
    void WriteWait(const ThreadTrace& thread, const Span& span, With with) {
        bool single = (span.flags & 2) != 0;
        std::string args;
        // An open wait knows only how many handles it was given; the list, the timeout and the
        // result are recorded when it ends.
        if (!span.open) {
            auto count = static_cast<std::uint32_t>(span.b & 0xFFFFFFFFu);
            auto timeout = static_cast<std::uint32_t>(span.b >> 32);
            std::string handles = "[";
            for (std::size_t i = 0; i < span.handles.size(); ++i)
                handles += (i ? "," : "") + QuoteValid(HandleText(span.handles[i], span.t0, nullptr));
            handles += "]";
            args = Arg("handles", handles) + "," + Arg("wait all", (span.flags & 1) ? "true" : "false") +
                   "," + Arg("timeout", timeout == 0xFFFFFFFFu ? Quote("INFINITE") : std::to_string(timeout)) +
                   "," + Arg("result", Quote(WaitResultText(span.a, count))) + "," +
                   Arg("result code", std::to_string(span.a));
            // The result is the index of the handle that ended the wait: with 3 handles and result
            // 1 it is the second. The large codes for a timeout or a failure never pass this test.
            if (span.a < span.handles.size()) {
                std::uint32_t signalled = 0;
                std::string text = HandleText(span.handles[span.a], span.t0, &signalled);
                args += "," + Arg("signalled", QuoteValid(text));
                if (signalled != 0) args += "," + Arg("signalled thread id", std::to_string(signalled));
            }
        } else {
            args = Arg("handles", std::to_string(span.a));
        }
        Event("X", single ? "WaitForSingleObject" : "WaitForMultipleObjects", "wait", thread.tid,
              span.t0, span.t1, with(args));
    }

    template <typename With>
    void WriteCommand(const ThreadTrace& thread, const Span& span, With with) {
        std::string label = span.text.empty() ? "command " + std::to_string(span.a) : span.text;
        std::string texts = "[";
        bool allEqual = true;
        for (std::size_t i = 0; i < span.texts.size(); ++i) {
            texts += (i ? "," : "") + QuoteValid(span.texts[i].second);
            allEqual = allEqual && span.texts[i].second == span.texts[0].second;
        }
        texts += "]";
        std::string args = Arg("command id", std::to_string(span.a));
        if (!span.texts.empty())
            args += "," + Arg("texts set", texts) + "," + Arg("all equal", allEqual ? "true" : "false");
        Event("X", label, "command", thread.tid, span.t0, span.t1, with(args));
        if (span.texts.empty()) return;

        // The texts set, from the first to the end of the last.
        Ticks first = span.texts.front().first;
        Ticks last = first;
        // The command keeps only the time each text began. The ends are in the kText spans, so
        // those from the first text to the end of the command are searched for the latest.
        for (const auto& [kind, text] : thread.spans)
            if (kind == kText && text.t0 >= first && text.t0 <= span.t1) last = std::max(last, text.t1);
        std::string name = std::to_string(span.texts.size()) + (span.texts.size() == 1 ? " text set" : " texts set");
        Event("X", name, "command", thread.tid, first, last,
              Arg("texts", texts) + "," + Arg("all equal", allEqual ? "true" : "false"));
        if (!allEqual) {
            std::vector<std::string> distinct;
            // Each text once, in the order first seen: A, B, A is shown as A / B.
            for (const auto& [at, text] : span.texts)
                if (std::find(distinct.begin(), distinct.end(), text) == distinct.end()) distinct.push_back(text);
            std::string shown;
            for (std::size_t i = 0; i < distinct.size(); ++i) shown += (i ? " / " : "") + distinct[i];
            Event("i", "not all equal: " + shown, "command", thread.tid, last, last, Arg("texts", texts));
        }
    }

    Output& out_;
    Ticks end_;
    pid_t pid_;
    std::vector<ThreadTrace> threads_;
    std::map<std::uint32_t, const ThreadTrace*> byTid_;
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::pair<const ThreadTrace*, const Span*>> holders_;
    std::vector<std::pair<Ticks, Span>> handles_;
    std::uint64_t flows_ = 0;
    std::uint64_t events_ = 0;
};

} // namespace

namespace detail {

// May be called from several ends of the process, at once or one after another. The exchange from
// 1 to 2 lets one caller write. A caller that finds 0 or 3 returns at once, and one that finds 2
// waits until the file is complete, as its return may let the process end.
void Finish() {
    int expected = 1;
    if (!g_state.compare_exchange_strong(expected, 2)) {
        // Another thread writes it: the process must not end under it.
        while (expected == 2) {
            usleep(1000);
            expected = g_state.load();
        }
        return;
    }
    // The end is fixed before recording is switched off. Threads that still record in between
    // produce times after it, which ReadThread leaves out.
    Ticks end = clock::Stop();
    SetOn(false);

    if (ftruncate(g_file, 0) != 0 || lseek(g_file, 0, SEEK_SET) != 0) {
        std::fprintf(stderr, "%s: trace: cannot write %s: %s\n", ProgramName(), g_path,
                     std::strerror(errno));
    } else {
        Output out(g_file);
        Writer writer(out, end);
        writer.Write();
        if (!out.Flush())
            std::fprintf(stderr, "%s: trace: writing %s failed: %s\n", ProgramName(), g_path,
                         std::strerror(out.Error()));
        else
            std::fprintf(stderr, "%s: trace of %" PRIu64 " events written to %s\n", ProgramName(),
                         writer.Events(), g_path);
    }
    close(g_file);
    g_file = -1;
    // Last of all, after the file is closed: this lets the waiting callers go.
    g_state.store(3);
}

} // namespace detail

namespace {

// ---------------------------------------------------------------------------
// Start-up and the ends of a run.

void FinishAtExit() {
    detail::Finish();
}

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by a
// watcher thread, which writes the trace outside of any signal handler and
// then lets the signal end the process as it would have without us.
sigset_t g_endingSignals;

void* WatchSignals(void*) {
    int signal = 0;
    if (sigwait(&g_endingSignals, &signal) != 0) return nullptr;
    detail::Finish();
    // The default action and the unblocking are both needed before raise, or the signal would stay
    // pending in this thread. The process then ends by the signal itself, and its parent sees that
    // in the exit status.
    std::signal(signal, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    return nullptr;
}

// Runs before the program's own threads exist, so they all inherit the mask.
void CatchEndingSignals() {
    sigemptyset(&g_endingSignals);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        // A signal the program's starter ignores (nohup) stays ignored.
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            sigaddset(&g_endingSignals, signal);
    }
    sigset_t previous;
    // Blocked before the watcher is created, so that it inherits the mask; sigwait needs its
    // signals blocked, or one could take its default action instead.
    if (pthread_sigmask(SIG_BLOCK, &g_endingSignals, &previous) != 0) return;
    pthread_t watcher;
    if (pthread_create(&watcher, nullptr, WatchSignals, nullptr) != 0) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr); // no watcher: leave them as they were
        return;
    }
    pthread_detach(watcher);
}

void Refuse(const char* path, const std::string& why) {
    std::fprintf(stderr, "%s: trace: %s: %s; running without a trace\n", ProgramName(), path,
                 why.c_str());
}

// Opens the trace file, or says in one line why not.
int OpenTraceFile(const char* path) {
    // No O_TRUNC, since the content has to be looked at first, and read access for that look.
    // O_NONBLOCK keeps the open from hanging on a FIFO, which the next check then refuses.
    int file = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
    if (file < 0) {
        Refuse(path, std::string("cannot open it: ") + std::strerror(errno));
        return -1;
    }
    struct stat status;
    if (fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) {
        Refuse(path, "not a regular file");
        close(file);
        return -1;
    }
    if (status.st_size > 0) {
        // Without the terminating zero of the literal. A file shorter than the signature gives a
        // short read and is refused like any other foreign file; an empty one is accepted.
        char start[sizeof kSignature - 1];
        ssize_t got = pread(file, start, sizeof start, 0);
        if (got != static_cast<ssize_t>(sizeof start) || std::memcmp(start, kSignature, sizeof start) != 0) {
            Refuse(path, "the file exists and is not a trace of ours, so it is left as it is "
                         "(remove it or name another file)");
            close(file);
            return -1;
        }
    }
    // It is a complete, valid trace without events, so a viewer can open it and the next run may
    // overwrite it if this one never reaches Finish.
    std::string placeholder = std::string(kSignature) +
                              ",\"state\":\"recording: the program has not ended, or ended "
                              "without writing its trace\"},\"traceEvents\":[]}\n";
    if (ftruncate(file, 0) != 0 ||
        pwrite(file, placeholder.data(), placeholder.size(), 0) != static_cast<ssize_t>(placeholder.size())) {
        Refuse(path, std::string("cannot write it: ") + std::strerror(errno));
        close(file);
        return -1;
    }
    return file;
}

// Runs before main. The limits, the file and the clock must be ready before SetOn(true), for from
// then on any thread may record. Without a path, or when the file is refused, the flags stay false
// and g_state stays 0, so Finish does nothing.
__attribute__((constructor)) void StartRecording() {
    const char* path = std::getenv("THREAD_DEMOS_TRACE");
    if (path == nullptr || *path == '\0') return;
    if (const char* limit = std::getenv("THREAD_DEMOS_TRACE_LIMIT"); limit && *limit) {
        char* rest = nullptr;
        unsigned long value = std::strtoul(limit, &rest, 10);
        // The least is 1024 events, or 8 chunks, which leaves one chunk for each thread's eighth.
        // Trailing characters such as the k in 100k are refused rather than ignored.
        if (*rest != '\0' || value < kChunkRecords * 8 || value > (1ul << 30)) {
            std::fprintf(stderr, "%s: trace: THREAD_DEMOS_TRACE_LIMIT=%s is not a number of events "
                                 "from %u to %lu; using %u\n",
                         ProgramName(), limit, kChunkRecords * 8, 1ul << 30, kDefaultLimit);
        } else {
            g_limit = static_cast<unsigned>(value);
        }
    }
    // Rounded down to whole chunks: a limit of 100000 gives 781 chunks, and 97 of them, or 12416
    // records, for one thread.
    g_chunkBudget = g_limit / kChunkRecords;
    g_threadChunkCap = std::max(1u, g_chunkBudget / 8);

    g_file = OpenTraceFile(path);
    if (g_file < 0) return;
    g_path = strdup(path);
    g_start = clock::Start();
    g_state.store(1);
    SetOn(true);
    // Exit handlers run in reverse order of registration, so this early one runs after those the
    // program registers later, and what they do is still recorded.
    std::atexit(FinishAtExit);
    CatchEndingSignals();
    detail::ThreadStarted(nullptr);
    detail::ThreadRole("main thread");
}

} // namespace

} // namespace trace
