#pragma once
// Command line of the `linuxflr` tool: `restore` and `agent`.
#include <stdexcept>
#include <string>
#include <vector>

namespace filerestore::linuxflr::cli {

// Bad input from the user: reported as one line, exit status 2.
class CCliInputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

enum class ELogLevel { Quiet, Normal, Verbose };

struct SRestoreOptions {
    std::vector<std::string> sources;  // SOURCE... (empty with --backup-root)
    std::string dest;                  // DEST (empty with --backup-root)
    std::string backupRoot;            // --backup-root DIR
    std::vector<std::string> paths;    // PATH... with --backup-root
    bool overwrite = false;
    std::string pointTime;             // YYYYMMDDhhmmss, validated
    std::string filter;
    bool compress = true;
    bool checksum = true;
    std::string remote;                // --remote COMMAND
    std::string connect;               // --connect unix:PATH, the socket path only
    bool json = false;
    ELogLevel logLevel = ELogLevel::Normal;
    std::string logFile;
    double stallSeconds = 30;          // no progress for this long: give up
    bool plainProtocol = false;        // --protocol plain: never offer the extension
    bool keepGoing = false;            // --keep-going
    bool itemize = false;              // -i, --itemize
};

struct SAgentOptions {
    bool stdio = false;
    std::string listen;  // --listen unix:PATH, the socket path only
    bool fsyncEachFile = false;
    ELogLevel logLevel = ELogLevel::Normal;
    std::string logFile;
};

struct SCommandLine {
    enum class EMode { Help, Restore, Agent } mode = EMode::Help;
    std::string helpText;  // what to print for EMode::Help
    SRestoreOptions restore;
    SAgentOptions agent;
};

// Parses argv. Throws CCliInputError with a one-line message for bad input; returns
// EMode::Help with the text to print for --help or no subcommand.
SCommandLine ParseCommandLine(int argc, const char* const* argv);

// True for 14 digits YYYYMMDDhhmmss that name a real calendar time.
bool IsValidPointTime(const std::string& text);
// The current local time as YYYYMMDDhhmmss.
std::string CurrentPointTime();

}  // namespace filerestore::linuxflr::cli
