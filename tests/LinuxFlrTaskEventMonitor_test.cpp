/*
 * Runs the event monitor on its own thread against one end of an in-memory stream pair, while the
 * test writes guest events into the other end and then checks what the shared context has
 * recorded. An event travels from the guest stream through the monitor into the context's
 * counters, failure text or retry queue, and the captured log shows how the thread ended. Tests
 * prepare the context or the stream first, then start the monitor, send events, and wait for the
 * thread to end before checking final results. The cases cover normal events, stopping, a lost
 * connection, unknown event codes and well-formed events whose values must be refused.
 */
#include "linuxflr/appliance/LinuxFlrTaskEventMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/Logging.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

using namespace filerestore::linuxflr;

namespace {

const int kJoinMs = 20000;  // bounds a hang; never reached when the monitor works
const char kStarted[] = "[LinuxFLR] Linux file level restore event monitor has been started";
const char kTerminated[] = "[LinuxFLR] Linux file level restore event monitor has been terminated";
// Start of the error line; the text of the exception that ended the monitor follows it directly.
const char kAbnormal[] = "Abnormal thread {CLinuxFlrTaskEventMonitor} termination: ";

// The monitor of one in-memory connection; the test plays the guest on the other end.
class EventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The monitor logs from its own thread while the test may be searching the log, so each
        // line is stored under the lock.
        logging::cli_log.set_sink([this](logging::level_t level, const std::string& line) {
            std::lock_guard<std::mutex> lock(_logMutex);
            _log.emplace_back(level, line);
        });
        auto args = zep::CZEPCommandArgs::Create();
        args->SetString("PathMapping.SourcePathType", "LinuxPath");
        // Source root /mnt/r maps to target root /. A guest path is translated back by the same
        // rule, so /etc/hosts from the guest becomes /mnt/r/etc/hosts in the context.
        args->SetWStringArray("PathMapping.SourcePath[]", std::make_shared<std::vector<std::wstring>>(
                                                              std::vector<std::wstring>{L"/mnt/r"}));
        args->SetString("PathMapping.TargetPathType", "LinuxPath");
        args->SetWStringArray("PathMapping.TargetPath[]",
                              std::make_shared<std::vector<std::wstring>>(std::vector<std::wstring>{L"/"}));
        _context = CLinuxFlrContext::Create(CLinuxFlrWorkerPathMapping::FromZepArgs(args), *_streams.first, true, true);
        // Room for what the tests report as restored.
        _context->StatIncrementTotal(100, 100, 1L << 30);
        // The first trigger belongs to the monitor's loop, and the Exit event activates it. The
        // last one is activated when a refused event has to fail the whole restore.
        _monitor = std::make_shared<CLinuxFlrTaskEventMonitor>(_trigger, _context, _operation);
    }

    // A monitor that is still running may be blocked in a read, which only an event or a broken
    // stream can end, so the stream is broken before the long join. The sink is removed last
    // because it captures this fixture, and the thread must not log into it once it is gone.
    void TearDown() override {
        if (!_monitor->Join(0)) _streams.first->BreakOff();
        EXPECT_TRUE(_monitor->Join(kJoinMs));
        logging::cli_log.set_sink({});
    }

    // Kept out of SetUp so that a test can register forwarded blocks or break the stream before
    // the thread reads anything.
    void Start() { synch::IThread::Run(_monitor); }

    bool Ended() { return _monitor->Join(kJoinMs); }

    // Sends one folder Stat and waits until it has been applied: the monitor is then
    // inside its loop, blocked in the next read.
    void SendStatAndWaitApplied() {
        // Polls for up to 2000 * 10 ms = 20 s. It waits for the folder count to leave zero and
        // expects exactly 1, so it has to come before any other folder is reported in the test.
        _events.EventStat(1, 0, 0);
        for (int i = 0; i < 2000 && _context->State()->DirectoriesRestored() == 0; ++i) synch::IThread::Sleep(10);
        ASSERT_EQ(_context->State()->DirectoriesRestored(), 1);
    }

    // Matches level and whole line exactly; a line that merely contains the text does not count.
    bool Logged(logging::level_t level, const std::string& line) {
        std::lock_guard<std::mutex> lock(_logMutex);
        return std::find(_log.begin(), _log.end(), std::make_pair(level, line)) != _log.end();
    }

    // Declaration order matters: the guest stream refers to the second end and the producer to the
    // guest stream, so each must be built after what it uses. Being declared first, the pair is
    // also destroyed after the context and the monitor that work on the first end.
    std::pair<std::unique_ptr<io::memory_stream_t>, std::unique_ptr<io::memory_stream_t>> _streams =
        io::memory_stream_t::Pair();
    CLinuxFlrStream _guest{*_streams.second};
    CLinuxFlrEventProducer _events{_guest};
    std::shared_ptr<synch::CTrigger> _trigger = synch::CTrigger::Create();
    std::shared_ptr<synch::CTrigger> _operation = synch::CTrigger::Create();
    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<CLinuxFlrTaskEventMonitor> _monitor;
    std::mutex _logMutex;
    // Guarded by _logMutex.
    std::vector<std::pair<logging::level_t, std::string>> _log;
};

TEST_F(EventMonitorTest, StatEventsAddToRestoredCounts) {
    Start();
    _events.EventStat(1, 2, 300);
    // An event of zeros must leave the sums alone: files 2 + 0 + 1 = 3, bytes 300 + 0 + 24 = 324.
    _events.EventStat(0, 0, 0);
    _events.EventStat(0, 1, 24);
    _events.EventExit();
    ASSERT_TRUE(Ended());
    auto state = _context->State();
    EXPECT_EQ(state->DirectoriesRestored(), 1);
    EXPECT_EQ(state->FilesRestored(), 3);
    EXPECT_EQ(state->BytesRestored(), 324);
    EXPECT_EQ(state->Exception(), L"");
    EXPECT_TRUE(Logged(logging::level_t::info, kStarted));
    EXPECT_TRUE(Logged(logging::level_t::info, kTerminated));
}

TEST_F(EventMonitorTest, BlockRetryIsQueuedWithTheSourcePath) {
    // A retry is accepted only for a block the context knows as sent, so both blocks are
    // registered before the monitor starts. They are registered under the source path, not the
    // path the guest will name.
    _context->BlockForwarded(L"/mnt/r/etc/hosts", 3 * 1048576UL, 4096, CLinuxFlrContext::EBlockSend::First);
    _context->BlockForwarded(L"relative/x", 0, kDataBlockSize, CLinuxFlrContext::EBlockSend::First);
    Start();
    // Only the first path is translated back to the source side; the target path, which here
    // differs by its suffix, must arrive untouched.
    _events.EventBlockRetry(L"/etc/hosts", L"/etc/hosts.RESTORED-20261222", 3 * 1048576UL, 4096, 1);
    _events.EventBlockRetry(L"relative/x", L"relative/x", 0, kDataBlockSize, 7);
    _events.EventExit();
    ASSERT_TRUE(Ended());

    auto first = _context->RetryBlockPop();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->SourcePath(), L"/mnt/r/etc/hosts");
    EXPECT_EQ(first->TargetPath(), L"/etc/hosts.RESTORED-20261222");
    EXPECT_EQ(first->Offset(), 3 * 1048576UL);
    EXPECT_EQ(first->Size(), 4096);
    EXPECT_EQ(first->TryNumber(), 1);

    auto second = _context->RetryBlockPop();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->SourcePath(), L"relative/x");  // no rule matches: unchanged
    EXPECT_EQ(second->Size(), kDataBlockSize);
    EXPECT_EQ(second->TryNumber(), 7);
    // Two requests give two entries, handed out in the order they arrived.
    EXPECT_EQ(_context->RetryBlockPop(), nullptr);
}

TEST_F(EventMonitorTest, LastGuestFailureTextIsKeptAsReceived) {
    Start();
    _events.EventExceptionSafe("(Guest) first failure");
    // A failure reported by the guest does not end the loop: the second replaces the first,
    // neither gets the "(Appliance) " prefix, and the monitor still terminates normally on Exit.
    _events.EventExceptionSafe("(Guest) second failure");
    _events.EventExit();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(_context->State()->Exception(), L"(Guest) second failure");
    EXPECT_TRUE(Logged(logging::level_t::info, kTerminated));
}

TEST_F(EventMonitorTest, ExitEndsTheLoopBeforeTheNextEvent) {
    Start();
    _events.EventExit();
    // A peer other than this library's guest may write on after Exit.
    _guest.WriteInt32(EEvent::Stat);
    // Completes a valid Stat event, so a monitor that read on would report 5 folders instead of
    // failing on a broken stream.
    for (int i = 0; i < 3; ++i) _guest.WriteInt64(5);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(_context->State()->DirectoriesRestored(), 0);
    // Nobody else activates this trigger here, so it was the Exit event that did.
    EXPECT_TRUE(_trigger->IsActive());
    EXPECT_TRUE(Logged(logging::level_t::info, kTerminated));
    // The Stat event is still on the stream, unread.
    CLinuxFlrStream& appliance = _context->Stream();
    // Reading from the monitor's own end is possible only now that its thread has ended. Finding
    // the event code first proves that nothing after Exit was consumed.
    EXPECT_EQ(appliance.ReadInt32(), EEvent::Stat);
    EXPECT_EQ(appliance.ReadInt64(), 5);
}

TEST_F(EventMonitorTest, TriggerFromOutsideEndsAfterTheNextEvent) {
    Start();
    SendStatAndWaitApplied();
    // The trigger does not wake a blocked read. The next event releases it, is still applied in
    // full, and only then does the loop stop, which is why the 3 bytes are counted.
    _trigger->Activate();
    _events.EventStat(1, 2, 3);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(_context->State()->BytesRestored(), 3);
    EXPECT_TRUE(Logged(logging::level_t::info, kTerminated));
}

TEST_F(EventMonitorTest, ClosedStreamIsStoredAsApplianceFailure) {
    auto pipelineTrigger = synch::CTrigger::Create();
    Start();
    _events.EventStat(0, 1, 10);
    // What was written before the close is still delivered: the one file is counted first, and the
    // read after it fails.
    _streams.second->Close();
    ASSERT_TRUE(Ended());
    auto state = _context->State();
    EXPECT_EQ(state->FilesRestored(), 1);
    EXPECT_EQ(state->Exception(), L"(Appliance) Connection closed by peer");
    EXPECT_TRUE(Logged(logging::level_t::err, std::string(kAbnormal) + "Connection closed by peer"));
    // The normal closing line is written only when the loop ends by itself, so a log holds either
    // this line or the abnormal one.
    EXPECT_FALSE(Logged(logging::level_t::info, kTerminated));
    // Only recorded: no trigger is activated, and the thread ended without a failure.
    EXPECT_FALSE(_trigger->IsActive());
    EXPECT_FALSE(pipelineTrigger->IsActive());
    EXPECT_FALSE(_operation->IsActive());
    EXPECT_NO_THROW(_monitor->BackTrace());
}

TEST_F(EventMonitorTest, BreakOffEndsAMonitorBlockedInARead) {
    Start();
    SendStatAndWaitApplied();
    // Breaks the monitor's own end from another thread, the way to stop it when no further event
    // will come.
    _context->Stream().RawStream().BreakOff();
    ASSERT_TRUE(Ended());
    const std::wstring text = _context->State()->Exception();
    // rfind with position 0 is a "starts with" check. Only the prefix is fixed; the stream's own
    // wording after it is left open.
    EXPECT_EQ(text.rfind(L"(Appliance) ", 0), 0u) << util::str_w2utf8(text);
    EXPECT_FALSE(_trigger->IsActive());
}

TEST_F(EventMonitorTest, BreakOffBeforeStartEndsAtOnce) {
    // The broken state lasts: a read begun later fails as well instead of waiting for data.
    _streams.first->BreakOff();
    Start();
    ASSERT_TRUE(Ended());
    EXPECT_EQ(_context->State()->Exception().rfind(L"(Appliance) ", 0), 0u);
}

struct BrokenEventCase {
    const char* name;
    int code;
    // Expected text without the "(Appliance) " or log prefix, which the test adds itself.
    std::string message;
};

class EventMonitorBrokenEvents : public EventMonitorTest, public ::testing::WithParamInterface<BrokenEventCase> {};

// Events carry no length: after an unknown code the rest of the stream is not trusted.
TEST_P(EventMonitorBrokenEvents, StopReadingWithApplianceFailure) {
    const auto& c = GetParam();
    Start();
    _guest.WriteInt32(c.code);
    // A valid event that would add one file if the monitor tried to carry on after the unknown
    // code. No Exit is needed, since the failure itself ends the thread.
    _events.EventStat(1, 1, 1);
    ASSERT_TRUE(Ended());
    auto state = _context->State();
    EXPECT_EQ(util::str_w2utf8(state->Exception()), "(Appliance) " + c.message);
    EXPECT_TRUE(Logged(logging::level_t::err, kAbnormal + c.message));
    EXPECT_EQ(state->FilesRestored(), 0);
}

// The last case takes the first value after Exception, which is 4, so adding an event code after
// Exception requires changing this case. The lambda turns the case name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventMonitorBrokenEvents,
    ::testing::Values(BrokenEventCase{"UnknownCode", 9, "Unexpected Linux FLR protocol event '9'"},
                      BrokenEventCase{"NegativeCode", -1, "Unexpected Linux FLR protocol event '-1'"},
                      BrokenEventCase{"JustPastTheTable", EEvent::Exception + 1,
                                      "Unexpected Linux FLR protocol event '4'"}),
    [](const ::testing::TestParamInfo<BrokenEventCase>& info) { return std::string(info.param.name); });

// What no correct guest sends fails the restore: the text, the operation trigger, the
// monitor's end; counts stay as they were.
struct HostileCase {
    const char* name;
    // May be empty when the case needs nothing beyond the fixture's totals.
    std::function<void(CLinuxFlrContext&)> setUp;
    std::function<void(CLinuxFlrStream&)> send;  // written as they stand, never merged
    std::string message;
    long directories = 0;  // restored afterwards
    long bytes = 0;
};

class EventMonitorHostileGuest : public EventMonitorTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(EventMonitorHostileGuest, RefusalFailsTheRestore) {
    const auto& c = GetParam();
    if (c.setUp) c.setUp(*_context);
    Start();
    c.send(_guest);
    // Normally left unread, because the refusal has already ended the monitor. Should a bad event
    // be accepted by mistake, this ends the loop and the checks below fail at once instead of
    // after the join timeout.
    _guest.WriteInt32(EEvent::Exit);
    ASSERT_TRUE(Ended());
    auto state = _context->State();
    EXPECT_EQ(util::str_w2utf8(state->Exception()), "(Appliance) " + c.message);
    EXPECT_TRUE(Logged(logging::level_t::err, kAbnormal + c.message));
    // This sets a refusal apart from a closed stream or an unknown code: the thread ends in those
    // cases too, but here the whole operation is told to stop.
    EXPECT_TRUE(_operation->IsActive());
    EXPECT_EQ(state->DirectoriesRestored(), c.directories);
    EXPECT_EQ(state->BytesRestored(), c.bytes);
    // A refused retry must not leave a request behind that would cause a block to be sent again.
    EXPECT_EQ(_context->RetryBlockPop(), nullptr);
}

// Writes the fields directly, bypassing the event producer, so values it might not send can be
// tested. The order on the wire is folders, files, bytes, each as 64 bits.
void Stat(CLinuxFlrStream& g, long directories, long files, long bytes) {
    g.WriteInt32(EEvent::Stat);
    g.WriteInt64(directories);
    g.WriteInt64(files);
    g.WriteInt64(bytes);
}

// Field order must match what the monitor reads, since events carry no length: both paths, a
// 64-bit offset, then size and try number as 32 bits.
void Retry(CLinuxFlrStream& g, const std::wstring& source, const std::wstring& target, unsigned long offset, int size,
           int tryNumber) {
    g.WriteInt32(EEvent::BlockRetry);
    g.WriteWString(source);
    g.WriteWString(target);
    g.WriteUInt64(offset);
    g.WriteInt32(size);
    g.WriteInt32(tryNumber);
}

// Registers one block of 4096 bytes at offset 0 under its source path; the guest names the same
// file /f.
const auto kForwardF = [](CLinuxFlrContext& context) {
    context.BlockForwarded(L"/mnt/r/f", 0, 4096, CLinuxFlrContext::EBlockSend::First);
};
const char kNotWaiting[] = "no such block waits for the guest's confirmation";

// Limits come from the fixture's totals of 100 folders, 100 files and 2^30 bytes. In
// OverflowingBytes the sum would exceed the range of long, so the message shows the largest long
// rather than a wrapped negative number. In RetryPastTheBlockSent the range ends at 4000 + 200 =
// 4200, beyond the 4096 bytes sent.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventMonitorHostileGuest,
    ::testing::Values(
        HostileCase{"BytesPastTheTotal", {},
                    [](CLinuxFlrStream& g) {
                        // Reaching the total exactly is allowed; the single byte after it makes
                        // 1073741825 and is refused, leaving the count at 2^30.
                        Stat(g, 0, 0, 1L << 30);
                        Stat(g, 0, 0, 1);
                    },
                    "Guest reported more restored bytes than announced (1073741825 of 1073741824)", 0, 1L << 30},
        HostileCase{"OverflowingBytes", {}, [](CLinuxFlrStream& g) { Stat(g, 0, 0, 1L << 30); Stat(g, 0, 0, std::numeric_limits<long>::max()); },
                    "Guest reported more restored bytes than announced (9223372036854775807 of 1073741824)", 0,
                    1L << 30},
        HostileCase{"FilesPastTheTotal", {}, [](CLinuxFlrStream& g) { Stat(g, 0, 101, 0); },
                    "Guest reported more restored files than announced (101 of 100)"},
        HostileCase{"FoldersPastWhatWasForwarded",
                    [](CLinuxFlrContext& context) { context.StatIncrementForwarded(200, 0); },
                    [](CLinuxFlrStream& g) {
                        Stat(g, 150, 0, 0);  // a tree that grew after its scan
                        // 150 + 51 = 201 exceeds the 200 forwarded. The first 150 passed although
                        // only 100 were announced, so the larger of the two numbers is the limit
                        // for folders; the refused event adds nothing.
                        Stat(g, 51, 0, 0);
                    },
                    "Guest reported more restored directories than announced (201 of 200)", 150},
        HostileCase{"NegativeCount", {}, [](CLinuxFlrStream& g) { Stat(g, 0, 0, -5); },
                    "Guest reported a negative restored count (0, 0, -5)"},
        HostileCase{"RetryForABlockNeverSent", kForwardF,
                    [](CLinuxFlrStream& g) { Retry(g, L"/g", L"/g", 0, 4096, 1); },
                    std::string("Refused block retry request for '/mnt/r/g' at offset 0: ") + kNotWaiting},
        HostileCase{"RetryPastTheBlockSent", kForwardF,
                    [](CLinuxFlrStream& g) { Retry(g, L"/f", L"/f", 4000, 200, 1); },
                    "Refused block retry request for '/mnt/r/f' at offset 4000: 200 bytes reach past the block of "
                    "4096 bytes sent at offset 0"},
        HostileCase{"RetryForAConfirmedBlock", kForwardF,
                    [](CLinuxFlrStream& g) {
                        // Reporting these 4096 bytes as restored confirms the only block sent, so
                        // the retry that follows, otherwise valid, no longer finds a waiting
                        // block.
                        Stat(g, 0, 1, 4096);
                        Retry(g, L"/f", L"/f", 0, 4096, 1);
                    },
                    std::string("Refused block retry request for '/mnt/r/f' at offset 0: ") + kNotWaiting, 0, 4096},
        HostileCase{"RetryOfAnInvalidSize", kForwardF,
                    [](CLinuxFlrStream& g) { Retry(g, L"/f", L"/f", 0, -1, 1); },
                    "Refused block retry request for '/mnt/r/f' at offset 0: invalid block size -1"}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

// A flood of requests for one block sent is merged into one waiting request: the latest
// target path, the highest try number; nothing fails.
TEST_F(EventMonitorTest, RetryFloodForOneBlockIsMerged) {
    _context->BlockForwarded(L"/mnt/r/f", kDataBlockSize, kDataBlockSize, CLinuxFlrContext::EBlockSend::First);
    Start();
    // The try number cycles through 0 to 6 and the target path alternates, so neither the order of
    // arrival nor a single path can explain the merged result by chance.
    for (int i = 1; i <= 20000; ++i)
        Retry(_guest, L"/f", i % 2 ? L"/f.a" : L"/f.b", kDataBlockSize, kDataBlockSize, i % 7);
    // Carries the latest path but a lower try number: the merged request must take /f.last from
    // here and keep 6 from the earlier ones.
    Retry(_guest, L"/f", L"/f.last", kDataBlockSize, kDataBlockSize, 2);
    _guest.WriteInt32(EEvent::Exit);
    ASSERT_TRUE(Ended());
    EXPECT_EQ(_context->State()->Exception(), L"");
    EXPECT_FALSE(_operation->IsActive());
    // Counted before the pop, which takes the request out of the queue.
    EXPECT_EQ(_context->RetryWindow().Waiting(), 1u);
    auto only = _context->RetryBlockPop();
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(only->SourcePath(), L"/mnt/r/f");
    EXPECT_EQ(only->TargetPath(), L"/f.last");
    EXPECT_EQ(only->Offset(), static_cast<unsigned long>(kDataBlockSize));
    EXPECT_EQ(only->TryNumber(), 6);
    EXPECT_EQ(_context->RetryBlockPop(), nullptr);
}

TEST_F(EventMonitorTest, NegativeTextLengthIsAFailure) {
    Start();
    _guest.WriteInt32(EEvent::Exception);
    // Stands where the text length belongs, and no text follows. The monitor has to reject the
    // length itself, as waiting for more data would run into the join timeout.
    _guest.WriteInt32(-1);
    ASSERT_TRUE(Ended());
    const std::wstring text = _context->State()->Exception();
    EXPECT_EQ(text.rfind(L"(Appliance) ", 0), 0u) << util::str_w2utf8(text);
}

}  // namespace
