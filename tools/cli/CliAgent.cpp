#include "CliAgent.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <list>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "CliConnection.h"
#include "CliConsole.h"
#include "platform/BinaryStream.h"
#include "platform/Descriptor.h"
#include "platform/Signals.h"
#include "platform/UnixSocket.h"
#include "platform/Util.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr::cli {

namespace {

std::string Errno() { return util::str_from_errno(errno); }

int ServeStdio(const SGuestSettings& settings) {
    // The protocol owns stdout: nothing else may write protocol bytes.
    util::fsdetail::unique_fd in, out;
    if (!posix::set_stdio_aside(in, out)) {
        CConsole::Instance().Error("Agent: standard input or output is not open");
        return 1;
    }
    posix::enlarge_pipe(in.get());
    posix::enlarge_pipe(out.get());
    // The restore side reports the failures sent to it, root cause first: the agent's
    // stderr, which is the same terminal under ssh, does not repeat them.
    CConsole::Instance().ErrorsReportedByTool();
    io::fd_stream_t stream(in.release(), out.release(), true);
    try {
        return ServeGuestConnection(stream, settings) ? 0 : 1;
    } catch (const std::exception& e) {
        CConsole::Instance().Error(std::string("Agent: ") + e.what());
        return 1;
    }
}

struct SConnection {
    std::unique_ptr<io::fd_stream_t> stream;
    std::thread thread;
    std::atomic<bool> done{false};
};

// Only the agent's own user (or root) may hand it a restore.
bool PeerAllowed(int fd) {
    try {
        return posix::is_root_or_self(posix::peer_of(fd).uid);
    } catch (const std::exception&) {
        return false;
    }
}

// The connections served at one time, each on a thread of its own.
class CConnectionSet {
public:
    ~CConnectionSet() { EndAll(); }
    size_t Size() const { return _connections.size(); }
    // Joins those that have ended.
    void Reap() {
        for (auto it = _connections.begin(); it != _connections.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = _connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Serves `fd` on a new thread; false (fd closed) when the stream or the thread
    // cannot be made, which happens when the process is out of resources.
    bool Serve(int fd, const SGuestSettings& settings, std::chrono::milliseconds openingLimit) {
        auto connection = std::make_unique<SConnection>();
        try {
            connection->stream = std::make_unique<io::fd_stream_t>(fd, fd, true);
        } catch (const std::exception& e) {
            // The stream owned `fd` from the start and has closed it.
            logging::cli_log.err(std::string("Agent: cannot serve a connection: ") + e.what());
            return false;
        }
        SConnection* c = connection.get();
        try {
            connection->thread = std::thread([c, fd, settings, openingLimit] {
                try {
                    ServeGuestConnection(*c->stream, settings, fd, openingLimit);
                } catch (const std::exception& e) {
                    logging::cli_log.err(std::string("Agent: ") + e.what());
                }
                // The peer sees the end of the connection now, as from an agent that
                // exits, not when the listener next reaps it: a restore side still
                // sending fails at once instead of waiting for room nobody frees.
                c->stream->BreakOff();
                c->done = true;
            });
        } catch (const std::system_error& e) {
            logging::cli_log.err(std::string("Agent: cannot serve a connection: ") + e.what());
            return false;
        }
        _connections.push_back(std::move(connection));
        return true;
    }
    void EndAll() {
        for (auto& c : _connections) c->stream->BreakOff();
        for (auto& c : _connections) c->thread.join();
        _connections.clear();
    }

private:
    std::list<std::unique_ptr<SConnection>> _connections;
};

int ServeListen(const SAgentOptions& o, const SGuestSettings& settings) {
    const sigset_t signals = posix::block_signals({SIGINT, SIGTERM});
    const util::fsdetail::unique_fd signalFd = posix::signal_descriptor(signals);
    if (!signalFd) {
        logging::cli_log.err("Agent: signalfd: " + Errno());
        return 1;
    }
    std::unique_ptr<posix::unix_listener_t> listener;
    try {
        listener = std::make_unique<posix::unix_listener_t>(o.listen, 16);
    } catch (const std::invalid_argument& e) {
        throw CCliInputError(e.what());
    }
    logging::cli_log.info("Agent: listening on unix:" + o.listen);

    const auto openingLimit = std::chrono::milliseconds(long(o.idleSeconds * 1000));
    CConnectionSet connections;
    // While out of descriptors the listener is not watched for a while: 100 ms at
    // first, doubled up to 5 s as long as it lasts.
    std::chrono::milliseconds backOff{0};
    bool resting = false;
    for (;;) {
        std::vector<bool> ready;
        const int n = resting ? posix::wait_any_readable({signalFd.get()}, int(backOff.count()), ready)
                              : posix::wait_any_readable({signalFd.get(), listener->Fd()}, 1000, ready);
        connections.Reap();
        if (n < 0 && errno != EINTR) {
            logging::cli_log.err("Agent: poll: " + Errno());
            break;
        }
        if (n > 0 && ready[0]) {
            logging::cli_log.info("Agent: stopping");
            break;
        }
        if (resting) {
            resting = n != 0;
            continue;
        }
        if (n <= 0 || !ready[1]) continue;
        util::fsdetail::unique_fd accepted = listener->Accept();
        if (!accepted) {
            if (posix::out_of_resources(errno)) {
                if (backOff.count() == 0)
                    logging::cli_log.warn("Agent: cannot accept connections for now: " + Errno() +
                                          "; trying again later");
                backOff = backOff.count() == 0 ? std::chrono::milliseconds(100)
                                               : std::min(std::chrono::milliseconds(5000), backOff * 2);
                resting = true;
            }
            continue;
        }
        backOff = std::chrono::milliseconds(0);
        if (!PeerAllowed(accepted.get())) {
            logging::cli_log.warn("Agent: refused a connection from another user");
            continue;
        }
        if (connections.Size() >= size_t(o.maxConnections)) {
            logging::cli_log.warn("Agent: refused a connection: " + std::to_string(o.maxConnections) +
                                  " are served already (--max-connections)");
            continue;
        }
        if (!connections.Serve(accepted.release(), settings, openingLimit)) {
            backOff = std::chrono::milliseconds(1000);
            resting = true;
        }
    }
    connections.EndAll();
    listener.reset();
    return 0;
}

}  // namespace

int RunAgent(const SAgentOptions& o) {
    CConsole::Instance().InstallLogSink(o.logLevel, o.logFile);
    posix::ignore_sigpipe();
    SGuestSettings settings;
    settings.writer.fdatasyncPerFile = o.fsyncEachFile;
    return o.stdio ? ServeStdio(settings) : ServeListen(o, settings);
}

}  // namespace filerestore::linuxflr::cli
