// Dialog units: the base units of a font and their conversion to pixels.

#include <gtest/gtest.h>

#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>

#include "dialogs.h"
#include "dialogs_testing.h"

namespace {

struct BaseCase {
    int widthOfLetters;
    int height;
    dialogs::BaseUnits expected;
};

TEST(DialogUnits, BaseXIsTheLettersWidthOver52RoundedAndBaseYTheHeight) {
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

dialogs::BaseUnits Measured(int pointSize, const char* face) {
    return dialogs::MeasureBaseUnits(dialogs::FontTemplate{pointSize, face, 0, false, 1});
}

TEST(DialogUnits, MsSansSerifFallsBackToTheDesktopsSansSerifAtItsPointSize) {
    QFont desktop = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    ASSERT_FALSE(QFontDatabase::hasFamily("MS Sans Serif")) << "this desktop has the real face";
    desktop.setPointSize(8);
    QFontMetrics metrics(desktop);
    int width = 0;
    for (char letter = 'A'; letter <= 'Z'; ++letter) width += metrics.horizontalAdvance(QChar(letter));
    for (char letter = 'a'; letter <= 'z'; ++letter) width += metrics.horizontalAdvance(QChar(letter));

    dialogs::BaseUnits base = Measured(8, "MS Sans Serif");
    EXPECT_EQ(base.x, (width + 26) / 52);
    EXPECT_EQ(base.y, metrics.height());

    dialogs::BaseUnits larger = Measured(16, "MS Sans Serif");
    EXPECT_GT(larger.x, base.x);
    EXPECT_GT(larger.y, base.y);
}

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    dialogs::test::StartOffscreenToolkit(argc, argv);
    dialogs::test::EndProcess(RUN_ALL_TESTS());
}
