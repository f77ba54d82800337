/*
 * Formats each message into a fixed 4096-byte buffer under one global mutex and strips trailing
 * newlines. It then hands the text to the optional test sink and, if the level is enabled, to
 * standard error and syslog. The mutex covers installing the sink and every write, so lines from
 * different threads never interleave and a sink is never swapped during a call. Whether debug is
 * on is read from the environment once, on first use.
 */
#include "log/qevfs_log.h"

#include <syslog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_log_mutex;
qevfs_log_sink_fn g_sink = nullptr;
void *g_sink_ctx = nullptr;
std::atomic<bool> g_syslog{false};
std::atomic<bool> g_stderr{true};

bool debug_enabled() {
    // The static is initialised on the first call only, so setting QEVFS_LOG_DEBUG later has no
    // effect. Any non-empty value other than "0" turns debug on.
    static const bool enabled = [] {
        const char *v = std::getenv("QEVFS_LOG_DEBUG");
        return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
    }();
    return enabled;
}

const char *level_name(qevfs_log_level level) {
    switch (level) {
        case QEVFS_LOG_DEBUG:
            return "debug";
        case QEVFS_LOG_INFO:
            return "info";
        case QEVFS_LOG_DEFAULT:
            return "notice";
        case QEVFS_LOG_ERROR:
            return "error";
        case QEVFS_LOG_FAULT:
            return "fault";
    }
    return "?";
}

int syslog_priority(qevfs_log_level level) {
    switch (level) {
        case QEVFS_LOG_DEBUG:
            return LOG_DEBUG;
        case QEVFS_LOG_INFO:
            return LOG_INFO;
        case QEVFS_LOG_DEFAULT:
            return LOG_NOTICE;
        case QEVFS_LOG_ERROR:
            return LOG_ERR;
        case QEVFS_LOG_FAULT:
            return LOG_CRIT;
    }
    return LOG_NOTICE;
}

}  // namespace

bool qevfs_log_enabled(qevfs_log_level level) {
    return level != QEVFS_LOG_DEBUG || debug_enabled();
}

void qevfs_log_use_syslog(bool enable) {
    g_syslog.store(enable);
}

void qevfs_log_use_stderr(bool enable) {
    g_stderr.store(enable);
}

void qevfs_log_set_sink(qevfs_log_sink_fn sink, void *ctx) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_sink = sink;
    g_sink_ctx = ctx;
}

void qevfs_logv(const char *subsystem, const char *category, qevfs_log_level level,
                const char *format, va_list args) {
    std::lock_guard<std::mutex> guard(g_log_mutex);
    // A sink receives every level, disabled debug included, so the early return needs both no sink
    // and a disabled level.
    if (g_sink == nullptr && !qevfs_log_enabled(level)) {
        return;
    }
    char text[4096];
    // Text longer than the buffer is cut at 4095 bytes; strlen then measures the cut text.
    vsnprintf(text, sizeof(text), format, args);
    size_t len = strlen(text);
    while (len > 0 && text[len - 1] == '\n') {
        text[--len] = '\0';
    }
    if (g_sink != nullptr) {
        g_sink(g_sink_ctx, subsystem, category, level, text);
        // With a sink installed, a disabled level stops after the sink, so tests can capture debug
        // lines without printing them.
        if (!qevfs_log_enabled(level)) {
            return;
        }
    }
    if (g_stderr.load()) {
        fprintf(stderr, "%s[%s] %s: %s\n", subsystem, category, level_name(level), text);
    }
    if (g_syslog.load()) {
        static bool opened = false;
        // openlog runs once per process, under the mutex. The subsystem of the first syslog line
        // becomes the ident for every later line.
        if (!opened) {
            openlog(subsystem, LOG_PID, LOG_USER);
            opened = true;
        }
        syslog(syslog_priority(level), "[%s] %s", category, text);
    }
}

void qevfs_log(const char *subsystem, const char *category, qevfs_log_level level,
               const char *format, ...) {
    va_list args;
    va_start(args, format);
    qevfs_logv(subsystem, category, level, format, args);
    va_end(args);
}
