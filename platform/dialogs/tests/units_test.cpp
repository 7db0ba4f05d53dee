// Dialog units: the base units of a font and their conversion to pixels.

#include <gtest/gtest.h>

#include "dialogs.h"
#include "dialogs_testing.h"

namespace {

struct BaseCase {
    // Sum of the widths of all 52 letters, not an average: 312 gives a base x of exactly 6.
    int widthOfLetters;
    int height;
    dialogs::BaseUnits expected;
};

TEST(DialogUnits, BaseXIsTheLettersWidthOver52RoundedAndBaseYTheHeight) {
    // The pair 337 and 338 pins the rounding: 337/52 is 6.48 and gives 6, 338/52 is 6.5 and gives
    // 7. The zero row requires zero metrics to pass through without a minimum being imposed.
    const BaseCase cases[] = {
        {353, 13, {7, 13}}, // 6.79
        {337, 13, {6, 13}}, // 6.48
        {338, 13, {7, 13}}, // 6.5 rounds up
        {312, 16, {6, 16}}, // exact
        {0, 0, {0, 0}},
    };
    for (const BaseCase& c : cases) {
        dialogs::BaseUnits base = dialogs::BaseUnitsFromFontMetrics(c.widthOfLetters, c.height);
        EXPECT_EQ(base.x, c.expected.x) << "width " << c.widthOfLetters;
        EXPECT_EQ(base.y, c.expected.y) << "width " << c.widthOfLetters;
    }
}

struct PixelCase {
    int units;
    dialogs::BaseUnits base;
    int x;
    int y;
};

TEST(DialogUnits, UnitsBecomePixelsRoundedToTheNearestHalvesAwayFromZero) {
    // Horizontal units are quarters of base.x, vertical ones eighths of base.y. The negative rows
    // tell rounding away from zero from rounding up: -262.5 must become -263, not -262. In the
    // last row 32767*100000 is 3276700000, beyond a 32-bit int, although both quotients fit.
    const PixelCase cases[] = {
        {244, {7, 13}, 427, 397},   // 244*7/4 = 427, 244*13/8 = 396.5
        {150, {7, 13}, 263, 244},   // 262.5, 243.75
        {3, {7, 13}, 5, 5},         // 5.25, 4.875
        {4, {6, 13}, 6, 7},         // 6, 6.5
        {12, {7, 13}, 21, 20},      // 21, 19.5
        {35, {7, 13}, 61, 57},      // 61.25, 56.875
        {1, {1, 3}, 0, 0},          // 0.25, 0.375
        {0, {7, 13}, 0, 0},
        {-150, {7, 13}, -263, -244}, // -262.5, -243.75
        {-3, {7, 13}, -5, -5},       // -5.25, -4.875
        {32767, {100000, 100000}, 819175000, 409587500}, // no overflow on the way
    };
    for (const PixelCase& c : cases) {
        EXPECT_EQ(dialogs::DialogUnitsToPixelsX(c.units, c.base), c.x) << c.units << " units";
        EXPECT_EQ(dialogs::DialogUnitsToPixelsY(c.units, c.base), c.y) << c.units << " units";
    }
}

struct FontCase {
    // Printed on failure, since several rows share a face and differ only in size or weight.
    const char* name;
    dialogs::FontTemplate font;
    dialogs::BaseUnits expected;
};

// The tests have one face, DejaVu Sans (testing/fonts.conf); a face the
// machine lacks, as "MS Sans Serif", falls back to it at its point size.
TEST(DialogUnits, AFontMeasuresToTheBaseUnitsOfTheTestsFace) {
    // Bold widens base x from 7 to 8 but leaves the height at 13.
    const FontCase cases[] = {
        {"the programs' MS Sans Serif 8", {8, "MS Sans Serif", 0, false, 1}, {7, 13}},
        {"DejaVu Sans 8", {8, "DejaVu Sans", 0, false, 1}, {7, 13}},
        {"no point size, as 8", {0, "MS Sans Serif", 0, false, 1}, {7, 13}},
        {"9 points", {9, "MS Sans Serif", 0, false, 1}, {7, 14}},
        {"10 points", {10, "MS Sans Serif", 0, false, 1}, {8, 15}},
        {"16 points", {16, "MS Sans Serif", 0, false, 1}, {13, 25}},
        {"bold 8", {8, "MS Sans Serif", 700, false, 1}, {8, 13}},
    };
    for (const FontCase& c : cases) {
        dialogs::BaseUnits base = dialogs::MeasureBaseUnits(c.font);
        EXPECT_EQ(base.x, c.expected.x) << c.name;
        EXPECT_EQ(base.y, c.expected.y) << c.name;
    }
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed its own flags from argv, and the toolkit is up before the
    // font test measures.
    dialogs::test::StartOffscreenToolkit(argc, argv);
    // The argument is evaluated first, so all tests finish before EndProcess receives their
    // result: 0 when all passed, 1 otherwise.
    dialogs::test::EndProcess(RUN_ALL_TESTS());
}
