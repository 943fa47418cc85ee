#pragma once
// The tool's stderr: log lines, its own messages and the live progress bar, which is
// cleared before any other line and drawn again after it.
#include <atomic>
#include <mutex>
#include <string>

#include "CliOptions.h"
#include "platform/FsCommon.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr::cli {

class CConsole {
public:
    static CConsole& Instance();

    // Routes the library's log section: lines at the chosen level and above go to
    // stderr, or to `logFile` when it is given (throws CCliInputError when it cannot be
    // opened). Quiet keeps errors, normal warnings and errors, verbose everything.
    void InstallLogSink(ELogLevel level, const std::string& logFile);
    // Number of error lines logged since the sink was installed.
    int ErrorLines() const { return _errorLines; }
    // Error lines of the log are failures that the tool reports itself, with their root
    // cause, once: on stderr they then show only with -v (the log file has them all).
    void ErrorsReportedByTool() { _errorsReportedByTool = true; }

    // An error of the tool's own, logged as the library's lines are but never hidden.
    void Error(const std::string& line);
    // One line of the tool's own to stderr. Lines, like those of the log, are escaped
    // (logging::escape_line), so that one message is one line.
    void Message(const std::string& line);
    // The progress bar: shown only when stderr is a terminal.
    bool BarEnabled() const { return _barEnabled; }
    void ShowBar(const std::string& line);
    // Output of a remote command for our stderr, as it came (not escaped), the bar
    // cleared before it and drawn again after a complete line.
    void Relay(const std::string& text);
    // Clears the bar's line; `always` clears the terminal line even with no bar on it
    // (after Ctrl-C, which the terminal echoes as "^C").
    void ClearBar(bool always = false);
    int TerminalWidth() const;

private:
    CConsole();
    void Sink(logging::level_t level, const std::string& line, bool own = false);
    void WriteStderr(const std::string& text);

    std::mutex _mutex;
    logging::level_t _minLevel = logging::level_t::warn;
    std::atomic<bool> _errorsReportedByTool{false};
    util::fsdetail::unique_fd _logFd;  // none: stderr
    std::atomic<int> _errorLines{0};
    bool _barEnabled = false;
    std::string _bar;  // what the terminal line shows now; empty when nothing
    bool _midLine = false;  // relayed output left the cursor after a partial line
};

}  // namespace filerestore::linuxflr::cli
