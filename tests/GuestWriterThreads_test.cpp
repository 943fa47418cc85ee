// The guest with its files written on several threads: the result is the one the
// single-threaded guest gives (every file whole, every folder's metadata applied after
// its contents), a file whose block is asked for again still comes back whole, and a
// failure on a writer thread ends the connection with one report and nothing left
// behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "GuestSession.h"

using namespace guest_test;

namespace {

constexpr std::int64_t kFolderTime = 1300000000;

filerestore::linuxflr::SGuestSettings WithWriterThreads(int threads) {
    filerestore::linuxflr::SGuestSettings settings;
    settings.writerThreads = threads;
    return settings;
}

// Names below `root` that are not the restored ones (temporary files left behind).
std::vector<std::string> Leftovers(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename();
        if (name.rfind(".linuxflr-", 0) == 0) out.push_back(entry.path());
    }
    return out;
}

class GuestWriterThreads : public ::testing::TestWithParam<int> {
protected:
    LogCapture log;
    TempDir dir;
};

// Folders of many small files, one nested level, each folder's metadata after its
// contents: had a folder's times been set while a file below it was still being named,
// its mtime would be the time of that naming.
TEST_P(GuestWriterThreads, TreeComesBackWholeWithFolderMetadataLast) {
    constexpr int kFolders = 12, kFiles = 30;
    GuestSession session(WithWriterThreads(GetParam()));
    auto& w = session.Writer();
    w.TaskSettings(false, L"T");
    w.Folder(dir.W("t"));
    for (int d = 0; d < kFolders; ++d) {
        const std::wstring folder = dir.W("t/d" + std::to_string(d));
        w.Folder(folder);
        w.Folder(folder + L"/sub");
        for (int f = 0; f < kFiles; ++f) {
            const std::wstring at = folder + (f % 2 ? L"/sub/f" : L"/f") + std::to_wstring(f);
            w.FileWithData(at, Bytes(100 + 37 * static_cast<std::size_t>(f), d * 100 + f), FileMeta());
        }
        w.FolderAcl(folder + L"/sub", Meta(S_IFDIR | 0555, kFolderTime));
        w.FolderAcl(folder, Meta(S_IFDIR | 0750, kFolderTime));
    }
    w.FolderAcl(dir.W("t"), Meta(S_IFDIR | 0700, kFolderTime));
    const auto events = session.Finish();
    ASSERT_TRUE(OfCode(events, EEvent::Exception).empty()) << OfCode(events, EEvent::Exception)[0].text;

    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = dir / ("t/d" + std::to_string(d));
        for (int f = 0; f < kFiles; ++f) {
            const std::string at = folder + (f % 2 ? "/sub/f" : "/f") + std::to_string(f);
            ASSERT_EQ(ReadAll(at), Bytes(100 + 37 * static_cast<std::size_t>(f), d * 100 + f)) << at;
        }
        EXPECT_EQ(LStat(folder).st_mtime, kFolderTime) << folder;
        EXPECT_EQ(LStat(folder + "/sub").st_mtime, kFolderTime) << folder;
        EXPECT_EQ(LStat(folder + "/sub").st_mode & 07777, 0555u);
    }
    EXPECT_EQ(LStat(dir / "t").st_mtime, kFolderTime);
    const StatTotals totals = Totals(events);
    EXPECT_EQ(totals.files, kFolders * kFiles);
    EXPECT_EQ(totals.folders, 1 + 2 * kFolders);
    EXPECT_TRUE(Leftovers(dir / "t").empty());
}

// A damaged block in the middle of a file of several blocks: the file waits for the
// block asked for again, while the files after it go on; in the end all are whole.
TEST_P(GuestWriterThreads, FileWithARetriedBlockComesBackWhole) {
    const std::size_t block = filerestore::linuxflr::kDataBlockSize;
    const std::string big = Bytes(3 * block, 7);
    GuestSession session(WithWriterThreads(GetParam()));
    auto& w = session.Writer();
    w.TaskSettings(false, L"T");
    w.Folder(dir.W("t"));
    w.File(dir.W("t/big"), static_cast<long>(big.size()), FileMeta());
    w.Block(0, big.substr(0, block));
    w.Block(static_cast<long>(block), big.substr(block, block), BlockOptions{true, false, true});
    w.Block(static_cast<long>(2 * block), big.substr(2 * block));
    for (int f = 0; f < 20; ++f) w.FileWithData(dir.W("t/after" + std::to_string(f)), Bytes(500, f), FileMeta());
    const auto retry = [&] {
        std::vector<GuestEvent> seen;
        for (;;) {
            seen.push_back(ReadEvent(session.Appliance()));
            if (seen.back().code == EEvent::BlockRetry || seen.back().code == EEvent::Exception) return seen.back();
        }
    }();
    ASSERT_EQ(retry.code, EEvent::BlockRetry) << retry.text;
    EXPECT_EQ(retry.offset, block);
    w.BlockRetry(1, dir.W("t/big"), dir.W("t/big"), static_cast<long>(block), big.substr(block, block));
    const auto events = session.Finish();
    ASSERT_TRUE(OfCode(events, EEvent::Exception).empty()) << OfCode(events, EEvent::Exception)[0].text;
    EXPECT_EQ(ReadAll(dir / "t/big"), big);
    for (int f = 0; f < 20; ++f) EXPECT_EQ(ReadAll(dir / ("t/after" + std::to_string(f))), Bytes(500, f));
    EXPECT_TRUE(Leftovers(dir / "t").empty());
}

INSTANTIATE_TEST_SUITE_P(Threads, GuestWriterThreads, ::testing::Values(0, 1, 4),
                         [](const auto& info) { return "writers" + std::to_string(info.param); });

// A file that fails on its writer thread (here: more files would wait for retried blocks
// than allowed) ends the connection: one Exception event, the files still on their way
// removed, no half file under a real name.
TEST(GuestWriterThreadFailure, IsReportedOnceAndLeavesNothingHalfDone) {
    LogCapture log;
    TempDir dir;
    filerestore::linuxflr::SGuestSettings settings = WithWriterThreads(4);
    settings.writer.maxWaitingFiles = 0;  // with 4 writers: at most 3 open files beside the new one
    GuestSession session(settings);
    auto& w = session.Writer();
    w.TaskSettings(false, L"T");
    w.Folder(dir.W("t"));
    for (int f = 0; f < 4; ++f)
        w.FileWithData(dir.W("t/waits" + std::to_string(f)), Bytes(300, f), FileMeta(), BlockOptions{true, false, true});
    w.FileWithData(dir.W("t/refused"), Bytes(300, 9), FileMeta());
    const auto events = session.Finish();
    const auto failures = OfCode(events, EEvent::Exception);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_NE(failures[0].text.find("files already wait for blocks asked for again"), std::string::npos)
        << failures[0].text;
    ASSERT_TRUE(session.WaitDone());
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "t")) names.push_back(entry.path().filename());
    EXPECT_TRUE(names.empty()) << names.size() << " items left, first: " << names[0];
}

}  // namespace
