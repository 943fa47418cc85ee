#pragma once
// The guest side's only writer of events; each event is written whole under its lock.
#include <atomic>
#include <memory>
#include <string>

#include "platform/Synch.h"

namespace filerestore::linuxflr {

class CLinuxFlrStream;

class CLinuxFlrEventProducer {
public:
    explicit CLinuxFlrEventProducer(CLinuxFlrStream& stream);

    void EventExit();
    void EventStat(long folders, long files, long bytes);
    void EventBlockRetry(const std::wstring& sourcePath, const std::wstring& targetPath, unsigned long offset, int size,
                         int tryNumber);
    // Never lets a standard exception out. Counts as a failure of the connection.
    void EventExceptionSafe(const std::string& message);
    // A failing thread's report: the Exception event, then Exit; lets no standard
    // exception out, so the caller always goes on to stop its connection. Returns true
    // for a root cause: the connection's first failure, while the stream has not been
    // broken off. Later ones are mostly consequences of it (threads whose peer or
    // stream went away because of it), which their callers log at info level.
    bool EventFailureSafe(const std::string& message);
    // True once any failure has been reported on this connection.
    bool FailureReported() const { return _failures.load() > 0; }
    // Waits at most `milliseconds` until the peer has read every event written so far,
    // so that a connection ended right after its last event loses none of them.
    void WaitDelivered(int milliseconds);

private:
    CLinuxFlrStream& _stream;
    std::shared_ptr<synch::IUnnamedSemaphore> _lock;
    std::atomic<int> _failures{0};
};

}  // namespace filerestore::linuxflr
