/*
 * Connects to and listens on stream sockets named by a filesystem path, and tells who is at the
 * other end. Both directions build their address through one length-checked helper. The listener
 * owns its socket file from a successful bind until it is destroyed, and replaces an existing file
 * only when that is a socket nobody answers on. Failures are thrown with the errno text, except
 * that a connect out of time and a failed accept return an empty descriptor.
 */
#include "platform/UnixSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/Util.h"

namespace posix {

namespace {

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The terminating NUL must fit too: with Linux's 108-byte field, 107 characters pass and 108
    // are refused.
    if (path.size() >= sizeof address.sun_path)
        throw std::invalid_argument("socket path '" + path + "' is too long");
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

const sockaddr* Raw(const sockaddr_un& address) { return reinterpret_cast<const sockaddr*>(&address); }

// A socket at `path` that refuses connections is left over from an earlier listener.
bool IsStaleSocket(const std::string& path, const sockaddr_un& address) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    util::fsdetail::unique_fd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // A connect that succeeds means a live listener, and any error but a refusal proves nothing,
    // so both count as not stale.
    return probe && ::connect(probe.get(), Raw(address), sizeof address) != 0 && errno == ECONNREFUSED;
}

}  // namespace

peer_credentials_t peer_of(int fd) {
    // The kernel records these when the connection is made, so the peer cannot forge them in what
    // it sends.
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        throw std::runtime_error(util::str_from_errno(errno));
    return {peer.pid, peer.uid};
}

uid_t effective_uid() { return ::geteuid(); }

bool is_root_or_self(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::size_t max_socket_path() { return sizeof(sockaddr_un{}.sun_path) - 1; }

util::fsdetail::unique_fd connect_unix(const std::string& path, std::chrono::milliseconds limit,
                                       const std::function<void()>& pause) {
    const sockaddr_un address = AddressOf(path);
    util::fsdetail::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) throw std::runtime_error("socket: " + util::str_from_errno(errno));
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (::connect(fd.get(), Raw(address), sizeof address) == 0) break;
        if (errno == EINTR) continue;
        // On a non-blocking Unix socket EAGAIN means the listener's queue is full, the one failure
        // worth retrying.
        if (errno != EAGAIN) throw std::runtime_error("cannot connect to unix:" + path + ": " + util::str_from_errno(errno));
        // Tested only between attempts: with a limit of 200 ms and pauses of 150 ms, the third
        // attempt, at 300 ms, is the last. A limit of 0 or less retries without end, unless
        // `pause` throws.
        if (limit.count() > 0 && std::chrono::steady_clock::now() - start >= limit) return {};
        pause();
    }
    // Non-blocking mode served only the connect; the caller gets a blocking descriptor.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        throw std::runtime_error("fcntl: " + util::str_from_errno(errno));
    return fd;
}

unix_listener_t::unix_listener_t(const std::string& path, int backlog) : _path(path) {
    const sockaddr_un address = AddressOf(path);
    _fd = util::fsdetail::unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!_fd) throw std::runtime_error("socket: " + util::str_from_errno(errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!IsStaleSocket(path, address)) throw std::invalid_argument("'" + path + "' already exists");
        ::unlink(path.c_str());
    }
    // The umask applies to the socket file that bind creates: 0600 from the start, with
    // no chmod by name afterwards that a swapped path could redirect.
    const mode_t old = ::umask(0177);
    const int bound = ::bind(_fd.get(), Raw(address), sizeof address);
    // Kept at once, so that the message below reports bind's own error.
    const int bindErrno = errno;
    ::umask(old);
    if (bound != 0) throw std::runtime_error("cannot listen on unix:" + path + ": " + util::str_from_errno(bindErrno));
    _bound = true;
    if (::listen(_fd.get(), backlog) != 0) {
        // The destructor does not run when a constructor throws, so the socket file is removed
        // here; the error text is taken first because unlink may change errno.
        const std::string text = util::str_from_errno(errno);
        ::unlink(path.c_str());
        _bound = false;
        throw std::runtime_error("cannot listen on unix:" + path + ": " + text);
    }
}

unix_listener_t::~unix_listener_t() {
    // Closed before the name goes, so a client that still finds the file is refused instead of
    // queued.
    _fd = util::fsdetail::unique_fd();
    if (_bound) ::unlink(_path.c_str());
}

util::fsdetail::unique_fd unix_listener_t::Accept() {
    return util::fsdetail::unique_fd(::accept4(_fd.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

bool out_of_resources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace posix
