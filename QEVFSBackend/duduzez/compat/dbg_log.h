// The log sink of the storage and device code. Levels: 0 info, 1 debug,
// 2 warning, 3 and above error. Only the formatted text is written (cut at 2047
// characters); the reserved words, file, line and function are accepted for
// the callers' convenience and dropped. Never pass key material or secrets.
#pragma once

enum : int {
    DBG_LOG_INFO = 0,
    DBG_LOG_DEBUG = 1,
    DBG_LOG_WARNING = 2,
    DBG_LOG_ERROR = 3,
};

void dbg_log_write(int reserved0, int reserved1, int level, const char *file, int line,
                   const char *function, const char *format, ...)
    __attribute__((format(printf, 7, 8)));

#define DBG_LOG(level, ...) dbg_log_write(0, 0, (level), __FILE__, __LINE__, __func__, __VA_ARGS__)
