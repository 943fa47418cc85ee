// Both sides of the library over a socket pair: the appliance restores a source tree
// through CLinuxFlrManager and the guest's ServerHandler writes it; the target must
// equal the source in bytes, names and metadata.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "GuestSession.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/FileInfo.h"
#include "platform/PosixAcl.h"
#include "platform/ZepArgs.h"

using namespace guest_test;
using namespace filerestore::linuxflr;

namespace {

// The unit around which the source files are sized, to hit the edges of data sent in blocks.
const int kMiB = 1048576;

// What must survive a restore, per item, keyed by the path below the tree's root.
struct SItem {
    unsigned type = 0;
    unsigned mode = 0;
    unsigned uid = 0, gid = 0;
    long mtimeSec = 0, mtimeNsec = 0;
    std::string content;  // file bytes or link text
    util::CPosixAclValue acl;
    std::vector<util::CFileInfo::xattr_t> xattrs;

    bool operator==(const SItem&) const = default;
};

// Walks the tree with a stack of relative paths instead of recursion; the root has the key "". A
// root that does not exist gives an empty map, which ExpectSame then reports as missing items.
std::map<std::string, SItem> Snapshot(const std::string& root) {
    std::map<std::string, SItem> items;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string rel = pending.back();
        pending.pop_back();
        const std::string path = rel.empty() ? root : root + "/" + rel;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        // The restore leaves these out, so they are left out on both sides and do not count as
        // differences.
        if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) continue;
        SItem item;
        item.type = st.st_mode & S_IFMT;
        item.mode = st.st_mode & 07777;
        item.uid = st.st_uid;
        item.gid = st.st_gid;
        // For a link only type, mode, owner and text are compared. Its times, ACL and attributes
        // keep their defaults, so differences there go unnoticed by design of the snapshot.
        if (S_ISLNK(st.st_mode)) {
            item.content = LinkText(path);
        } else {
            item.mtimeSec = st.st_mtim.tv_sec;
            item.mtimeNsec = st.st_mtim.tv_nsec;
            item.acl = linuxacl::CLinuxAcl::GetAclForFile(path);
            util::CFileInfo info;
            info.getInfoForFile(path, false);
            item.xattrs = info.xattrs;
            // The order in which a file system lists attributes is not fixed, while the vectors
            // are compared element by element.
            std::sort(item.xattrs.begin(), item.xattrs.end(),
                      [](const auto& a, const auto& b) { return a.name < b.name; });
        }
        if (S_ISREG(st.st_mode)) item.content = ReadAll(path);
        if (S_ISDIR(st.st_mode)) {
            DIR* d = ::opendir(path.c_str());
            if (d) {
                while (dirent* e = ::readdir(d)) {
                    const std::string name = e->d_name;
                    if (name == "." || name == "..") continue;
                    pending.push_back(rel.empty() ? name : rel + "/" + name);
                }
                ::closedir(d);
            }
        }
        items[rel] = std::move(item);
    }
    return items;
}

// Sets access and modification time alike, and on a link itself rather than its target. A failed
// ASSERT only leaves this helper; the caller runs on and has to ask HasFatalFailure().
void SetTimes(const std::string& path, long sec, long nsec) {
    const timespec times[2] = {{sec, nsec}, {sec, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void Run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// Builds the source tree at `root`.
void BuildTree(const std::string& root) {
    // Folders start writable for the owner so that they can be filled. Their real modes, such as
    // 0555 for `ro`, are set at the end.
    auto dir = [&](const std::string& rel) { ASSERT_EQ(::mkdir((root + "/" + rel).c_str(), 0700), 0) << rel; };
    auto file = [&](const std::string& rel, const std::string& data, mode_t mode) {
        // The mode is set after writing and by chmod, so neither the umask nor a read-only mode
        // such as 0444 gets in the way.
        WriteAll(root + "/" + rel, data);
        ASSERT_EQ(::chmod((root + "/" + rel).c_str(), mode), 0);
    };
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    dir("a");
    dir("a/b");
    dir("a/b/c");
    dir("empty dir");
    dir("ro");
    dir("setgid");
    dir("acl dir");
    file("empty", "", 0644);
    // The sizes lie around whole MiB: 1048575, 1048576, 1048577 and 3145729 bytes. That covers a
    // short block, an exact one and a single byte left over for a further block.
    file("a/one-less", Bytes(kMiB - 1, 1), 0644);
    file("a/b/exact", Bytes(kMiB, 2), 0600);
    file("a/b/c/one-more", Bytes(kMiB + 1, 3), 0640);
    file("three-and-one", Bytes(3 * kMiB + 1, 4), 0644);
    file("zeros", std::string(2 * kMiB, '\0'), 0644);
    file("with space.txt", "space", 0644);
    file("new\nline", "newline", 0644);
    // The bytes 0xff 0xfe are not valid UTF-8, but Linux allows them in names. The name must
    // survive although paths pass through wide strings on the way.
    file("bad\xff\xfeutf8", "invalid", 0644);
    file("emoji \xF0\x9F\x98\x80", "emoji", 0644);
    file("setuid", "suid", 04755);
    file("setgid/sgid", "sgid", 02755);
    file("ro/inside", "read-only folder", 0444);
    file("acl file", "acl", 0640);
    file("xattr file", "xattr", 0644);
    // The links are relative, absolute and dangling. Only their text is restored, so none of the
    // targets has to exist on the guest.
    ASSERT_EQ(::symlink("a/b", (root + "/rel link").c_str()), 0);
    ASSERT_EQ(::symlink("/etc/hostname", (root + "/abs link").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere/at all", (root + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    {
        int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sockPath = root + "/sock";
        // Strictly less, so that the zeroed struct still holds a NUL after the copied path. A
        // temporary folder with a long name would fail here.
        ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
        std::copy(sockPath.begin(), sockPath.end(), addr.sun_path);
        // Binding is what creates the socket's name in the file system; the name stays after the
        // descriptor is closed.
        ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(s);
    }
    Run("setfacl -m u:1234:r--,g:2345:rw- '" + root + "/acl file'");
    Run("setfacl -m u:1234:rwx -d -m u:1234:r-x,g::r-x,o::--- '" + root + "/acl dir'");
    ASSERT_EQ(::lsetxattr((root + "/xattr file").c_str(), "user.note", "hello", 5, 0), 0);
    // The value holds a NUL in the middle and is passed with its length, 3, so attributes handled
    // as C strings would lose the "y".
    ASSERT_EQ(::lsetxattr((root + "/a/b").c_str(), "user.folder", "x\0y", 3, 0), 0);
    ASSERT_EQ(::chown((root + "/a/b/exact").c_str(), 1234, 2345), 0);

    // Modes and times last, innermost first, so that nothing changes them afterwards.
    const std::pair<const char*, mode_t> folders[] = {{"a/b/c", 0750}, {"a/b", 0755}, {"a", 0755},
                                                      {"empty dir", 0700}, {"ro", 0555}, {"setgid", 02775},
                                                      {"acl dir", 0770}};
    // Each item gets its own time, 1000 seconds after the one before: "empty" has 1500001000, the
    // next file 1500002000. Metadata applied to the wrong item is therefore noticed.
    long t = 1500000000;
    for (const char* rel : {"empty", "a/one-less", "a/b/exact", "a/b/c/one-more", "three-and-one", "zeros",
                            "with space.txt", "new\nline", "bad\xff\xfeutf8", "emoji \xF0\x9F\x98\x80", "setuid",
                            "setgid/sgid", "ro/inside", "acl file", "xattr file"})
        SetTimes(root + "/" + rel, t += 1000, 123456789);
    for (const auto& [rel, mode] : folders) {
        ASSERT_EQ(::chmod((root + "/" + rel).c_str(), mode), 0);
        SetTimes(root + "/" + rel, t += 1000, 987654321);
    }
    SetTimes(root, t + 1000, 5);
}

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir / "src").c_str(), 0755), 0);
        BuildTree(Src());
        // A fatal failure in BuildTree ends only that function, so SetUp has to stop by itself
        // before it uses a half-built tree.
        if (HasFatalFailure()) return;
        auto bag = zep::CZEPCommandArgs::Create();
        bag->SetString("PathMapping.SourcePathType", "LinuxPath");
        bag->SetWStringArray("PathMapping.SourcePath[]",
                             std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(dir / "src")));
        bag->SetString("PathMapping.TargetPathType", "LinuxPath");
        bag->SetWStringArray("PathMapping.TargetPath[]",
                             std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(dir / "dst")));
        mapping = CLinuxFlrWorkerPathMapping::FromZepArgs(bag);
        source = Snapshot(Src());
        // The root, 7 folders, 15 files and 3 links; the FIFO and the socket are skipped.
        ASSERT_EQ(source.size(), 26u);
    }
    std::string Src() const { return dir / "src/tree"; }
    std::string Dst(const std::string& name = "tree") const { return dir / ("dst/" + name); }

    // One restore operation with one request; returns the last snapshot.
    std::shared_ptr<CLinuxFlrWorkerState> Restore(bool overwrite, const std::wstring& timeStamp, bool compress,
                                                  bool checkSum, const std::string& expectedRoot) {
        // Runs the guest's side in a thread and the appliance's side here, then checks the root's
        // metadata under `expectedRoot`. The request always names Dst(), so with existing items
        // kept the root may arrive under another name.
        auto pair = io::fd_stream_t::SocketPair();
        auto& applianceEnd = *pair.first;
        auto& guestEnd = *pair.second;
        unsigned char opening = 0;
        std::thread guest([&] {
            try {
                // The opening byte precedes the stream proper and has to be taken off the socket
                // before CLinuxFlrStream reads from it. It is compared only after the join, when
                // the thread can no longer write it.
                guestEnd.read(&opening, 1);
                CLinuxFlrStream stream(guestEnd);
                // Serves the connection until the appliance ends it. An exception must not leave
                // the thread function, as that would terminate the whole test program, so it
                // becomes a test failure.
                CLinuxFlrWorker::ServerHandler(stream);
            } catch (const std::exception& e) {
                ADD_FAILURE() << e.what();
            }
        });
        std::shared_ptr<CLinuxFlrWorkerState> state;
        try {
            CLinuxFlrManager::Start(mapping, applianceEnd, compress, checkSum);
            auto request = std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(util::str_utf82w(Dst()), L"", overwrite,
                                                                            timeStamp, 0, 0, 0);
            // `queued` holds the totals of the request, and the loop below waits for the counters
            // to reach them. It gives up after 3000 rounds of 10 ms, about 30 seconds.
            auto queued = CLinuxFlrManager::Restore(request);
            // Stopped as a host does: every counter complete and the snapshot idle, so that
            // the folders' metadata, which follows the last data, has left as well.
            for (int i = 0; i < 3000; ++i) {
                state = CLinuxFlrManager::State();
                // After a failure the counters may never reach their totals, so waiting on would
                // only use up the time limit. The tests check the exception text themselves.
                if (!state->Exception().empty()) break;
                if (state->FilesRestored() == queued->FilesToRestore() &&
                    state->DirectoriesRestored() == queued->DirectoriesToRestore() &&
                    state->BytesRestored() == queued->BytesToRestore() && state->Idle())
                    break;
                synch::IThread::Sleep(10);
            }
            EXPECT_TRUE(state->Idle());
            CLinuxFlrManager::Stop();
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
            // The guest may still be waiting for data. Breaking off the connection ends that wait,
            // as the join below would otherwise not return.
            applianceEnd.BreakOff();
        }
        guest.join();
        EXPECT_EQ(opening, kOpeningByte);
        // The root's metadata is the request's last command: it arrived before Exit.
        const SItem& root = source.at("");
        const struct stat st = LStat(expectedRoot);
        EXPECT_EQ(st.st_mtim.tv_sec, root.mtimeSec);
        EXPECT_EQ(st.st_mtim.tv_nsec, root.mtimeNsec);
        EXPECT_EQ(st.st_mode & 07777, root.mode);
        return state;
    }

    TempDir dir;
    std::shared_ptr<CLinuxFlrWorkerPathMapping> mapping;
    std::map<std::string, SItem> source;
};

// Compares in both directions: first each expected item field by field, then the names that only
// the actual tree has. Differences are reported without stopping, so one run shows them all.
void ExpectSame(const std::map<std::string, SItem>& expected, const std::map<std::string, SItem>& actual) {
    for (const auto& [rel, item] : expected) {
        auto it = actual.find(rel);
        if (it == actual.end()) {
            ADD_FAILURE() << "missing '" << rel << "'";
            continue;
        }
        const SItem& got = it->second;
        EXPECT_EQ(got.type, item.type) << rel;
        EXPECT_EQ(got.mode, item.mode) << rel;
        EXPECT_EQ(got.uid, item.uid) << rel;
        EXPECT_EQ(got.gid, item.gid) << rel;
        EXPECT_EQ(got.mtimeSec, item.mtimeSec) << rel;
        EXPECT_EQ(got.mtimeNsec, item.mtimeNsec) << rel;
        // Compared inside EXPECT_TRUE so that a mismatch prints only the path and not megabytes of
        // file content.
        EXPECT_TRUE(got.content == item.content) << rel;
        EXPECT_TRUE(got.acl == item.acl) << rel;
        EXPECT_TRUE(got.xattrs == item.xattrs) << rel;
    }
    for (const auto& [rel, item] : actual)
        if (!expected.count(rel)) ADD_FAILURE() << "unexpected '" << rel << "'";
}

}  // namespace

TEST_F(EndToEnd, OverwriteRestoreEqualsTheSourceWithAndWithoutCompressionAndChecksums) {
    // Both rounds restore to the same target. The first meets nothing there; the second, without
    // compression and checksums, has to replace the whole tree left by the first.
    for (bool packed : {true, false}) {
        auto state = Restore(true, L"20240101000000", packed, packed, Dst());
        ASSERT_TRUE(state);
        EXPECT_EQ(state->Exception(), L"");
        EXPECT_DOUBLE_EQ(state->CompletionPercents(), 100.0);
        ExpectSame(source, Snapshot(Dst()));
    }
    // Overwriting must reuse the existing names and not put a renamed tree beside them.
    EXPECT_FALSE(Exists(Dst("tree.RESTORED-20240101000000")));
}

TEST_F(EndToEnd, KeepExistingRestoresASecondTimeUnderNewNames) {
    auto first = Restore(false, L"20240101000000", true, true, Dst());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Exception(), L"");
    ExpectSame(source, Snapshot(Dst()));

    // The target exists by now, so the root of the tree is given the new name with this request's
    // time stamp. The items below it land in a fresh folder and keep their own names.
    auto second = Restore(false, L"20240202000000", true, true, Dst("tree.RESTORED-20240202000000"));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->Exception(), L"");
    ExpectSame(source, Snapshot(Dst("tree.RESTORED-20240202000000")));
    // The first copy is compared again, since the second restore must not have changed anything in
    // it, folder times included.
    ExpectSame(source, Snapshot(Dst()));
}
