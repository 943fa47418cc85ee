// A restore with the protocol extension compared with what rsync -aAXH makes of the same
// tree: hard links (also across folders), symbolic links of other owners with old times,
// in one process and over a second one, and into a kept folder that gets a new name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <cstring>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

using clitest::Quote;

// What rsync would still change to make `to` equal `from` (owners, modes, times, ACLs,
// xattrs, hard links); empty when they are equal.
std::string RsyncDifferences(const std::string& from, const std::string& to, const std::string& scratch) {
    const std::string out = scratch + "/rsync.out";
    const std::string command = "rsync -aAXH --delete -n -i " + Quote(from + "/") + " " + Quote(to + "/") + " >" +
                                Quote(out) + " 2>&1";
    const int rc = std::system(command.c_str());
    std::string text = clitest::ReadText(out);
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) text += "\nrsync failed";
    return text;
}

void SetLinkOwnerAndTimes(const std::string& path, uid_t uid, gid_t gid, long sec) {
    clitest::Check(::lchown(path.c_str(), uid, gid) == 0, "lchown " + path);
    const timespec times[2] = {{sec, 5}, {sec, 500}};
    clitest::Check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

// Hard links within a folder and across folders, links of other owners with old times.
void MakeLinkedTree(const std::string& root) {
    clitest::Check(::mkdir(root.c_str(), 0755) == 0, "mkdir " + root);
    for (const char* d : {"/one", "/two", "/two/deep"}) clitest::Check(::mkdir((root + d).c_str(), 0750) == 0, d);
    clitest::Write(root + "/one/data", std::string(3 * 1048576 + 5, 'd'), 0640);
    clitest::Write(root + "/two/single", "alone\n", 0600);
    clitest::Write(root + "/pair", "two names\n", 0644);
    for (auto [from, to] : {std::pair{"/one/data", "/one/data.again"}, std::pair{"/one/data", "/two/deep/data"},
                            std::pair{"/pair", "/two/pair"}})
        clitest::Check(::link((root + from).c_str(), (root + to).c_str()) == 0, std::string("link ") + to);
    clitest::Check(::chown((root + "/pair").c_str(), 1000, 1000) == 0, "chown");
    clitest::Check(::symlink("one/data", (root + "/link").c_str()) == 0, "symlink");
    clitest::Check(::symlink("/nowhere", (root + "/two/dangling").c_str()) == 0, "symlink");
    SetLinkOwnerAndTimes(root + "/link", 65534, 65534, 1000000000);
    SetLinkOwnerAndTimes(root + "/two/dangling", 1000, 100, 1200000000);
    long t = 1500000000;
    for (const char* p : {"/one/data", "/two/single", "/pair", "/two/deep", "/two", "/one", ""})
        clitest::SetTimes(root + p, t += 100, 777);
}

class CliFidelity : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to set owners";
        if (std::system("command -v rsync >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs rsync";
        for (const char* d : {"backup", "dest", "run", "rsynced"}) ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
        MakeLinkedTree(source);
        ASSERT_EQ(std::system(("rsync -aAXH " + Quote(source + "/") + " " + Quote(tmp / "rsynced/tree/")).c_str()), 0);
    }
    SRun Run(std::vector<std::string> args) { return RunCli(args, tmp / "run"); }
    std::string Agent() const { return Quote(kCli) + " agent --stdio"; }

    fstest::TempDir tmp;
    const std::string source = tmp / "backup/tree";
};

}  // namespace

TEST_F(CliFidelity, EqualsRsyncInOneProcessAndOverAnAgent) {
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote);
        std::vector<std::string> args = {"restore", "--overwrite"};
        if (remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), {source, tmp / "dest"});
        const SRun run = Run(args);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(RsyncDifferences(tmp / "rsynced/tree", tmp / "dest/tree", tmp / "run"), "");
        struct stat st {};
        ASSERT_EQ(::stat((tmp / "dest/tree/one/data").c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 3u);
    }
}

// Kept existing folder: the tree goes to its ".RESTORED-" name, and the hard links
// follow their first path there.
TEST_F(CliFidelity, HardLinksFollowARenamedFolder) {
    ASSERT_EQ(::mkdir((tmp / "dest/tree").c_str(), 0755), 0);
    const SRun run = Run({"restore", "--itemize", "--point-time", "20240102030405", source, tmp / "dest"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(RsyncDifferences(tmp / "rsynced/tree", tmp / "dest/tree.RESTORED-20240102030405", tmp / "run"), "");
    EXPECT_NE(run.out.find("renamed folder " + tmp / "dest/tree -> " + tmp / "dest/tree.RESTORED-20240102030405"),
              std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("new hardlink " + tmp / "dest/tree.RESTORED-20240102030405/two/pair"), std::string::npos)
        << run.out;
}
