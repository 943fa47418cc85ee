// The guest's first two stages on their own: numbering and rebuilding of commands,
// unpacking and checking of blocks, and that their waits give up once the connection
// stops.
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "GuestSession.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/guest/LinuxFlrTaskBlockDeserialize.h"
#include "linuxflr/guest/LinuxFlrTaskUnpackAndCheckBlock.h"
#include "platform/RuntimeExc.h"

using namespace guest_test;
using filerestore::linuxflr::CLinuxFlrChainCommand;
using filerestore::linuxflr::CLinuxFlrEventProducer;
using filerestore::linuxflr::CLinuxFlrTaskBlockDeserialize;
using filerestore::linuxflr::CLinuxFlrTaskUnpackAndCheckBlock;

namespace {

using CommandQueue = synch::CSyncLimitedList<CLinuxFlrChainCommand>;
using OrderedQueue = synch::CSyncSerializedList<CLinuxFlrChainCommand>;

struct Stage {
    Stage()
        : pair(io::memory_stream_t::Pair()), appliance(*pair.first), guest(*pair.second), writer(appliance),
          trigger(synch::CTrigger::Create()), producer(std::make_shared<CLinuxFlrEventProducer>(guest)),
          commands(std::make_shared<CommandQueue>(8)), ordered(std::make_shared<OrderedQueue>()) {}
    ~Stage() {
        trigger->Activate();
        pair.first->Close();
        pair.second->Close();
        for (auto& t : threads) t->Join();
    }
    std::shared_ptr<CLinuxFlrTaskBlockDeserialize> StartDeserialize() {
        auto task = std::make_shared<CLinuxFlrTaskBlockDeserialize>(trigger, producer, guest, commands, sync);
        threads.push_back(task);
        synch::IThread::Run(task);
        return task;
    }
    std::shared_ptr<CLinuxFlrTaskUnpackAndCheckBlock> StartUnpack() {
        auto task = std::make_shared<CLinuxFlrTaskUnpackAndCheckBlock>(trigger, producer, commands, ordered);
        threads.push_back(task);
        synch::IThread::Run(task);
        return task;
    }
    std::shared_ptr<CLinuxFlrChainCommand> PopCommand() {
        std::shared_ptr<CLinuxFlrChainCommand> c;
        for (int i = 0; i < 100 && !c; ++i) commands->Pop(c, 200);
        return c;
    }
    std::shared_ptr<CLinuxFlrChainCommand> PopOrdered() {
        std::shared_ptr<CLinuxFlrChainCommand> c;
        for (int i = 0; i < 100 && !c; ++i) ordered->Pop(c, 200);
        return c;
    }
    // Waits (bounded) until `condition` holds.
    static bool Eventually(const std::function<bool()>& condition) {
        for (int i = 0; i < 2000; ++i) {
            if (condition()) return true;
            synch::IThread::Sleep(10);
        }
        return condition();
    }

    std::pair<std::unique_ptr<io::memory_stream_t>, std::unique_ptr<io::memory_stream_t>> pair;
    CLinuxFlrStream appliance, guest;
    GuestCommandWriter writer;
    std::shared_ptr<synch::CTrigger> trigger;
    std::shared_ptr<CLinuxFlrEventProducer> producer;
    std::shared_ptr<CommandQueue> commands;
    std::shared_ptr<OrderedQueue> ordered;
    std::function<void()> sync;  // the connection's sync before Exit
    std::vector<std::shared_ptr<synch::IThread>> threads;
};

}  // namespace

TEST(LinuxFlrTaskBlockDeserialize, RebuildsAndNumbersCommandsInArrivalOrder) {
    Stage s;
    auto meta = FileMeta(0600);
    s.writer.TaskSettingsFlags(3, L"TS");
    s.writer.Folder(L"/r");
    s.writer.File(L"/r/f", 4, meta);
    s.writer.Block(0, "ab", {false, false, false});
    s.writer.BlockRetry(2, L"/src", L"/dst", 2, "cd");
    s.writer.Symlink(L"/r/l", L"");
    s.writer.FolderAcl(L"/r", FolderMeta());
    s.writer.TaskSettings(false, L"T2");
    s.StartDeserialize();

    const int codes[] = {ECommand::TaskSettings, ECommand::RestoreFolder, ECommand::RestoreFile,
                         ECommand::DataBlock,    ECommand::DataBlockRetry, ECommand::RestoreSymlink,
                         ECommand::RestoreFolderAcl, ECommand::TaskSettings};
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>> got;
    for (unsigned long id = 0; id < 8; ++id) {
        auto c = s.PopCommand();
        ASSERT_TRUE(c) << id;
        EXPECT_EQ(c->Id(), id);
        EXPECT_EQ(c->Command(), codes[id]);
        got.push_back(c);
    }
    EXPECT_EQ(got[0]->Flags(), 3);
    EXPECT_EQ(got[0]->PointTimeStamp(), L"TS");
    EXPECT_EQ(got[2]->Size(), 4);
    EXPECT_EQ(got[2]->Meta()->FileInfo(), meta->FileInfo());
    EXPECT_EQ(got[3]->Block()->Size(), 2);
    EXPECT_EQ(got[4]->TryNumber(), 2);
    EXPECT_EQ(got[4]->SourcePath(), L"/src");
    EXPECT_EQ(got[4]->TargetPath(), L"/dst");
    EXPECT_EQ(got[4]->Block()->Offset(), 2);
    EXPECT_EQ(got[5]->LinkTo(), L"");
    EXPECT_TRUE(got[6]->Meta());
}

TEST(LinuxFlrTaskBlockDeserialize, FullCommandQueueStopsReadingAndGivesUpOnStop) {
    Stage s;
    for (int i = 0; i < 12; ++i) s.writer.Folder(L"/f" + std::to_wstring(i));
    auto task = s.StartDeserialize();
    ASSERT_TRUE(Stage::Eventually([&] { return s.commands->Count() == 8; }));
    synch::IThread::Sleep(50);
    EXPECT_EQ(s.commands->Count(), 8);
    EXPECT_FALSE(task->Join(0));
    s.trigger->Activate();
    EXPECT_TRUE(task->Join(20000));
}

TEST(LinuxFlrTaskBlockDeserialize, ExitIsAnsweredBeforeTheConnectionStops) {
    LogCapture log;
    Stage s;
    s.writer.Exit();
    s.writer.Folder(L"/never-read");
    auto task = s.StartDeserialize();
    EXPECT_EQ(ReadEvent(s.appliance).code, EEvent::Exit);
    EXPECT_TRUE(task->Join(20000));
    EXPECT_TRUE(s.trigger->IsActive());
    EXPECT_EQ(s.commands->Count(), 0);
    EXPECT_TRUE(log.Has("[LinuxFLR] Thread {CLinuxFlrTaskBlockDeserialize} was terminated"));
}

// Values no appliance sends are refused before a command is built from them.
TEST(LinuxFlrTaskBlockDeserialize, NegativeFileSizeAndTryNumberAreRefused) {
    struct Case {
        const char* name;
        std::function<void(GuestCommandWriter&)> write;
        const char* text;
    } cases[] = {
        {"file size", [](GuestCommandWriter& w) { w.File(L"/f", -1, FileMeta()); },
         "(Guest) Invalid file size on the wire: -1"},
        {"try number", [](GuestCommandWriter& w) { w.BlockRetry(INT_MIN, L"/f", L"/f", 0, "abc"); },
         "(Guest) Invalid try number on the wire: -2147483648"},
    };
    for (const auto& c : cases) {
        Stage s;
        c.write(s.writer);
        auto task = s.StartDeserialize();
        const GuestEvent failure = ReadEvent(s.appliance);
        EXPECT_EQ(failure.code, EEvent::Exception) << c.name;
        EXPECT_EQ(failure.text, c.text) << c.name;
        EXPECT_TRUE(task->Join(20000)) << c.name;
        EXPECT_EQ(s.commands->Count(), 0) << c.name;
        // The connection sends Exit once its other threads have ended, not the thread.
        EXPECT_FALSE(s.producer->ExitSent()) << c.name;
        EXPECT_TRUE(s.trigger->IsActive()) << c.name;
    }
}

TEST(LinuxFlrTaskBlockDeserialize, BrokenStreamStillStopsTheConnection) {
    Stage s;
    s.writer.Folder(L"/a");
    s.pair.first->Close();  // the guest can neither read on after /a nor send events
    auto task = s.StartDeserialize();
    EXPECT_TRUE(task->Join(20000));
    EXPECT_TRUE(s.trigger->IsActive());
}

TEST(LinuxFlrTaskUnpackAndCheckBlock, ChecksBlocksAndKeepsTheOrder) {
    Stage s;
    s.writer.Folder(L"/a");
    s.writer.Block(0, std::string(5000, 'z'), {true, true, false});
    s.writer.Block(5000, "plain", {false, false, false});
    s.writer.Block(5005, "bad", {true, false, true});
    s.writer.Folder(L"/b");
    s.StartDeserialize();
    for (int i = 0; i < 3; ++i) s.StartUnpack();
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>> got;
    for (unsigned long id = 0; id < 5; ++id) {
        got.push_back(s.PopOrdered());
        ASSERT_TRUE(got.back());
        EXPECT_EQ(got.back()->Id(), id);
    }
    EXPECT_EQ(got[0]->Path(), L"/a");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[1]->Block()->Data()), 5000), std::string(5000, 'z'));
    EXPECT_FALSE(got[1]->Block()->NeedToRetry());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[2]->Block()->Data()), 5), "plain");
    EXPECT_FALSE(got[2]->Block()->NeedToRetry());
    EXPECT_TRUE(got[3]->Block()->NeedToRetry());
    EXPECT_EQ(got[4]->Path(), L"/b");
}

// With nobody taking from the ordered queue, the unpack-and-check thread waits for a
// released place; the stop must end that wait.
TEST(LinuxFlrTaskUnpackAndCheckBlock, WaitForAReleasedPlaceGivesUpOnStop) {
    Stage s;
    // More than the stage holds: 16 released, the unpack thread's batch (up to 8) in its
    // hands, 8 queued and one in the reader's, which waits for a place, not for bytes.
    for (int i = 0; i < 40; ++i) s.writer.Folder(L"/f" + std::to_wstring(i));
    auto reader = s.StartDeserialize();
    auto unpack = s.StartUnpack();
    ASSERT_TRUE(Stage::Eventually([&] { return s.ordered->Released() == 16 && s.commands->Count() == 8; }));
    synch::IThread::Sleep(100);
    EXPECT_FALSE(unpack->Join(0));
    s.trigger->Activate();
    EXPECT_TRUE(unpack->Join(20000));
    EXPECT_TRUE(reader->Join(20000));
}

namespace {

// A sync that returns only once the test lets it (or after a generous bound), and
// records what it saw; Function() is what the deserialize task is given.
class HeldSync {
public:
    explicit HeldSync(std::shared_ptr<synch::CTrigger> watched = nullptr) : _watched(std::move(watched)) {}
    std::function<void()> Function() {
        return [this] {
            std::unique_lock<std::mutex> lock(_mutex);
            ++_calls;
            _sawWatchedActive = _watched && _watched->IsActive();
            _changed.wait_for(lock, std::chrono::seconds(20), [this] { return _released; });
            _returned = true;
        };
    }
    HeldSync(const HeldSync&) = delete;
    HeldSync& operator=(const HeldSync&) = delete;

    void Release() {
        std::lock_guard<std::mutex> lock(_mutex);
        _released = true;
        _changed.notify_all();
    }
    int Calls() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }
    bool Returned() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _returned;
    }
    bool SawWatchedActive() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _sawWatchedActive;
    }

private:
    std::shared_ptr<synch::CTrigger> _watched;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _released = false;
    bool _returned = false;
    bool _sawWatchedActive = false;
    int _calls = 0;
};

// The next event on the appliance end; one that has not come within 20 s breaks the
// stream off, so that the read throws instead of waiting for ever.
GuestEvent NextEvent(Stage& s) {
    std::mutex mutex;
    std::condition_variable changed;
    bool read = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(20), [&] { return read; })) s.pair.first->BreakOff();
    });
    struct Done {
        std::mutex& mutex;
        std::condition_variable& changed;
        bool& read;
        std::thread& watchdog;
        ~Done() {
            {
                std::lock_guard<std::mutex> lock(mutex);
                read = true;
            }
            changed.notify_all();
            watchdog.join();
        }
    } done{mutex, changed, read, watchdog};
    return ReadEvent(s.appliance);
}

bool IsKeepAlive(const GuestEvent& e) {
    return e.code == EEvent::Stat && e.folders == 0 && e.files == 0 && e.bytes == 0;
}

}  // namespace

// A slow sync after Exit: the appliance gets a keep-alive, Stat (0, 0, 0), every second
// until the sync returns, then the Exit event.
TEST(LinuxFlrTaskBlockDeserialize, SlowSyncSendsKeepAlivesUntilItReturns) {
    LogCapture log;
    HeldSync sync;
    Stage s;
    s.sync = sync.Function();
    s.writer.Exit();
    auto task = s.StartDeserialize();
    // A test that reads anything else returns at once: nothing more would come.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(IsKeepAlive(NextEvent(s))) << i;
    EXPECT_FALSE(sync.Returned());
    sync.Release();
    EXPECT_EQ(NextEvent(s).code, EEvent::Exit);
    EXPECT_TRUE(task->Join(20000));
    EXPECT_EQ(sync.Calls(), 1);
    EXPECT_TRUE(s.trigger->IsActive());
    EXPECT_TRUE(log.Has("[LinuxFLR] Thread {CLinuxFlrTaskBlockDeserialize} was terminated"));
    EXPECT_FALSE(log.Has("Abnormal thread"));
}

// While the completion thread still applies what came before Exit, keep-alives go out
// as well; the sync follows once it is done.
TEST(LinuxFlrTaskBlockDeserialize, KeepAlivesWhileThePipelineCatchesUpWithExit) {
    auto exitReached = synch::CTrigger::Create();
    HeldSync sync(exitReached);
    Stage s;
    s.writer.Exit();
    auto task =
        std::make_shared<CLinuxFlrTaskBlockDeserialize>(s.trigger, s.producer, s.guest, s.commands, sync.Function());
    task->SetExitReached(exitReached);
    s.threads.push_back(task);
    synch::IThread::Run(task);
    auto marker = s.PopCommand();
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->Command(), ECommand::Exit);
    // A test that reads anything else returns at once: nothing more would come.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(IsKeepAlive(NextEvent(s))) << i;
    EXPECT_EQ(sync.Calls(), 0);
    exitReached->Activate();
    sync.Release();
    EXPECT_EQ(NextEvent(s).code, EEvent::Exit);
    EXPECT_TRUE(task->Join(20000));
    EXPECT_EQ(sync.Calls(), 1);
    EXPECT_TRUE(sync.SawWatchedActive());
}

// The stream breaks while the sync is slow: the thread ends as on any failure, once the
// sync has returned, and stops the connection.
TEST(LinuxFlrTaskBlockDeserialize, BrokenStreamDuringASlowSyncEndsAsAFailure) {
    LogCapture log;
    HeldSync sync;
    Stage s;
    s.sync = sync.Function();
    s.writer.Exit();
    auto task = s.StartDeserialize();
    ASSERT_TRUE(IsKeepAlive(NextEvent(s)));
    s.pair.first->Close();
    EXPECT_FALSE(task->Join(200));  // still waiting for the sync
    sync.Release();
    EXPECT_TRUE(task->Join(20000));
    EXPECT_TRUE(sync.Returned());
    EXPECT_TRUE(s.trigger->IsActive());
    EXPECT_EQ(log.Count("Abnormal thread {CLinuxFlrTaskBlockDeserialize} termination: ", logging::level_t::err), 1);
    EXPECT_FALSE(log.Has("[LinuxFLR] Thread {CLinuxFlrTaskBlockDeserialize} was terminated"));
}

// A failing sync is reported, and Exit still follows.
TEST(LinuxFlrTaskBlockDeserialize, FailingSyncIsReportedBeforeExit) {
    LogCapture log;
    Stage s;
    s.sync = [] { throw exc::CRuntimeExc("Failed to make restored data durable: disk gone"); };
    s.writer.Exit();
    auto task = s.StartDeserialize();
    const GuestEvent failure = NextEvent(s);
    EXPECT_EQ(failure.code, EEvent::Exception);
    EXPECT_EQ(failure.text, "(Guest) Failed to make restored data durable: disk gone");
    EXPECT_EQ(NextEvent(s).code, EEvent::Exit);
    EXPECT_TRUE(task->Join(20000));
    EXPECT_EQ(log.Count("[LinuxFLR] Failed to make restored data durable: disk gone", logging::level_t::err), 1);
}
