#include "whole_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The edges of the conversion's range and of a double's fraction bits, each
// judged as trunc(x) == x judges it.
TEST(WholeNumber, IsWhatTruncSays) {
    const double cases[] = {0.0, 0.5, 1.0, 1.5, 4503599627370495.5 /* 2^52 - 0.5 */, 0x1p52, 0x1p52 + 1,
                            0x1p53 + 2, 9.2233720368547758e18 /* 2^63 */, 1e300,
                            std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN()};
    for (double magnitude : cases) EXPECT_EQ(isWholeMagnitude(magnitude), std::trunc(magnitude) == magnitude) << magnitude;
}
