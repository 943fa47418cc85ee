#pragma once
// Threads, stop triggers, counting semaphores and scoped locks.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/ThreadAnnotations.h"

namespace synch {

// Something a trigger wakes when it is activated (a thread blocked in a wait that also
// gives up on the trigger). Wake() must not block for long and must not take the trigger.
class ITriggerWaiter {
public:
    virtual void Wake() = 0;

protected:
    ~ITriggerWaiter() = default;
};

// A one-way stop flag shared by several threads. Once active it stays active.
class CTrigger {
public:
    static std::shared_ptr<CTrigger> Create();

    // Sets the flag and wakes every waiter registered at that moment.
    void Activate();
    bool IsActive() const;
    // Waits up to `milliseconds` for the trigger to become active; returns IsActive().
    bool WaitActive(int milliseconds) const;

    // While registered, `waiter` is woken by Activate(). A waiter registers before it
    // tests IsActive() for the last time and blocks, so that no activation is missed.
    void AddWaiter(ITriggerWaiter* waiter) const;
    void RemoveWaiter(ITriggerWaiter* waiter) const;

private:
    mutable CMutex _mutex;
    mutable std::condition_variable _cv;
    mutable std::vector<ITriggerWaiter*> _waiters GUARDED_BY(_mutex);
    std::atomic<bool> _active{false};
};

// Something that can be locked and unlocked; used by Synchronize.
class CAPABILITY("mutex") CAbstractLock {
public:
    virtual ~CAbstractLock() = default;
    virtual void Lock() ACQUIRE() = 0;
    virtual void Unlock() RELEASE() = 0;
};

// Counting semaphore. Created with count 1 it also serves as a mutual-exclusion lock.
class IUnnamedSemaphore : public CAbstractLock {
public:
    static std::shared_ptr<IUnnamedSemaphore> Create(int initial);

    // Takes one unit, waiting as long as needed.
    virtual void Wait() = 0;
    // Gives one unit back.
    virtual void Post() = 0;
    // Takes one unit if one becomes available within `milliseconds` (monotonic clock).
    virtual bool TimedWait(int milliseconds) = 0;
    // Takes one unit, or gives up and returns false once `stop` is active.
    bool WaitOrStop(const CTrigger& stop);
    // Takes one unit if one becomes available within `milliseconds`; gives up at once,
    // returning false, when no unit is there and `stop` is active or becomes active.
    // This base version tests `stop` every few milliseconds; the semaphores made by
    // Create() are woken by the trigger itself.
    virtual bool TimedWaitOrStop(int milliseconds, const CTrigger& stop);

    // As a lock: the count is the lock's, which the analysis cannot follow.
    void Lock() ACQUIRE() NO_THREAD_SAFETY_ANALYSIS override { Wait(); }
    void Unlock() RELEASE() NO_THREAD_SAFETY_ANALYSIS override { Post(); }
};

// A budget of bytes that holders take and give back: a take waits while what is held and
// its own bytes would exceed the budget, except when nothing is held, so that a piece
// larger than the whole budget still passes, alone. Bounds a queue by the bytes it holds
// rather than by its items.
class CByteBudget {
public:
    explicit CByteBudget(std::size_t budget);
    ~CByteBudget();
    CByteBudget(const CByteBudget&) = delete;
    CByteBudget& operator=(const CByteBudget&) = delete;

    // Takes `bytes`, waiting as long as needed; with `stop`, gives up and returns false
    // once it is active. Taking 0 bytes never waits.
    bool Take(std::size_t bytes, const CTrigger* stop = nullptr);
    // Gives back what a Take took.
    void Give(std::size_t bytes);
    std::size_t Held() const;
    std::size_t Budget() const { return _budget; }

private:
    struct SWaker;
    const std::size_t _budget;
    mutable CMutex _mutex;
    std::condition_variable _cv;
    std::size_t _held GUARDED_BY(_mutex) = 0;
    std::unique_ptr<SWaker> _waker;
};

// Scoped lock: waits in the constructor, posts in the destructor.
class SCOPED_CAPABILITY Synchronize {
public:
    // A template so that the analysis sees the caller's own lock, not a converted copy.
    template <class L>
    explicit Synchronize(const std::shared_ptr<L>& lock) ACQUIRE(*lock) : _lock(lock) {
        _lock->Lock();
    }
    ~Synchronize() RELEASE();
    Synchronize(const Synchronize&) = delete;
    Synchronize& operator=(const Synchronize&) = delete;

private:
    std::shared_ptr<CAbstractLock> _lock;
};

// Base of every thread of the library. Main() is the body; Run() starts it on a system
// thread that keeps the object alive while it runs. No destructor stops a thread: owners
// stop it (through the trigger) and join first. An object released without a join waits
// for its system thread's exit (Main() has returned by then), except on that thread
// itself, which is let go as it ends.
class IThread {
public:
    explicit IThread(std::shared_ptr<CTrigger> trigger);
    virtual ~IThread();
    IThread(const IThread&) = delete;
    IThread& operator=(const IThread&) = delete;

    virtual void Main() = 0;

    // Starts `thread` running Main(). Starting a thread twice throws exc::CRuntimeExc.
    static void Run(std::shared_ptr<IThread> thread);
    // Waits for Main() to return and then for the system thread to end, its thread-local
    // destructors included; returns at once for a thread never started. Called from the
    // thread itself it cannot wait: it returns once Main() has returned, else throws
    // exc::CRuntimeExc. Several joiners may wait at once.
    void Join();
    // Waits at most `milliseconds` for Main() to return; returns true when the thread has
    // ended (or never started), the system thread then joined as by Join(). Once Main()
    // has returned, the thread's exit is waited for even past the limit. Called from the
    // thread itself it does not wait and returns whether Main() has returned.
    bool Join(int milliseconds);
    // True once the thread's trigger is active.
    bool Terminated() const;
    // The thread's trigger.
    std::shared_ptr<CTrigger> Terminator() const;
    // True while Main() runs.
    bool IsRunning() const;
    // Rethrows in the caller the exception that ended Main(), if any.
    void BackTrace() const;

    static void Sleep(int milliseconds);

private:
    struct State;
    std::shared_ptr<CTrigger> _trigger;
    std::shared_ptr<State> _state;
};

}  // namespace synch
