// The protocol extension through the linuxflr command: the plain protocol on request,
// and going on past a source file that cannot be read, in one process and over a
// second one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::DescribeTree;
using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

using clitest::Quote;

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

namespace {

// getfacl's lines for `path`, numeric, without the header that names the file.
std::string AclOf(const std::string& path) {
    std::string out;
    FILE* pipe = ::popen(("getfacl -n --omit-header " + Quote(path) + " 2>&1").c_str(), "r");
    if (!pipe) return "(getfacl did not run)";
    char buffer[512];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

}  // namespace

// FIFOs keep their ACL, and two names of one FIFO stay two names of one restored FIFO,
// also across SOURCEs of one run; in one process and over a second one.
TEST_F(CliExtension, SpecialFilesKeepTheirAclAndTheirHardLinks) {
    const std::string source = tmp / "backup/tree";
    const std::string other = tmp / "backup/other";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo((source + "/pipe").c_str(), 0640), 0);
    ASSERT_EQ(std::system(("setfacl -m u:1234:rw,g:2345:r " + Quote(source + "/pipe")).c_str()), 0);
    ASSERT_EQ(::link((source + "/pipe").c_str(), (source + "/second").c_str()), 0);
    ASSERT_EQ(::link((source + "/pipe").c_str(), (other + "/third").c_str()), 0);
    const std::string acl = AclOf(source + "/pipe");
    ASSERT_NE(acl.find("user:1234:rw-"), std::string::npos) << acl;

    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote);
        std::vector<std::string> args = {"restore", "--overwrite"};
        if (remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), {source, other, tmp / "dest"});
        const SRun run = Run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(AclOf(tmp / "dest/tree/pipe"), acl);
        struct stat first {}, second {}, third {};
        ASSERT_EQ(::lstat((tmp / "dest/tree/pipe").c_str(), &first), 0);
        ASSERT_EQ(::lstat((tmp / "dest/tree/second").c_str(), &second), 0);
        ASSERT_EQ(::lstat((tmp / "dest/other/third").c_str(), &third), 0);
        EXPECT_TRUE(S_ISFIFO(first.st_mode));
        EXPECT_EQ(first.st_ino, second.st_ino);
        EXPECT_EQ(first.st_ino, third.st_ino);
        EXPECT_EQ(first.st_nlink, 3u);
    }
}

// A guest that may not create devices makes neither a device nor its further names,
// counts both restored and says so; the rest of the tree arrives.
TEST_F(CliExtension, AHardLinkedDeviceThatCannotBeMadeIsLeftOutWithAllItsNames) {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs root and setpriv";
    const std::string source = tmp / "backup/tree";
    ASSERT_EQ(::mkdir(source.c_str(), 0755), 0);
    if (::mknod((source + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make devices";
    ASSERT_EQ(::link((source + "/null").c_str(), (source + "/null2").c_str()), 0);
    clitest::Write(source + "/z.txt", "last\n", 0644);
    const std::string command = "setpriv --bounding-set=-mknod " + Quote(kCli) + " restore --json " + Quote(source) +
                                " " + Quote(tmp / "dest") + " >" + Quote(tmp / "run/out") + " 2>" +
                                Quote(tmp / "run/err");
    const int rc = std::system(command.c_str());
    const std::string err = clitest::ReadText(tmp / "run/err");
    ASSERT_TRUE(WIFEXITED(rc)) << err;
    EXPECT_EQ(WEXITSTATUS(rc), 0) << err;
    EXPECT_EQ(clitest::ReadText(tmp / "dest/tree/z.txt"), "last\n");
    struct stat st {};
    EXPECT_NE(::lstat((tmp / "dest/tree/null").c_str(), &st), 0);
    EXPECT_NE(::lstat((tmp / "dest/tree/null2").c_str(), &st), 0);
    const auto lines = clitest::NonEmptyLines(clitest::ReadText(tmp / "run/out"));
    ASSERT_FALSE(lines.empty());
    const auto summary = nlohmann::json::parse(lines.back());
    EXPECT_EQ(summary["Summary.FilesRestored"], 3);
    EXPECT_EQ(summary["Summary.FilesToRestore"], 3);
}
