// The appliance's stop sequence against guests that take their time: Stop waits as long
// as the guest keeps sending events after Exit, and gives a silent guest up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "ApplianceTestGuest.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrTaskBlockDeserialize.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"

using namespace filerestore::linuxflr;
using appliancetest::LogLines;
using appliancetest::RunWithin;
using appliancetest::Session;
using appliancetest::TestGuest;

namespace {

// Silence limits short enough for a test; a keep-alive each second stays well within.
const int kSilenceMs = 3000;
const int kBreakOffMs = 4000;

std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> Request(const std::wstring& root, long files, long directories,
                                                        long bytes) {
    auto task = std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(root, L"", true, L"TS", 0, 0, 0);
    return CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(task, files, directories, bytes);
}

// One worker on an appliance end, started, with the test's silence limits.
struct Appliance {
    Appliance(io::binary_stream_tt& stream, std::shared_ptr<CLinuxFlrWorkerPathMapping> mapping, int silenceMs,
              int breakOffMs)
        : context(CLinuxFlrContext::Create(std::move(mapping), stream, false, true)),
          worker(std::make_shared<CLinuxFlrWorker>(synch::CTrigger::Create(), context)) {
        worker->SetStopSilenceLimits(silenceMs, breakOffMs);
        synch::IThread::Run(worker);
    }
    ~Appliance() {
        if (!stopped) Stop();
    }
    // A Stop that has not returned within `seconds` aborts the test binary.
    void Stop(int seconds = 60) {
        stopped = true;
        RunWithin(seconds, [this] { worker->Stop(); }, "Stop");
    }
    // Polls snapshots until `done` holds for one.
    std::shared_ptr<CLinuxFlrWorkerState> WaitState(const std::function<bool(const CLinuxFlrWorkerState&)>& done) {
        std::shared_ptr<CLinuxFlrWorkerState> state;
        RunWithin(20, [&] {
            for (state = worker->WorkerState(); !done(*state); state = worker->WorkerState()) synch::IThread::Sleep(2);
        }, "waiting for a snapshot");
        return state;
    }

    std::shared_ptr<CLinuxFlrContext> context;
    std::shared_ptr<CLinuxFlrWorker> worker;
    bool stopped = false;
};

void ExpectSameCounters(const CLinuxFlrWorkerState& before, const CLinuxFlrWorkerState& after) {
    EXPECT_EQ(after.DirectoriesRestored(), before.DirectoriesRestored());
    EXPECT_EQ(after.FilesRestored(), before.FilesRestored());
    EXPECT_EQ(after.BytesRestored(), before.BytesRestored());
    EXPECT_EQ(after.DirectoriesTransmitted(), before.DirectoriesTransmitted());
    EXPECT_EQ(after.FilesTransmitted(), before.FilesTransmitted());
    EXPECT_EQ(after.BytesTransmitted(), before.BytesTransmitted());
    EXPECT_DOUBLE_EQ(after.CompletionPercents(), before.CompletionPercents());
    EXPECT_EQ(after.ItemName(), before.ItemName());
}

}  // namespace

// A guest that sends a keep-alive each second after Exit, for longer than both silence
// limits, before it answers: Stop waits for its Exit event and ends normally, and the
// keep-alives change no counter.
TEST(LinuxFlrWorkerStop, KeepAlivesHoldTheStopUntilTheGuestAnswers) {
    LogLines log;
    Session s;
    appliancetest::WriteFile(s.Src("f"), 1000);
    std::atomic<bool> answered{false};
    s.StartGuest({.onExit = [&answered](TestGuest& g) {
        for (int i = 0; i < 5; ++i) {
            synch::IThread::Sleep(1000);
            g.SendStat(0, 0, 0);
        }
        answered = true;
    }});
    Appliance a(*s.appliance, s.Mapping(), kSilenceMs, kBreakOffMs);
    a.worker->AddRestoreTask(Request(L"/t/f", 1, 0, 1000));
    const auto before = a.WaitState([](const CLinuxFlrWorkerState& st) { return st.FilesRestored() == 1; });
    EXPECT_EQ(before->BytesRestored(), 1000);

    a.Stop();
    EXPECT_TRUE(answered) << "Stop returned before the guest had answered";
    ASSERT_TRUE(s.guest->WaitEnded());
    EXPECT_EQ(s.guest->Error(), "");  // nothing was broken off while the guest worked
    EXPECT_FALSE(a.worker->IsRunning());
    const auto after = a.context->State();
    ExpectSameCounters(*before, *after);
    EXPECT_EQ(after->Exception(), L"");
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore event monitor has been terminated").size(), 1u);
    EXPECT_TRUE(log.Matching("Abnormal thread").empty());
    EXPECT_TRUE(log.Matching("[LinuxFLR] Failed to stop").empty());
}

// A guest that sends a few keep-alives and then nothing, without closing: Stop gives it
// up once it has been silent for the limit, and returns.
TEST(LinuxFlrWorkerStop, GuestThatFallsSilentAfterKeepAlivesIsGivenUp) {
    LogLines log;
    Session s;
    std::atomic<int> sent{0};
    s.StartGuest({.answerExit = false, .onExit = [&sent](TestGuest& g) {
                      for (int i = 0; i < 2; ++i) {
                          synch::IThread::Sleep(300);
                          g.SendStat(0, 0, 0);
                          ++sent;
                      }
                  }});
    Appliance a(*s.appliance, s.Mapping(), 1000, 2000);
    a.Stop();
    EXPECT_TRUE(s.guest->ExitReceived());
    EXPECT_EQ(sent.load(), 2);
    EXPECT_FALSE(a.worker->IsRunning());
    // The monitor, blocked in its read, was freed by breaking the stream off.
    EXPECT_EQ(log.Matching("Abnormal thread {CLinuxFlrTaskEventMonitor} termination: ").size(), 1u);
    EXPECT_EQ(a.context->State()->Exception().rfind(L"(Appliance) ", 0), 0u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore worker has been terminated").size(), 1u);
}

// A guest that reads nothing: the watchdog breaks the stream off after its silence
// limit, whether the stop waits in the Exit write or for the monitor, long before the
// monitor's own limit would have been reached; Stop returns and every thread has ended.
TEST(LinuxFlrWorkerStop, WatchdogBreaksOffASilentGuest) {
    LogLines log;
    Session s;
    appliancetest::WriteSparseFile(s.Src("big"), 64UL * kDataBlockSize);
    s.StartGuest({.silent = true});
    Appliance a(*s.appliance, s.Mapping(), 60000, 2000);
    a.worker->AddRestoreTask(Request(L"/t/big", 1, 0, 64L * kDataBlockSize));
    // The in-memory connection holds 4 MiB: three blocks fit, the fourth write waits.
    a.WaitState([](const CLinuxFlrWorkerState& st) { return st.BytesTransmitted() == 3L * kDataBlockSize; });
    synch::IThread::Sleep(100);
    a.Stop(30);
    EXPECT_FALSE(a.worker->IsRunning());
    EXPECT_EQ(log.Matching("Abnormal thread {CLinuxFlrTaskEventMonitor} termination: Connection was broken off").size(),
              1u);
    EXPECT_LE(log.Matching("[LinuxFLR] Failed to stop restore operation correctly").size(), 1u);
}

// Both sides of the library: the guest's sync takes longer than the silence limits, the
// guest sends keep-alives meanwhile, and the stop ends normally with the guest's Exit.
TEST(LinuxFlrWorkerStop, SlowGuestSyncDoesNotFailTheStop) {
    LogLines log;
    Session s;
    std::filesystem::create_directories(s.Src("d"));
    appliancetest::WriteFile(s.Src("d/f"), 3000);
    std::filesystem::create_directory(s.dir / "dst");
    std::atomic<bool> synced{false};
    filerestore::linuxflr::SGuestSettings settings;
    settings.syncWritten = [&synced] {
        synch::IThread::Sleep(5000);
        synced = true;
    };
    std::string guestError = "not run";
    std::thread guest([&] {
        try {
            CLinuxFlrStream stream(*s.guestEnd);
            unsigned char opening = 0;
            stream.Read(&opening, 1);
            CLinuxFlrWorker::ServerHandler(stream, settings);
            guestError.clear();
        } catch (const std::exception& e) {
            guestError = e.what();
        }
    });
    struct JoinGuest {
        Session& s;
        std::thread& guest;
        ~JoinGuest() {
            s.guestEnd->Close();
            if (guest.joinable()) guest.join();
        }
    } joinGuest{s, guest};

    Appliance a(*s.appliance, appliancetest::MakeMapping(s.dir / "src", s.dir / "dst"), kSilenceMs, kBreakOffMs);
    a.worker->AddRestoreTask(Request(util::str_utf82w(s.dir / "dst/d"), 1, 1, 3000));
    const auto before = a.WaitState([](const CLinuxFlrWorkerState& st) {
        return st.FilesRestored() == 1 && st.DirectoriesRestored() == 1;
    });
    a.Stop();
    EXPECT_TRUE(synced) << "Stop returned before the guest's sync had ended";
    const auto after = a.context->State();
    ExpectSameCounters(*before, *after);
    EXPECT_EQ(after->Exception(), L"");
    EXPECT_TRUE(log.Matching("[LinuxFLR] Failed to stop").empty());
    EXPECT_TRUE(log.Matching("Abnormal thread").empty());
    EXPECT_TRUE(log.Matching("breaking the stream off").empty());
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore event monitor has been terminated").size(), 1u);
    RunWithin(20, [&] { guest.join(); }, "waiting for the guest");
    EXPECT_EQ(guestError, "");
    std::ifstream in(s.dir / "dst/d/f", std::ios::binary);
    const std::string restored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(restored.size(), 3000u);
    for (unsigned long i = 0; i < restored.size(); ++i)
        ASSERT_EQ(static_cast<unsigned char>(restored[i]), appliancetest::PatternByte(i)) << i;
}
