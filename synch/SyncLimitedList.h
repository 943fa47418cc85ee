#pragma once
// First-in, first-out queue of shared pointers, bounded or unbounded.
#include <atomic>
#include <functional>
#include <list>
#include <memory>

#include "platform/Synch.h"

namespace synch {

template <typename T>
class CSyncLimitedList {
public:
    // Unbounded queue: Push never waits.
    CSyncLimitedList()
        : _bounded(false), _items(IUnnamedSemaphore::Create(0)), _lock(IUnnamedSemaphore::Create(1)) {}
    // Bounded queue holding at most `capacity` items.
    explicit CSyncLimitedList(int capacity)
        : _bounded(true),
          _freePlaces(IUnnamedSemaphore::Create(capacity)),
          _items(IUnnamedSemaphore::Create(0)),
          _lock(IUnnamedSemaphore::Create(1)) {}
    // As above, with the stop trigger of the consumers: once it is active, a Pop that
    // finds the queue empty returns false at once instead of running out its time-out.
    // A null trigger gives the queues above.
    explicit CSyncLimitedList(std::shared_ptr<const CTrigger> stop) : CSyncLimitedList() { _stop = std::move(stop); }
    CSyncLimitedList(int capacity, std::shared_ptr<const CTrigger> stop) : CSyncLimitedList(capacity) {
        _stop = std::move(stop);
    }

    CSyncLimitedList(const CSyncLimitedList&) = delete;
    CSyncLimitedList& operator=(const CSyncLimitedList&) = delete;

    // Appends the item, waiting as long as needed for a free place.
    void Push(std::shared_ptr<T> item) {
        if (_bounded) _freePlaces->Wait();
        Append(std::move(item));
    }

    // Appends the item, waiting for a free place until `stop` becomes active.
    // Returns false, without queuing the item, when it gave up.
    bool Push(std::shared_ptr<T> item, const CTrigger& stop) {
        if (_bounded && !_freePlaces->WaitOrStop(stop)) return false;
        Append(std::move(item));
        return true;
    }

    // Waits at most `timeoutMs` for an item; on success moves the oldest into `item`.
    // With a stop trigger, an empty queue gives up as soon as the trigger is active;
    // items already queued are still handed out (a stopping consumer drains them).
    bool Pop(std::shared_ptr<T>& item, int timeoutMs) {
        if (!(_stop ? _items->TimedWaitOrStop(timeoutMs, *_stop) : _items->TimedWait(timeoutMs))) return false;
        Synchronize guard(_lock);
        item = std::move(_list.front());
        _list.pop_front();
        _count.fetch_sub(1, std::memory_order_relaxed);
        if (_bounded) _freePlaces->Post();
        return true;
    }

    // Called on the producer's thread after each push, outside the lock, with the
    // number of items queued then: lets the owner add consumers while work backs up.
    // Set before the producers start; it must not push into this queue.
    void SetBacklogHook(std::function<void(long queued)> hook) { _backlogHook = std::move(hook); }

    // Number of queued items, read without the lock (a hint for callers that poll).
    long Count() const { return _count.load(std::memory_order_relaxed); }
    bool IsEmpty() const { return Count() == 0; }

private:
    void Append(std::shared_ptr<T> item) {
        long queued;
        {
            Synchronize guard(_lock);
            _list.push_back(std::move(item));
            queued = _count.fetch_add(1, std::memory_order_relaxed) + 1;
            _items->Post();
        }
        if (_backlogHook) _backlogHook(queued);
    }

    bool _bounded;
    std::shared_ptr<IUnnamedSemaphore> _freePlaces;
    std::shared_ptr<IUnnamedSemaphore> _items;
    std::shared_ptr<IUnnamedSemaphore> _lock;
    std::shared_ptr<const CTrigger> _stop;
    std::function<void(long)> _backlogHook;
    std::list<std::shared_ptr<T>> _list GUARDED_BY(*_lock);
    std::atomic<long> _count{0};
};

}  // namespace synch
