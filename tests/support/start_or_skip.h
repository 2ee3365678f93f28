// Starts what a test of the whole program needs (a simulated board, an X
// server) into a variable, or skips the test when this machine cannot hold
// it, or fails the test when it cannot be had.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Calls Kind::start(argument, &why, &skip) into var: a null result with
// skip set skips the test with the reason, any other null fails it.
#define VELLIX_START_OR_SKIP(var, Kind, argument)                                                                      \
    std::string var##_why;                                                                                             \
    bool var##_skip = false;                                                                                           \
    auto var = Kind::start((argument), &var##_why, &var##_skip);                                                       \
    if (!var && var##_skip)                                                                                            \
        GTEST_SKIP() << var##_why;                                                                                     \
    ASSERT_TRUE(var) << var##_why
