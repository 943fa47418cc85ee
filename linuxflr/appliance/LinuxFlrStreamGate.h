#pragma once
// The appliance's way to the host's stream. Every transfer of a restore operation passes
// through it, so that the stop sequence can disconnect the operation from the stream:
// once disconnected, no call reaches the host's stream again, and the host may release
// it after Stop has returned even when a thread of the operation has not ended yet.
#include <condition_variable>

#include "platform/BinaryStream.h"
#include "platform/Mutex.h"

namespace filerestore::linuxflr {

class CLinuxFlrStreamGate final : public io::binary_stream_tt {
public:
    // `host` must stay valid until Disconnect has returned true.
    explicit CLinuxFlrStreamGate(io::binary_stream_tt& host);
    ~CLinuxFlrStreamGate();
    CLinuxFlrStreamGate(const CLinuxFlrStreamGate&) = delete;
    CLinuxFlrStreamGate& operator=(const CLinuxFlrStreamGate&) = delete;

    // Passed on while connected; afterwards they throw exc::CRuntimeExc with kClosedText.
    // IsBrokenOff() also turns true when a call fails on a host stream broken off.
    long write(const void* data, long count) override;
    long read(void* data, long count) override;

    // From any thread: no call starts on the host's stream any more. A call still in it
    // is given `graceMs`; then the host's stream is broken off (its only way out) and it
    // gets `graceMs` more. True when no call is left in the host's stream.
    bool Disconnect(int graceMs);
    bool Connected() const;

    static constexpr const char* kClosedText = "Connection was closed by the restore operation's stop";

private:
    // Counts the call in while connected; throws once disconnected.
    void Enter();
    void Leave();
    // One transfer on the host's stream, counted in flight; a failure after a
    // break-off of the host's stream marks the gate broken off too.
    template <class Transfer>
    long Pass(Transfer transfer);
    // Marks the gate broken off once the host's stream is.
    void MirrorBreakOff();
    bool WaitIdle(synch::CMutexLock& lock, int milliseconds) REQUIRES(_mutex);

    io::binary_stream_tt& _host;
    mutable synch::CMutex _mutex;
    std::condition_variable _idle;
    bool _connected GUARDED_BY(_mutex) = true;
    int _inFlight GUARDED_BY(_mutex) = 0;
};

}  // namespace filerestore::linuxflr
