// restore --update end to end, in one process and over an agent: a second run of an
// unchanged tree sends no file data and renames nothing, changed items are the only ones
// sent, -c finds contents that the quick check cannot, a run cut off half-way followed
// by --update gives the exact tree, and a changed big file sends only its changed blocks.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::kCli;
using clitest::Quote;
using clitest::SRun;

namespace {

constexpr long kMiB = 1L << 20;

// `size` bytes that differ from block to block and from one `seed` to another.
std::string Pattern(long size, unsigned seed) {
    std::string bytes(static_cast<size_t>(size), '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : bytes) c = char((x = x * 1103515245u + 12345u) >> 24);
    return bytes;
}

ino_t Inode(const std::string& path) { return fstest::LStat(path).st_ino; }

// The summary object of a --json run: its last line.
nlohmann::json Summary(const SRun& run) {
    const auto lines = clitest::NonEmptyLines(run.out);
    if (lines.empty()) return nlohmann::json::object();
    return nlohmann::json::parse(lines.back(), nullptr, false);
}

// Whether anything below `root` carries a ".RESTORED-" name.
bool AnyRenamed(const std::string& root, const std::string& scratch) {
    return !clitest::Output("find " + Quote(root) + " -name '*.RESTORED-*'", scratch).empty();
}

class CliUpdate : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        if (std::system("command -v rsync >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs rsync";
        for (const char* d : {"backup", "dest", "run"}) ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
        clitest::MakeSampleTree(source);
        ASSERT_EQ(::link((source + "/small.txt").c_str(), (source + "/plain/small.hard").c_str()), 0);
    }
    bool Remote() const { return GetParam(); }
    std::string Agent() const { return Quote(kCli) + " agent --stdio"; }
    // linuxflr restore `options` SOURCE DEST, over the agent with the parameter.
    SRun Restore(std::vector<std::string> options, const std::string& from = "") {
        std::vector<std::string> args = {"restore"};
        if (Remote()) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {from.empty() ? source : from, dest});
        return clitest::RunCli(args, tmp / "run");
    }
    // What rsync would still change to make the copy equal the source; empty when equal.
    std::string Differences(const std::string& copy) {
        return clitest::Output("rsync -naAXHc -i --numeric-ids " + Quote(source + "/") + " " + Quote(copy + "/"),
                               tmp / "run");
    }
    // Items of the source that are files, links or special files.
    long NonFolders() {
        return std::stol(clitest::Output("find " + Quote(source) + " ! -type d | wc -l", tmp / "run"));
    }

    fstest::TempDir tmp;
    const std::string source = tmp / "backup/tree";
    const std::string dest = tmp / "dest";
    const std::string copy = tmp / "dest/tree";
};

INSTANTIATE_TEST_SUITE_P(Sides, CliUpdate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OverAnAgent" : "InOneProcess"; });

TEST_P(CliUpdate, SecondRunOfAnUnchangedTreeSendsNoFileDataAndRenamesNothing) {
    const SRun first = Restore({});
    ASSERT_EQ(first.status, 0) << first.err;
    const ino_t big = Inode(copy + "/big.bin");

    // Default keep-existing mode: nothing is renamed, nothing is sent.
    const SRun again = Restore({"-u", "--json", "-ii"});
    ASSERT_EQ(again.status, 0) << again.err;
    const nlohmann::json summary = Summary(again);
    EXPECT_EQ(summary["Summary.Status"], "ok") << again.out;
    EXPECT_EQ(summary["Summary.BytesTransmitted"], 0) << again.out;
    EXPECT_EQ(summary["Summary.FilesRestored"], 0) << again.out;
    EXPECT_EQ(summary["Summary.FilesToRestore"], 0) << again.out;
    EXPECT_EQ(summary["Summary.FilesUpToDate"], NonFolders()) << again.out;
    EXPECT_EQ(summary["Summary.BytesUpToDate"], 2621440 + 17 + 15 + 4 + 6) << again.out;
    EXPECT_EQ(summary["Summary.BytesMatched"], 0) << again.out;
    long upToDate = 0;
    for (const auto& item : summary["Summary.Items"]) {
        if (item["Kind"] == "folder") {
            EXPECT_EQ(item["Outcome"], "replaced") << item.dump();  // merged into
        } else {
            EXPECT_EQ(item["Outcome"], "uptodate") << item.dump();
            ++upToDate;
        }
    }
    EXPECT_EQ(upToDate, NonFolders()) << again.out;
    EXPECT_FALSE(AnyRenamed(dest, tmp / "run"));
    EXPECT_EQ(Inode(copy + "/big.bin"), big) << "an up-to-date file was written again";
    EXPECT_EQ(Differences(copy), "");
    EXPECT_NE(again.err.find(" up to date ("), std::string::npos) << again.err;

    // The dry run of a local target sees the same: the folders are merged into, nothing
    // else is listed.
    if (!Remote()) {
        const SRun dry = Restore({"-u", "-n"});
        ASSERT_EQ(dry.status, 0) << dry.err;
        for (const std::string& line : clitest::NonEmptyLines(dry.out))
            EXPECT_TRUE(line.rfind("overwrite ", 0) == 0 && line.back() == '/') << line;
        EXPECT_NE(dry.err.find("would restore 4 items (4 folders, 0 files), 0 B: 0 new, 4 overwritten, 0 renamed; " +
                               std::to_string(NonFolders()) + " up to date"),
                  std::string::npos)
            << dry.err;
    }

    // -ii lines show what -i leaves out; -v lists none of it.
    const SRun lines = Restore({"-u", "-ii"});
    ASSERT_EQ(lines.status, 0) << lines.err;
    EXPECT_NE(lines.out.find("uptodate file " + copy + "/big.bin\n"), std::string::npos) << lines.out;
    EXPECT_NE(lines.out.find("uptodate link " + copy + "/link\n"), std::string::npos) << lines.out;
    const SRun once = Restore({"-u", "-i"});
    ASSERT_EQ(once.status, 0) << once.err;
    EXPECT_EQ(once.out.find("uptodate"), std::string::npos) << once.out;
    const SRun verbose = Restore({"-u", "-v"});
    ASSERT_EQ(verbose.status, 0) << verbose.err;
    EXPECT_EQ(verbose.out.find("big.bin"), std::string::npos) << verbose.out;
    EXPECT_FALSE(AnyRenamed(dest, tmp / "run"));
}

// Each of size, contents, modification time and mode makes a file differ; the rest stays
// as it is, on its inode. Keep-existing mode restores the changed ones beside the old.
TEST_P(CliUpdate, OnlyChangedItemsAreSent) {
    for (const bool overwrite : {true, false}) {
        SCOPED_TRACE(overwrite ? "--overwrite" : "keep existing");
        clitest::Check(std::system(("rm -rf " + Quote(copy)).c_str()) == 0, "rm");
        const SRun first = Restore({});
        ASSERT_EQ(first.status, 0) << first.err;
        const ino_t big = Inode(copy + "/big.bin");
        fstest::WriteFile(source + "/empty", "now with bytes\n", 0600);
        clitest::SetTimes(source + "/plain/notes.txt", 1700000000, 5);
        ASSERT_EQ(::chmod((source + "/sub/deep/leaf.conf").c_str(), 0400), 0);
        ASSERT_EQ(::unlink((source + "/link").c_str()), 0);
        ASSERT_EQ(::symlink("empty", (source + "/link").c_str()), 0);

        std::vector<std::string> options = {"-u", "-i"};
        if (overwrite) options.push_back("--overwrite");
        const SRun again = Restore(options);
        ASSERT_EQ(again.status, 0) << again.err;
        std::vector<std::string> sent;
        for (const std::string& line : clitest::NonEmptyLines(again.out))
            if (line.find(" folder ") == std::string::npos) sent.push_back(line);
        const std::string how = overwrite ? "replaced " : "renamed ";
        std::vector<std::string> want;
        for (const char* item : {"file /empty", "link /link", "file /plain/notes.txt", "file /sub/deep/leaf.conf"}) {
            const std::string text = item;
            const size_t blank = text.find(' ');
            want.push_back(how + text.substr(0, blank + 1) + copy + text.substr(blank + 1));
        }
        std::sort(sent.begin(), sent.end());
        std::sort(want.begin(), want.end());
        ASSERT_EQ(sent.size(), want.size()) << again.out;
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sent[i].rfind(want[i], 0), 0u) << sent[i];
        EXPECT_EQ(Inode(copy + "/big.bin"), big);
        if (overwrite) {
            EXPECT_EQ(Differences(copy), "");
        } else {
            // The old items stay; exactly the four changed ones have a restored copy.
            const std::string renamed = clitest::Output("find " + Quote(copy) + " -name '*.RESTORED-*' | wc -l", tmp / "run");
            EXPECT_EQ(std::stol(renamed), 4) << renamed;
        }
        // Back to the first state for the next round.
        clitest::MakeSampleTree(tmp / "backup/fresh");
        clitest::Check(std::system(("rm -rf " + Quote(source) + " && mv " + Quote(tmp / "backup/fresh") + " " +
                                    Quote(source) + " && ln " + Quote(source + "/small.txt") + " " +
                                    Quote(source + "/plain/small.hard"))
                                       .c_str()) == 0,
                       "reset the source");
    }
}

// A run stopped half-way (Ctrl-C) leaves complete files and no partial one; --update
// then sends the rest, in keep-existing mode too, and the copy is the source.
TEST_P(CliUpdate, InterruptedRunThenUpdateGivesTheExactTree) {
    if (std::system("command -v pv >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs pv";
    for (int i = 0; i < 12; ++i)
        clitest::Write(source + "/part" + std::to_string(i) + ".bin", Pattern(2 * kMiB, unsigned(i)), 0644);
    // Slow enough to be stopped in the middle: about 1 MiB a second toward the agent.
    const std::string slow = "pv -q -L 1M | " + Agent();
    clitest::CProcess first({"restore", "--no-compress", "--remote", slow, source, dest}, tmp / "run");
    const auto arrived = [&] {
        int n = 0;
        for (int i = 0; i < 12; ++i) {
            struct stat st {};
            n += ::lstat((copy + "/part" + std::to_string(i) + ".bin").c_str(), &st) == 0;
        }
        return n;
    };
    for (int waited = 0; waited < 600 && arrived() == 0; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_GT(arrived(), 0) << "no file arrived";
    first.Signal(SIGINT);
    const SRun stopped = first.Wait();
    ASSERT_EQ(stopped.status, 130) << stopped.err;
    ASSERT_LT(arrived(), 12) << "the first run was not cut off";

    const SRun again = Restore({"-u", "--json"});
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_GE(Summary(again)["Summary.FilesUpToDate"], 1) << again.out;
    EXPECT_FALSE(AnyRenamed(dest, tmp / "run"));
    EXPECT_EQ(Differences(copy), "");
}

// The quick check trusts size and times: a copy damaged without a change of either is
// left as it is, unless -c compares the contents too.
TEST_P(CliUpdate, ChecksumFindsWhatTheQuickCheckCannot) {
    const SRun first = Restore({});
    ASSERT_EQ(first.status, 0) << first.err;
    const struct stat before = fstest::LStat(copy + "/big.bin");
    {
        std::string bytes = clitest::ReadText(copy + "/big.bin");
        bytes[1234567] ^= 0x40;
        clitest::Write(copy + "/big.bin", bytes, before.st_mode & 07777);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, (copy + "/big.bin").c_str(), times, 0), 0);
    }
    const SRun quick = Restore({"-u", "--overwrite", "--json"});
    ASSERT_EQ(quick.status, 0) << quick.err;
    EXPECT_EQ(Summary(quick)["Summary.FilesRestored"], 0) << quick.out;
    EXPECT_NE(Differences(copy), "");

    const SRun checked = Restore({"-u", "-c", "--overwrite", "--json"});
    ASSERT_EQ(checked.status, 0) << checked.err;
    const nlohmann::json summary = Summary(checked);
    EXPECT_EQ(summary["Summary.FilesRestored"], 1) << checked.out;
    EXPECT_EQ(summary["Summary.FilesUpToDate"], NonFolders() - 1) << checked.out;
    EXPECT_EQ(Differences(copy), "");
}

// A big file changed in two of its blocks sends those two only, where the delta is on:
// by default over an agent, with --delta in one process, never under --delta-min or with
// --no-delta. A grown file matches its old blocks as well.
TEST_P(CliUpdate, ChangedBigFileSendsOnlyItsChangedBlocks) {
    struct Case {
        const char* name;
        std::vector<std::string> options;
        bool grow;
        bool delta;  // blocks matched
    };
    const Case cases[] = {
        {"default", {}, false, Remote()},
        {"--delta", {"--delta"}, false, true},
        {"--no-delta", {"--no-delta"}, false, false},
        {"above --delta-min", {"--delta", "--delta-min", "32M"}, false, false},
        {"grown", {"--delta"}, true, true},
    };
    const std::string file = source + "/image.raw";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clitest::Check(std::system(("rm -rf " + Quote(copy)).c_str()) == 0, "rm");
        std::string bytes = Pattern(24 * kMiB, 7);
        clitest::Write(file, bytes, 0644);
        const SRun first = Restore({"--filter", "image.raw"});
        ASSERT_EQ(first.status, 0) << first.err;
        for (const long block : {3L, 17L}) bytes[size_t(block * kMiB + 99)] ^= 1;
        if (c.grow) bytes += Pattern(3 * kMiB, 8);
        clitest::Write(file, bytes, 0644);
        clitest::SetTimes(file, 1800000000, 1);

        std::vector<std::string> options = {"-u", "--overwrite", "--json", "--filter", "image.raw"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const SRun again = Restore(options);
        ASSERT_EQ(again.status, 0) << again.err;
        const nlohmann::json summary = Summary(again);
        const long size = long(bytes.size());
        EXPECT_EQ(summary["Summary.FilesRestored"], 1) << again.out;
        EXPECT_EQ(summary["Summary.BytesRestored"], size) << again.out;
        EXPECT_EQ(summary["Summary.BytesMatched"], c.delta ? 22 * kMiB : 0) << again.out;
        if (c.delta) {
            EXPECT_NE(again.err.find("22.0 MiB of it matched, not sent"), std::string::npos) << again.err;
        }
        EXPECT_EQ(clitest::ReadText(copy + "/image.raw"), bytes);
        EXPECT_EQ(fstest::LStat(copy + "/image.raw").st_mtim.tv_sec, 1800000001);  // as SetTimes sets it
    }
}

}  // namespace
