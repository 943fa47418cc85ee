#pragma once
// A few writer threads ("lanes") for the completion thread's file work. Each file goes
// to one lane and its work runs there in the order it was posted, so that its blocks
// are written in order; files on different lanes are written at the same time.
//
// Every wait gives up once the stop trigger is active. A work that throws ends its
// lane's work: `onFailure` is called with the exception on that lane (it reports the
// failure and stops the connection), and every later Post or WaitForPostedWorks returns false.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/Mutex.h"
#include "platform/Synch.h"

namespace filerestore::linuxflr {

class CLinuxFlrFileLanes final : private synch::ITriggerWaiter {
public:
    using work_t = std::function<void()>;

    // `lanes` threads, each holding at most `maxWorks` posted works and `maxBytes` bytes
    // of block data (a single larger work is still taken when the lane is empty).
    // `onIdle`, when set, is called on a lane that found no work for a millisecond,
    // before it waits on.
    CLinuxFlrFileLanes(int lanes, std::size_t maxWorks, std::size_t maxBytes,
                       std::shared_ptr<const synch::CTrigger> stop,
                       std::function<void(const std::exception&)> onFailure, std::function<void()> onIdle = nullptr);
    // Stops and joins the lanes; works not started are dropped.
    ~CLinuxFlrFileLanes();
    CLinuxFlrFileLanes(const CLinuxFlrFileLanes&) = delete;
    CLinuxFlrFileLanes& operator=(const CLinuxFlrFileLanes&) = delete;

    int Count() const { return static_cast<int>(_lanes.size()); }
    // The lane for the next file: the last one chosen while it holds fewer than
    // `kSpillWorks` works (a lane that is running needs no wake-up), else the next one
    // that does, else the one holding the fewest.
    static constexpr std::size_t kSpillWorks = 8;
    int NextLane();
    // Queues `work` (carrying `bytes` of block data) on `lane`, waiting for room.
    // False, without queuing it, once stopped or failed.
    bool Post(int lane, work_t work, std::size_t bytes = 0);
    // Waits until every work posted so far has been carried out. False once stopped or
    // failed.
    bool WaitForPostedWorks();
    // True once a work has thrown.
    bool Failed() const;
    // Ends the lanes: the works running are finished, the others dropped. Idempotent.
    void Stop();

private:
    struct SLane {
        std::deque<std::pair<work_t, std::size_t>> works;
        std::size_t bytes = 0;
        bool busy = false;
        std::condition_variable wake;  // works arrived, or stop
        std::thread thread;
    };

    void Wake() override;
    void Run(SLane& lane);
    bool Stopping() const REQUIRES(_mutex);
    bool Idle() const REQUIRES(_mutex);

    const std::size_t _maxWorks;
    const std::size_t _maxBytes;
    std::shared_ptr<const synch::CTrigger> _stop;
    std::function<void(const std::exception&)> _onFailure;
    std::function<void()> _onIdle;
    mutable synch::CMutex _mutex;
    std::condition_variable _progress;  // a lane took or finished a work, or stop
    std::vector<std::unique_ptr<SLane>> _lanes;
    bool _stopped GUARDED_BY(_mutex) = false;  // by Stop() or the trigger
    bool _failed GUARDED_BY(_mutex) = false;
    int _next GUARDED_BY(_mutex) = 0;
};

}  // namespace filerestore::linuxflr
