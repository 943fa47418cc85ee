#pragma once
// Connected bidirectional byte streams.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace io {

// The host's connected byte stream. write and read move every byte or throw
// exc::CRuntimeExc; one reader and one writer may use it at the same time.
class binary_stream_tt {
public:
    virtual long write(const void* data, long count) = 0;
    virtual long read(void* data, long count) = 0;

    // Breaks the connection off from any thread: a read or write blocked now, and every
    // later one, throws. Does nothing for a stream that offers no break-off.
    void BreakOff();
    // True once BreakOff() has been called: a failure of this stream from then on is a
    // consequence of that decision, not a fault of its own.
    bool IsBrokenOff() const { return _brokenOff.load(); }

    // Waits at most `milliseconds` until the peer has read every byte written so far;
    // true once it has. A stream that cannot tell waits the whole time and returns false.
    // Lets a side that is about to end its connection know that nothing it sent is lost.
    bool WaitDrained(int milliseconds);

protected:
    binary_stream_tt() = default;
    ~binary_stream_tt() = default;
    void SetBreakOff(std::function<void()> breakOff);
    // `unread` returns how many written bytes the peer has not read yet, or -1 when
    // that cannot be told (any more); set once, before the stream is shared.
    void SetUnreadProbe(std::function<long()> unread);

private:
    std::mutex _breakOffMutex;
    std::function<void()> _breakOff;
    std::atomic<bool> _brokenOff{false};
    std::function<long()> _unread;
};

// A stream over a pair of file descriptors (a socket, pipes, or stdin/stdout).
// Loops over partial transfers and EINTR, never raises SIGPIPE, throws
// "Connection closed by peer" at end of stream and the system's error text on failure.
// SIGPIPE is avoided per call (MSG_NOSIGNAL, or blocked in the writing thread and taken
// back), so the process's signal dispositions stay the host's; descriptors keep their mode.
class fd_stream_t final : public binary_stream_tt {
public:
    // The descriptors are closed by the destructor only when `own` is true.
    fd_stream_t(int readFd, int writeFd, bool own = false);
    ~fd_stream_t();
    fd_stream_t(const fd_stream_t&) = delete;
    fd_stream_t& operator=(const fd_stream_t&) = delete;

    long write(const void* data, long count) override;
    long read(void* data, long count) override;

    // A connected pair of Unix stream sockets wrapped as two owned streams.
    static std::pair<std::unique_ptr<fd_stream_t>, std::unique_ptr<fd_stream_t>> SocketPair();

private:
    struct Impl;
    std::unique_ptr<Impl> _impl;
};

// A connected in-memory pair for tests: what one end writes, the other reads.
// Close() on an end makes the peer's reads throw "Connection closed by peer" once the
// data already written has been read, and its writes throw at once.
class memory_stream_t final : public binary_stream_tt {
public:
    static std::pair<std::unique_ptr<memory_stream_t>, std::unique_ptr<memory_stream_t>> Pair();
    ~memory_stream_t();

    long write(const void* data, long count) override;
    long read(void* data, long count) override;
    void Close();
    // Bytes this end has written that the peer has not read yet.
    long Unread() const;
    // What one direction holds at most; a writer waits while it is full.
    static long Capacity();

    struct Channel;
    memory_stream_t(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out);

private:
    std::shared_ptr<Channel> _in;
    std::shared_ptr<Channel> _out;
};

}  // namespace io
