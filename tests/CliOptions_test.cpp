// Command-line parsing of the linuxflr tool.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliOptions.h"

using namespace filerestore::linuxflr::cli;

namespace {

SCommandLine Parse(std::vector<std::string> args) {
    args.insert(args.begin(), "linuxflr");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return ParseCommandLine(int(argv.size()), argv.data());
}

}  // namespace

TEST(CliOptions, RestoreTakesSourcesThenDestAndOptions) {
    const auto line = Parse({"restore", "/m/a", "/m/b", "/out", "--overwrite", "--point-time", "20240229235959",
                             "--filter", "*.conf", "--exclude", "x*", "--filter", "a/b", "--no-compress", "--json", "-v", "--remote", "ssh h linuxflr agent --stdio"});
    ASSERT_EQ(line.mode, SCommandLine::EMode::Restore);
    const auto& r = line.restore;
    EXPECT_EQ(r.sources, (std::vector<std::string>{"/m/a", "/m/b"}));
    EXPECT_EQ(r.dest, "/out");
    EXPECT_TRUE(r.overwrite);
    EXPECT_EQ(r.pointTime, "20240229235959");
    EXPECT_EQ(r.filters, (std::vector<std::string>{"*.conf", "a/b"}));
    EXPECT_EQ(r.excludes, (std::vector<std::string>{"x*"}));
    EXPECT_FALSE(r.compress);
    EXPECT_TRUE(r.checksum);
    EXPECT_TRUE(r.json);
    EXPECT_EQ(r.logLevel, ELogLevel::Verbose);
    EXPECT_EQ(r.remote, "ssh h linuxflr agent --stdio");
}

TEST(CliOptions, DefaultsAndBackupRoot) {
    const auto plain = Parse({"restore", "/m/a", "/out"});
    EXPECT_FALSE(plain.restore.overwrite);
    EXPECT_TRUE(plain.restore.compress && plain.restore.checksum);
    EXPECT_TRUE(IsValidPointTime(plain.restore.pointTime)) << plain.restore.pointTime;

    const auto backup = Parse({"restore", "--backup-root", "/mnt/b", "/etc", "/home/u"});
    EXPECT_EQ(backup.restore.backupRoot, "/mnt/b");
    EXPECT_EQ(backup.restore.paths, (std::vector<std::string>{"/etc", "/home/u"}));
    EXPECT_TRUE(backup.restore.sources.empty());

    const auto agent = Parse({"agent", "--listen", "unix:/run/flr.sock", "--fsync-each-file"});
    ASSERT_EQ(agent.mode, SCommandLine::EMode::Agent);
    EXPECT_EQ(agent.agent.listen, "/run/flr.sock");
    EXPECT_TRUE(agent.agent.fsyncEachFile);
    EXPECT_EQ(Parse({"restore", "a", "b", "--connect", "unix:/s"}).restore.connect, "/s");
    EXPECT_EQ(Parse({"--help"}).mode, SCommandLine::EMode::Help);
}

TEST(CliOptions, BadInputIsOneLineError) {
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
            ADD_FAILURE() << "accepted: " << joined;
        } catch (const CCliInputError& e) {
            EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << joined;
            EXPECT_FALSE(std::string(e.what()).empty()) << joined;
        }
    }
}

TEST(CliOptions, PointTimeNamesARealCalendarTime) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"20240229120000", true},  {"20230229120000", false}, {"20000229000000", true},
        {"19000101000000", false}, {"20241231235959", true},  {"20240431000000", false},
        {"20240101240000", false}, {"20240101006000", false}, {"2024010100000a", false},
        {"202401010000000", false}, {"", false},
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(IsValidPointTime(text), valid) << text;
}
