#include "linuxflr/appliance/LinuxFlrContext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ApplianceTestGuest.h"

#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/RuntimeExc.h"

using namespace filerestore::linuxflr;

namespace {

class ContextTest : public ::testing::Test {
protected:
    ContextTest() : _streams(io::memory_stream_t::Pair()) {}

    std::shared_ptr<CLinuxFlrContext> NewContext(bool compress = true, bool checkSum = false) {
        return CLinuxFlrContext::Create(_mapping, *_streams.first, compress, checkSum);
    }

    std::shared_ptr<CLinuxFlrWorkerPathMapping> _mapping = std::make_shared<CLinuxFlrWorkerPathMapping>(
        CLinuxFlrWorkerPathMapping::LinuxPath, CLinuxFlrWorkerPathMapping::LinuxPath);
    std::pair<std::unique_ptr<io::memory_stream_t>, std::unique_ptr<io::memory_stream_t>> _streams;
};

TEST_F(ContextTest, EmptyMappingIsRefused) {
    try {
        CLinuxFlrContext::Create(nullptr, *_streams.first, false, false);
        FAIL() << "no error";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Incorrect parameter <pathMapping: {null}>");
    }
}

TEST_F(ContextTest, KeepsWhatItWasGiven) {
    auto a = NewContext(true, false);
    EXPECT_EQ(a->PathMapping(), _mapping);
    a->Stream().WriteInt32(42);  // through the gate to the host's stream
    CLinuxFlrStream peer(*_streams.second);
    EXPECT_EQ(peer.ReadInt32(), 42);
    EXPECT_TRUE(a->OptionCompress());
    EXPECT_FALSE(a->OptionCheckSum());
    auto b = NewContext(false, true);
    EXPECT_FALSE(b->OptionCompress());
    EXPECT_TRUE(b->OptionCheckSum());
}

// Once cut off, the operation never reaches the host's stream again; a call blocked in
// it is freed by a break-off. The stream itself stays usable when nothing was in it.
TEST_F(ContextTest, DisconnectedStreamIsNeverTouchedAgain) {
    auto idle = NewContext();
    EXPECT_TRUE(idle->DisconnectStream(100));
    EXPECT_THROW(idle->Stream().WriteInt32(1), exc::CRuntimeExc);
    idle->Stream().RawStream().BreakOff();  // does not reach the host's stream
    auto next = NewContext();
    next->Stream().WriteInt32(7);
    CLinuxFlrStream peer(*_streams.second);
    EXPECT_EQ(peer.ReadInt32(), 7);

    std::string failure;
    std::thread reader([&] {
        try {
            next->Stream().ReadInt32();
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    synch::IThread::Sleep(50);
    EXPECT_TRUE(next->DisconnectStream(100));  // a blocked read is broken off
    reader.join();
    EXPECT_TRUE(failure == "Connection was broken off" || failure == CLinuxFlrStreamGate::kClosedText) << failure;
}

TEST_F(ContextTest, FirstSnapshotIsEmpty) {
    auto state = NewContext()->State();
    EXPECT_TRUE(state->Idle());  // nothing asked, nothing owed
    EXPECT_EQ(state->ItemName(), L"");
    EXPECT_EQ(state->Exception(), L"");
    EXPECT_EQ(state->CompletionPercents(), 0.0);
    for (long v : {state->BytesToRestore(), state->BytesTransmitted(), state->BytesRestored(),
                   state->DirectoriesToRestore(), state->DirectoriesTransmitted(), state->DirectoriesRestored(),
                   state->FilesToRestore(), state->FilesTransmitted(), state->FilesRestored()})
        EXPECT_EQ(v, 0);
}

struct PercentCase {
    const char* name;
    long dirsTotal, filesTotal, bytesTotal;
    long dirsRestored, filesRestored, bytesRestored;
    double expected;
};

class ContextPercent : public ContextTest, public ::testing::WithParamInterface<PercentCase> {};

TEST_P(ContextPercent, Completion) {
    const auto& c = GetParam();
    auto context = NewContext();
    context->StatIncrementTotal(c.dirsTotal, c.filesTotal, c.bytesTotal);
    context->StatIncrementRestored(c.dirsRestored, c.filesRestored, c.bytesRestored);
    EXPECT_DOUBLE_EQ(context->State()->CompletionPercents(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextPercent,
    ::testing::Values(PercentCase{"NothingAnnounced", 0, 0, 0, 0, 0, 0, 0.0},
                      PercentCase{"NothingAnnouncedButRestored", 0, 0, 0, 3, 3, 30, 0.0},
                      PercentCase{"BytesOnly", 0, 1, 1000, 0, 1, 250, 25.0},
                      PercentCase{"NinetyNineItemsFollowBytes", 9, 90, 1000, 0, 0, 500, 50.0},
                      PercentCase{"HundredItemsMixItemsAndBytes", 10, 90, 1000, 10, 90, 500, 75.0},
                      PercentCase{"HundredItemsPartly", 10, 90, 1000, 5, 20, 0, 12.5},
                      PercentCase{"ZeroBytesAllItemsRestored", 40, 60, 0, 40, 60, 0, 50.0},
                      PercentCase{"MoreThanAnnouncedIsNotClamped", 0, 1, 100, 0, 1, 200, 200.0}),
    [](const ::testing::TestParamInfo<PercentCase>& info) { return std::string(info.param.name); });

TEST_F(ContextTest, TotalsOfSeveralTasksAddUpAndLowerThePercentage) {
    auto context = NewContext();
    context->StatIncrementTotal(1, 3, 100);
    context->StatIncrementRestored(1, 3, 100);
    EXPECT_DOUBLE_EQ(context->State()->CompletionPercents(), 100.0);
    context->StatIncrementTotal(2, 4, 300);
    auto state = context->State();
    EXPECT_EQ(state->FilesToRestore(), 7);
    EXPECT_EQ(state->DirectoriesToRestore(), 3);
    EXPECT_EQ(state->BytesToRestore(), 400);
    EXPECT_DOUBLE_EQ(state->CompletionPercents(), 25.0);
}

// A host waiting for the end is woken by what may end the operation (everything
// restored, idle, a failure), not by progress on the way.
TEST_F(ContextTest, SettledChangesCountWhatMayEndTheOperation) {
    auto context = NewContext();
    context->StatRequestQueued();
    context->StatIncrementTotal(0, 2, 10);
    unsigned long seen = context->SettledChanges();
    EXPECT_FALSE(context->WaitSettledChange(seen, 0));

    context->StatCommandPushed();
    context->StatIncrementTransmitted(0, 1, 5, L"/a");
    context->StatIncrementRestored(0, 1, 5);
    EXPECT_EQ(context->SettledChanges(), seen) << "progress alone settles nothing";

    auto waiter = std::async(std::launch::async, [&] { return context->WaitSettledChange(seen, 20000); });
    context->StatIncrementRestored(0, 1, 5);
    EXPECT_TRUE(waiter.get()) << "everything restored";
    seen = context->SettledChanges();

    context->StatCommandWritten();
    EXPECT_EQ(context->SettledChanges(), seen) << "a request still runs";
    context->StatRequestFinished();
    EXPECT_TRUE(context->WaitSettledChange(seen, 0)) << "idle";
    seen = context->SettledChanges();

    context->StatException("(Guest) failed");
    EXPECT_TRUE(context->WaitSettledChange(seen, 0)) << "a failure";
}

TEST_F(ContextTest, TransmittedCountsAndItemName) {
    auto context = NewContext();
    context->StatIncrementTransmitted(1, 0, 0, L"/etc");
    context->StatIncrementTransmitted(0, 1, 0, L"/etc/hosts");
    context->StatIncrementTransmitted(0, 0, 4096);  // a data block keeps the item name
    auto state = context->State();
    EXPECT_EQ(state->ItemName(), L"/etc/hosts");
    EXPECT_EQ(state->DirectoriesTransmitted(), 1);
    EXPECT_EQ(state->FilesTransmitted(), 1);
    EXPECT_EQ(state->BytesTransmitted(), 4096);
    EXPECT_EQ(state->BytesRestored(), 0);
    EXPECT_EQ(state->FilesToRestore(), 0);
}

TEST_F(ContextTest, SnapshotIsACopy) {
    auto context = NewContext();
    auto before = context->State();
    context->StatIncrementRestored(1, 2, 3);
    context->StatException("late");
    EXPECT_EQ(before->FilesRestored(), 0);
    EXPECT_EQ(before->Exception(), L"");
}

TEST_F(ContextTest, LaterFailureTextReplacesEarlierOne) {
    auto context = NewContext();
    context->StatException("(Guest) first");
    context->StatException("(Appliance) caf\xc3\xa9");
    EXPECT_EQ(context->State()->Exception(), L"(Appliance) caf\u00e9");
}

// A file sent again and withdrawn twice under one path before the guest confirms the
// first withdrawal (a guest that lags behind the sender): each confirmation takes off
// the bytes of its own copy, so that the restored count is what is on the target.
TEST_F(ContextTest, EachWithdrawalOfOnePathIsTakenOffOnce) {
    const long mib = 1048576;
    auto context = NewContext();
    context->StatIncrementTotal(0, 2, 3 * mib + 10 + 5);  // f and a 5-byte file
    // The first copy: three blocks out, then withdrawn; the file announced again.
    context->StatIncrementTotal(0, -1, -10);
    context->FileWithdrawn(L"/s/f", L"/t/f", 3 * mib);
    context->StatIncrementTotal(0, 1, 3 * mib + 10);
    // The second copy: the same, then abandoned.
    context->StatIncrementTotal(0, -1, -10);
    context->FileWithdrawn(L"/s/f", L"/t/f", 3 * mib);
    // The guest: each copy written and dropped in turn, then the other file.
    for (int copy = 0; copy < 2; ++copy) {
        context->StatIncrementRestored(0, 0, 3 * mib);
        context->FileWithdrawConfirmed(L"/t/f");
        EXPECT_EQ(context->State()->BytesRestored(), 0) << copy;
    }
    context->StatIncrementRestored(0, 1, 5);
    const auto state = context->State();
    EXPECT_EQ(state->BytesRestored(), 5);
    EXPECT_EQ(state->BytesToRestore(), 5);
    EXPECT_EQ(state->FilesToRestore(), 1);
    // A confirmation nobody asked for changes nothing.
    context->FileWithdrawConfirmed(L"/t/f");
    EXPECT_EQ(context->State()->BytesRestored(), 5);
}

// A withdrawn copy with blocks the guest asked for again: it never counted them, so the
// confirmation takes off the restored count only what it did count; the requests, made
// for the copy now gone, are never served, before or after the withdrawal.
TEST_F(ContextTest, AWithdrawnCopyTakesOffOnlyWhatTheGuestCounted) {
    const long mib = 1048576;
    auto context = NewContext();
    auto request = [&](unsigned long offset) {
        return context->RetryBlockRequest(std::make_shared<CLinuxFlrDataBlockDescriptor>(L"/s/f", L"/t/f", offset,
                                                                                          static_cast<int>(mib), 1));
    };
    context->StatIncrementTotal(0, 1, 3 * mib);
    for (long b = 0; b < 3; ++b)
        context->BlockForwarded(L"/s/f", static_cast<unsigned long>(b * mib), static_cast<int>(mib),
                                CLinuxFlrContext::EBlockSend::First);
    // The guest: the first block damaged, asked for before the withdrawal; the second
    // damaged too, its request read after it; the third written.
    EXPECT_EQ(request(0), "");
    context->FileWithdrawn(L"/s/f", L"/t/f", 3 * mib);
    EXPECT_EQ(request(static_cast<unsigned long>(mib)), "");
    context->StatIncrementRestored(0, 0, mib);
    EXPECT_EQ(context->RetryBlockPop(), nullptr);
    context->StatIncrementTotal(0, -1, 0);
    context->FileWithdrawConfirmed(L"/t/f");
    auto state = context->State();
    EXPECT_EQ(state->BytesRestored(), 0);
    EXPECT_EQ(state->BytesToRestore(), 0);
    // Confirmed: requests for the file are served again (a copy sent after it).
    context->BlockForwarded(L"/s/f", 0, static_cast<int>(mib), CLinuxFlrContext::EBlockSend::First);
    EXPECT_EQ(request(0), "");
    EXPECT_NE(context->RetryBlockPop(), nullptr);
}

TEST_F(ContextTest, RetryListIsFirstInFirstOut) {
    auto context = NewContext();
    EXPECT_EQ(context->RetryBlockPop(), nullptr);
    auto a = std::make_shared<CLinuxFlrDataBlockDescriptor>(L"/s/a", L"/t/a", 0, 10, 1);
    auto b = std::make_shared<CLinuxFlrDataBlockDescriptor>(L"/s/b", L"/t/b", 1048576, 20, 2);
    context->RetryBlockPush(a);
    context->RetryBlockPush(b);
    EXPECT_EQ(context->RetryBlockPop(), a);
    EXPECT_EQ(context->RetryBlockPop(), b);
    EXPECT_EQ(context->RetryBlockPop(), nullptr);
}

// A path is inside when it is a registered root or lies below one, by whole components;
// roots are kept in their resolved form, a symbolic link or a missing path is no root.
TEST_F(ContextTest, SourceRootsBoundWhatIsInside) {
    appliancetest::TempDir temp;
    char* base = ::realpath(temp.Path().c_str(), nullptr);
    ASSERT_NE(base, nullptr);
    const std::string dir = base;
    std::free(base);
    std::filesystem::create_directories(dir + "/src/sub");
    std::filesystem::create_directories(dir + "/outside");
    appliancetest::WriteFile(dir + "/single", 1);
    std::filesystem::create_symlink("src", dir + "/via");
    std::filesystem::create_symlink("outside", dir + "/link");

    struct Case {
        const char* name;
        std::vector<std::string> roots;
        std::vector<std::string> inside, outside;
    } cases[] = {
        {"no root", {}, {}, {"/", dir + "/src/f"}},
        {"folder",
         {dir + "/src"},
         {dir + "/src", dir + "/src/f", dir + "/src/sub/g"},
         {dir, dir + "/srcx", dir + "/srcx/f", dir + "/sr", dir + "/outside/f", "/etc/passwd"}},
        {"stored resolved", {dir + "/via/sub/."}, {dir + "/src/sub/g"}, {dir + "/via/sub/g", dir + "/src/f"}},
        {"single file", {dir + "/single"}, {dir + "/single"}, {dir + "/single2", dir + "/src/f"}},
        {"link root is ignored", {dir + "/link"}, {}, {dir + "/outside/f", dir + "/link/f", dir + "/outside"}},
        {"missing root is ignored", {dir + "/gone"}, {}, {dir + "/gone", dir + "/gone/f"}},
        {"file system root", {"/"}, {"/", "/etc/passwd"}, {}},
        {"two roots", {dir + "/src/sub", dir + "/single"}, {dir + "/src/sub/g", dir + "/single"}, {dir + "/src/f"}},
    };
    for (const auto& c : cases) {
        auto context = NewContext();
        for (const auto& root : c.roots) context->AddSourceRoot(util::str_utf82w(root));
        for (const auto& path : c.inside) EXPECT_TRUE(context->IsInsideSourceRoots(path)) << c.name << ": " << path;
        for (const auto& path : c.outside) EXPECT_FALSE(context->IsInsideSourceRoots(path)) << c.name << ": " << path;
    }
}

// Idle from the bookkeeping of requests and commands, one letter per call: Q a request
// queued, F a request finished, P a command pushed, W a command written, E the worker's
// thread ended, X the writer ended, A a copy of a file withdrawn, C the guest's word that
// it is gone, G the guest ended.
struct IdleCase {
    const char* name;
    const char* calls;
    bool idle;
};

class ContextIdle : public ContextTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(ContextIdle, FollowsRequestsAndCommands) {
    const auto& c = GetParam();
    auto context = NewContext();
    for (const char* call = c.calls; *call; ++call) {
        switch (*call) {
            case 'Q': context->StatRequestQueued(); break;
            case 'F': context->StatRequestFinished(); break;
            case 'P': context->StatCommandPushed(); break;
            case 'W': context->StatCommandWritten(); break;
            case 'E': context->StatWorkerEnded(); break;
            case 'X': context->StatWriterEnded(); break;
            case 'A': context->FileWithdrawn(L"/s/f", L"/t/f", 1); break;
            case 'C': context->FileWithdrawConfirmed(L"/t/f"); break;
            case 'G': context->StatGuestEnded(); break;
            default: FAIL() << "unknown call " << *call;
        }
    }
    EXPECT_EQ(context->State()->Idle(), c.idle);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ContextIdle,
    ::testing::Values(IdleCase{"NothingAsked", "", true},
                      IdleCase{"Queued", "Q", false},
                      IdleCase{"RunningWithEverythingWritten", "QPPWW", false},
                      IdleCase{"FinishedWithCommandsInFlight", "QPPF", false},
                      IdleCase{"FinishedWithOneCommandInFlight", "QPPFW", false},
                      IdleCase{"FinishedAndWritten", "QPPFWW", true},
                      IdleCase{"WrittenBeforeTheRequestFinished", "QPPWWF", true},
                      IdleCase{"SecondRequestStillQueued", "QQPFW", false},
                      IdleCase{"BothRequestsDone", "QQPFWPFW", true},
                      IdleCase{"NewRequestAfterIdle", "QPFWQ", false},
                      // The worker failed: what it queued will not run, what it pushed still goes out.
                      IdleCase{"WorkerEndedWithACommandInFlight", "QPQE", false},
                      IdleCase{"WorkerEndedAndWritten", "QPQEW", true},
                      // The pipeline stopped: nothing unwritten will be written any more.
                      IdleCase{"WriterEndedWithCommandsInFlight", "QPPWX", true},
                      IdleCase{"RequestQueuedAfterTheWriterEnded", "QPXQ", true},
                      // A withdrawn copy is still counted until the guest says it is gone.
                      IdleCase{"WrittenWithAWithdrawalUnconfirmed", "QPAPFWW", false},
                      IdleCase{"WrittenAndTheWithdrawalConfirmed", "QPAPFWWC", true},
                      IdleCase{"TheGuestEndedBeforeItsWord", "QPAPFWWG", true}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// Counters and item name change together under one lock: every snapshot taken while
// other threads count must be consistent.
TEST_F(ContextTest, SnapshotsStayConsistentWhileThreadsCount) {
    auto context = NewContext();
    const int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                context->StatIncrementTransmitted(1, 1, 1, L"x");
                context->StatIncrementRestored(1, 1, 1);
                context->StatIncrementTotal(1, 1, 1);
            }
        });
    std::thread pusher([&] {
        for (int i = 0; i < kRounds; ++i)
            context->RetryBlockPush(std::make_shared<CLinuxFlrDataBlockDescriptor>(L"s", L"t", i, 1, 1));
    });
    int popped = 0;
    for (int i = 0; i < 500; ++i) {
        auto s = context->State();
        EXPECT_EQ(s->DirectoriesTransmitted(), s->FilesTransmitted());
        EXPECT_EQ(s->FilesTransmitted(), s->BytesTransmitted());
        EXPECT_EQ(s->DirectoriesRestored(), s->BytesRestored());
        EXPECT_EQ(s->FilesToRestore(), s->BytesToRestore());
        if (context->RetryBlockPop()) ++popped;
    }
    for (auto& t : threads) t.join();
    pusher.join();
    while (context->RetryBlockPop()) ++popped;
    EXPECT_EQ(popped, kRounds);
    auto s = context->State();
    EXPECT_EQ(s->FilesTransmitted(), long{kThreads} * kRounds);
    EXPECT_EQ(s->ItemName(), L"x");
}

}  // namespace
