// The recursive walk: order, root entry, filter, special files, links, batches, depth.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "FsTestUtil.h"
#include "platform/DirEnum.h"
#include "platform/Util.h"

using fslib::lindir::lin_dir_enum;
using fstest::TempDir;

namespace {

// Every entry of a walk, as "folder|name" with a kind letter; checks the batch bounds.
std::vector<std::string> Walk(const std::string& root, const std::string& filter = "",
                              std::vector<std::size_t>* sizes = nullptr) {
    lin_dir_enum walk;
    std::vector<std::string> out;
    auto batch = walk.RBegin(util::str_utf82w(root), util::str_utf82w(filter));
    while (!batch->empty()) {
        EXPECT_LE(batch->size(), lin_dir_enum::kBatchSize);
        if (sizes) sizes->push_back(batch->size());
        for (const auto& e : *batch) {
            char kind = e->isDirectory ? 'd' : e->isSymlink ? 'l' : e->isFifo ? 'p' : e->isSocket ? 's'
                        : e->isCharDevice ? 'c' : e->isBlockDevice ? 'b' : 'f';
            std::string text = std::string(1, kind) + " " + e->folder + "|" + e->name;
            if (e->isSymlink) text += " -> " + e->linkTarget;
            if (kind == 'f') text += " " + std::to_string(e->size);
            out.push_back(text);
        }
        batch = walk.RNext();
    }
    EXPECT_TRUE(walk.RNext()->empty());
    return out;
}

void MkDir(const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0) << p; }

class DirEnumTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string root = dir / "root";
    void SetUp() override { MkDir(root); }
};

TEST_F(DirEnumTest, RootFirstFoldersBeforeContentsNamesInByteOrder) {
    MkDir(root + "/a");
    MkDir(root + "/a/y");
    fstest::WriteFile(root + "/a/z", "zz");
    fstest::WriteFile(root + "/a.b", "");
    fstest::WriteFile(root + "/b", "12345");
    fstest::WriteFile(root + "/\xc3\xa9", "");  // sorts after every ASCII name
    const std::string longest(255, 'x');           // NAME_MAX bytes
    fstest::WriteFile(root + "/" + longest, "");
    MkDir(dir / "outside");
    fstest::WriteFile(dir / "outside/secret", "s");
    ASSERT_EQ(::symlink("../outside", (root + "/c").c_str()), 0);
    ASSERT_EQ(::symlink("dangling", (root + "/d").c_str()), 0);

    EXPECT_EQ(Walk(root), (std::vector<std::string>{
                              "d " + dir.path() + "|root",
                              "d " + root + "|a",
                              "d " + root + "/a|y",
                              "f " + root + "/a|z 2",
                              "f " + root + "|a.b 0",
                              "f " + root + "|b 5",
                              "l " + root + "|c -> ../outside",
                              "l " + root + "|d -> dangling",
                              "f " + root + "|" + longest + " 0",
                              "f " + root + "|\xc3\xa9 0",
                          }));
    // Trailing slashes of the root do not change the walk.
    EXPECT_EQ(Walk(root + "///"), Walk(root));
}

TEST_F(DirEnumTest, SpecialFilesAreReportedWithTheirKind) {
    ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mknod((root + "/null").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
    ASSERT_EQ(::mknod((root + "/blk").c_str(), S_IFBLK | 0644, makedev(7, 0)), 0);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = root + "/sock";
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sp.c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
    EXPECT_EQ(Walk(root), (std::vector<std::string>{"d " + dir.path() + "|root", "b " + root + "|blk",
                                                    "p " + root + "|fifo", "c " + root + "|null",
                                                    "s " + root + "|sock"}));
}

TEST_F(DirEnumTest, FilterSelectsNonFoldersAndOnlyTheFoldersLeadingToThem) {
    fstest::WriteFile(root + "/x.txt", "");
    fstest::WriteFile(root + "/y.dat", "");
    MkDir(root + "/d1");
    fstest::WriteFile(root + "/d1/e.txt", "");
    MkDir(root + "/d2");
    fstest::WriteFile(root + "/d2/f.dat", "");
    MkDir(root + "/d3");
    MkDir(root + "/d3/d4");
    MkDir(root + "/d3/d4/d5");
    fstest::WriteFile(root + "/d3/d4/g.txt", "");
    fstest::WriteFile(root + "/d3/d4/h.txt", "");
    MkDir(root + "/empty.txt");  // a folder is never selected by its own name
    ASSERT_EQ(::symlink("x", (root + "/l.txt").c_str()), 0);

    EXPECT_EQ(Walk(root, "*.txt"), (std::vector<std::string>{
                                       "d " + dir.path() + "|root",
                                       "d " + root + "|d1",
                                       "f " + root + "/d1|e.txt 0",
                                       "d " + root + "|d3",
                                       "d " + root + "/d3|d4",
                                       "f " + root + "/d3/d4|g.txt 0",
                                       "f " + root + "/d3/d4|h.txt 0",
                                       "l " + root + "|l.txt -> x",
                                       "f " + root + "|x.txt 0",
                                   }));
    // Nothing selected: the root alone.
    EXPECT_EQ(Walk(root, "*.none"), (std::vector<std::string>{"d " + dir.path() + "|root"}));
    // No filter: empty folders too.
    EXPECT_EQ(Walk(root).size(), 14u);
}

// Every entry of a walk with a filter set, as paths below the root.
std::vector<std::string> WalkBelow(const std::string& root, const fslib::lindir::path_filter_t& filter, bool withRoot) {
    lin_dir_enum walk;
    std::vector<std::string> out;
    for (auto batch = walk.RBegin(util::str_utf82w(root), filter, withRoot); !batch->empty(); batch = walk.RNext())
        for (const auto& e : *batch) {
            const std::string full = e->folder + "/" + e->name;
            out.push_back(full.size() > root.size() ? full.substr(root.size() + 1) : "(root)");
        }
    return out;
}

TEST_F(DirEnumTest, FilterSetAndWalkWithoutRoot) {
    MkDir(root + "/src");
    MkDir(root + "/src/cache");
    MkDir(root + "/src/empty");
    fstest::WriteFile(root + "/src/main.c", "");
    fstest::WriteFile(root + "/src/cache/obj.o", "");
    fstest::WriteFile(root + "/src/cache/keep.c", "");
    fstest::WriteFile(root + "/notes.txt", "");
    using fslib::lindir::path_filter_t;
    struct SCase {
        path_filter_t filter;
        bool withRoot;
        std::vector<std::string> want;
    };
    const std::vector<SCase> cases = {
        {path_filter_t(), false, {"notes.txt", "src", "src/cache", "src/cache/keep.c", "src/cache/obj.o",
                                  "src/empty", "src/main.c"}},
        // An excluded folder is not entered; without includes empty folders still come.
        {path_filter_t({}, {"cache"}), true, {"(root)", "notes.txt", "src", "src/empty", "src/main.c"}},
        // Includes by name and by path; only the folders leading to a match.
        {path_filter_t({"*.c"}, {}), false, {"src", "src/cache", "src/cache/keep.c", "src/main.c"}},
        {path_filter_t({"src/*.c"}, {"src/cache/"}), true, {"(root)", "src", "src/main.c"}},
        {path_filter_t({"*.none"}, {}), false, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(WalkBelow(root, cases[i].filter, cases[i].withRoot), cases[i].want) << "case " << i;
}

TEST_F(DirEnumTest, RootThatIsNoFolderIsRefused) {
    fstest::WriteFile(dir / "file", "");
    ASSERT_EQ(::symlink("root", (dir / "link").c_str()), 0);
    for (const std::string& p : {dir / "file", dir / "link", dir / "missing", std::string()}) {
        lin_dir_enum walk;
        EXPECT_THROW(walk.RBegin(util::str_utf82w(p), L""), exc::CRuntimeExc) << p;
    }
}

TEST_F(DirEnumTest, LargeFolderComesInFullBatches) {
    for (int i = 0; i < 2500; ++i) fstest::WriteFile(root + "/f" + std::to_string(100000 + i), "");
    std::vector<std::size_t> sizes;
    auto all = Walk(root, "", &sizes);
    EXPECT_EQ(sizes, (std::vector<std::size_t>{1024, 1024, 453}));
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), 2501u);
    EXPECT_TRUE(std::is_sorted(all.begin() + 1, all.end()));
}

TEST_F(DirEnumTest, TreeDeeperThanTheOpenFileLimit) {
    const int depth = 300;
    std::string p = root;
    for (int i = 0; i < depth; ++i) {
        p += "/d";
        MkDir(p);
    }
    fstest::WriteFile(p + "/leaf.txt", "");
    int rc = fstest::RunInChild([&] {
        struct rlimit lim = {32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
        auto all = Walk(root);
        auto filtered = Walk(root, "leaf.*");
        return all.size() == static_cast<std::size_t>(depth + 2) && filtered == all &&
               all.back() == "f " + p + "|leaf.txt 0";
    });
    EXPECT_EQ(rc, 0);
}

// Items that follow a deep branch in their folder, at every level (so also in folders
// the walk no longer holds open by then), each with its status and a link with its text.
TEST_F(DirEnumTest, ItemsAfterADeepBranchAtEveryLevel) {
    const int depth = 40;
    std::vector<std::string> expected{"d " + dir.path() + "|root"};
    std::string p = root;
    for (int i = 0; i < depth; ++i) {
        MkDir(p + "/d");
        expected.push_back("d " + p + "|d");
        p += "/d";
    }
    std::vector<std::string> after;  // yielded as each folder is left, the deepest first
    for (std::string q = p;; q = q.substr(0, q.rfind('/'))) {
        fstest::WriteFile(q + "/e", std::string(q.size() % 7, 'x'));
        ASSERT_EQ(::symlink(("t" + std::to_string(q.size())).c_str(), (q + "/l").c_str()), 0);
        after.push_back("f " + q + "|e " + std::to_string(q.size() % 7));
        after.push_back("l " + q + "|l -> t" + std::to_string(q.size()));
        if (q == root) break;
    }
    expected.insert(expected.end(), after.begin(), after.end());
    int rc = fstest::RunInChild([&] {
        struct rlimit lim = {32, 32};
        if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
        return Walk(root) == expected;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(Walk(root), expected);
}

}  // namespace

namespace {

std::vector<std::string> Texts(const lin_dir_enum::batch_t& batch) {
    std::vector<std::string> out;
    for (const auto& e : *batch) out.push_back(e->name + (e->isSymlink ? " -> " + e->linkTarget : ""));
    return out;
}

}  // namespace

// A link's text is read when its entry is yielded: a link changed after its folder was
// listed shows its new text, one removed meanwhile is left out.
TEST_F(DirEnumTest, LinkTextsAreReadWhenYielded) {
    for (int i = 0; i < 1100; ++i) fstest::WriteFile(root + "/f" + std::to_string(10000 + i), "");
    ASSERT_EQ(::symlink("old", (root + "/l1").c_str()), 0);
    ASSERT_EQ(::symlink("gone", (root + "/l2").c_str()), 0);
    lin_dir_enum walk;
    auto first = walk.RBegin(util::str_utf82w(root), L"");  // the root and 1023 files
    ASSERT_EQ(first->size(), lin_dir_enum::kBatchSize);
    ASSERT_EQ(::unlink((root + "/l1").c_str()), 0);
    ASSERT_EQ(::symlink("new", (root + "/l1").c_str()), 0);
    ASSERT_EQ(::unlink((root + "/l2").c_str()), 0);
    const auto rest = Texts(walk.RNext());
    ASSERT_EQ(rest.size(), 1101u - 1023u);
    EXPECT_EQ(rest.back(), "l1 -> new");
    EXPECT_TRUE(walk.RNext()->empty());
}

// Walks of one tree at the same time (a scan while a restore walks, say) share what they
// read, each still yielding the whole tree in its own order.
TEST_F(DirEnumTest, WalksAtTheSameTimeYieldTheSameTree) {
    MkDir(root + "/a");
    MkDir(root + "/a/b");
    for (int i = 0; i < 1500; ++i) fstest::WriteFile(root + "/a/f" + std::to_string(10000 + i), "x");
    ASSERT_EQ(::symlink("t", (root + "/a/b/l").c_str()), 0);
    const auto alone = Walk(root);
    lin_dir_enum one;
    lin_dir_enum two;
    auto a = one.RBegin(util::str_utf82w(root), L"");
    auto b = two.RBegin(util::str_utf82w(root), L"");
    std::vector<std::string> first;
    std::vector<std::string> second;
    while (!a->empty() || !b->empty()) {
        for (const auto& t : Texts(a)) first.push_back(t);
        for (const auto& t : Texts(b)) second.push_back(t);
        if (!a->empty()) a = one.RNext();
        if (!b->empty()) b = two.RNext();
    }
    EXPECT_EQ(first.size(), alone.size());
    EXPECT_EQ(first, second);
    EXPECT_NE(std::find(first.begin(), first.end(), "l -> t"), first.end());
}

namespace {

std::string FullPath(const lin_dir_enum::entry_t& e) { return e->folder == "/" ? "/" + e->name : e->folder + "/" + e->name; }

}  // namespace

// Every entry carries the item's own status, read when it was yielded: a link's, not its
// target's; a folder's, the root included. The metadata of an item is taken from it.
TEST_F(DirEnumTest, EntriesCarryTheStatusOfTheirItem) {
    MkDir(root + "/d");
    fstest::WriteFile(root + "/d/f", "12345", 0640);
    ASSERT_EQ(::symlink("d/f", (root + "/l").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + "/p").c_str(), 0600), 0);
    lin_dir_enum walk;
    std::size_t seen = 0;
    for (auto batch = walk.RBegin(util::str_utf82w(root), L""); !batch->empty(); batch = walk.RNext()) {
        for (const auto& e : *batch) {
            SCOPED_TRACE(FullPath(e));
            const struct stat st = fstest::LStat(FullPath(e));
            EXPECT_EQ(e->status.st_mode, st.st_mode);
            EXPECT_EQ(e->status.st_ino, st.st_ino);
            EXPECT_EQ(e->status.st_dev, st.st_dev);
            EXPECT_EQ(e->status.st_uid, st.st_uid);
            EXPECT_EQ(e->status.st_mtim.tv_sec, st.st_mtim.tv_sec);
            EXPECT_EQ(e->status.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
            EXPECT_EQ(e->inode, static_cast<unsigned long>(st.st_ino));
            EXPECT_EQ(e->linkCount, static_cast<unsigned long>(st.st_nlink));
            EXPECT_EQ(e->size, S_ISREG(st.st_mode) ? 5u : 0u);
            ++seen;
        }
    }
    EXPECT_EQ(seen, 5u);
}

// Items changed after their folder was listed are yielded as they are when the walk
// reaches them: one removed is left out, one rewritten shows its new size and status,
// one replaced by a folder is walked as that folder, with what it holds.
TEST_F(DirEnumTest, ItemsChangedAfterTheListingAreYieldedAsTheyAreNow) {
    for (int i = 0; i < 1100; ++i) fstest::WriteFile(root + "/f" + std::to_string(10000 + i), "");
    for (const char* name : {"x-gone", "x-grown", "x-now-folder"}) fstest::WriteFile(root + "/" + name, "abc", 0644);
    lin_dir_enum walk;
    auto first = walk.RBegin(util::str_utf82w(root), L"");  // the root and 1023 files
    ASSERT_EQ(first->size(), lin_dir_enum::kBatchSize);
    ASSERT_EQ(::unlink((root + "/x-gone").c_str()), 0);
    fstest::WriteFile(root + "/x-grown", "abcdefgh", 0600);
    ASSERT_EQ(::chmod((root + "/x-grown").c_str(), 0600), 0);
    ASSERT_EQ(::unlink((root + "/x-now-folder").c_str()), 0);
    MkDir(root + "/x-now-folder");
    fstest::WriteFile(root + "/x-now-folder/inner", "12", 0644);

    std::vector<lin_dir_enum::entry_t> rest;
    for (auto batch = walk.RNext(); !batch->empty(); batch = walk.RNext())
        for (const auto& e : *batch)
            if (e->name.rfind("x-", 0) == 0 || e->name == "inner") rest.push_back(e);
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0]->name, "x-grown");
    EXPECT_EQ(rest[0]->size, 8u);
    EXPECT_EQ(rest[0]->status.st_mode, static_cast<mode_t>(S_IFREG | 0600));
    EXPECT_EQ(rest[1]->name, "x-now-folder");
    EXPECT_TRUE(rest[1]->isDirectory);
    EXPECT_TRUE(S_ISDIR(rest[1]->status.st_mode));
    EXPECT_EQ(FullPath(rest[2]), root + "/x-now-folder/inner");
    EXPECT_EQ(rest[2]->size, 2u);
}
