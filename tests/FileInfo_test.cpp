// File information and ACLs collected from real items, carried through their records
// and applied to other items; malformed records.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <map>

#include "FsTestUtil.h"
#include "platform/FsCommon.h"
#include "platform/FileInfo.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/PosixAcl.h"
#include "platform/Util.h"

using fstest::LStat;
using fstest::StringStream;
using fstest::TempDir;

namespace {

// Every extended attribute of an item (system.posix_acl_* included), read with the
// system calls directly; the labels the target system assigns are left out.
std::map<std::string, std::string> AllXattrs(const std::string& path) {
    // A listing that fails gives the same empty map as an item without attributes, so a test
    // expecting attributes must check for them by name.
    std::map<std::string, std::string> out;
    char names[65536];
    ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
    if (n < 0) return out;
    // The kernel packs the names as zero-terminated strings one after another, so each step skips
    // a name and its terminator: for "user.a" and "user.k", n is 14 and i runs 0, 7, 14.
    for (ssize_t i = 0; i < n; i += static_cast<ssize_t>(std::strlen(names + i)) + 1) {
        std::string name = names + i;
        if (name == "security.selinux") continue;
        char value[65536];
        ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
        // The value is built from its returned length, not as a C string, so zero bytes inside it
        // survive.
        if (v >= 0) out[name] = std::string(value, static_cast<std::size_t>(v));
    }
    return out;
}

// A fatal assertion in a helper returns from the helper only; the calling test is marked failed
// but carries on. The command goes through the shell, which is why callers quote their paths.
void Shell(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void SetTimes(const std::string& path) {
    // The first entry is the access time, the second the modification time. Seconds and
    // nanoseconds differ between the two, so swapped fields or times cut to whole seconds show up
    // in a comparison.
    struct timespec ts[2] = {{1000000000, 123456789}, {1500000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

void SetXattr(const std::string& path, const std::string& name, const std::string& value) {
    // The size is passed explicitly so values may contain zero bytes, and flag 0 creates the
    // attribute or replaces an existing one.
    ASSERT_EQ(::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0), 0) << name << " " << util::str_from_errno(errno);
}

// Sends the metadata of `src` through both records and applies it to `dst`.
void Carry(const std::string& src, const std::string& dst) {
    // Both records share one stream without a separator, so they must be read back in the order
    // they were written. The result of applyMetaForFile is dropped here; callers notice what was
    // not applied by comparing the items afterwards.
    util::CFileInfo info;
    info.getInfoForFile(src, false);
    util::CPosixAclValue acl = linuxacl::CLinuxAcl::GetAclForFile(src);
    StringStream wire;
    info.Serialize(wire);
    acl.Serialize(wire);
    util::CFileInfo info2;
    info2.DeSerialize(wire);
    util::CPosixAclValue acl2 = util::CPosixAclValue::Unserialize(wire);
    // Nothing may be left over: each reader has to consume exactly the bytes its writer produced,
    // or the next record in a stream would start at the wrong place.
    EXPECT_EQ(wire.Unread(), 0u);
    EXPECT_EQ(info2, info);
    EXPECT_EQ(acl2, acl);
    info2.applyMetaForFile(dst);
    linuxacl::CLinuxAcl::SetAclForFile(dst, acl2);
}

// Compares two items of the same type, since st_mode includes the type bits. The change time is
// left out because it cannot be set. ACLs are compared as raw system.posix_acl_* attributes,
// independently of CLinuxAcl.
void ExpectSameMeta(const std::string& src, const std::string& dst) {
    struct stat a = LStat(src), b = LStat(dst);
    EXPECT_EQ(a.st_mode, b.st_mode) << std::oct << a.st_mode << " vs " << b.st_mode;
    EXPECT_EQ(a.st_uid, b.st_uid);
    EXPECT_EQ(a.st_gid, b.st_gid);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
    EXPECT_EQ(a.st_atim.tv_sec, b.st_atim.tv_sec);
    EXPECT_EQ(a.st_atim.tv_nsec, b.st_atim.tv_nsec);
    EXPECT_EQ(AllXattrs(src), AllXattrs(dst));
}

// A target file as the guest creates it.
void NewTargetFile(const std::string& path) {
    // The file is closed before any metadata is applied, so no later write through this handle can
    // move the modification time.
    auto f = posix::posix_file_t::OpenOrCreate4Write(util::str_utf82w(path), false, 0);
    f->Close();
}

// Only the two paths are prepared; each test creates the items itself. dir must stay declared
// before src and dst, because members are initialised in declaration order and both paths are
// built from it.
class FileInfoTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
};

TEST_F(FileInfoTest, FileWithNamedAclEntriesAndXattrs) {
    fstest::WriteFile(src, "data", 0640);
    // With an ACL present, the group bits of the mode show the mask, so this file of mode 0640
    // reports 0660 afterwards. Mode and ACL therefore have to agree on the target too.
    Shell("setfacl -m u:1234:rw,g:5678:r,m::rw '" + src + "'");
    // The explicit length 3 keeps the zero byte in the value; code that handled values as C
    // strings would carry only "a".
    SetXattr(src, "user.comment", std::string("a\0b", 3));
    SetXattr(src, "trusted.tag", "t");
    SetTimes(src);
    NewTargetFile(dst);
    Carry(src, dst);
    ExpectSameMeta(src, dst);
    // The comparison above would also pass if both items lacked the ACL, so its presence is
    // checked on its own.
    EXPECT_EQ(AllXattrs(dst).count("system.posix_acl_access"), 1u);
}

TEST_F(FileInfoTest, SetIdFileOfAnotherOwnerKeepsItsBitsAndCapability) {
    fstest::WriteFile(src, "x", 0644);
    // The owner is set before the mode because a change of owner clears the set-id bits of an
    // executable file, for root as well.
    ASSERT_EQ(::chown(src.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::chmod(src.c_str(), 06755), 0);
    // File capability cap_net_bind_service+ep (revision 2 layout). A change of owner
    // clears it, so it only survives when it is written after the owner.
    std::string cap(20, '\0');
    cap[3] = 0x02;
    cap[0] = 0x01;
    cap[5] = 0x04;
    if (::lsetxattr(src.c_str(), "security.capability", cap.data(), cap.size(), 0) != 0)
        GTEST_SKIP() << "file capabilities not available: " << util::str_from_errno(errno);
    SetTimes(src);
    NewTargetFile(dst);
    Carry(src, dst);
    ExpectSameMeta(src, dst);
    // Checked against the literal mode as well, since comparing with src alone would miss bits
    // that src itself had lost.
    EXPECT_EQ(LStat(dst).st_mode & 07777, 06755u);
    EXPECT_EQ(AllXattrs(dst).count("security.capability"), 1u);
}

// A mode or times the target already has are not set again (its change time stays),
// unless a change of owner before them may have cleared set-id bits.
TEST_F(FileInfoTest, WhatTheTargetAlreadyHasIsNotSetAgain) {
    // One row describes how the target differs from the source before the metadata is applied, and
    // whether its change time may move.
    struct SCase {
        const char* name;
        mode_t targetMode;
        bool sameTimes;
        bool otherOwner;  // the target's owner differs (root only)
        bool untouched;   // the target's change time must stay
    };
    const SCase cases[] = {
        {"all the same", 0640, true, false, true},
        {"other mode", 0600, true, false, false},
        {"other times", 0640, false, false, false},
        {"other owner, set-id bits", 06750, true, true, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.otherOwner && ::geteuid() != 0) continue;
        // In the last case both files start with 06750, so the modes look equal. Giving the target
        // its new owner then clears the set-id bits, and the mode has to be set again even though
        // the first comparison found no difference.
        const mode_t srcMode = c.otherOwner ? 06750 : 0640;
        fstest::WriteFile(src, "data", 0600);
        ASSERT_EQ(::chmod(src.c_str(), srcMode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(src.c_str(), 1234, 5678), 0);
        }
        // Repeated because the chown above may have cleared the set-id bits; without a chown it
        // changes nothing.
        ASSERT_EQ(::chmod(src.c_str(), srcMode), 0);
        SetTimes(src);
        fstest::WriteFile(dst, "data", 0600);
        ASSERT_EQ(::chmod(dst.c_str(), c.targetMode), 0);
        // Without this call the target keeps the times of its creation just now, which differ from
        // the fixed ones on the source.
        if (c.sameTimes) SetTimes(dst);
        // The clock that stamps change times moves on before the metadata is applied.
        const std::string tick = dir / "tick";
        fstest::WriteFile(tick, "", 0600);
        // Taken after the last change to dst, because chmod and utimensat each move the change
        // time themselves.
        const struct timespec before = LStat(dst).st_ctim;
        // Change times come from a clock that advances in coarse steps, so two changes close
        // together can carry the same stamp, and a rewritten target would look untouched. Changing
        // the mode of a helper file until its stamp differs rules that out; the bound keeps the
        // loop from running forever.
        for (int i = 0; i < 100000; ++i) {
            ASSERT_EQ(::chmod(tick.c_str(), (i % 2) ? 0600 : 0644), 0);
            const struct timespec now = LStat(tick).st_ctim;
            if (now.tv_sec != before.tv_sec || now.tv_nsec != before.tv_nsec) break;
        }
        // Applied directly and not through Carry, which also sets the ACL and could move the
        // change time for a reason this test is not about.
        util::CFileInfo info;
        info.getInfoForFile(src, false);
        info.applyMetaForFile(dst);
        ExpectSameMeta(src, dst);
        const struct timespec after = LStat(dst).st_ctim;
        EXPECT_EQ(after.tv_sec == before.tv_sec && after.tv_nsec == before.tv_nsec, c.untouched);
        // Both files go away so that the next case does not inherit their owner, mode or times.
        ASSERT_EQ(::unlink(src.c_str()), 0);
        ASSERT_EQ(::unlink(dst.c_str()), 0);
    }
}

TEST_F(FileInfoTest, FolderWithDefaultAclAndStickyBit) {
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    // The mode given to mkdir is reduced by the umask, while chmod sets exactly these bits, the
    // sticky bit included.
    ASSERT_EQ(::chmod(src.c_str(), 01775), 0);
    // The -d option affects only the entries after it: user 1234 gets rwx in the access ACL but rx
    // in the default ACL. The two lists differ, so mixing them up would be noticed.
    Shell("setfacl -m u:1234:rwx -d -m u:1234:rx,g:5678:rwx '" + src + "'");
    SetTimes(src);
    util::fs_make_directory(util::str_utf82w(dst + "/"));
    Carry(src, dst);
    ExpectSameMeta(src, dst);
    EXPECT_EQ(AllXattrs(dst).count("system.posix_acl_default"), 1u);
}

TEST_F(FileInfoTest, ReadOnlyFolderGetsItsMetadataAfterItsContents) {
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
    SetXattr(src, "user.k", "v");
    // Comes after the attribute, because writing user.* attributes needs write permission on the
    // folder unless the caller is privileged.
    ASSERT_EQ(::chmod(src.c_str(), 0500), 0);
    SetTimes(src);
    util::fs_make_directory(util::str_utf82w(dst + "/"));
    // The inner file has to exist before the metadata is applied: creating it moves the folder's
    // modification time, and a folder of mode 0500 would refuse new entries from an unprivileged
    // owner.
    NewTargetFile(dst + "/inner");
    Carry(src, dst);
    ExpectSameMeta(src, dst);
    EXPECT_EQ(LStat(dst).st_mode & 07777, 0500u);
}

TEST_F(FileInfoTest, EmptyAclRemovesAnInheritedOne) {
    // The target folder hands a default ACL to what is created in it; the source item
    // has none, so the restored item must not keep the inherited entries.
    std::string parent = dir / "parent";
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    Shell("setfacl -d -m u:1234:rwx '" + parent + "'");
    fstest::WriteFile(src, "x", 0644);
    std::string file = parent + "/f", sub = parent + "/d";
    NewTargetFile(file);
    util::fs_make_directory(util::str_utf82w(sub));
    // Makes sure the file really inherited an ACL; otherwise its absence after Carry would prove
    // nothing.
    ASSERT_EQ(AllXattrs(file).count("system.posix_acl_access"), 1u);
    Carry(src, file);
    EXPECT_EQ(AllXattrs(file).count("system.posix_acl_access"), 0u);
    EXPECT_EQ(LStat(file).st_mode & 07777, 0644u);

    std::string srcDir = dir / "srcdir";
    // 0751 has no write bit for group or others, so a usual umask of 022 leaves it whole and no
    // chmod is needed.
    ASSERT_EQ(::mkdir(srcDir.c_str(), 0751), 0);
    Carry(srcDir, sub);
    // A folder created under a default ACL receives it both as its access ACL and as its own
    // default ACL, so the empty map covers the removal of both.
    EXPECT_TRUE(AllXattrs(sub).empty());
    EXPECT_EQ(LStat(sub).st_mode & 07777, 0751u);
}

TEST_F(FileInfoTest, ExtraAttributesOnTheTargetAreRemoved) {
    fstest::WriteFile(src, "x");
    SetXattr(src, "user.keep", "1");
    NewTargetFile(dst);
    // The same name with another value must be overwritten, while the two names missing from the
    // source must go, in the user and the trusted namespace alike.
    SetXattr(dst, "user.keep", "old");
    SetXattr(dst, "user.extra", "2");
    SetXattr(dst, "trusted.extra", "3");
    Carry(src, dst);
    auto x = AllXattrs(dst);
    // The size is checked first because operator[] on the map would add an empty entry for a
    // missing name.
    EXPECT_EQ(x.size(), 1u);
    EXPECT_EQ(x["user.keep"], "1");
}

TEST_F(FileInfoTest, SymbolicLinkAtThePathIsNotFollowed) {
    fstest::WriteFile(src, "x", 0600);
    std::string victim = dir / "victim";
    fstest::WriteFile(victim, "v", 0644);
    ASSERT_EQ(::symlink(victim.c_str(), dst.c_str()), 0);
    struct stat before = LStat(victim);

    util::CFileInfo info;
    info.getInfoForFile(src, false);
    // The collected values are replaced with ones that would be plain to see on the victim: chmod
    // by path follows links, so a careless apply would turn its 0644 into 06777.
    info.mode = S_IFREG | 06777;
    info.uid = 1234;
    // A trusted.* name is used because Linux does not allow user.* attributes on symbolic links.
    info.xattrs = {{"trusted.x", "1"}};
    info.applyMetaForFile(dst);

    struct stat after = LStat(victim);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_TRUE(AllXattrs(victim).empty());
    EXPECT_EQ(LStat(dst).st_uid, 1234u);  // the link itself
    EXPECT_TRUE(S_ISLNK(LStat(dst).st_mode));

    // Collecting from a link reports the link unless asked to follow it.
    util::CFileInfo linkInfo, followed;
    linkInfo.getInfoForFile(dst, false);
    followed.getInfoForFile(dst, true);
    EXPECT_TRUE(S_ISLNK(linkInfo.mode));
    EXPECT_TRUE(S_ISREG(followed.mode));
}

TEST_F(FileInfoTest, MissingItemRaisesWithItsPath) {
    util::CFileInfo info;
    try {
        info.getInfoForFile(dir / "missing", false);
        FAIL() << "no exception";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_NE(std::string(e.what()).find(dir / "missing"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
}

TEST_F(FileInfoTest, UnprivilegedApplySkipsTheOwnerChange) {
    // The child below runs as another user and needs search permission on this folder to reach the
    // items in it.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const uid_t nobody = 65534;
    fstest::WriteFile(dst, "x", 0600);
    std::string folder = dir / "ro";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // Only the owner or a privileged process may change an item's mode or set arbitrary times, so
    // the items belong to the user the child becomes. What remains out of reach is the change to
    // owner 0.
    ASSERT_EQ(::chown(dst.c_str(), nobody, nobody), 0);
    ASSERT_EQ(::chown(folder.c_str(), nobody, nobody), 0);

    util::CFileInfo info;
    info.mode = S_IFREG | 0640;
    info.uid = 0;
    info.gid = 0;
    info.atimeSec = 1000000000;
    info.atimeNsec = 5;
    info.mtimeSec = 1500000000;
    info.mtimeNsec = 7;
    // One attribute an owner may set and one that needs privilege, so exactly one is expected to
    // be reported as left out.
    info.xattrs = {{"user.a", "1"}, {"trusted.b", "2"}};
    util::CFileInfo folderInfo = info;
    folderInfo.mode = S_IFDIR | 0500;  // read-only: user.* needs a moment of write access

    // A set-user-ID file of root's: as nobody's, it loses the bit with the owner it
    // cannot be given, as cp -a does, and the set-group-ID one too.
    const std::string setId = dir / "setid";
    fstest::WriteFile(setId, "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chown(setId.c_str(), nobody, nobody), 0);
    util::CFileInfo setIdInfo = info;
    setIdInfo.mode = S_IFREG | 06755;
    setIdInfo.xattrs.clear();
    // A set-group-ID file of root's whose group (nobody's) could be given: cp -a clears
    // the bit all the same, since the owner was not given.
    const std::string setGid = dir / "setgid";
    fstest::WriteFile(setGid, "#!/bin/sh\n", 0755);
    ASSERT_EQ(::chown(setGid.c_str(), nobody, nobody), 0);
    util::CFileInfo setGidInfo = setIdInfo;
    setGidInfo.mode = S_IFREG | 02755;
    setGidInfo.gid = nobody;

    // Privileges given up with setuid cannot be regained, so this happens in a child process and
    // the parent keeps its rights for the checks that follow.
    int rc = fstest::RunInChild([&] {
        // The group must be changed first; once the user id is no longer root's, the process may
        // not switch to another group.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) return false;
        const util::SMetaNotApplied file = info.applyMetaForFile(dst);
        const util::SMetaNotApplied ro = folderInfo.applyMetaForFile(folder);
        const util::SMetaNotApplied set = setIdInfo.applyMetaForFile(setId);
        const util::SMetaNotApplied gidOnly = setGidInfo.applyMetaForFile(setGid);
        if (!gidOnly.owner || !gidOnly.setIdCleared) return false;
        // What was left out is told: the owner each time, the trusted.* attribute, the bits.
        return file.owner && !file.setIdCleared && file.xattrs == 1 && ro.owner && ro.xattrs == 1 && set.owner &&
               set.setIdCleared && set.xattrs == 0;
    });
    ASSERT_EQ(rc, 0);
    EXPECT_EQ(LStat(setId).st_mode & 07777, 0755u);
    EXPECT_EQ(LStat(setGid).st_mode & 07777, 0755u);
    EXPECT_EQ(LStat(setGid).st_gid, nobody);
    // The parent checks the real items as well as the child's report. Mode 0500 on the folder
    // shows that any write access gained for the user.* attribute was taken back, and the times
    // show that no later step disturbed them.
    for (const auto& [path, mode] : {std::pair{dst, 0640u}, std::pair{folder, 0500u}}) {
        struct stat st = LStat(path);
        EXPECT_EQ(st.st_uid, nobody);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(st.st_mtim.tv_nsec, 7);
        EXPECT_EQ(st.st_atim.tv_nsec, 5);
        auto x = AllXattrs(path);
        EXPECT_EQ(x["user.a"], "1") << path;
        // trusted.* names are listed only for privileged processes, so this absence means
        // something because the parent does the reading.
        EXPECT_EQ(x.count("trusted.b"), 0u);
    }
}

// A target file system without extended attributes or ACLs (ramfs) gives warn lines,
// and the restore goes on.
TEST_F(FileInfoTest, TargetWithoutXattrOrAclSupportWarns) {
    fstest::WriteFile(src, "x", 0640);
    // setfacl recalculates the mask as the union of the group's r and the named user's rw, so the
    // mode of src becomes 0660. The target must end up with that mode even though it cannot hold
    // the ACL.
    Shell("setfacl -m u:1234:rw '" + src + "'");
    SetXattr(src, "user.k", "v");
    SetTimes(src);
    std::string mnt = dir / "mnt";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    int rc = fstest::RunInChild([&] {
        // A private mount namespace keeps the mount inside the child, and it disappears when the
        // child ends. Marking the tree private next is needed because mounts could otherwise
        // propagate back to the parent's namespace.
        if (::unshare(CLONE_NEWNS) != 0) return false;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
        // Leaves the child at once with a code of its own, which the parent turns into a skipped
        // test; the other early returns count as failures.
        if (::mount("none", mnt.c_str(), "ramfs", 0, nullptr) != 0) _exit(77);
        std::string target = mnt + "/f";
        NewTargetFile(target);
        fstest::LogCapture log;
        Carry(src, target);
        auto warns = log.Lines(logging::level_t::warn);
        struct stat st = LStat(target);
        // The order of the warnings follows Carry, which applies the attributes before the ACL.
        // Exactly two are expected, so one line per attribute or per ACL entry would fail here.
        bool ok = warns.size() == 2 && warns[0].find("extended attribute") != std::string::npos &&
                  warns[1].find("POSIX ACL") != std::string::npos && (st.st_mode & 07777) == (LStat(src).st_mode & 07777) &&
                  st.st_mtim.tv_nsec == 987654321;
        if (!ok) std::fprintf(stderr, "warns %zu mode %o nsec %ld\n", warns.size(), st.st_mode, st.st_mtim.tv_nsec);
        // Failed expectations inside Carry are recorded in the child's copy of the test state,
        // which the parent cannot see, so they have to go into the returned result.
        return ok && !::testing::Test::HasFailure();
    });
    if (rc == 77) GTEST_SKIP() << "cannot mount ramfs";
    EXPECT_EQ(rc, 0);
}

// ---- records ----

std::string Le32(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

// The prefix counts the body only, not its own four bytes.
std::string Framed(const std::string& body) { return Le32(static_cast<std::uint32_t>(body.size())) + body; }

// Body of a version-1 file-information record with the given attribute section.
std::string InfoBody(const std::string& xattrSection, char version = 1, std::uint32_t uid = 1, std::uint32_t gid = 2) {
    // The fixed part takes 45 bytes: 1 for the version, 12 for mode, owner and group, 32 for the
    // times. With an empty attribute list, Le32(0), the body is 49 bytes long.
    std::string b(1, version);
    b += Le32(S_IFREG | 0644) + Le32(uid) + Le32(gid);
    b += std::string(32, '\0');  // times
    return b + xattrSection;
}

TEST(FileInfoRecord, SerializeIsOneWriteAndRoundTrips) {
    util::CFileInfo info;
    info.mode = S_IFDIR | 07777;
    // The values sit at the edges of what a record accepts: the highest id below the refused
    // 0xFFFFFFFF, a time before 1970, seconds that need more than 32 bits, a value of 65536 bytes,
    // an empty value, and a name of 5 + 250 = 255 bytes.
    info.uid = 0xFFFFFFFEu;
    info.gid = 7;
    info.atimeSec = -5;
    info.atimeNsec = 999999999;
    info.mtimeSec = 1LL << 40;
    info.mtimeNsec = 1;
    info.xattrs = {{"user.a", std::string(65536, 'v')}, {"security.b", ""}, {std::string("user.") + std::string(250, 'n'), "x"}};
    StringStream s;
    info.Serialize(s);
    EXPECT_EQ(s.writes, 1);
    EXPECT_EQ(s.data.substr(0, 4), Le32(static_cast<std::uint32_t>(s.data.size() - 4)));
    EXPECT_EQ(s.data[4], 1);
    util::CFileInfo back;
    back.DeSerialize(s);
    EXPECT_EQ(back, info);
    EXPECT_EQ(s.Unread(), 0u);
}

TEST(FileInfoRecord, OversizedRecordIsRefusedByTheWriter) {
    util::CFileInfo info;
    // Each value is within its own limit, but 20 times 65536 is 1310720 bytes, more than the
    // 1048576 that a reader accepts for a whole record.
    for (int i = 0; i < 20; ++i) info.xattrs.push_back({"user.x" + std::to_string(i), std::string(65536, 'v')});
    StringStream s;
    EXPECT_THROW(info.Serialize(s), exc::CRuntimeExc);
    // The size has to be checked before anything is written, so a refused record leaves the stream
    // as it was.
    EXPECT_TRUE(s.data.empty());
}

TEST(FileInfoRecord, BadRecordsAreRefusedWithoutLargeAllocation) {
    // A well-formed section of 19 bytes: the count, the name's length and name, then the value's
    // length and value. Cases that append to it or cut it are thus wrong in one respect only.
    const std::string oneXattr = Le32(1) + Le32(6) + "user.a" + Le32(1) + "v";
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"count zero", Le32(0), "invalid record length"},
        {"count negative", Le32(0xFFFFFFFFu), "invalid record length"},
        {"count above 1 MiB", Le32(1024 * 1024 + 1), "invalid record length"},
        {"count huge", Le32(0x7FFFFFFFu), "invalid record length"},
        {"unknown version", Framed(InfoBody(Le32(0), 2)), "unknown format version 2"},
        {"truncated fields", Framed(InfoBody("").substr(0, 20)), "truncated"},
        {"xattr count beyond record", Framed(InfoBody(Le32(1000000))), "exceeds the record"},
        {"name too long", Framed(InfoBody(Le32(1) + Le32(256) + std::string(256, 'u') + Le32(0))), "name of 256 bytes"},
        {"value too long", Framed(InfoBody(Le32(1) + Le32(6) + "user.a" + Le32(65537))), "value of 65537 bytes"},
        {"value beyond record", Framed(InfoBody(Le32(1) + Le32(6) + "user.a" + Le32(100) + "abc")), "truncated"},
        {"system namespace", Framed(InfoBody(Le32(1) + Le32(23) + "system.posix_acl_access" + Le32(0))), "namespace"},
        {"trailing bytes", Framed(InfoBody(oneXattr + "zz")), "unexpected bytes"},
        // chown's "no change": a restored owner that would silently not be applied.
        {"owner -1", Framed(InfoBody(Le32(0), 1, 0xFFFFFFFFu, 2)), "owner id 4294967295 is not a valid id"},
        {"group -1", Framed(InfoBody(Le32(0), 1, 1, 0xFFFFFFFFu)), "group id 4294967295 is not a valid id"},
    };
    for (const auto& c : cases) {
        StringStream s(c.bytes);
        util::CFileInfo info;
        try {
            info.DeSerialize(s);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find("file information record"), std::string::npos) << e.what();
        }
        // No single read may ask for more than the input holds. A claimed length of 0x7FFFFFFF
        // must therefore be refused from the prefix alone, before a buffer of that size is
        // requested.
        EXPECT_LE(s.maxRead, static_cast<long>(c.bytes.size())) << c.name;
        // A refused record leaves the object at its defaults, so fields may be taken over only
        // once the whole record has been accepted.
        EXPECT_EQ(info, util::CFileInfo()) << c.name;
    }
    // A record that claims more bytes than the stream holds fails in the stream's read.
    StringStream cut(Framed(InfoBody(oneXattr)).substr(0, 30));
    util::CFileInfo info;
    // The prefix announces 64 bytes (45 fixed and 19 of attributes), but only 26 follow it after
    // the cut to 30.
    EXPECT_THROW(info.DeSerialize(cut), exc::CRuntimeExc);
}

TEST(AclRecord, RoundTripAndBadRecords) {
    util::CPosixAclValue acl;
    // The id 4000000000 does not fit a signed 32-bit integer and would come back changed if it
    // passed through one.
    acl.accessAcl = {{util::CPosixAclValue::UserObj, 0, 7}, {util::CPosixAclValue::User, 4000000000u, 5},
                     {util::CPosixAclValue::GroupObj, 0, 4}, {util::CPosixAclValue::Mask, 0, 5},
                     {util::CPosixAclValue::Other, 0, 0}};
    // A lone group entry is no complete ACL, yet the record carries it: completeness is judged
    // when an ACL is applied, not when it is read or written.
    acl.defaultAcl = {{util::CPosixAclValue::Group, 12, 1}};
    StringStream s;
    acl.Serialize(s);
    EXPECT_EQ(s.writes, 1);
    EXPECT_EQ(util::CPosixAclValue::Unserialize(s), acl);

    StringStream empty;
    util::CPosixAclValue().Serialize(empty);
    // The body of an empty ACL is 9 bytes: the version and two entry counts of zero.
    EXPECT_EQ(empty.data, Le32(9) + std::string(1, 1) + Le32(0) + Le32(0));

    // An entry takes 6 bytes: tag, four bytes of id, permissions.
    auto entry = [](char tag, char perm) { return std::string(1, tag) + Le32(1) + std::string(1, perm); };
    // A count of 8000 is within the limit of 8191 and is refused only because the record is too
    // short for it, while 8192 meets the limit first. The case with all 8192 entries present,
    // 49152 bytes of them, shows that the limit holds even when the record is long enough.
    struct Case {
        const char* name;
        std::string bytes;
        const char* text;
    } cases[] = {
        {"count above 1 MiB", Le32(2 * 1024 * 1024), "invalid record length"},
        {"unknown version", Framed(std::string(1, 9) + Le32(0) + Le32(0)), "unknown format version 9"},
        {"entry count beyond record", Framed(std::string(1, 1) + Le32(8000) + Le32(0)), "exceeds the record"},
        {"access list above the limit", Framed(std::string(1, 1) + Le32(8192) + Le32(0)),
         "ACL of 8192 entries exceeds the limit of 8191 entries"},
        {"default list above the limit, entries present",
         Framed(std::string(1, 1) + Le32(0) + Le32(8192) + [&] {
             std::string all;
             for (int i = 0; i < 8192; ++i) all += entry(8, 4);
             return all;
         }()),
         "ACL of 8192 entries exceeds the limit of 8191 entries"},
        {"bad tag", Framed(std::string(1, 1) + Le32(1) + entry(3, 7) + Le32(0)), "unknown entry tag 3"},
        {"bad perm", Framed(std::string(1, 1) + Le32(1) + entry(2, 8) + Le32(0)), "invalid entry permissions"},
        {"missing default list", Framed(std::string(1, 1) + Le32(0)), "truncated"},
        {"trailing bytes", Framed(std::string(1, 1) + Le32(0) + Le32(0) + "x"), "unexpected bytes"},
    };
    for (const auto& c : cases) {
        StringStream in(c.bytes);
        try {
            util::CPosixAclValue::Unserialize(in);
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

TEST(AclRecord, WriterRefusesMoreEntriesThanLinuxHolds) {
    util::CPosixAclValue acl;
    acl.accessAcl.assign(util::CPosixAclValue::kMaxEntries + 1, {util::CPosixAclValue::User, 1, 4});
    StringStream s;
    EXPECT_THROW(acl.Serialize(s), exc::CRuntimeExc);
    EXPECT_TRUE(s.data.empty());
}

// The entries arrive in any order; the ACL on the item is the same.
TEST(AclRecord, ManyEntriesInAnyOrderApply) {
    TempDir dir;
    std::string f = dir / "f";
    fstest::WriteFile(f, "x");
    using V = util::CPosixAclValue;
    // This is also the order expected when reading back: owner, named users by id, owning group,
    // named groups by id, mask, others; 304 entries in total.
    std::vector<V::entry_t> sorted = {{V::UserObj, 0, 7}};
    // Permissions cycle through 0 to 7, so an entry whose id and permissions were separated while
    // sorting would not match.
    for (std::uint32_t i = 0; i < 150; ++i) sorted.push_back({V::User, 20000 + i, static_cast<std::uint8_t>(i % 8)});
    sorted.push_back({V::GroupObj, 0, 5});
    for (std::uint32_t i = 0; i < 150; ++i) sorted.push_back({V::Group, 30000 + i, 4});
    sorted.push_back({V::Mask, 0, 7});
    sorted.push_back({V::Other, 0, 1});
    V acl;
    acl.accessAcl = sorted;
    // Each entry changes places with the one at i * 7919 modulo 304, so 1 swaps with 15 and 2 with
    // 30. The order is mixed but the same in each run.
    for (std::size_t i = 0; i < acl.accessAcl.size(); ++i)  // a fixed shuffle
        std::swap(acl.accessAcl[i], acl.accessAcl[(i * 7919) % acl.accessAcl.size()]);
    try {
        linuxacl::CLinuxAcl::SetAclForFile(f, acl);
    } catch (const exc::CRuntimeExc& e) {
        // Some file systems have too little room for an ACL of this size, which says nothing about
        // the sorting; any other error is passed on and fails the test.
        if (std::string(e.what()).find("No space left") != std::string::npos) GTEST_SKIP() << e.what();
        throw;
    }
    EXPECT_EQ(linuxacl::CLinuxAcl::GetAclForFile(f).accessAcl, sorted);
}

TEST(AclRecord, InvalidAclIsRefusedOnApply) {
    TempDir dir;
    std::string f = dir / "f";
    fstest::WriteFile(f, "x");
    util::CPosixAclValue acl;
    acl.accessAcl = {{util::CPosixAclValue::UserObj, 0, 7}, {util::CPosixAclValue::User, 5, 7}};  // no mask, no other
    EXPECT_THROW(linuxacl::CLinuxAcl::SetAclForFile(f, acl), exc::CRuntimeExc);
    util::CPosixAclValue def;
    // This list is complete in itself, so the refusal comes from the item: only folders can have a
    // default ACL.
    def.defaultAcl = {{util::CPosixAclValue::UserObj, 0, 7}, {util::CPosixAclValue::GroupObj, 0, 7},
                      {util::CPosixAclValue::Other, 0, 7}};
    EXPECT_THROW(linuxacl::CLinuxAcl::SetAclForFile(f, def), exc::CRuntimeExc);  // default ACL on a file
}

}  // namespace
