#pragma once

#include <cstdio>
#include <cstdlib>

/// Stops the fuzzer with a report when an invariant does not hold, so that the input is kept
/// as a crash.
#define FUZZ_CHECK(condition)                                                                 \
    do {                                                                                      \
        if (!(condition)) {                                                                   \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__,         \
                         #condition);                                                         \
            std::abort();                                                                     \
        }                                                                                     \
    } while (false)
