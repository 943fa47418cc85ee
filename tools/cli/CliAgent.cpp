#include "CliAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <memory>
#include <system_error>
#include <thread>

#include "CliConnection.h"
#include "CliConsole.h"
#include "platform/BinaryStream.h"
#include "platform/Util.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr::cli {

namespace {

std::string Errno() { return util::str_from_errno(errno); }

int ServeStdio(const SGuestSettings& settings) {
    // The protocol owns stdout: keep private copies of fds 0 and 1, then point fd 1 at
    // stderr and fd 0 at /dev/null, so that nothing else can write protocol bytes.
    const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (in < 0 || out < 0) {
        CConsole::Instance().Error("Agent: standard input or output is not open");
        return 1;
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        if (::fcntl(STDERR_FILENO, F_GETFD) < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    EnlargePipe(in);
    EnlargePipe(out);
    // The restore side reports the failures sent to it, root cause first: the agent's
    // stderr, which is the same terminal under ssh, does not repeat them.
    CConsole::Instance().ErrorsReportedByTool();
    io::fd_stream_t stream(in, out, true);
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

// The socket path is removed again when the listener ends.
class CListener {
public:
    explicit CListener(const std::string& path) : _path(path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path) throw CCliInputError("socket path '" + path + "' is too long");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        _fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_fd < 0) throw std::runtime_error("socket: " + Errno());

        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0) {
            // A socket nobody answers on is left over from an earlier agent.
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            const bool stale = S_ISSOCK(st.st_mode) && probe >= 0 &&
                               ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                               errno == ECONNREFUSED;
            if (probe >= 0) ::close(probe);
            if (!stale) {
                ::close(_fd);
                throw CCliInputError("'" + path + "' already exists");
            }
            ::unlink(path.c_str());
        }
        // Mode 0600 from the start: the umask applies to the socket file that bind creates.
        const mode_t old = ::umask(0177);
        const int bound = ::bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        const int bindErrno = errno;
        ::umask(old);
        if (bound != 0) {
            ::close(_fd);
            throw std::runtime_error("cannot listen on unix:" + path + ": " + util::str_from_errno(bindErrno));
        }
        _bound = true;
        if (::chmod(path.c_str(), 0600) != 0 || ::listen(_fd, 16) != 0) {
            const std::string text = Errno();
            Close();
            throw std::runtime_error("cannot listen on unix:" + path + ": " + text);
        }
    }
    ~CListener() { Close(); }
    int Fd() const { return _fd; }

private:
    void Close() {
        if (_fd >= 0) ::close(_fd);
        _fd = -1;
        if (_bound) ::unlink(_path.c_str());
        _bound = false;
    }
    std::string _path;
    int _fd = -1;
    bool _bound = false;
};

// Only the agent's own user (or root) may hand it a restore.
bool PeerAllowed(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
    return peer.uid == 0 || peer.uid == ::geteuid();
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

// A failed accept that says the process or the system is out of something: waiting
// helps, trying again at once only spins.
bool OutOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

int ServeListen(const SAgentOptions& o, const SGuestSettings& settings) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC);
    if (signalFd < 0) {
        logging::cli_log.err("Agent: signalfd: " + Errno());
        return 1;
    }
    std::unique_ptr<CListener> listener;
    try {
        listener = std::make_unique<CListener>(o.listen);
    } catch (...) {
        ::close(signalFd);
        throw;
    }
    logging::cli_log.info("Agent: listening on unix:" + o.listen);

    const auto openingLimit = std::chrono::milliseconds(long(o.idleSeconds * 1000));
    CConnectionSet connections;
    // While out of descriptors the listener is not watched for a while: 100 ms at
    // first, doubled up to 5 s as long as it lasts.
    std::chrono::milliseconds backOff{0};
    bool resting = false;
    for (;;) {
        pollfd fds[2] = {{signalFd, POLLIN, 0}, {listener->Fd(), POLLIN, 0}};
        const int n = ::poll(fds, resting ? 1 : 2, resting ? int(backOff.count()) : 1000);
        connections.Reap();
        if (n < 0 && errno != EINTR) {
            logging::cli_log.err("Agent: poll: " + Errno());
            break;
        }
        if (n > 0 && fds[0].revents != 0) {
            logging::cli_log.info("Agent: stopping");
            break;
        }
        if (resting) {
            resting = n != 0;
            continue;
        }
        if (n <= 0 || fds[1].revents == 0) continue;
        const int fd = ::accept4(listener->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (OutOfResources(errno)) {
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
        if (!PeerAllowed(fd)) {
            logging::cli_log.warn("Agent: refused a connection from another user");
            ::close(fd);
            continue;
        }
        if (connections.Size() >= size_t(o.maxConnections)) {
            logging::cli_log.warn("Agent: refused a connection: " + std::to_string(o.maxConnections) +
                                  " are served already (--max-connections)");
            ::close(fd);
            continue;
        }
        if (!connections.Serve(fd, settings, openingLimit)) {
            backOff = std::chrono::milliseconds(1000);
            resting = true;
        }
    }
    connections.EndAll();
    listener.reset();
    ::close(signalFd);
    return 0;
}

}  // namespace

int RunAgent(const SAgentOptions& o) {
    CConsole::Instance().InstallLogSink(o.logLevel, o.logFile);
    ::signal(SIGPIPE, SIG_IGN);
    SGuestSettings settings;
    settings.writer.fdatasyncPerFile = o.fsyncEachFile;
    return o.stdio ? ServeStdio(settings) : ServeListen(o, settings);
}

}  // namespace filerestore::linuxflr::cli
