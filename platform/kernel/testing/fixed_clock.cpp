#include "fixed_clock.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>

namespace {

constexpr time_t kRealClock = -1;
std::atomic<time_t> g_fixedTime{kRealClock};

} // namespace

extern "C" time_t time(time_t* out) noexcept {
    time_t now = g_fixedTime.load(std::memory_order_relaxed);
    if (now == kRealClock) {
        timespec real{};
        clock_gettime(CLOCK_REALTIME, &real); // not time(): that is this function
        now = real.tv_sec;
    }
    if (out != nullptr) *out = now;
    return now;
}

namespace kernel_test {

void FixCalendarTime(time_t seconds) {
    g_fixedTime.store(seconds, std::memory_order_relaxed);
}

void UseRealCalendarTime() {
    g_fixedTime.store(kRealClock, std::memory_order_relaxed);
}

time_t CalendarTimeForPause(int milliseconds) {
    // The first draw climbs by about 3 per second and covers 0..32767 within
    // every 2^16 seconds, so a search from a plausible date finds any pause.
    constexpr time_t kFrom = 1767225600; // 2026-01-01
    for (time_t t = kFrom; t < kFrom + (time_t{1} << 17); ++t) {
        srand(static_cast<unsigned>(t));
        if (rand() / 100 == milliseconds) return t;
    }
    fprintf(stderr, "CalendarTimeForPause: no time gives a pause of %d ms\n", milliseconds);
    abort();
}

} // namespace kernel_test

namespace {

// Preloaded into a program that is run whole (LD_PRELOAD), the library takes
// the pause from the environment: FIXED_CLOCK_PAUSE_MS=<0..327>.
struct PauseFromEnvironment {
    PauseFromEnvironment() {
        const char* pause = getenv("FIXED_CLOCK_PAUSE_MS");
        if (pause != nullptr && *pause != '\0')
            kernel_test::FixCalendarTime(kernel_test::CalendarTimeForPause(atoi(pause)));
    }
} g_pauseFromEnvironment;

} // namespace
