// Tests that need a private network namespace skip where none can be made,
// but not under CI=true: CI runs as root, and a skip there would hide them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

inline bool netnsTestsMustRun()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

#define SKIP_WITHOUT_NETNS(reason)                                                                                     \
    do {                                                                                                               \
        if (netnsTestsMustRun())                                                                                       \
            FAIL() << "must run under CI=true but cannot: " << (reason);                                               \
        GTEST_SKIP() << (reason);                                                                                      \
    } while (0)
