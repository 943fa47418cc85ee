#pragma once
// The tool's stderr: log lines, its own messages and the live progress bar, which is
// cleared before any other line and drawn again after it.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "CliOptions.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr::cli {

class CConsole {
public:
    using watcher_t = std::function<void(logging::level_t, const std::string&)>;

    static CConsole& Instance();

    // Routes the library's log section: lines at the chosen level and above go to
    // stderr, or to `logFile` when it is given (throws CCliInputError when it cannot be
    // opened). Quiet keeps errors, normal warnings and errors, verbose everything.
    void InstallLogSink(ELogLevel level, const std::string& logFile);
    // Sees every line of the log section, whatever the level. Called under the console's
    // lock: it must not log.
    void SetWatcher(watcher_t watcher);
    // Number of error lines logged since the sink was installed.
    int ErrorLines() const { return _errorLines; }

    // One line of the tool's own to stderr.
    void Message(const std::string& line);
    // The progress bar: shown only when stderr is a terminal.
    bool BarEnabled() const { return _barEnabled; }
    void ShowBar(const std::string& line);
    void ClearBar();
    int TerminalWidth() const;

private:
    CConsole();
    void Sink(logging::level_t level, const std::string& line);
    void WriteStderr(const std::string& text);

    std::mutex _mutex;
    watcher_t _watcher;
    logging::level_t _minLevel = logging::level_t::warn;
    int _logFd = -1;  // -1: stderr
    std::atomic<int> _errorLines{0};
    bool _barEnabled = false;
    std::string _bar;  // what the terminal line shows now; empty when nothing
};

}  // namespace filerestore::linuxflr::cli
