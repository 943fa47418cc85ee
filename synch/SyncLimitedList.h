#pragma once
// First-in, first-out queue of shared pointers, bounded or unbounded.
#include <atomic>
#include <cstddef>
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

    // Bounds the queue by bytes as well: a push waits while the items queued weigh
    // `budget` bytes or more with its own (a single item always fits an empty queue).
    // `weight` tells what an item holds; it is asked once, at the push. Set before use.
    using weight_t = std::function<std::size_t(T&)>;
    void SetByteBudget(std::size_t budget, weight_t weight) {
        SetByteBudget(std::make_shared<CByteBudget>(budget), std::move(weight), true);
    }
    // The same with a budget that may be shared. Without `giveOnPop` the bytes an item
    // took stay taken when it leaves: whoever is done with it later gives them back
    // (a later stage's queue, say), so the budget bounds everything between the two.
    void SetByteBudget(std::shared_ptr<CByteBudget> budget, weight_t weight, bool giveOnPop) {
        _bytes = std::move(budget);
        _weight = std::move(weight);
        _giveOnPop = giveOnPop;
    }

    // Appends the item, waiting as long as needed for a free place (and bytes).
    void Push(std::shared_ptr<T> item) {
        if (_bounded) _freePlaces->Wait();
        const std::size_t bytes = WeightOf(item);
        if (_bytes) _bytes->Take(bytes);
        Append(std::move(item), bytes);
    }

    // Appends the item, waiting for a free place (and bytes) until `stop` becomes
    // active. Returns false, without queuing the item, when it gave up.
    bool Push(std::shared_ptr<T> item, const CTrigger& stop) {
        if (_bounded && !_freePlaces->WaitOrStop(stop)) return false;
        const std::size_t bytes = WeightOf(item);
        if (_bytes && !_bytes->Take(bytes, &stop)) {
            if (_bounded) _freePlaces->Post();
            return false;
        }
        Append(std::move(item), bytes);
        return true;
    }

    // Waits at most `timeoutMs` for an item; on success moves the oldest into `item`.
    // With a stop trigger, an empty queue gives up as soon as the trigger is active;
    // items already queued are still handed out (a stopping consumer drains them).
    bool Pop(std::shared_ptr<T>& item, int timeoutMs) {
        if (!(_stop ? _items->TimedWaitOrStop(timeoutMs, *_stop) : _items->TimedWait(timeoutMs))) return false;
        std::size_t bytes = 0;
        {
            Synchronize guard(_lock);
            item = std::move(_list.front().item);
            bytes = _list.front().bytes;
            _list.pop_front();
            _count.fetch_sub(1, std::memory_order_relaxed);
            if (_bounded) _freePlaces->Post();
        }
        if (_bytes && _giveOnPop) _bytes->Give(bytes);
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
    std::size_t WeightOf(const std::shared_ptr<T>& item) const { return _weight && item ? _weight(*item) : 0; }

    void Append(std::shared_ptr<T> item, std::size_t bytes) {
        long queued;
        {
            Synchronize guard(_lock);
            _list.push_back({std::move(item), bytes});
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
    std::shared_ptr<CByteBudget> _bytes;
    weight_t _weight;
    bool _giveOnPop = true;
    struct SEntry {
        std::shared_ptr<T> item;
        std::size_t bytes;
    };
    std::list<SEntry> _list GUARDED_BY(*_lock);
    std::atomic<long> _count{0};
};

}  // namespace synch
