/*
 * Turns argv into a checked SCommandLine and serves the option texts from the same definitions.
 * AddRestoreCommand and AddAgentCommand bind CLI11 options either straight to the result structs
 * or, where a value needs checking or a default depends on other options, to the fields of
 * SRestoreArgs and SAgentArgs. ParseCommandLine lets CLI11 fill these in and then runs the Finish
 * function of the chosen command, which derives the remaining values and throws CCliInputError on
 * bad ones. OptionDocs and HelpText build the same parser but do not parse with it.
 */
#include "CliOptions.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include <CLI/CLI.hpp>

#ifndef LINUXFLR_VERSION
// Fallback for builds that define no version, so that --version still prints a line.
#define LINUXFLR_VERSION "unknown"
#endif

namespace filerestore::linuxflr::cli {

namespace {

// The prefix must be followed by at least one character: "unix:/run/a.sock" gives "/run/a.sock",
// while "unix:" alone is refused. `option` only serves to name the culprit in the message.
std::string UnixSocketPath(const std::string& address, const char* option) {
    const std::string prefix = "unix:";
    if (address.compare(0, prefix.size(), prefix) != 0 || address.size() == prefix.size())
        throw CCliInputError(std::string(option) + " takes unix:PATH, got '" + address + "'");
    return address.substr(prefix.size());
}

// The restore command passes `verbose` for -vv only, so it has to check -q against a single -v
// itself.
ELogLevel LevelFromFlags(bool quiet, bool verbose) {
    if (quiet && verbose) throw CCliInputError("-q and -v exclude each other");
    return quiet ? ELogLevel::Quiet : verbose ? ELogLevel::Verbose : ELogLevel::Normal;
}

// CLI11 messages may span lines; the tool reports one.
std::string OneLine(std::string text) {
    // Line breaks turn into spaces first, so that the trimming below also removes a break at the
    // end of the message.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// Written by hand because the parser knows a single positional list, "items", and could not show
// that its last entry is DEST or that --backup-root changes its meaning.
const char* const kRestoreUsage =
    "Usage: linuxflr restore [OPTIONS] SOURCE... DEST\n"
    "       linuxflr restore [OPTIONS] --backup-root DIR PATH...\n";
const char* const kRestoreArguments =
    "\nArguments:\n"
    "  SOURCE...                   Items to restore, each as DEST/<name of SOURCE>; FOLDER/. restores\n"
    "                              what FOLDER holds into DEST (DEST keeps its own metadata)\n"
    "  DEST                        Folder to restore into (on the other machine with --remote)\n"
    "  PATH...                     With --backup-root: absolute paths on the target, each restored\n"
    "                              from DIR/PATH\n";
const char* const kAgentUsage =
    "Usage: linuxflr agent [OPTIONS] --stdio\n"
    "       linuxflr agent [OPTIONS] --listen unix:PATH\n";

// A subcommand's usage lines and arguments as the README gives them, instead of the
// ones CLI11 generates from the option table.
class CUsageFormatter : public CLI::Formatter {
public:
    CUsageFormatter(std::string usage, std::string arguments)
        : _usage(std::move(usage)), _arguments(std::move(arguments)) {}
    // Both overrides ignore the app they are given, so each subcommand needs a formatter object
    // with its own texts. An empty `_arguments` leaves the section out of the help.
    std::string make_usage(const CLI::App*, std::string) const override { return _usage; }
    std::string make_positionals(const CLI::App*) const override { return _arguments; }

private:
    std::string _usage;
    std::string _arguments;
};

// A number option's value: the whole text a finite number within [low, high], else one
// line that names the range in words.
double ParseNumber(const std::string& text, const char* option, double low, double high, const char* range) {
    // strtod stops at the first character it cannot use, so comparing `end` with the end of the
    // text refuses "30s". The isfinite test is needed beside the range: NaN compares false with
    // both bounds and would pass them.
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value) || value < low || value > high)
        throw CCliInputError(std::string(option) + " takes " + range + ", got '" + text + "'");
    return value;
}

// A size option's value: a whole or decimal number of bytes, or of KiB, MiB, GiB or TiB
// with the suffix K, M, G or T (any case, "KiB" and "KB" alike); at most 1 PiB.
long ParseSize(const std::string& text, const char* option) {
    const auto bad = [&] {
        return CCliInputError(std::string(option) + " takes a size such as 8M, 512K or 1048576 (at most 1P), got '" +
                              text + "'");
    };
    // Letters are peeled off the end and put in front of `unit`, which keeps their order and makes
    // them upper case: "512kib" becomes "512" and "KIB".
    std::string number = text, unit;
    while (!number.empty() && std::isalpha(static_cast<unsigned char>(number.back()))) {
        unit.insert(unit.begin(), char(std::toupper(static_cast<unsigned char>(number.back()))));
        number.pop_back();
    }
    static const std::string kUnits = "KMGTP";
    size_t power = 0;
    // No suffix and a plain "B" both leave power at 0, meaning bytes.
    if (!unit.empty() && unit != "B") {
        const std::string rest = unit.substr(1);
        // A letter not in kUnits gives npos, and adding 1 wraps it to 0. K gives 1 and P gives 5,
        // the exponents of 1024.
        power = kUnits.find(unit[0]) + 1;  // 0 for none of them
        if (power == 0 || !(rest.empty() || rest == "B" || rest == "IB")) throw bad();
    }
    // Only digits and dots may reach strtod, which would also accept signs, leading spaces,
    // exponents and hexadecimal: "-1" and "1e3" end here.
    if (number.empty() ||
        !std::all_of(number.begin(), number.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; }))
        throw bad();
    char* end = nullptr;
    // The end check catches what the character test lets through, such as "1.2.3" or a lone ".".
    // The limit of 1024^5 is tested before the conversion to long, so the rounding below gets a
    // value that fits; fractions of a byte are rounded to the nearest one.
    const double value = std::strtod(number.c_str(), &end) * std::pow(1024.0, double(power));
    if (end != number.c_str() + number.size() || !std::isfinite(value) || value > std::pow(1024.0, 5)) throw bad();
    return long(std::llround(value));
}

// The long and short option names of `app`, as typed ("--overwrite", "-q").
std::vector<std::string> OptionNames(const CLI::App& app) {
    // Names carry their dashes because NearestName compares them with the argument exactly as it
    // was typed.
    std::vector<std::string> names;
    for (const CLI::Option* opt : app.get_options()) {
        for (const auto& n : opt->get_lnames()) names.push_back("--" + n);
        for (const auto& n : opt->get_snames()) names.push_back("-" + n);
    }
    return names;
}

// The one-line message for arguments that no option or subcommand takes.
std::string UnexpectedMessage(const CLI::App& app, const CLI::App* restore, const CLI::App* agent) {
    // Leftover arguments are taken from the subcommand that was entered, so suggestions come from
    // its own options; without a subcommand they come from the tool itself.
    const CLI::App* where = restore->parsed() ? restore : agent->parsed() ? agent : &app;
    const std::vector<std::string> extras = where->remaining();
    if (extras.empty()) return "unexpected arguments";
    const std::string given = extras.front();
    // A lone "-" does not count as an option and is reported as an argument or command.
    if (given.size() > 1 && given[0] == '-') {
        // The value is cut off before the comparison, or its length would spoil the distance:
        // "--overwrit=1" is looked up as "--overwrit".
        const std::string option = given.substr(0, given.find('='));
        const std::string near = NearestName(option, OptionNames(*where));
        std::string text = "unknown option '" + option + "'";
        if (!near.empty()) text += " (did you mean " + near + "?)";
        return text;
    }
    // With no subcommand entered, a bare word can only be a mistyped command: "restor" is one edit
    // from "restore" and gets the suggestion.
    if (where == &app) {
        const std::string near = NearestName(given, {"restore", "agent"});
        return "unknown command '" + given + "'" + (near.empty() ? " (the commands are restore and agent)"
                                                                 : " (did you mean " + near + "?)");
    }
    return "unexpected argument '" + given + "'";
}

// What the restore subcommand's parser fills in before it is checked.
struct SRestoreArgs {
    explicit SRestoreArgs(SRestoreOptions& options) : r(options) {}
    SRestoreOptions& r;
    // All positionals in order, undivided; FinishRestoreOptions splits off DEST or takes them all
    // as PATHs.
    std::vector<std::string> items;
    // Each switch has a separate field for its negative form, because "neither given" must stay
    // distinguishable: the default then depends on --remote or --connect.
    bool compress = false, noCompress = false, checksum = false, noChecksum = false, quiet = false;
    int verbose = 0;  // -v lists the items, -vv logs the library's info lines too
    bool keepGoing = false, failFast = false;
    bool delta = false, noDelta = false;
    // Numbers and sizes are kept as text so that ParseNumber and ParseSize can refuse them with
    // messages that name the accepted range.
    std::string connect, stallTimeout, deltaMin, protocol = "extended";
    // Owned by the CLI::App. Their count() tells whether the option was given, so that the default
    // in SRestoreOptions stays untouched otherwise.
    CLI::Option* stallOpt = nullptr;
    CLI::Option* deltaMinOpt = nullptr;
};

// CLI11 keeps references to the bound fields and writes them during the parse, so `args` must stay
// at its address until then. An option named in excludes() has to be added before the one that
// names it.
CLI::App* AddRestoreCommand(CLI::App& app, SRestoreArgs& args) {
    SRestoreOptions& r = args.r;
    CLI::App* restore = app.add_subcommand(
        "restore",
        "Restore each SOURCE as DEST/<name of SOURCE> (SOURCE/. as what it holds, into DEST), or with "
        "--backup-root each PATH to its own place");
    restore->formatter(std::make_shared<CUsageFormatter>(kRestoreUsage, kRestoreArguments));
    restore->add_option("items", args.items, "SOURCE... DEST, or PATH... with --backup-root");
    restore->add_option("--backup-root", r.backupRoot,
                        "Restore each PATH (a path on the target) from DIR/PATH to its original place")
        ->type_name("DIR");
    restore->add_flag("-n,--dry-run", r.dryRun,
                      "Walk and map, then list what would be restored and where; write nothing, start "
                      "no remote command");
    restore->add_flag("--overwrite", r.overwrite,
                      "Overwrite existing items (default: keep them; restored copies get "
                      "\".RESTORED-<time stamp>\" names)");
    restore->add_flag("--mkpath", r.mkpath,
                      "Create DEST's missing parent folders, and DEST itself (default: a missing DEST is "
                      "refused)");
    restore->add_option("--point-time", r.pointTime,
                        "Time stamp of the restore point, YYYYMMDDhhmmss (default: now, local time)")
        ->type_name("YYYYMMDDhhmmss");
    // A vector option would by default go on taking the words after it. allow_extra_args(false)
    // limits each --filter to one pattern, so that in "--filter '*.c' /src /dst" the two paths
    // remain positionals. The same holds for --exclude.
    restore->add_option("--filter", r.filters,
                        "Restore only files that match the pattern (rsync's rules: by name at any depth; "
                        "with a '/' by trailing path components, a leading '/' anchors at SOURCE; '*' stops "
                        "at '/', '**' does not); may be given several times")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    restore->add_option("--exclude", r.excludes,
                        "Leave out files and folders that match the pattern (as --filter; a trailing '/' "
                        "matches folders only); may be given several times")
        ->type_name("GLOB")
        ->allow_extra_args(false);
    auto* compressOpt = restore->add_flag(
        "--compress", args.compress, "Compress blocks with LZ4 (the default with --remote only)");
    restore->add_flag("--no-compress", args.noCompress, "Send blocks without LZ4 compression")->excludes(compressOpt);
    restore->add_flag("-u,--update", r.update,
                      "Leave alone what is already there: a file at its target path with the source's size, "
                      "modification time, mode, owner and group is not sent (rsync's quick check, not rsync's "
                      "-u); links and special files likewise");
    auto* checksumOpt = restore->add_flag(
        "-c,--checksum", args.checksum,
        "Checksum with MD5: blocks even in this process (the default with --remote and --connect only) and, "
        "with --update, the contents of each file that looks up to date, which must match too");
    restore->add_flag("--no-checksum", args.noChecksum, "Send blocks without MD5 checksums")->excludes(checksumOpt);
    auto* deltaOpt = restore->add_flag(
        "--delta", args.delta,
        "With --update: a changed file of at least --delta-min that exists at its target path sends only the 1 MiB "
        "blocks that differ (the default with --remote only)");
    restore->add_flag("--no-delta", args.noDelta, "With --update: send changed files whole")->excludes(deltaOpt);
    args.deltaMinOpt = restore
                           ->add_option("--delta-min", args.deltaMin,
                                        "The smallest file that --delta sends as changed blocks, in bytes or with "
                                        "K, M, G or T (1024-based; default 8M)")
                           ->type_name("SIZE");
    // Excluded by --connect below, so at most one of the two transports is set when the defaults
    // are derived.
    auto* remoteOpt = restore->add_option("--remote", r.remote,
                                          "Run COMMAND with /bin/sh and speak to the agent on its standard "
                                          "input and output, e.g. 'ssh root@web1 linuxflr agent --stdio'")
                          ->type_name("COMMAND");
    restore->add_option("--connect", args.connect, "Use the agent listening on a Unix socket")
        ->type_name("unix:PATH")
        ->excludes(remoteOpt);
    restore->add_flag("--json", r.json, "One JSON object per progress snapshot on stdout, then a summary");
    restore->add_flag("-q,--quiet", args.quiet, "Log errors only");
    // Bound to an int, so repeats are counted: -v gives 1 and -vv gives 2. --itemize below counts
    // the same way.
    restore->add_flag("-v,--verbose", args.verbose,
                      "List each item on stdout as it is restored, as rsync -v does; twice (-vv): log the "
                      "library's info lines too");
    restore->add_option("--log", r.logFile, "Write the log to FILE instead of stderr")->type_name("FILE");
    args.stallOpt = restore
                        ->add_option("--stall-timeout", args.stallTimeout,
                                     "Give up when nothing moves for this many seconds once everything was sent "
                                     "(four times as long while sending; default 30)")
                        ->type_name("SECONDS");
    // IsMember refuses other words during the parse, so later code only has to compare with
    // "plain".
    restore->add_option("--protocol", args.protocol,
                        "extended (default): offer the protocol extension (hard links, owners and times of "
                        "symbolic links, item reports, keep-going); plain: speak the plain protocol only")
        ->check(CLI::IsMember({"extended", "plain"}));
    // Going on is already the default; the flag lets a user state it and makes a combination with
    // --fail-fast an error.
    auto* keepGoing = restore->add_flag(
        "--keep-going", args.keepGoing,
        "The default: leave out what cannot be read or restored, go on, list it and exit with status 3");
    restore->add_flag("--fail-fast", args.failFast, "Stop at the first item that cannot be read or restored")
        ->excludes(keepGoing);
    restore->add_flag("-i,--itemize", r.itemize,
                      "One line per restored item on stdout: where it went and whether it was new, replaced "
                      "or renamed (with --json: listed in the summary); twice (-ii): items found up to date too");
    return restore;
}

// --update and what goes with it. The delta saves a link's bandwidth at the price of
// reading the existing file on the target and the source file both: only across a
// connection to another machine is it the default.
void FinishUpdateOptions(SRestoreArgs& args) {
    SRestoreOptions& r = args.r;
    if (!r.update) {
        if (args.delta) throw CCliInputError("--delta works with --update (-u) only");
        if (args.deltaMinOpt->count() > 0) throw CCliInputError("--delta-min works with --update (-u) only");
        return;
    }
    if (r.plainProtocol)
        throw CCliInputError("--update needs the protocol extension: it does not go with --protocol plain");
    // Taken from the flag as typed and not from r.checksum: that one is also true by default with
    // --remote, which must not make every update read and compare file contents.
    r.compareContents = args.checksum;
    // With --update, --remote alone turns the delta on and --no-delta turns it off again; with
    // --connect or in this process only an explicit --delta does.
    r.delta = args.delta || (!args.noDelta && !r.remote.empty());
    if (args.deltaMinOpt->count() > 0) r.deltaMinBytes = ParseSize(args.deltaMin, "--delta-min");
}

// Checks and completes what the restore subcommand was given.
void FinishRestoreOptions(SRestoreArgs& args) {
    SRestoreOptions& r = args.r;
    r.keepGoing = !args.failFast;
    // An explicit --compress or --no-compress wins; with neither, compression follows --remote.
    // --connect does not turn it on, in contrast to the checksum below.
    r.compress = args.compress || (!args.noCompress && !r.remote.empty());
    // A block handed to a guest side in this process never leaves its memory: nothing
    // can damage it on the way, so a digest would only cost time.
    r.checksum = args.checksum || (!args.noChecksum && (!r.remote.empty() || !args.connect.empty()));
    // Must be set before FinishUpdateOptions runs, which refuses --update with the plain protocol.
    r.plainProtocol = args.protocol == "plain";
    // Only -vv raises the log level; a single -v merely sets listItems. LevelFromFlags therefore
    // does not notice -q with one -v, and the next line catches that pair.
    r.logLevel = LevelFromFlags(args.quiet, args.verbose > 1);
    if (args.quiet && args.verbose > 0) throw CCliInputError("-q and -v exclude each other");
    r.listItems = args.verbose > 0;
    if (!args.connect.empty()) r.connect = UnixSocketPath(args.connect, "--connect");
    // The upper bound is 86400 * 7 = 604800 seconds. Zero is allowed here and means no limit.
    if (args.stallOpt->count() > 0)
        r.stallSeconds = ParseNumber(args.stallTimeout, "--stall-timeout", 0, 86400 * 7,
                                     "a number of seconds from 0 (no limit) to 604800 (a week), such as 30 or 2.5");
    // The address of the list being walked tells which option to name in the message.
    for (const auto* list : {&r.filters, &r.excludes})
        for (const std::string& glob : *list)
            if (glob.empty()) throw CCliInputError(std::string(list == &r.filters ? "--filter" : "--exclude") +
                                                   " takes a pattern, got an empty one");
    if (!r.backupRoot.empty()) {
        if (args.items.empty()) throw CCliInputError("--backup-root needs at least one PATH to restore");
        r.paths = args.items;
    } else {
        if (args.items.empty()) throw CCliInputError("missing SOURCE and DEST");
        // A single item is read as DEST, hence the message about a missing SOURCE.
        if (args.items.size() < 2) throw CCliInputError("missing SOURCE: give one or more SOURCEs and then DEST");
        // The last item is DEST and must be removed before the rest is copied: "a b /dst" gives
        // dest "/dst" and sources "a" and "b".
        r.dest = args.items.back();
        args.items.pop_back();
        r.sources = args.items;
    }
    FinishUpdateOptions(args);
    // A time that was given is checked and a missing one is filled in here, so pointTime holds 14
    // digits whenever this function returns.
    if (r.pointTime.empty())
        r.pointTime = CurrentPointTime();
    else if (!IsValidPointTime(r.pointTime))
        throw CCliInputError("malformed --point-time '" + r.pointTime + "': expected YYYYMMDDhhmmss");
}

// What the agent subcommand's parser fills in before it is checked.
struct SAgentArgs {
    explicit SAgentArgs(SAgentOptions& options) : a(options) {}
    SAgentOptions& a;
    bool quiet = false, verbose = false;
    std::string listen, maxConnections, idleTimeout;
    CLI::Option* maxOpt = nullptr;
    CLI::Option* idleOpt = nullptr;
};

CLI::App* AddAgentCommand(CLI::App& app, SAgentArgs& args) {
    SAgentOptions& a = args.a;
    CLI::App* agent = app.add_subcommand("agent", "Receive a restore on this machine (the guest side)");
    // The agent takes no positionals, so the arguments text is empty.
    agent->formatter(std::make_shared<CUsageFormatter>(kAgentUsage, ""));
    auto* stdioOpt = agent->add_flag("--stdio", a.stdio, "Serve one connection on standard input and output");
    agent->add_option("--listen", args.listen, "Serve connections on a Unix socket created with mode 0600")
        ->type_name("unix:PATH")
        ->excludes(stdioOpt);
    agent->add_flag("--fsync-each-file", a.fsyncEachFile,
                    "Make each file durable before it counts as restored (default: one sync of every "
                    "written file system before the restore ends)");
    agent->add_flag("-q,--quiet", args.quiet, "Log errors only");
    agent->add_flag("-v,--verbose", args.verbose, "Log the library's info lines too");
    agent->add_option("--log", a.logFile, "Write the log to FILE instead of stderr")->type_name("FILE");
    args.maxOpt = agent->add_option("--max-connections", args.maxConnections,
                                    "With --listen: serve at most N connections at a time, refuse more (default 16)")
                      ->type_name("N");
    args.idleOpt = agent->add_option("--idle-timeout", args.idleTimeout,
                                     "With --listen: end a connection that sends no restore within SECONDS "
                                     "(default 10)")
                       ->type_name("SECONDS");
    return agent;
}

void FinishAgentOptions(SAgentArgs& args) {
    SAgentOptions& a = args.a;
    a.logLevel = LevelFromFlags(args.quiet, args.verbose);
    if (!args.listen.empty()) a.listen = UnixSocketPath(args.listen, "--listen");
    // Without the option, the default in SAgentOptions stays as it is.
    if (args.maxOpt->count() > 0) {
        const double n = ParseNumber(args.maxConnections, "--max-connections", 1, 4096, "a whole number from 1 to 4096");
        // ParseNumber accepts fractions, so "2.5" gets this far; truncated to 2 it no longer
        // equals the value and is refused. The range of 1 to 4096 makes both conversions fit.
        if (n != double(long(n))) throw CCliInputError("--max-connections takes a whole number from 1 to 4096, got '" +
                                                       args.maxConnections + "'");
        a.maxConnections = int(n);
    }
    // The lower bound of 0.001 keeps zero out, so unlike --stall-timeout this limit cannot be
    // switched off.
    if (args.idleOpt->count() > 0)
        a.idleSeconds = ParseNumber(args.idleTimeout, "--idle-timeout", 0.001, 3600,
                                    "a number of seconds above 0 and at most 3600, such as 10 or 0.5");
    // Both options together were already refused by excludes() in the parse; this covers neither
    // being given.
    if (!a.stdio && a.listen.empty()) throw CCliInputError("agent needs --stdio or --listen unix:PATH");
}

}  // namespace

// Among equally near candidates the first one wins, so the order of the list matters: OptionNames
// puts an option's long names before its short ones.
std::string NearestName(const std::string& given, const std::vector<std::string>& candidates) {
    // Edit distance with adjacent transpositions; near enough is at most a third of the
    // longer name, so that a short name is never "corrected" into another one.
    auto distance = [](const std::string& a, const std::string& b) {
        // d[i][j] is the distance between the first i characters of `a` and the first j of `b`.
        // Row and column 0 are pure deletions and insertions.
        std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
        for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
        for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
        for (size_t i = 1; i <= a.size(); ++i)
            for (size_t j = 1; j <= b.size(); ++j) {
                d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
                // Two swapped neighbours cost 1 instead of 2. This matters for short names:
                // "agnet" is then 1 away from "agent", just within the limit of 5 / 3 = 1.
                if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                    d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        return d[a.size()][b.size()];
    };
    std::string best;
    size_t bestDistance = 0;
    for (const std::string& c : candidates) {
        const size_t dist = distance(given, c);
        // Integer division makes the limit 0 for names of up to two characters, so "-x" never
        // suggests "-q".
        const size_t limit = std::max(given.size(), c.size()) / 3;
        if (dist <= limit && (best.empty() || dist < bestDistance)) {
            best = c;
            bestDistance = dist;
        }
    }
    return best;
}

// The digit test comes before the conversions because std::stoi throws on text without a number
// and accepts signs and spaces.
bool IsValidPointTime(const std::string& text) {
    if (text.size() != 14) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    auto num = [&](size_t pos, size_t len) { return std::stoi(text.substr(pos, len)); };
    const int year = num(0, 4), month = num(4, 2), day = num(6, 2);
    const int hour = num(8, 2), minute = num(10, 2), second = num(12, 2);
    // The month has to be checked before it serves as an index into kDays.
    if (year < 1970 || month < 1 || month > 12 || day < 1) return false;
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Century years are leap only when divisible by 400: 2000 is, 2100 is not. So 20240229120000
    // passes and 20230229120000 fails.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const int monthDays = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= monthDays && hour < 24 && minute < 60 && second < 60;
}

std::string CurrentPointTime() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    // The format yields the same 14-digit layout that IsValidPointTime expects.
    std::strftime(text, sizeof text, "%Y%m%d%H%M%S", &local);
    return text;
}

namespace {

// The whole command line as the parser, the help, the manual page and the completion
// know it: one definition of every option.
struct SParser {
    // The options keep references into restoreArgs, agentArgs and `result`, so the parser must not
    // be moved and `result` has to live until parsing and the Finish functions are done.
    explicit SParser(SCommandLine& result) : restoreArgs(result.restore), agentArgs(result.agent) {
        // Set before the subcommands are added, since a CLI11 subcommand takes over its parent's
        // help flags when it is created.
        app.set_help_all_flag("--help-all", "Show the help of every subcommand");
        app.set_version_flag("--version", std::string("linuxflr ") + LINUXFLR_VERSION);
        restore = AddRestoreCommand(app, restoreArgs);
        agent = AddAgentCommand(app, agentArgs);
    }
    CLI::App app{"Restores files, folders and symbolic links with their metadata and ACLs from mounted backup "
                 "content.",
                 "linuxflr"};
    SRestoreArgs restoreArgs;
    SAgentArgs agentArgs;
    // Both point to subcommands that `app` owns, so they are valid only as long as this struct.
    CLI::App* restore = nullptr;
    CLI::App* agent = nullptr;
};

void AddOptionDocs(const std::string& command, const CLI::App& app, std::vector<SOptionDoc>& docs) {
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_lnames().empty() && opt->get_snames().empty()) continue;  // positionals
        SOptionDoc doc;
        doc.command = command;
        for (const auto& n : opt->get_snames()) doc.names.push_back("-" + n);
        for (const auto& n : opt->get_lnames()) doc.names.push_back("--" + n);
        // A flag has type size 0 and keeps an empty value, which is how SOptionDoc marks flags.
        if (opt->get_type_size() != 0) doc.value = opt->get_type_name();
        doc.text = opt->get_description();
        docs.push_back(doc);
    }
}

}  // namespace

// `result` is only there for the parser to bind to; nothing is parsed, and the entries copy their
// texts, so they outlive the parser.
std::vector<SOptionDoc> OptionDocs() {
    SCommandLine result;
    SParser parser(result);
    std::vector<SOptionDoc> docs;
    AddOptionDocs("", parser.app, docs);
    AddOptionDocs("restore", *parser.restore, docs);
    AddOptionDocs("agent", *parser.agent, docs);
    return docs;
}

// A name other than "restore" or "agent", including "", gives the help of the tool itself.
std::string HelpText(const std::string& command) {
    SCommandLine result;
    SParser parser(result);
    if (command == "restore") return parser.restore->help();
    if (command == "agent") return parser.agent->help();
    return parser.app.help();
}

SCommandLine ParseCommandLine(int argc, const char* const* argv) {
    SCommandLine result;
    SParser parser(result);
    CLI::App& app = parser.app;
    SRestoreArgs& restoreArgs = parser.restoreArgs;
    SAgentArgs& agentArgs = parser.agentArgs;
    CLI::App* restore = parser.restore;
    CLI::App* agent = parser.agent;

    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand before the general one, as must the one for ExtrasError.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        result.mode = SCommandLine::EMode::Help;
        result.helpText = app.help();
        // Replaces the tool's help when the request came after a subcommand, as in "linuxflr
        // restore --help".
        for (CLI::App* sub : {restore, agent})
            if (sub->parsed()) result.helpText = sub->help();
        return result;
    } catch (const CLI::CallForAllHelp&) {
        result.mode = SCommandLine::EMode::Help;
        result.helpText = app.help("", CLI::AppFormatMode::All);
        return result;
    } catch (const CLI::CallForVersion& e) {
        // The exception's message is the version text set in SParser.
        result.mode = SCommandLine::EMode::Help;
        result.helpText = std::string(e.what()) + "\n";
        return result;
    } catch (const CLI::ExtrasError&) {
        throw CCliInputError(UnexpectedMessage(app, restore, agent));
    } catch (const CLI::ParseError& e) {
        throw CCliInputError(OneLine(e.what()));
    }

    // Reached only after a successful parse. The Finish functions write into `result` through the
    // references in the args structs, and their CCliInputError goes straight to the caller.
    if (restore->parsed()) {
        result.mode = SCommandLine::EMode::Restore;
        FinishRestoreOptions(restoreArgs);
    } else if (agent->parsed()) {
        result.mode = SCommandLine::EMode::Agent;
        FinishAgentOptions(agentArgs);
    } else {
        throw CCliInputError("missing command: restore or agent (see linuxflr --help)");
    }
    return result;
}

}  // namespace filerestore::linuxflr::cli
