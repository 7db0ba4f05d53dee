// On Windows the programs call the system directly. This file holds the few
// calls where the system's own behaviour would break a program:
//
// [X] rand/srand: 0..32767 from one state shared by all threads, or with
//     THREAD_DEMOS_RAND=per-thread one per thread, as the runtime keeps it
// [X] _getch: reads standard input when it is not a console, so a program
//     with redirected input never waits for a keyboard nobody uses
// [X] critical sections: a leave hands the section to the longest waiter; a
//     misuse ends the process with a line that names it, as on Linux
// [X] THREAD_DEMOS_SECTIONS=platform: the system's own critical sections,
//     with the same misuse checks where the system's fields tell them
// [ ] with `platform`, a delete while a thread only waits (none holds it)
//     is not told apart: the system keeps its count of waiters its own way
// [X] InitializeCriticalSectionAndSpinCount (the spin count is ignored) and
//     SleepConditionVariableCS, which must leave and enter our sections
// [ ] InitializeCriticalSectionEx: unused

#include "win32.h"

#include "generator.h"
#include "layer_choices.h"
#include "section_misuse.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The runtime's own _getch, for a real console, and the system's own
// critical sections, for THREAD_DEMOS_SECTIONS=platform.
#undef _getch
#undef InitializeCriticalSection
#undef EnterCriticalSection
#undef TryEnterCriticalSection
#undef LeaveCriticalSection
#undef DeleteCriticalSection
#undef InitializeCriticalSectionAndSpinCount
#undef SleepConditionVariableCS

namespace {

// ---------------------------------------------------------------------------
// The layer's choices (layer_choices.h), read before the program's own code
// runs and never changed after.

kernel::LayerChoices ReadLayerChoices() {
    kernel::LayerChoices choices;
    char why[256];
    if (kernel::ParseLayerChoices(std::getenv(kernel::kSectionsSetting.name), std::getenv(kernel::kRandSetting.name),
                                  &choices, why, sizeof why))
        return choices;
    char program[MAX_PATH] = "";
    DWORD length = GetModuleFileNameA(NULL, program, sizeof program);
    const char* name = program;
    for (DWORD i = 0; i < length; ++i)
        if (program[i] == '\\' || program[i] == '/') name = program + i + 1;
    std::fprintf(stderr, "%s: %s\n", name, why);
    std::fflush(stderr);
    ExitProcess(kernel::kBadChoiceStatus);
}

__attribute__((init_priority(101))) const kernel::LayerChoices g_choices = ReadLayerChoices();

// ---------------------------------------------------------------------------
// The runtime's generator (generator.h): its state, shared by all threads,
// or one per thread, each from seed 1.

std::atomic<unsigned> g_randState{1};
thread_local unsigned t_randState = 1;

// ---------------------------------------------------------------------------
// Critical sections: a ticket lock. Each enter draws the next ticket and
// waits until it is served, so a thread that leaves and enters again queues
// behind every thread that was already waiting.

struct Section {
    SRWLOCK lock;                     // guards the two tickets
    CONDITION_VARIABLE turnChanged;
    unsigned nextTicket;
    unsigned serving;
    std::atomic<DWORD> owner;         // 0 while free, kDeleted once deleted
    LONG recursion;                   // touched by the owner only
};

// No thread has id 0, and none this one: thread ids are multiples of four.
constexpr DWORD kDeleted = 0xFFFFFFFFu;

static_assert(sizeof(Section) <= sizeof(CRITICAL_SECTION), "must fit the system's storage");
static_assert(alignof(Section) <= alignof(CRITICAL_SECTION));

// holder, when known, is the thread that holds the section.
[[noreturn]] void SectionMisuse(const char* call, LPCRITICAL_SECTION section, const char* what,
                                DWORD holder = 0) {
    kernel::EndOnSectionMisuse(call, section, GetCurrentThreadId(), what, holder);
}

// The section of a call, which must not have been deleted.
Section& SectionOf(const char* call, LPCRITICAL_SECTION section) {
    auto& s = *std::launder(reinterpret_cast<Section*>(section));
    if (s.owner.load(std::memory_order_relaxed) == kDeleted)
        SectionMisuse(call, section, WORDS_LATER("the section was deleted"));
    return s;
}

bool OwnedByCaller(const Section& s) {
    return s.owner.load(std::memory_order_relaxed) == GetCurrentThreadId();
}

// The owner enters again: one level more, and nothing else.
bool Reentered(Section& s) {
    if (!OwnedByCaller(s)) return false;
    ++s.recursion;
    return true;
}

void TakeOwnership(Section& s) {
    s.owner.store(GetCurrentThreadId(), std::memory_order_relaxed);
    s.recursion = 1;
}

// ---------------------------------------------------------------------------
// The system's own sections (THREAD_DEMOS_SECTIONS=platform). The system
// keeps its owner's id and the depth of its entries in fields of
// CRITICAL_SECTION that debuggers read too; the misuse checks read them the
// same way. A deleted section is marked there, as a section of ours is.

const HANDLE kDeletedOwner = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(kDeleted));

DWORD SystemOwner(LPCRITICAL_SECTION section) {
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(section->OwningThread));
}

void CheckSystemSectionLive(const char* call, LPCRITICAL_SECTION section) {
    if (section->OwningThread == kDeletedOwner) SectionMisuse(call, section, WORDS_LATER("the section was deleted"));
}

} // namespace

extern "C" {

int __cdecl rand(void) {
    if (g_choices.perThreadRand) return kernel::NextRandom(t_randState);
    return kernel::NextRandom(g_randState);
}

void __cdecl srand(unsigned seed) {
    if (g_choices.perThreadRand) t_randState = seed;
    else g_randState.store(seed, std::memory_order_relaxed);
}

int PlatformGetch(void) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(input, &mode)) return _getch();

    // A pipe, a file, NUL or no input at all: one byte, or EOF at once.
    fflush(stdout);
    unsigned char byte;
    DWORD got = 0;
    if (input == NULL || input == INVALID_HANDLE_VALUE) return EOF;
    return ReadFile(input, &byte, 1, &got, NULL) && got == 1 ? byte : EOF;
}

void WINAPI PlatformInitializeCriticalSection(LPCRITICAL_SECTION section) {
    if (g_choices.platformSections) return InitializeCriticalSection(section);
    Section* s = new (section) Section;
    InitializeSRWLock(&s->lock);
    InitializeConditionVariable(&s->turnChanged);
    s->nextTicket = 0;
    s->serving = 0;
    s->owner.store(0, std::memory_order_relaxed);
    s->recursion = 0;
}

void WINAPI PlatformEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (g_choices.platformSections) {
        CheckSystemSectionLive("EnterCriticalSection", section);
        return EnterCriticalSection(section);
    }
    Section& s = SectionOf("EnterCriticalSection", section);
    if (Reentered(s)) return;
    AcquireSRWLockExclusive(&s.lock);
    unsigned ticket = s.nextTicket++;
    while (s.serving != ticket) SleepConditionVariableSRW(&s.turnChanged, &s.lock, INFINITE, 0);
    ReleaseSRWLockExclusive(&s.lock);
    TakeOwnership(s);
}

BOOL WINAPI PlatformTryEnterCriticalSection(LPCRITICAL_SECTION section) {
    if (g_choices.platformSections) {
        CheckSystemSectionLive("TryEnterCriticalSection", section);
        return TryEnterCriticalSection(section);
    }
    Section& s = SectionOf("TryEnterCriticalSection", section);
    if (Reentered(s)) return TRUE;
    AcquireSRWLockExclusive(&s.lock);
    bool isFree = s.nextTicket == s.serving;
    if (isFree) ++s.nextTicket;
    ReleaseSRWLockExclusive(&s.lock);
    if (!isFree) return FALSE;
    TakeOwnership(s);
    return TRUE;
}

void WINAPI PlatformLeaveCriticalSection(LPCRITICAL_SECTION section) {
    if (g_choices.platformSections) {
        CheckSystemSectionLive("LeaveCriticalSection", section);
        DWORD owner = SystemOwner(section);
        if (owner != GetCurrentThreadId())
            SectionMisuse("LeaveCriticalSection", section, WORDS_LATER("the calling thread does not own the section"),
                          owner);
        return LeaveCriticalSection(section);
    }
    Section& s = SectionOf("LeaveCriticalSection", section);
    if (!OwnedByCaller(s))
        SectionMisuse("LeaveCriticalSection", section, WORDS_LATER("the calling thread does not own the section"),
                      s.owner.load(std::memory_order_relaxed));
    if (--s.recursion > 0) return;
    s.owner.store(0, std::memory_order_relaxed);
    AcquireSRWLockExclusive(&s.lock);
    bool waiters = ++s.serving != s.nextTicket;
    ReleaseSRWLockExclusive(&s.lock);
    // Every waiter checks whether its ticket is now served.
    if (waiters) WakeAllConditionVariable(&s.turnChanged);
}

BOOL WINAPI PlatformInitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    if (g_choices.platformSections) return InitializeCriticalSectionAndSpinCount(section, spinCount);
    PlatformInitializeCriticalSection(section);
    return TRUE;
}

// The section's own slim lock is the lock the sleep releases: a thread that
// wakes the variable after changing what the sleeper waits for must have
// entered the section, which takes that lock, so its wake cannot come
// between the leave and the sleep. A section entered more than once stays
// held by the sleeper, as the system's does.
BOOL WINAPI PlatformSleepConditionVariableCS(PCONDITION_VARIABLE variable, LPCRITICAL_SECTION section,
                                             DWORD milliseconds) {
    if (g_choices.platformSections) {
        CheckSystemSectionLive("SleepConditionVariableCS", section);
        return SleepConditionVariableCS(variable, section, milliseconds);
    }
    Section& s = SectionOf("SleepConditionVariableCS", section);
    if (!OwnedByCaller(s))
        SectionMisuse("SleepConditionVariableCS", section, WORDS_LATER("the calling thread does not own the section"),
                      s.owner.load(std::memory_order_relaxed));
    AcquireSRWLockExclusive(&s.lock);
    bool left = --s.recursion == 0;
    if (left) {
        s.owner.store(0, std::memory_order_relaxed);
        if (++s.serving != s.nextTicket) WakeAllConditionVariable(&s.turnChanged);
    }
    BOOL woke = SleepConditionVariableSRW(variable, &s.lock, milliseconds, 0);
    DWORD error = GetLastError();
    if (left) {
        unsigned ticket = s.nextTicket++;
        while (s.serving != ticket) SleepConditionVariableSRW(&s.turnChanged, &s.lock, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&s.lock);
    if (left) TakeOwnership(s);
    else ++s.recursion;
    if (!woke) SetLastError(error);
    return woke;
}

void WINAPI PlatformDeleteCriticalSection(LPCRITICAL_SECTION section) {
    if (g_choices.platformSections) {
        CheckSystemSectionLive("DeleteCriticalSection", section);
        if (DWORD owner = SystemOwner(section); owner != 0)
            SectionMisuse("DeleteCriticalSection", section, WORDS_LATER("the section is held"), owner);
        DeleteCriticalSection(section);
        section->OwningThread = kDeletedOwner;
        return;
    }
    Section& s = SectionOf("DeleteCriticalSection", section);
    // Held, or wanted by a thread that has drawn its ticket.
    DWORD holder = s.owner.load(std::memory_order_relaxed);
    AcquireSRWLockExclusive(&s.lock);
    bool wanted = s.nextTicket != s.serving;
    ReleaseSRWLockExclusive(&s.lock);
    if (holder != 0 || wanted)
        SectionMisuse("DeleteCriticalSection", section, WORDS_LATER("the section is held"), holder);
    // A slim lock and a condition variable hold no system resources. The
    // section stays in its storage, marked, so that a call on it is told
    // apart from a call on a live one.
    s.owner.store(kDeleted, std::memory_order_relaxed);
}

} // extern "C"

const kernel::LayerChoices& kernel::Choices() {
    return g_choices;
}
