// The appliance side end to end: manager, worker, walk, pipeline and event monitor
// against the test guest on an in-memory connection.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "ApplianceTestGuest.h"
#include "ManagerTestUtil.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/RuntimeExc.h"

using namespace filerestore::linuxflr;
using appliancetest::GuestCommand;
using appliancetest::LogLines;
using appliancetest::RunWithin;
using appliancetest::Session;
using appliancetest::TestGuest;

namespace {

using task_t = std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo>;

task_t Request(const std::wstring& root, bool overwrite = false, const std::wstring& timeStamp = L"20240101") {
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(root, L"", overwrite, timeStamp, 0, 0, 0);
}

// Runs the appliance through the manager; whatever a test leaves running is stopped.
class ApplianceTest : public ::testing::Test {
protected:
    void TearDown() override {
        try {
            RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
        } catch (const std::exception&) {
        }
    }
    void Start(bool compress = true, bool checkSum = true) {
        CLinuxFlrManager::Start(s.Mapping(), *s.appliance, compress, checkSum);
    }
    void Stop() { RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop"); }
    // Polls snapshots until `done` holds for one; returns it.
    static std::shared_ptr<CLinuxFlrWorkerState> WaitState(
        const std::function<bool(const CLinuxFlrWorkerState&)>& done) {
        return appliancetest::WaitManagerState(done);
    }
    bool HasExit() {
        return s.guest->WaitFor([&](const auto&) { return s.guest->ExitReceived(); }, 100) || s.guest->ExitReceived();
    }

    Session s;
};

std::vector<std::pair<int, std::wstring>> ItemCommands(const std::vector<GuestCommand>& commands) {
    std::vector<std::pair<int, std::wstring>> out;
    for (const auto& c : commands)
        if (c.code != ECommand::DataBlock) out.emplace_back(c.code, c.code == ECommand::TaskSettings ? L"" : c.path);
    return out;
}

}  // namespace

// A folder request: settings first, each folder before its contents, folder metadata
// after them, special files skipped; paths mapped to the target; the guest's Stat events
// bring the snapshot to 100 percent; Stop sends Exit after the opening byte.
TEST_F(ApplianceTest, FolderRequestSendsCommandsInWalkOrder) {
    LogLines log;
    std::filesystem::create_directories(s.Src("s/a/c"));
    std::filesystem::create_directories(s.Src("s/d"));
    appliancetest::WriteFile(s.Src("s/a/b"), 5);
    appliancetest::WriteFile(s.Src("s/a/c/g"), 0);
    std::filesystem::create_symlink("a/b", s.Src("s/l"));
    ASSERT_EQ(mkfifo(s.Src("s/p").c_str(), 0600), 0);
    s.StartGuest();
    Start();

    const auto queued = CLinuxFlrManager::Restore(Request(L"/t/s", true, L"TS"));
    EXPECT_EQ(queued->FilesToRestore(), 3);
    EXPECT_EQ(queued->DirectoriesToRestore(), 4);
    EXPECT_EQ(queued->BytesToRestore(), 5);
    ASSERT_TRUE(s.guest->WaitFor([](const auto& c) { return c.size() == 13; }));

    using C = std::pair<int, std::wstring>;
    const std::vector<C> expected = {
        {ECommand::TaskSettings, L""},          {ECommand::RestoreFolder, L"/t/s"},
        {ECommand::RestoreFolder, L"/t/s/a"},   {ECommand::RestoreFile, L"/t/s/a/b"},
        {ECommand::RestoreFolder, L"/t/s/a/c"}, {ECommand::RestoreFile, L"/t/s/a/c/g"},
        {ECommand::RestoreFolder, L"/t/s/d"},   {ECommand::RestoreFolderAcl, L"/t/s/a/c"},
        {ECommand::RestoreFolderAcl, L"/t/s/a"}, {ECommand::RestoreSymlink, L"/t/s/l"},
        {ECommand::RestoreFolderAcl, L"/t/s/d"}, {ECommand::RestoreFolderAcl, L"/t/s"},
    };
    const auto got = s.guest->Commands();
    EXPECT_EQ(ItemCommands(got), expected);
    EXPECT_EQ(got[0].number, 1);  // overwrite flag
    EXPECT_EQ(got[0].path, L"TS");
    EXPECT_EQ(got[4].code, ECommand::DataBlock);  // the 5-byte file's one block follows it
    EXPECT_EQ(got[4].size, 5);
    EXPECT_EQ(got[10].second, L"a/b");  // the link's own text
    EXPECT_EQ(log.Matching("[LinuxFLR] Skipping (S_IFIFO) FIFO '" + s.Src("s/p") + "'").size(), 1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Restore task received (Item path: /t/s, File filter: <empty>, "
                           "Overwrite existing files: true)")
                  .size(),
              1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Processing restore task '" + s.Src("s") + "'").size(), 1u);

    const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return st.FilesRestored() == 3 && st.Idle(); });
    EXPECT_EQ(state->DirectoriesRestored(), 4);
    EXPECT_EQ(state->BytesRestored(), 5);
    EXPECT_EQ(state->DirectoriesTransmitted(), 4);
    EXPECT_EQ(state->FilesTransmitted(), 3);
    EXPECT_EQ(state->BytesTransmitted(), 5);
    EXPECT_DOUBLE_EQ(state->CompletionPercents(), 100.0);
    EXPECT_EQ(state->ItemName(), L"/t/s/l");
    EXPECT_EQ(state->Exception(), L"");

    Stop();
    EXPECT_EQ(s.guest->OpeningByte(), kOpeningByte);
    EXPECT_TRUE(s.guest->ExitReceived());
    EXPECT_TRUE(log.Matching("[LinuxFLR] Failed to stop").empty());
}

// Folder requests one after another: each request's folder metadata goes out at its
// own end, and nothing owed by one request leaks into the next.
TEST_F(ApplianceTest, FolderRequestsBackToBack) {
    std::filesystem::create_directories(s.Src("x/a"));
    std::filesystem::create_directories(s.Src("y/b"));
    s.StartGuest();
    Start();
    CLinuxFlrManager::Restore(Request(L"/t/x"));
    CLinuxFlrManager::Restore(Request(L"/t/y"));
    ASSERT_TRUE(s.guest->WaitFor([](const auto& c) { return c.size() == 10; }));
    using C = std::pair<int, std::wstring>;
    const std::vector<C> expected = {
        {ECommand::TaskSettings, L""},          {ECommand::RestoreFolder, L"/t/x"},
        {ECommand::RestoreFolder, L"/t/x/a"},   {ECommand::RestoreFolderAcl, L"/t/x/a"},
        {ECommand::RestoreFolderAcl, L"/t/x"},  {ECommand::TaskSettings, L""},
        {ECommand::RestoreFolder, L"/t/y"},     {ECommand::RestoreFolder, L"/t/y/b"},
        {ECommand::RestoreFolderAcl, L"/t/y/b"}, {ECommand::RestoreFolderAcl, L"/t/y"},
    };
    EXPECT_EQ(ItemCommands(s.guest->Commands()), expected);
    Stop();
    EXPECT_EQ(s.guest->Commands().size(), 10u);
}

// Single items: a file of 3 MiB + 1 byte is one RestoreFile and four blocks in file
// order; a symbolic link is one RestoreSymlink with its stored text; neither sends
// folder metadata. The two requests run one after the other.
TEST_F(ApplianceTest, SingleFileAndLinkRequests) {
    const unsigned long size = 3UL * kDataBlockSize + 1;
    appliancetest::WriteFile(s.Src("f"), size);
    std::filesystem::create_symlink("/nowhere/x", s.Src("l"));
    s.StartGuest({.keepData = true});
    Start();
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    const auto link = CLinuxFlrManager::Restore(Request(L"/t/l"));
    EXPECT_EQ(link->FilesToRestore(), 1);
    EXPECT_EQ(link->BytesToRestore(), 0);
    ASSERT_TRUE(s.guest->WaitFor([](const auto& c) { return c.size() == 8; }));

    const auto got = s.guest->Commands();
    const int codes[] = {ECommand::TaskSettings, ECommand::RestoreFile, ECommand::DataBlock,    ECommand::DataBlock,
                         ECommand::DataBlock,    ECommand::DataBlock,   ECommand::TaskSettings, ECommand::RestoreSymlink};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(got[i].code, codes[i]) << i;
    EXPECT_EQ(got[1].path, L"/t/f");
    EXPECT_EQ(got[1].number, static_cast<long>(size));
    EXPECT_TRUE(got[1].hasMeta);
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(got[2 + b].offset, static_cast<long>(b) * kDataBlockSize);
        EXPECT_EQ(got[2 + b].size, b < 3 ? kDataBlockSize : 1);
        EXPECT_FALSE(got[2 + b].damaged);
        EXPECT_EQ(got[2 + b].data.back(),
                  appliancetest::PatternByte(static_cast<unsigned long>(b) * kDataBlockSize + got[2 + b].size - 1));
    }
    EXPECT_EQ(got[7].path, L"/t/l");
    EXPECT_EQ(got[7].second, L"/nowhere/x");
    const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return st.FilesRestored() == 2; });
    EXPECT_EQ(state->BytesRestored(), static_cast<long>(size));
    Stop();
    EXPECT_EQ(s.guest->Commands().size(), 8u);  // nothing else, no folder metadata
}

// A damaged block reported by the guest is read again and sent as DataBlockRetry with
// the guest's paths, the block's range and the try number.
TEST_F(ApplianceTest, RetryRequestIsServed) {
    appliancetest::WriteFile(s.Src("f"), 2UL * kDataBlockSize);
    // Like a real guest, it counts no damaged block as restored.
    s.StartGuest({.sendStats = false, .keepData = true, .onCommand = [](const GuestCommand& c, TestGuest& g) {
                      if (c.code == ECommand::DataBlock && c.offset == kDataBlockSize)
                          g.SendBlockRetry(L"/t/f", L"/t/f.RESTORED-TS", kDataBlockSize, 4000, 1);
                  }});
    Start();
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    ASSERT_TRUE(s.guest->WaitFor([](const auto& c) { return !c.empty() && c.back().code == ECommand::DataBlockRetry; }));
    const GuestCommand retry = s.guest->Commands().back();
    EXPECT_EQ(retry.path, L"/t/f");
    EXPECT_EQ(retry.second, L"/t/f.RESTORED-TS");
    EXPECT_EQ(retry.number, 1);
    EXPECT_EQ(retry.offset, kDataBlockSize);
    ASSERT_EQ(retry.size, 4000);
    EXPECT_FALSE(retry.damaged);
    EXPECT_EQ(retry.data[3999], appliancetest::PatternByte(kDataBlockSize + 3999UL));
    // A retried block is not counted as transmitted again, but as retried, once written.
    const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return st.BytesRetried() > 0; });
    EXPECT_EQ(state->BytesTransmitted(), 2L * kDataBlockSize);
    EXPECT_EQ(state->BytesRetried(), 4000);
    Stop();
}

// Retry requests are served for ranges of blocks sent and refused for anything else; a
// refusal fails the restore with its text in the snapshot. Paths are target side; a
// relative refused path is below the session's folder.
struct RetryBoundCase {
    const char* name;
    const wchar_t* root;   // the request
    const wchar_t* retry;  // the guest's request
    int size;
    const char* refusedPath;  // empty: served
    const char* reason;
};

class RetryBound : public ::testing::TestWithParam<RetryBoundCase> {};

TEST_P(RetryBound, RetryRequestsAreBoundToTheRequestedSources) {
    const RetryBoundCase& c = GetParam();
    Session s;
    std::filesystem::create_directories(s.Src("s/a"));
    std::filesystem::create_directories(s.dir / "outside");
    appliancetest::WriteFile(s.Src("s/a/f"), 3000);
    appliancetest::WriteFile(s.Src("s/a/g"), 3000);
    appliancetest::WriteFile(s.dir / "outside/secret", 3000);
    std::filesystem::create_directory_symlink(s.dir / "outside", s.Src("s/out"));
    std::filesystem::create_directory_symlink(s.dir / "outside", s.Src("l"));
    // Asked for once the first block (or the link) has arrived, never confirmed.
    std::atomic<bool> asked{false};
    s.StartGuest({.sendStats = false, .keepData = true,
                  .onCommand = [&c, &asked](const GuestCommand& command, TestGuest& g) {
                      const bool first = command.code == ECommand::DataBlock || command.code == ECommand::RestoreSymlink;
                      if (first && !asked.exchange(true)) g.SendBlockRetry(c.retry, L"/t/x", 1000, c.size, 1);
                  }});
    CLinuxFlrManager::Start(s.Mapping(), *s.appliance, false, true);
    CLinuxFlrManager::Restore(Request(c.root));
    const std::string refused = c.refusedPath;
    const auto isRetry = [](const GuestCommand& command) { return command.code == ECommand::DataBlockRetry; };
    if (refused.empty()) {
        ASSERT_TRUE(s.guest->WaitFor([&](const auto& got) { return std::any_of(got.begin(), got.end(), isRetry); }));
        const auto got = s.guest->Commands();
        const GuestCommand retry = *std::find_if(got.begin(), got.end(), isRetry);
        EXPECT_EQ(retry.path, c.retry);
        EXPECT_EQ(retry.offset, 1000);
        ASSERT_EQ(retry.size, c.size);
        EXPECT_EQ(retry.data.back(), appliancetest::PatternByte(1000UL + static_cast<unsigned long>(c.size) - 1));
        EXPECT_EQ(CLinuxFlrManager::State()->Exception(), L"");
    } else {
        const std::string path = refused[0] == '/' ? refused : s.dir / refused;
        // Ends on the refusal, or at once on a wrongly served block.
        std::wstring got;
        RunWithin(20, [&] {
            while ((got = CLinuxFlrManager::State()->Exception()).empty()) {
                const auto commands = s.guest->Commands();
                if (std::any_of(commands.begin(), commands.end(), isRetry)) break;
                synch::IThread::Sleep(2);
            }
        }, "waiting for the refusal");
        EXPECT_EQ(got, appliancetest::W("(Appliance) Refused block retry request for '" + path + "' at offset 1000: " +
                                        c.reason));
        const auto commands = s.guest->Commands();
        EXPECT_FALSE(std::any_of(commands.begin(), commands.end(), isRetry)) << "a refused block was served";
    }
    RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
}

const char kOutside[] = "no such block waits for the guest's confirmation";

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryBound,
    ::testing::Values(RetryBoundCase{"FileInsideTheFolder", L"/t/s", L"/t/s/a/f", 500, "", ""},
                      RetryBoundCase{"SingleFileRequestsOwnFile", L"/t/s/a/f", L"/t/s/a/f", 500, "", ""},
                      RetryBoundCase{"OutsideTheSources", L"/t/s", L"/etc/passwd", 500, "/etc/passwd", kOutside},
                      RetryBoundCase{"ThroughALinkedFolder", L"/t/s", L"/t/s/out/secret", 500, "src/s/out/secret",
                                     kOutside},
                      RetryBoundCase{"BelowALinkedRoot", L"/t/l", L"/t/l/secret", 500, "src/l/secret", kOutside},
                      RetryBoundCase{"NeighbourOfASingleFile", L"/t/s/a/f", L"/t/s/a/g", 500, "src/s/a/g", kOutside},
                      RetryBoundCase{"BadSize", L"/t/s", L"/t/s/a/f", kDataBlockSize + 1, "src/s/a/f",
                                     "invalid block size 1048577"}),
    [](const ::testing::TestParamInfo<RetryBoundCase>& info) { return std::string(info.param.name); });

// The snapshot follows the guest's Stat events: half the bytes restored is 50 percent,
// and a second request's totals are added at once.
TEST_F(ApplianceTest, SnapshotCountsAndPercentage) {
    appliancetest::WriteFile(s.Src("f"), 4UL * kDataBlockSize);
    appliancetest::WriteFile(s.Src("g"), 1000);
    s.StartGuest({.sendStats = false, .onCommand = [](const GuestCommand& c, TestGuest& g) {
                      if (c.code == ECommand::DataBlock && c.offset < 2L * kDataBlockSize) g.SendStat(0, 0, c.size);
                  }});
    Start();
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    auto state = WaitState([](const CLinuxFlrWorkerState& st) {
        return st.BytesRestored() == 2L * kDataBlockSize && st.BytesTransmitted() == 4L * kDataBlockSize;
    });
    EXPECT_DOUBLE_EQ(state->CompletionPercents(), 50.0);
    EXPECT_EQ(state->FilesToRestore(), 1);
    EXPECT_EQ(state->FilesTransmitted(), 1);
    EXPECT_EQ(state->FilesRestored(), 0);
    EXPECT_EQ(state->ItemName(), L"/t/f");

    CLinuxFlrManager::Restore(Request(L"/t/g"));
    state = CLinuxFlrManager::State();
    EXPECT_EQ(state->FilesToRestore(), 2);
    EXPECT_EQ(state->BytesToRestore(), 4L * kDataBlockSize + 1000);
    EXPECT_LT(state->CompletionPercents(), 50.0);
    Stop();
}

// The guest's failure texts reach the snapshot as sent; a later one replaces an earlier one.
TEST_F(ApplianceTest, GuestExceptionTextReachesTheSnapshot) {
    appliancetest::WriteFile(s.Src("f"), 10);
    s.StartGuest({.onCommand = [](const GuestCommand& c, TestGuest& g) {
        if (c.code == ECommand::RestoreFile) {
            g.SendException("(Guest) first");
            g.SendException("(Guest) Failed to create file");
        }
    }});
    Start();
    CLinuxFlrManager::Restore(Request(L"/t/f"));
    const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return st.Exception() == L"(Guest) Failed to create file"; });
    EXPECT_EQ(state->Exception(), L"(Guest) Failed to create file");
    // The first one stays apart: the root cause.
    EXPECT_EQ(state->FirstException(), L"(Guest) first");
    Stop();
}

// A stop in the middle of a large file: the guest gets a run of the file's first blocks,
// then Exit; Stop returns once the guest has answered.
TEST_F(ApplianceTest, StopInTheMiddleOfALargeFile) {
    LogLines log;
    const int blocks = 128;
    appliancetest::WriteSparseFile(s.Src("big"), static_cast<unsigned long>(blocks) * kDataBlockSize);
    s.StartGuest({.onCommand = [](const GuestCommand& c, TestGuest&) {
        if (c.code == ECommand::DataBlock) synch::IThread::Sleep(20);
    }});
    Start(false, true);
    CLinuxFlrManager::Restore(Request(L"/t/big"));
    ASSERT_TRUE(s.guest->WaitFor([](const auto& c) { return c.size() >= 3; }));
    Stop();
    EXPECT_TRUE(s.guest->ExitReceived());
    const auto got = s.guest->Commands();
    long offset = 0;
    int received = 0;
    for (std::size_t i = 2; i < got.size(); ++i) {
        ASSERT_EQ(got[i].code, ECommand::DataBlock);
        EXPECT_EQ(got[i].offset, offset);
        offset += got[i].size;
        ++received;
    }
    EXPECT_LT(received, blocks);
    EXPECT_EQ(log.Matching("[LinuxFLR] Thread {CLinuxFlrTaskDispatchCommand} was terminated").size(), 1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore worker has been terminated").size(), 1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore event monitor has been terminated").size(), 1u);
    EXPECT_TRUE(log.Matching("[LinuxFLR] Failed to stop").empty());
}

// A guest that dies mid-restore (its end closed): the pipeline fails with an
// "(Appliance) " text in the snapshot and Stop still returns.
TEST_F(ApplianceTest, GuestThatDiesMidRestore) {
    LogLines log;
    appliancetest::WriteSparseFile(s.Src("big"), 64UL * kDataBlockSize);
    s.StartGuest({.onCommand = [](const GuestCommand& c, TestGuest& g) {
        if (c.code == ECommand::DataBlock) g.Close();
    }});
    Start(false, false);
    CLinuxFlrManager::Restore(Request(L"/t/big"));
    const auto state = WaitState([](const CLinuxFlrWorkerState& st) { return !st.Exception().empty(); });
    EXPECT_EQ(state->Exception().rfind(L"(Appliance) ", 0), 0u) << util::str_w2utf8(state->Exception());
    // The stopped pipeline dropped the rest: a host waiting for Idle is not kept waiting.
    EXPECT_TRUE(WaitState([](const CLinuxFlrWorkerState& st) { return st.Idle(); })->Idle());
    Stop();
    // The failure is in the snapshot already: the stop's report of it is a detail.
    EXPECT_EQ(log.Matching("[LinuxFLR] Failed to stop restore operation correctly, some worker's thread is in failed state",
                           static_cast<int>(logging::level_t::info))
                  .size(),
              1u);
}

// A guest that reads nothing and never closes, with a large file in flight: the
// serialize thread is stuck in a write, and Stop still returns.
TEST_F(ApplianceTest, SilentGuestWithDataInFlight) {
    appliancetest::WriteSparseFile(s.Src("big"), 64UL * kDataBlockSize);
    s.StartGuest({.silent = true});
    Start(false, false);
    CLinuxFlrManager::Restore(Request(L"/t/big"));
    // The in-memory connection holds 4 MiB: three blocks fit, the fourth write waits.
    WaitState([](const CLinuxFlrWorkerState& st) { return st.BytesTransmitted() == 3L * kDataBlockSize; });
    RunWithin(20, [&] {
        while (s.appliance->Unread() < io::memory_stream_t::Capacity()) synch::IThread::Sleep(2);
    }, "waiting for the fourth block's write to fill the connection");
    LogLines log;
    Stop();
    EXPECT_EQ(log.Matching("[LinuxFLR] Failed to stop restore operation correctly").size(), 1u);
    EXPECT_THROW(CLinuxFlrManager::State(), exc::CRuntimeExc);
}

// A guest that takes Exit but never answers: the event monitor is given its 10 seconds,
// then ended, and Stop returns.
TEST_F(ApplianceTest, GuestThatNeverAnswersExit) {
    LogLines log;
    s.StartGuest({.answerExit = false});
    Start();
    Stop();
    EXPECT_TRUE(s.guest->ExitReceived());
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore worker has been started").size(), 1u);
    EXPECT_EQ(log.Matching("           Options: Compress = true, CheckSum = true").size(), 1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore worker has been terminated").size(), 1u);
}

// A broken stream when the opening byte is written: Start fails, every thread it had
// started has ended by then, and a new restore operation can start.
TEST_F(ApplianceTest, ConstructorFailureEndsTheStartedThreads) {
    LogLines log;
    s.guestEnd->Close();
    EXPECT_THROW(Start(), exc::CRuntimeExc);
    EXPECT_EQ(log.Matching("} was terminated").size(), log.Matching("} was started").size());
    EXPECT_GE(log.Matching("} was terminated").size(), 3u);
    // The event monitor ends once: in its read of the closed stream, or before its first
    // read when the failure stopped it first.
    EXPECT_EQ(log.Matching("Abnormal thread {CLinuxFlrTaskEventMonitor} termination: ").size() +
                  log.Matching("[LinuxFLR] Linux file level restore event monitor has been terminated").size(),
              1u);
    EXPECT_THROW(CLinuxFlrManager::State(), exc::CRuntimeExc);

    Session other;
    other.StartGuest();
    CLinuxFlrManager::Start(other.Mapping(), *other.appliance, false, false);
    Stop();
    EXPECT_TRUE(other.guest->ExitReceived());
}

// A failure of the worker thread itself (the source vanished after the scan) shows in
// the snapshot as "(Appliance) " plus its text; Stop reports it and still ends every thread.
TEST(LinuxFlrWorkerAppliance, WorkerFailureShowsInSnapshotAndStop) {
    LogLines log;
    Session s;
    s.StartGuest();
    auto context = CLinuxFlrContext::Create(s.Mapping(), *s.appliance, false, false);
    auto worker = std::make_shared<CLinuxFlrWorker>(synch::CTrigger::Create(), context);
    synch::IThread::Run(worker);
    worker->AddRestoreTask(CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(Request(L"/t/gone"), 1, 0, 10));
    worker->AddRestoreTask(CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(Request(L"/t/never"), 1, 0, 10));
    const std::wstring expected = L"(Appliance) Source item '" + appliancetest::W(s.Src("gone")) + L"' does not exists";
    RunWithin(20, [&] {
        while (worker->WorkerState()->Exception() != expected) synch::IThread::Sleep(2);
    });
    EXPECT_EQ(worker->WorkerState()->FilesToRestore(), 2);
    ASSERT_TRUE(s.guest->WaitFor([](const auto& c) { return c.size() == 1; }));  // the failed request's settings
    // The request that will never run does not keep the snapshot from turning idle.
    RunWithin(20, [&] {
        while (!worker->WorkerState()->Idle()) synch::IThread::Sleep(2);
    }, "waiting for Idle");
    RunWithin(30, [&] { worker->Stop(); }, "Stop");
    EXPECT_FALSE(worker->IsRunning());
    // The failure is in the snapshot already: the stop's report of it is a detail.
    EXPECT_EQ(log.Matching("[LinuxFLR] Failed to stop restore operation correctly, some worker's thread is in failed state",
                           static_cast<int>(logging::level_t::info))
                  .size(),
              1u);
    EXPECT_EQ(log.Matching("Source item '" + s.Src("gone") + "' does not exists", static_cast<int>(logging::level_t::info))
                  .size(),
              1u);
    EXPECT_TRUE(log.Matching("Processing restore task '" + s.Src("never")).empty());
    // The guest still listens: it gets its Exit, as after any restore, and ends by it.
    ASSERT_TRUE(s.guest->WaitEnded());
    EXPECT_TRUE(s.guest->ExitReceived());
    EXPECT_EQ(s.guest->Error(), "");
    const auto got = s.guest->Commands();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code, ECommand::TaskSettings);
}

// A folder request's counters are complete once the guest has its last block, but the
// metadata commands of the folders above that block follow it and show in no counter.
// Over a connection that holds little, with a guest that stops reading right after the
// last block, they are still in the pipeline: the snapshot is complete but not idle. Once
// the guest reads again they are written and the snapshot turns idle; a host that stops
// only then loses none of them.
TEST(LinuxFlrWorkerAppliance, IdleOnlyOnceTheFolderMetadataIsWritten) {
    // Fewer folders than the pipeline's queues hold, so that the walk itself ends; long
    // names, so that their metadata is far more than the connection takes.
    const int depth = 20;
    Session s;
    std::string folder = s.Src("s");
    std::vector<std::wstring> chain{L"/t/s"};
    for (int i = 0; i < depth; ++i) {
        const std::string name = "d" + std::to_string(i) + std::string(150, 'x');
        folder += "/" + name;
        chain.push_back(chain.back() + L"/" + appliancetest::W(name));
    }
    std::filesystem::create_directories(folder);
    appliancetest::WriteFile(folder + "/f", 1000);

    // A socket pair whose appliance end takes only a few KiB before a write waits.
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    const int sendBuffer = 4096;
    ASSERT_EQ(::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer), 0);
    io::fd_stream_t applianceEnd(fds[0], fds[0], true);
    io::fd_stream_t guestEnd(fds[1], fds[1], true);

    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The Stat of the block goes out before the guest pauses.
    TestGuest guest(guestEnd, {.onCommand = [released](const GuestCommand& c, TestGuest&) {
                                   if (c.code == ECommand::DataBlock) released.wait_for(std::chrono::seconds(20));
                               }});
    const auto folderAcls = [&guest] {
        const auto got = guest.Commands();
        return std::count_if(got.begin(), got.end(),
                             [](const GuestCommand& c) { return c.code == ECommand::RestoreFolderAcl; });
    };

    CLinuxFlrManager::Start(s.Mapping(), applianceEnd, false, false);
    struct SStopped {
        std::promise<void>& release;
        bool released = false;
        ~SStopped() {
            if (!released) release.set_value();
            try {
                RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
            } catch (const std::exception&) {
            }
        }
    } stopped{release};

    const auto queued = CLinuxFlrManager::Restore(Request(L"/t/s"));
    ASSERT_EQ(queued->DirectoriesToRestore(), depth + 1);
    const auto complete = [&queued](const CLinuxFlrWorkerState& st) {
        return st.DirectoriesRestored() == queued->DirectoriesToRestore() &&
               st.FilesRestored() == queued->FilesToRestore() && st.BytesRestored() == queued->BytesToRestore();
    };
    std::shared_ptr<CLinuxFlrWorkerState> state;
    RunWithin(20, [&] {
        while (!complete(*(state = CLinuxFlrManager::State()))) synch::IThread::Sleep(2);
    }, "waiting for the counters");
    // Counters complete, metadata not written: not idle, however often it is asked.
    for (int i = 0; i < 20; ++i) {
        state = CLinuxFlrManager::State();
        EXPECT_TRUE(complete(*state));
        EXPECT_FALSE(state->Idle()) << "idle with " << folderAcls() << " folder metadata commands read";
        EXPECT_EQ(state->Exception(), L"");
        synch::IThread::Sleep(5);
    }
    EXPECT_EQ(folderAcls(), 0);

    release.set_value();
    stopped.released = true;
    RunWithin(20, [&] {
        while (!(state = CLinuxFlrManager::State())->Idle()) synch::IThread::Sleep(2);
    }, "waiting for Idle");
    EXPECT_TRUE(complete(*state));
    RunWithin(30, [] { CLinuxFlrManager::Stop(); }, "Stop");
    ASSERT_TRUE(guest.WaitEnded());
    EXPECT_TRUE(guest.ExitReceived());
    EXPECT_EQ(guest.Error(), "");

    // Every folder's metadata arrived, deepest first, after the file's block.
    const auto got = guest.Commands();
    ASSERT_GE(got.size(), chain.size());
    const std::size_t first = got.size() - chain.size();
    EXPECT_EQ(got[first - 1].code, ECommand::DataBlock);
    for (std::size_t i = 0; i < chain.size(); ++i) {
        EXPECT_EQ(got[first + i].code, ECommand::RestoreFolderAcl) << i;
        EXPECT_TRUE(got[first + i].path == chain[chain.size() - 1 - i]) << i;
        EXPECT_TRUE(got[first + i].hasMeta) << i;
    }
}
