// The guest's disk writer on its own: confined resolution below the anchor, files
// that stay invisible until they are complete, replacement that keeps the original
// until then, new names on collisions, blocks that must fit, and per-writer sync.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "FsTestUtil.h"
#include "platform/DiskWriter.h"
#include "platform/FileInfo.h"
#include "platform/PosixAcl.h"
#include "platform/RuntimeExc.h"

namespace {

using filesys::CDiskWriter;
using filesys::SDiskWriterOptions;
using EKind = CDiskWriter::EKind;

// A path that cannot be opened reads as an empty string, because the failed stream inserts
// nothing. An empty result therefore does not tell a missing file from an empty one; tests that
// care check the names too.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// An existing file is truncated and rewritten in place, so it keeps its inode. The temporary
// stream closes at the end of the statement, which means the data can be read as soon as this
// returns.
void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// Hidden names are included, which is how temporary files left by the writer show up in the
// comparisons. A folder that cannot be opened gives the same empty set as an empty one.
std::set<std::string> Names(const std::string& folder) {
    std::set<std::string> names;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.insert(e->d_name);
    ::closedir(d);
    return names;
}

// The result describes a link itself, not its target. The struct starts zeroed and the call's
// result is not looked at, so a missing path yields mode 0, inode 0 and size 0 instead of an
// error.
struct stat LStat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// `mode` carries the file type bits as well as the permissions. Both times get one fixed second in
// the past, so a test can tell applied times from those of a file just written.
util::CFileInfo Info(std::uint32_t mode) {
    util::CFileInfo info;
    info.mode = mode;
    info.mtimeSec = info.atimeSec = 1600000000;
    return info;
}

// A message holding `part`, from `call`.
std::string Failure(const std::function<void()>& call) {
    try {
        // Only CRuntimeExc is turned into text. Any other exception leaves this function and fails
        // the test, so a refusal of the wrong type cannot pass for an expected one.
        call();
    } catch (const exc::CRuntimeExc& e) {
        return e.what();
    }
    // Callers compare with this exact text or search for a fragment of the expected message, so a
    // call that wrongly succeeds fails both kinds of check.
    return "no failure";
}

// An anchor folder with a folder, a file and links in it, and a folder beside it that
// nothing may touch.
class DiskWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::mkdir(A().c_str(), 0755);
        ::mkdir((A() + "/d").c_str(), 0755);
        WriteAll(A() + "/file", "file");
        ::mkdir(Outside().c_str(), 0755);
        WriteAll(Outside() + "/victim", "victim");
        // The two links differ in where they lead: `link` goes out of the anchor, `dirlink` to a
        // folder inside it. A resolver that merely checked where a link ends up would let the
        // second one pass.
        ASSERT_EQ(::symlink(Outside().c_str(), (A() + "/link").c_str()), 0);
        ASSERT_EQ(::symlink((A() + "/d").c_str(), (A() + "/dirlink").c_str()), 0);
        // Taken last, when `victim` already exists, so that TearDown compares against the finished
        // folder.
        outsideBefore = Names(Outside());
    }
    // Runs after each test of this fixture, so every one of them also proves that the folder
    // beside the anchor kept its names, the content of `victim` and its mode.
    void TearDown() override {
        EXPECT_EQ(Names(Outside()), outsideBefore);
        EXPECT_EQ(ReadAll(Outside() + "/victim"), "victim");
        EXPECT_EQ(LStat(Outside()).st_mode & 07777, 0755u);
    }
    std::string A() const { return dir / "anchor"; }
    std::string Outside() const { return dir / "outside"; }
    // A writer whose anchor is A(), as for a request whose first item is A()/first.
    std::unique_ptr<CDiskWriter> Writer(SDiskWriterOptions options = {}) {
        // Held by pointer so that a test can end the writer early with reset() and look at what
        // its destructor leaves on disk.
        auto w = std::make_unique<CDiskWriter>(options);
        // The call takes an item's path, and the anchor becomes the folder holding it: A()/first
        // gives A(). The item `first` itself does not have to exist.
        w->SetAnchorFor(A() + "/first", nullptr);
        return w;
    }
    // A file of one byte written and committed by `w`.
    static void Commit(CDiskWriter& w, const std::string& path, bool replace = false) {
        // The announced size, 1, must match the bytes written, or CommitFile would refuse the
        // file. The null arguments mean that no metadata and no ACL are handed over.
        const auto id = w.BeginFile(Place(path, replace), 1);
        w.WriteBlock(id, 0, "f", 1);
        w.CommitFile(id, nullptr, nullptr);
    }
    // `fallback` maps an attempt number, counted from 1, to another full path to try when the
    // wanted one is taken. Without it there is no second name to turn to.
    static CDiskWriter::SPlacement Place(const std::string& path, bool replace,
                                         std::function<std::string(int)> fallback = nullptr) {
        return CDiskWriter::SPlacement{path, replace, std::move(fallback)};
    }

    fstest::TempDir dir;
    std::set<std::string> outsideBefore;
};

// One table drives KindOf and the calls that create something, so that a path refused by one is
// refused by the others. Each row names a fragment of the expected message, or nothing when the
// path must resolve.
TEST_F(DiskWriterTest, PathsAreResolvedOnlyBelowTheAnchorAndNeverThroughALink) {
    struct Case {
        std::string path;
        std::string refusal;  // empty: resolved
    };
    const std::string a = A();
    // Two rows need care. `a + "x/y"` is a sibling whose name merely begins with the anchor's,
    // which a plain prefix comparison would accept. The NUL row passes the length 5 explicitly,
    // because a plain literal would end at the NUL and test "/n" instead.
    const Case cases[] = {
        {a + "//x", "has an empty component"},
        {a + "/d//x", "has an empty component"},
        {a + "/x//", "has an empty component"},
        {a + "/./x", "has a '.' component"},
        {a + "/d/.", "has a '.' component"},
        {a + "/d/../x", "has a '..' component"},
        {a + "/..", "has a '..' component"},
        {Outside() + "/x", "leaves the restore folder '" + a + "'"},
        {a + "x/y", "leaves the restore folder"},
        {"/x", "leaves the restore folder"},
        {"relative/x", "is not absolute"},
        {a + std::string("/n\0ul", 5), "holds a NUL character"},
        {a + "/link/victim", "meets a symbolic link at '" + a + "/link'"},
        {a + "/dirlink/x", "meets a symbolic link at '" + a + "/dirlink'"},
        {a + "/d/x/y", "cannot be resolved at '" + a + "/d/x': No such file or directory"},
        {a + "/file/x", "meets a non-folder at '" + a + "/file'"},
        {a + "/d/", ""},
        {a + "/d/new", ""},
        {a, ""},
    };
    // The second time round, the folders on the way are known to the writer.
    auto w = Writer();
    // The same writer serves both rounds. A shortcut for folders already seen must not let a path
    // through that was refused the first time, nor change the answers for the good ones.
    for (bool again : {false, true}) {
        for (const auto& c : cases) {
            const std::string text = Failure([&] { w->KindOf(c.path); });
            // These rows include the anchor itself, a trailing slash and a last name that does not
            // exist yet: only the folders on the way have to be there.
            if (c.refusal.empty()) {
                EXPECT_EQ(text, "no failure") << c.path;
                continue;
            }
            EXPECT_NE(text.find(c.refusal), std::string::npos) << again << " " << c.path << ": " << text;
            // The path is compared up to its first NUL, so the NUL row looks for the part ending
            // in "/n". For the other rows find() gives npos and substr() takes the whole path.
            EXPECT_NE(text.find(c.path.substr(0, c.path.find('\0'))), std::string::npos) << text;
            // rfind with position 0 can match only at the start, so this checks that the message
            // begins with the text.
            EXPECT_EQ(text.rfind("Failed to restore item: Path '", 0), 0u) << text;
            // Every operation resolves the same way.
            EXPECT_NE(Failure([&] { w->MakeFolder(c.path + "/z"); }), "no failure") << c.path;
            // Replacement is allowed here and in BeginFile below, so a refusal cannot come from a
            // name that is already taken; it has to come from the path.
            EXPECT_NE(Failure([&] { w->MakeSymlink(c.path + "/z", "t", true); }), "no failure") << c.path;
            EXPECT_NE(Failure([&] { w->BeginFile(Place(c.path + "/z", true), 1); }), "no failure") << c.path;
        }
        EXPECT_EQ(w->KindOf(a + "/d"), EKind::Folder);
        EXPECT_EQ(w->KindOf(a + "/file"), EKind::File);
        // The last component is reported as it stands and not followed: a link at the end is a
        // kind of its own, while a link on the way is a refusal.
        EXPECT_EQ(w->KindOf(a + "/link"), EKind::Symlink);
        EXPECT_EQ(w->KindOf(a + "/d/new"), EKind::None);
        EXPECT_EQ(w->KindOf(a), EKind::Folder);
    }
}

TEST_F(DiskWriterTest, NothingIsResolvedBeforeTheAnchorAndTheFirstItemIsChecked) {
    CDiskWriter w;
    // Without an anchor there is nothing to confine a path to, so even an existing folder is
    // refused until SetAnchorFor has been called.
    EXPECT_NE(Failure([&] { w.KindOf(A() + "/d"); }).find("comes before the first item"), std::string::npos);
    // Above the anchor the path is the administrator's, "." included; the item's own
    // name is checked.
    w.SetAnchorFor(A() + "/./first", nullptr);
    // The anchor keeps the text it was given, without normalizing: cutting "/first" off
    // A()/./first leaves A()/. with the dot.
    EXPECT_EQ(w.Anchor(), A() + "/.");
    EXPECT_EQ(w.KindOf(A() + "/./d"), EKind::Folder);
    // Later paths are compared with the anchor as text. A()/d is the same folder on disk as
    // A()/./d, yet it is refused because it does not begin with the anchor's spelling. All items
    // of a request must use the same spelling.
    EXPECT_NE(Failure([&] { w.KindOf(A() + "/d"); }).find("leaves the restore folder"), std::string::npos);
    EXPECT_NE(Failure([&] { w.SetAnchorFor(A() + "/..", nullptr); }).find("'..' component"), std::string::npos);
    // The root has no name to cut off, so it is its own anchor. "/etc" below arrives at the same
    // anchor by the normal way, as the folder that holds it.
    w.SetAnchorFor("/", nullptr);
    EXPECT_EQ(w.Anchor(), "/");
    w.SetAnchorFor("/etc", nullptr);
    EXPECT_EQ(w.Anchor(), "/");
    w.ClearAnchor();
    EXPECT_FALSE(w.HasAnchor());
}

TEST_F(DiskWriterTest, MissingParentsOfTheFirstItemAreCreatedOutermostFirst) {
    CDiskWriter w;
    std::vector<std::string> created;
    // The callback is told of each folder made on the way, in order. A() exists already and is not
    // reported, and neither is `first`, which is the item and not a parent.
    w.SetAnchorFor(A() + "/x/y/z/first", [&](const std::string& f) { created.push_back(f); });
    EXPECT_EQ(created, (std::vector<std::string>{A() + "/x", A() + "/x/y", A() + "/x/y/z"}));
    EXPECT_TRUE(S_ISDIR(LStat(A() + "/x/y/z").st_mode));
    EXPECT_EQ(w.Anchor(), A() + "/x/y/z");
}

// Runs once with each setting of `useTmpFile`. With it, a file in progress has no name at all;
// without it, the file sits under a temporary name beside the target. What is visible under the
// final name must be the same in both.
TEST_F(DiskWriterTest, FileIsInvisibleUntilItIsCommitted) {
    for (bool tmpFile : {true, false}) {
        SDiskWriterOptions options;
        options.useTmpFile = tmpFile;
        auto w = Writer(options);
        const std::string f = A() + "/d/f";
        const auto before = Names(A() + "/d");
        auto id = w->BeginFile(Place(f, false), 6);
        w->WriteBlock(id, 0, "abc", 3);
        EXPECT_FALSE(w->IsComplete(id));
        w->WriteBlock(id, 3, "def", 3);
        EXPECT_TRUE(w->IsComplete(id));
        auto during = Names(A() + "/d");
        EXPECT_EQ(during.count("f"), 0u) << tmpFile;
        // The difference between the two ways: no additional name with `useTmpFile`, exactly one
        // without it.
        EXPECT_EQ(during.size(), before.size() + (tmpFile ? 0 : 1)) << tmpFile;
        for (const auto& n : during)
            if (!before.count(n)) {
                EXPECT_EQ(n.rfind(".linuxflr-", 0), 0u) << n;
            }
        const util::CFileInfo info = Info(S_IFREG | 0640);
        const util::CPosixAclValue acl;
        // The commit returns the path the file really got. That is the wanted one here, but with a
        // fallback it may be another, so callers must use the result.
        EXPECT_EQ(w->CommitFile(id, &info, &acl), f);
        EXPECT_EQ(ReadAll(f), "abcdef");
        EXPECT_EQ(LStat(f).st_mode & 07777, 0640u);
        EXPECT_EQ(LStat(f).st_mtim.tv_sec, 1600000000);
        // A temporary name left next to the final one would be a second link to the inode and give
        // 2 here.
        EXPECT_EQ(LStat(f).st_nlink, 1u);
        auto after = before;
        after.insert("f");
        EXPECT_EQ(Names(A() + "/d"), after) << tmpFile;
        EXPECT_FALSE(w->IsOpen(id));
        ::unlink(f.c_str());

        // A file that is never finished leaves nothing behind.
        auto lost = w->BeginFile(Place(f, false), 6);
        w->WriteBlock(lost, 0, "abc", 3);
        // Six bytes were announced and three written, so the commit refuses and names the
        // difference. The file must not appear under its final name in part.
        EXPECT_NE(Failure([&] { w->CommitFile(lost, nullptr, nullptr); }).find("3 bytes are missing"),
                  std::string::npos);
        w->DiscardFile(lost);
        // Begun but neither committed nor discarded, so that removing it is left to the writer's
        // destructor.
        auto kept = w->BeginFile(Place(A() + "/d/g", false), 1);
        w.reset();  // the writer's end removes what is still open
        EXPECT_EQ(Names(A() + "/d"), before) << tmpFile;
        (void)kept;
    }
}

TEST_F(DiskWriterTest, ReplacementKeepsTheOriginalUntilItIsCommitted) {
    for (bool tmpFile : {true, false}) {
        SDiskWriterOptions options;
        options.useTmpFile = tmpFile;
        auto w = Writer(options);
        const std::string f = A() + "/d/f";
        WriteAll(f, "old");
        // The inode tells a replaced file from one rewritten in place. Old and new exist side by
        // side until the commit, so the new file cannot have been given the old one's number.
        const ino_t oldInode = LStat(f).st_ino;
        auto id = w->BeginFile(Place(f, true), 3);
        w->WriteBlock(id, 0, "new", 3);
        EXPECT_EQ(ReadAll(f), "old");
        EXPECT_EQ(w->CommitFile(id, nullptr, nullptr), f);
        EXPECT_EQ(ReadAll(f), "new");
        EXPECT_NE(LStat(f).st_ino, oldInode);

        // The dropped attempt is fully written, so only the missing commit keeps it from replacing
        // the file.
        auto dropped = w->BeginFile(Place(f, true), 3);
        w->WriteBlock(dropped, 0, "bad", 3);
        w->DiscardFile(dropped);
        EXPECT_EQ(ReadAll(f), "new");
        // The folder must hold `f` alone: neither the replacement nor the discarded attempt may
        // leave a temporary name.
        EXPECT_EQ(Names(A() + "/d"), std::set<std::string>{"f"}) << tmpFile;
        ::unlink(f.c_str());
    }
}

// The name chosen when the file began may be taken when it is finished.
TEST_F(DiskWriterTest, TakenNamesFallBackToTheNextNewName) {
    for (bool tmpFile : {true, false}) {
        SDiskWriterOptions options;
        options.useTmpFile = tmpFile;
        auto w = Writer(options);
        const std::string f = A() + "/d/f";
        // The first attempt has no number and later ones count from 1: k = 1 gives f.RESTORED-T, k
        // = 2 gives f.RESTORED-T-1.
        auto fallback = [f](int k) { return f + ".RESTORED-T" + (k > 1 ? "-" + std::to_string(k - 1) : ""); };
        struct Case {
            std::vector<std::string> appearing;  // taken meanwhile
            bool replace;
            std::string expected;
        };
        // Row two takes the first fallback as well, so the commit has to go on to k = 2. Row three
        // allows replacement and still has to fall back, because the obstacle is a folder.
        const Case cases[] = {
            {{"f"}, false, "f.RESTORED-T"},
            {{"f", "f.RESTORED-T"}, false, "f.RESTORED-T-1"},
            {{"f/"}, true, "f.RESTORED-T"},  // a folder is never replaced by a file
        };
        for (const auto& c : cases) {
            // The file begins while its name is still free. The obstacles are made only after its
            // block is written, so the collision can be noticed no earlier than in CommitFile.
            auto id = w->BeginFile(Place(f, c.replace, fallback), 1);
            w->WriteBlock(id, 0, "x", 1);
            for (const auto& n : c.appearing) {
                if (n.back() == '/') {
                    ::mkdir((A() + "/d/" + n).c_str(), 0755);
                } else {
                    WriteAll(A() + "/d/" + n, "someone else's");
                }
            }
            EXPECT_EQ(w->CommitFile(id, nullptr, nullptr), A() + "/d/" + c.expected) << tmpFile;
            EXPECT_EQ(ReadAll(A() + "/d/" + c.expected), "x");
            for (const auto& n : c.appearing)
                if (n.back() != '/') {
                    // Whatever took the names in the meantime must keep its content; falling back
                    // must not overwrite it.
                    EXPECT_EQ(ReadAll(A() + "/d/" + n), "someone else's");
                }
            // The writer lives on through all the cases, so it also has to cope with a folder it
            // has used being deleted and made again under the same name.
            std::filesystem::remove_all(A() + "/d");
            ::mkdir((A() + "/d").c_str(), 0755);
        }
    }
}

// The 10-byte file is filled as 0-4, 4-8 (damaged) and 8-10. New blocks must start exactly where
// the last one ended, and only a range that was skipped may be written later, once.
TEST_F(DiskWriterTest, BlocksMustFitTheirFileAndRetriesMustHaveBeenAskedFor) {
    auto w = Writer();
    auto id = w->BeginFile(Place(A() + "/d/f", false), 10);
    EXPECT_NE(Failure([&] { w->WriteBlock(id, 4, "abcd", 4); }).find("does not start where the file's blocks end (0)"),
              std::string::npos);
    w->WriteBlock(id, 0, "abcd", 4);
    EXPECT_NE(Failure([&] { w->WriteBlock(id, 0, "abcd", 4); }).find("does not start where"), std::string::npos);
    // The start is right this time, but 4 + 7 = 11 is past the 10 bytes announced. The refused
    // block must not move the end, as the next call still starts at 4.
    EXPECT_NE(Failure([&] { w->WriteBlock(id, 4, "abcdefg", 7); }).find("goes past the file's size of 10 bytes"),
              std::string::npos);
    w->SkipBlock(id, 4, 4);  // arrived damaged: its range is taken
    // A retry has to match the skipped range exactly. Three bytes from offset 4 lie within the
    // awaited 4-8 but are not the block that was asked for.
    EXPECT_FALSE(w->IsAwaited(id, 4, 3));
    EXPECT_TRUE(w->IsAwaited(id, 4, 4));
    EXPECT_NE(Failure([&] { w->WriteBlock(id, 4, "efgh", 4); }).find("does not start where"), std::string::npos);
    // The range 0-4 arrived intact, so it is not open for rewriting even though its offset and
    // length are those of a real block.
    EXPECT_NE(Failure([&] { w->RewriteBlock(id, 0, "abcd", 4); }).find("was asked for"), std::string::npos);
    w->WriteBlock(id, 8, "ij", 2);
    // The two questions differ while a retry is outstanding: the end has reached 10, so no further
    // new block is due, but the 4 skipped bytes are still missing and the file may not be
    // committed.
    EXPECT_TRUE(w->AllBlocksArrived(id));
    EXPECT_FALSE(w->IsComplete(id));
    EXPECT_EQ(w->MissingBytes(id), 4);
    w->RewriteBlock(id, 4, "efgh", 4);
    // The first rewrite used up the request, so a second copy of the same block is refused.
    EXPECT_NE(Failure([&] { w->RewriteBlock(id, 4, "efgh", 4); }).find("was asked for"), std::string::npos);
    EXPECT_TRUE(w->IsComplete(id));
    w->CommitFile(id, nullptr, nullptr);
    EXPECT_EQ(ReadAll(A() + "/d/f"), "abcdefghij");
    // After the commit the id no longer awaits anything; asking about it answers false and does
    // not throw.
    EXPECT_FALSE(w->IsAwaited(id, 4, 4));
}

// Blocks and pages of zeros become holes, a retried one and trailing ones too; the size
// is the file's and the bytes read back the same.
TEST_F(DiskWriterTest, ZeroBlocksBecomeHoles) {
    const int kBlock = 1 << 20;
    const std::string zeros(kBlock, '\0');
    // One non-zero byte keeps this block from being a hole as a whole, so the file has real data
    // between its zeros.
    std::string data(kBlock, '\0');
    data[7] = 'x';
    auto w = Writer();
    auto id = w->BeginFile(Place(A() + "/d/sparse", false), 6L * kBlock);
    w->WriteBlock(id, 0, zeros.data(), kBlock);
    w->WriteBlock(id, kBlock, data.data(), kBlock);
    w->SkipBlock(id, 2L * kBlock, kBlock);  // damaged, asked for again
    w->WriteBlock(id, 3L * kBlock, zeros.data(), kBlock);
    w->WriteBlock(id, 4L * kBlock, zeros.data(), kBlock);
    w->WriteBlock(id, 5L * kBlock, zeros.data(), kBlock);
    w->RewriteBlock(id, 2L * kBlock, zeros.data(), kBlock);
    ASSERT_TRUE(w->IsComplete(id));
    w->CommitFile(id, nullptr, nullptr);
    const struct stat st = LStat(A() + "/d/sparse");
    // The last three blocks are zeros and may never be written, so the size has to be set
    // separately. Without that the file would end soon after its last data.
    EXPECT_EQ(st.st_size, 6L * kBlock);
    // st_blocks counts units of 512 bytes. Of the 6 MiB only one block holds data, and the limit
    // of 2 MiB leaves room for a file system that allocates more than the touched page.
    EXPECT_LE(long(st.st_blocks) * 512, 2L * kBlock) << "takes " << st.st_blocks * 512 << " bytes";
    EXPECT_EQ(ReadAll(A() + "/d/sparse"), zeros + data + zeros + zeros + zeros + zeros);

    // Within a block, every page of zeros stays a hole too: data in a few pages (one
    // run across a page boundary, one lone page, a partial last page) takes those pages.
    std::string pages(kBlock + 100, '\0');
    // Offsets 4095 and 4096 are the last byte of page 0 and the first of page 1, the run across a
    // boundary. The byte at 100 * 4096 + 17 is alone in page 100, and the last one lies in the 100
    // bytes that begin page 256.
    pages[4095] = 'a';
    pages[4096] = 'b';
    pages[100 * 4096 + 17] = 'c';
    pages[kBlock + 99] = 'd';
    auto paged = w->BeginFile(Place(A() + "/d/pages", false), 2L * kBlock + 100);
    w->WriteBlock(paged, 0, zeros.data(), kBlock);
    w->WriteBlock(paged, kBlock, pages.data(), kBlock + 100);
    w->CommitFile(paged, nullptr, nullptr);
    const struct stat pst = LStat(A() + "/d/pages");
    EXPECT_EQ(pst.st_size, 2L * kBlock + 100);
    // Data touches pages 0, 1, 100 and 256 of the second block, so the file may take 4 * 4096 =
    // 16384 bytes. Writing one needless page would exceed that.
    EXPECT_LE(long(pst.st_blocks) * 512, 4L * 4096) << "takes " << pst.st_blocks * 512 << " bytes";
    EXPECT_EQ(ReadAll(A() + "/d/pages"), zeros + pages);

    // A file of zeros only, and an empty one.
    auto only = w->BeginFile(Place(A() + "/d/zeros", false), 3);
    w->WriteBlock(only, 0, "\0\0\0", 3);
    w->CommitFile(only, nullptr, nullptr);
    EXPECT_EQ(ReadAll(A() + "/d/zeros"), std::string(3, '\0'));
    // With size 0 the file is complete from the start: no block is written, and the commit must
    // accept it at once.
    auto empty = w->BeginFile(Place(A() + "/d/empty", false), 0);
    w->CommitFile(empty, nullptr, nullptr);
    EXPECT_EQ(LStat(A() + "/d/empty").st_size, 0);
}

TEST_F(DiskWriterTest, OnlyABoundedNumberOfFilesMayWait) {
    SDiskWriterOptions options;
    options.maxWaitingFiles = 2;
    auto w = Writer(options);
    // None of these gets its byte, so all of them stay open. The third may still begin, since only
    // two wait at that moment; the limit is exceeded when the fourth finds three.
    for (int i = 0; i < 3; ++i) w->BeginFile(Place(A() + "/d/f" + std::to_string(i), false), 1);
    // Three wait once the next file begins: one more than allowed.
    EXPECT_NE(Failure([&] { w->BeginFile(Place(A() + "/d/f3", false), 1); }).find("3 files already wait"),
              std::string::npos);
    w.reset();
    EXPECT_TRUE(Names(A() + "/d").empty());
}

TEST_F(DiskWriterTest, FolderMetadataIsAppliedOnlyToAFolder) {
    // A hard link is no symbolic link, so path resolution does not stop it. Metadata applied
    // through this name would land on the outside file, which is why the kind of the item itself
    // is checked.
    ASSERT_EQ(::link((Outside() + "/victim").c_str(), (A() + "/hardlink").c_str()), 0);
    auto w = Writer();
    const util::CFileInfo info = Info(S_IFDIR | 0777);
    const util::CPosixAclValue acl;
    const std::pair<std::string, std::string> refused[] = {
        {A() + "/file", "'" + A() + "/file' is not a folder"},
        {A() + "/hardlink", "is not a folder"},
        {A() + "/link", "is a symbolic link"},
        {A() + "/dirlink", "is a symbolic link"},
    };
    // `path` is captured with an initializer because a structured binding cannot be captured
    // directly by a lambda before C++20.
    for (const auto& [path, text] : refused)
        EXPECT_NE(Failure([&, &path = path] { w->ApplyFolderMeta(path, info, acl); }).find(text), std::string::npos)
            << path;
    // The refusal must come before anything is changed. 0644 is what a new file gets from 0666
    // under a umask of 022, so the check assumes that umask.
    EXPECT_EQ(LStat(A() + "/file").st_mode & 07777, 0644u);
    EXPECT_NE(Failure([&] { w->ApplyFolderMeta(A(), info, acl); }).find("is the restore folder itself"),
              std::string::npos);
    EXPECT_EQ(LStat(A()).st_mode & 07777, 0755u);
    w->ApplyFolderMeta(A() + "/d/", info, acl);
    // The full 0777 shows that the mode is set explicitly: a mode passed when creating a folder
    // would be reduced by the umask.
    EXPECT_EQ(LStat(A() + "/d").st_mode & 07777, 0777u);
    EXPECT_EQ(LStat(A() + "/d").st_mtim.tv_sec, 1600000000);
    ::unlink((A() + "/hardlink").c_str());
}

TEST_F(DiskWriterTest, FoldersLinksAndDeletionsStayInTheirFolder) {
    auto w = Writer();
    w->MakeFolder(A() + "/d/new/");
    // A new folder is closed to others at first; its real mode arrives later through
    // ApplyFolderMeta.
    EXPECT_EQ(LStat(A() + "/d/new").st_mode & 07777, 0700u);
    EXPECT_NE(Failure([&] { w->MakeFolder(A() + "/d/new"); }), "no failure");
    // A link replaces a file or a link atomically, never a folder.
    w->MakeSymlink(A() + "/d/l", "first", false);
    // Without permission to replace, a taken name is an error even if it is only a link. The next
    // call repeats it with permission and must succeed.
    EXPECT_NE(Failure([&] { w->MakeSymlink(A() + "/d/l", "again", false); }), "no failure");
    w->MakeSymlink(A() + "/d/l", "second", true);
    EXPECT_EQ(std::filesystem::read_symlink(A() + "/d/l").string(), "second");
    WriteAll(A() + "/d/f", "x");
    w->MakeSymlink(A() + "/d/f", "third", true);
    EXPECT_EQ(std::filesystem::read_symlink(A() + "/d/f").string(), "third");
    EXPECT_NE(Failure([&] { w->MakeSymlink(A() + "/d/new", "fourth", true); }), "no failure");
    // Replacing goes through a step that could leave a temporary name behind; only the three items
    // themselves may remain.
    EXPECT_EQ(Names(A() + "/d"), (std::set<std::string>{"f", "l", "new"}));
    // Deleting a link deletes the link.
    w->RemoveItem(A() + "/link");
    w->RemoveItem(A() + "/d/new");
    // A missing item counts as deleted. The call is not wrapped in Failure(), so an exception here
    // would fail the test.
    w->RemoveItem(A() + "/d/missing");
    EXPECT_FALSE(std::filesystem::exists(A() + "/d/new"));
    EXPECT_NE(Failure([&] { w->RemoveItem(A()); }).find("is the restore folder itself"), std::string::npos);
    ASSERT_EQ(::symlink(Outside().c_str(), (A() + "/link").c_str()), 0);
}

// Each writer syncs what it changed; writers on other threads do not meet.
TEST_F(DiskWriterTest, EachWriterSyncsWhatItWrote) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([this, t] {
            SDiskWriterOptions options;
            // Threads 1 and 3 sync file by file, threads 0 and 2 leave it to SyncWritten, so both
            // ways run side by side in one folder.
            options.fdatasyncPerFile = t % 2 == 1;
            CDiskWriter w(options);
            w.SetAnchorFor(A() + "/d/first", nullptr);
            for (int i = 0; i < 20; ++i) {
                auto id = w.BeginFile(Place(A() + "/d/f" + std::to_string(t) + "_" + std::to_string(i), false), 3);
                w.WriteBlock(id, 0, "abc", 3);
                w.CommitFile(id, nullptr, nullptr);
                // Syncs after files 0, 5, 10 and 15, between commits, so that later syncs have
                // only the files since then to deal with.
                if (i % 5 == 0) {
                    EXPECT_NO_THROW(w.SyncWritten());
                }
            }
            EXPECT_NO_THROW(w.SyncWritten());
            EXPECT_NO_THROW(w.SyncWritten());  // nothing new
        });
    for (auto& th : threads) th.join();
    // Four threads with 20 files each. The thread number is part of the name, so they cannot
    // collide, and any leftover temporary name would raise the count above 80.
    EXPECT_EQ(Names(A() + "/d").size(), 80u);
}

}  // namespace

namespace {

// A hard link by name goes to a regular file only when it is one the writer committed
// and still remembers, or one of root's or the restoring user's, which nobody else can
// have put there; links and special files are linked as they stand.
TEST_F(DiskWriterTest, HardLinksByNameGoOnlyToRememberedFiles) {
    SDiskWriterOptions options;
    // With room for two, the commits a, b, c, a, e leave only a and e remembered. b is then a file
    // that the writer did commit but has since forgotten.
    options.committedFilesKept = 2;
    auto w = Writer(options);
    for (const char* name : {"a", "b", "c"}) Commit(*w, A() + "/d/" + name);
    Commit(*w, A() + "/d/a", true);  // committed again: remembered anew
    Commit(*w, A() + "/d/e");
    WriteAll(A() + "/d/planted", "p");
    WriteAll(A() + "/d/ours", "o");
    // Forgotten or never written, and another user's: what that user may have put there.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files another owner";
    for (const char* name : {"b", "planted"}) {
        // Gives the files an owner that is neither root nor the restoring user. Without this, b
        // and planted would be accepted on their owner alone.
        ASSERT_EQ(::chown((A() + "/d/" + name).c_str(), 65534, 65534), 0);
    }
    // a and e pass because they are remembered. `ours` was not written by the writer and passes
    // because it belongs to root, the user running this part.
    for (const char* name : {"a", "e", "ours"}) {
        w->MakeHardLink(A() + "/d/to-" + std::string(name), A() + "/d/" + name, false);
        EXPECT_EQ(LStat(A() + "/d/to-" + name).st_ino, LStat(A() + "/d/" + name).st_ino) << name;
    }
    for (const char* name : {"b", "planted"}) {
        const std::string why = Failure([&] { w->MakeHardLink(A() + "/d/x", A() + "/d/" + name, false); });
        EXPECT_NE(why.find("' is a file the restore did not write, or wrote too long before (more than 2 files ago)"),
                  std::string::npos) << why;
    }
    // The refused calls must not have created the new name.
    EXPECT_NE(::access((A() + "/d/x").c_str(), F_OK), 0);
    // `link` was not committed by this writer, but the rule about remembered files covers regular
    // files only. The link gets a second name itself, and its target outside is not touched.
    w->MakeHardLink(A() + "/d/l2", A() + "/link", false);
    EXPECT_TRUE(S_ISLNK(LStat(A() + "/d/l2").st_mode));
}

// Room for further item kinds: a second name of a file or link, and a link's own
// owner and times; both confined like everything else.
TEST_F(DiskWriterTest, HardLinksAndLinkMetadataStayBelowTheAnchor) {
    auto w = Writer();
    Commit(*w, A() + "/d/f");
    w->MakeHardLink(A() + "/d/g", A() + "/d/f", false);
    EXPECT_EQ(LStat(A() + "/d/g").st_ino, LStat(A() + "/d/f").st_ino);
    // Even a name that already belongs to the same inode counts as taken when replacement is not
    // allowed.
    EXPECT_NE(Failure([&] { w->MakeHardLink(A() + "/d/g", A() + "/d/f", false); }), "no failure");
    w->MakeHardLink(A() + "/d/g", A() + "/d/f", true);  // the same inode: nothing left over
    WriteAll(A() + "/d/h", "h");
    // Here the target is a different file: h has to become another name of f, which the content
    // read back next shows.
    w->MakeHardLink(A() + "/d/h", A() + "/d/f", true);
    EXPECT_EQ(ReadAll(A() + "/d/h"), "f");
    // A link is linked itself; a folder, a path outside or through a link is refused.
    w->MakeHardLink(A() + "/d/l2", A() + "/link", false);
    EXPECT_TRUE(S_ISLNK(LStat(A() + "/d/l2").st_mode));
    EXPECT_NE(Failure([&] { w->MakeHardLink(A() + "/d/x", A() + "/d", false); }).find("is a folder"), std::string::npos);
    EXPECT_NE(Failure([&] { w->MakeHardLink(A() + "/d/x", Outside() + "/victim", false); }).find("leaves"),
              std::string::npos);
    EXPECT_NE(Failure([&] { w->MakeHardLink(A() + "/d/x", A() + "/link/victim", false); }).find("symbolic link"),
              std::string::npos);
    // This also covers the same-inode replacement above: rename() does nothing when both names are
    // links to one inode, so a temporary name would stay unless it is removed separately. No
    // refused call may have made `x` either.
    EXPECT_EQ(Names(A() + "/d"), (std::set<std::string>{"f", "g", "h", "l2"}));

    util::CFileInfo info = Info(S_IFLNK | 0777);
    info.uid = 4242;
    info.gid = 4343;
    w->ApplyLinkMeta(A() + "/link", info);
    EXPECT_EQ(LStat(A() + "/link").st_mtim.tv_sec, 1600000000);
    // Only root may give an item away to another owner, so the uid can be checked only then; the
    // times are checked for any user.
    if (::geteuid() == 0) {
        EXPECT_EQ(LStat(A() + "/link").st_uid, 4242u);
    }
    EXPECT_NE(Failure([&] { w->ApplyLinkMeta(A() + "/d/f", info); }).find("is not a symbolic link"),
              std::string::npos);
    // A refused call must leave the file's own times alone, so the kind has to be checked before
    // anything is applied.
    EXPECT_NE(LStat(A() + "/d/f").st_mtim.tv_sec, 1600000000);
}

}  // namespace
