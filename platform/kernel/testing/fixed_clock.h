// For tests only: the calendar clock that the programs' time() reads, set to
// a value of the test's choosing. A writer's pause is drawn from that clock
// (srand(time(NULL)); rand() / 100), so a test that fixes it knows the pause
// and takes the same time at every hour. Linked into a test, this library's
// time() takes the place of the C library's in that process only; what the
// programs ship is unchanged. Preloaded into a whole program instead
// (LD_PRELOAD of fixed_clock_preload), it fixes the pause named by the
// environment variable FIXED_CLOCK_PAUSE_MS.
#pragma once

#include <time.h>

namespace kernel_test {

// time() returns `seconds` from now on, in every thread of this process.
void FixCalendarTime(time_t seconds);

// time() reads the system's clock again.
void UseRealCalendarTime();

// A calendar time at which the first draw after srand(time(NULL)) gives a
// pause of `milliseconds` (0 to 327, as rand() / 100 gives them). Draws
// through the layer's own generator, so call it before any writer runs.
time_t CalendarTimeForPause(int milliseconds);

} // namespace kernel_test
