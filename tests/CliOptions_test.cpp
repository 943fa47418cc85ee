// Command-line parsing of the linuxflr tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliOptions.h"

using namespace filerestore::linuxflr::cli;

namespace {

// Runs the real parser on a plain list of arguments. `args` is taken by value because the pointers
// in `argv` borrow from its strings, so they stay valid until the call returns. No null pointer
// closes `argv`; the count passed along is the only end marker the parser gets.
SCommandLine Parse(std::vector<std::string> args) {
    // The program name takes the place of argv[0], so a test lists only what follows it. It has to
    // go in before the pointers are collected, since the insert moves the strings and would leave
    // earlier pointers dangling.
    args.insert(args.begin(), "linuxflr");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return ParseCommandLine(int(argv.size()), argv.data());
}

}  // namespace

TEST(CliOptions, RestoreTakesSourcesThenDestAndOptions) {
    // Of the three positionals the last, "/out", becomes the destination and the ones before it
    // the sources. Both `--filter` values are kept in the order given, and the `--remote` command
    // stays one string with its spaces.
    const auto line = Parse({"restore", "/m/a", "/m/b", "/out", "--overwrite", "--point-time", "20240229235959",
                             "--filter", "*.conf", "--exclude", "x*", "--filter", "a/b", "--no-compress", "--json", "-vv", "--remote", "ssh h linuxflr agent --stdio"});
    ASSERT_EQ(line.mode, SCommandLine::EMode::Restore);
    const auto& r = line.restore;
    EXPECT_EQ(r.sources, (std::vector<std::string>{"/m/a", "/m/b"}));
    EXPECT_EQ(r.dest, "/out");
    EXPECT_TRUE(r.overwrite);
    EXPECT_EQ(r.pointTime, "20240229235959");
    EXPECT_EQ(r.filters, (std::vector<std::string>{"*.conf", "a/b"}));
    EXPECT_EQ(r.excludes, (std::vector<std::string>{"x*"}));
    EXPECT_FALSE(r.compress);
    // No checksum option is given here: `--remote` alone turns checksums on. It would turn
    // compression on too, so the false above shows that an explicit `--no-compress` wins over that
    // default.
    EXPECT_TRUE(r.checksum);
    EXPECT_TRUE(r.json);
    // "-vv" counts as two `-v`: the first lists the items, the second raises the log level.
    EXPECT_EQ(r.logLevel, ELogLevel::Verbose);
    EXPECT_TRUE(r.listItems);
    EXPECT_EQ(r.remote, "ssh h linuxflr agent --stdio");
    // One -v lists the items and keeps the log as it is.
    const auto once = Parse({"restore", "-v", "/m/a", "/out"}).restore;
    EXPECT_TRUE(once.listItems);
    EXPECT_EQ(once.logLevel, ELogLevel::Normal);
}

TEST(CliOptions, DefaultsAndBackupRoot) {
    const auto plain = Parse({"restore", "/m/a", "/out"});
    EXPECT_FALSE(plain.restore.overwrite);
    // Checksums only where blocks leave this process, compression only across a real link.
    EXPECT_FALSE(plain.restore.checksum);
    EXPECT_TRUE(Parse({"restore", "--checksum", "/m/a", "/out"}).restore.checksum);
    EXPECT_TRUE(Parse({"restore", "--remote", "r", "/m/a", "/out"}).restore.checksum);
    EXPECT_FALSE(Parse({"restore", "--remote", "r", "--no-checksum", "/m/a", "/out"}).restore.checksum);
    // A Unix socket already counts as leaving the process, so checksums are on, yet it is not a
    // real link, so compression stays off for the same arguments below.
    EXPECT_TRUE(Parse({"restore", "--connect", "unix:/s", "/m/a", "/out"}).restore.checksum);
    EXPECT_FALSE(plain.restore.compress);
    EXPECT_TRUE(Parse({"restore", "--compress", "/m/a", "/out"}).restore.compress);
    EXPECT_TRUE(Parse({"restore", "--remote", "r", "/m/a", "/out"}).restore.compress);
    EXPECT_FALSE(Parse({"restore", "--connect", "unix:/s", "/m/a", "/out"}).restore.compress);
    // Without `--point-time` the field is filled with a usable time. An empty default would fail
    // here, because `IsValidPointTime` refuses "".
    EXPECT_TRUE(IsValidPointTime(plain.restore.pointTime)) << plain.restore.pointTime;

    // With `--backup-root` no positional is split off as the destination: "/home/u", though last,
    // is a path like "/etc", and `sources` stays empty.
    const auto backup = Parse({"restore", "--backup-root", "/mnt/b", "/etc", "/home/u"});
    EXPECT_EQ(backup.restore.backupRoot, "/mnt/b");
    EXPECT_EQ(backup.restore.paths, (std::vector<std::string>{"/etc", "/home/u"}));
    EXPECT_TRUE(backup.restore.sources.empty());

    const auto agent = Parse({"agent", "--listen", "unix:/run/flr.sock", "--fsync-each-file"});
    ASSERT_EQ(agent.mode, SCommandLine::EMode::Agent);
    // The "unix:" scheme is required on the command line but cut off in the result, for `--listen`
    // and `--connect` alike.
    EXPECT_EQ(agent.agent.listen, "/run/flr.sock");
    EXPECT_TRUE(agent.agent.fsyncEachFile);
    // Options may also follow the positionals.
    EXPECT_EQ(Parse({"restore", "a", "b", "--connect", "unix:/s"}).restore.connect, "/s");
    EXPECT_EQ(Parse({"--help"}).mode, SCommandLine::EMode::Help);
}

TEST(CliOptions, BadInputIsOneLineError) {
    // The first row passes the program name alone. The others lack a positional, carry a bad value
    // such as month 13, or combine options that exclude each other, such as `-q` with `-v`. An
    // agent needs either `--stdio` or `--listen`, and not both.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"restore"},
        {"restore", "/only-dest"},
        {"restore", "/a", "/b", "--bogus"},
        {"restore", "/a", "/b", "--point-time", "2024"},
        {"restore", "/a", "/b", "--point-time", "20241301000000"},
        {"restore", "/a", "/b", "--connect", "tcp:1.2.3.4:5"},
        {"restore", "/a", "/b", "--remote", "x", "--connect", "unix:/s"},
        {"restore", "/a", "/b", "-q", "-v"},
        {"restore", "/a", "/b", "--checksum", "--no-checksum"},
        {"restore", "--backup-root", "/mnt"},
        {"agent"},
        {"agent", "--stdio", "--listen", "unix:/s"},
        {"frobnicate"},
    };
    for (const auto& args : cases) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        try {
            Parse(args);
            // Reached only if nothing was thrown. An exception of another type is not caught below
            // and fails the test as well.
            ADD_FAILURE() << "accepted: " << joined;
        } catch (const CCliInputError& e) {
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << joined;
            EXPECT_FALSE(std::string(e.what()).empty()) << joined;
        }
    }
}

TEST(CliOptions, PointTimeNamesARealCalendarTime) {
    // 2024 and 2000 are leap years, the latter because it divides by 400, while 2023 has no 29
    // February. The first day of 1900 exists but is refused, so there is a lower limit on the year
    // as well. Hour 24 and minute 60 are out of range, and the text must be exactly 14 digits: a
    // letter in the last place or a fifteenth digit fails.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"20240229120000", true},  {"20230229120000", false}, {"20000229000000", true},
        {"19000101000000", false}, {"20241231235959", true},  {"20240431000000", false},
        {"20240101240000", false}, {"20240101006000", false}, {"2024010100000a", false},
        {"202401010000000", false}, {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidPointTime(text), valid) << text;
}

namespace {

// Turns a refusal into its message. Input that parses gives the marker "(accepted)", which holds
// none of the expected texts, so a search in it fails and the output shows why.
std::string ErrorOf(const std::vector<std::string>& args) {
    try {
        Parse(args);
    } catch (const CCliInputError& e) {
        return e.what();
    }
    return "(accepted)";
}

}  // namespace

TEST(CliOptions, MistypedNamesGetTheNearestSuggested) {
    // Each expected text is a part of the message, not all of it. In "--no-compres=1" the value is
    // split off first, so only the name is compared and quoted.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"restore", "--ovewrite", "/a", "/b"}, "unknown option '--ovewrite' (did you mean --overwrite?)"},
        {{"restore", "/a", "/b", "--filtr", "x"}, "(did you mean --filter?)"},
        {{"restore", "--dryrun", "/a", "/b"}, "(did you mean --dry-run?)"},
        {{"restore", "--no-compres=1", "/a", "/b"}, "'--no-compres' (did you mean --no-compress?)"},
        {{"agent", "--stdoi"}, "(did you mean --stdio?)"},
        {{"restor", "/a", "/b"}, "unknown command 'restor' (did you mean restore?)"},
        {{"agnet", "--stdio"}, "(did you mean agent?)"},
        {{"frobnicate"}, "unknown command 'frobnicate' (the commands are restore and agent)"},
        {{"restore", "--zzzzzzzz", "/a", "/b"}, "unknown option '--zzzzzzzz'"},
    };
    for (const auto& [args, want] : cases) {
        const std::string message = ErrorOf(args);
        EXPECT_NE(message.find(want), std::string::npos) << message;
        // A search for the bare "unknown option" text would also succeed with a far-fetched
        // suggestion appended, so these rows check that none was made.
        if (want.find("did you mean") == std::string::npos) {
            EXPECT_EQ(message.find("did you mean"), std::string::npos) << message;
        }
    }
}

TEST(CliOptions, NearestNameNeedsANearHit) {
    const std::vector<std::string> names = {"--overwrite", "--dry-run", "--json", "-q", "-v"};
    // Two swapped neighbours, as in "--jsno", still count as near. "-x" is a single letter away
    // from both "-q" and "-v" but gets nothing: in so short a name one wrong letter is too much.
    // An empty result means no suggestion.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"--overwrit", "--overwrite"}, {"--ovrewrite", "--overwrite"}, {"--jsno", "--json"},
        {"--dry_run", "--dry-run"},    {"-x", ""},                     {"--verbose-all", ""},
        {"", ""},
    };
    for (const auto& [given, want] : cases) EXPECT_EQ(NearestName(given, names), want) << given;
}

TEST(CliOptions, BadNumberNamesTheRangeInWords) {
    // "-5" starts like an option but is still read as the value, so the message is about the
    // range. "nan" needs care in the parser, because comparing it with either limit is false and a
    // plain out-of-range test would let it through.
    for (const char* text : {"-5", "abc", "2s", "", "1e9", "nan", "inf"}) {
        const std::string message = ErrorOf({"restore", "/a", "/b", "--stall-timeout", text});
        EXPECT_NE(message.find("--stall-timeout takes a number of seconds from 0 (no limit) to 604800"),
                  std::string::npos)
            << text << ": " << message;
    }
    // Fractions are allowed for seconds, and both ends of the range are accepted: 0 here and
    // 604800, seven days, below. Connection counts must be whole, with 0 and 4097 just outside
    // their limits.
    EXPECT_EQ(Parse({"restore", "/a", "/b", "--stall-timeout", "2.5"}).restore.stallSeconds, 2.5);
    EXPECT_EQ(Parse({"restore", "/a", "/b", "--stall-timeout", "0"}).restore.stallSeconds, 0);
    for (const char* text : {"0", "4097", "1.5", "x"})
        EXPECT_NE(ErrorOf({"agent", "--listen", "unix:/s", "--max-connections", text})
                      .find("--max-connections takes a whole number from 1 to 4096"),
                  std::string::npos)
            << text;
    EXPECT_EQ(Parse({"agent", "--listen", "unix:/s", "--max-connections", "3"}).agent.maxConnections, 3);
    EXPECT_EQ(Parse({"agent", "--listen", "unix:/s"}).agent.idleSeconds, 10);
    EXPECT_EQ(Parse({"restore", "/a", "/b", "--stall-timeout", "604800"}).restore.stallSeconds, 604800);
    EXPECT_EQ(Parse({"restore", "/a", "/b"}).restore.stallSeconds, 30);
}

TEST(CliOptions, FiltersRepeatAndLeaveThePositionalsAlone) {
    const auto line = Parse({"restore", "-n", "--filter", "*.c", "--exclude", "build/", "--filter", "src/*.h",
                             "--exclude", "*.o", "/m/a", "/out"});
    const auto& r = line.restore;
    EXPECT_TRUE(r.dryRun);
    // Filters and excludes are collected in separate lists, each in its own order, even when the
    // options alternate. "build/" keeps its trailing slash.
    EXPECT_EQ(r.filters, (std::vector<std::string>{"*.c", "src/*.h"}));
    EXPECT_EQ(r.excludes, (std::vector<std::string>{"build/", "*.o"}));
    EXPECT_EQ(r.sources, (std::vector<std::string>{"/m/a"}));
    EXPECT_EQ(r.dest, "/out");
    EXPECT_TRUE(Parse({"restore", "--dry-run", "/m/a", "/out"}).restore.dryRun);
    EXPECT_FALSE(Parse({"restore", "/m/a", "/out"}).restore.dryRun);
    EXPECT_NE(ErrorOf({"restore", "--filter", "", "/a", "/b"}).find("--filter takes a pattern"), std::string::npos);
}

TEST(CliOptions, VersionAndUsageLines) {
    const auto version = Parse({"--version"});
    // `--version` has no mode of its own: it comes back as Help with the version line in
    // `helpText`. Searching backwards from position 0 can match only at the start, which makes it
    // a prefix test.
    EXPECT_EQ(version.mode, SCommandLine::EMode::Help);
    EXPECT_EQ(version.helpText.rfind("linuxflr ", 0), 0u) << version.helpText;
    const std::string restore = Parse({"restore", "--help"}).helpText;
    EXPECT_NE(restore.find("Usage: linuxflr restore [OPTIONS] SOURCE... DEST\n"
                           "       linuxflr restore [OPTIONS] --backup-root DIR PATH...\n"),
              std::string::npos)
        << restore;
    for (const char* option : {"--dry-run", "--filter GLOB", "--exclude GLOB", "--stall-timeout SECONDS"})
        EXPECT_NE(restore.find(option), std::string::npos) << option;
    const std::string agent = Parse({"agent", "--help"}).helpText;
    EXPECT_NE(agent.find("Usage: linuxflr agent [OPTIONS] --stdio\n"), std::string::npos) << agent;
}

// --update and what goes with it: the delta is the default only across a connection to
// another machine, -c compares contents only with --update, and options that mean
// nothing without --update are refused rather than silently ignored.
TEST(CliOptions, UpdateChecksumAndDelta) {
    // `args` goes between "restore" and two fixed positionals; the four flags are the values
    // expected afterwards. `blockChecksum` is compared with the `checksum` field.
    struct Case {
        std::vector<std::string> args;
        bool update, compareContents, blockChecksum, delta;
    };
    // `-c` always turns block checksums on, but sets `compareContents` only together with `-u`.
    // The delta follows `--remote` and not a Unix socket, and `--delta` or `--no-delta` overrides
    // that. A lone `--no-delta` is accepted, as it asks for what already holds, while a lone
    // `--delta` is refused further down.
    const Case cases[] = {
        {{}, false, false, false, false},
        {{"-u"}, true, false, false, false},
        {{"--update", "--remote", "r"}, true, false, true, true},
        {{"-u", "--remote", "r", "--no-delta"}, true, false, true, false},
        {{"-u", "--connect", "unix:/s"}, true, false, true, false},
        {{"-u", "--delta"}, true, false, false, true},
        {{"-uc"}, true, true, true, false},
        {{"-u", "--checksum", "--remote", "r"}, true, true, true, true},
        {{"-c"}, false, false, true, false},
        {{"--no-delta"}, false, false, false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"restore"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.insert(args.end(), {"/m/a", "/out"});
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        const auto r = Parse(args).restore;
        EXPECT_EQ(r.update, c.update) << joined;
        EXPECT_EQ(r.compareContents, c.compareContents) << joined;
        EXPECT_EQ(r.checksum, c.blockChecksum) << joined;
        EXPECT_EQ(r.delta, c.delta) << joined;
        // The default threshold is 8 * 2^20 = 8388608 bytes and is set even in rows without
        // `--update`.
        EXPECT_EQ(r.deltaMinBytes, 8L << 20) << joined;
    }
    const std::vector<std::pair<std::vector<std::string>, std::string>> refused = {
        {{"--delta"}, "--delta works with --update (-u) only"},
        {{"--delta-min", "1M"}, "--delta-min works with --update (-u) only"},
        {{"-u", "--protocol", "plain"}, "--update needs the protocol extension"},
        {{"-u", "--delta", "--no-delta"}, "--delta excludes --no-delta"},
    };
    for (const auto& [extra, want] : refused) {
        std::vector<std::string> args = {"restore", "/a", "/b"};
        args.insert(args.end(), extra.begin(), extra.end());
        const std::string message = ErrorOf(args);
        EXPECT_NE(message.find(want), std::string::npos) << message;
    }
    EXPECT_EQ(Parse({"restore", "-i", "/a", "/b"}).restore.itemize, 1);
    EXPECT_EQ(Parse({"restore", "-ii", "/a", "/b"}).restore.itemize, 2);
}

TEST(CliOptions, DeltaMinTakesSizesWithBinaryUnits) {
    // Units are powers of 1024 in either spelling, so "8MB" equals "8MiB". A fraction is applied
    // before rounding to bytes: "1.5G" is 1.5 * 2^30 = 3 * 2^29 = 1610612736. "1P" still fits,
    // while "2P" below is over the limit.
    const std::vector<std::pair<std::string, long>> sizes = {
        {"0", 0},           {"1048576", 1L << 20}, {"512K", 512L << 10}, {"512k", 512L << 10},
        {"8M", 8L << 20},   {"8MiB", 8L << 20},    {"8MB", 8L << 20},    {"1.5G", 3L << 29},
        {"2T", 2L << 40},   {"1P", 1L << 50},      {"100B", 100},
    };
    for (const auto& [text, bytes] : sizes)
        EXPECT_EQ(Parse({"restore", "-u", "--delta-min", text, "/a", "/b"}).restore.deltaMinBytes, bytes) << text;
    // A size needs digits, at most one point and a known unit directly after the number, so "M",
    // "1.2.3", "8 M" and "8MX" fail. Exponents are not read either.
    for (const char* text : {"", "x", "-1", "8Q", "8MX", "1.2.3", ".", "2P", "1e3", "8 M", "M", "nan"}) {
        const std::string message = ErrorOf({"restore", "-u", "--delta-min", text, "/a", "/b"});
        EXPECT_NE(message.find("--delta-min takes a size such as 8M"), std::string::npos) << text << ": " << message;
    }
}
