/*
 * Runs posted works on a fixed set of threads, each with its own queue: works of one lane run one
 * at a time in posting order, while lanes run in parallel. A caller picks a lane with NextLane,
 * hands work over with Post, which blocks while that lane is full, and waits for the end with
 * WaitForPostedWorks. One mutex guards the queues and flags; a lane sleeps on its own condition,
 * callers on the shared _progress. After a stop or a failure, queued works are not run and both
 * calls return false.
 */
#include "linuxflr/guest/LinuxFlrFileLanes.h"

#include <chrono>
#include <exception>

#include "platform/RuntimeExc.h"

namespace filerestore::linuxflr {

CLinuxFlrFileLanes::CLinuxFlrFileLanes(int lanes, std::size_t maxWorks, std::size_t maxBytes,
                                       std::shared_ptr<const synch::CTrigger> stop,
                                       std::function<void(const std::exception&)> onFailure,
                                       std::function<void()> onIdle)
    : _maxWorks(maxWorks > 0 ? maxWorks : 1),
      _maxBytes(maxBytes),
      _stop(std::move(stop)),
      _onFailure(std::move(onFailure)),
      _onIdle(std::move(onIdle)) {
    // The list of lanes is complete before the trigger may go through it.
    for (int i = 0; i < lanes; ++i) _lanes.push_back(std::make_unique<SLane>());
    if (_stop) _stop->AddWaiter(this);
    try {
        for (auto& lane : _lanes) lane->thread = std::thread([this, &lane = *lane] { Run(lane); });
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the threads already
        // started are joined and the waiter is removed here.
        Stop();
        if (_stop) _stop->RemoveWaiter(this);
        throw;
    }
}

CLinuxFlrFileLanes::~CLinuxFlrFileLanes() {
    Stop();
    if (_stop) _stop->RemoveWaiter(this);
}

// Sets the flag under the mutex, so a lane that has just tested its condition cannot miss the
// notification. Unlike Stop it joins nothing and does not block on a running work.
void CLinuxFlrFileLanes::Wake() {
    {
        synch::CMutexLock lock(_mutex);
        _stopped = true;
    }
    for (auto& lane : _lanes) lane->wake.notify_all();
    _progress.notify_all();
}

bool CLinuxFlrFileLanes::Stopping() const { return _stopped || _failed || (_stop && _stop->IsActive()); }

bool CLinuxFlrFileLanes::Idle() const {
    for (const auto& lane : _lanes)
        if (lane->busy || !lane->works.empty()) return false;
    return true;
}

// Stays with the current lane while it has fewer than kSpillWorks queued, then tries the others in
// a circle: with three lanes and _next at 2, the order is 2, 0, 1. When all are that full, the
// shortest queue wins and a tie goes to the earlier in that order. A running work is not counted.
int CLinuxFlrFileLanes::NextLane() {
    synch::CMutexLock lock(_mutex);
    int fewest = _next;
    for (int i = 0; i < Count(); ++i) {
        const int lane = (_next + i) % Count();
        const std::size_t held = _lanes[static_cast<std::size_t>(lane)]->works.size();
        if (held < kSpillWorks) return _next = lane;
        if (held < _lanes[static_cast<std::size_t>(fewest)]->works.size()) fewest = lane;
    }
    return _next = fewest;
}

bool CLinuxFlrFileLanes::Post(int lane, work_t work, std::size_t bytes) {
    if (lane < 0 || lane >= Count()) throw exc::CRuntimeExc("Failed to post file work: No lane " + std::to_string(lane));
    SLane& target = *_lanes[static_cast<std::size_t>(lane)];
    synch::CMutexLock lock(_mutex);
    _progress.wait(lock.Native(), [&]() REQUIRES(_mutex) {
        if (Stopping()) return true;
        // An empty queue takes a work of any size, or one above _maxBytes would wait forever. With
        // a limit of 100 and 60 queued, 40 more fit but 50 wait.
        if (target.works.empty()) return true;
        return target.works.size() < _maxWorks && target.bytes + bytes <= _maxBytes;
    });
    if (Stopping()) return false;
    target.works.emplace_back(std::move(work), bytes);
    target.bytes += bytes;
    lock.Unlock();
    target.wake.notify_one();
    return true;
}

bool CLinuxFlrFileLanes::WaitForPostedWorks() {
    synch::CMutexLock lock(_mutex);
    _progress.wait(lock.Native(), [&]() REQUIRES(_mutex) { return Stopping() || Idle(); });
    return !Stopping();
}

bool CLinuxFlrFileLanes::Failed() const {
    synch::CMutexLock lock(_mutex);
    return _failed;
}

// Can be repeated, as joined threads are skipped, but must not be called from a lane, which would
// join itself.
void CLinuxFlrFileLanes::Stop() {
    {
        synch::CMutexLock lock(_mutex);
        _stopped = true;
    }
    for (auto& lane : _lanes) lane->wake.notify_all();
    _progress.notify_all();
    for (auto& lane : _lanes)
        if (lane->thread.joinable()) lane->thread.join();
}

void CLinuxFlrFileLanes::Run(SLane& lane) {
    for (;;) {
        work_t work;
        {
            synch::CMutexLock lock(_mutex);
            auto ready = [&]() REQUIRES(_mutex) { return Stopping() || !lane.works.empty(); };
            // The callback runs without the mutex, at most once before each work: after it the
            // lane waits with no time limit, and the condition is tested again for works posted
            // meanwhile.
            if (_onIdle && !lane.wake.wait_for(lock.Native(), std::chrono::milliseconds(1), ready)) {
                lock.Unlock();
                try {
                    _onIdle();
                } catch (const std::exception&) {
                    // Only a hint that nothing more is coming for a while.
                }
                lock.Lock();
            }
            lane.wake.wait(lock.Native(), ready);
            if (Stopping()) {
                lane.bytes = 0;
                lane.works.clear();
                lane.busy = false;
                _progress.notify_all();
                return;
            }
            work = std::move(lane.works.front().first);
            lane.bytes -= lane.works.front().second;
            lane.works.pop_front();
            // Set under the same lock as the removal, so Idle never sees a taken work as neither
            // queued nor running.
            lane.busy = true;
        }
        _progress.notify_all();
        bool failed = false;
        try {
            work();
        } catch (const std::exception& e) {
            failed = true;
            {
                synch::CMutexLock lock(_mutex);
                _failed = true;
            }
            _progress.notify_all();
            if (_onFailure) _onFailure(e);
        }
        work = nullptr;  // its block goes back before the lane reports progress
        {
            synch::CMutexLock lock(_mutex);
            lane.busy = false;
        }
        _progress.notify_all();
        if (failed) return;
    }
}

}  // namespace filerestore::linuxflr
