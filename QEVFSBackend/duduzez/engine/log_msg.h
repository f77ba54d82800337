// The engine's plain logger: one line on standard output,
// "[pid] DD Mon HH:MM:SS.mmm L text", with L one of ".-*#" for levels 0 to 3.
// Level 3 reports fatal conditions. Also two small leftovers of the engine.
#pragma once

#include <cstdint>

void log_msg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_msg_raw(int level, const char *text);
// The engine's one reaction to memory that cannot be had: logs the source
// position followed by "NULL allocation" at level 3 and stops the process.
[[noreturn]] void engine_null_allocation(const char *file, int line);
// p itself; stops the process with engine_null_allocation when p is NULL.
#define ENGINE_CHECK_ALLOC(p) engine_check_alloc((p), __FILE__, __LINE__)
template <typename T>
inline T *engine_check_alloc(T *p, const char *file, int line) {
    if (p == nullptr) {
        engine_null_allocation(file, line);
    }
    return p;
}
// Seconds of the wall clock.
uint64_t get_ustime_sec();
// Raises the trap signal.
void int3();
