/*
 * Wraps single system calls on descriptors with the retries, checks and fallbacks they need. The
 * functions keep no state and do not call one another; open_append_no_follow reports failure by
 * exception, the others by return value or not at all. set_stdio_aside re-points descriptors 0 and
 * 1 for the whole process, so its caller must use the returned copies from then on.
 */
#include "platform/Descriptor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/Util.h"

namespace posix {

bool wait_readable(int fd, std::chrono::milliseconds limit) {
    pollfd ready{fd, POLLIN, 0};
    int n;
    do n = ::poll(&ready, 1, int(limit.count()));
    while (n < 0 && errno == EINTR);
    // A poll that fails with -1 also gives true, leaving the error to the caller's next read.
    return n != 0;
}

int wait_any_readable(const std::vector<int>& fds, int ms, std::vector<bool>& ready) {
    std::vector<pollfd> polled;
    for (const int fd : fds) polled.push_back({fd, POLLIN, 0});
    const int n = ::poll(polled.data(), nfds_t(polled.size()), ms);
    ready.assign(fds.size(), false);
    // Hang-up and error bits arrive in revents though only POLLIN was asked for, so a descriptor
    // whose peer has gone counts as ready.
    for (std::size_t i = 0; n > 0 && i < polled.size(); ++i) ready[i] = polled[i].revents != 0;
    return n;
}

void enlarge_pipe(int fd) {
    // A 64 KiB pipe costs a wake-up of each side per 64 KiB; where the system allows
    // less than this, the pipe keeps what it has.
    const int kPipeBytes = 1 << 20;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

void write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        left -= size_t(n);
    }
}

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

int terminal_columns(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
    return 0;
}

util::fsdetail::unique_fd open_append_no_follow(const std::string& path) {
    // O_NONBLOCK: a FIFO at the name must not block the open; taken off again below.
    util::fsdetail::unique_fd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644));
    if (!fd && errno == ELOOP) throw std::invalid_argument("it is a symbolic link");
    if (!fd) throw std::invalid_argument(util::str_from_errno(errno));
    struct stat st {};
    // Checked on the open descriptor, not the path, so the file tested is the one written to.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) throw std::invalid_argument("it is no regular file");
    (void)::fcntl(fd.get(), F_SETFL, O_APPEND);
    return fd;
}

bool set_stdio_aside(util::fsdetail::unique_fd& in, util::fsdetail::unique_fd& out) {
    in = util::fsdetail::unique_fd(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    // The minimum of 3 keeps the copies off descriptors 0 to 2, even if stderr is closed and 2 is
    // free.
    out = util::fsdetail::unique_fd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!in || !out) return false;
    util::fsdetail::unique_fd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (null) {
        ::dup2(null.get(), STDIN_FILENO);
        if (::fcntl(STDERR_FILENO, F_GETFD) < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0)
            ::dup2(null.get(), STDOUT_FILENO);
    }
    return true;
}

}  // namespace posix
