/*
 * Checks AvRescale, which computes a * b / c rounded to nearest, against worked results and
 * against its NO_TIME answer to operands it refuses.
 */
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "Core/Rescale.h"

namespace {

TEST(RescaleTest, MultipliesAndDividesWithRounding)
{
    struct Case {
        int64_t a, b, c, expected;
    };
    // INT64_MAX / 2 times 4 is 18446744073709551612, which passes int64, yet a third of it fits
    // again.
    const std::vector<Case> cases = {
        {1000000, 1, 25, 40000},                         // one frame at 25 fps in microseconds
        {3003, 1000000, 90000, 33367},                   // 90 kHz ticks: 33366.67 rounds up
        {1, 1, 3, 0},                                    // 0.33 rounds down
        {3, 1, 2, 2},                                    // ties away from zero
        {-3, 1, 2, -2},
        {INT64_MAX, 1000, 1000, INT64_MAX},              // the product passes 64 bits
        {INT64_MAX / 2, 4, 3, 6148914691236517204LL},
        {0, 5, 7, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Velkor::AvRescale(c.a, c.b, c.c), c.expected) << c.a << " * " << c.b << " / " << c.c;
    }
}

TEST(RescaleTest, InvalidOperandsGiveNoTime)
{
    // Refusal is a return value, not an exception; a negative first operand remains valid, as -3
    // above shows.
    EXPECT_EQ(Velkor::AvRescale(1000000, 1, 0), Velkor::NO_TIME);
    EXPECT_EQ(Velkor::AvRescale(1000000, 1, -25), Velkor::NO_TIME);
    EXPECT_EQ(Velkor::AvRescale(1000000, -1, 25), Velkor::NO_TIME);
    EXPECT_EQ(Velkor::NO_TIME, INT64_MIN);
}

} // namespace
