// A file the target cannot hold (a name too long, an attribute over the file system's
// limit, a size over the process's file-size limit): with file-failure chosen the guest
// names it in FileFailed, removes what it wrote of it, drops the blocks and retried
// blocks still coming for it without asking for any again, names the hard links to it,
// and goes on, on the command thread and on writer threads alike; without the feature the
// connection ends there.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GuestSession.h"
#include "HostileGuest.h"
#include "linuxflr/LinuxFlrGuestSettings.h"
#include "linuxflr/wire/LinuxFlrExtension.h"

using namespace guest_test;
namespace EExtension = filerestore::linuxflr::EExtension;
using filerestore::linuxflr::kDataBlockSize;

namespace {

// Files of this process may not grow past `bytes` while it lives; writing past the limit
// fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        _oldHandler = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &_old);
        struct rlimit limit = _old;
        limit.rlim_cur = bytes;
        _set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        if (_set) ::setrlimit(RLIMIT_FSIZE, &_old);
        ::signal(SIGXFSZ, _oldHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool Set() const { return _set; }

private:
    struct rlimit _old {};
    sighandler_t _oldHandler = SIG_DFL;
    bool _set = false;
};

bool HoldsXattr(const std::string& path, std::size_t bytes) {
    const std::string value(bytes, 'v');
    const bool held = ::setxattr(path.c_str(), "user.probe", value.data(), value.size(), 0) == 0;
    if (held) ::removexattr(path.c_str(), "user.probe");
    return held;
}

struct SBlockSpec {
    long offset;
    std::size_t size;
    bool damaged;
};

struct SCase {
    const char* name;
    std::string badName;  // in t/d
    std::shared_ptr<CLinuxFlrItemMeta> meta;
    std::vector<SBlockSpec> blocks;
    bool retryFirstBlock;       // the appliance sends the damaged first block again
    std::string reason;         // part of the FileFailed reason
    std::function<std::unique_ptr<FileSizeLimit>()> limit;  // held while the guest writes
};

std::shared_ptr<CLinuxFlrItemMeta> WithXattr(std::size_t bytes) {
    util::CFileInfo info = FileMeta(0640)->FileInfo();
    info.xattrs.push_back({"user.big", std::string(bytes, 'x')});
    return std::make_shared<CLinuxFlrItemMeta>(info, util::CPosixAclValue());
}

class GuestFileFailure : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0); }

    // The cases; `skip` says why one cannot run here.
    std::vector<SCase> Cases(std::string& xattrSkip) {
        const std::size_t mib = kDataBlockSize;
        if (HoldsXattr(dir / "t", 10000)) xattrSkip = "the target holds an attribute of 10,000 bytes";
        return {
            {"a name longer than the file system holds", std::string(300, 'n'), FileMeta(),
             {{0, 100, false}, {100, 50, false}}, false, "File name too long", nullptr},
            {"an attribute over the target's limit", "big-xattr", WithXattr(10000),
             {{0, 10, false}}, false, "user.big", nullptr},
            {"a size over the file-size limit", "too-big", FileMeta(),
             {{0, mib, true}, {long(mib), mib, false}, {long(2 * mib), 10, true}}, true, "File too large",
             [mib] { return std::make_unique<FileSizeLimit>(mib); }},
            {"a size over the file-size limit, its blocks whole", "too-big-whole", FileMeta(),
             {{0, mib, false}, {long(mib), mib, false}, {long(2 * mib), 10, true}}, false, "File too large",
             [mib] { return std::make_unique<FileSizeLimit>(mib); }},
        };
    }

    // Writes t/d with the failing file, a hard link to it, a file after it and the
    // folder's metadata; returns the guest's events.
    SOutcome Restore(const SCase& c, int writerThreads, long features) {
        filerestore::linuxflr::SGuestSettings settings;
        settings.writerThreads = writerThreads;
        GuestSession s(GuestSession::PerItemStats(settings));
        auto& w = s.Writer();
        std::unique_ptr<FileSizeLimit> limit = c.limit ? c.limit() : nullptr;
        if (limit) {
            EXPECT_TRUE(limit->Set());
        }
        w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"T");
        w.ExtensionSelect(EExtension::Version, features);
        w.Folder(dir.W("t/d"));
        const std::wstring bad = dir.W("t/d/" + c.badName);
        long size = 0;
        for (const auto& b : c.blocks) size = std::max(size, b.offset + long(b.size));
        w.File(bad, size, c.meta);
        for (const auto& b : c.blocks) w.Block(b.offset, Bytes(b.size), {true, false, b.damaged});
        if (c.retryFirstBlock) w.BlockRetry(1, bad, bad, 0, Bytes(c.blocks[0].size));
        w.HardLink(dir.W("t/d/link"), bad);
        w.FileWithData(dir.W("t/d/z"), "last", FileMeta(0600));
        w.FolderAcl(dir.W("t/d"), Meta(S_IFDIR | 0555, 1500000000, 0));
        w.Folder(dir.W("t/e"));
        SOutcome o;
        o.events = s.Finish();
        EXPECT_TRUE(s.WaitDone());
        return o;
    }

    LogCapture quiet;
    TempDir dir;
};

TEST_F(GuestFileFailure, AFileTheTargetCannotHoldIsNamedAndTheRestGoesOn) {
    std::string xattrSkip;
    for (const SCase& c : Cases(xattrSkip)) {
        if (c.badName == "big-xattr" && !xattrSkip.empty()) {
            std::cout << "[  SKIPPED ] " << c.name << ": " << xattrSkip << "\n";
            continue;
        }
        for (const int threads : {0, 4}) {
            SCOPED_TRACE(std::string(c.name) + (threads ? ", on writer threads" : ", on the command thread"));
            std::filesystem::remove_all(dir / "t");
            ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
            const SOutcome o = Restore(c, threads, EExtension::GuestFeatures);
            EXPECT_FALSE(o.Refused()) << o.Describe();
            EXPECT_TRUE(o.EndsWithExit());

            const auto failed = OfCode(o.events, EEvent::FileFailed);
            ASSERT_EQ(failed.size(), 1u);
            EXPECT_EQ(failed[0].sourcePath, dir.W("t/d/" + c.badName));
            EXPECT_NE(failed[0].text.find(c.reason), std::string::npos) << failed[0].text;
            long size = 0;
            for (const auto& b : c.blocks) size = std::max(size, b.offset + long(b.size));
            EXPECT_EQ(failed[0].announced, size);
            // What it counted of it is in the Stat events: the rest is what was restored.
            const StatTotals totals = Totals(o.events);
            EXPECT_EQ(totals.bytes - failed[0].counted, 4);
            EXPECT_EQ(totals.files, 1);
            EXPECT_EQ(totals.folders, 2);
            // The damaged block that came before the failure was asked for once, and
            // nothing after it.
            EXPECT_EQ(OfCode(o.events, EEvent::BlockRetry).size(), c.retryFirstBlock ? 1u : 0u);
            const auto links = OfCode(o.events, EEvent::ItemFailed);
            ASSERT_EQ(links.size(), 1u);
            EXPECT_EQ(links[0].sourcePath, dir.W("t/d/link"));
            EXPECT_EQ(links[0].kind, 3);

            // Nothing of it is left, the rest is restored, and its folder has its metadata.
            std::vector<std::string> names;
            for (const auto& entry : std::filesystem::directory_iterator(dir / "t/d"))
                names.push_back(entry.path().filename());
            EXPECT_EQ(names, std::vector<std::string>{"z"});
            EXPECT_EQ(Content(dir / "t/d/z"), "last");
            EXPECT_EQ(LStat(dir / "t/d").st_mode & 07777, 0555u);
            EXPECT_EQ(LStat(dir / "t/d").st_mtim.tv_sec, 1500000000);
            EXPECT_TRUE(Exists(dir / "t/e"));
            ::chmod((dir / "t/d").c_str(), 0755);
        }
    }
}

// Without file-failure the first such file ends the connection, as against an appliance
// that does not go on.
TEST_F(GuestFileFailure, WithoutTheFeatureTheFileEndsTheConnection) {
    std::string xattrSkip;
    for (const SCase& c : Cases(xattrSkip)) {
        if (c.badName == "big-xattr" && !xattrSkip.empty()) continue;
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir / "t");
        ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
        const SOutcome o = Restore(c, 4, EExtension::GuestFeatures & ~EExtension::FileFailure);
        EXPECT_TRUE(RefusedWith(o, c.reason)) << o.Describe();
        EXPECT_TRUE(OfCode(o.events, EEvent::FileFailed).empty());
        EXPECT_FALSE(Exists(dir / "t/d/z"));
        ::chmod((dir / "t/d").c_str(), 0755);
    }
}

}  // namespace
