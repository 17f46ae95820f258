/*
 * Parses one minimal input and checks its tree.
 */
#include <gtest/gtest.h>

#include "FrontEnd.hpp"

TEST(Smoke, FrameParses) {
    auto file = wexltest::parse("header { } game \"Demo\" { installer { } run { } }\n");
    ASSERT_TRUE(file);
    // Taken from the game title; the header block is empty.
    EXPECT_EQ(file->header.at("name"), "Demo");
}
