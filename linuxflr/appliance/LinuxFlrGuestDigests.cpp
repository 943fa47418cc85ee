/*
 * Collects digests in block order under one mutex and lets other threads wait for the one they
 * need. Add takes only a run that starts where the vector ends, so the vector's size alone tells
 * which indexes are ready. Wait ends on arrival, on Close or on the stop trigger, which reaches
 * the condition variable through a waker registered for that one call.
 */
#include "linuxflr/appliance/LinuxFlrGuestDigests.h"

#include "linuxflr/wire/LinuxFlrExtension.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

// Wakes the waits of one digest set when a stop trigger is activated.
class CLinuxFlrGuestDigests::CWaker : public synch::ITriggerWaiter {
public:
    CWaker(CLinuxFlrGuestDigests& owner, const synch::CTrigger& stop) : _owner(owner), _stop(stop) {
        _stop.AddWaiter(this);
    }
    ~CWaker() { _stop.RemoveWaiter(this); }
    CWaker(const CWaker&) = delete;
    CWaker& operator=(const CWaker&) = delete;
    // Passing through the mutex before notifying keeps the wake-up from falling between a waiter's
    // check of the trigger and its sleep, as the waiter holds the mutex between the two.
    void Wake() override {
        { synch::CMutexLock lock(_owner._mutex); }
        _owner._arrived.notify_all();
    }

private:
    CLinuxFlrGuestDigests& _owner;
    const synch::CTrigger& _stop;
};

CLinuxFlrGuestDigests::CLinuxFlrGuestDigests(long digested)
    : _digested(digested), _count(digested <= 0 ? 0 : (digested - 1) / DigestBlockBytes + 1) {}

std::string CLinuxFlrGuestDigests::Add(long first, std::span<const digest_t> digests) {
    const long count = static_cast<long>(digests.size());
    {
        synch::CMutexLock lock(_mutex);
        const long have = static_cast<long>(_digests.size());
        if (count < 1 || count > MaxDigestsPerEvent)
            return "Invalid block digest count on the wire: " + util::str_from_int64(count);
        if (first != have)
            return "Block digests out of order: block " + util::str_from_int64(first) + " where " +
                   util::str_from_int64(have) + " was due";
        // With 5 blocks in all and 3 held, a run of 2 fits and a run of 3 is refused whole.
        if (count > _count - have)
            return "Block digests past the digested bytes: " + util::str_from_int64(have + count) + " of " +
                   util::str_from_int64(_count) + " blocks";
        _digests.insert(_digests.end(), digests.begin(), digests.end());
    }
    _arrived.notify_all();
    return {};
}

bool CLinuxFlrGuestDigests::Complete() const {
    synch::CMutexLock lock(_mutex);
    return static_cast<long>(_digests.size()) == _count;
}

void CLinuxFlrGuestDigests::Close() {
    {
        synch::CMutexLock lock(_mutex);
        _closed = true;
    }
    _arrived.notify_all();
}

bool CLinuxFlrGuestDigests::Wait(long index, const synch::CTrigger& stop, digest_t& digest) {
    if (index < 0 || index >= _count) return false;
    // Declared before the lock, so it is destroyed after it: the waiter is removed with the mutex
    // free, which Wake needs.
    CWaker waker(*this, stop);
    synch::CMutexLock lock(_mutex);
    _arrived.wait(lock.Native(), [&]() REQUIRES(_mutex) {
        return index < static_cast<long>(_digests.size()) || _closed || stop.IsActive();
    });
    if (index >= static_cast<long>(_digests.size())) return false;
    digest = _digests[static_cast<std::size_t>(index)];
    return true;
}

}  // namespace filerestore::linuxflr
