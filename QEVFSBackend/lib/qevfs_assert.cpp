/*
 * Reports a failed QEVFS_ASSERT through the service log at fault level, then aborts the process.
 */
#include "lib/qevfs_assert.h"

#include <cstdlib>

#include "log/qevfs_log.h"

void qevfs_assert_fail(const char *condition, const char *file, int line, const char *function) {
    qevfs_log("local.qevfs.backend", "duduzez", QEVFS_LOG_FAULT, "assertion failed: %s (%s:%d, %s)",
              condition, file, line, function);
    abort();
}
