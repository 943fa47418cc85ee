#pragma once
// The library's log section. Every call writes one line.
#include <atomic>
#include <functional>
#include <string>

#include "platform/Mutex.h"

namespace logging {

enum class level_t { info = 0, warn = 1, err = 2 };

const char* level_name(level_t level);  // "info", "warn", "error"

// `line` made safe to show as one line, as `ls -b` shows names: control characters as
// \n, \t, \r or three-digit octal escapes (\033), bytes that are no valid UTF-8 as octal
// escapes too, and the backslash itself as \\. Valid UTF-8 text passes unchanged. The
// default sink writes every line through it.
std::string escape_line(const std::string& line);

class log_section_t {
public:
    using sink_t = std::function<void(level_t, const std::string&)>;

    void info(const std::string& line) { write(level_t::info, line); }
    void warn(const std::string& line) { write(level_t::warn, line); }
    void err(const std::string& line) { write(level_t::err, line); }
    void write(level_t level, const std::string& line);
    // False when lines of `level` are dropped: a caller can skip making them.
    bool enabled(level_t level) const {
        return static_cast<int>(level) >= _minLevel.load(std::memory_order_relaxed);
    }

    // Installs the host's sink; an empty function restores the default sink, which
    // writes "<time> <level> [<thread>] <line>" to stderr. Thread-safe.
    void set_sink(sink_t sink);
    // Lines below this level are dropped before they reach any sink (default: info).
    void set_min_level(level_t level);

private:
    synch::CMutex _mutex;
    sink_t _sink GUARDED_BY(_mutex);
    std::atomic<int> _minLevel{static_cast<int>(level_t::info)};
};

extern log_section_t cli_log;

}  // namespace logging
