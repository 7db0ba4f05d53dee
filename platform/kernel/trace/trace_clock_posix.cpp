#include "trace_clock.h"

#include "settings.h"
#include "trace_recorder.h"
#include "words.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#if DEMOS_TRACE_COUNTER
#include <cpuid.h>
#endif

namespace trace::clock {

bool g_counter = false;
const ControlledRun* g_controlled = nullptr;

namespace {

struct Point {
    Ticks ticks;
    std::uint64_t ns; // CLOCK_MONOTONIC
};

__extension__ typedef unsigned __int128 Wide; // a tick count times a span in ns

Point g_start{0, 0};
Point g_stop{0, 0};

#if DEMOS_TRACE_COUNTER
// The counter ticks at one rate whatever the core's frequency and sleep state
// (CPUID's invariant-TSC bit), and the kernel found it in step on every core
// and keeps CLOCK_MONOTONIC by it (its clock source is "tsc"). A hypervisor
// that cannot offer that leaves the kernel on another source.
bool CounterTrusted() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_max(0x80000000u, nullptr) < 0x80000007u) return false;
    __cpuid(0x80000007u, a, b, c, d);
    if ((d & (1u << 8)) == 0) return false;
    FILE* file = std::fopen("/sys/devices/system/clocksource/clocksource0/current_clocksource", "re");
    if (file == nullptr) return false;
    char source[32] = "";
    bool tsc = std::fgets(source, sizeof source, file) != nullptr && std::strcmp(source, "tsc\n") == 0;
    std::fclose(file);
    return tsc;
}
#endif

// Both clocks at one moment: the counter read between two reads of the
// monotonic clock, the closest pair of a few, taken as at their middle.
Point Now() {
    if (!g_counter) {
        Ticks now = Read();
        return {now, now};
    }
    Point best{0, 0};
    std::uint64_t narrowest = ~std::uint64_t{0};
    for (int i = 0; i < 5; ++i) {
        std::uint64_t before = Monotonic();
        Ticks ticks = Read();
        std::uint64_t after = Monotonic();
        if (after - before < narrowest) {
            narrowest = after - before;
            best = {ticks, before + (after - before) / 2};
        }
    }
    return best;
}

} // namespace

Ticks Start() {
    const settings::Setting& setting = settings::Named("THREAD_DEMOS_TRACE_CLOCK");
    const char* asked = settings::Value(setting);
    bool monotonic = asked != nullptr && std::strcmp(asked, "monotonic") == 0;
    if (asked != nullptr && !monotonic)
        std::fprintf(stderr, words::Tr("%s: trace: %s=%s is not monotonic; using the default clock\n"),
                     recorder::ProgramName(), setting.name, asked);
#if DEMOS_TRACE_COUNTER
    // A controlled run reads its own virtual clock, in nanoseconds.
    g_counter = !monotonic && !g_controlled && CounterTrusted();
#else
    (void)monotonic;
#endif
    g_start = Now();
    g_stop = g_start;
    return g_start.ticks;
}

Ticks Stop() {
    g_stop = Now();
    return g_stop.ticks;
}

std::uint64_t Since(Ticks at) {
    if (at <= g_start.ticks) return 0;
    Ticks ticks = at - g_start.ticks;
    if (!g_counter) return ticks;
    if (g_stop.ticks <= g_start.ticks || g_stop.ns <= g_start.ns) return 0;
    Wide scaled = static_cast<Wide>(ticks) * (g_stop.ns - g_start.ns);
    return static_cast<std::uint64_t>(scaled / (g_stop.ticks - g_start.ticks));
}

Ticks TicksFor(std::uint64_t nanoseconds) {
    if (!g_counter || g_stop.ns <= g_start.ns) return nanoseconds;
    Wide scaled = static_cast<Wide>(nanoseconds) * (g_stop.ticks - g_start.ticks);
    return static_cast<Ticks>(scaled / (g_stop.ns - g_start.ns));
}

const char* Source() {
    if (g_controlled) return "the controlled run's virtual clock";
    return g_counter ? "the CPU's time-stamp counter, calibrated against CLOCK_MONOTONIC over the run"
                     : "CLOCK_MONOTONIC";
}

double TicksPerMicrosecond() {
    if (!g_counter || g_stop.ns <= g_start.ns) return 0;
    return static_cast<double>(g_stop.ticks - g_start.ticks) * 1000.0 /
           static_cast<double>(g_stop.ns - g_start.ns);
}

} // namespace trace::clock

namespace trace::detail {

void UseControlledRun(const ControlledRun* run) {
    clock::g_controlled = run;
}

} // namespace trace::detail
