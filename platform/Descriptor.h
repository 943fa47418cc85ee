#pragma once
// Small operations on open descriptors that the tool's connections and console need:
// waiting for input, pipe buffers, terminals, whole writes, and a log file opened
// safely.
#include <chrono>
#include <string>
#include <vector>

#include "platform/FsCommon.h"

namespace posix {

// Waits up to `limit` until `fd` is readable or its peer has gone; false when the limit
// passed first. EINTR is waited through.
bool wait_readable(int fd, std::chrono::milliseconds limit);
// Waits up to `ms` (-1: no limit) until one of `fds` is readable or hung up, and sets
// `ready` for each; the number ready, 0 when the limit passed, -1 on a failure (errno
// set, EINTR included, so that the caller's loop comes round).
int wait_any_readable(const std::vector<int>& fds, int ms, std::vector<bool>& ready);

// Enlarges the buffer of `fd` to 1 MiB when it is a pipe (best effort), so that a
// stream crosses it in fewer, larger transfers.
void enlarge_pipe(int fd);

// Writes all of `text`, through EINTR and partial writes; stops silently on a failure.
void write_all(int fd, const std::string& text);
// True when `fd` is a terminal.
bool is_terminal(int fd);
// The terminal's width in columns, or 0 when `fd` is no terminal or cannot tell.
int terminal_columns(int fd);

// A file opened to append to, created with mode 0644. A symbolic link planted at its
// name is refused rather than followed, and so is anything that is no regular file (a
// FIFO would block the writer). Throws std::invalid_argument naming the reason: "it is
// a symbolic link", "it is no regular file", or the system's text.
util::fsdetail::unique_fd open_append_no_follow(const std::string& path);

// Keeps private (close-on-exec) copies of stdin and stdout in `in` and `out`, then
// points stdin at /dev/null and stdout at stderr (or /dev/null without one), so that
// nothing else in the process can read or write the bytes of a protocol that owns them.
// False when stdin or stdout is not open.
bool set_stdio_aside(util::fsdetail::unique_fd& in, util::fsdetail::unique_fd& out);

}  // namespace posix
