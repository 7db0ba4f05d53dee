// The recorder's clock. Records hold its ticks: the CPU's time-stamp counter
// where it runs at one rate on every core and the kernel keeps its own time
// by it, otherwise nanoseconds of CLOCK_MONOTONIC. The writer turns ticks
// into nanoseconds of CLOCK_MONOTONIC from the start of the recording, at the
// rate of the two clocks measured over the whole run (Start to Stop).
#pragma once

#include "trace.h"

#include <cstdint>
#include <ctime>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define DEMOS_TRACE_COUNTER 1
#else
#define DEMOS_TRACE_COUNTER 0
#endif

#pragma GCC visibility push(hidden)

namespace trace::clock {

extern bool g_counter; // ticks are the time-stamp counter's
// Set once at start-up, before any thread but the first runs.
extern const ControlledRun* g_controlled;

inline Ticks Monotonic() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<Ticks>(now.tv_sec) * 1000000000u + static_cast<Ticks>(now.tv_nsec);
}

inline Ticks Read() {
    if (g_controlled) return g_controlled->nanoseconds();
#if DEMOS_TRACE_COUNTER
    if (g_counter) return __rdtsc();
#endif
    return Monotonic();
}

// Chooses the source (THREAD_DEMOS_TRACE_CLOCK=monotonic keeps the counter
// out) and takes the first point of the calibration; returns its ticks.
Ticks Start();

// The second point, when the trace is written; returns its ticks.
Ticks Stop();

// Nanoseconds from Start() to `at`; never less for a later tick.
std::uint64_t Since(Ticks at);

// Ticks in a span of `nanoseconds`.
Ticks TicksFor(std::uint64_t nanoseconds);

// The clock for the trace's header: what the times are and how they were read.
// Ticks per µs is 0 while reading CLOCK_MONOTONIC itself.
const char* Source();
double TicksPerMicrosecond();

} // namespace trace::clock

#pragma GCC visibility pop
