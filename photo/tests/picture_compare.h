/*
 * Checks that two pictures agree in format and size, then compares the data of each plane.
 */
#pragma once

// Sample-for-sample comparison of pictures for the decode tests.

#include <gtest/gtest.h>

#include <string>

#include "image_output.h"

inline void ExpectSameSamples(const Velkor::Photo::detail::Picture& a, const Velkor::Photo::detail::Picture& b,
                              const std::string& what)
{
    // A failed ASSERT leaves this helper, not the calling test.
    ASSERT_EQ(a.format, b.format) << what;
    ASSERT_EQ(a.width, b.width) << what;
    ASSERT_EQ(a.height, b.height) << what;
    for (int p = 0; p < a.planeCount; ++p) {
        EXPECT_TRUE(a.planes[p].data == b.planes[p].data) << what << " plane " << p;
    }
}
