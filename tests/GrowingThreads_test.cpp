/*
 * Checks that a set of threads starts with one, adds at most one for each Grow up to its width,
 * and stays as it is once its trigger is active or its factory throws. SSet joins the shared
 * trigger, the factory and the counters, and its threads idle until that trigger ends them. The
 * last test drives Grow from a queue's backlog hook.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "platform/Synch.h"
#include "synch/GrowingThreads.h"
#include "synch/SyncLimitedList.h"

namespace {

// Counts its runs and ends on its trigger.
class CCountingThread final : public synch::IThread {
public:
    CCountingThread(std::shared_ptr<synch::CTrigger> trigger, std::atomic<int>& runs)
        : synch::IThread(std::move(trigger)), _runs(runs) {}
    void Main() override {
        ++_runs;
        // A wait that merely times out goes round again, so the thread ends on the trigger alone.
        while (!Terminator()->WaitActive(20000)) {
        }
    }

private:
    // Refers to the counter in SSet, which therefore has to outlive the thread; the join in its
    // destructor sees to that.
    std::atomic<int>& _runs;
};

struct SSet {
    std::shared_ptr<synch::CTrigger> trigger = synch::CTrigger::Create();
    std::atomic<int> runs{0};
    std::atomic<int> made{0};
    std::shared_ptr<synch::CGrowingThreads> threads;

    explicit SSet(int width, bool failFromSecond = false) {
        threads = std::make_shared<synch::CGrowingThreads>(width, trigger, [this, failFromSecond] {
            // made is still 0 for the first thread, so Start succeeds; each later call throws
            // before made is raised.
            if (failFromSecond && made > 0) throw std::runtime_error("no more threads");
            ++made;
            return std::make_shared<CCountingThread>(trigger, runs);
        });
    }
    // The trigger has to come first: the threads wait for it, and Join would otherwise never
    // return.
    ~SSet() {
        trigger->Activate();
        for (const auto& thread : threads->Threads()) thread->Join();
    }
};

TEST(GrowingThreads, StartsOneAndGrowsOneAtATimeUpToTheWidth) {
    SSet set(3);
    EXPECT_EQ(set.threads->Started(), 0);
    set.threads->Grow();  // nothing to grow before the start
    EXPECT_EQ(set.threads->Started(), 0);
    set.threads->Start();
    EXPECT_EQ(set.threads->Started(), 1);
    // The first two calls take the set from 1 to 3; the other three find it full and do nothing.
    for (int i = 0; i < 5; ++i) set.threads->Grow();
    EXPECT_EQ(set.threads->Started(), 3);
    EXPECT_EQ(set.threads->Threads().size(), 3u);
    EXPECT_EQ(set.made.load(), 3);
}

TEST(GrowingThreads, NothingStartsOnceTheTriggerIsActive) {
    SSet set(4);
    set.threads->Start();
    set.trigger->Activate();
    // The width of 4 leaves room, so only the trigger holds this back. made staying at 1 shows
    // that the factory isn't even asked.
    set.threads->Grow();
    EXPECT_EQ(set.threads->Started(), 1);
    EXPECT_EQ(set.made.load(), 1);
}

TEST(GrowingThreads, AThreadThatCannotBeMadeLeavesTheSetAsItIs) {
    SSet set(4, true);
    set.threads->Start();
    EXPECT_NO_THROW(set.threads->Grow());
    EXPECT_EQ(set.threads->Started(), 1);
}

// The queue tells its owner how much waits after each push: the hook of the pipelines
// starts a further consumer when a second item waits.
TEST(GrowingThreads, AQueueThatBacksUpGrowsItsConsumers) {
    SSet set(2);
    set.threads->Start();
    synch::CSyncLimitedList<int> queue(8);
    // Nothing takes items out, so the pushes report 1 and then 2. The checks follow without
    // waiting, so the hook must have run by the time Push returns.
    queue.SetBacklogHook([threads = set.threads](long queued) {
        if (queued >= 2) threads->Grow();
    });
    queue.Push(std::make_shared<int>(1));
    EXPECT_EQ(set.threads->Started(), 1);
    queue.Push(std::make_shared<int>(2));
    EXPECT_EQ(set.threads->Started(), 2);
}

}  // namespace
