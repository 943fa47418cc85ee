/*
 * Keeps log lines, the tool's own messages, relayed output and the progress bar from running into
 * one another on stderr. Log lines and Error go through Sink, which counts and filters them and
 * sends each to the log file or to WriteStderr. _mutex guards what these paths share: _bar, the
 * text now on the terminal line, and _midLine, set after a partial line was relayed. The two are
 * not in force together, as Relay drops the bar before it marks a partial line and ShowBar resets
 * the mark.
 */
#include "CliConsole.h"

#include <unistd.h>

#include <chrono>
#include <ctime>

#include "platform/Descriptor.h"
#include "platform/Util.h"

namespace filerestore::linuxflr::cli {

namespace {

std::string TimeNow() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same `now` as the seconds, so the two fit together: 7 ms past the second ends
    // the text in ".007".
    const long ms = long(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[48];
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + n, sizeof text - n, ".%03ld", ms);
    return text;
}

// The log file, appended to; never through a link planted at its name.
util::fsdetail::unique_fd OpenLogFile(const std::string& path) {
    try {
        return posix::open_append_no_follow(path);
    } catch (const std::invalid_argument& e) {
        throw CCliInputError("cannot open log file '" + path + "': " + e.what());
    }
}

}  // namespace

CConsole& CConsole::Instance() {
    static CConsole console;
    return console;
}

CConsole::CConsole() : _barEnabled(posix::is_terminal(STDERR_FILENO)) {}

void CConsole::InstallLogSink(ELogLevel level, const std::string& logFile) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _minLevel = level == ELogLevel::Quiet     ? logging::level_t::err
                    : level == ELogLevel::Verbose ? logging::level_t::info
                                                  : logging::level_t::warn;
        if (!logFile.empty()) {
            // When this throws, the sink has not been installed yet.
            _logFd = OpenLogFile(logFile);
            // A log file gets the info lines unless -q asks for errors only.
            if (level == ELogLevel::Normal) _minLevel = logging::level_t::info;
        }
    }
    // Every line reaches the sink, which counts the errors and filters.
    logging::cli_log.set_min_level(logging::level_t::info);
    // _mutex is free again here; Sink takes it itself for each line.
    logging::cli_log.set_sink([this](logging::level_t lvl, const std::string& line) { Sink(lvl, line); });
}

void CConsole::Error(const std::string& line) { Sink(logging::level_t::err, line, true); }

void CConsole::Sink(logging::level_t level, const std::string& line, bool own) {
    std::lock_guard<std::mutex> lock(_mutex);
    // Counted before the filters below, so ErrorLines includes errors that are not shown.
    if (level == logging::level_t::err) ++_errorLines;
    if (level < _minLevel) return;
    if (_logFd) {
        posix::write_all(_logFd.get(), TimeNow() + " " + logging::level_name(level) + " " + logging::escape_line(line) + "\n");
        return;
    }
    // Reached only without a log file. An info threshold means verbose, where the library's errors
    // are shown although the tool reports them too.
    if (level == logging::level_t::err && !own && _errorsReportedByTool && _minLevel != logging::level_t::info) return;
    WriteStderr(std::string("linuxflr: ") + logging::level_name(level) + ": " + logging::escape_line(line) + "\n");
}

// The caller holds _mutex, which is not recursive, so this must not lock it again.
void CConsole::WriteStderr(const std::string& text) {
    // Our lines start on a line of their own, after a partial one relayed.
    const std::string start = _midLine ? "\n" : "";
    _midLine = false;
    if (!_bar.empty()) {
        // One write erases the bar's line, puts the text in its place and draws the bar below; the
        // text has to end with a newline for that.
        posix::write_all(STDERR_FILENO, "\r\033[K" + text + _bar);
    } else {
        posix::write_all(STDERR_FILENO, start + text);
    }
}

void CConsole::Relay(const std::string& text) {
    if (text.empty()) return;
    std::lock_guard<std::mutex> lock(_mutex);
    const bool complete = text.back() == '\n';
    if (_bar.empty()) {
        posix::write_all(STDERR_FILENO, text);
    } else if (complete) {
        posix::write_all(STDERR_FILENO, "\r\033[K" + text + _bar);
    } else {
        // A partial line (a prompt, say) stays as it is: the bar waits below it.
        posix::write_all(STDERR_FILENO, "\r\033[K" + text);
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
    // After a partial line the bar starts on a new line, so that a prompt stays readable;
    // otherwise it overwrites the previous bar.
    posix::write_all(STDERR_FILENO, (_midLine ? "\n" : "\r\033[K") + line);
    _midLine = false;
}

void CConsole::ClearBar(bool always) {
    if (!_barEnabled) return;
    std::lock_guard<std::mutex> lock(_mutex);
    if (_bar.empty() && !always) return;
    _bar.clear();
    posix::write_all(STDERR_FILENO, "\r\033[K");
}

int CConsole::TerminalWidth() const {
    const int columns = posix::terminal_columns(STDERR_FILENO);
    return columns > 0 ? columns : 80;
}

}  // namespace filerestore::linuxflr::cli
