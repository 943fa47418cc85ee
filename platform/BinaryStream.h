#pragma once
// Connected bidirectional byte streams.
#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "platform/Mutex.h"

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
    synch::CMutex _breakOffMutex;
    std::function<void()> _breakOff GUARDED_BY(_breakOffMutex);
    std::atomic<bool> _brokenOff{false};
    std::function<long()> _unread;
};

// A stream over a pair of file descriptors (a socket, pipes, or stdin/stdout).
// Loops over partial transfers and EINTR, never raises SIGPIPE, throws
// "Connection closed by peer" at end of stream and the system's error text on failure.
// SIGPIPE is avoided per call (MSG_NOSIGNAL, or blocked in the writing thread and taken
// back) unless the process already ignores it when the stream is made, so the process's
// signal dispositions stay the host's; descriptors keep their mode.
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

// Collects the writes to `target` in a buffer until Flush(), so that many small writes
// cost one write of the target; a write that does not fit, or of kDirectBytes or more,
// goes out on its own after what is buffered. Reads, break-off and WaitDrained act on
// the target (WaitDrained counts the buffered bytes as unread). Nothing is written by
// the destructor: the owner flushes. One writer at a time, as for any stream.
class buffered_writer_t final : public binary_stream_tt {
public:
    static constexpr long kDirectBytes = 64 * 1024;

    buffered_writer_t(binary_stream_tt& target, std::size_t bufferBytes);
    ~buffered_writer_t();
    buffered_writer_t(const buffered_writer_t&) = delete;
    buffered_writer_t& operator=(const buffered_writer_t&) = delete;

    long write(const void* data, long count) override;
    long read(void* data, long count) override;
    // Writes what is buffered. On failure the buffered bytes are dropped and the
    // exception passes on.
    void Flush();
    std::size_t Buffered() const { return _buffer.size(); }

private:
    binary_stream_tt& _target;
    std::size_t _limit;
    std::vector<char> _buffer;
};

// A connected in-memory pair: what one end writes, the other reads, through a ring of
// `capacity` bytes per direction (allocated at the first write) and no system call
// unless a side has to wait. Close() on an end makes the peer's reads throw
// "Connection closed by peer" once the data already written has been read, and its
// writes throw at once. BreakOff() on an end ends every wait of both directions.
class memory_stream_t final : public binary_stream_tt {
public:
    static std::pair<std::unique_ptr<memory_stream_t>, std::unique_ptr<memory_stream_t>> Pair(
        long capacity = Capacity());
    ~memory_stream_t();

    long write(const void* data, long count) override;
    long read(void* data, long count) override;
    void Close();
    // Bytes this end has written that the peer has not read yet.
    long Unread() const;
    // What one direction of a pair holds at most by default; a writer waits while it is
    // full.
    static long Capacity();

    struct Channel;
    memory_stream_t(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out);

private:
    std::shared_ptr<Channel> _in;
    std::shared_ptr<Channel> _out;
};

}  // namespace io
