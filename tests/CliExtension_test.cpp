// The protocol extension through the linuxflr command: the plain protocol on request,
// and going on past a source file that cannot be read, in one process and over a
// second one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::DescribeTree;
using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

std::string Quote(const std::string& s) { return "'" + s + "'"; }

class CliExtension : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((tmp / "backup").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tmp / "dest").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tmp / "run").c_str(), 0755), 0);
    }
    SRun Run(std::vector<std::string> args, int limit = 60) { return RunCli(args, tmp / "run", limit); }
    std::string Agent() const { return Quote(kCli) + " agent --stdio"; }

    // The tool run without the right to read what its mode forbids, as a process that
    // is root only by its owner and group rights would be.
    SRun RunUnprivileged(const std::vector<std::string>& args) {
        std::string command = "setpriv --bounding-set=-dac_override,-dac_read_search " + Quote(kCli);
        for (const auto& a : args) command += " " + Quote(a);
        command += " >" + Quote(tmp / "run/out") + " 2>" + Quote(tmp / "run/err");
        SRun run;
        const int rc = std::system(command.c_str());
        run.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
        run.out = clitest::ReadText(tmp / "run/out");
        run.err = clitest::ReadText(tmp / "run/err");
        return run;
    }
    static bool CanDropReadRights() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

    fstest::TempDir tmp;
};

}  // namespace

// --protocol plain restores exactly as the extended default does, and never offers.
TEST_F(CliExtension, PlainProtocolOnRequest) {
    const std::string source = tmp / "backup/tree";
    clitest::MakeSampleTree(source);
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote);
        std::vector<std::string> args = {"restore", "--protocol", "plain", "-v", "--log", tmp / "run/log"};
        if (remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), {"--overwrite", source, tmp / "dest"});
        const SRun run = Run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(DescribeTree(source), DescribeTree(tmp / "dest/tree"));
        EXPECT_EQ(clitest::ReadText(tmp / "run/log").find("protocol extension"), std::string::npos);
        // What the plain protocol cannot keep is said once, on the screen.
        const std::string warning = "linuxflr: warning: with --protocol plain hard links become separate files, "
                                    "symbolic links get no owner and times, FIFOs, sockets and devices are skipped, "
                                    "-v lists no items";
        EXPECT_NE(run.err.find(warning), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(warning), run.err.rfind(warning)) << run.err;
    }
    EXPECT_EQ(Run({"restore", "--protocol", "newest", source, tmp / "dest"}).status, 2);
}

// A file and a folder the appliance side cannot read: with --fail-fast the restore
// fails; by default both are left out (the folder with everything below it), the rest
// restored with the folders' metadata, both listed with their reasons, status 3.
TEST_F(CliExtension, GoesOnPastAnUnreadableFileAndFolderByDefault) {
    if (!CanDropReadRights()) GTEST_SKIP() << "needs root and setpriv";
    const std::string source = tmp / "backup/tree";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    clitest::Write(source + "/a.txt", "first\n", 0644);
    clitest::Write(source + "/secret", "not for you\n", 0000);
    ASSERT_EQ(::mkdir((source + "/locked").c_str(), 0755), 0);
    clitest::Write(source + "/locked/inside", "hidden\n", 0644);
    ASSERT_EQ(::chmod((source + "/locked").c_str(), 0000), 0);
    ASSERT_EQ(::mkdir((source + "/open").c_str(), 0750), 0);
    clitest::Write(source + "/open/z.txt", "last\n", 0644);

    ASSERT_EQ(::mkdir((tmp / "failed").c_str(), 0755), 0);
    const SRun failing = RunUnprivileged({"restore", "--fail-fast", source, tmp / "failed"});
    EXPECT_EQ(failing.status, 1) << failing.err;
    EXPECT_EQ(Run({"restore", "--fail-fast", "--keep-going", source, tmp / "failed"}).status, 2);

    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote);
        std::vector<std::string> args = {"restore", "--overwrite", "--json"};
        if (remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), {source, tmp / "dest"});
        const SRun run = RunUnprivileged(args);
        ASSERT_EQ(run.status, 3) << run.err;
        EXPECT_NE(run.err.find("linuxflr: abandoned " + source + "/secret: could not be read: Permission denied\n"),
                  std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("linuxflr: abandoned " + source + "/locked: could not be read: Permission denied "
                               "(left out with everything below it)"),
                  std::string::npos)
            << run.err;
        EXPECT_EQ(clitest::ReadText(tmp / "dest/tree/a.txt"), "first\n");
        EXPECT_EQ(clitest::ReadText(tmp / "dest/tree/open/z.txt"), "last\n");
        struct stat st {};
        EXPECT_NE(::lstat((tmp / "dest/tree/secret").c_str(), &st), 0);
        EXPECT_NE(::lstat((tmp / "dest/tree/locked").c_str(), &st), 0);
        ASSERT_EQ(::lstat((tmp / "dest/tree/open").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0750u) << "the folder's metadata arrived";
        ASSERT_EQ(::lstat((tmp / "dest/tree").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        const auto lines = clitest::NonEmptyLines(run.out);
        ASSERT_FALSE(lines.empty());
        const auto summary = nlohmann::json::parse(lines.back());
        EXPECT_EQ(summary["Summary.Status"], "partial");
        EXPECT_EQ(summary["Summary.ExitStatus"], 3);
        ASSERT_EQ(summary["Summary.Abandoned"].size(), 2u);
        EXPECT_EQ(summary["Summary.FilesRestored"], 2);
        EXPECT_EQ(summary["Summary.FilesToRestore"], 2);
        EXPECT_EQ(summary["Summary.BytesRestored"], 11);
    }
}
