// The tests' calendar clock: it must give exactly the pause a test asks for,
// through the layer's own generator, and stand still until released.

#include "fixed_clock.h"
#include "win32.h"

#include <gtest/gtest.h>

namespace {

TEST(FixedClock, GivesTheRequestedPauseThroughTheLayersGenerator) {
    for (int pause : {0, 1, 20, 50, 164, 327}) {
        time_t at = kernel_test::CalendarTimeForPause(pause);
        kernel_test::FixCalendarTime(at);
        time_t stored = 0;
        EXPECT_EQ(time(&stored), at) << "pause " << pause;
        EXPECT_EQ(stored, at) << "pause " << pause;
        // What a writer does before each of its pauses.
        srand((unsigned)time(NULL));
        EXPECT_EQ(rand() / 100, pause);
    }
    kernel_test::UseRealCalendarTime();
}

TEST(FixedClock, ReadsTheSystemsClockOnceReleased) {
    kernel_test::FixCalendarTime(1000);
    kernel_test::UseRealCalendarTime();
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    EXPECT_NEAR(static_cast<double>(time(NULL)), static_cast<double>(real.tv_sec), 2.0);
}

} // namespace
