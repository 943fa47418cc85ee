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
    bool mkpath = false;               // --mkpath: create DEST and its missing parents
    std::string pointTime;             // YYYYMMDDhhmmss, validated
    std::vector<std::string> filters;   // --filter GLOB..., restore files matching any
    std::vector<std::string> excludes;  // --exclude GLOB..., leave out what matches one
    bool dryRun = false;                // --dry-run: list what would be restored, write nothing
    bool compress = false;  // the parser's default: only with --remote
    bool checksum = true;   // the parser's default: only with --remote or --connect
    std::string remote;                // --remote COMMAND
    std::string connect;               // --connect unix:PATH, the socket path only
    bool json = false;
    ELogLevel logLevel = ELogLevel::Normal;
    std::string logFile;
    double stallSeconds = 30;          // no progress for this long: give up; 0: never
    bool plainProtocol = false;        // --protocol plain: never offer the extension
    bool keepGoing = true;             // go on past items that cannot be restored; --fail-fast: false
    int itemize = 0;                   // -i, --itemize; twice (-ii): up-to-date items too
    bool listItems = false;            // -v: one line per restored item
    bool update = false;               // -u, --update: files already there as the source has them are not sent
    bool compareContents = false;      // -c with --update: their contents must match too
    bool delta = false;                // the parser's default: with --update and --remote only
    long deltaMinBytes = 8L * 1024 * 1024;  // --delta-min SIZE: the smallest file sent as changed blocks
};

struct SAgentOptions {
    bool stdio = false;
    std::string listen;  // --listen unix:PATH, the socket path only
    bool fsyncEachFile = false;
    ELogLevel logLevel = ELogLevel::Normal;
    std::string logFile;
    int maxConnections = 16;  // --listen: connections served at one time, more are refused
    double idleSeconds = 10;  // --listen: a connection that sends nothing this long is ended
};

struct SCommandLine {
    enum class EMode { Help, Restore, Agent } mode = EMode::Help;
    std::string helpText;  // what to print for EMode::Help
    SRestoreOptions restore;
    SAgentOptions agent;
};

// Parses argv. Throws CCliInputError with a one-line message for bad input (a mistyped
// option or subcommand names the nearest valid one); returns EMode::Help with the text
// to print for --help and --version.
SCommandLine ParseCommandLine(int argc, const char* const* argv);

// One option as the help shows it: the command it belongs to ("" for the tool's own),
// its names ("-n", "--dry-run"), the name of its value ("" for a flag) and its text.
struct SOptionDoc {
    std::string command;
    std::vector<std::string> names;
    std::string value;
    std::string text;
};
// Every option of every command, from the definitions the parser uses.
std::vector<SOptionDoc> OptionDocs();
// What --help prints for `command` ("" for the tool itself).
std::string HelpText(const std::string& command);

// The candidate nearest to `given` by edit distance, or "" when none is near enough to
// be what was meant.
std::string NearestName(const std::string& given, const std::vector<std::string>& candidates);

// True for 14 digits YYYYMMDDhhmmss that name a real calendar time.
bool IsValidPointTime(const std::string& text);
// The current local time as YYYYMMDDhhmmss.
std::string CurrentPointTime();

}  // namespace filerestore::linuxflr::cli
