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
