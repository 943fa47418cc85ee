#pragma once
// The connected stream between the tool's appliance side and a guest side: in this
// process over a socket pair, a remote command over its standard input and output, or
// an agent listening on a Unix socket.
#include <memory>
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

// The guest side on a thread of this process.
std::unique_ptr<CConnection> OpenInProcessGuest();
// `command` run with /bin/sh -c; its stdin and stdout carry the protocol, its stderr is
// ours. The command ignores SIGINT, so that Ctrl-C reaches only this process, which then
// stops the restore cleanly. BreakOff() sends SIGTERM to the command and every process
// it started.
std::unique_ptr<CConnection> OpenRemoteCommand(const std::string& command);
// An agent listening on the Unix socket at `path`.
std::unique_ptr<CConnection> OpenUnixSocket(const std::string& path);

// Reads and checks the opening byte, then serves the connection with the guest side.
// Throws with a clear text when the first byte is missing or wrong.
void ServeGuestConnection(io::binary_stream_tt& stream, const SGuestSettings& settings = SGuestSettings());

}  // namespace filerestore::linuxflr::cli
