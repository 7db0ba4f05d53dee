// Plain memory as scheduling points: our own runtime for the hooks that
// GCC's -fsanitize=thread puts before each access of a program's memory. A
// program compiled with that flag and linked against the layer, not against
// the sanitizer's runtime (thread_demos_watch_memory in the kit), calls
// these at every load and store; in a controlled run each access to memory
// another living thread may touch is a point of its own, so that one
// thread's contador++ can fall between another's read and write. That is any
// memory but the thread's own stack, and of its stack the bytes another
// thread has touched.
//
// [X] __tsan_read/write 1, 2, 4, 8, 16, their unaligned and volatile forms,
//     and the ranges GCC gives packed fields and copies of structures
// [X] the __tsan_atomic 8-, 16-, 32- and 64-bit calls, done here (always
//     sequentially consistent, which every order asked for allows), and
//     the fences
// [X] __tsan_func_entry/exit, __tsan_vptr_*, __tsan_init: nothing to do
// [ ] 128-bit atomics: a program that uses them does not link
// [ ] memcpy, memset and the other calls of the C library: their accesses
//     are not points (the library is not compiled with the hooks)
//
// Out of a controlled run every hook is one relaxed load and a branch (on a
// thread the run does not control, a call and a thread-local load more).
// Built with the real sanitizer, the layer leaves the hooks to its runtime.

#include "schedule_run.h"
#include "symbols.h"

#if !defined(__SANITIZE_THREAD__)

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>

namespace schedule {

namespace {

// A thread that touches only its own stack takes a point after this many
// accesses in a row anyway: a loop that waits there for another thread's
// write through a pointer then lets that thread run.
constexpr std::uint64_t kMostQuietAccesses = 1000;

enum class Access { Read, Write, AtomicRead, AtomicWrite, AtomicUpdate };

constexpr std::uint64_t BitOf(std::uint32_t vid) {
    return std::uint64_t{1} << (vid <= 64 ? vid - 1 : 63);
}

// True when a thread other than self, still living, is among `mask`.
bool OthersLive(const Run& run, std::uint64_t mask, const Thread* self) {
    for (const Thread* thread : run.threads) {
        if (thread == self || thread->state == State::Ended) continue;
        if (mask & BitOf(thread->vid)) return true;
    }
    return false;
}

// The variable at an address, by the program's exported symbol it lies in
// (with the offset into it), else by where it is in its module; a heap's or
// a stack's has no name. The same in every run of one build.
const std::string& NameOf(Run& run, const volatile void* at) {
    auto address = reinterpret_cast<std::uintptr_t>(at);
    auto [known, added] = run.memoryNames.try_emplace(address);
    if (!added) return known->second;
    std::string& name = known->second;
    Dl_info info{};
    void* entry = nullptr;
    void* place = reinterpret_cast<void*>(address);
    if (dladdr1(place, &info, &entry, RTLD_DL_SYMENT) != 0) {
        const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
        auto begin = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        if (symbol != nullptr && info.dli_sname != nullptr && address >= begin && address < begin + symbol->st_size) {
            name = symbols::NameAt(info.dli_saddr, true);
            if (name.empty()) name = info.dli_sname;
            if (address != begin) name += "+" + std::to_string(address - begin);
        } else if (info.dli_fname != nullptr) {
            std::string file = info.dli_fname;
            char offset[32];
            std::snprintf(offset, sizeof offset, "+0x%" PRIxPTR,
                          address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            name = "memory at " + file.substr(file.find_last_of('/') + 1) + offset;
        }
    }
    if (name.empty()) name = "unnamed memory";
    return name;
}

StepKind KindOf(Access access) {
    switch (access) {
    case Access::Read: return StepKind::Reads;
    case Access::Write: return StepKind::Writes;
    case Access::AtomicRead: return StepKind::ReadsAtomically;
    case Access::AtomicWrite: return StepKind::WritesAtomically;
    case Access::AtomicUpdate: return StepKind::UpdatesAtomically;
    }
    return StepKind::Reads;
}

// The calling thread's stack. One that an ended thread's stack was before
// starts with no touches: whether the C library gave it the same place
// depends on when that thread really went.
void FindStack(Run& run, Thread* self) {
    pthread_attr_t attributes;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        pthread_attr_getstack(&attributes, &low, &size);
        pthread_attr_destroy(&attributes);
    }
    self->stackLow = reinterpret_cast<std::uintptr_t>(low);
    self->stackHigh = self->stackLow + size;
    if (size == 0) self->stackHigh = self->stackLow = 1; // known: none
    std::erase_if(run.memory, [&](const auto& block) {
        return block.first * 8 >= self->stackLow && block.first * 8 < self->stackHigh;
    });
}

// The access about to be made by a thread of the run, while another thread
// lives (alone, it has nothing to interleave with). Its own stack is its
// own, unless another living thread has touched those bytes: no point (but
// after kMostQuietAccesses). Any other memory is a point; a touch of
// another's stack is noted for it.
[[gnu::noinline]] void Touch(const volatile void* at, std::size_t size, Access access) {
    Thread* self = t_self;
    if (self == nullptr || size == 0) return;
    Run& run = *g_currentRun;
    if (run.finished.load(std::memory_order_relaxed)) return;
    if (self->stackHigh == 0) FindStack(run, self);
    auto begin = reinterpret_cast<std::uintptr_t>(at);
    bool own = begin >= self->stackLow && begin < self->stackHigh;
    const Thread* owner = self;
    bool othersLive = false;
    for (const Thread* thread : run.threads) {
        if (thread == self || thread->state == State::Ended) continue;
        othersLive = true;
        if (!own && begin >= thread->stackLow && begin < thread->stackHigh) owner = thread;
    }
    if (!othersLive) return;
    // Past 63 threads one bit stands for all from the 64th on: to one of
    // them, that bit set is another's touch.
    const std::uint64_t mine = BitOf(self->vid);
    const bool sharesBit = self->vid >= 64;
    std::uint64_t others = 0;
    if ((own && !run.memory.empty()) || owner != self) {
        for (std::size_t done = 0; done < size;) {
            std::uintptr_t address = begin + done;
            if (own && !run.memory.count(address / 8)) {
                done += 8 - address % 8;
                continue;
            }
            MemoryBlock& block = run.memory[address / 8];
            for (std::size_t slot = address % 8; slot < 8 && done < size; ++slot, ++done) {
                std::uint64_t& touched = block.touched[slot];
                others |= sharesBit ? touched : touched & ~mine;
                touched |= mine;
            }
        }
    }
    if (own && (others == 0 || !OthersLive(run, others, self))) {
        if (self->quietStep != run.step) {
            self->quietStep = run.step;
            self->quietAccesses = 0;
        }
        if (++self->quietAccesses < kMostQuietAccesses) return;
    }
    PointBefore(run, KindOf(access), NameOf(run, at));
}

inline void Accessing(const volatile void* at, std::size_t size, Access access) {
    if (On()) Touch(at, size, access);
}

// The atomics, done here once their point is passed: the strongest order
// serves every order asked for.
constexpr int kOrder = __ATOMIC_SEQ_CST;

template <typename T>
T Load(const volatile T* at) {
    Accessing(at, sizeof(T), Access::AtomicRead);
    return __atomic_load_n(at, kOrder);
}

template <typename T>
void Store(volatile T* at, T value) {
    Accessing(at, sizeof(T), Access::AtomicWrite);
    __atomic_store_n(at, value, kOrder);
}

template <typename T>
bool CompareExchange(volatile T* at, T* expected, T desired) {
    Accessing(at, sizeof(T), Access::AtomicUpdate);
    return __atomic_compare_exchange_n(at, expected, desired, false, kOrder, kOrder);
}

template <typename T>
T CompareExchangeValue(volatile T* at, T expected, T desired) {
    Accessing(at, sizeof(T), Access::AtomicUpdate);
    __atomic_compare_exchange_n(at, &expected, desired, false, kOrder, kOrder);
    return expected;
}

// Each read-modify-write, by the builtin that does it.
enum class Update { Exchange, Add, Sub, And, Or, Xor, Nand };

template <Update update, typename T>
T Modify(volatile T* at, T value) {
    Accessing(at, sizeof(T), Access::AtomicUpdate);
    switch (update) {
    case Update::Exchange: return __atomic_exchange_n(at, value, kOrder);
    case Update::Add: return __atomic_fetch_add(at, value, kOrder);
    case Update::Sub: return __atomic_fetch_sub(at, value, kOrder);
    case Update::And: return __atomic_fetch_and(at, value, kOrder);
    case Update::Or: return __atomic_fetch_or(at, value, kOrder);
    case Update::Xor: return __atomic_fetch_xor(at, value, kOrder);
    case Update::Nand: return __atomic_fetch_nand(at, value, kOrder);
    }
    return value;
}

} // namespace

} // namespace schedule

// The hooks, by the names and arguments the compiler calls them with.
#define DEMOS_HOOK extern "C" __attribute__((visibility("default")))

using schedule::Access;
using schedule::Accessing;

DEMOS_HOOK void __tsan_init() {}
DEMOS_HOOK void __tsan_func_entry(void*) {}
DEMOS_HOOK void __tsan_func_exit() {}
// A C++ object's table of virtual functions is set while it is built,
// before another thread can know of it.
DEMOS_HOOK void __tsan_vptr_update(void**, void*) {}
DEMOS_HOOK void __tsan_vptr_read(void**) {}

#define DEMOS_ACCESS_HOOKS(size)                                                                  \
    DEMOS_HOOK void __tsan_read##size(void* at) { Accessing(at, size, Access::Read); }                \
    DEMOS_HOOK void __tsan_write##size(void* at) { Accessing(at, size, Access::Write); }              \
    DEMOS_HOOK void __tsan_volatile_read##size(void* at) { Accessing(at, size, Access::Read); }       \
    DEMOS_HOOK void __tsan_volatile_write##size(void* at) { Accessing(at, size, Access::Write); }
#define DEMOS_UNALIGNED_HOOKS(size)                                                                \
    DEMOS_HOOK void __tsan_unaligned_read##size(void* at) { Accessing(at, size, Access::Read); }      \
    DEMOS_HOOK void __tsan_unaligned_write##size(void* at) { Accessing(at, size, Access::Write); }

DEMOS_ACCESS_HOOKS(1)
DEMOS_ACCESS_HOOKS(2)
DEMOS_ACCESS_HOOKS(4)
DEMOS_ACCESS_HOOKS(8)
DEMOS_ACCESS_HOOKS(16)
DEMOS_UNALIGNED_HOOKS(2)
DEMOS_UNALIGNED_HOOKS(4)
DEMOS_UNALIGNED_HOOKS(8)
DEMOS_UNALIGNED_HOOKS(16)

DEMOS_HOOK void __tsan_read_range(void* at, unsigned long size) {
    Accessing(at, size, Access::Read);
}
DEMOS_HOOK void __tsan_write_range(void* at, unsigned long size) {
    Accessing(at, size, Access::Write);
}

#define DEMOS_ATOMIC_HOOKS(bits, T)                                                                              \
    DEMOS_HOOK T __tsan_atomic##bits##_load(const volatile T* at, int) { return schedule::Load(at); }            \
    DEMOS_HOOK void __tsan_atomic##bits##_store(volatile T* at, T value, int) { schedule::Store(at, value); }    \
    DEMOS_HOOK T __tsan_atomic##bits##_exchange(volatile T* at, T value, int) {                                  \
        return schedule::Modify<schedule::Update::Exchange>(at, value);                                          \
    }                                                                                                            \
    DEMOS_HOOK T __tsan_atomic##bits##_fetch_add(volatile T* at, T value, int) {                                 \
        return schedule::Modify<schedule::Update::Add>(at, value);                                               \
    }                                                                                                            \
    DEMOS_HOOK T __tsan_atomic##bits##_fetch_sub(volatile T* at, T value, int) {                                 \
        return schedule::Modify<schedule::Update::Sub>(at, value);                                               \
    }                                                                                                            \
    DEMOS_HOOK T __tsan_atomic##bits##_fetch_and(volatile T* at, T value, int) {                                 \
        return schedule::Modify<schedule::Update::And>(at, value);                                               \
    }                                                                                                            \
    DEMOS_HOOK T __tsan_atomic##bits##_fetch_or(volatile T* at, T value, int) {                                  \
        return schedule::Modify<schedule::Update::Or>(at, value);                                                \
    }                                                                                                            \
    DEMOS_HOOK T __tsan_atomic##bits##_fetch_xor(volatile T* at, T value, int) {                                 \
        return schedule::Modify<schedule::Update::Xor>(at, value);                                               \
    }                                                                                                            \
    DEMOS_HOOK T __tsan_atomic##bits##_fetch_nand(volatile T* at, T value, int) {                                \
        return schedule::Modify<schedule::Update::Nand>(at, value);                                              \
    }                                                                                                            \
    DEMOS_HOOK int __tsan_atomic##bits##_compare_exchange_strong(volatile T* at, T* expected, T desired, int,    \
                                                                 int) {                                          \
        return schedule::CompareExchange(at, expected, desired);                                                 \
    }                                                                                                            \
    DEMOS_HOOK int __tsan_atomic##bits##_compare_exchange_weak(volatile T* at, T* expected, T desired, int,      \
                                                               int) {                                            \
        return schedule::CompareExchange(at, expected, desired);                                                 \
    }                                                                                                            \
    DEMOS_HOOK T __tsan_atomic##bits##_compare_exchange_val(volatile T* at, T expected, T desired, int, int) {   \
        return schedule::CompareExchangeValue(at, expected, desired);                                            \
    }

DEMOS_ATOMIC_HOOKS(8, std::uint8_t)
DEMOS_ATOMIC_HOOKS(16, std::uint16_t)
DEMOS_ATOMIC_HOOKS(32, std::uint32_t)
DEMOS_ATOMIC_HOOKS(64, std::uint64_t)

DEMOS_HOOK void __tsan_atomic_thread_fence(int) {
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
DEMOS_HOOK void __tsan_atomic_signal_fence(int) {
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

#endif
