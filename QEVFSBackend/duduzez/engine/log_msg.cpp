/*
 * Writes timestamped log lines to standard output: log_msg formats into a fixed buffer and hands
 * the text to log_msg_raw, which adds the process id, local time with milliseconds and a level
 * mark.
 */
#include "duduzez/engine/log_msg.h"

#include <sys/time.h>
#include <unistd.h>

#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>

void log_msg_raw(int level, const char *text) {
    static constexpr char kLevels[] = ".-*#";
    // Levels outside 0 to 3 are clamped, so -1 prints '.' and 7 prints '#'.
    const char mark = kLevels[level < 0 ? 0 : (level > 3 ? 3 : level)];
    timeval now{};
    gettimeofday(&now, nullptr);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char stamp[64];
    const size_t n = std::strftime(stamp, sizeof stamp, "%d %b %H:%M:%S.", &local);
    std::snprintf(stamp + n, sizeof stamp - n, "%03d", static_cast<int>(now.tv_usec / 1000));
    std::fprintf(stdout, "[%d] %s %c %s\n", static_cast<int>(getpid()), stamp, mark, text);
    std::fflush(stdout);
}

void log_msg(int level, const char *format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    // Text longer than 1023 bytes is cut off; vsnprintf still terminates it.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_msg_raw(level, text);
}

void engine_null_allocation(const char *file, int line) {
    log_msg(3, "%s:%d NULL allocation", file, line);
    std::abort();
}

uint64_t get_ustime_sec() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<uint64_t>(now.tv_sec);
}

void int3() {
    std::raise(SIGTRAP);
}
