#include "CliConsole.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "platform/Util.h"

namespace filerestore::linuxflr::cli {

namespace {

std::string TimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld", ms);
    return text;
}

void WriteAll(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

// The log file, appended to. A symbolic link planted at its name is refused rather than
// followed, and so is anything that is no regular file (a FIFO would block the tool).
int OpenLogFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    if (fd < 0 && errno == ELOOP)
        throw CCliInputError("cannot open log file '" + path + "': it is a symbolic link");
    if (fd < 0) throw CCliInputError("cannot open log file '" + path + "': " + util::str_from_errno(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw CCliInputError("cannot open log file '" + path + "': it is no regular file");
    }
    (void)::fcntl(fd, F_SETFL, O_APPEND);
    return fd;
}

}  // namespace

CConsole& CConsole::Instance() {
    static CConsole console;
    return console;
}

CConsole::CConsole() : _barEnabled(::isatty(STDERR_FILENO) == 1) {}

void CConsole::InstallLogSink(ELogLevel level, const std::string& logFile) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _minLevel = level == ELogLevel::Quiet     ? logging::level_t::err
                    : level == ELogLevel::Verbose ? logging::level_t::info
                                                  : logging::level_t::warn;
        if (!logFile.empty()) {
            const int fd = OpenLogFile(logFile);
            if (_logFd >= 0) ::close(_logFd);
            _logFd = fd;
            // A log file gets the info lines unless -q asks for errors only.
            if (level == ELogLevel::Normal) _minLevel = logging::level_t::info;
        }
    }
    // Every line reaches the sink, which counts the errors and filters.
    logging::cli_log.set_min_level(logging::level_t::info);
    logging::cli_log.set_sink([this](logging::level_t lvl, const std::string& line) { Sink(lvl, line); });
}

void CConsole::Error(const std::string& line) { Sink(logging::level_t::err, line, true); }

void CConsole::Sink(logging::level_t level, const std::string& line, bool own) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (level == logging::level_t::err) ++_errorLines;
    if (level < _minLevel) return;
    if (_logFd >= 0) {
        WriteAll(_logFd, TimeNow() + " " + logging::level_name(level) + " " + logging::escape_line(line) + "\n");
        return;
    }
    if (level == logging::level_t::err && !own && _errorsReportedByTool && _minLevel != logging::level_t::info) return;
    WriteStderr(std::string("linuxflr: ") + logging::level_name(level) + ": " + logging::escape_line(line) + "\n");
}

void CConsole::WriteStderr(const std::string& text) {
    // Our lines start on a line of their own, after a partial one relayed.
    const std::string start = _midLine ? "\n" : "";
    _midLine = false;
    if (!_bar.empty()) {
        WriteAll(STDERR_FILENO, "\r\033[K" + text + _bar);
    } else {
        WriteAll(STDERR_FILENO, start + text);
    }
}

void CConsole::Relay(const std::string& text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(_mutex);
    const bool complete = text.back() == '\n';
    if (_bar.empty()) {
        WriteAll(STDERR_FILENO, text);
    } else if (complete) {
        WriteAll(STDERR_FILENO, "\r\033[K" + text + _bar);
    } else {
        // A partial line (a prompt, say) stays as it is: the bar waits below it.
        WriteAll(STDERR_FILENO, "\r\033[K" + text);
        _bar.clear();
    }
    _midLine = !complete;
}

void CConsole::Message(const std::string& line) {
    std::lock_guard<std::mutex> lock(_mutex);
    WriteStderr(logging::escape_line(line) + "\n");
}

void CConsole::ShowBar(const std::string& line) {
    if (!_barEnabled) return;
    std::lock_guard<std::mutex> lock(_mutex);
    _bar = line;
    WriteAll(STDERR_FILENO, (_midLine ? "\n" : "\r\033[K") + line);
    _midLine = false;
}

void CConsole::ClearBar(bool always) {
    if (!_barEnabled) return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_bar.empty() && !always) return;
    _bar.clear();
    WriteAll(STDERR_FILENO, "\r\033[K");
}

int CConsole::TerminalWidth() const {
    struct winsize ws {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 80;
}

}  // namespace filerestore::linuxflr::cli
