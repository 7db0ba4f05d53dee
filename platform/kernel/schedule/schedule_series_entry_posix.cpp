// The C library's entry points a series in one process stands in front of:
// the start that calls main, exit, and the registration of handlers for the
// exit; and the copy of the program's data. Built without a sanitizer's
// instrumentation: the sanitizer's own start registers its handlers through
// here before it can take any, and the data hold its guard zones between
// the program's objects, which only the sanitizer may read.

#include "schedule_run.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>

#include <dlfcn.h>
#include <elf.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

namespace schedule {

namespace {

std::atomic<bool> g_programHandlers{false};
std::atomic<bool> g_inSchedule{false};
std::atomic<bool> g_signalsTouched{true}; // until the series first looks

// The address range of the program's own image, from its headers as the
// kernel handed them over: its code and data, where a handler registered
// by its code, or its module's handle, lies.
struct Image {
    std::uintptr_t begin = UINTPTR_MAX;
    std::uintptr_t end = 0;
};

Image ProgramImage() {
    auto* headers = reinterpret_cast<const ElfW(Phdr)*>(getauxval(AT_PHDR));
    auto count = static_cast<std::size_t>(getauxval(AT_PHNUM));
    Image image;
    if (headers == nullptr) return image;
    std::uintptr_t base = 0;
    for (std::size_t i = 0; i < count; ++i)
        if (headers[i].p_type == PT_PHDR) base = reinterpret_cast<std::uintptr_t>(headers) - headers[i].p_vaddr;
    for (std::size_t i = 0; i < count; ++i) {
        if (headers[i].p_type != PT_LOAD) continue;
        image.begin = std::min<std::uintptr_t>(image.begin, base + headers[i].p_vaddr);
        image.end = std::max<std::uintptr_t>(image.end, base + headers[i].p_vaddr + headers[i].p_memsz);
    }
    return image;
}

// Looked up on first use, without a guard of the C++ runtime's: the first
// use may come before a sanitizer takes one. Two threads that look up at
// once find the same.
template <class Function>
Function Next(std::atomic<void*>& kept, const char* name) {
    void* found = kept.load(std::memory_order_relaxed);
    if (found == nullptr) {
        found = dlsym(RTLD_NEXT, name);
        kept.store(found, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function>(found);
}

std::atomic<void*> g_cxaAtexit{nullptr};
std::atomic<void*> g_threadAtexit{nullptr};
std::atomic<bool> g_threadObjects{false};
std::atomic<void*> g_sigaction{nullptr};
std::atomic<void*> g_signal{nullptr};
std::atomic<void*> g_sysvSignal{nullptr};
std::atomic<void*> g_bsdSignal{nullptr};
std::atomic<void*> g_sigset{nullptr};
std::atomic<void*> g_exit{nullptr};
std::atomic<void*> g_onExit{nullptr};

void Registered(const void* at) {
    Image program = ProgramImage();
    auto address = reinterpret_cast<std::uintptr_t>(at);
    if (address >= program.begin && address < program.end) g_programHandlers.store(true);
}

} // namespace

bool ProgramRegisteredExitHandlers() {
    return g_programHandlers.load();
}

bool ProgramThreadObjects() {
    return g_threadObjects.load();
}

bool SignalHandlersTouched() {
    return g_signalsTouched.exchange(false);
}

void ScheduleRuns(bool runs) {
    g_inSchedule.store(runs);
}

// Byte by byte through a volatile pointer, so that no call of memcpy (which
// a sanitizer checks) is made of it.
void CopyData(unsigned char* to, const unsigned char* from, std::size_t size) {
    volatile unsigned char* out = to;
    for (std::size_t i = 0; i < size; ++i) out[i] = from[i];
}

std::uint64_t HashData(const unsigned char* data, std::size_t size, std::uint64_t hash) {
    const volatile unsigned char* in = data;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ in[i]) * 0x100000001b3ull; // FNV-1a
    return hash;
}

} // namespace schedule

// The C library hands the program's main to this on its way to it: a
// series in one process calls main once per schedule, and every other run
// goes to main as it would.
extern "C" int __libc_start_main(schedule::MainFunction main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtldFini)(), void* stackEnd) {
    using Start = int (*)(schedule::MainFunction, int, char**, void (*)(), void (*)(), void (*)(), void*);
    auto real = reinterpret_cast<Start>(dlsym(RTLD_NEXT, "__libc_start_main"));
    if (real == nullptr) {
        std::fprintf(stderr, "thread-demos: the C library's start is not found: %s\n", dlerror());
        _exit(127);
    }
    return real(schedule::MainToStart(main), argc, argv, init, fini, rtldFini, stackEnd);
}

// Handlers the program's own code registers for its exit (its static
// objects' destructors among them) run once a process: a series with them
// forks a child for each schedule.
extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* module) noexcept {
    using Register = int (*)(void (*)(void*), void*, void*);
    auto real = schedule::Next<Register>(schedule::g_cxaAtexit, "__cxa_atexit");
    // A sanitizer's interceptor hands atexit's handlers on with no module:
    // while a schedule runs, one of them may be the program's.
    if (module == nullptr && schedule::g_inSchedule.load()) schedule::g_programHandlers.store(true);
    schedule::Registered(module);
    return real(function, argument, module);
}

extern "C" int on_exit(void (*function)(int, void*), void* argument) noexcept {
    using Register = int (*)(void (*)(int, void*), void*);
    auto real = schedule::Next<Register>(schedule::g_onExit, "on_exit");
    schedule::Registered(__builtin_return_address(0));
    return real(function, argument);
}

// The program's own exit from main's thread in a schedule of a series in
// one process ends the schedule only; any other goes on to the C library's.
extern "C" [[noreturn]] void exit(int status) noexcept {
    auto caller = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    schedule::Image program = schedule::ProgramImage();
    if (caller >= program.begin && caller < program.end) schedule::ExitCaught(status);
    using End = void (*)(int);
    schedule::Next<End>(schedule::g_exit, "exit")(status);
    __builtin_unreachable();
}

// A signal's handler set through any of the C library's calls: the series
// compares every handler with its start only after one of them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow" // the call's name is its structure's, as the C library has it
extern "C" int sigaction(int number, const struct sigaction* action, struct sigaction* before) noexcept {
    using Set = int (*)(int, const struct sigaction*, struct sigaction*);
    if (action != nullptr) schedule::g_signalsTouched.store(true);
    return schedule::Next<Set>(schedule::g_sigaction, "sigaction")(number, action, before);
}
#pragma GCC diagnostic pop

namespace {

using Handler = void (*)(int);

Handler SetBy(std::atomic<void*>& kept, const char* name, int number, Handler handler) {
    schedule::g_signalsTouched.store(true);
    return schedule::Next<Handler (*)(int, Handler)>(kept, name)(number, handler);
}

} // namespace

extern "C" Handler signal(int number, Handler handler) noexcept {
    return SetBy(schedule::g_signal, "signal", number, handler);
}

extern "C" Handler __sysv_signal(int number, Handler handler) noexcept {
    return SetBy(schedule::g_sysvSignal, "__sysv_signal", number, handler);
}

extern "C" Handler sysv_signal(int number, Handler handler) noexcept {
    return SetBy(schedule::g_sysvSignal, "__sysv_signal", number, handler);
}

extern "C" Handler bsd_signal(int number, Handler handler) noexcept {
    return SetBy(schedule::g_bsdSignal, "bsd_signal", number, handler);
}

extern "C" Handler sigset(int number, Handler handler) noexcept {
    return SetBy(schedule::g_sigset, "sigset", number, handler);
}

// A thread-local object of the program's with a destructor, registered on
// its thread's first use of it: its destructor would run once, when the
// thread ends, not after each schedule; and a parked thread's for the
// objects of every routine it ran.
extern "C" int __cxa_thread_atexit_impl(void (*function)(void*), void* object, void* module) noexcept {
    using Register = int (*)(void (*)(void*), void*, void*);
    schedule::Image program = schedule::ProgramImage();
    auto at = reinterpret_cast<std::uintptr_t>(module);
    if (at >= program.begin && at < program.end) schedule::g_threadObjects.store(true);
    return schedule::Next<Register>(schedule::g_threadAtexit, "__cxa_thread_atexit_impl")(function, object, module);
}
