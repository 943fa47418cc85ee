#pragma once
// The guest side's only writer of events; each event is written whole, with one write
// of the byte stream, under its lock.
//
// With a `statIntervalMs` above 0 (the flow receiver gives the guest settings' value, 50
// by default), Stat events
// are summed: EventStat sends at once when no Stat went out for that long, or once
// kStatItems calls have been summed; otherwise the sum
// waits for FlushStat(), for the next event of another kind (which it precedes) or for
// WaitDelivered(). Totals are never changed, only the number of events. Without it
// every EventStat is sent at once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "linuxflr/LinuxFlrStream.h"
#include "platform/BinaryStream.h"
#include "platform/Synch.h"
#include "platform/ThreadAnnotations.h"

namespace filerestore::linuxflr {

class CLinuxFlrEventProducer {
public:
    static constexpr int kStatItems = 256;

    explicit CLinuxFlrEventProducer(CLinuxFlrStream& stream, int statIntervalMs = 0);

    // The connection's last event: sent once; every later call, and every event of another
    // kind after it, is dropped without a write, so that the peer never reads anything
    // after Exit. A failed write leaves it unsent.
    void EventExit();
    // EventExit that lets no standard exception out.
    void EventExitSafe();
    bool ExitSent() const { return _exitSent.load(); }
    void EventStat(long folders, long files, long bytes);
    void EventBlockRetry(const std::wstring& sourcePath, const std::wstring& targetPath, unsigned long offset, int size,
                         int tryNumber);
    // Protocol extension (docs/protocol-extension.md). Paths the peer would refuse are
    // refused before the event code goes out.
    void EventExtensionAnswer(int version, long features);
    void EventItemRestored(const std::wstring& itemPath, const std::wstring& finalPath, int kind, int outcome);
    void EventItemAbandoned(const std::wstring& itemPath, const std::string& reason);
    void EventItemFailed(const std::wstring& itemPath, int kind, const std::string& reason);
    // `counted`: the file's bytes sent as restored in Stat events so far (0 to `size`).
    void EventFileFailed(const std::wstring& itemPath, long size, long counted, const std::string& reason);
    // `bytesDigested` goes out with answer 2 only. With a `statIntervalMs` above 0 the
    // answers and ItemUpToDate events wait in the buffer like summed Stats (at most that
    // long, and no more than fill it), so that a run of them takes few writes.
    void EventProbeAnswer(const std::wstring& itemPath, int answer, long bytesDigested);
    // `count` digests of 16 bytes each at `digests`, of the blocks from `firstBlock` on.
    void EventBlockDigests(const std::wstring& itemPath, long firstBlock, int count, const unsigned char* digests);
    void EventItemUpToDate(const std::wstring& itemPath, int kind);
    // Never lets a standard exception out. Counts as a failure of the connection.
    void EventExceptionSafe(const std::string& message);
    // The end of a guest thread that failed with `what`: the Exception event "(Guest) "
    // and `what`, the activation of `stop`, and a log line naming `thread` (an error for
    // a root cause: the connection's first failure while the stream was not broken off
    // and the thread not `stopping` already; a detail otherwise, as later failures are
    // mostly consequences of the first). The Exit event is not sent here: the other
    // threads may still finish what they were doing and report it, so the connection
    // sends Exit once all of them have ended (CLinuxFlrFlowReceiver::Join). Never throws.
    void ThreadFailed(const std::string& thread, const std::string& what, bool stopping, synch::CTrigger& stop);
    // True once any failure has been reported on this connection.
    bool FailureReported() const { return _failures.load() > 0; }
    // Sends the summed Stat and the events that wait, if any; for a thread that is about
    // to wait for work.
    void FlushStat();
    // Sends the summed Stat, then waits at most `milliseconds` until the peer has read
    // every event written so far, so that a connection ended right after its last event
    // loses none of them. Lets no standard exception out.
    void WaitDelivered(int milliseconds);

private:
    using clock_t_ = std::chrono::steady_clock;

    // Under the lock: the summed Stat goes into the buffer; then the buffer is written.
    void PutPendingStatLocked() REQUIRES(*_lock);
    void SendLocked() REQUIRES(*_lock);
    // One event: `write` puts it on the stream after the summed Stat, and it goes out in
    // one write; nothing once Exit went out, since nothing follows Exit on the wire.
    template <class Write>
    void SendEvent(Write&& write) {
        synch::Synchronize guard(_lock);
        if (_exitSent.load()) return;
        PutPendingStatLocked();
        write(_out);
        SendLocked();
    }
    // The same for an event that may wait in the buffer with the summed Stat.
    template <class Write>
    void SendEventDeferred(Write&& write) {
        synch::Synchronize guard(_lock);
        if (_exitSent.load()) return;
        PutPendingStatLocked();
        write(_out);
        ++_deferred;
        if (_deferred < kStatItems && clock_t_::now() - _sent < _statInterval) return;
        SendLocked();
    }

    CLinuxFlrStream& _stream;
    const std::chrono::milliseconds _statInterval;
    std::shared_ptr<synch::IUnnamedSemaphore> _lock;
    // Collect one event (or a Stat and the event it precedes) for one write.
    io::buffered_writer_t _buffer GUARDED_BY(*_lock);
    CLinuxFlrStream _out GUARDED_BY(*_lock);
    long _statFolders GUARDED_BY(*_lock) = 0;
    long _statFiles GUARDED_BY(*_lock) = 0;
    long _statBytes GUARDED_BY(*_lock) = 0;
    int _statCalls GUARDED_BY(*_lock) = 0;  // EventStat calls summed and not sent; 0: nothing pending
    int _deferred GUARDED_BY(*_lock) = 0;   // events in the buffer, not sent
    clock_t_::time_point _sent GUARDED_BY(*_lock){};  // when the buffer was last sent
    clock_t_::time_point _statSent GUARDED_BY(*_lock){};
    std::atomic<int> _failures{0};
    // Set under the lock once Exit went out; read without it by ExitSent.
    std::atomic<bool> _exitSent{false};
};

}  // namespace filerestore::linuxflr
