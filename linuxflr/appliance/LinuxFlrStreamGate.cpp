/*
 * Counts the calls inside the host's stream under one mutex, which is free during the call itself,
 * so that Disconnect can close the entrance and wait for the count to reach zero. Reads, writes
 * and the break-off callback all take part in the count. A failed transfer also carries the host's
 * broken-off state over to the gate.
 */
#include "linuxflr/appliance/LinuxFlrStreamGate.h"

#include <chrono>

#include "platform/RuntimeExc.h"

namespace filerestore::linuxflr {

CLinuxFlrStreamGate::CLinuxFlrStreamGate(io::binary_stream_tt& host) : _host(host) {
    // A break-off of the operation's stream breaks the host's off, while it is ours.
    SetBreakOff([this] {
        synch::CMutexLock lock(_mutex);
        if (!_connected) return;
        // Counted like a transfer, so that Disconnect waits for this call too.
        ++_inFlight;
        lock.Unlock();
        _host.BreakOff();
        Leave();
    });
}

CLinuxFlrStreamGate::~CLinuxFlrStreamGate() { SetBreakOff({}); }

void CLinuxFlrStreamGate::Enter() {
    synch::CMutexLock lock(_mutex);
    if (!_connected) throw exc::CRuntimeExc(kClosedText);
    ++_inFlight;
}

void CLinuxFlrStreamGate::Leave() {
    synch::CMutexLock lock(_mutex);
    if (--_inFlight == 0) _idle.notify_all();
}

template <class Transfer>
long CLinuxFlrStreamGate::Pass(Transfer transfer) {
    Enter();
    // Destroyed after the catch block has run, so the call still counts as in flight while
    // MirrorBreakOff looks at the host's stream.
    struct SLeave {
        CLinuxFlrStreamGate& gate;
        ~SLeave() { gate.Leave(); }
    } leave{*this};
    try {
        return transfer();
    } catch (...) {
        MirrorBreakOff();
        throw;
    }
}

long CLinuxFlrStreamGate::write(const void* data, long count) {
    return Pass([&] { return _host.write(data, count); });
}

long CLinuxFlrStreamGate::read(void* data, long count) {
    return Pass([&] { return _host.read(data, count); });
}

void CLinuxFlrStreamGate::MirrorBreakOff() {
    // Whoever broke the host's stream off (its host, a disconnect), a failure seen
    // through the gate is then a consequence, as IsBrokenOff() tells.
    if (_host.IsBrokenOff() && !IsBrokenOff()) BreakOff();
}

bool CLinuxFlrStreamGate::WaitIdle(synch::CMutexLock& lock, int milliseconds) {
    return _idle.wait_for(lock.Native(), std::chrono::milliseconds(milliseconds < 0 ? 0 : milliseconds),
                          [this]() REQUIRES(_mutex) { return _inFlight == 0; });
}

bool CLinuxFlrStreamGate::Disconnect(int graceMs) {
    synch::CMutexLock lock(_mutex);
    // Cleared before the wait: from here on the count can only fall.
    _connected = false;
    if (WaitIdle(lock, graceMs)) return true;
    lock.Unlock();
    _host.BreakOff();
    lock.Lock();
    return WaitIdle(lock, graceMs);
}

bool CLinuxFlrStreamGate::Connected() const {
    synch::CMutexLock lock(_mutex);
    return _connected;
}

}  // namespace filerestore::linuxflr
