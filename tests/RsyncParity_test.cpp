// One tree of every item kind the restore carries, restored by the linuxflr command in one
// process and over an agent, then compared with the source by rsync itself
// (`rsync -naAXHc -i --numeric-ids --delete` must find nothing to change) and, for the
// room the files take, with what `rsync -aAXH --sparse` makes of the same tree.
//
// The tree: files small, big, empty and at the block boundaries; sparse files of the
// layouts real images have; folders with odd modes, sticky and set-group-ID bits, an empty
// one and one nobody may enter; symbolic links dangling, absolute, to a folder and with a
// target of 4,095 bytes; hard links among files, among symbolic links, among special
// files and across the two SOURCEs of the run; FIFOs, sockets, character and block
// devices; extended attributes of files, folders, links and special files; access and
// default ACLs, also of special files; names with newlines, escapes, bytes that are no
// UTF-8, characters beyond 16 bits and leading dashes; nanosecond times; owners that have
// no name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "CliTestUtil.h"
#include "FsTestUtil.h"

using clitest::Check;
using clitest::kCli;
using clitest::RunCli;
using clitest::SRun;

namespace {

constexpr long kMiB = 1L << 20;

using clitest::Quote;

using clitest::Output;

// Deterministic bytes that do not compress to nothing.
std::string Noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
    return bytes;
}

void MakeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(fd >= 0, "socket");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    Check(path.size() < sizeof address.sun_path, "socket path too long: " + path);
    std::strcpy(address.sun_path, path.c_str());
    Check(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, "bind " + path);
    ::close(fd);
}

void Mkdir(const std::string& path, mode_t mode) {
    Check(::mkdir(path.c_str(), 0700) == 0, "mkdir " + path);
    Check(::chmod(path.c_str(), mode) == 0, "chmod " + path);
}

void Own(const std::string& path, uid_t uid, gid_t gid) {
    Check(::lchown(path.c_str(), uid, gid) == 0, "lchown " + path);
}

void Xattr(const std::string& path, const std::string& name, const std::string& value) {
    Check(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0, "lsetxattr " + name + " on " + path);
}

void Link(const std::string& from, const std::string& to) {
    Check(::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0, "link " + to);
}

// Regular files: sizes around the 1 MiB block, big and empty ones, other owners with
// set-id bits, attributes and ACLs, odd names, hard links within the SOURCE.
void MakeFiles(const std::string& root) {
    Mkdir(root + "/files", 0755);
    const std::string f = root + "/files/";
    clitest::Write(f + "empty", "", 0600);
    clitest::Write(f + "small", "hello, restore\n", 0644);
    for (const long size : {kMiB - 1, kMiB, kMiB + 1, 5 * kMiB + 3})
        clitest::Write(f + "size-" + std::to_string(size), Noise(static_cast<std::size_t>(size), unsigned(size)), 0640);
    clitest::Write(f + "compressible", std::string(3 * kMiB, 'c') + "tail", 0644);
    clitest::Write(f + "setuid", "#!/bin/sh\n", 0755);
    Own(f + "setuid", 23456, 34567);
    Check(::chmod((f + "setuid").c_str(), 06755) == 0, "chmod setuid");  // after chown, which clears it
    clitest::Write(f + "nobody-has-this-name", "numeric owner\n", 0604);
    Own(f + "nobody-has-this-name", 4000000, 4000001);
    clitest::Write(f + "attributes", "with attributes\n", 0644);
    Xattr(f + "attributes", "user.plain", "value");
    Xattr(f + "attributes", "user.empty", "");
    Xattr(f + "attributes", "user.binary", std::string("\0\x01\xff\n", 4));
    Xattr(f + "attributes", "user.large", Noise(3000, 7));
    Xattr(f + "attributes", "trusted.note", "trusted");
    Xattr(f + "attributes", "security.note", "security");
    clitest::Write(f + "acl", "with an ACL\n", 0640);
    clitest::SetAcl(f + "acl", ACL_TYPE_ACCESS, "u::rw-,u:23456:r--,g::r--,g:34567:rw-,m::rw-,o::---");
    for (const std::string& name : std::vector<std::string>{"new\nline", "tab\there", "esc\033[1m", "bad\xff\xfe", "surrogate\xed\xa0\x80",
                                   "-leading-dash", "--", " spaced ", "back\\slash", "quote'\"", "\xc3\xbcml\xc3\xa4ut",
                                   "beyond\xf0\x9f\x98\x80", std::string(255, 'n')})
        clitest::Write(f + name, "name: " + name + "\n", 0644);
    clitest::Write(f + "three-names", Noise(70000, 3), 0644);
    Own(f + "three-names", 1000, 1000);
    Mkdir(f + "other", 0755);
    Link(f + "three-names", f + "three-names.2");
    Link(f + "three-names", f + "other/three-names.3");
}

// Sparse files: 4 KiB of data in every MiB of 256 MiB, 2 GiB with three small extents
// (one not on a page boundary), a trailing hole, zeros written in the source, a file of
// nothing but a hole, and zeros written in small files.
void MakeSparseFiles(const std::string& root) {
    Mkdir(root + "/sparse", 0755);
    const std::string s = root + "/sparse/";
    clitest::WriteSparseLayouts(root + "/sparse");
    clitest::Write(s + "written-zeros", Noise(kMiB, 1) + std::string(2 * kMiB, '\0') + Noise(kMiB / 2, 2), 0600);
    // Zeros written in small files, at the head, at the tail and between short runs of
    // data that lie across page boundaries.
    const std::string zeros(12288, '\0');
    clitest::Write(s + "small-zeros", zeros.substr(0, 1000), 0644);
    clitest::Write(s + "zero-pages", zeros, 0644);
    clitest::Write(s + "zero-head", zeros + "data", 0644);
    clitest::Write(s + "zero-tail", Noise(8192, 3) + zeros.substr(0, 5000), 0644);
    std::string mixed;
    for (int i = 0; i < 50; ++i) mixed += Noise(100, i) + zeros;
    clitest::Write(s + "short-runs", mixed, 0644);
}

// Folders: odd modes, sticky and set-group-ID bits, other owners, attributes, default
// and access ACLs (a file inside keeps its own, not the inherited one), an empty folder
// and one that nobody but root may enter.
void MakeFolders(const std::string& root) {
    Mkdir(root + "/folders", 0755);
    const std::string d = root + "/folders/";
    Mkdir(d + "empty", 0700);
    Mkdir(d + "sticky", 01777);
    clitest::Write(d + "sticky/inside", "in a sticky folder\n", 0666);
    Mkdir(d + "setgid", 02775);
    Own(d + "setgid", 0, 34567);
    Check(::chmod((d + "setgid").c_str(), 02775) == 0, "chmod setgid");
    clitest::Write(d + "setgid/inside", "in a set-group-ID folder\n", 0644);
    Mkdir(d + "read-only", 0555);
    clitest::Write(d + "read-only/inside", "in a read-only folder\n", 0444);
    Mkdir(d + "closed", 0);
    clitest::Write(d + "closed/inside", "behind mode 0\n", 0600);
    Mkdir(d + "owned", 0710);
    Own(d + "owned", 23456, 34567);
    Xattr(d + "owned", "user.folder", "attribute of a folder");
    Xattr(d + "owned", "trusted.folder", "trusted");
    Mkdir(d + "inherits", 0770);
    clitest::SetAcl(d + "inherits", ACL_TYPE_ACCESS, "u::rwx,u:23456:rwx,g::r-x,m::rwx,o::---");
    clitest::SetAcl(d + "inherits", ACL_TYPE_DEFAULT, "u::rwx,u:4000000:r-x,g::r-x,g:34567:rwx,m::rwx,o::---");
    // Made before the default ACL would give it one: it has none of its own.
    clitest::Write(d + "inherits/plain", "no ACL of its own\n", 0640);
    Check(::chmod((d + "inherits/plain").c_str(), 0640) == 0, "chmod");
    Mkdir(d + "inherits/sub", 0750);
    clitest::SetAcl(d + "inherits/sub", ACL_TYPE_DEFAULT, "u::rwx,g::---,o::---");
    Mkdir(d + "deep", 0755);
    Mkdir(d + "deep/a", 0755);
    Mkdir(d + "deep/a/b", 0711);
    clitest::Write(d + "deep/a/b/leaf", "leaf\n", 0400);
}

// Symbolic links: relative, dangling, absolute, to a folder, a target of 4,095 bytes, other
// owners with their own times, a trusted.* attribute (the kernel keeps user.* off links),
// and one link with three names.
void MakeLinks(const std::string& root) {
    Mkdir(root + "/links", 0755);
    const std::string l = root + "/links/";
    auto symlink = [](const std::string& target, const std::string& path) {
        Check(::symlink(target.c_str(), path.c_str()) == 0, "symlink " + path);
    };
    symlink("../files/small", l + "relative");
    symlink("no/such/thing", l + "dangling");
    symlink("/etc/hostname", l + "absolute");
    symlink("../folders", l + "to-folder");
    std::string longTarget;
    while (longTarget.size() < 4095) longTarget += "component/";
    longTarget.resize(4095);
    symlink(longTarget, l + "long-target");
    symlink("owned", l + "owned");
    Own(l + "owned", 23456, 34567);
    symlink("labelled", l + "labelled");
    Xattr(l + "labelled", "trusted.label", "system_u:object_r");
    Xattr(l + "labelled", "security.label", "label");
    symlink("/shared/target", l + "shared");
    Own(l + "shared", 1000, 100);
    Link(l + "shared", l + "shared.2");
    Mkdir(l + "sub", 0755);
    Link(l + "shared", l + "sub/shared.3");
    symlink("odd", l + "-odd\nname\xff");
}

// FIFOs, a socket and devices, with owners, modes, attributes and ACLs; a FIFO and a
// device with two names each.
void MakeSpecials(const std::string& root) {
    Mkdir(root + "/special", 0755);
    const std::string p = root + "/special/";
    Check(::mkfifo((p + "fifo").c_str(), 0640) == 0, "mkfifo");
    Own(p + "fifo", 1000, 1000);
    Xattr(p + "fifo", "trusted.kind", "fifo");
    clitest::SetAcl(p + "fifo", ACL_TYPE_ACCESS, "u::rw-,u:23456:rw-,g::r--,m::rw-,o::---");
    Check(::mkfifo((p + "linked-fifo").c_str(), 0600) == 0, "mkfifo");
    Link(p + "linked-fifo", p + "linked-fifo.2");
    MakeSocket(p + "socket");
    Check(::chmod((p + "socket").c_str(), 0711) == 0, "chmod socket");
    Check(::mknod((p + "null").c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0, "mknod c");
    Check(::mknod((p + "loop").c_str(), S_IFBLK | 0660, makedev(7, 200)) == 0, "mknod b");
    Own(p + "loop", 0, 6);
    clitest::SetAcl(p + "loop", ACL_TYPE_ACCESS, "u::rw-,g::rw-,g:34567:r--,m::rw-,o::---");
    Link(p + "loop", p + "loop.2");
    Check(::mknod((p + "big-numbers").c_str(), S_IFCHR | 0600, makedev(4000, 1048575)) == 0, "mknod c");
}

// Every item's times, with nanoseconds, folders after what they hold.
void SetAllTimes(const std::string& root) {
    static long next;
    next = 1500000000;
    ::nftw(
        root.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) {
            next += 97;
            const timespec times[2] = {{next, next % 1000000000}, {next + 3, (next * 7919) % 1000000000}};
            return ::utimensat(AT_FDCWD, path, times, AT_SYMLINK_NOFOLLOW);
        },
        64, FTW_DEPTH | FTW_PHYS);
}

// The backup: two SOURCEs, `one` with every kind, `two` with names that are hard links
// of files and links in `one`.
void MakeBackup(const std::string& backup) {
    const std::string one = backup + "/one", two = backup + "/two";
    Mkdir(one, 0750);
    MakeFiles(one);
    MakeSparseFiles(one);
    MakeFolders(one);
    MakeLinks(one);
    MakeSpecials(one);
    Mkdir(two, 0755);
    Mkdir(two + "/deep", 0700);
    Link(one + "/files/three-names", two + "/deep/three-names.4");
    Link(one + "/files/size-5242883", two + "/big");
    Link(one + "/links/shared", two + "/shared.4");
    clitest::Write(two + "/own", "only in two\n", 0644);
    SetAllTimes(backup);
}

// The regular files below `root` by their path below it, with the bytes they take.
std::map<std::string, long> Allocated(const std::string& root) {
    static std::map<std::string, long>* out;
    static std::size_t prefix;
    std::map<std::string, long> result;
    out = &result;
    prefix = root.size() + 1;
    ::nftw(
        root.c_str(),
        [](const char* path, const struct stat* st, int, struct FTW*) {
            if (S_ISREG(st->st_mode)) (*out)[std::string(path).substr(prefix)] = static_cast<long>(st->st_blocks) * 512;
            return 0;
        },
        64, FTW_PHYS);
    return result;
}

class RsyncParity : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for owners, devices and trusted.* attributes";
        if (std::system("command -v rsync >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs rsync";
        for (const char* d : {"backup", "run"}) ASSERT_EQ(::mkdir((tmp / d).c_str(), 0755), 0);
        MakeBackup(tmp / "backup");
        ASSERT_EQ(Output("rsync -aAXH --sparse " + Quote(tmp / "backup/") + " " + Quote(tmp / "rsynced/"), tmp / "run"),
                  "");
        // Allocated on the disk, as the restore's own copies are before it ends: until
        // then the blocks of a file's extent tree may not be counted yet.
        const int fd = ::open((tmp / "rsynced").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::syncfs(fd), 0);
        ::close(fd);
    }

    // Restores both SOURCEs into a fresh folder that takes the backup folder's own
    // metadata afterwards, so that the two compare whole.
    std::string Restore(bool remote) {
        const std::string dest = tmp / (remote ? "remote" : "local");
        EXPECT_EQ(::mkdir(dest.c_str(), 0755), 0);
        std::vector<std::string> args = {"restore"};
        if (remote) args.insert(args.end(), {"--remote", Quote(kCli) + " agent --stdio"});
        args.insert(args.end(), {tmp / "backup/one", tmp / "backup/two", dest});
        const SRun run = RunCli(args, tmp / "run", 240);
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("linuxflr:"), std::string::npos) << run.err;
        struct stat st {};
        EXPECT_EQ(::stat((tmp / "backup").c_str(), &st), 0);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        EXPECT_EQ(::utimensat(AT_FDCWD, dest.c_str(), times, 0), 0);
        return dest;
    }

    fstest::TempDir tmp;
};

}  // namespace

TEST_F(RsyncParity, EveryItemKindEqualsWhatRsyncMakesOfIt) {
    const auto rsynced = Allocated(tmp / "rsynced");
    for (const bool remote : {false, true}) {
        SCOPED_TRACE(remote ? "over an agent" : "in one process");
        const std::string dest = Restore(remote);
        EXPECT_EQ(Output("rsync -naAXHc -i --numeric-ids --delete " + Quote(tmp / "backup/") + " " + Quote(dest + "/"),
                         tmp / "run"),
                  "");
        const auto ours = Allocated(dest);
        ASSERT_EQ(ours.size(), rsynced.size());
        long oursTotal = 0, theirsTotal = 0;
        for (const auto& [path, theirs] : rsynced) {
            ASSERT_EQ(ours.count(path), 1u) << path;
            EXPECT_LE(ours.at(path), theirs + theirs / 100) << path << ": " << ours.at(path) << " bytes, rsync " << theirs;
            oursTotal += ours.at(path);
            theirsTotal += theirs;
        }
        EXPECT_LE(std::labs(oursTotal - theirsTotal), theirsTotal / 100) << oursTotal << " bytes, rsync " << theirsTotal;
    }
}
