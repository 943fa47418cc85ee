/*
 * Passes on a descriptor's bytes chunk by chunk, sleeping in poll so that a stop flag is noticed
 * while the writer is silent.
 */
#include "platform/PipeReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace io {

fd_reader_t::~fd_reader_t() {
    if (_fd >= 0) ::close(_fd);
}

bool fd_reader_t::ReadSome(std::string& text, std::chrono::milliseconds interval, const std::atomic<bool>& stop) {
    char buffer[4096];
    for (;;) {
        pollfd ready{_fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, int(interval.count()));
        if (n < 0 && errno == EINTR) continue;
        // `stop` is looked at only after a silent interval, so bytes already waiting are still
        // read.
        if (n == 0) {
            if (stop) return false;
            continue;
        }
        const ssize_t got = ::read(_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        text.assign(buffer, size_t(got));
        return true;
    }
}

}  // namespace io
