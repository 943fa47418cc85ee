#pragma once
// Unix stream sockets at a path: connecting without blocking, listening, and telling
// who holds the other end.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>

#include "platform/FsCommon.h"

namespace posix {

// Who holds the other end of a connected Unix socket (SO_PEERCRED).
struct peer_credentials_t {
    pid_t pid = 0;
    uid_t uid = 0;
};
// Throws std::runtime_error with the system's text when the kernel cannot tell.
peer_credentials_t peer_of(int fd);
// The effective user of this process.
uid_t effective_uid();
// True when `uid` is root's or this process's effective user's.
bool is_root_or_self(uid_t uid);

// The longest path a Unix socket address holds.
std::size_t max_socket_path();

// A blocking socket connected to `path`. A listener whose backlog is full refuses a
// connection that does not wait (EAGAIN): tried again after each `pause()` (which may
// throw to give up) until `limit` (0: no limit); an empty descriptor once the limit has
// passed. Throws std::runtime_error "cannot connect to unix:PATH: <error>" on any other
// failure, std::invalid_argument when `path` is too long.
util::fsdetail::unique_fd connect_unix(const std::string& path, std::chrono::milliseconds limit,
                                       const std::function<void()>& pause);

// A listening socket bound at `path` with mode 0600 from the start; the path is removed
// again by the destructor. A socket left at the path that nobody answers on is taken
// over; anything else there is refused (std::invalid_argument "'PATH' already exists").
class unix_listener_t {
public:
    // Throws std::invalid_argument for a path too long or taken, std::runtime_error
    // "cannot listen on unix:PATH: <error>" otherwise.
    unix_listener_t(const std::string& path, int backlog);
    ~unix_listener_t();
    unix_listener_t(const unix_listener_t&) = delete;
    unix_listener_t& operator=(const unix_listener_t&) = delete;

    int Fd() const { return _fd.get(); }
    // One waiting connection (close-on-exec), or an empty descriptor with errno set.
    util::fsdetail::unique_fd Accept();

private:
    std::string _path;
    util::fsdetail::unique_fd _fd;
    bool _bound = false;
};

// True for a failure that says the process or the system is out of something
// (descriptors, buffers, memory): waiting helps, trying again at once only spins.
bool out_of_resources(int error);

}  // namespace posix
