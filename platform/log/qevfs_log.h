// Process-wide logging: one line per message with subsystem, category and level.
// Lines go to standard error (the journal collects it under a service manager)
// and, once enabled, to syslog as well. Callers never pass secrets: nothing here
// can tell a secret from any other text.
#pragma once

#include <cstdarg>

enum qevfs_log_level : int {
    QEVFS_LOG_DEBUG = 0,
    QEVFS_LOG_INFO = 1,
    QEVFS_LOG_DEFAULT = 2,
    QEVFS_LOG_ERROR = 3,
    QEVFS_LOG_FAULT = 4,
};

// Writes one formatted line if `level` is enabled. Safe from any thread.
void qevfs_log(const char *subsystem, const char *category, qevfs_log_level level,
               const char *format, ...) __attribute__((format(printf, 4, 5)));
void qevfs_logv(const char *subsystem, const char *category, qevfs_log_level level,
                const char *format, va_list args) __attribute__((format(printf, 4, 0)));

// True when a message of `level` would be written. Debug is off unless the
// environment variable QEVFS_LOG_DEBUG is set and not "0".
bool qevfs_log_enabled(qevfs_log_level level);

// Also send every line to syslog (ident = the subsystem of the first line).
void qevfs_log_use_syslog(bool enable);
// Write lines to standard error (on by default). A program whose standard
// error carries only its failure reasons to a caller turns this off.
void qevfs_log_use_stderr(bool enable);

// Test hook: every written line is passed to `sink` (NULL restores the default
// of standard error only). `sink` runs under the log's lock.
using qevfs_log_sink_fn = void (*)(void *ctx, const char *subsystem, const char *category,
                                   qevfs_log_level level, const char *text);
void qevfs_log_set_sink(qevfs_log_sink_fn sink, void *ctx);
