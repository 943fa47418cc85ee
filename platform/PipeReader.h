#pragma once
// Reading a pipe as its bytes come, for text that is passed on (a child's stderr).
#include <atomic>
#include <chrono>
#include <string>

namespace io {

// Owns `fd` and closes it.
class fd_reader_t {
public:
    explicit fd_reader_t(int fd) : _fd(fd) {}
    ~fd_reader_t();
    fd_reader_t(const fd_reader_t&) = delete;
    fd_reader_t& operator=(const fd_reader_t&) = delete;

    // Waits for bytes, looking at `stop` every `interval` while none come, and puts what
    // one read gives into `text`. False at the end of the pipe, on an error, or when
    // `stop` is set and the pipe stays silent for one interval.
    bool ReadSome(std::string& text, std::chrono::milliseconds interval, const std::atomic<bool>& stop);

private:
    int _fd;
};

}  // namespace io
