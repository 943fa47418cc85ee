#pragma once
// Signals taken synchronously: blocked in the threads that would otherwise be
// interrupted, and waited for where the program is ready for them.
#include <pthread.h>
#include <signal.h>

#include <initializer_list>

#include "platform/FsCommon.h"

namespace posix {

// Blocks `signals` in the calling thread (and so in the threads it starts later) and
// returns them as a set to wait for.
sigset_t block_signals(std::initializer_list<int> signals);
// Waits up to `ms` (0: only looks) for one of `signals`, blocked in the calling thread;
// returns it and takes it, or returns 0.
int wait_for_signal(const sigset_t& signals, long ms);
// A descriptor that becomes readable when one of `signals` (blocked) is pending; an
// empty one on a failure, errno set.
util::fsdetail::unique_fd signal_descriptor(const sigset_t& signals);
// SIGPIPE ignored by the process: a write to a closed pipe or socket fails with EPIPE.
void ignore_sigpipe();
// SIGXFSZ ignored by the process: a write past the file-size limit (ulimit -f) fails
// with EFBIG, a failure of that one file, instead of killing the process.
void ignore_file_size_signal();

// The calling thread, so that another one can wake it from a wait for a signal.
pthread_t this_thread();
// Sends `sig` to `thread` of this process.
void signal_thread(pthread_t thread, int sig);

}  // namespace posix
