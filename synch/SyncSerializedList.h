#pragma once
// Takes numbered items from several producers in any order and hands them to one
// consumer strictly in number order, starting at 0. At most 16 released items wait
// for the consumer; items that arrive ahead of their turn wait in a pending map.
#include <algorithm>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "platform/Synch.h"

namespace synch {

template <typename T>
class CSyncSerializedList {
public:
    static constexpr int kReleasedPlaces = 16;

    CSyncSerializedList()
        : _items(IUnnamedSemaphore::Create(0)),
          _freePlaces(IUnnamedSemaphore::Create(kReleasedPlaces)),
          _pendingLock(IUnnamedSemaphore::Create(1)),
          _releasedLock(IUnnamedSemaphore::Create(1)) {}

    // With the stop trigger of the consumer: once it is active, a Pop that finds no
    // released item returns false at once instead of running out its time-out.
    explicit CSyncSerializedList(std::shared_ptr<const CTrigger> stop) : CSyncSerializedList() {
        _stop = std::move(stop);
    }

    CSyncSerializedList(const CSyncSerializedList&) = delete;
    CSyncSerializedList& operator=(const CSyncSerializedList&) = delete;

    // Bounds the released items by bytes as well: releasing one waits while the released
    // items weigh `budget` bytes or more with it (a single item always fits an empty
    // list). `weight` tells what an item holds; it is asked as the item is released. Set
    // before use.
    using weight_t = std::function<std::size_t(T&)>;
    void SetByteBudget(std::size_t budget, weight_t weight) {
        _bytes = std::make_unique<CByteBudget>(budget);
        _weight = std::move(weight);
    }
    // Gives `release(item)` bytes back to `budget` as each item is popped: the end of
    // a stretch whose first queue took them (see CSyncLimitedList::SetByteBudget).
    void SetPopRelease(std::shared_ptr<CByteBudget> budget, weight_t release) {
        _releaseBudget = std::move(budget);
        _release = std::move(release);
    }

    // Files the item under `id` and releases every item whose turn has come, waiting
    // as long as needed for free released places. Every id from 0 upward must be
    // pushed exactly once.
    void Push(unsigned long id, std::shared_ptr<T> item) { PushImpl(id, std::move(item), nullptr); }

    // As above, but a wait for a free released place gives up once `stop` is active;
    // returns false then (items not yet released stay pending until destruction).
    bool Push(unsigned long id, std::shared_ptr<T> item, const CTrigger& stop) {
        return PushImpl(id, std::move(item), &stop);
    }

    // Called by Pop on the consumer's thread once nothing has been released for
    // kIdleMs, before it waits on: lets the consumer send what it holds back while busy.
    // Set before the consumer starts. An exception from it passes out of Pop.
    static constexpr int kIdleMs = 1;
    void SetIdleHook(std::function<void()> hook) { _idleHook = std::move(hook); }

    // Waits at most `timeoutMs` for a released item; moves the oldest into `item`.
    // With a stop trigger, gives up as soon as it is active and nothing is released.
    bool Pop(std::shared_ptr<T>& item, int timeoutMs) {
        if (!WaitReleased(timeoutMs)) return false;
        std::size_t bytes = 0;
        {
            Synchronize guard(_releasedLock);
            item = std::move(_released.front().item);
            bytes = _released.front().bytes;
            _released.pop_front();
        }
        _freePlaces->Post();
        if (_bytes) _bytes->Give(bytes);
        if (_releaseBudget && item) _releaseBudget->Give(_release(*item));
        return true;
    }

    // Number of released items waiting for the consumer.
    long Released() const {
        Synchronize guard(_releasedLock);
        return static_cast<long>(_released.size());
    }

    // Id of the next item to release.
    unsigned long NextId() const {
        Synchronize guard(_pendingLock);
        return _nextId;
    }

private:
    bool WaitItem(int timeoutMs) {
        return _stop ? _items->TimedWaitOrStop(timeoutMs, *_stop) : _items->TimedWait(timeoutMs);
    }

    bool WaitReleased(int timeoutMs) {
        if (!_idleHook || timeoutMs <= 0) return WaitItem(timeoutMs);
        const int first = std::min(timeoutMs, kIdleMs);
        if (WaitItem(first)) return true;
        if (_stop && _stop->IsActive()) return false;
        _idleHook();
        return timeoutMs > first && WaitItem(timeoutMs - first);
    }

    bool PushImpl(unsigned long id, std::shared_ptr<T> item, const CTrigger* stop) {
        Synchronize pending(_pendingLock);
        _pending[id] = std::move(item);
        for (auto it = _pending.find(_nextId); it != _pending.end(); it = _pending.find(_nextId)) {
            if (stop) {
                if (!_freePlaces->WaitOrStop(*stop)) return false;
            } else {
                _freePlaces->Wait();
            }
            const std::size_t bytes = _weight && it->second ? _weight(*it->second) : 0;
            if (_bytes && !_bytes->Take(bytes, stop)) {
                _freePlaces->Post();
                return false;
            }
            {
                Synchronize released(_releasedLock);
                _released.push_back({std::move(it->second), bytes});
            }
            _items->Post();
            ++_nextId;
            _pending.erase(it);
        }
        return true;
    }

    unsigned long _nextId GUARDED_BY(*_pendingLock) = 0;
    std::shared_ptr<IUnnamedSemaphore> _items;
    std::shared_ptr<IUnnamedSemaphore> _freePlaces;
    std::shared_ptr<IUnnamedSemaphore> _pendingLock;
    std::shared_ptr<IUnnamedSemaphore> _releasedLock;
    std::shared_ptr<const CTrigger> _stop;
    std::function<void()> _idleHook;
    std::unique_ptr<CByteBudget> _bytes;
    weight_t _weight;
    std::shared_ptr<CByteBudget> _releaseBudget;
    weight_t _release;
    struct SEntry {
        std::shared_ptr<T> item;
        std::size_t bytes;
    };
    std::list<SEntry> _released GUARDED_BY(*_releasedLock);
    std::map<unsigned long, std::shared_ptr<T>> _pending GUARDED_BY(*_pendingLock);
};

}  // namespace synch
