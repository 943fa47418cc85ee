// The guest's whole command reader: the input is what follows the opening byte on a
// connection, served by a real ServerHandler. Item paths are absolute; the seeds name
// paths below kScratch, and the process is confined so that only that folder (a tmpfs
// of its own, emptied between inputs) and the current folder can change. What the guest
// answers must be whole events of its protocol, ending with exactly one Exit.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <functional>
#include <thread>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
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

void Drain(int fd, std::string& events) {
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        events.append(buf, static_cast<std::size_t>(n));
    }
}

// Reads one event after its code; false for a code the guest must never send.
bool SkipEvent(int code, filerestore::linuxflr::CLinuxFlrStream& s) {
    namespace EEvent = filerestore::linuxflr::EEvent;
    switch (code) {
        case EEvent::Stat:
            for (int i = 0; i < 3; ++i) s.ReadInt64();
            return true;
        case EEvent::BlockRetry:
            s.ReadWString();
            s.ReadWString();
            s.ReadUInt64();
            s.ReadInt32();
            s.ReadInt32();
            return true;
        case EEvent::Exception: s.ReadAString(); return true;
        case EEvent::ExtensionAnswer:
            s.ReadInt32();
            s.ReadInt64();
            return true;
        case EEvent::ItemRestored:
            s.ReadWString();
            s.ReadWString();
            s.ReadInt32();
            s.ReadInt32();
            return true;
        case EEvent::ItemAbandoned:
            s.ReadWString();
            filerestore::linuxflr::ReadReasonText(s);
            return true;
        case EEvent::ItemFailed:
            s.ReadWString();
            s.ReadInt32();
            filerestore::linuxflr::ReadReasonText(s);
            return true;
        case EEvent::FileFailed:
            s.ReadWString();
            s.ReadInt64();
            s.ReadInt64();
            filerestore::linuxflr::ReadReasonText(s);
            return true;
        case EEvent::ProbeAnswer: {
            s.ReadWString();
            const int answer = s.ReadInt32();
            if (answer < 0 || answer > 2) fuzz::Violated("the guest sent a probe answer outside the table");
            if (answer == 2 && s.ReadInt64() < 1) fuzz::Violated("the guest digested less than a byte");
            return true;
        }
        case EEvent::BlockDigests: {
            s.ReadWString();
            s.ReadInt64();
            const int count = s.ReadInt32();
            if (count < 1 || count > filerestore::linuxflr::MaxDigestsPerEvent)
                fuzz::Violated("the guest sent a digest count outside 1 to 1024");
            std::string digests(static_cast<std::size_t>(count) * 16, '\0');
            s.Read(digests.data(), count * 16);
            return true;
        }
        case EEvent::ItemUpToDate:
            s.ReadWString();
            s.ReadInt32();
            return true;
        default: return false;
    }
}

// Whole events, and one Exit, the last of them.
void CheckEvents(const std::string& events) {
    fuzz::buffer_stream_t in(reinterpret_cast<const std::uint8_t*>(events.data()), events.size());
    filerestore::linuxflr::CLinuxFlrStream s(in);
    try {
        while (in.Left() > 0) {
            const int code = s.ReadInt32();
            if (code == filerestore::linuxflr::EEvent::Exit) {
                if (in.Left() != 0) fuzz::Violated("the guest sent events after its Exit");
                return;
            }
            if (!SkipEvent(code, s)) fuzz::Violated("the guest sent an unknown event code");
        }
    } catch (const std::exception&) {
        fuzz::Violated("the guest sent half an event");
    }
    fuzz::Violated("the guest sent no Exit");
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
    std::string events;
    std::thread drainer(Drain, fds[0], std::ref(events));
    {
        io::fd_stream_t guestEnd(fds[1], fds[1], true);
        filerestore::linuxflr::CLinuxFlrStream stream(guestEnd);
        filerestore::linuxflr::CLinuxFlrWorker::ServerHandler(stream, filerestore::linuxflr::SGuestSettings());
    }  // closes the guest's end: the feeder and the drainer stop
    feeder.join();
    drainer.join();
    ::close(fds[0]);
    CheckEvents(events);
    std::string why;
    if (!fuzz::ResetScratch(kScratch, why)) fuzz::Violated(why.c_str());
    return 0;
}
