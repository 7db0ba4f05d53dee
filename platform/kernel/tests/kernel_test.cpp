#include "win32.h"
#include <gtest/gtest.h>
TEST(Smoke, Builds) { EXPECT_EQ(GetLastError(), 0u); }
