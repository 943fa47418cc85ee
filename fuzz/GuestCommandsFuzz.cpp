// The guest's whole command reader: the input is what follows the opening byte on a
// connection, served by a real ServerHandler. Item paths are absolute; the seeds name
// paths below kScratch, and the process is confined so that only that folder (a tmpfs
// of its own, emptied between inputs) and the current folder can change.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "platform/BinaryStream.h"

namespace {

const char* const kScratch = "/tmp/linuxflr-fuzz";

// Writes the whole input, then ends the appliance's direction; the guest's events
// still flow the other way.
void Feed(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) break;  // the guest has gone
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
}

void Drain(int fd) {
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    std::string why;
    if (!fuzz::ConfineWrites(kScratch, why)) {
        std::fprintf(stderr, "linuxflr fuzz: cannot confine the guest (%s); not running it\n", why.c_str());
        std::exit(77);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Violated("socketpair");
    std::thread feeder(Feed, fds[0], data, size);
    std::thread drainer(Drain, fds[0]);
    {
        io::fd_stream_t guestEnd(fds[1], fds[1], true);
        filerestore::linuxflr::CLinuxFlrStream stream(guestEnd);
        filerestore::linuxflr::CLinuxFlrWorker::ServerHandler(stream, filerestore::linuxflr::SGuestSettings());
    }  // closes the guest's end: the feeder and the drainer stop
    feeder.join();
    drainer.join();
    ::close(fds[0]);
    std::string why;
    if (!fuzz::ResetScratch(kScratch, why)) fuzz::Violated(why.c_str());
    return 0;
}
