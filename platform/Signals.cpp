/*
 * Wraps the signal calls so that a set blocked first can then be taken by a timed wait or watched
 * through a descriptor.
 */
#include "platform/Signals.h"

#include <sys/signalfd.h>

namespace posix {

sigset_t block_signals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : signals) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int wait_for_signal(const sigset_t& signals, long ms) {
    // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
    timespec limit{ms / 1000, (ms % 1000) * 1000000};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&signals, &info, &limit);
    // A timeout and an interrupted wait both come back as 0.
    return sig > 0 ? sig : 0;
}

util::fsdetail::unique_fd signal_descriptor(const sigset_t& signals) {
    return util::fsdetail::unique_fd(::signalfd(-1, &signals, SFD_CLOEXEC));
}

void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

void ignore_file_size_signal() { ::signal(SIGXFSZ, SIG_IGN); }

pthread_t this_thread() { return ::pthread_self(); }

void signal_thread(pthread_t thread, int sig) { ::pthread_kill(thread, sig); }

}  // namespace posix
