/*
 * Takes the metadata of real files, folders and links from disk, sends it through a stream and
 * applies it to another item, then compares the two. Each case creates its source item through a
 * prepare function, and results are checked both as objects and as what the file system reports
 * afterwards. Further tests give the class missing paths, a record cut short and a status that is
 * out of date, and expect exceptions. The cases change owners and call setfacl, so the tests need
 * the right to do so and a file system with ACLs and user attributes.
 */
#include "linuxflr/wire/LinuxFlrItemMeta.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "FsTestUtil.h"
#include "linuxflr/LinuxFlrStream.h"

using filerestore::linuxflr::CLinuxFlrItemMeta;
using filerestore::linuxflr::CLinuxFlrStream;

namespace {

// Gathers attributes into a map, so two items compare with one equality whatever order their names
// are listed in. The l-variants read a link itself and not its target. A failed listing gives -1,
// so the loop does not run and the map stays empty.
std::map<std::string, std::string> Xattrs(const std::string& path) {
    std::map<std::string, std::string> out;
    char names[65536];
    const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    // The names lie back to back, each ended by a zero byte: for "user.a" and "user.b" n is 14 and
    // i goes 0, 7, 14.
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
        const std::string name = names + i;
        // The system's policy labels an item when it is created, so source and target may differ
        // here without any copying error.
        if (name == "security.selinux") continue;
        char value[65536];
        const ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        // The length is passed on because a value may contain zero bytes, which would otherwise
        // cut the string short.
        if (v >= 0) out[name] = std::string(value, static_cast<std::size_t>(v));
    }
    return out;
}

// A fatal assertion leaves just this function, so a failed command marks the test failed while the
// caller runs on.
void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

struct Item {
    const char* name;
    bool folder;
    // Whether the collected ACL must be non-empty. A user attribute alone does not count.
    bool extendedAcl;
    std::function<void(const std::string&)> prepare;
};

}  // namespace

// Metadata collected from a real item, written to one end of a connection, read from
// the other and applied to a fresh item gives that item the same attributes and ACL;
// the next message's code follows the ACL record directly.
TEST(LinuxFlrItemMeta, TravelsAndAppliesExactly) {
    const Item items[] = {
        {"file with named entries, set-id bits and another owner", false, true,
         [](const std::string& p) {
             fstest::WriteFile(p, "data", 0640);
             Shell("setfacl -m u:1234:rw,g:5678:r,m::rw '" + p + "'");
             ASSERT_EQ(::chown(p.c_str(), 4321, 8765), 0);
             // Set after the chown, because changing the owner can clear the set-id bits. On a
             // file with an ACL the group digit becomes the mask, so the 5 turns the mask from rw
             // into r-x.
             ASSERT_EQ(::chmod(p.c_str(), 06750), 0);
             // The zero byte in the middle shows whether the value travels by its length of 3 or
             // stops at "a".
             ASSERT_EQ(::lsetxattr(p.c_str(), "user.note", "a\0b", 3, 0), 0);
         }},
        {"folder with a default ACL", true, true,
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
             Shell("setfacl -d -m u:1234:rwx,g::r-x,o::- '" + p + "'");
             // The default ACL applies to items created inside the folder, so changing the
             // folder's own mode leaves it in place.
             ASSERT_EQ(::chmod(p.c_str(), 01775), 0);
         }},
        {"plain file", false, false, [](const std::string& p) { fstest::WriteFile(p, "", 0600); }},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        fstest::TempDir dir;
        const std::string src = dir / "src", dst = dir / "dst";
        item.prepare(src);
        // Access time first, then modification time. They differ, and both have nanoseconds, so
        // swapped or rounded times are noticed. They are set after prepare, whose writes would
        // change them.
        struct timespec times[2] = {{1000000000, 123456789}, {1500000000, 987654321}};
        ASSERT_EQ(::utimensat(AT_FDCWD, src.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        // The target must exist and be of the same kind before Apply. In the first two cases its
        // mode differs from the source's, so equal modes there are the work of Apply.
        if (item.folder)
            ASSERT_EQ(::mkdir(dst.c_str(), 0700), 0);
        else
            fstest::WriteFile(dst, "", 0600);

        auto [a, b] = io::memory_stream_t::Pair();
        CLinuxFlrStream out(*a), in(*b);
        auto sent = CLinuxFlrItemMeta::Collect(src);
        // Checked before the trip, since an ACL missed while collecting would still compare equal
        // on both ends.
        EXPECT_EQ(sent->Acl().Empty(), !item.extendedAcl);
        sent->Write(out);
        out.WriteInt32(0x5A5A5A5A);
        auto got = CLinuxFlrItemMeta::Read(in);
        // If Read took too few or too many bytes, this number would not come out whole.
        EXPECT_EQ(in.ReadInt32(), 0x5A5A5A5A);
        EXPECT_EQ(got->FileInfo(), sent->FileInfo());
        EXPECT_EQ(got->Acl(), sent->Acl());

        got->Apply(dst);
        const struct stat s = fstest::LStat(src), d = fstest::LStat(dst);
        // st_mode holds the file type and the set-id and sticky bits besides the permissions.
        EXPECT_EQ(d.st_mode, s.st_mode) << std::oct << d.st_mode << " vs " << s.st_mode;
        EXPECT_EQ(d.st_uid, s.st_uid);
        EXPECT_EQ(d.st_gid, s.st_gid);
        EXPECT_EQ(d.st_mtim.tv_sec, s.st_mtim.tv_sec);
        EXPECT_EQ(d.st_mtim.tv_nsec, s.st_mtim.tv_nsec);
        EXPECT_EQ(d.st_atim.tv_sec, s.st_atim.tv_sec);
        EXPECT_EQ(d.st_atim.tv_nsec, s.st_atim.tv_nsec);
        EXPECT_EQ(Xattrs(dst), Xattrs(src));  // ACLs included, as system.posix_acl_*
        EXPECT_EQ(CLinuxFlrItemMeta::Collect(dst)->Acl(), sent->Acl());
    }
}

TEST(LinuxFlrItemMeta, FailuresOfTheServicesPassThrough) {
    fstest::TempDir dir;
    EXPECT_THROW(CLinuxFlrItemMeta::Collect(dir / "missing"), std::exception);
    // Collected from a folder that exists, so the exception from Apply can come just from the
    // missing target.
    auto meta = CLinuxFlrItemMeta::Collect(dir.path());
    EXPECT_THROW(meta->Apply(dir / "missing"), std::exception);

    fstest::StringStream truncated;
    CLinuxFlrStream out(truncated);
    meta->Write(out);
    // The record is complete but for its last byte, so Read must notice the end even in the final
    // field.
    truncated.data.pop_back();
    CLinuxFlrStream in(truncated);
    EXPECT_THROW(CLinuxFlrItemMeta::Read(in), std::exception);
}

// The walk hands its lstat of an item on: the metadata collected with it equals what
// the item gives read whole, for items with and without extended attributes and ACLs
// (the ACL is read only when the attribute names list one), links included.
TEST(LinuxFlrItemMeta, CollectedWithTheWalksStatusAsFromThePathAlone) {
    // Most cases carry a single feature, so a wrong decision about reading the ACL points to one
    // named case. The user attribute gives a name list that is not empty, yet the ACL must be.
    const Item items[] = {
        {"plain file", false, false, [](const std::string& p) { fstest::WriteFile(p, "x", 0640); }},
        {"file with an access ACL only", false, true,
         [](const std::string& p) {
             fstest::WriteFile(p, "x", 0640);
             Shell("setfacl -m u:1234:r '" + p + "'");
         }},
        {"file with a user attribute only", false, false,
         [](const std::string& p) {
             fstest::WriteFile(p, "x", 0600);
             ASSERT_EQ(::lsetxattr(p.c_str(), "user.note", "v", 1, 0), 0);
         }},
        {"folder with a default ACL only", true, true,
         [](const std::string& p) {
             ASSERT_EQ(::mkdir(p.c_str(), 0750), 0);
             Shell("setfacl -d -m u:1234:rx '" + p + "'");
         }},
        {"plain folder", true, false, [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
        {"symbolic link", false, false, [](const std::string& p) { ASSERT_EQ(::symlink("nowhere", p.c_str()), 0); }},
    };
    for (const auto& item : items) {
        SCOPED_TRACE(item.name);
        fstest::TempDir dir;
        const std::string src = dir / "src";
        item.prepare(src);
        // For the link this describes the link itself; following it would fail, as "nowhere" does
        // not exist.
        const struct stat st = fstest::LStat(src);
        const auto fromStatus = CLinuxFlrItemMeta::Collect(src, st);
        const auto whole = CLinuxFlrItemMeta::Collect(src);
        EXPECT_EQ(fromStatus->FileInfo(), whole->FileInfo());
        EXPECT_EQ(fromStatus->Acl(), whole->Acl());
        // Two collections that both missed the ACL would still be equal, so the expected outcome
        // is checked as well.
        EXPECT_EQ(fromStatus->Acl().Empty(), !item.extendedAcl);
        EXPECT_EQ(fromStatus->FileInfo().mode, st.st_mode);
    }
}

// An item gone since the walk's lstat fails its collection, as one gone before it does.
TEST(LinuxFlrItemMeta, ItemGoneSinceTheWalksStatusFails) {
    fstest::TempDir dir;
    fstest::WriteFile(dir / "f", "x");
    const struct stat st = fstest::LStat(dir / "f");
    // The status stays valid while the path is stale, so Collect has to go to the path again to
    // notice.
    ASSERT_EQ(::unlink((dir / "f").c_str()), 0);
    EXPECT_THROW(CLinuxFlrItemMeta::Collect(dir / "f", st), std::exception);
}
