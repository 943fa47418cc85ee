// Work the guest defers with an honest peer: a file that waits for a retried block keeps
// its folder's metadata (and the hard links to it) waiting, also when the retry lands
// after the next request began; links waiting for such files are bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "GuestSession.h"
#include "HostileGuest.h"
#include "linuxflr/wire/LinuxFlrExtension.h"

using namespace guest_test;
namespace EExtension = filerestore::linuxflr::EExtension;

namespace {

bool IsRetryRequest(const GuestEvent& e) { return e.code == EEvent::BlockRetry; }

class DeferredWork : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir((dir / "t").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "u").c_str(), 0755), 0);
    }
    static void Agree(GuestCommandWriter& w) {
        w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"T");
        w.ExtensionSelect(EExtension::Version, EExtension::GuestFeatures);
    }
    // t/f of 10 bytes whose only block arrives damaged; the guest's request for it.
    static GuestEvent DamagedFile(GuestSession& s, std::vector<GuestEvent>& events, const std::wstring& path) {
        s.Writer().File(path, 10, FileMeta(0640));
        s.Writer().Block(0, "0123456789", {true, false, true});
        EXPECT_TRUE(ReadEventsUntil(s, events, IsRetryRequest)) << "the guest did not ask for the damaged block";
        return events.empty() ? GuestEvent{} : events.back();
    }
    static SOutcome Finish(GuestSession& s, std::vector<GuestEvent> events) {
        SOutcome o;
        o.events = std::move(events);
        auto rest = s.Finish();
        o.events.insert(o.events.end(), rest.begin(), rest.end());
        return o;
    }

    LogCapture quiet;
    TempDir dir;
};

TEST_F(DeferredWork, FolderMetadataWaitsForAFileThatWaitsForARetriedBlock) {
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettings(true, L"T");
    w.Folder(dir.W("t/d"));
    std::vector<GuestEvent> events;
    const GuestEvent asked = DamagedFile(s, events, dir.W("t/d/f"));
    w.FolderAcl(dir.W("t/d"), Meta(S_IFDIR | 0555, 1500000000, 0));
    w.BlockRetry(asked.tryNumber, asked.sourcePath, asked.targetPath, 0, "0123456789");
    const SOutcome o = Finish(s, std::move(events));
    EXPECT_FALSE(o.Refused()) << o.Describe();
    EXPECT_EQ(Content(dir / "t/d/f"), "0123456789");
    EXPECT_EQ(LStat(dir / "t/d").st_mode & 07777, 0555u);
    EXPECT_EQ(LStat(dir / "t/d").st_mtim.tv_sec, 1500000000);
}

// The retry lands after the next request, into another folder, began: the file and
// its hard link go where their own request put them.
TEST_F(DeferredWork, ARetryAfterTheNextRequestBeganLandsInItsOwnRequest) {
    GuestSession s;
    auto& w = s.Writer();
    Agree(w);
    std::vector<GuestEvent> events;
    const GuestEvent asked = DamagedFile(s, events, dir.W("t/f"));
    w.Folder(dir.W("t/d"));
    w.HardLink(dir.W("t/d/g"), dir.W("t/f"));
    w.FolderAcl(dir.W("t/d"), Meta(S_IFDIR | 0750, 1500000000, 0));
    w.TaskSettings(true, L"T");  // the features chosen hold for the whole connection
    w.FileWithData(dir.W("u/x"), "x", FileMeta(0600));
    ASSERT_TRUE(ReadEventsUntil(s, events, IsFileStat)) << SOutcome{events}.Describe();
    w.BlockRetry(asked.tryNumber, asked.sourcePath, asked.targetPath, 0, "0123456789");
    const SOutcome o = Finish(s, std::move(events));
    EXPECT_FALSE(o.Refused()) << o.Describe();
    EXPECT_EQ(Content(dir / "t/f"), "0123456789");
    EXPECT_EQ(LStat(dir / "t/d/g").st_ino, LStat(dir / "t/f").st_ino);
    EXPECT_EQ(LStat(dir / "t/d").st_mtim.tv_sec, 1500000000);
    EXPECT_EQ(Content(dir / "u/x"), "x");
}

// The connection ends (no Exit) while a folder's metadata waits for a file that waits for
// a retried block: the file is removed and the metadata still goes onto the folder, which
// would otherwise stay 0700.
TEST_F(DeferredWork, FolderMetadataLeftWaitingIsAppliedWhenTheConnectionEnds) {
    for (const int threads : {0, 4}) {
        SCOPED_TRACE("writer threads: " + std::to_string(threads));
        filerestore::linuxflr::SGuestSettings settings;
        settings.writerThreads = threads;
        const std::string sub = "t/" + std::to_string(threads);
        std::vector<GuestEvent> events;
        {
            GuestSession s(GuestSession::PerItemStats(settings));
            auto& w = s.Writer();
            w.TaskSettings(true, L"T");
            w.Folder(dir.W(sub));
            w.Folder(dir.W(sub + "/d"));
            DamagedFile(s, events, dir.W(sub + "/d/f"));
            w.FolderAcl(dir.W(sub + "/d"), Meta(S_IFDIR | 0555, 1500000000, 0));
            w.Folder(dir.W(sub + "/e"));  // its Stat: the metadata before it was taken
            ASSERT_TRUE(ReadEventsUntil(s, events, IsFolderStat)) << SOutcome{events}.Describe();
            s.CloseAppliance();
            ASSERT_TRUE(s.WaitDone());
        }
        EXPECT_FALSE(Exists(dir / (sub + "/d/f")));
        EXPECT_EQ(LStat(dir / (sub + "/d")).st_mode & 07777, 0555u);
        EXPECT_EQ(LStat(dir / (sub + "/d")).st_mtim.tv_sec, 1500000000);
        EXPECT_EQ(LStat(dir / (sub + "/e")).st_mode & 07777, 0700u);
    }
}

TEST_F(DeferredWork, HardLinksWaitingForAFileAreBounded) {
    filerestore::linuxflr::SGuestSettings settings;
    settings.writer.maxWaitingLinks = 3;
    GuestSession s(GuestSession::PerItemStats(settings));
    auto& w = s.Writer();
    Agree(w);
    std::vector<GuestEvent> events;
    DamagedFile(s, events, dir.W("t/f"));
    for (int i = 0; i < 4; ++i) w.HardLink(dir.W("t/g" + std::to_string(i)), dir.W("t/f"));
    const SOutcome o = Finish(s, std::move(events));
    EXPECT_TRUE(RefusedWith(o, "3 hard links")) << o.Describe();
    EXPECT_FALSE(Exists(dir / "t/g3"));
}

// The writer remembers the last files it committed (one here): a hard link by name to an
// older one of an ordinary user cannot be told to go to the file the restore wrote, and
// is not made (one of root's is: no user can have put it there). With item failures it
// is named and the restore goes on; without, the restore ends there.
TEST_F(DeferredWork, AHardLinkToAFileNoLongerRememberedIsNotMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to restore a file of another user";
    for (const bool goOn : {true, false}) {
        SCOPED_TRACE(goOn ? "item failures" : "no item failures");
        filerestore::linuxflr::SGuestSettings settings;
        settings.writer.committedFilesKept = 1;
        const std::string sub = goOn ? "t/on" : "t/off";
        SOutcome o;
        {
            GuestSession s(GuestSession::PerItemStats(settings));
            auto& w = s.Writer();
            w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"T");
            w.ExtensionSelect(EExtension::Version, EExtension::GuestFeatures & ~(goOn ? 0 : EExtension::ItemFailure));
            w.Folder(dir.W(sub));
            util::CFileInfo info = FileMeta(0600)->FileInfo();
            info.uid = info.gid = 65534;
            const auto users = std::make_shared<CLinuxFlrItemMeta>(info, util::CPosixAclValue());
            w.FileWithData(dir.W(sub + "/root"), "r", FileMeta(0600));
            w.FileWithData(dir.W(sub + "/a"), "a", users);
            w.FileWithData(dir.W(sub + "/b"), "b", FileMeta(0600));
            w.HardLink(dir.W(sub + "/to-b"), dir.W(sub + "/b"));
            w.HardLink(dir.W(sub + "/to-root"), dir.W(sub + "/root"));
            w.HardLink(dir.W(sub + "/to-a"), dir.W(sub + "/a"));
            o = Finish(s, {});
        }
        EXPECT_EQ(LStat(dir / (sub + "/to-b")).st_ino, LStat(dir / (sub + "/b")).st_ino);
        EXPECT_EQ(LStat(dir / (sub + "/to-root")).st_ino, LStat(dir / (sub + "/root")).st_ino);
        EXPECT_FALSE(Exists(dir / (sub + "/to-a")));
        const std::string why = "wrote too long before (more than 1 files ago)";
        if (!goOn) {
            EXPECT_TRUE(RefusedWith(o, why)) << o.Describe();
            continue;
        }
        EXPECT_FALSE(o.Refused()) << o.Describe();
        const auto failed = OfCode(o.events, EEvent::ItemFailed);
        ASSERT_EQ(failed.size(), 1u) << o.Describe();
        EXPECT_EQ(failed[0].sourcePath, dir.W(sub + "/to-a"));
        EXPECT_EQ(failed[0].kind, 3);
        EXPECT_NE(failed[0].text.find(why), std::string::npos) << failed[0].text;
    }
}

}  // namespace

namespace {

// A run killed while files had hidden names leaves them behind; a later restore into
// the folder removes exactly those: regular files of the writer's pattern and user.
TEST(StaleTemporaryFiles, ALaterRestoreRemovesThoseOfTheWritersOwnPattern) {
    LogCapture log;
    TempDir dir;
    const std::string t = dir / "t";
    ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((t + "/d").c_str(), 0755), 0);
    const std::string stale = ".linuxflr-0123456789abcdef.tmp";
    WriteAll(t + "/" + stale, "left by a killed run");
    WriteAll(t + "/d/" + stale, "left by a killed run");
    WriteAll(t + "/d/.linuxflr-0123456789abcdef.tmp.keep", "not the pattern");
    WriteAll(t + "/d/.linuxflr-0123456789ABCDEF.tmp", "not the pattern");
    WriteAll(t + "/d/.linuxflr-0123456789abcde.tmp", "not the pattern");
    ASSERT_EQ(::mkdir((t + "/d/.linuxflr-1111111111111111.tmp").c_str(), 0755), 0);
    ASSERT_EQ(::symlink(stale.c_str(), (t + "/d/.linuxflr-2222222222222222.tmp").c_str()), 0);
    const auto kept = ListTree(t + "/d");
    filerestore::linuxflr::SGuestSettings settings;
    settings.writer.staleTemporarySeconds = 0;
    GuestSession s(GuestSession::PerItemStats(settings));
    auto& w = s.Writer();
    w.TaskSettings(true, L"T");
    w.FileWithData(dir.W("t/f"), "f", FileMeta(0600));
    w.Folder(dir.W("t/d"));
    w.FileWithData(dir.W("t/d/g"), "g", FileMeta(0600));
    SOutcome o;
    o.events = s.Finish();
    EXPECT_FALSE(o.Refused()) << o.Describe();
    EXPECT_FALSE(Exists(t + "/" + stale));
    std::vector<std::string> expected = kept;
    expected.erase(std::find(expected.begin(), expected.end(), stale));
    expected.push_back("g");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ListTree(t + "/d"), expected);
    EXPECT_TRUE(log.Has("Removed 1 stale temporary file from '" + t + "'"));
    EXPECT_TRUE(log.Has("Removed 1 stale temporary file from '" + t + "/d'"));
}

}  // namespace
