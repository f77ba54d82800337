// The engine's plain logger: one line on standard output,
// "[pid] DD Mon HH:MM:SS.mmm L text", with L one of ".-*#" for levels 0 to 3.
// Level 3 reports fatal conditions. Also two small leftovers of the engine.
#pragma once

#include <cstdint>

void log_msg(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
void log_msg_raw(int level, const char *text);
// Seconds of the wall clock.
uint64_t get_ustime_sec();
// Raises the trap signal.
void int3();
