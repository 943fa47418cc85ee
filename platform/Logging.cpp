#include "platform/Logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace logging {

namespace {

// "YYYY-MM-DD hh:mm:ss.mmm <level> [<tid>] <line>\n", written with one write(2) so that
// lines from different threads never interleave.
void DefaultSink(level_t level, const std::string& line) {
    const auto now = std::chrono::system_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    localtime_r(&seconds, &tm);
    char head[96];
    const int headLen = std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d %s [%ld] ",
                                      tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                                      tm.tm_sec, static_cast<int>(ms % 1000), level_name(level),
                                      static_cast<long>(::syscall(SYS_gettid)));
    std::string text;
    text.reserve(static_cast<size_t>(headLen > 0 ? headLen : 0) + line.size() + 1);
    if (headLen > 0) text.append(head, static_cast<size_t>(headLen));
    text.append(line);
    text.push_back('\n');

    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere to report a failing stderr
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

log_section_t cli_log;

const char* level_name(level_t level) {
    switch (level) {
        case level_t::info: return "info";
        case level_t::warn: return "warn";
        case level_t::err: return "error";
    }
    return "info";
}

void log_section_t::write(level_t level, const std::string& line) {
    sink_t sink;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (static_cast<int>(level) < static_cast<int>(_minLevel)) return;
        sink = _sink;
    }
    // The sink runs outside the lock: a host sink may be called from several threads
    // at once and may itself log without deadlocking.
    try {
        if (sink)
            sink(level, line);
        else
            DefaultSink(level, line);
    } catch (...) {
        // Logging never fails the caller.
    }
}

void log_section_t::set_sink(sink_t sink) {
    std::lock_guard<std::mutex> lock(_mutex);
    _sink = std::move(sink);
}

void log_section_t::set_min_level(level_t level) {
    std::lock_guard<std::mutex> lock(_mutex);
    _minLevel = level;
}

}  // namespace logging
