/*
 * Exercises a trigger, a counting semaphore, a scoped lock and a thread base class with real
 * threads and real time. Where a thread needs a body, a small derived class supplies Main, and
 * several of these loop until the trigger given to them is activated. Such a test calls Run,
 * activates the trigger, waits for the end and then reads what the thread left behind. Results
 * cross threads through atomics owned by the test, so these have to outlive the threads that write
 * them. Short sleeps only give another thread time to reach its wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/RuntimeExc.h"
#include "platform/Synch.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

// Generous bound on waits that must end, so that a hang fails instead of blocking CI.
constexpr int kBoundMs = 20000;

TEST(Trigger, ActivateWakesWaiterAndStaysActive) {
    auto trigger = synch::CTrigger::Create();
    EXPECT_FALSE(trigger->IsActive());
    // Nothing has activated the trigger yet, so this short wait has to run out and report false.
    EXPECT_FALSE(trigger->WaitActive(1));
    std::thread waker([&] {
        std::this_thread::sleep_for(20ms);
        trigger->Activate();
    });
    EXPECT_TRUE(trigger->WaitActive(kBoundMs));
    waker.join();
    // Activating twice is harmless, and the trigger is a lasting state, not a pulse: even a wait
    // with limit 0 succeeds afterwards.
    trigger->Activate();
    EXPECT_TRUE(trigger->IsActive());
    EXPECT_TRUE(trigger->WaitActive(0));
}

TEST(Semaphore, CountsUnitsAndTimesOut) {
    auto sem = synch::IUnnamedSemaphore::Create(2);
    // The two units go to this call and to the Wait below. The count is then 0, so the 50 ms wait
    // can only time out.
    EXPECT_TRUE(sem->TimedWait(0));
    sem->Wait();
    const auto start = steady::now();
    EXPECT_FALSE(sem->TimedWait(50));
    EXPECT_GE(steady::now() - start, 45ms);  // it waited instead of failing at once
    sem->Post();
    EXPECT_TRUE(sem->TimedWait(0));
    EXPECT_THROW(synch::IUnnamedSemaphore::Create(-1), exc::CRuntimeExc);
}

TEST(Semaphore, PostFromAnotherThreadWakesTimedWait) {
    auto sem = synch::IUnnamedSemaphore::Create(0);
    std::thread poster([&] {
        std::this_thread::sleep_for(20ms);
        sem->Post();
    });
    EXPECT_TRUE(sem->TimedWait(kBoundMs));
    poster.join();
}

TEST(Semaphore, WaitOrStopGivesUpOnceTriggerIsActive) {
    auto sem = synch::IUnnamedSemaphore::Create(0);
    auto stop = synch::CTrigger::Create();
    // Starts as true so that the false checked at the end must have come from WaitOrStop.
    std::atomic<bool> result{true};
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        result = sem->WaitOrStop(*stop);
        // Set after the result: whoever sees done as true also sees the final result.
        done = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(done.load());
    stop->Activate();
    // std::thread::join has no time limit, so the flag is polled up to a deadline before joining.
    const auto deadline = steady::now() + std::chrono::milliseconds(kBoundMs);
    while (!done && steady::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(done.load());
    waiter.join();
    EXPECT_FALSE(result.load());

    auto ready = synch::IUnnamedSemaphore::Create(1);
    // The temporary trigger lives until the end of the full expression, so the reference stays
    // valid during the call. A unit is available and the trigger is inactive, hence true.
    EXPECT_TRUE(ready->WaitOrStop(*synch::CTrigger::Create()));
}

// A long timed wait ends as soon as its trigger is activated, for every thread waiting
// on the semaphore, and a unit already there is taken even when stopping.
TEST(Semaphore, TimedWaitOrStopEndsAtActivationNotAtItsTimeOut) {
    auto sem = synch::IUnnamedSemaphore::Create(0);
    auto stop = synch::CTrigger::Create();
    std::atomic<int> ended{0};
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            // The limit is 200,000 ms, ten times the bound checked after the joins. Ending within
            // 20,000 ms of the activation therefore shows that the trigger ended the wait, not the
            // limit.
            if (sem->TimedWaitOrStop(10 * kBoundMs, *stop)) ++taken;
            ++ended;
        });
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ended.load(), 0);
    const auto activated = steady::now();
    stop->Activate();
    for (auto& waiter : waiters) waiter.join();
    EXPECT_LT(steady::now() - activated, std::chrono::milliseconds(kBoundMs));
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(taken.load(), 0);

    sem->Post();
    // The trigger is still active, yet the posted unit is taken. The next call finds the count at
    // 0 and returns false because of the trigger, without using up its long limit.
    EXPECT_TRUE(sem->TimedWaitOrStop(0, *stop));
    EXPECT_FALSE(sem->TimedWaitOrStop(10 * kBoundMs, *stop));

    // Without a stop the wait is an ordinary timed wait, woken by a post.
    auto other = synch::IUnnamedSemaphore::Create(0);
    auto idle = synch::CTrigger::Create();
    EXPECT_FALSE(other->TimedWaitOrStop(5, *idle));
    std::thread poster([&] {
        std::this_thread::sleep_for(10ms);
        other->Post();
    });
    EXPECT_TRUE(other->TimedWaitOrStop(kBoundMs, *idle));
    poster.join();
}

TEST(Synchronize, ExcludesOtherThreads) {
    // A count of 1 makes the semaphore a mutual exclusion lock.
    auto lock = synch::IUnnamedSemaphore::Create(1);
    long counter = 0;  // guarded by lock only: TSan reports a missing exclusion
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                // The guard holds the unit until the end of each iteration. With 4 threads of 1000
                // rounds, a lost update would leave the counter below 4000.
                synch::Synchronize guard(lock);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4000);
}

// Ends Main in the way chosen at construction, so that the tests can compare what Join, IsRunning
// and BackTrace report for each kind of end.
class CBodyThread final : public synch::IThread {
public:
    enum class EEnd { Normal, RuntimeExc, Int, WaitForStop };
    CBodyThread(std::shared_ptr<synch::CTrigger> trigger, EEnd end) : IThread(std::move(trigger)), _end(end) {}
    void Main() override {
        switch (_end) {
            case EEnd::Normal: return;
            case EEnd::RuntimeExc: throw exc::CRuntimeExc("body failed");
            // An int does not derive from std::exception, so only a handler for int or for
            // everything can catch it.
            case EEnd::Int: throw 42;
            case EEnd::WaitForStop:
                while (!Terminated()) Sleep(1);
                return;
        }
    }

private:
    EEnd _end;
};

TEST(Thread, JoinAndBackTraceOfNormalEnd) {
    auto thread = std::make_shared<CBodyThread>(synch::CTrigger::Create(), CBodyThread::EEnd::Normal);
    EXPECT_TRUE(thread->Join(0));  // never started
    synch::IThread::Run(thread);
    ASSERT_TRUE(thread->Join(kBoundMs));
    thread->Join();
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_NO_THROW(thread->BackTrace());
}

TEST(Thread, BackTraceRethrowsWhatEndedMain) {
    auto failing = std::make_shared<CBodyThread>(synch::CTrigger::Create(), CBodyThread::EEnd::RuntimeExc);
    synch::IThread::Run(failing);
    ASSERT_TRUE(failing->Join(kBoundMs));
    try {
        failing->BackTrace();
        // Reaching this line means that nothing was rethrown; without it a silent return would
        // pass.
        FAIL() << "BackTrace returned";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "body failed");
    }
    EXPECT_THROW(failing->BackTrace(), exc::CRuntimeExc);  // kept, not consumed

    auto odd = std::make_shared<CBodyThread>(synch::CTrigger::Create(), CBodyThread::EEnd::Int);
    synch::IThread::Run(odd);
    ASSERT_TRUE(odd->Join(kBoundMs));
    // The exception keeps its own type on the way out, even one outside the exception classes.
    EXPECT_THROW(odd->BackTrace(), int);
}

TEST(Thread, JoinWithLimitWaitsForTriggerAndRunTwiceThrows) {
    auto trigger = synch::CTrigger::Create();
    auto thread = std::make_shared<CBodyThread>(trigger, CBodyThread::EEnd::WaitForStop);
    synch::IThread::Run(thread);
    // One object stands for one run: a second Run is refused while the thread runs and, at the end
    // of this test, also after it has ended.
    EXPECT_THROW(synch::IThread::Run(thread), exc::CRuntimeExc);
    EXPECT_FALSE(thread->Join(20));
    EXPECT_TRUE(thread->IsRunning());
    EXPECT_EQ(thread->Terminator(), trigger);
    EXPECT_FALSE(thread->Terminated());
    trigger->Activate();
    // Terminated follows the trigger, not the thread: it is true right after activation, even if
    // Main has not returned yet.
    EXPECT_TRUE(thread->Terminated());
    ASSERT_TRUE(thread->Join(kBoundMs));
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_THROW(synch::IThread::Run(thread), exc::CRuntimeExc);
}

// The running thread may hold the object's last reference; it must then destroy the
// object itself without leaving a joinable std::thread behind.
class CCountedThread final : public synch::IThread {
public:
    CCountedThread(std::shared_ptr<synch::CTrigger> trigger, std::atomic<int>& destroyed)
        : IThread(std::move(trigger)), _destroyed(destroyed) {}
    ~CCountedThread() override { ++_destroyed; }
    void Main() override {
        while (!Terminated()) Sleep(1);
    }

private:
    std::atomic<int>& _destroyed;
};

TEST(Thread, RunnerMayHoldTheLastReference) {
    std::atomic<int> destroyed{0};
    auto trigger = synch::CTrigger::Create();
    {
        auto thread = std::make_shared<CCountedThread>(trigger, destroyed);
        synch::IThread::Run(thread);
    }
    // The local pointer is gone, so only the running thread can keep the object alive. Without a
    // reference of its own the count would already be 1.
    EXPECT_EQ(destroyed.load(), 0);
    trigger->Activate();
    // No pointer is left to join through, so the end is observed by polling the destructor's
    // count.
    const auto deadline = steady::now() + std::chrono::milliseconds(kBoundMs);
    while (destroyed.load() == 0 && steady::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(destroyed.load(), 1);
    // Let the detached runner finish its last step before the test ends.
    std::this_thread::sleep_for(20ms);
}

// Marks, from the destructor of a thread-local object, that the thread's exit has run
// that far. The pause makes a join that returns too early miss the mark.
struct SExitMark {
    std::atomic<int>* marks = nullptr;
    ~SExitMark() {
        // Without a target there is nothing to mark; the pointer is null until Main sets it.
        if (!marks) return;
        std::this_thread::sleep_for(50ms);
        ++*marks;
    }
};

class CThreadLocalThread final : public synch::IThread {
public:
    CThreadLocalThread(std::shared_ptr<synch::CTrigger> trigger, std::atomic<int>& marks)
        : IThread(std::move(trigger)), _marks(marks) {}
    void Main() override {
        // Constructed when Main first gets here and destroyed during the thread's exit, after Main
        // has returned. Each thread has its own instance.
        thread_local SExitMark mark;
        // The address of a reference member is that of the test's counter, not of a part of this
        // object. The mark thus stays usable after the thread object is destroyed.
        mark.marks = &_marks;
        while (!Terminated()) Sleep(1);
    }

private:
    std::atomic<int>& _marks;
};

TEST(Thread, JoinWaitsForThreadLocalDestructors) {
    std::atomic<int> marks{0};
    auto trigger = synch::CTrigger::Create();
    auto thread = std::make_shared<CThreadLocalThread>(trigger, marks);
    synch::IThread::Run(thread);
    trigger->Activate();
    thread->Join();
    // A Join that returned as soon as Main ended would read 0 here, since the mark is made 50 ms
    // into the exit.
    EXPECT_EQ(marks.load(), 1);
    thread->Join();  // again: returns at once
    EXPECT_TRUE(thread->Join(0));

    std::atomic<int> limited{0};
    auto other = std::make_shared<CThreadLocalThread>(trigger, limited);
    // The trigger is already active, so Main leaves its loop at the first check. The Join with a
    // limit has to wait for the exit as well.
    synch::IThread::Run(other);
    ASSERT_TRUE(other->Join(kBoundMs));
    EXPECT_EQ(limited.load(), 1);
}

TEST(Thread, SeveralJoinersAllSeeTheEnd) {
    std::atomic<int> marks{0};
    auto trigger = synch::CTrigger::Create();
    auto thread = std::make_shared<CThreadLocalThread>(trigger, marks);
    synch::IThread::Run(thread);
    std::atomic<int> seen{0};
    std::vector<std::thread> joiners;
    for (int i = 0; i < 4; ++i)
        joiners.emplace_back([&, i] {
            // Joiners 0 and 2 wait without a limit, 1 and 3 with one, so both forms run side by
            // side on the same thread.
            if (i % 2 == 0) {
                thread->Join();
            } else if (!thread->Join(kBoundMs)) {
                return;
            }
            // Counts only joiners that came back after the mark was made; one released too early
            // reads 0 and the total stays below 4.
            if (marks.load() == 1) ++seen;
        });
    std::this_thread::sleep_for(10ms);
    trigger->Activate();
    for (auto& j : joiners) j.join();
    EXPECT_EQ(seen.load(), 4);
}

// A thread that joins itself cannot wait for its own end.
class CSelfJoinThread final : public synch::IThread {
public:
    explicit CSelfJoinThread(std::shared_ptr<synch::CTrigger> trigger) : IThread(std::move(trigger)) {}
    void Main() override {
        // From the thread itself the limited Join reports false, while the unlimited one below
        // throws, as it has no result to report failure with.
        limitedEnded = Join(kBoundMs);
        try {
            Join();
        } catch (const exc::CRuntimeExc&) {
            refused = true;
        }
    }
    // Both flags start opposite to the expected outcome, so a Main that never ran cannot pass.
    std::atomic<bool> limitedEnded{true};
    std::atomic<bool> refused{false};
};

TEST(Thread, JoinFromTheThreadItselfDoesNotWait) {
    auto thread = std::make_shared<CSelfJoinThread>(synch::CTrigger::Create());
    synch::IThread::Run(thread);
    thread->Join();
    EXPECT_FALSE(thread->limitedEnded.load());
    EXPECT_TRUE(thread->refused.load());
    // Main caught the refusal itself, so it ended normally and there is nothing to rethrow.
    EXPECT_NO_THROW(thread->BackTrace());
}

TEST(Thread, OwnerMayDropAnEndedThreadUnjoined) {
    std::atomic<int> marks{0};
    auto trigger = synch::CTrigger::Create();
    auto thread = std::make_shared<CThreadLocalThread>(trigger, marks);
    synch::IThread::Run(thread);
    trigger->Activate();
    const auto deadline = steady::now() + std::chrono::milliseconds(kBoundMs);
    while (thread->IsRunning() && steady::now() < deadline) std::this_thread::sleep_for(1ms);
    // IsRunning may turn false before the thread's exit is complete, which is the state this test
    // needs.
    ASSERT_FALSE(thread->IsRunning());
    thread.reset();  // the system thread is likely still in its exit: it is let go
    while (marks.load() == 0 && steady::now() < deadline) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(marks.load(), 1);
    // Let the detached thread finish its last step before the test ends.
    std::this_thread::sleep_for(20ms);
}

}  // namespace
