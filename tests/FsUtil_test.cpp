// Probes, path helpers, item operations and durability of the file-system layer.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "FsTestUtil.h"
#include "platform/DirEnum.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/Util.h"

using fstest::LStat;
using fstest::TempDir;
using util::str_utf82w;

namespace {

// Sets the umask for the scope of a test.
class UmaskScope {
public:
    // umask returns the previous mask, so one call both sets and saves. The mask belongs to the
    // whole process, so it also affects files made by other threads during the scope.
    explicit UmaskScope(mode_t m) : _old(::umask(m)) {}
    // Runs on an early return from a failed ASSERT as well, so a mask such as 0777 can't leak into
    // later tests.
    ~UmaskScope() { ::umask(_old); }

private:
    mode_t _old;
};

TEST(FsSplitPath, Table) {
    // Trailing slashes are dropped and runs of slashes count as one: "/a//b//" gives "/a" and "b".
    // The root keeps "/" as its folder with an empty name, and a bare name has an empty folder.
    struct Case {
        std::wstring path, folder, name;
    } cases[] = {
        {L"/a/b", L"/a", L"b"},    {L"/b", L"/", L"b"},   {L"b", L"", L"b"},       {L"/a/b/", L"/a", L"b"},
        {L"/a//b//", L"/a", L"b"}, {L"/", L"/", L""},     {L"//", L"/", L""},      {L"", L"", L""},
        {L"a/b", L"a", L"b"},      {L"/x/\U0001F600", L"/x", L"\U0001F600"},
    };
    for (const auto& c : cases) {
        // Filled beforehand so that a result left unwritten shows up, above all where the expected
        // value is empty.
        std::wstring folder = L"junk", name = L"junk";
        util::fs_split_path(c.path, folder, name);
        EXPECT_EQ(folder, c.folder) << util::str_w2utf8(c.path);
        EXPECT_EQ(name, c.name) << util::str_w2utf8(c.path);
    }
}

// Every link (the final one included), "." and ".." are resolved; nothing there fails
// with the system's error.
TEST(FsCanonicalPath, ResolvesLinksAndDots) {
    TempDir dir;
    ASSERT_EQ(::mkdir((dir / "real").c_str(), 0755), 0);
    fstest::WriteFile(dir / "real/f", "x");
    ASSERT_EQ(::symlink("real", (dir / "via").c_str()), 0);
    ASSERT_EQ(::symlink("real/f", (dir / "flink").c_str()), 0);
    // The temporary folder may itself be reached through a link, so the expected paths are built
    // on its resolved form. realpath allocates the result here, hence the copy into root before
    // the free.
    char* base = ::realpath(dir.path().c_str(), nullptr);
    ASSERT_NE(base, nullptr);
    const std::string root = base;
    std::free(base);
    struct Case {
        std::string path, canonical;
        int error;
    } cases[] = {
        {dir / "real/f", root + "/real/f", 0},      {dir / "via/f", root + "/real/f", 0},
        {dir / "flink", root + "/real/f", 0},       {dir / "real/./../via/f", root + "/real/f", 0},
        {dir / "via", root + "/real", 0},           {"/", "/", 0},
        {dir / "real/missing", "", ENOENT},         {dir / "real/f/x", "", ENOTDIR},
    };
    for (const auto& c : cases) {
        std::string canonical = "junk";
        // Starts at -1 so that success must set the error to 0 explicitly. The path that goes on
        // below the regular file real/f has to give ENOTDIR, while a name missing from a real
        // folder gives ENOENT.
        int error = -1;
        EXPECT_EQ(util::fs_canonical_path(str_utf82w(c.path), canonical, error), c.error == 0) << c.path;
        EXPECT_EQ(error, c.error) << c.path;
        if (c.error == 0) {
            EXPECT_EQ(canonical, c.canonical) << c.path;
        }
    }
}

// A link is reported as a link and nothing else, even when it leads to a folder or to nothing. A
// path below a regular file counts as absent, not as an error.
TEST(FsProbe, KindsWithLstatSemantics) {
    TempDir dir;
    fstest::WriteFile(dir / "file", "12345");
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("folder", (dir / "linkdir").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere", (dir / "dangling").c_str()), 0);
    struct Case {
        std::string name;
        bool exists, file, folder, link;
        unsigned long size;
    } cases[] = {
        {"file", true, true, false, false, 5},      {"folder", true, false, true, false, 0},
        {"linkdir", true, false, false, true, 0},   {"dangling", true, false, false, true, 0},
        {"missing", false, false, false, false, 0}, {"file/below", false, false, false, false, 0},
    };
    for (const auto& c : cases) {
        std::string p = dir / c.name;
        util::file_short_stat_t st;
        EXPECT_EQ(util::fs_short_stat(str_utf82w(p), st), c.exists) << c.name;
        EXPECT_EQ(st.isFile, c.file) << c.name;
        EXPECT_EQ(st.isDirectory, c.folder) << c.name;
        EXPECT_EQ(st.isSymlink, c.link) << c.name;
        // The size is given for regular files only. lstat itself would report 6 for linkdir, the
        // length of its target "folder", but 0 is expected.
        EXPECT_EQ(st.size, c.size) << c.name;
        EXPECT_EQ(util::fs_is_exists(str_utf82w(p)), c.exists) << c.name;
        EXPECT_EQ(util::fs_is_directory(str_utf82w(p)), c.folder) << c.name;
        EXPECT_EQ(util::fs_is_symlink_exists(p), c.link) << c.name;
    }
}

TEST(FsMakeDirectory, ModeIs0700WhateverTheUmask) {
    TempDir dir;
    // The mask 0777 strips every bit from the mode given to a plain mkdir, so the call can't leave
    // the result to the umask. Names use the decimal value: 0022 becomes "d18", and "d0" is the
    // folder tried again below.
    for (mode_t mask : {0000, 0022, 0077, 0777}) {
        UmaskScope scope(mask);
        std::string p = dir / ("d" + std::to_string(mask));
        util::fs_make_directory(str_utf82w(p + "/"));
        EXPECT_EQ(LStat(p).st_mode, S_IFDIR | 0700u) << mask;
    }
    EXPECT_THROW(util::fs_make_directory(str_utf82w(dir / "d0")), exc::CRuntimeExc);          // exists
    EXPECT_THROW(util::fs_make_directory(str_utf82w(dir / "no/such")), exc::CRuntimeExc);     // no parent
}

// The link points to nothing at first, so creating through it would make target appear. The
// trailing slash in the first call matters because path lookup resolves a final link that is
// followed by a slash.
TEST(FsMakeDirectory, PlantedSymlinkIsNotFollowed) {
    TempDir dir;
    std::string target = dir / "target";
    ASSERT_EQ(::symlink(target.c_str(), (dir / "planted").c_str()), 0);
    EXPECT_THROW(util::fs_make_directory(str_utf82w(dir / "planted/")), exc::CRuntimeExc);
    EXPECT_THROW(util::fs_make_parent_directory(str_utf82w(dir / "planted")), exc::CRuntimeExc);
    EXPECT_FALSE(util::fs_is_exists(str_utf82w(target)));
    // The link now leads to a real folder. fs_make_parent_directory accepts an existing folder,
    // but it must still refuse one reached through a link in the last position.
    ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
    EXPECT_THROW(util::fs_make_parent_directory(str_utf82w(dir / "planted")), exc::CRuntimeExc);
}

// Unlike fs_make_directory, this call honours the umask: 0777 without the bits of 0027 gives 0750.
TEST(FsMakeParentDirectory, AsMkdirP) {
    TempDir dir;
    UmaskScope scope(0027);
    std::string p = dir / "parent";
    util::fs_make_parent_directory(str_utf82w(p));
    EXPECT_EQ(LStat(p).st_mode, S_IFDIR | 0750u);
    util::fs_make_parent_directory(str_utf82w(p + "/"));  // an existing folder is fine
    fstest::WriteFile(dir / "file", "");
    EXPECT_THROW(util::fs_make_parent_directory(str_utf82w(dir / "file")), exc::CRuntimeExc);
}

// Shows what each call accepts: fs_file_delete takes files and links, ignores a missing item and
// refuses a folder; fs_remove_symlink refuses anything but a link, shown here with a file;
// fs_remove_item takes both a file and an empty folder.
TEST(FsDelete, FilesLinksAndFolders) {
    TempDir dir;
    fstest::WriteFile(dir / "file", "x");
    fstest::WriteFile(dir / "target", "t");
    ASSERT_EQ(::symlink("target", (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);

    util::fs_file_delete(str_utf82w(dir / "file"));
    EXPECT_FALSE(util::fs_is_exists(str_utf82w(dir / "file")));
    util::fs_file_delete(str_utf82w(dir / "file"));  // already gone
    // Removes the link itself; the target is checked to be still there.
    util::fs_file_delete(str_utf82w(dir / "link"));
    EXPECT_FALSE(util::fs_is_exists(str_utf82w(dir / "link")));
    EXPECT_TRUE(util::fs_is_exists(str_utf82w(dir / "target")));
    EXPECT_THROW(util::fs_file_delete(str_utf82w(dir / "folder")), exc::CRuntimeExc);

    EXPECT_THROW(util::fs_remove_symlink(dir / "target"), exc::CRuntimeExc);
    EXPECT_TRUE(util::fs_is_exists(str_utf82w(dir / "target")));

    util::fs_remove_item(str_utf82w(dir / "folder/"));
    util::fs_remove_item(str_utf82w(dir / "target"));
    EXPECT_FALSE(util::fs_is_exists(str_utf82w(dir / "folder")));
    EXPECT_FALSE(util::fs_is_exists(str_utf82w(dir / "target")));
}

TEST(FsSymlink, TargetIsStoredUnchanged) {
    TempDir dir;
    // None of the targets has to exist. They cover a path that must not be normalised, bytes that
    // aren't valid UTF-8, and a length of 4000, close to the Linux path limit of 4096, which a
    // short read buffer would cut off.
    const std::string targets[] = {"relative/../x", "/abs/path", "with\nnewline \xff", std::string(4000, 'a')};
    int i = 0;
    for (const auto& t : targets) {
        std::string link = dir / ("l" + std::to_string(i++));
        util::fs_create_symlink(link, t);
        EXPECT_TRUE(util::fs_is_symlink_exists(link));
        EXPECT_EQ(posix::posix_file_t::GetSymbolicLinkTargetPath(link), t);
        // An existing link is not replaced, not even by one with another target.
        EXPECT_THROW(util::fs_create_symlink(link, "other"), exc::CRuntimeExc);
        util::fs_remove_symlink(link);
        EXPECT_FALSE(util::fs_is_exists(str_utf82w(link)));
    }
    EXPECT_THROW(posix::posix_file_t::GetSymbolicLinkTargetPath(dir / "missing"), exc::CRuntimeExc);
}

// Names that are not plain text survive the walk and the item operations byte for byte.
TEST(FsNames, SurviveWalkAndItemOperations) {
    TempDir dir;
    const std::vector<std::string> names = {"with space", "new\nline", "bad \xff\xfe utf8", "astral \xf0\x9f\x98\x80",
                                            "\xc3\xa9t\xc3\xa9", "tab\tand\\backslash"};
    std::string root = dir / "root";
    util::fs_make_directory(str_utf82w(root));
    for (const auto& n : names) {
        // Each name is used four ways: as a folder, as a file in it, as that file's content and as
        // the target of a link beside it. The checks below can then work out what to expect from
        // the name alone.
        std::string folder = root + "/" + n;
        util::fs_make_directory(str_utf82w(folder + "/"));
        auto f = posix::posix_file_t::OpenOrCreate4Write(str_utf82w(folder + "/" + n), false, 0);
        filesys::host_file_object_t obj(str_utf82w(folder + "/" + n), f, true);
        obj.WriteAt(0, n.data(), static_cast<int>(n.size()));
        obj.Close();
        util::fs_create_symlink(folder + "/link " + n, n);
        EXPECT_TRUE(util::fs_is_directory(str_utf82w(folder)));
        EXPECT_TRUE(S_ISREG(LStat(folder + "/" + n).st_mode));  // the exact bytes on disk
    }
    fslib::lindir::lin_dir_enum walk;
    std::vector<std::string> seen;
    // RBegin returns the first batch and RNext the following ones; an empty batch ends the walk.
    // Entries are compared as raw bytes, before any conversion to the wide form.
    for (auto batch = walk.RBegin(str_utf82w(root), L""); !batch->empty(); batch = walk.RNext())
        for (const auto& e : *batch) {
            seen.push_back(e->folder + "/" + e->name);
            if (e->isSymlink) {
                EXPECT_EQ("link " + e->linkTarget, e->name);
            }
            // The wide form, whose characters fit the wire's 16-bit units, converts back
            // to the same bytes.
            std::wstring wide = str_utf82w(e->name);
            // wchar_t has 32 bits on Linux, so U+1F600 would fit in one character. It has to be
            // split to pass here, for example into the pair D83D DE00.
            EXPECT_TRUE(std::all_of(wide.begin(), wide.end(), [](wchar_t c) { return c <= 0xFFFF; }));
            EXPECT_EQ(util::str_w2utf8(wide), e->name);
            std::wstring folder, name;
            util::fs_split_path(str_utf82w(e->folder + "/" + e->name), folder, name);
            EXPECT_EQ(util::str_w2utf8(name), e->name);
        }
    // The root plus a folder, a file and a link for each of the 6 names makes 19. The exact count
    // also catches entries reported twice, which the searches below would miss.
    ASSERT_EQ(seen.size(), 1 + 3 * names.size());
    for (const auto& n : names) {
        EXPECT_NE(std::find(seen.begin(), seen.end(), root + "/" + n), seen.end());
        EXPECT_NE(std::find(seen.begin(), seen.end(), root + "/" + n + "/" + n), seen.end());
        filesys::host_file_object_t in(str_utf82w(root + "/" + n + "/" + n), true);
        std::string back(in.GetSize(), '\0');
        in.Read(back.data(), back.size());
        EXPECT_EQ(back, n);
    }
}

}  // namespace
