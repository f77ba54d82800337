// Broken internal invariants end the process with a message naming the
// condition. They guard states that no input can produce; outside input is
// checked with ordinary error results instead.
#pragma once

[[noreturn]] void qevfs_assert_fail(const char *condition, const char *file, int line,
                                    const char *function);

#define QEVFS_ASSERT(cond)                                          \
    do {                                                            \
        if (!(cond)) [[unlikely]] {                                 \
            qevfs_assert_fail(#cond, __FILE__, __LINE__, __func__); \
        }                                                           \
    } while (0)
