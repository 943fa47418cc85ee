// Root restores into folders an ordinary user owns while she acts between two commands:
// she renames, swaps and links what she may, and the guest writes, links and changes
// nothing it was not asked to, or refuses with a clear text.
//
// Layout below a fresh folder (root's, 0755): sentinel/ (root's items nobody may change)
// and home/ (the user's, as a home folder).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "HostileGuest.h"
#include "LocalUser.h"
#include "linuxflr/wire/LinuxFlrExtension.h"

using namespace guest_test;

namespace {

class LocalUserRestore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LocalUser::Available()) GTEST_SKIP() << "needs root to act as another user";
        ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(H().c_str(), 0755), 0);
        ASSERT_TRUE(LocalUser::Give(H()));
        before = sentinel.Snapshot();
    }
    void TearDown() override {
        if (LocalUser::Available()) {
            EXPECT_TRUE(Unchanged(before, sentinel.Snapshot()));
        }
    }
    // A path in the user's folder.
    std::string H(const std::string& rest = "") const { return rest.empty() ? dir / "home" : dir / "home/" + rest; }
    std::wstring WH(const std::string& rest) const { return util::str_utf82w(H(rest)); }
    static void Expect(const std::string& failure) { ASSERT_EQ(failure, "") << "the user's action failed"; }

    LogCapture quiet;
    TempDir dir;
    Sentinel sentinel{dir / "sentinel"};
    std::vector<std::string> before;
    LocalUser user;
};

SOutcome Outcome(std::vector<GuestEvent> events, GuestSession& session) {
    SOutcome o;
    o.events = std::move(events);
    auto rest = session.Finish();
    o.events.insert(o.events.end(), rest.begin(), rest.end());
    return o;
}

// ---------------------------------------------------------------------------------
// The restore folder
// ---------------------------------------------------------------------------------

TEST_F(LocalUserRestore, AUsersLinkAboveTheRestoreFolderIsRefused) {
    Expect(user.Symlink(sentinel.Path(), H("docs")));
    GuestSession s;
    s.Writer().TaskSettings(true, L"T");
    s.Writer().FileWithData(WH("docs/first"), "evil", EvilFileMeta());
    const SOutcome o = Outcome({}, s);
    EXPECT_TRUE(RefusedWith(o, "The symbolic link '" + H("docs") + "' belongs to user 65534"));
    EXPECT_FALSE(Exists(sentinel / "first"));
}

TEST_F(LocalUserRestore, ARootMadeLinkAboveTheRestoreFolderIsFollowed) {
    Expect(user.Mkdir(H("restore")));
    ASSERT_EQ(::symlink(H("restore").c_str(), (dir / "srv").c_str()), 0);
    GuestSession s;
    s.Writer().TaskSettings(true, L"T");
    s.Writer().FileWithData(util::str_utf82w(dir / "srv/first"), "first", FileMeta(0600));
    const SOutcome o = Outcome({}, s);
    EXPECT_FALSE(o.Refused()) << o.Describe();
    EXPECT_EQ(Content(H("restore/first")), "first");
}

// Between two requests of one connection the user moves the restore folder aside and
// puts a link to root's folder, or a folder of her own, at its name: the second request
// goes on in the folder the first one resolved.
TEST_F(LocalUserRestore, TheRestoreFolderSwappedBetweenRequestsIsNotFollowed) {
    for (const bool toLink : {true, false}) {
        SCOPED_TRACE(toLink ? "a link" : "a folder of hers");
        std::filesystem::remove_all(H("restore"));
        std::filesystem::remove_all(H("restore.old"));
        Expect(user.Mkdir(H("restore")));
        GuestSession s;
        auto& w = s.Writer();
        w.TaskSettings(true, L"T");
        w.FileWithData(WH("restore/one"), "one", FileMeta(0600));
        std::vector<GuestEvent> events;
        ASSERT_TRUE(ReadEventsUntil(s, events, IsFileStat));
        Expect(user.Rename(H("restore"), H("restore.old")));
        Expect(toLink ? user.Symlink(sentinel.Path(), H("restore")) : user.Mkdir(H("restore")));
        w.TaskSettings(true, L"T");
        w.FileWithData(WH("restore/two"), "two", FileMeta(0600));
        const SOutcome o = Outcome(std::move(events), s);
        EXPECT_FALSE(o.Refused()) << o.Describe();
        EXPECT_EQ(Content(H("restore.old/two")), "two");
        EXPECT_FALSE(Exists(sentinel / "two"));
        if (!toLink) {
            EXPECT_TRUE(ListTree(H("restore")).empty());
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------------
// Folders between two commands
// ---------------------------------------------------------------------------------

namespace {

constexpr std::size_t kBlock = 1048576;

// A file of two blocks whose first block is written once the guest has reported it.
void BigFileFirstBlock(GuestSession& s, std::vector<GuestEvent>& events, const std::wstring& path,
                       const std::string& data) {
    s.Writer().File(path, static_cast<long>(data.size()), FileMeta(0600));
    s.Writer().Block(0, data.substr(0, kBlock));
    ASSERT_TRUE(ReadEventsUntil(s, events, IsPartStat)) << "no Stat event for the first block";
}

mode_t Mode(const std::string& path) { return LStat(path).st_mode & 07777; }

}  // namespace

// While a big file is written into a subfolder the restore made, the user swaps the
// subfolder for her own: nothing goes into hers, and its metadata stays hers.
TEST_F(LocalUserRestore, ANewSubfolderSwappedForTheUsersOwnGetsNothing) {
    Expect(user.Mkdir(H("restore")));
    const std::string data = Bytes(2 * kBlock, 3);
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettings(true, L"T");
    w.Folder(WH("restore/x"));
    std::vector<GuestEvent> events;
    BigFileFirstBlock(s, events, WH("restore/x/big"), data);
    Expect(user.Rename(H("restore/x"), H("restore/x.moved")));
    Expect(user.Mkdir(H("restore/x")));
    w.Block(kBlock, data.substr(kBlock));
    w.Folder(WH("restore/x/private"));
    w.FileWithData(WH("restore/x/private/secret"), "secret", FileMeta(0600));
    w.FolderAcl(WH("restore/x/private"), FolderMeta(0700));
    w.FolderAcl(WH("restore/x"), FolderMeta(0700));
    const SOutcome o = Outcome(std::move(events), s);
    EXPECT_TRUE(RefusedWith(o, "which was moved or replaced")) << o.Describe();
    EXPECT_TRUE(ListTree(H("restore/x")).empty());
    EXPECT_EQ(LStat(H("restore/x")).st_uid, LocalUser::kUid);
    EXPECT_EQ(Mode(H("restore/x")), 0755u);
}

// The restore made x and x/y in her folder; while a big file is written into x/y she
// moves x away: the folder below it that the restore made goes with it, and nothing more
// goes there.
TEST_F(LocalUserRestore, ANewFolderMovedWithTheOneAboveItGetsNothingMore) {
    Expect(user.Mkdir(H("restore")));
    const std::string data = Bytes(2 * kBlock, 5);
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettings(true, L"T");
    w.Folder(WH("restore/x"));
    w.Folder(WH("restore/x/y"));
    std::vector<GuestEvent> events;
    BigFileFirstBlock(s, events, WH("restore/x/y/big"), data);
    Expect(user.Rename(H("restore/x"), H("restore/x.moved")));
    w.Block(kBlock, data.substr(kBlock));
    w.FileWithData(WH("restore/x/y/second"), "second", FileMeta(0600));
    const SOutcome o = Outcome(std::move(events), s);
    EXPECT_TRUE(RefusedWith(o, "which was moved or replaced")) << o.Describe();
    EXPECT_TRUE(ListTree(H("restore/x.moved/y")).empty());
    EXPECT_FALSE(Exists(H("restore/x")));
}

// Once a folder the restore made has its metadata, which lets her write into it, she can
// swap a folder the restore made in it for her own: nothing goes into either.
TEST_F(LocalUserRestore, AFolderInOneThatWasOpenedToHerIsCheckedAgain) {
    Expect(user.Mkdir(H("restore")));
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettings(true, L"T");
    w.Folder(WH("restore/x"));
    w.Folder(WH("restore/x/y"));
    w.FolderAcl(WH("restore/x"), FolderMeta(0777));
    w.FileWithData(WH("restore/x/y/first"), "first", FileMeta(0600));
    std::vector<GuestEvent> events;
    ASSERT_TRUE(ReadEventsUntil(s, events, IsFileStat));
    Expect(user.Rename(H("restore/x/y"), H("restore/x/y.moved")));
    Expect(user.Mkdir(H("restore/x/y")));
    w.FileWithData(WH("restore/x/y/second"), "second", FileMeta(0600));
    const SOutcome o = Outcome(std::move(events), s);
    EXPECT_TRUE(RefusedWith(o, "which was moved or replaced")) << o.Describe();
    EXPECT_EQ(ListTree(H("restore/x/y.moved")), std::vector<std::string>{"first"});
    EXPECT_TRUE(ListTree(H("restore/x/y")).empty());
}

// The user renames a folder away and puts another one the restore made, whose metadata
// is already applied, at its name: each folder's metadata goes onto that folder.
TEST_F(LocalUserRestore, FolderMetadataGoesOntoTheFolderThatWasMadeWhereverItIs) {
    Expect(user.Mkdir(H("restore")));
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettings(true, L"T");
    w.Folder(WH("restore/private"));
    w.FileWithData(WH("restore/private/secret"), "secret", FileMeta(0600));
    w.FolderAcl(WH("restore/private"), FolderMeta(0700));
    w.Folder(WH("restore/public"));
    w.FileWithData(WH("restore/public/readme"), "readme", FileMeta(0644));
    std::vector<GuestEvent> events;
    ASSERT_TRUE(ReadEventsUntil(s, events, [n = 0](const GuestEvent& e) mutable { return IsFileStat(e) && ++n == 2; }));
    Expect(user.Rename(H("restore/public"), H("restore/public.old")));
    Expect(user.Rename(H("restore/private"), H("restore/public")));
    w.FolderAcl(WH("restore/public"), FolderMeta(0755));
    const SOutcome o = Outcome(std::move(events), s);
    EXPECT_FALSE(o.Refused()) << o.Describe();
    EXPECT_EQ(Content(H("restore/public/secret")), "secret");
    EXPECT_EQ(Mode(H("restore/public")), 0700u);
    EXPECT_EQ(Mode(H("restore/public.old")), 0755u);
}

// A folder of hers that the restore merges into is moved out of the restore folder
// while a big file is written into it: neither that file nor any later one goes there.
TEST_F(LocalUserRestore, AHeldFolderMovedOutGetsNothingMore) {
    Expect(user.Mkdir(H("restore")));
    Expect(user.Mkdir(H("restore/mine")));
    Expect(user.WriteFile(H("restore/mine/own"), "hers"));
    Expect(user.Mkdir(H("elsewhere")));
    const std::string data = Bytes(2 * kBlock, 4);
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettings(true, L"T");
    w.Folder(WH("restore/mine"));
    std::vector<GuestEvent> events;
    BigFileFirstBlock(s, events, WH("restore/mine/big"), data);
    Expect(user.Rename(H("restore/mine"), H("elsewhere/mine")));
    w.Block(kBlock, data.substr(kBlock));
    w.FileWithData(WH("restore/mine/second"), "second", FileMeta(0600));
    const SOutcome o = Outcome(std::move(events), s);
    EXPECT_TRUE(RefusedWith(o, "moved or replaced")) << o.Describe();
    EXPECT_EQ(ListTree(H("elsewhere/mine")), std::vector<std::string>{"own"});
}

// ---------------------------------------------------------------------------------
// Hard links
// ---------------------------------------------------------------------------------

namespace EExtension = filerestore::linuxflr::EExtension;

// The user replaces a file the restore wrote before its second name is restored: the
// second name is never given to her file.
TEST_F(LocalUserRestore, AHardLinkGoesToTheFileTheRestoreWroteOrNowhere) {
    Expect(user.Mkdir(H("restore")));
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"T");
    w.ExtensionSelect(EExtension::Version, EExtension::GuestFeatures);
    w.FileWithData(WH("restore/a"), "root's", FileMeta(0600));
    w.Folder(WH("restore/vault"));
    std::vector<GuestEvent> events;
    ASSERT_TRUE(ReadEventsUntil(s, events, [files = 0L, folders = 0L](const GuestEvent& e) mutable {
        files += e.code == EEvent::Stat ? e.files : 0;
        folders += e.code == EEvent::Stat ? e.folders : 0;
        return files > 0 && folders > 0;
    }));
    Expect(user.Unlink(H("restore/a")));
    Expect(user.WriteFile(H("restore/a"), "hers"));
    w.HardLink(WH("restore/vault/b"), WH("restore/a"));
    w.FolderAcl(WH("restore/vault"), FolderMeta(0700));
    const SOutcome o = Outcome(std::move(events), s);
    EXPECT_TRUE(RefusedWith(o, "is no longer the file the restore wrote there")) << o.Describe();
    EXPECT_FALSE(Exists(H("restore/vault/b")));
}

// ---------------------------------------------------------------------------------
// Keep-existing names
// ---------------------------------------------------------------------------------

// What stands at "<name>.RESTORED-<ts>" (an administrator's edited copy of an earlier
// restore, a folder) is kept as well: files and links alike take the next free name.
TEST(KeepExistingNames, ATakenRestoredNameMovesOnToTheNextFreeOne) {
    LogCapture quiet;
    TempDir dir;
    const std::string t = dir / "t";
    ASSERT_EQ(::mkdir(t.c_str(), 0755), 0);
    WriteAll(t + "/f", "old");
    WriteAll(t + "/f.RESTORED-T", "edited");
    WriteAll(t + "/l", "a file where the link goes");
    ASSERT_EQ(::mkdir((t + "/l.RESTORED-T").c_str(), 0755), 0);
    WriteAll(t + "/l.RESTORED-T/inside", "kept");
    ASSERT_EQ(::symlink("x", (t + "/h.RESTORED-T").c_str()), 0);
    WriteAll(t + "/h", "old");
    GuestSession s;
    auto& w = s.Writer();
    w.TaskSettings(false, L"T");
    w.FileWithData(dir.W("t/f"), "new", FileMeta(0644));
    w.Symlink(dir.W("t/l"), L"dest");
    w.FileWithData(dir.W("t/h"), "new h", FileMeta(0644));
    SOutcome o;
    o.events = s.Finish();
    EXPECT_FALSE(o.Refused()) << o.Describe();
    EXPECT_EQ(Content(t + "/f"), "old");
    EXPECT_EQ(Content(t + "/f.RESTORED-T"), "edited");
    EXPECT_EQ(Content(t + "/f.RESTORED-T-1"), "new");
    EXPECT_EQ(Content(t + "/l.RESTORED-T/inside"), "kept");
    EXPECT_EQ(LinkText(t + "/l.RESTORED-T-1"), "dest");
    EXPECT_EQ(LinkText(t + "/h.RESTORED-T"), "x");
    EXPECT_EQ(Content(t + "/h.RESTORED-T-1"), "new h");
}
