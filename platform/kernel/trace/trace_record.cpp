// The recording path of the trace recorder: each thread records into
// buffers of its own, without a lock; the writer reads them after the run.
//
// [X] per-thread buffers of fixed-size records, published with one release
//     store; no lock on the recording path (a chunk of 128 records is
//     allocated once per 128 events)
// [X] bounded: THREAD_DEMOS_TRACE_LIMIT events in all (default 262144), an
//     eighth of them per thread; what does not fit is counted and the trace
//     says where dropping began
// [X] no malloc: buffers come from slabs the recorder maps itself, so a
//     thread's first event does not give it a malloc arena of its own (64 MB
//     of address space each) and tracing does not lower how many threads a
//     program can start
// [X] spans still open at the end (a writer in its pause, a waiter) are
//     mirrored where the writer sees them

#include "trace_recorder.h"

#include "hooks.h"

#include <algorithm>
#include <cstring>
#include <new>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

namespace trace {

std::atomic<bool> g_on{false};
std::atomic<bool> g_onInLayer{false};

Ticks Now() {
    return recorder::Clock();
}

namespace recorder {

void SetOn(bool on) {
    g_onInLayer.store(on, std::memory_order_relaxed);
    hooks::Turn(hooks::kRecorder, on);
    g_on.store(on, std::memory_order_relaxed);
}

std::atomic<ThreadBuffer*> g_threads{nullptr};
std::atomic<unsigned> g_untracedThreads{0};
unsigned g_chunkBudget = kDefaultLimit / kChunkRecords;
unsigned g_threadChunkCap = kDefaultLimit / 8 / kChunkRecords;
unsigned g_limit = kDefaultLimit;
SectionEntry g_sections[kSections];

namespace {

std::atomic<unsigned> g_threadCount{0};
std::atomic<unsigned> g_chunksUsed{0};

// Memory of the recorder's own, cut from slabs mapped with their pages
// present; never given back, as the buffers live to the end. The lock is
// taken once per thread and once per block of chunks.
constexpr std::size_t kSlabBytes = 256 * 1024;
std::atomic_flag g_slabBusy = ATOMIC_FLAG_INIT;
char* g_slabAt = nullptr;
std::size_t g_slabLeft = 0;

void* FromSlab(std::size_t bytes) {
    bytes = (bytes + 63) & ~std::size_t{63};
    if (bytes > kSlabBytes / 4) {
        void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        return memory == MAP_FAILED ? nullptr : memory;
    }
    while (g_slabBusy.test_and_set(std::memory_order_acquire)) sched_yield();
    if (g_slabLeft < bytes) {
        void* slab = mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (slab != MAP_FAILED) {
            g_slabAt = static_cast<char*>(slab);
            g_slabLeft = kSlabBytes;
        }
    }
    void* memory = nullptr;
    if (g_slabLeft >= bytes) {
        memory = g_slabAt;
        g_slabAt += bytes;
        g_slabLeft -= bytes;
    }
    g_slabBusy.clear(std::memory_order_release);
    return memory;
}

__attribute__((tls_model("initial-exec"))) thread_local ThreadBuffer* t_buffer = nullptr;
__attribute__((tls_model("initial-exec"))) thread_local bool t_untraced = false;

ThreadBuffer* Buffer() {
    if (t_buffer != nullptr) return t_buffer;
    if (t_untraced) return nullptr;
    unsigned order = g_threadCount.fetch_add(1, std::memory_order_relaxed);
    void* memory = order < kMaxThreads ? FromSlab(sizeof(ThreadBuffer)) : nullptr;
    auto* buffer = memory ? new (memory) ThreadBuffer() : nullptr;
    if (buffer == nullptr) {
        g_untracedThreads.fetch_add(1, std::memory_order_relaxed);
        t_untraced = true;
        return nullptr;
    }
    std::uint32_t inRun = clock::g_controlled ? clock::g_controlled->threadId() : 0;
    buffer->tid = inRun != 0 ? inRun : static_cast<std::uint32_t>(gettid());
    buffer->order = order;
    ThreadBuffer* head = g_threads.load(std::memory_order_relaxed);
    do buffer->next = head;
    while (!g_threads.compare_exchange_weak(head, buffer, std::memory_order_release,
                                            std::memory_order_relaxed));
    t_buffer = buffer;
    return buffer;
}

void Drop(ThreadBuffer& buffer, DropReason reason) {
    buffer.dropped.store(buffer.dropped.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
    if (buffer.firstDrop.load(std::memory_order_relaxed) == 0) {
        buffer.dropReason.store(reason, std::memory_order_relaxed);
        buffer.firstDrop.store(Clock(), std::memory_order_relaxed);
    }
}

// Chunks come in blocks that grow with what the thread has recorded (1, 1,
// 2, 4 ... 16), mapped with their pages present: a page fault per 128
// events would cost more than the recording itself.
Chunk* NextChunk(ThreadBuffer& buffer) {
    if (buffer.spareCount > 0) {
        --buffer.spareCount;
        return buffer.spare++;
    }
    unsigned block = std::min({std::max(buffer.chunks, 1u), 16u, g_threadChunkCap - buffer.chunks});
    unsigned used = g_chunksUsed.fetch_add(block, std::memory_order_relaxed);
    if (used + block > g_chunkBudget) {
        g_chunksUsed.fetch_sub(block, std::memory_order_relaxed);
        if (block == 1 || g_chunksUsed.fetch_add(1, std::memory_order_relaxed) >= g_chunkBudget) {
            if (block > 1) g_chunksUsed.fetch_sub(1, std::memory_order_relaxed);
            Drop(buffer, DropReason::TraceFull);
            return nullptr;
        }
        block = 1;
    }
    Chunk* chunks = static_cast<Chunk*>(FromSlab(block * sizeof(Chunk)));
    if (chunks != nullptr)
        for (unsigned i = 0; i < block; ++i) new (&chunks[i]) Chunk; // written before they are published
    if (chunks == nullptr) {
        g_chunksUsed.fetch_sub(block, std::memory_order_relaxed);
        Drop(buffer, DropReason::NoMemory);
        return nullptr;
    }
    buffer.spare = chunks + 1;
    buffer.spareCount = block - 1;
    return chunks;
}

// Room for n consecutive records in the calling thread's buffer, or null
// when the event is dropped; Commit(n) publishes them.
Record* ReserveInNewChunk(ThreadBuffer& buffer, unsigned n);

inline Record* Reserve(ThreadBuffer& buffer, unsigned n) {
    if (buffer.current != nullptr && buffer.used + n <= kChunkRecords) [[likely]]
        return &buffer.current->records[buffer.used];
    return ReserveInNewChunk(buffer, n);
}

[[gnu::noinline]] Record* ReserveInNewChunk(ThreadBuffer& buffer, unsigned n) {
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
    buffer.used += n;
    buffer.current->count.store(buffer.used, std::memory_order_release);
}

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

std::uint16_t SectionIndex(const void* section) {
    auto value = reinterpret_cast<std::uintptr_t>(section);
    std::size_t start = (value >> 4) * 0x9E3779B97F4A7C15u >> 56;
    for (std::size_t probe = 0; probe < kSections; ++probe) {
        std::size_t i = (start + probe) % kSections;
        const void* present = g_sections[i].address.load(std::memory_order_acquire);
        if (present == section) return static_cast<std::uint16_t>(i);
        if (present == nullptr) {
            const void* expected = nullptr;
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

} // namespace recorder

namespace detail {

using namespace recorder;
void ThreadCreated(Ticks begin, std::uintptr_t handle, std::uint32_t id) {
    RecordOne(Record{begin, Clock(), kCreated, 0, 0, id, handle});
}

void ThreadStarted(const void* routine) {
    RecordOne(Record{Clock(), 0, kStarted, 0, 0, 0, reinterpret_cast<std::uintptr_t>(routine)});
}

void ThreadRoutine(const void* routine) {
    RecordOne(Record{Clock(), 0, kRoutine, 0, 0, 0, reinterpret_cast<std::uintptr_t>(routine)});
}

void ThreadRole(const char* role) {
    RecordWithText(Record{Clock(), 0, kRole, 0, 0, 0, 0}, role);
}

void ThreadEnded(std::uint32_t exitCode) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    buffer->exitCode.store(exitCode, std::memory_order_relaxed);
    buffer->ended.store(Clock(), std::memory_order_release);
}

void SleepBegan(Ticks begin, std::uint32_t milliseconds) {
    if (ThreadBuffer* buffer = Buffer())
        buffer->blocking.Set(begin, std::uint64_t{kSleep} << 56 | milliseconds);
}

void SleepEnded(Ticks begin, std::uint32_t milliseconds) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    RecordOne(Record{begin, Clock(), kSleep, 0, 0, milliseconds, 0});
    buffer->blocking.Clear();
}

void WaitBegan(Ticks begin, std::uint32_t count) {
    if (ThreadBuffer* buffer = Buffer())
        buffer->blocking.Set(begin, std::uint64_t{kWait} << 56 | count);
}

void WaitEnded(Ticks begin, WaitCall call, std::uint32_t count, const void* const* handles,
               bool waitAll, std::uint32_t milliseconds, std::uint32_t result, WaitedOn on) {
    Ticks end = Clock();
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    // A handle list the call refused is not read.
    std::uint32_t listed = handles != nullptr && count <= 64 ? count : 0;
    unsigned extra = (listed + kHandlesPerRecord - 1) / kHandlesPerRecord;
    Record* slot = Reserve(*buffer, 1 + extra);
    if (slot == nullptr) {
        buffer->blocking.Clear();
        return;
    }
    auto flags = static_cast<std::uint8_t>((waitAll ? 1 : 0) | (call == WaitCall::Single ? 2 : 0) |
                                           static_cast<unsigned>(on) << 2);
    slot[0] = Record{begin, end, kWait, flags, 0, result,
                     listed | std::uint64_t{milliseconds} << 32};
    auto* values = reinterpret_cast<std::uint32_t*>(&slot[1]);
    for (std::uint32_t i = 0; i < listed; ++i)
        values[i] = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handles[i]));
    Commit(*buffer, 1 + extra);
    buffer->blocking.Clear();
}

void ObjectChanged(Change change, const void* object, bool succeeded) {
    Ticks at = Clock();
    RecordOne(Record{at, at, kChange, static_cast<std::uint8_t>(change), 0, succeeded ? 1u : 0u,
                     reinterpret_cast<std::uintptr_t>(object)});
}

void BlockEnded(Ticks begin, Blocked what, const void* object) {
    RecordOne(Record{begin, Clock(), kBlock, static_cast<std::uint8_t>(what), 0, 0,
                     reinterpret_cast<std::uintptr_t>(object)});
}

void SectionWaitBegan(Ticks begin, const void* section) {
    if (ThreadBuffer* buffer = Buffer()) buffer->sectionWait.Set(begin, SectionIndex(section));
}

void SectionWaitEnded(Ticks begin, const void* section) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    buffer->handedAt = Clock();
    RecordOne(Record{begin, buffer->handedAt, kSectionWait, 0, SectionIndex(section), 0, 0});
    buffer->sectionWait.Clear();
}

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

void SectionLeaving(const void* section) {
    Ticks now = Clock();
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr) return;
    for (unsigned i = buffer->heldCount; i-- > 0;) {
        Held held = buffer->held[i];
        if (held.section != section) continue;
        if (Record* slot = Reserve(*buffer, 1)) {
            *slot = Record{held.got, now, kHold, 0, held.index, held.hold, 0};
            Commit(*buffer, 1);
        }
        for (unsigned j = i + 1; j < buffer->heldCount; ++j) buffer->held[j - 1] = buffer->held[j];
        --buffer->heldCount;
        if (i == buffer->heldCount) {
            if (i < kOpenHolds) buffer->holds[i].Clear();
        } else if (i < kOpenHolds) {
            MirrorHolds(*buffer, i);
        }
        buffer->lastLeftSection = held.index;
        buffer->lastLeftHold = held.hold;
        return;
    }
}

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
    RecordWithText(Record{begin, end, kCommand, 0, 0, id, 0}, label);
    if (ThreadBuffer* buffer = Buffer()) buffer->command.Clear();
}

void TextSet(Ticks begin, const char* text) {
    RecordWithText(Record{begin, Clock(), kText, 0, 0, 0, 0}, text);
}

void Decision(std::uint32_t step, const char* line) {
    RecordWithText(Record{Clock(), 0, kDecision, 0, 0, step, 0}, line);
}

void DataAfterStep(std::uint32_t step, const char* object, const std::int32_t* words, std::uint32_t count) {
    ThreadBuffer* buffer = Buffer();
    if (buffer == nullptr || count > kDataWords) return;
    std::size_t length;
    unsigned named = TextRecords(object, &length);
    unsigned valued = static_cast<unsigned>((count * sizeof(std::int32_t) + sizeof(Record) - 1) / sizeof(Record));
    Record* slot = Reserve(*buffer, 1 + named + valued);
    if (slot == nullptr) return;
    slot[0] = Record{Clock(), 0, kData, static_cast<std::uint8_t>(length), 0, step, count};
    if (length > 0) std::memcpy(&slot[1], object, length);
    if (count > 0) std::memcpy(&slot[1 + named], words, count * sizeof(std::int32_t));
    Commit(*buffer, 1 + named + valued);
}

} // namespace detail

} // namespace trace
