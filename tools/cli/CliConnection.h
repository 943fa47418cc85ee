#pragma once
// The connected stream between the tool's appliance side and a guest side: in this
// process over a socket pair, a remote command over its standard input and output, or
// an agent listening on a Unix socket.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "linuxflr/LinuxFlrGuestSettings.h"
#include "platform/BinaryStream.h"

namespace filerestore::linuxflr::cli {

class CConnection {
public:
    virtual ~CConnection() = default;
    virtual io::binary_stream_tt& Stream() = 0;
    // From any thread: every blocked and later read or write on Stream() throws, and a
    // remote command is asked to end.
    virtual void BreakOff() = 0;
    // A text when the guest is known to be gone (a remote command that ended), else "".
    virtual std::string PeerGone() { return {}; }
    // True for the guest side on a thread of this process: no connection can break.
    virtual bool InProcess() const { return false; }
    // Once nothing uses Stream() any more: closes it and waits, bounded (shorter after a
    // failure), for the guest to end; a remote command that does not end by then is
    // ended, with everything it started (SIGTERM, then SIGKILL), and reaped. Returns a
    // text when the guest ended badly, else "".
    virtual std::string Close(bool failed = false) = 0;
};

// The appliance side's view of a connection's stream: passes everything on, and tells
// whether anything has come back from the guest yet (its first answer).
class CAnswerWatch final : public io::binary_stream_tt {
public:
    explicit CAnswerWatch(io::binary_stream_tt& inner);
    long write(const void* data, long count) override { return _inner.write(data, count); }
    long read(void* data, long count) override;
    bool Answered() const { return _answered.load(); }

private:
    io::binary_stream_tt& _inner;
    std::atomic<bool> _answered{false};
};

// A stop signal (SIGINT, SIGTERM) that ended a wait before the restore began.
class CInterrupted : public std::runtime_error {
public:
    explicit CInterrupted(int signal);
    int Signal() const { return _signal; }

private:
    int _signal;
};

// How long opening a connection may take, and the signals that end the wait (blocked in
// the calling thread, taken with sigtimedwait); no limit when `limit` is 0.
struct SConnectLimits {
    std::chrono::milliseconds limit{0};
    const sigset_t* signals = nullptr;
};

// The guest side on a thread of this process.
std::unique_ptr<CConnection> OpenInProcessGuest();
// `command` run with /bin/sh -c; its stdin and stdout carry the protocol, its stderr is
// ours. The command ignores SIGINT, so that Ctrl-C reaches only this process, which then
// stops the restore cleanly. BreakOff() sends SIGTERM to the command and every process
// it started.
std::unique_ptr<CConnection> OpenRemoteCommand(const std::string& command);
// An agent listening on the Unix socket at `path`, served by root or by this process's
// own user (anyone else is refused: a socket in a shared folder may have been bound by
// another user). Connects without blocking: a listener that does not take the
// connection within the limit, or a stop signal, ends the attempt (CInterrupted).
std::unique_ptr<CConnection> OpenUnixSocket(const std::string& path, const SConnectLimits& limits = {});

// Reads and checks the opening byte, then serves the connection with the guest side;
// true when nothing failed on it. Throws with a clear text when the first byte is
// missing or wrong. With `openingFd` (the stream's read descriptor) and `openingLimit`,
// a connection that sends no opening byte within the limit is given up.
bool ServeGuestConnection(io::binary_stream_tt& stream, const SGuestSettings& settings = SGuestSettings(),
                          int openingFd = -1, std::chrono::milliseconds openingLimit = {});

// Waits up to `ms` for one of `signals` (blocked in the calling thread); returns it or 0.
int WaitForSignal(const sigset_t& signals, long ms);

}  // namespace filerestore::linuxflr::cli
