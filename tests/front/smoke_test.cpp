#include <gtest/gtest.h>

#include "support.hpp"

TEST(Smoke, FrameParses) {
    auto file = wexltest::parse("header { } game \"Demo\" { installer { } run { } }\n");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->header.at("name"), "Demo");
}
