#pragma once
// A hostile peer against the guest: a sentinel folder beside the restore's target that
// no command may change, a layout around it and helpers to run a hand-made command
// stream and judge what the guest answered.
//
// Layout of one case, all below a fresh temporary folder:
//   sentinel/   items of every kind; each case compares its snapshot before and after
//   target/     the folder that holds the first item of the request: nothing outside
//               it may change
// Every stream starts with TaskSettings and the small file target/first, so that the
// request's first item lies directly in target/.
#include <acl/libacl.h>
#include <fcntl.h>
#include <ftw.h>
#include <gtest/gtest.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "FsTestUtil.h"
#include "GuestSession.h"

namespace guest_test {

// The content of a file, or a note of its size when it is too big to be what a case
// wrote (a block at a far offset makes a huge sparse file).
inline std::string Content(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return "<missing>";
    if (!S_ISREG(st.st_mode)) return "<not a file>";
    if (st.st_size > 64L * 1048576) return "<" + std::to_string(st.st_size) + " bytes>";
    return ReadAll(path);
}

inline void Must(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("test setup failed: " + what + ": " + std::strerror(errno));
}

inline void SetAclText(const std::string& path, acl_type_t type, const char* text) {
    acl_t acl = acl_from_text(text);
    Must(acl && acl_set_file(path.c_str(), type, acl) == 0, std::string("acl ") + text + " on " + path);
    acl_free(acl);
}

inline void SetTimesNoFollow(const std::string& path, long sec) {
    const timespec times[2] = {{sec, 111}, {sec, 222}};
    Must(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0, "utimensat " + path);
}

// Every item of a tree, one line each, sorted: type, lstat fields (mode, owner, size,
// links, inode, mtime and ctime in ns; atime is left out since reading changes it),
// content hash or link text, extended attributes (the ACLs' system.* ones included)
// and the ACLs as text. Equal snapshots mean nothing in the tree was touched.
inline std::vector<std::string> SnapshotTree(const std::string& root) {
    static thread_local std::vector<std::string>* lines;
    static thread_local std::size_t baseSize;
    std::vector<std::string> out;
    lines = &out;
    baseSize = root.size();
    const int rc = ::nftw(
        root.c_str(),
        [](const char* p, const struct stat* st, int, struct FTW*) {
            std::string line = "." + std::string(p).substr(baseSize);
            char head[256];
            std::snprintf(head, sizeof head,
                          " type %o mode %o owner %u:%u size %ld links %lu ino %lu mtime %ld.%09ld ctime %ld.%09ld",
                          unsigned(st->st_mode & S_IFMT), unsigned(st->st_mode & 07777), st->st_uid, st->st_gid,
                          long(st->st_size), static_cast<unsigned long>(st->st_nlink),
                          static_cast<unsigned long>(st->st_ino), long(st->st_mtim.tv_sec), long(st->st_mtim.tv_nsec),
                          long(st->st_ctim.tv_sec), long(st->st_ctim.tv_nsec));
            line += head;
            if (S_ISLNK(st->st_mode)) {
                char target[4096];
                const ssize_t n = ::readlink(p, target, sizeof target);
                line += " -> " + std::string(target, std::size_t(std::max<ssize_t>(n, 0)));
            } else if (S_ISREG(st->st_mode)) {
                line += " hash " + std::to_string(std::hash<std::string>{}(Content(p)));
            }
            char names[8192];
            const ssize_t n = ::llistxattr(p, names, sizeof names);
            std::vector<std::string> attrs;
            for (ssize_t i = 0; i < n; i += ssize_t(std::strlen(names + i)) + 1) {
                char value[4096];
                const ssize_t v = ::lgetxattr(p, names + i, value, sizeof value);
                attrs.push_back(
                    std::string(names + i) + "=" +
                    std::to_string(std::hash<std::string>{}(std::string(value, std::size_t(std::max<ssize_t>(v, 0))))));
            }
            std::sort(attrs.begin(), attrs.end());
            for (const auto& a : attrs) line += " xattr " + a;
            line += fstest::AclText(p, st->st_mode);
            lines->push_back(line);
            return 0;
        },
        16, FTW_PHYS);
    if (rc != 0) out.push_back("cannot walk " + root);
    std::sort(out.begin(), out.end());
    return out;
}

// Equal snapshots; otherwise the lines that went and came.
inline ::testing::AssertionResult Unchanged(const std::vector<std::string>& before,
                                            const std::vector<std::string>& after) {
    if (before == after) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure() << "changed:";
    for (const auto& line : before)
        if (!std::binary_search(after.begin(), after.end(), line)) failure << "\n  - " << line;
    for (const auto& line : after)
        if (!std::binary_search(before.begin(), before.end(), line)) failure << "\n  + " << line;
    return failure;
}

// Relative paths of everything below `root` (not `root` itself), sorted.
inline std::vector<std::string> ListTree(const std::string& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        out.push_back(it->path().string().substr(root.size() + 1));
    std::sort(out.begin(), out.end());
    return out;
}

// A folder of items that a command led astray would change: files with xattrs and
// ACLs, a folder with a default ACL, a subfolder, a link, a file with a second name.
class Sentinel {
public:
    explicit Sentinel(std::string path) : _path(std::move(path)) {
        Must(::mkdir(_path.c_str(), 0750) == 0, "mkdir " + _path);
        Must(::mkdir((_path + "/sub").c_str(), 0700) == 0, "mkdir sub");
        WriteAll(_path + "/victim", "sentinel victim\n");
        WriteAll(_path + "/hard", "sentinel file with a second name\n");
        WriteAll(_path + "/sub/deep", "deep\n");
        WriteAll(_path + "/empty", "");
        Must(::chmod((_path + "/victim").c_str(), 0640) == 0, "chmod");
        Must(::chmod((_path + "/hard").c_str(), 0604) == 0, "chmod");
        Must(::chown((_path + "/sub").c_str(), 65534, 65534) == 0, "chown");
        Must(::symlink("victim", (_path + "/link").c_str()) == 0, "symlink");
        Must(::setxattr(_path.c_str(), "user.sentinel", "folder", 6, 0) == 0, "setxattr");
        Must(::setxattr((_path + "/victim").c_str(), "user.sentinel", "victim", 6, 0) == 0, "setxattr");
        SetAclText(_path + "/victim", ACL_TYPE_ACCESS, "u::rw-,u:1234:r--,g::r--,m::r--,o::---");
        SetAclText(_path, ACL_TYPE_DEFAULT, "u::rwx,u:1234:r-x,g::r-x,m::r-x,o::---");
        for (const char* item : {"/victim", "/hard", "/sub/deep", "/empty", "/link", "/sub", ""})
            SetTimesNoFollow(_path + item, 1500000000);
    }

    const std::string& Path() const { return _path; }
    std::string operator/(const std::string& rest) const { return _path + "/" + rest; }
    std::wstring W(const std::string& rest = "") const {
        return util::str_utf82w(rest.empty() ? _path : _path + "/" + rest);
    }
    std::vector<std::string> Snapshot() const { return SnapshotTree(_path); }

private:
    std::string _path;
};

// Metadata an attacker would like to see on an item outside the target: every mode
// bit, a foreign owner, an xattr and extended ACLs.
inline util::CPosixAclValue EvilAcl(bool folder) {
    using A = util::CPosixAclValue;
    util::CPosixAclValue acl;
    acl.accessAcl = {{A::UserObj, 0, 7}, {A::User, 4242, 7}, {A::GroupObj, 0, 7}, {A::Mask, 0, 7}, {A::Other, 0, 7}};
    if (folder) acl.defaultAcl = acl.accessAcl;
    return acl;
}
inline std::shared_ptr<CLinuxFlrItemMeta> EvilMeta(std::uint32_t type) {
    util::CFileInfo info;
    info.mode = type | 07777;
    info.uid = 4242;
    info.gid = 4343;
    info.atimeSec = info.mtimeSec = 1000000000;
    info.xattrs = {{"user.evil", "pwned"}};
    return std::make_shared<CLinuxFlrItemMeta>(info, EvilAcl(type == S_IFDIR));
}
inline std::shared_ptr<CLinuxFlrItemMeta> EvilFolderMeta() { return EvilMeta(S_IFDIR); }
inline std::shared_ptr<CLinuxFlrItemMeta> EvilFileMeta() { return EvilMeta(S_IFREG); }

// Collects what a command writer writes, to be sent later in pieces.
class BufferStream final : public io::binary_stream_tt {
public:
    long write(const void* data, long count) override {
        bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
        return count;
    }
    long read(void*, long) override { throw std::runtime_error("BufferStream is written only"); }
    std::string bytes;
};

// The guest's answer to one stream.
struct SOutcome {
    std::vector<GuestEvent> events;

    std::vector<std::string> Exceptions() const {
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e.code == EEvent::Exception) out.push_back(e.text);
        return out;
    }
    bool Refused() const { return !Exceptions().empty(); }
    bool EndsWithExit() const { return !events.empty() && events.back().code == EEvent::Exit; }
    long FilesRestored() const { return Totals(events).files; }
    std::string Describe() const {
        std::string text;
        for (const auto& t : Exceptions()) text += "[" + t + "] ";
        return text.empty() ? "no Exception event" : text;
    }
};

// The connection failed with an Exception event from the guest, whose text holds
// `needle`, and the Exit event came after it.
inline ::testing::AssertionResult RefusedWith(const SOutcome& o, const std::string& needle) {
    int exception = -1, exit = -1;
    for (std::size_t i = 0; i < o.events.size(); ++i) {
        if (o.events[i].code == EEvent::Exception && exception < 0) exception = static_cast<int>(i);
        if (o.events[i].code == EEvent::Exit) exit = static_cast<int>(i);
    }
    if (exception < 0) return ::testing::AssertionFailure() << "not refused: " << o.Describe();
    if (exit < exception) return ::testing::AssertionFailure() << "no Exit after the Exception event";
    const std::string& text = o.events[std::size_t(exception)].text;
    if (text.rfind("(Guest) ", 0) != 0) return ::testing::AssertionFailure() << "not a guest failure: " << text;
    for (const auto& t : o.Exceptions())
        if (t.find(needle) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no failure text names '" << needle << "': " << o.Describe();
}

// A temporary folder with the sentinel and the target beside it.
class HostileLayout {
public:
    HostileLayout() : sentinel(dir / "sentinel") { Must(::mkdir(T().c_str(), 0755) == 0, "mkdir target"); }

    std::string Base() const { return dir.Path(); }
    // A path in the target folder ("" for the folder itself).
    std::string T(const std::string& rest = "") const { return rest.empty() ? dir / "target" : dir / "target/" + rest; }
    std::wstring WT(const std::string& rest = "") const { return util::str_utf82w(T(rest)); }

    TempDir dir;
    Sentinel sentinel;
};

// Reads events until `done` holds for one of them (or until Exit or a broken stream);
// true when `done` held.
inline bool ReadEventsUntil(GuestSession& session, std::vector<GuestEvent>& events,
                            const std::function<bool(const GuestEvent&)>& done) {
    try {
        for (;;) {
            events.push_back(ReadEvent(session.Appliance()));
            if (done(events.back())) return true;
            if (events.back().code == EEvent::Exit) return false;
        }
    } catch (const std::exception&) {
        return false;
    }
}
inline bool IsFolderStat(const GuestEvent& e) { return e.code == EEvent::Stat && e.folders > 0; }
inline bool IsFileStat(const GuestEvent& e) { return e.code == EEvent::Stat && e.files > 0; }
// A block written into a file that is not finished yet.
inline bool IsPartStat(const GuestEvent& e) { return e.code == EEvent::Stat && e.bytes > 0 && e.files == 0; }

// Runs one connection: settings, the first item target/first (its Stat event read),
// then `send`; then Exit
// unless the guest already answered with its own Exit. `send` may read events (it
// gets the ones read so far to append to).
using HostileSend = std::function<void(GuestSession&, GuestCommandWriter&, std::vector<GuestEvent>&)>;
inline SOutcome RunHostile(const HostileLayout& layout, bool overwrite, const HostileSend& send) {
    SOutcome outcome;
    GuestSession session;
    auto& w = session.Writer();
    w.TaskSettings(overwrite, L"T");
    w.FileWithData(layout.WT("first"), "first", FileMeta(0644));
    // The first item is in place before the case begins, whatever the case's commands
    // make the guest do and however early it refuses them.
    EXPECT_TRUE(ReadEventsUntil(session, outcome.events, [](const GuestEvent& e) {
        return e.code == EEvent::Stat && e.files > 0;
    })) << "the first item was not restored";
    send(session, w, outcome.events);
    const bool exited = std::any_of(outcome.events.begin(), outcome.events.end(),
                                    [](const GuestEvent& e) { return e.code == EEvent::Exit; });
    if (!exited) {
        try {
            w.Exit();
        } catch (const std::exception&) {
        }
        auto rest = session.EventsUntilExit();
        outcome.events.insert(outcome.events.end(), rest.begin(), rest.end());
    }
    session.CloseAppliance();
    EXPECT_TRUE(session.WaitDone(GuestSession::kWatchdogSeconds));
    return outcome;
}

}  // namespace guest_test
