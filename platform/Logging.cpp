#include "platform/Logging.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace logging {

namespace {

void AppendOctal(std::string& out, unsigned char byte) {
    out.push_back('\\');
    out.push_back(static_cast<char>('0' + ((byte >> 6) & 7)));
    out.push_back(static_cast<char>('0' + ((byte >> 3) & 7)));
    out.push_back(static_cast<char>('0' + (byte & 7)));
}

// Length of the valid UTF-8 sequence of printable text at `p` (at most `left` bytes), 0
// when it is not one: no overlong forms, no surrogates, nothing above U+10FFFF, and no
// C1 control characters (U+0080 to U+009F).
size_t Utf8Length(const unsigned char* p, size_t left) {
    const unsigned char b = p[0];
    size_t n = 0;
    unsigned long cp = 0;
    if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    const unsigned long minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp <= 0x9F) return 0;
    return n;
}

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
    text.append(escape_line(line));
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

std::string escape_line(const std::string& line) {
    std::string out;
    out.reserve(line.size());
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const size_t size = line.size();
    for (size_t i = 0; i < size;) {
        const unsigned char b = p[i];
        if (b >= 0x20 && b < 0x7F) {
            if (b == '\\') out.push_back('\\');
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        if (b == '\n' || b == '\t' || b == '\r') {
            out.push_back('\\');
            out.push_back(b == '\n' ? 'n' : b == '\t' ? 't' : 'r');
            ++i;
            continue;
        }
        const size_t n = b >= 0x80 ? Utf8Length(p + i, size - i) : 0;
        if (n == 0) {
            AppendOctal(out, b);
            ++i;
            continue;
        }
        out.append(line, i, n);
        i += n;
    }
    return out;
}

const char* level_name(level_t level) {
    switch (level) {
        case level_t::info: return "info";
        case level_t::warn: return "warn";
        case level_t::err: return "error";
    }
    return "info";
}

void log_section_t::write(level_t level, const std::string& line) {
    if (!enabled(level)) return;
    sink_t sink;
    {
        synch::CMutexLock lock(_mutex);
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
    synch::CMutexLock lock(_mutex);
    _sink = std::move(sink);
}

void log_section_t::set_min_level(level_t level) { _minLevel.store(static_cast<int>(level)); }

}  // namespace logging
