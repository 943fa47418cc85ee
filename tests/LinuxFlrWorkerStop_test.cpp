// The appliance's stop sequence against guests that take their time: Stop waits as long
// as the guest keeps sending events after Exit, and gives a silent guest up.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ApplianceTestGuest.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/appliance/LinuxFlrStreamGate.h"
#include "linuxflr/guest/LinuxFlrTaskBlockDeserialize.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"

using namespace filerestore::linuxflr;
using appliancetest::LogLines;
using appliancetest::RunWithin;
using appliancetest::Session;
using appliancetest::TestGuest;
using appliancetest::GuestCommand;

namespace {

// A silence limit short enough for a test; a keep-alive each second stays well within.
const int kSilenceMs = 3000;

SLinuxFlrWorkerSettings Limits(int silenceMs, int afterExitMs = 600000) {
    SLinuxFlrWorkerSettings settings;
    settings.stopSilenceMs = silenceMs;
    settings.stopAfterExitMs = afterExitMs;
    return settings;
}

std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> Request(const std::wstring& root, long files, long directories,
                                                        long bytes) {
    auto task = std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(root, L"", true, L"TS", 0, 0, 0);
    return CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(task, files, directories, bytes);
}

// One worker on an appliance end, started, with the test's stop limits.
struct Appliance {
    Appliance(io::binary_stream_tt& stream, std::shared_ptr<CLinuxFlrWorkerPathMapping> mapping,
              SLinuxFlrWorkerSettings settings)
        : context(CLinuxFlrContext::Create(std::move(mapping), stream, false, true)),
          worker(std::make_shared<CLinuxFlrWorker>(synch::CTrigger::Create(), context, settings)) {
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
    Appliance a(*s.appliance, s.Mapping(), Limits(kSilenceMs));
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
    Appliance a(*s.appliance, s.Mapping(), Limits(1000));
    a.Stop();
    EXPECT_TRUE(s.guest->ExitReceived());
    EXPECT_EQ(sent.load(), 2);
    EXPECT_FALSE(a.worker->IsRunning());
    // The monitor, blocked in its read, was freed by breaking the stream off.
    EXPECT_EQ(log.Matching("Abnormal thread {CLinuxFlrTaskEventMonitor} termination: ").size(), 1u);
    EXPECT_EQ(a.context->State()->Exception().rfind(L"(Appliance) ", 0), 0u);
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore worker has been terminated").size(), 1u);
}

// A guest that reads nothing: the stream is broken off after the silence limit, whether
// the stop waits for the pipeline's writer, in the Exit write or for the monitor; Stop
// returns and every thread has ended.
TEST(LinuxFlrWorkerStop, WatchdogBreaksOffASilentGuest) {
    LogLines log;
    Session s;
    appliancetest::WriteSparseFile(s.Src("big"), 64UL * kDataBlockSize);
    s.StartGuest({.silent = true});
    Appliance a(*s.appliance, s.Mapping(), Limits(2000));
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

    Appliance a(*s.appliance, appliancetest::MakeMapping(s.dir / "src", s.dir / "dst"), Limits(kSilenceMs));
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

namespace {

// Log lines, with the sink holding the thread that logs a line containing one of
// `stalls` until Release(): a thread stuck in a host call that does not return.
class StallingLog {
public:
    explicit StallingLog(std::vector<std::string> stalls) : _stalls(std::move(stalls)) {
        logging::cli_log.set_sink([this](logging::level_t, const std::string& line) {
            std::unique_lock<std::mutex> lock(_mutex);
            for (const auto& stall : _stalls) {
                if (line.find(stall) == std::string::npos) continue;
                ++_stalled;
                _changed.notify_all();
                _changed.wait(lock, [this] { return _released; });
            }
            _lines.push_back(line);
            _changed.notify_all();
        });
    }
    ~StallingLog() {
        Release();
        logging::cli_log.set_sink({});
    }
    void Release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    // Waits until `count` threads are held.
    void WaitStalled(int count) {
        RunWithin(20, [&] {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [&] { return _stalled >= count; });
        }, "waiting for the stalls");
    }
    void WaitLine(const std::string& part) {
        RunWithin(20, [&] {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [&] { return CountLocked(part) > 0; });
        }, "waiting for a log line");
    }
    // Every line so far, for a failure message.
    std::string Text() {
        std::lock_guard<std::mutex> lock(_mutex);
        std::string all;
        for (const auto& line : _lines) all += line + "\n";
        return all;
    }
    std::size_t Count(const std::string& part) {
        std::lock_guard<std::mutex> lock(_mutex);
        return CountLocked(part);
    }

private:
    std::size_t CountLocked(const std::string& part) const {
        return static_cast<std::size_t>(std::count_if(_lines.begin(), _lines.end(), [&](const std::string& line) {
            return line.find(part) != std::string::npos;
        }));
    }

    std::vector<std::string> _stalls;
    std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<std::string> _lines;
    int _stalled = 0;
    bool _released = false;
};

// The appliance's end of an in-memory connection, offering no break-off, whose writes
// stop returning once Stall() was called, until Release(); counts the calls made on it.
class StallingStream final : public io::binary_stream_tt {
public:
    explicit StallingStream(io::binary_stream_tt& inner) : _inner(inner) {}

    long write(const void* data, long count) override {
        Enter();
        {
            std::unique_lock<std::mutex> lock(_mutex);
            if (_stalled && !_released) {
                ++_held;
                _changed.notify_all();
            }
            _changed.wait(lock, [this] { return !_stalled || _released; });
        }
        struct SLeave {
            StallingStream& s;
            ~SLeave() { s.Leave(); }
        } leave{*this};
        return _inner.write(data, count);
    }
    long read(void* data, long count) override {
        Enter();
        struct SLeave {
            StallingStream& s;
            ~SLeave() { s.Leave(); }
        } leave{*this};
        return _inner.read(data, count);
    }
    void Stall() {
        std::lock_guard<std::mutex> lock(_mutex);
        _stalled = true;
    }
    void Release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    // Waits until a write is held by the stall.
    void WaitHeld() {
        RunWithin(20, [this] {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [this] { return _held > 0; });
        }, "waiting for a held write");
    }
    long Calls() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }
    void WaitIdle() {
        RunWithin(20, [this] {
            std::unique_lock<std::mutex> lock(_mutex);
            _changed.wait(lock, [this] { return _inFlight == 0; });
        }, "waiting for the calls in the stream");
    }

private:
    void Enter() {
        std::lock_guard<std::mutex> lock(_mutex);
        ++_calls;
        ++_inFlight;
    }
    void Leave() {
        std::lock_guard<std::mutex> lock(_mutex);
        --_inFlight;
        _changed.notify_all();
    }

    io::binary_stream_tt& _inner;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _stalled = false;
    bool _released = false;
    long _calls = 0;
    int _inFlight = 0;
    int _held = 0;
};

const char kLeft[] = "[LinuxFLR] Stop does not wait any longer for the threads ";

}  // namespace

// A guest that answers Exit with keep-alives for ever: Stop gives it up at the cap after
// Exit, breaking the stream off under it, and returns with every thread ended.
TEST(LinuxFlrWorkerStop, KeepAlivesForEverAreCappedAfterExit) {
    LogLines log;
    Session s;
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    s.StartGuest({.answerExit = false, .onExit = [&sent, &done](TestGuest& g) {
                      while (!done) {
                          synch::IThread::Sleep(50);
                          g.SendStat(0, 0, 0);
                          ++sent;
                      }
                  }});
    Appliance a(*s.appliance, s.Mapping(), Limits(1000, 2000));
    a.Stop();
    EXPECT_FALSE(s.guest->WaitEnded(0)) << "the guest stopped sending by itself";
    EXPECT_GT(sent.load(), 0);
    done = true;
    ASSERT_TRUE(s.guest->WaitEnded());
    EXPECT_FALSE(a.worker->IsRunning());
    // Ended by its trigger at the next keep-alive, or by the break-off.
    EXPECT_EQ(log.Matching("[LinuxFLR] Linux file level restore event monitor has been terminated").size() +
                  log.Matching("Abnormal thread {CLinuxFlrTaskEventMonitor} termination: ").size(),
              1u);
    EXPECT_TRUE(log.Matching(kLeft).empty());
    EXPECT_EQ(a.context->State()->FilesRestored(), 0);
}

// Threads stuck in a host call that never returns (here the log sink; in life a read of
// a hung source mount): Stop returns after its silence limit, names them, and they end
// by themselves later without anything more reaching the guest.
TEST(LinuxFlrWorkerStop, StuckThreadsAreNamedAndLeftBehind) {
    StallingLog log({"[LinuxFLR] Processing restore task", "{CLinuxFlrTaskDispatchCommand} was terminated"});
    Session s;
    appliancetest::WriteFile(s.Src("f"), 1000);
    s.StartGuest();
    Appliance a(*s.appliance, s.Mapping(), Limits(1000));
    a.worker->AddRestoreTask(Request(L"/t/f", 1, 0, 1000));
    log.WaitStalled(1);
    a.Stop();
    log.WaitStalled(2);
    EXPECT_EQ(log.Count(std::string(kLeft) +
                        "{CLinuxFlrTaskDispatchCommand}, {CLinuxFlrWorker}: they are left to end by themselves, cut "
                        "off from the stream"),
              1u)
        << log.Text();
    EXPECT_TRUE(s.guest->ExitReceived()) << log.Text();  // the stream's writer had ended: Exit went out
    ASSERT_TRUE(s.guest->WaitEnded());
    const auto commands = s.guest->Commands().size();

    log.Release();
    EXPECT_TRUE(a.worker->Join(20000 * appliancetest::kHangScale));
    log.WaitLine("[LinuxFLR] Thread {CLinuxFlrTaskDispatchCommand} was terminated");
    EXPECT_EQ(s.guest->Commands().size(), commands);
    EXPECT_EQ(s.appliance->Unread(), 0);
}

// The stream's writer stuck in a host stream that cannot be broken off: Stop returns
// without Exit, names it and says that a call is still in the stream; once that call
// returns, the writer's next write is refused by the cut, and the host's stream sees no
// call begun after Stop returned.
TEST(LinuxFlrWorkerStop, WriterStuckInTheHostStreamIsCutOff) {
    LogLines log;
    Session s;
    appliancetest::WriteSparseFile(s.Src("big"), 8UL * kDataBlockSize);
    StallingStream stream(*s.appliance);
    s.StartGuest({.onCommand = [&stream](const GuestCommand& c, TestGuest&) {
        if (c.code == ECommand::DataBlock) stream.Stall();
    }});
    Appliance a(stream, s.Mapping(), Limits(1000));
    a.worker->AddRestoreTask(Request(L"/t/big", 1, 0, 8L * kDataBlockSize));
    stream.WaitHeld();
    a.Stop();
    const long calls = stream.Calls();
    EXPECT_FALSE(s.guest->ExitReceived());
    EXPECT_EQ(log.Matching("{CLinuxFlrTaskBlockSerialize}", static_cast<int>(logging::level_t::warn)).size(), 1u);
    EXPECT_EQ(log.Matching("[LinuxFLR] A thread of the restore operation is still inside a call of the host's stream")
                  .size(),
              1u);

    stream.Release();
    // The writer ends at the end of its message (trigger) or by the cut.
    RunWithin(20, [&] {
        while (log.Matching("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was terminated").empty() &&
               log.Matching("Abnormal thread {CLinuxFlrTaskBlockSerialize} termination: ").empty())
            synch::IThread::Sleep(2);
    }, "waiting for the writer's end");
    s.guestEnd->Close();  // frees a monitor still blocked in its read
    stream.WaitIdle();
    EXPECT_EQ(stream.Calls(), calls);
}
