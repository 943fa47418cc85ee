// What rsync -aAXH keeps beyond files, folders and links, restored through the protocol
// extension in one process and over an agent, and compared with rsync's own copy of the
// same tree: sparse files (their allocated size as well as their bytes), FIFOs, sockets
// and devices, extended attributes of symbolic links, hard-linked symbolic links, and
// hard links across the SOURCEs of one run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

constexpr long kMiB = 1L << 20;

using clitest::Quote;

using clitest::Output;

// What rsync would still change to make `to` equal `from`, comparing contents too;
// empty when they are equal.
std::string RsyncDifferences(const std::string& from, const std::string& to, const std::string& scratch) {
    return Output("rsync -naAXHc -i --numeric-ids --delete " + Quote(from + "/") + " " + Quote(to + "/"), scratch);
}

// A file of `size` bytes that holds `extents` (offset, length) of data and holes elsewhere.
long Allocated(const std::string& path) {
    struct stat st {};
    clitest::Check(::lstat(path.c_str(), &st) == 0, "lstat " + path);
    return static_cast<long>(st.st_blocks) * 512;
}

// The sparse layouts of real images: 4 KiB of data in every MiB of 256 MiB, a 2 GiB file
// with three small extents (one not aligned on a page), a trailing hole, a file whose
// zeros are written (allocated) in the source, and a file of nothing but a hole.
const std::vector<std::string> kSparseFiles = {"every-mib", "three-extents", "trailing-hole", "written-zeros",
                                               "only-hole"};

void MakeSparseTree(const std::string& root) {
    clitest::Check(::mkdir(root.c_str(), 0755) == 0, "mkdir " + root);
    clitest::WriteSparseLayouts(root);
    std::string zeros = std::string(kMiB, 'x') + std::string(2 * kMiB, '\0') + std::string(kMiB / 2, 'y');
    clitest::Write(root + "/written-zeros", zeros, 0600);
    long t = 1500000000;
    for (const auto& name : kSparseFiles) clitest::SetTimes(root + "/" + name, t += 100, 250);
    clitest::SetTimes(root, t + 100, 0);
}

// A bound Unix socket at `path` (the socket file stays when the descriptor is closed).
void MakeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    clitest::Check(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    clitest::Check(path.size() < sizeof address.sun_path, "socket path too long: " + path);
    std::strcpy(address.sun_path, path.c_str());
    clitest::Check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind " + path);
    ::close(fd);
}

void SetLinkMeta(const std::string& path, uid_t uid, gid_t gid, long sec) {
    clitest::Check(::lchown(path.c_str(), uid, gid) == 0, "lchown " + path);
    const timespec times[2] = {{sec, 5}, {sec, 500}};
    clitest::Check(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

// Every special kind with its own owner, mode, times and an attribute; links with
// trusted.* attributes (the kernel keeps user.* off links); a link with three names.
void MakeSpecialTree(const std::string& root) {
    clitest::Check(::mkdir(root.c_str(), 0755) == 0, "mkdir " + root);
    clitest::Check(::mkdir((root + "/dev").c_str(), 0750) == 0, "mkdir dev");
    clitest::Check(::mkfifo((root + "/fifo").c_str(), 0640) == 0, "mkfifo");
    MakeSocket(root + "/sock");
    clitest::Check(::mknod((root + "/dev/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0, "mknod c");
    clitest::Check(::mknod((root + "/dev/loop").c_str(), S_IFBLK | 0660, makedev(7, 200)) == 0, "mknod b");
    clitest::Check(::chown((root + "/dev/loop").c_str(), 0, 6) == 0, "chown");
    clitest::Check(::chown((root + "/fifo").c_str(), 1000, 1000) == 0, "chown");
    clitest::Check(::chmod((root + "/sock").c_str(), 0711) == 0, "chmod");
    clitest::Check(::setxattr((root + "/fifo").c_str(), "trusted.kind", "fifo", 4, 0) == 0, "setxattr");
    clitest::Write(root + "/target", "t\n", 0644);
    clitest::Check(::symlink("target", (root + "/link").c_str()) == 0, "symlink");
    clitest::Check(::lsetxattr((root + "/link").c_str(), "trusted.label", "system_u:object_r", 17, 0) == 0,
                   "lsetxattr");
    clitest::Check(::symlink("/elsewhere", (root + "/shared").c_str()) == 0, "symlink");
    SetLinkMeta(root + "/shared", 1000, 100, 1200000000);
    for (const char* name : {"/shared.2", "/dev/shared.3"})
        clitest::Check(::linkat(AT_FDCWD, (root + "/shared").c_str(), AT_FDCWD, (root + name).c_str(), 0) == 0,
                       std::string("link ") + name);
    long t = 1500000000;
    for (const char* p : {"/fifo", "/sock", "/dev/null", "/dev/loop", "/target", "/dev", ""})
        clitest::SetTimes(root + p, t += 100, 777);
}

class CliRsyncItems : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v rsync >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs rsync";
        for (const char* d : {"backup", "dest", "run", "rsynced"}) ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
    }
    SRun Run(std::vector<std::string> args) { return RunCli(args, tmp / "run"); }
    std::string Agent() const { return Quote(kCli) + " agent --stdio"; }
    // Restores `sources` into a fresh folder, in one process or over an agent.
    std::string Restore(const std::vector<std::string>& sources, bool remote, const std::string& name) {
        const std::string dest = tmp / name;
        clitest::Check(::mkdir(dest.c_str(), 0755) == 0, "mkdir " + dest);
        std::vector<std::string> args = {"restore", "--overwrite"};
        if (remote) args.insert(args.end(), {"--remote", Agent()});
        args.insert(args.end(), sources.begin(), sources.end());
        args.push_back(dest);
        const SRun run = Run(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return dest;
    }
    std::string Rsynced(const std::string& source, const std::string& options) {
        const std::string copy = tmp / "rsynced/tree";
        EXPECT_EQ(Output("rsync " + options + " " + Quote(source + "/") + " " + Quote(copy + "/"), tmp / "run"), "");
        return copy;
    }

    fstest::TempDir tmp;
    const std::string source = tmp / "backup/tree";
};

TEST_F(CliRsyncItems, SparseFilesTakeWhatRsyncSparseMakesOfThem) {
    MakeSparseTree(source);
    const std::string rsynced = Rsynced(source, "-aAXH --sparse");
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over an agent" : "in one process");
        const std::string restored = Restore({source}, remote, remote ? "remote" : "local") + "/tree";
        EXPECT_EQ(RsyncDifferences(source, restored, tmp / "run"), "");
        for (const auto& name : kSparseFiles) {
            SCOPED_TRACE(name);
            const long ours = Allocated(restored + "/" + name);
            const long theirs = Allocated(rsynced + "/" + name);
            EXPECT_LE(ours, theirs + theirs / 100) << ours << " bytes allocated, rsync " << theirs;
        }
    }
}

TEST_F(CliRsyncItems, SpecialFilesLinkAttributesAndLinkedLinksAreKept) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for devices, owners and trusted.* attributes";
    MakeSpecialTree(source);
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over an agent" : "in one process");
        const std::string restored = Restore({source}, remote, remote ? "remote" : "local") + "/tree";
        EXPECT_EQ(RsyncDifferences(source, restored, tmp / "run"), "");
        struct stat st {};
        ASSERT_EQ(::lstat((restored + "/dev/loop").c_str(), &st), 0);
        EXPECT_TRUE(S_ISBLK(st.st_mode));
        EXPECT_EQ(st.st_rdev, makedev(7, 200));
        ASSERT_EQ(::lstat((restored + "/dev/shared.3").c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(st.st_nlink, 3u);
        char label[64] = {};
        EXPECT_EQ(::lgetxattr((restored + "/link").c_str(), "trusted.label", label, sizeof label), 17);
    }
}

// Two SOURCEs of one run that share a file: one file with two names in the target, as
// rsync -H makes of them, in one process and over an agent.
TEST_F(CliRsyncItems, HardLinksAcrossSourcesStayOneFile) {
    for (const char* d : {"/a", "/b", "/b/deep"}) ASSERT_EQ(::mkdir((tmp / "backup" + d).c_str(), 0755), 0);
    clitest::Write(tmp / "backup/a/data", std::string(1500000, 'x'), 0640);
    ASSERT_EQ(::link((tmp / "backup/a/data").c_str(), (tmp / "backup/b/deep/data").c_str()), 0);
    ASSERT_EQ(::symlink("x", (tmp / "backup/a/l").c_str()), 0);
    ASSERT_EQ(::linkat(AT_FDCWD, (tmp / "backup/a/l").c_str(), AT_FDCWD, (tmp / "backup/b/l").c_str(), 0), 0);
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over an agent" : "in one process");
        const std::string dest = Restore({tmp / "backup/a", tmp / "backup/b"}, remote, remote ? "remote" : "local");
        struct stat first {}, second {};
        ASSERT_EQ(::lstat((dest + "/a/data").c_str(), &first), 0);
        ASSERT_EQ(::lstat((dest + "/b/deep/data").c_str(), &second), 0);
        EXPECT_EQ(first.st_ino, second.st_ino);
        EXPECT_EQ(first.st_nlink, 2u);
        ASSERT_EQ(::lstat((dest + "/a/l").c_str(), &first), 0);
        ASSERT_EQ(::lstat((dest + "/b/l").c_str(), &second), 0);
        EXPECT_EQ(first.st_ino, second.st_ino);
        EXPECT_EQ(clitest::ReadText(dest + "/b/deep/data"), std::string(1500000, 'x'));
    }
}

}  // namespace
