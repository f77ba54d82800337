/*
 * Maps the storage code's log levels onto the service log and forwards only the formatted text
 * under the backend subsystem.
 */
#include "duduzez/compat/dbg_log.h"

#include <cstdarg>
#include <cstdio>

#include "log/qevfs_log.h"

void dbg_log_write(int reserved0, int reserved1, int level, const char *file, int line,
                   const char *function, const char *format, ...) {
    (void)reserved0;
    (void)reserved1;
    (void)file;
    (void)line;
    (void)function;
    qevfs_log_level type;
    // Negative levels count as debug, warning maps to the default level, and every level from 3 up
    // maps to error.
    if (level < 0 || level == DBG_LOG_DEBUG) {
        type = QEVFS_LOG_DEBUG;
    } else if (level == DBG_LOG_INFO) {
        type = QEVFS_LOG_INFO;
    } else if (level == DBG_LOG_WARNING) {
        type = QEVFS_LOG_DEFAULT;
    } else {
        type = QEVFS_LOG_ERROR;
    }
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    // The text goes in as a %s argument, so percent signs in the message are not read as format
    // again.
    qevfs_log("local.qevfs.backend", "duduzez", type, "%s", text);
}
