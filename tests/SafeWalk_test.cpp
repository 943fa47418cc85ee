// Opening a restore folder as root through folders ordinary users own: links root made
// are followed, links a user made are followed only within what she owns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FsTestUtil.h"
#include "LocalUser.h"
#include "platform/RuntimeExc.h"
#include "platform/SafeWalk.h"

namespace {

using guest_test::LocalUser;

std::string Failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const exc::CRuntimeExc& e) {
        return e.what();
    }
    return "";
}

// base/ (root, 0755) holds root/ (a root folder), home/ (the user's) and links.
class SafeWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!LocalUser::Available()) GTEST_SKIP() << "needs root to act as another user";
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "root").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir / "home").c_str(), 0755), 0);
        ASSERT_TRUE(LocalUser::Give(dir / "home"));
        ASSERT_EQ(user.Mkdir(dir / "home/own"), "");
    }
    // The inode the path opens to, or the refusal.
    std::string Open(const std::string& path) {
        std::string ino;
        const std::string failure = Failure([&] {
            auto fd = filesys::OpenFolderSafely(path, nullptr);
            struct stat st {};
            ::fstat(fd.get(), &st);
            ino = std::to_string(st.st_ino);
        });
        return failure.empty() ? ino : failure;
    }
    std::string Ino(const std::string& path) { return std::to_string(fstest::LStat(path).st_ino); }

    fstest::TempDir dir;
    LocalUser user;
};

TEST_F(SafeWalkTest, LinksAreFollowedOnlyWhenNoUserCouldRedirectThem) {
    // Made by root: in root's folder, to anywhere.
    ASSERT_EQ(::symlink((dir / "root").c_str(), (dir / "rootlink").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "home/own").c_str(), (dir / "tohome").c_str()), 0);
    // Made by the user in her folder.
    ASSERT_EQ(user.Symlink(dir / "root", dir / "home/abs"), "");
    ASSERT_EQ(user.Symlink("own", dir / "home/rel"), "");
    ASSERT_EQ(user.Symlink("../root", dir / "home/up"), "");
    ASSERT_EQ(user.Symlink(dir / "home/own", dir / "home/absown"), "");
    // Made by root in the user's folder: she could have swapped what it leads to.
    ASSERT_EQ(::symlink((dir / "root").c_str(), (dir / "home/rootmade").c_str()), 0);
    ASSERT_EQ(::lchown((dir / "home/rootmade").c_str(), 0, 0), 0);

    struct Case {
        std::string path;
        std::string opens;    // the folder it must open to; empty: refused
        std::string refusal;  // part of the text
    } cases[] = {
        {dir / "rootlink", dir / "root", ""},
        {dir / "tohome", dir / "home/own", ""},
        {dir / "home/rel", dir / "home/own", ""},
        {dir / "home/abs", "", "link '" + dir / "home/abs" + "' belongs to user 65534"},
        {dir / "home/up", "", "link '" + dir / "home/up" + "' belongs to user 65534"},
        // An absolute link starts at "/", which is root's, even when it leads back.
        {dir / "home/absown", "", "'" + dir / "home/absown" + "' belongs to user 65534"},
        {dir / "home/rootmade", "", "belongs to user 0"},
        {dir / "home/abs/../home", "", "belongs to user 65534"},
        {dir / "tohome/../../root", dir / "root", ""},
    };
    for (const auto& c : cases) {
        const std::string got = Open(c.path);
        if (!c.opens.empty()) {
            EXPECT_EQ(got, Ino(c.opens)) << c.path;
        } else {
            EXPECT_NE(got.find(c.refusal), std::string::npos) << c.path << ": " << got;
            EXPECT_NE(got.find("it is not followed"), std::string::npos) << got;
        }
    }
}

TEST_F(SafeWalkTest, MissingFoldersAreCreatedButNeverThroughARefusedLink) {
    std::vector<std::string> created;
    auto fd = filesys::OpenFolderSafely(dir / "home/own/x/y", [&](const std::string& f) { created.push_back(f); });
    EXPECT_EQ(created, (std::vector<std::string>{dir / "home/own/x", dir / "home/own/x/y"}));
    EXPECT_TRUE(S_ISDIR(fstest::LStat(dir / "home/own/x/y").st_mode));

    ASSERT_EQ(user.Symlink(dir / "root", dir / "home/abs"), "");
    created.clear();
    EXPECT_NE(Failure([&] {
                  filesys::OpenFolderSafely(dir / "home/abs/new", [&](const std::string& f) { created.push_back(f); });
              }).find("not followed"),
              std::string::npos);
    EXPECT_TRUE(created.empty());
    EXPECT_NE(::access((dir / "root/new").c_str(), F_OK), 0);
    // A file where a folder must be.
    fstest::WriteFile(dir / "home/file", "x");
    EXPECT_NE(Failure([&] { filesys::OpenFolderSafely(dir / "home/file", nullptr); }).find("Not a directory"),
              std::string::npos);
}

TEST(SafeWalk, TransitionRule) {
    struct stat root {}, alice {}, bob {};
    alice.st_uid = 1000;
    bob.st_uid = 1001;
    EXPECT_FALSE(filesys::UnsafeTransition(root, alice));
    EXPECT_FALSE(filesys::UnsafeTransition(root, root));
    EXPECT_FALSE(filesys::UnsafeTransition(alice, alice));
    EXPECT_TRUE(filesys::UnsafeTransition(alice, root));
    EXPECT_TRUE(filesys::UnsafeTransition(alice, bob));
}

}  // namespace
