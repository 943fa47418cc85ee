#pragma once
// A set of like threads that starts with one and grows, one thread at a time, up to a
// width, while work waits for them: a short restore starts only the threads it needs,
// a long one gets the whole width as soon as its queue backs up.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Synch.h"

namespace synch {

class CGrowingThreads {
public:
    // Makes one thread, not started; an empty pointer when none can be made any more
    // (what it would work on is gone).
    using factory_t = std::function<std::shared_ptr<IThread>()>;

    // At most `width` threads (at least 1), made by `make`; none is started once `stop`
    // is active.
    CGrowingThreads(int width, std::shared_ptr<const CTrigger> stop, factory_t make)
        : _width(width > 0 ? width : 1), _stop(std::move(stop)), _make(std::move(make)) {}

    CGrowingThreads(const CGrowingThreads&) = delete;
    CGrowingThreads& operator=(const CGrowingThreads&) = delete;

    // Makes and starts the first thread; its failure passes to the caller.
    void Start() {
        CMutexLock lock(_mutex);
        if (!_threads.empty()) return;
        Add(_make());
    }

    // Starts one more thread while fewer than the width run and the trigger is not
    // active. A thread that cannot be made or started leaves the set as it is: the
    // threads already running do the work.
    void Grow() noexcept {
        if (_started.load(std::memory_order_relaxed) >= _width) return;
        CMutexLock lock(_mutex);
        if (_threads.empty() || static_cast<int>(_threads.size()) >= _width || (_stop && _stop->IsActive())) return;
        try {
            Add(_make());
        } catch (const std::exception&) {
            // Fewer threads, the same work.
        }
    }

    // The threads started so far, in start order. A joiner that takes them after the
    // trigger became active gets every thread that will ever run: none starts later.
    std::vector<std::shared_ptr<IThread>> Threads() const {
        CMutexLock lock(_mutex);
        return _threads;
    }

    // Grows `threads` whenever an item pushed into `queue` finds another one waiting,
    // that is every thread of the set busy. The queue holds the set weakly, so that the
    // set may hold the queue.
    template <typename Queue>
    static void GrowOnBacklog(Queue& queue, const std::shared_ptr<CGrowingThreads>& threads) {
        queue.SetBacklogHook([weak = std::weak_ptr(threads)](long queued) {
            if (queued < 2) return;
            if (auto set = weak.lock()) set->Grow();
        });
    }

    int Started() const { return _started.load(); }
    int Width() const { return _width; }

private:
    void Add(std::shared_ptr<IThread> thread) REQUIRES(_mutex) {
        if (!thread) return;
        IThread::Run(thread);
        _threads.push_back(std::move(thread));
        _started.store(static_cast<int>(_threads.size()));
    }

    const int _width;
    const std::shared_ptr<const CTrigger> _stop;
    const factory_t _make;
    mutable CMutex _mutex;
    std::vector<std::shared_ptr<IThread>> _threads GUARDED_BY(_mutex);
    std::atomic<int> _started{0};
};

}  // namespace synch
