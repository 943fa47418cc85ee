// Source and target file objects: reads, writes at offsets, creation without
// following links, failures with the path and the system's text.
#include <sys/stat.h>
#include <unistd.h>

#include "FsTestUtil.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/Util.h"

using fstest::LStat;
using fstest::TempDir;
using util::str_utf82w;

namespace {

// Reads through the class under test rather than with plain stdio. The buffer is sized from
// GetSize and filled by a single Read, so a size that is too small would cut the text and fail the
// caller's comparison.
std::string Slurp(const std::string& path) {
    filesys::host_file_object_t in(str_utf82w(path), true);
    std::string s(in.GetSize(), '\0');
    in.Read(s.data(), s.size());
    return s;
}

// Catches CRuntimeExc alone; an exception of another type leaves the helper and fails the test. An
// empty text is found in any message, so passing "" checks the path only.
void ExpectFailure(const std::function<void()>& f, const std::string& path, const std::string& text) {
    try {
        f();
        ADD_FAILURE() << "no exception for " << path;
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
}

TEST(TargetFile, CreatedPrivateWrittenAtOffsetsAndFinished) {
    TempDir dir;
    ::umask(0);
    std::string p = dir / "f";
    auto f = posix::posix_file_t::OpenOrCreate4Write(str_utf82w(p), false, 0);
    ::umask(022);
    // With the umask at 0 nothing is masked out, so the owner-only mode has to come from the call
    // itself. Comparing the whole st_mode also rules out any other file type.
    EXPECT_EQ(LStat(p).st_mode, S_IFREG | 0600u);
    {
        filesys::host_file_object_t obj(str_utf82w(p), f, true);
        obj.WriteAt(0, "hello ", 6);
        obj.WriteAt(6, "world", 5);
        // An empty write past the end must not extend the file: the read below still expects 11
        // bytes, not 100.
        obj.WriteAt(100, "", 0);
        obj.Finish();
        obj.Close();
        EXPECT_THROW(obj.WriteAt(0, "x", 1), exc::CRuntimeExc);  // closed
    }
    EXPECT_EQ(Slurp(p), "hello world");
    // A retried block lands at its offset in the existing file.
    filesys::host_file_object_t again(str_utf82w(p), false, false, true);
    // Replaces bytes 6 to 10 and leaves "hello " in place, so this open must neither truncate the
    // file nor append to it.
    again.WriteAt(6, "WORLD", 5);
    again.Close();
    EXPECT_EQ(Slurp(p), "hello WORLD");
    ExpectFailure([&] { posix::posix_file_t::OpenOrCreate4Write(str_utf82w(p), false, 0); }, p, "File exists");
}

TEST(TargetFile, PlantedSymlinkIsNeverFollowed) {
    TempDir dir;
    std::string victim = dir / "victim", absent = dir / "absent";
    fstest::WriteFile(victim, "keep", 0644);
    ASSERT_EQ(::symlink(victim.c_str(), (dir / "to-file").c_str()), 0);
    ASSERT_EQ(::symlink(absent.c_str(), (dir / "to-nothing").c_str()), 0);
    // Two cases differ here: the first link could lead a write into an existing file, the second
    // could make a creating open bring its missing target into being. The checks after the loop
    // look for both effects.
    for (const std::string& link : {dir / "to-file", dir / "to-nothing"}) {
        EXPECT_THROW(posix::posix_file_t::OpenOrCreate4Write(str_utf82w(link), false, 0), exc::CRuntimeExc);
        EXPECT_THROW(filesys::host_file_object_t(str_utf82w(link), false, false, true), exc::CRuntimeExc);
        EXPECT_THROW(filesys::host_file_object_t(str_utf82w(link), true), exc::CRuntimeExc);
    }
    EXPECT_EQ(Slurp(victim), "keep");
    EXPECT_FALSE(util::fs_is_exists(str_utf82w(absent)));
}

TEST(SourceFile, WholeAndOffsetReads) {
    TempDir dir;
    std::string p = dir / "src";
    // The extra 7 bytes leave a short last block after three full ones.
    std::string content(3 * 1024 * 1024 + 7, '\0');
    // i * 31 repeats every 256 bytes; i / 4096 shifts that pattern by one on each following 4096
    // bytes, so data taken from a neighbouring page doesn't match.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + i / 4096);
    fstest::WriteFile(p, content);

    filesys::host_file_object_t whole(str_utf82w(p), true);
    EXPECT_EQ(whole.GetSize(), content.size());
    std::string got;
    std::vector<char> block(1024 * 1024);
    // Read continues where the last one ended, and left goes 3145735, 2097159, 1048583, 7, 0. Each
    // request is capped to what remains because asking for more than that is an error.
    for (unsigned long left = whole.GetSize(); left > 0;) {
        unsigned long n = std::min<unsigned long>(left, block.size());
        whole.Read(block.data(), n);
        got.append(block.data(), n);
        left -= n;
    }
    EXPECT_EQ(got, content);
    ExpectFailure([&] { whole.Read(block.data(), 1); }, p, "unexpected end of file");

    filesys::host_file_object_t at(str_utf82w(p), true, false, true);
    std::string part(1000, '\0');
    at.ReadAt(2 * 1024 * 1024 + 5, part.data(), part.size());
    EXPECT_EQ(part, content.substr(2 * 1024 * 1024 + 5, 1000));
    // Three bytes remain at this offset and four are asked for: a partial read has to be reported,
    // not returned as success.
    ExpectFailure([&] { at.ReadAt(content.size() - 3, part.data(), 4); }, p, "unexpected end of file");
}

TEST(SourceFile, FailuresNameThePathAndTheReason) {
    TempDir dir;
    std::string missing = dir / "missing", fifo = dir / "fifo", folder = dir / "folder";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ExpectFailure([&] { filesys::host_file_object_t(str_utf82w(missing), true); }, missing, "No such file or directory");
    ExpectFailure([&] { filesys::host_file_object_t(str_utf82w(missing), false, false, true); }, missing,
                  "No such file or directory");
    // A FIFO must not block the open.
    ExpectFailure([&] { filesys::host_file_object_t(str_utf82w(fifo), true); }, fifo, "Not a regular file");
    // The reason is left open for a folder; only the path is required in the message.
    ExpectFailure([&] { filesys::host_file_object_t(str_utf82w(folder), true); }, folder, "");
    ExpectFailure([&] { posix::posix_file_t::OpenOrCreate4Write(str_utf82w(dir / "no/such"), false, 0); },
                  dir / "no/such", "No such file or directory");
}

}  // namespace
