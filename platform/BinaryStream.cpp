#include "platform/BinaryStream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Util.h"
#include "platform/RuntimeExc.h"

namespace io {

namespace {

const char* const kClosedByPeer = "Connection closed by peer";
const int kSocketPairBufferBytes = 2 << 20;
const char* const kBrokenOff = "Connection was broken off";

[[noreturn]] void ThrowSystem(const char* action, int error) {
    throw exc::CRuntimeExc(std::string(action) + ": " + util::str_from_errno(error));
}

void CheckCount(const void* data, long count) {
    if (count < 0) throw exc::CRuntimeExc("Invalid byte count: " + std::to_string(count));
    if (count > 0 && !data) throw exc::CRuntimeExc("Incorrect parameter <data: {null}>");
}

bool IsSocket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Pipes and terminals may block a write for ever; regular files and the like do not.
bool MayBlockForEver(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

bool IsNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// True when the process ignores SIGPIPE: a write to a pipe without reader then only
// fails with EPIPE. Looked at once per stream.
bool SigPipeIgnored() {
    struct sigaction action {};
    return ::sigaction(SIGPIPE, nullptr, &action) == 0 && !(action.sa_flags & SA_SIGINFO) &&
           action.sa_handler == SIG_IGN;
}

// write(2) on a pipe whose reader is gone raises SIGPIPE in the writing thread. The
// signal is blocked in this thread around the call and a SIGPIPE that the call made
// pending is taken back, so neither the process's disposition nor other threads are
// touched. A SIGPIPE that was already pending before the call is left alone.
ssize_t WriteNoSigPipe(int fd, const void* data, size_t count) {
    sigset_t pipeSet, oldSet;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    ::pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
    const ssize_t n = ::write(fd, data, count);
    const int error = errno;
    if (n < 0 && error == EPIPE && !wasPending) {
        const struct timespec zero {0, 0};
        while (::sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
    errno = error;
    return n;
}

}  // namespace

// ---- binary_stream_tt

void binary_stream_tt::BreakOff() {
    // Runs under the lock, so that a stream being destroyed (which clears its
    // break-off first) never sees a break-off in progress on its freed parts.
    _brokenOff = true;
    synch::CMutexLock lock(_breakOffMutex);
    if (_breakOff) _breakOff();
}

void binary_stream_tt::SetBreakOff(std::function<void()> breakOff) {
    synch::CMutexLock lock(_breakOffMutex);
    _breakOff = std::move(breakOff);
}

void binary_stream_tt::SetUnreadProbe(std::function<long()> unread) { _unread = std::move(unread); }

bool binary_stream_tt::WaitDrained(int milliseconds) {
    // The peer reads on its own time: look again every millisecond, up to the limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(milliseconds, 0));
    for (;;) {
        const long unread = _unread ? _unread() : -1;
        if (unread == 0) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(unread < 0 ? deadline - now : std::min<std::chrono::steady_clock::duration>(
                                                                      deadline - now, std::chrono::milliseconds(1)));
    }
}

// ---- fd_stream_t

// A transfer that would block waits in poll() on the descriptor together with an eventfd;
// BreakOff() signals the eventfd (and shuts a socket down), so that a thread blocked
// in read or write returns at once with an exception. Descriptors are never switched
// to non-blocking mode, since they may be shared with the host (stdin/stdout):
//  - sockets use recv/send with MSG_DONTWAIT (and MSG_NOSIGNAL);
//  - a blocking pipe or terminal is written through a private non-blocking description
//    opened through /proc/self/fd when possible, otherwise in pieces of at most
//    PIPE_BUF bytes, which a pipe reported writable always takes without blocking;
//  - regular files are written as they are (a write there never waits for a peer);
//  - reads of a pipe after poll() reported data return without blocking.
struct fd_stream_t::Impl {
    int readFd = -1;
    int writeFd = -1;
    bool own = false;
    int eventFd = -1;
    bool readSocket = false;
    bool writeSocket = false;
    int ownWriteFd = -1;      // private non-blocking description of a pipe's write end
    bool writeChunked = false;  // blocking write end: at most PIPE_BUF per write(2)
    bool readWaitFirst = true;  // blocking read end: poll() before every read(2)
    // The process ignores SIGPIPE (as hosts that write to pipes do): a pipe is written
    // without blocking the signal around every write.
    bool sigPipeIgnored = false;
    std::atomic<bool> broken{false};

    // Read-side buffer: cuts system calls for the many small fields of the protocol.
    // A read returns as soon as the bytes asked for are there.
    static constexpr size_t kBufferSize = 256 * 1024;
    std::vector<char> buffer;
    size_t bufPos = 0;
    size_t bufLen = 0;

    ~Impl() {
        if (ownWriteFd >= 0) ::close(ownWriteFd);
        if (eventFd >= 0) ::close(eventFd);
        if (own) {
            if (readFd >= 0) ::close(readFd);
            if (writeFd >= 0 && writeFd != readFd) ::close(writeFd);
        }
    }

    void CheckBroken() const {
        if (broken.load()) throw exc::CRuntimeExc(kBrokenOff);
    }

    // Waits until `fd` is ready for `events`; throws once the stream is broken off.
    void WaitReady(int fd, short events) const {
        for (;;) {
            CheckBroken();
            struct pollfd fds[2] = {{fd, events, 0}, {eventFd, POLLIN, 0}};
            const int n = ::poll(fds, 2, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                ThrowSystem("Failed to wait for stream", errno);
            }
            if (fds[1].revents != 0) throw exc::CRuntimeExc(kBrokenOff);
            if (fds[0].revents & POLLNVAL) ThrowSystem("Failed to wait for stream", EBADF);
            if (fds[0].revents != 0) return;  // ready, hung up or failed: the transfer tells which
        }
    }

    // One read of at most `count` bytes; returns > 0 or throws.
    size_t ReadSome(char* data, size_t count) {
        for (bool wait = readWaitFirst;; wait = true) {
            if (wait)
                WaitReady(readFd, POLLIN);
            else
                CheckBroken();
            const ssize_t n = readSocket ? ::recv(readFd, data, count, MSG_DONTWAIT) : ::read(readFd, data, count);
            if (n > 0) return static_cast<size_t>(n);
            if (n == 0) {
                CheckBroken();
                throw exc::CRuntimeExc(kClosedByPeer);
            }
            const int error = errno;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
            CheckBroken();
            if (error == ECONNRESET) throw exc::CRuntimeExc(kClosedByPeer);
            ThrowSystem("Failed to read from stream", error);
        }
    }

    void WriteAll(const char* data, size_t count) {
        const int fd = ownWriteFd >= 0 ? ownWriteFd : writeFd;
        bool wait = writeChunked;
        while (count > 0) {
            if (wait)
                WaitReady(fd, POLLOUT);
            else
                CheckBroken();
            wait = writeChunked;
            ssize_t n;
            if (writeSocket) {
                n = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
            } else {
                const size_t piece = writeChunked ? std::min<size_t>(count, PIPE_BUF) : count;
                n = sigPipeIgnored ? ::write(fd, data, piece) : WriteNoSigPipe(fd, data, piece);
            }
            if (n > 0) {
                data += n;
                count -= static_cast<size_t>(n);
                continue;
            }
            const int error = n < 0 ? errno : EAGAIN;
            if (error == EAGAIN || error == EWOULDBLOCK) wait = true;
            if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
            CheckBroken();
            if (error == EPIPE || error == ECONNRESET) throw exc::CRuntimeExc(kClosedByPeer);
            ThrowSystem("Failed to write to stream", error);
        }
    }

    // Bytes written that the peer has not read: a socket's send queue (for a Unix
    // socket it holds what the peer has not taken yet; for TCP what it has not acked),
    // or what a pipe holds. -1 for anything else or once broken off.
    long Unread() const {
        if (broken.load()) return -1;
        int n = 0;
        if (writeSocket) return ::ioctl(writeFd, SIOCOUTQ, &n) == 0 ? n : -1;
        struct stat st {};
        if (::fstat(writeFd, &st) != 0 || !S_ISFIFO(st.st_mode)) return -1;
        return ::ioctl(writeFd, FIONREAD, &n) == 0 ? n : -1;
    }

    void BreakOff() {
        broken.store(true);
        const uint64_t one = 1;
        while (::write(eventFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        if (readSocket) ::shutdown(readFd, SHUT_RDWR);
        if (writeSocket && writeFd != readFd) ::shutdown(writeFd, SHUT_RDWR);
    }
};

fd_stream_t::fd_stream_t(int readFd, int writeFd, bool own) : _impl(std::make_unique<Impl>()) {
    Impl& impl = *_impl;
    impl.readFd = readFd;
    impl.writeFd = writeFd;
    impl.own = own;
    impl.eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl.eventFd < 0) ThrowSystem("Failed to create stream", errno);
    impl.readSocket = IsSocket(readFd);
    impl.writeSocket = IsSocket(writeFd);
    impl.readWaitFirst = !impl.readSocket && !IsNonBlocking(readFd);
    impl.sigPipeIgnored = !impl.writeSocket && SigPipeIgnored();
    if (!impl.writeSocket && !IsNonBlocking(writeFd)) {
        if (MayBlockForEver(writeFd)) {
            const std::string path = "/proc/self/fd/" + std::to_string(writeFd);
            impl.ownWriteFd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
            impl.writeChunked = impl.ownWriteFd < 0;
        }
    }
    SetBreakOff([this] { _impl->BreakOff(); });
    SetUnreadProbe([this] { return _impl->Unread(); });
}

fd_stream_t::~fd_stream_t() { SetBreakOff({}); }

long fd_stream_t::write(const void* data, long count) {
    CheckCount(data, count);
    _impl->CheckBroken();
    _impl->WriteAll(static_cast<const char*>(data), static_cast<size_t>(count));
    return count;
}

long fd_stream_t::read(void* data, long count) {
    CheckCount(data, count);
    Impl& impl = *_impl;
    impl.CheckBroken();
    char* out = static_cast<char*>(data);
    size_t left = static_cast<size_t>(count);
    const size_t fromBuffer = std::min(left, impl.bufLen - impl.bufPos);
    if (fromBuffer > 0) {
        std::memcpy(out, impl.buffer.data() + impl.bufPos, fromBuffer);
        impl.bufPos += fromBuffer;
        out += fromBuffer;
        left -= fromBuffer;
    }
    while (left > 0) {
        if (left >= Impl::kBufferSize) {
            const size_t n = impl.ReadSome(out, left);
            out += n;
            left -= n;
            continue;
        }
        if (impl.buffer.empty()) impl.buffer.resize(Impl::kBufferSize);
        impl.bufPos = 0;
        impl.bufLen = 0;
        impl.bufLen = impl.ReadSome(impl.buffer.data(), Impl::kBufferSize);
        const size_t n = std::min(left, impl.bufLen);
        std::memcpy(out, impl.buffer.data(), n);
        impl.bufPos = n;
        out += n;
        left -= n;
    }
    return count;
}

std::pair<std::unique_ptr<fd_stream_t>, std::unique_ptr<fd_stream_t>> fd_stream_t::SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ThrowSystem("Failed to create socket pair", errno);
    // A whole block in flight at once rather than a few hundred KiB: fewer wake-ups of
    // both sides. Where the system allows less, the sockets keep what they get.
    const int bufferBytes = kSocketPairBufferBytes;
    for (int fd : fds) (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    std::unique_ptr<fd_stream_t> a, b;
    try {
        a = std::make_unique<fd_stream_t>(fds[0], fds[0], true);
    } catch (...) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw;
    }
    try {
        b = std::make_unique<fd_stream_t>(fds[1], fds[1], true);
    } catch (...) {
        ::close(fds[1]);
        throw;
    }
    return {std::move(a), std::move(b)};
}

// ---- buffered_writer_t

buffered_writer_t::buffered_writer_t(binary_stream_tt& target, std::size_t bufferBytes)
    : _target(target), _limit(bufferBytes) {
    _buffer.reserve(bufferBytes);
    SetBreakOff([this] { _target.BreakOff(); });
    SetUnreadProbe([this]() -> long {
        if (!_buffer.empty()) return static_cast<long>(_buffer.size());
        return _target.WaitDrained(0) ? 0 : 1;
    });
}

buffered_writer_t::~buffered_writer_t() { SetBreakOff({}); }

long buffered_writer_t::write(const void* data, long count) {
    CheckCount(data, count);
    const auto n = static_cast<std::size_t>(count);
    if (count >= kDirectBytes || n > _limit) {
        Flush();
        return _target.write(data, count);
    }
    if (_buffer.size() + n > _limit) Flush();
    const char* bytes = static_cast<const char*>(data);
    _buffer.insert(_buffer.end(), bytes, bytes + n);
    return count;
}

long buffered_writer_t::read(void* data, long count) { return _target.read(data, count); }

void buffered_writer_t::Flush() {
    if (_buffer.empty()) return;
    struct SClear {
        std::vector<char>& buffer;
        ~SClear() { buffer.clear(); }
    } clear{_buffer};
    _target.write(_buffer.data(), static_cast<long>(_buffer.size()));
}

// ---- memory_stream_t

// One direction of a memory pair: a bounded ring buffer, so that a writer waits while
// its reader is slow.
struct memory_stream_t::Channel {
    static constexpr size_t kCapacity = 4 * 1024 * 1024;

    explicit Channel(size_t capacity) : capacity(capacity) {}

    const size_t capacity;
    synch::CMutex mutex;
    std::condition_variable cv;
    // Allocated on first write and left unset: only the pages that bytes pass through
    // are ever touched, so a short exchange costs no zeroing of the whole ring.
    std::unique_ptr<char[]> ring GUARDED_BY(mutex);
    size_t head GUARDED_BY(mutex) = 0;         // next byte to read
    size_t size GUARDED_BY(mutex) = 0;         // bytes held
    bool writerClosed GUARDED_BY(mutex) = false;  // no more data will come: reads end after the held bytes
    bool readerClosed GUARDED_BY(mutex) = false;  // nobody reads any more: writes fail at once
    bool brokenRead GUARDED_BY(mutex) = false;    // the reading end was broken off
    bool brokenWrite GUARDED_BY(mutex) = false;   // the writing end was broken off
    size_t roomWanted GUARDED_BY(mutex) = 0;      // a writer waits until this much room is free
    bool readerWaits GUARDED_BY(mutex) = false;   // a reader waits for data
};

memory_stream_t::memory_stream_t(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out)
    : _in(std::move(in)), _out(std::move(out)) {
    SetUnreadProbe([this] {
        synch::CMutexLock lock(_out->mutex);
        // What a closed reader left will never be read: nothing to wait for.
        return _out->readerClosed ? 0L : static_cast<long>(_out->size);
    });
    SetBreakOff([this] {
        for (auto* ch : {_in.get(), _out.get()}) {
            {
                synch::CMutexLock lock(ch->mutex);
                if (ch == _in.get()) {
                    ch->brokenRead = true;
                    ch->readerClosed = true;
                } else {
                    ch->brokenWrite = true;
                    ch->writerClosed = true;
                }
            }
            ch->cv.notify_all();
        }
    });
}

memory_stream_t::~memory_stream_t() {
    SetBreakOff({});
    Close();
}

std::pair<std::unique_ptr<memory_stream_t>, std::unique_ptr<memory_stream_t>> memory_stream_t::Pair(long capacity) {
    if (capacity <= 0) throw exc::CRuntimeExc("Failed to create memory stream: capacity must be above 0");
    auto ab = std::make_shared<Channel>(static_cast<size_t>(capacity));
    auto ba = std::make_shared<Channel>(static_cast<size_t>(capacity));
    return {std::make_unique<memory_stream_t>(ba, ab), std::make_unique<memory_stream_t>(ab, ba)};
}

long memory_stream_t::Unread() const {
    synch::CMutexLock lock(_out->mutex);
    return static_cast<long>(_out->size);
}

long memory_stream_t::Capacity() { return static_cast<long>(Channel::kCapacity); }

long memory_stream_t::write(const void* data, long count) {
    CheckCount(data, count);
    Channel& ch = *_out;
    const char* p = static_cast<const char*>(data);
    size_t left = static_cast<size_t>(count);
    synch::CMutexLock lock(ch.mutex);
    for (;;) {
        if (ch.brokenWrite) throw exc::CRuntimeExc(kBrokenOff);
        if (ch.writerClosed) throw exc::CRuntimeExc("Connection is closed");
        if (ch.readerClosed) throw exc::CRuntimeExc(kClosedByPeer);
        if (left == 0) break;
        if (ch.size == ch.capacity) {
            // A full ring is refilled once a quarter of it (or what is left to write) is
            // free, not byte by byte as the reader frees it, so that the two sides do
            // not wake each other per read.
            ch.roomWanted = std::min(left, std::max<size_t>(1, ch.capacity / 4));
            ch.cv.wait(lock.Native());
            continue;
        }
        if (!ch.ring) ch.ring = std::make_unique_for_overwrite<char[]>(ch.capacity);
        const size_t tail = (ch.head + ch.size) % ch.capacity;
        const size_t n = std::min({left, ch.capacity - ch.size, ch.capacity - tail});
        std::memcpy(ch.ring.get() + tail, p, n);
        ch.size += n;
        p += n;
        left -= n;
        if (ch.readerWaits) {
            ch.readerWaits = false;
            ch.cv.notify_all();
        }
    }
    return count;
}

long memory_stream_t::read(void* data, long count) {
    CheckCount(data, count);
    Channel& ch = *_in;
    char* p = static_cast<char*>(data);
    size_t left = static_cast<size_t>(count);
    synch::CMutexLock lock(ch.mutex);
    while (left > 0) {
        if (ch.brokenRead) throw exc::CRuntimeExc(kBrokenOff);
        if (ch.readerClosed) throw exc::CRuntimeExc("Connection is closed");
        if (ch.size == 0) {
            if (ch.writerClosed) throw exc::CRuntimeExc(kClosedByPeer);
            ch.readerWaits = true;
            ch.cv.wait(lock.Native());
            continue;
        }
        const size_t n = std::min({left, ch.size, ch.capacity - ch.head});
        std::memcpy(p, ch.ring.get() + ch.head, n);
        ch.head = (ch.head + n) % ch.capacity;
        ch.size -= n;
        p += n;
        left -= n;
        if (ch.roomWanted > 0 && ch.capacity - ch.size >= ch.roomWanted) {
            ch.roomWanted = 0;
            ch.cv.notify_all();
        }
    }
    return count;
}

void memory_stream_t::Close() {
    {
        synch::CMutexLock lock(_out->mutex);
        _out->writerClosed = true;
    }
    _out->cv.notify_all();
    {
        synch::CMutexLock lock(_in->mutex);
        _in->readerClosed = true;
    }
    _in->cv.notify_all();
}

}  // namespace io
