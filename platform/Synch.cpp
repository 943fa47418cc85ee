#include "platform/Synch.h"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/RuntimeExc.h"

namespace synch {

namespace {

using clock_t_ = std::chrono::steady_clock;

// Slice in which the base TimedWaitOrStop re-tests its trigger.
constexpr int kStopSliceMs = 10;
// WaitOrStop waits in pieces this long; the trigger wakes it in any of them.
constexpr int kWaitOrStopSliceMs = 60000;
// A waiter looks for a count this long, giving up its processor in between, before it
// sleeps: a producer whose consumer is still awake needs no system call to hand over,
// and handing over to a sleeping thread costs both of them far more than this.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);
// That only holds while the other side has a processor of its own. With fewer processors
// than this the threads of a restore take turns on them, and a spinning waiter only
// keeps the one that would hand it its count from running.
constexpr int kSpinMinProcessors = 4;

// True when the process may run on kSpinMinProcessors or more processors; asked once,
// at the first wait (affinity set for the whole process, as by taskset, is seen).
bool SpinPays() {
    static const bool pays = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof(set), &set) != 0) return true;
        return CPU_COUNT(&set) >= kSpinMinProcessors;
    }();
    return pays;
}

// Counting semaphore on a mutex and a condition variable; timed waits use the
// monotonic clock, so changes of the wall clock do not shorten or stretch them.
class CUnnamedSemaphore final : public IUnnamedSemaphore {
public:
    explicit CUnnamedSemaphore(int initial) : _count(initial) {}

    void Wait() override {
        if (SpinTake()) return;
        CMutexLock lock(_mutex);
        _cv.wait(lock.Native(), [this] { return _count > 0; });
        --_count;
    }

    void Post() override {
        {
            CMutexLock lock(_mutex);
            ++_count;
        }
        _cv.notify_one();
    }

    bool TimedWait(int milliseconds) override {
        if (milliseconds > 0 && SpinTake()) return true;
        CMutexLock lock(_mutex);
        if (milliseconds < 0) milliseconds = 0;
        const auto deadline = clock_t_::now() + std::chrono::milliseconds(milliseconds);
        if (!_cv.wait_until(lock.Native(), deadline, [this] { return _count > 0; })) return false;
        --_count;
        return true;
    }

    bool TimedWaitOrStop(int milliseconds, const CTrigger& stop) override {
        if (milliseconds < 0) milliseconds = 0;
        const auto deadline = clock_t_::now() + std::chrono::milliseconds(milliseconds);
        {
            CMutexLock lock(_mutex);
            if (TakeLocked()) return true;
        }
        if (stop.IsActive() || milliseconds == 0) return false;
        if (SpinTake(&stop)) return true;
        if (stop.IsActive()) return false;
        SRegistration registration(stop, _waker);
        CMutexLock lock(_mutex);
        _cv.wait_until(lock.Native(), deadline, [this, &stop] { return _count > 0 || stop.IsActive(); });
        return TakeLocked();
    }

private:
    bool TakeLocked() REQUIRES(_mutex) {
        if (_count <= 0) return false;
        --_count;
        return true;
    }

    // Takes a count that appears within kSpinBeforeSleep, where spinning pays; gives up
    // early on `stop`.
    bool SpinTake(const CTrigger* stop = nullptr) {
        if (!SpinPays()) return false;
        const auto until = clock_t_::now() + kSpinBeforeSleep;
        do {
            if (_count.load(std::memory_order_relaxed) > 0) {
                CMutexLock lock(_mutex);
                if (TakeLocked()) return true;
            }
            if (stop && stop->IsActive()) return false;
            std::this_thread::yield();
        } while (clock_t_::now() < until);
        return false;
    }

    // Wakes every thread blocked on this semaphore; each one looks at its own trigger.
    struct SWaker final : ITriggerWaiter {
        explicit SWaker(CUnnamedSemaphore& owner) : owner(owner) {}
        void Wake() override {
            // Taking the mutex orders the wake-up after a waiter's test of its trigger.
            { CMutexLock lock(owner._mutex); }
            owner._cv.notify_all();
        }
        CUnnamedSemaphore& owner;
    };

    struct SRegistration {
        SRegistration(const CTrigger& trigger, ITriggerWaiter& waiter) : trigger(trigger), waiter(waiter) {
            trigger.AddWaiter(&waiter);
        }
        ~SRegistration() { trigger.RemoveWaiter(&waiter); }
        const CTrigger& trigger;
        ITriggerWaiter& waiter;
    };

    CMutex _mutex;
    std::condition_variable _cv;
    std::atomic<long> _count;  // changed under _mutex; read without it only to spin
    SWaker _waker{*this};
};

}  // namespace

// ---- CTrigger

std::shared_ptr<CTrigger> CTrigger::Create() { return std::make_shared<CTrigger>(); }

void CTrigger::Activate() {
    {
        CMutexLock lock(_mutex);
        _active.store(true);
        // Under the mutex, so that a waiter that removes itself is never woken after
        // it has gone.
        for (ITriggerWaiter* waiter : _waiters) waiter->Wake();
    }
    _cv.notify_all();
}

void CTrigger::AddWaiter(ITriggerWaiter* waiter) const {
    CMutexLock lock(_mutex);
    _waiters.push_back(waiter);
}

void CTrigger::RemoveWaiter(ITriggerWaiter* waiter) const {
    CMutexLock lock(_mutex);
    // The same waiter may be registered more than once (several threads on one
    // semaphore): one entry goes per removal.
    const auto it = std::find(_waiters.begin(), _waiters.end(), waiter);
    if (it != _waiters.end()) _waiters.erase(it);
}

bool CTrigger::IsActive() const { return _active.load(); }

bool CTrigger::WaitActive(int milliseconds) const {
    if (_active.load()) return true;
    if (milliseconds <= 0) return false;
    CMutexLock lock(_mutex);
    const auto deadline = clock_t_::now() + std::chrono::milliseconds(milliseconds);
    return _cv.wait_until(lock.Native(), deadline, [this] { return _active.load(); });
}

// ---- IUnnamedSemaphore

std::shared_ptr<IUnnamedSemaphore> IUnnamedSemaphore::Create(int initial) {
    if (initial < 0) throw exc::CRuntimeExc("Failed to create semaphore: negative initial count");
    return std::make_shared<CUnnamedSemaphore>(initial);
}

bool IUnnamedSemaphore::WaitOrStop(const CTrigger& stop) {
    // A unit already there is taken even when stopping, as TimedWaitOrStop does.
    for (;;) {
        if (TimedWaitOrStop(kWaitOrStopSliceMs, stop)) return true;
        if (stop.IsActive()) return false;
    }
}

bool IUnnamedSemaphore::TimedWaitOrStop(int milliseconds, const CTrigger& stop) {
    if (milliseconds < 0) milliseconds = 0;
    const auto deadline = clock_t_::now() + std::chrono::milliseconds(milliseconds);
    for (;;) {
        if (TimedWait(0)) return true;
        if (stop.IsActive()) return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_t_::now()).count();
        if (left <= 0) return false;
        if (TimedWait(static_cast<int>(std::min<long>(left, kStopSliceMs)))) return true;
    }
}

// ---- CByteBudget

struct CByteBudget::SWaker final : ITriggerWaiter {
    explicit SWaker(CByteBudget& owner) : owner(owner) {}
    void Wake() override {
        // Taking the mutex orders the wake-up after a waiter's test of its trigger.
        { CMutexLock lock(owner._mutex); }
        owner._cv.notify_all();
    }
    CByteBudget& owner;
};

CByteBudget::CByteBudget(std::size_t budget) : _budget(budget), _waker(std::make_unique<SWaker>(*this)) {}

CByteBudget::~CByteBudget() = default;

bool CByteBudget::Take(std::size_t bytes, const CTrigger* stop) {
    if (bytes == 0) return true;
    const auto fits = [this, bytes]() REQUIRES(_mutex) { return _held == 0 || _held + bytes <= _budget; };
    {
        CMutexLock lock(_mutex);
        if (fits()) {
            _held += bytes;
            return true;
        }
        if (!stop) {
            _cv.wait(lock.Native(), fits);
            _held += bytes;
            return true;
        }
    }
    // Registered before the last test of the trigger, so that no activation is missed.
    stop->AddWaiter(_waker.get());
    struct SUnregister {
        const CTrigger& trigger;
        ITriggerWaiter* waiter;
        ~SUnregister() { trigger.RemoveWaiter(waiter); }
    } unregister{*stop, _waker.get()};
    CMutexLock lock(_mutex);
    _cv.wait(lock.Native(), [&]() REQUIRES(_mutex) { return fits() || stop->IsActive(); });
    if (!fits()) return false;
    _held += bytes;
    return true;
}

void CByteBudget::Give(std::size_t bytes) {
    if (bytes == 0) return;
    {
        CMutexLock lock(_mutex);
        _held = bytes < _held ? _held - bytes : 0;
    }
    _cv.notify_all();
}

std::size_t CByteBudget::Held() const {
    CMutexLock lock(_mutex);
    return _held;
}

// ---- Synchronize

Synchronize::~Synchronize() { _lock->Unlock(); }

// ---- IThread

// Shared between the thread object and the system thread that runs it, so that the
// runner can report the end even when it held the object's last reference.
struct IThread::State {
    CMutex mutex;
    std::condition_variable cv;
    bool started GUARDED_BY(mutex) = false;
    bool running GUARDED_BY(mutex) = false;
    bool done GUARDED_BY(mutex) = false;     // Main() has returned and the runner has let the object go
    bool joining GUARDED_BY(mutex) = false;  // a joiner waits in std::thread::join without the mutex
    bool joined GUARDED_BY(mutex) = false;   // the system thread has ended, thread-local destructors included
    std::exception_ptr failure GUARDED_BY(mutex);
    // Joinable until a joiner takes it, or the object's destructor detaches it.
    std::thread system GUARDED_BY(mutex);
    std::thread::id id GUARDED_BY(mutex);

    bool JoinSystem(CMutexLock& lock, const clock_t_::time_point* deadline) REQUIRES(mutex);
};

// With `mutex` held through `lock` and Main() returned: joins the system thread, or
// waits for another joiner to; false when `deadline` (if any) passes first.
bool IThread::State::JoinSystem(CMutexLock& lock, const clock_t_::time_point* deadline) {
    while (!joined) {
        if (joining) {
            // Another joiner is at it: its join ends with the thread.
            const auto ended = [this]() REQUIRES(mutex) { return joined; };
            if (!deadline) {
                cv.wait(lock.Native(), ended);
            } else if (!cv.wait_until(lock.Native(), *deadline, ended)) {
                return false;
            }
            continue;
        }
        if (!system.joinable()) {
            // Detached by the destructor: cannot happen while an owner calls Join, but
            // never wait for a thread that cannot be joined.
            joined = true;
            break;
        }
        // Main() has returned; what is left is the thread's exit, thread-local
        // destructors included, which takes no longer than they do.
        std::thread ending = std::move(system);
        joining = true;
        // Given back and taken again under the caller's `lock`, which holds it again when
        // it ends.
        mutex.Unlock();
        ending.join();
        mutex.Lock();
        joining = false;
        joined = true;
        cv.notify_all();
    }
    return true;
}

IThread::IThread(std::shared_ptr<CTrigger> trigger)
    : _trigger(trigger ? std::move(trigger) : CTrigger::Create()), _state(std::make_shared<State>()) {}

IThread::~IThread() {
    // The runner holds the object while Main() runs, so Main() has returned by now and at
    // most the system thread's exit is left. On that very thread (the runner held the last
    // reference) it cannot wait for itself: it is let go and ends right after this. On any
    // other thread its end is waited for, so that no thread is ever left running unseen.
    std::thread ending;
    {
        CMutexLock lock(_state->mutex);
        if (!_state->system.joinable()) return;
        if (_state->system.get_id() == std::this_thread::get_id()) {
            _state->system.detach();
            return;
        }
        ending = std::move(_state->system);
        _state->joining = true;
    }
    ending.join();
    CMutexLock lock(_state->mutex);
    _state->joining = false;
    _state->joined = true;
    _state->cv.notify_all();
}

void IThread::Run(std::shared_ptr<IThread> thread) {
    if (!thread) throw exc::CRuntimeExc("Incorrect parameter <thread: {null}>");
    std::shared_ptr<State> state = thread->_state;
    // The mutex is held until the std::thread is stored, so the runner cannot report
    // its end (and no joiner can look for the std::thread) before that. The runner gets
    // a copy of `thread`: the parameter outlives the lock, so the object is never
    // destroyed (by a failed start, or a runner that ended at once) with the mutex held.
    CMutexLock lock(state->mutex);
    if (state->started) throw exc::CRuntimeExc("Failed to start thread: Thread is already started");
    state->started = true;
    state->running = true;
    try {
        state->system = std::thread([thread, state]() mutable {
            std::exception_ptr failure;
            try {
                thread->Main();
            } catch (...) {
                failure = std::current_exception();
            }
            // Let the object go before reporting the end, so that a joiner never
            // races with its destructor.
            thread.reset();
            {
                CMutexLock lock(state->mutex);
                state->failure = failure;
                state->running = false;
                state->done = true;
            }
            state->cv.notify_all();
        });
        state->id = state->system.get_id();
    } catch (...) {
        state->started = false;
        state->running = false;
        throw;
    }
}

void IThread::Join() {
    CMutexLock lock(_state->mutex);
    if (!_state->started) return;
    if (std::this_thread::get_id() == _state->id) {
        // The thread cannot wait for its own end.
        if (_state->done) return;
        throw exc::CRuntimeExc("Failed to join thread: A thread cannot join itself");
    }
    _state->cv.wait(lock.Native(), [this]() REQUIRES(_state->mutex) { return _state->done; });
    _state->JoinSystem(lock, nullptr);
}

bool IThread::Join(int milliseconds) {
    CMutexLock lock(_state->mutex);
    if (!_state->started) return true;
    if (std::this_thread::get_id() == _state->id) return _state->done;
    if (milliseconds < 0) milliseconds = 0;
    const auto deadline = clock_t_::now() + std::chrono::milliseconds(milliseconds);
    if (!_state->cv.wait_until(lock.Native(), deadline, [this]() REQUIRES(_state->mutex) { return _state->done; })) return false;
    return _state->JoinSystem(lock, &deadline);
}

bool IThread::Terminated() const { return _trigger->IsActive(); }

std::shared_ptr<CTrigger> IThread::Terminator() const { return _trigger; }

bool IThread::IsRunning() const {
    CMutexLock lock(_state->mutex);
    return _state->running;
}

void IThread::BackTrace() const {
    std::exception_ptr failure;
    {
        CMutexLock lock(_state->mutex);
        failure = _state->failure;
    }
    if (failure) std::rethrow_exception(failure);
}

void IThread::Sleep(int milliseconds) {
    if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

}  // namespace synch
