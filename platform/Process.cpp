/*
 * Runs a shell command on pipes and can end it together with everything it started. The
 * constructor forks and execs, the Take calls hand out the pipe ends, and TryReap or WaitFor
 * collects the exit status that Succeeded and StatusText read. EndTree finds processes through the
 * parent links in /proc and reaps them as children of this process, which works for orphans
 * because the constructor made this process their subreaper.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/FsCommon.h"
#include "platform/Util.h"

namespace posix {

namespace {

// Reads errno, so it must be called before any other call that could change it.
std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + util::str_from_errno(errno));
}

void CloseAll(std::initializer_list<int> fds) {
    for (const int fd : fds)
        if (fd >= 0) ::close(fd);
}

}  // namespace

// sigabbrev_np returns null for a number it does not know; the text is then the number alone.
std::string signal_name(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
}

// Reads all parent links once into a map from parent to children, then walks that map from `root`,
// which is not itself in the result. It is a snapshot: processes started during the scan may be
// absent.
std::vector<pid_t> descendants_of(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            // atol gives 0 for names that are not numbers, such as "self", which skips them.
            const pid_t pid = pid_t(std::atol(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
            std::string stat;
            std::getline(in, stat);
            // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
            const size_t close = stat.rfind(')');
            // A process that ended since readdir leaves the line empty, so there is no parenthesis
            // and it is passed over.
            if (close == std::string::npos) continue;
            char state = 0;
            long ppid = 0;
            // Scanning starts after the last parenthesis: "42 (a) b) S 7" gives state S and parent
            // 7, so 42 is filed under 7.
            if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) == 2) children.emplace(pid_t(ppid), pid);
        }
        ::closedir(proc);
    }
    std::vector<pid_t> found;
    std::vector<pid_t> next = {root};
    while (!next.empty()) {
        const pid_t parent = next.back();
        next.pop_back();
        const auto range = children.equal_range(parent);
        for (auto it = range.first; it != range.second; ++it) {
            found.push_back(it->second);
            next.push_back(it->second);
        }
    }
    return found;
}

void signal_tree(pid_t pid, int sig) {
    const std::vector<pid_t> below = descendants_of(pid);
    ::kill(pid, sig);
    for (const pid_t p : below) ::kill(p, sig);
}

// The pipes are close-on-exec, so their original descriptors do not leak into the command or into
// other programs this process starts. The subreaper setting comes before the fork, so it already
// holds when the command's first child is orphaned.
child_process_t::child_process_t(const std::string& command, bool pipeStderr) {
    int toChild[2] = {-1, -1}, fromChild[2] = {-1, -1}, errPipe[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0) throw SystemError("pipe");
    if (::pipe2(fromChild, O_CLOEXEC) != 0 || (pipeStderr && ::pipe2(errPipe, O_CLOEXEC) != 0)) {
        // The text is built first because closing descriptors may overwrite errno.
        const auto error = SystemError("pipe");
        CloseAll({toChild[0], toChild[1], fromChild[0], fromChild[1]});
        throw error;
    }
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const auto error = SystemError("fork");
        CloseAll({toChild[0], toChild[1], fromChild[0], fromChild[1], errPipe[0], errPipe[1]});
        throw error;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGPIPE, SIG_DFL);
        // The signal mask survives exec, so without this reset the command would start with the
        // signals blocked that the forking thread had blocked.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // The duplicates made by dup2 lose the close-on-exec flag and so outlive exec. 127 is the
        // shell's own status for a command that could not be run.
        if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0) ::_exit(127);
        if (errPipe[1] >= 0 && ::dup2(errPipe[1], STDERR_FILENO) < 0) ::_exit(127);
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        ::execv("/bin/sh", const_cast<char* const*>(argv));
        ::_exit(127);
    }
    _pid = pid;
    // The command's ends must be closed here: while this process held the write end of stdout,
    // reading it would never reach the end.
    CloseAll({toChild[0], fromChild[1], errPipe[1]});
    _stdin = toChild[1];
    _stdout = fromChild[0];
    _stderr = errPipe[0];
}

child_process_t::~child_process_t() {
    CloseAll({_stdin, _stdout, _stderr});
    if (!_reaped) EndTree();
}

// The exchange leaves -1 behind, so the destructor does not close what the caller now owns, and a
// second call returns -1.
int child_process_t::TakeStdin() { return std::exchange(_stdin, -1); }
int child_process_t::TakeStdout() { return std::exchange(_stdout, -1); }
int child_process_t::TakeStderr() { return std::exchange(_stderr, -1); }

void child_process_t::Reaped(int status) {
    _reaped = true;
    _status = status;
}

// waitpid gives 0 while the command still runs, which leaves _reaped false. Once reaped it is not
// waited for again, as the system may reuse its pid.
bool child_process_t::TryReap() {
    if (_reaped) return true;
    int status = 0;
    pid_t r;
    do r = ::waitpid(_pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == _pid) Reaped(status);
    return _reaped;
}

bool child_process_t::WaitFor(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Woken by the command's end itself (a pidfd) where the kernel has them, in short
    // naps otherwise.
    const util::fsdetail::unique_fd pidfd(_reaped ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0)));
    // Reaping is tried before the time is checked, so a limit of 0 still notices a command that
    // has ended.
    while (!TryReap()) {
        const long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0) return false;
        // The result of poll does not matter, since TryReap decides; each wait is capped at one
        // second.
        if (pidfd) {
            pollfd ended{pidfd.get(), POLLIN, 0};
            (void)::poll(&ended, 1, int(std::min<long>(left, 1000)));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 2)));
        }
    }
    return true;
}

// The tree is read afresh for each signal, so SIGKILL also reaches processes started after
// SIGTERM. Up to 2 seconds are allowed after SIGTERM and 5 after SIGKILL, checked every 20 ms.
void child_process_t::EndTree() {
    for (const int sig : {SIGTERM, SIGKILL}) {
        const std::vector<pid_t> tree = Tree();
        if (tree.empty()) return;
        for (const pid_t p : tree) {
            ::kill(p, sig);
            // A stopped process acts on SIGTERM only once it is continued.
            if (sig == SIGTERM) ::kill(p, SIGCONT);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(sig == SIGTERM ? 2000 : 5000);
        while (!ReapTree() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Starts from this process rather than _pid, because orphans of the command hang directly below
// this process. The command is added if the scan missed it.
std::vector<pid_t> child_process_t::Tree() const {
    std::vector<pid_t> tree = descendants_of(::getpid());
    if (!_reaped && std::find(tree.begin(), tree.end(), _pid) == tree.end()) tree.push_back(_pid);
    return tree;
}

// Waits for any child, as adopted orphans have pids this object never recorded. The loop ends when
// the remaining children still run or there are none; the scan then also counts deeper
// descendants.
bool child_process_t::ReapTree() {
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(-1, &status, WNOHANG);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (r == _pid) Reaped(status);
    }
    return descendants_of(::getpid()).empty();
}

bool child_process_t::Succeeded() const { return _reaped && WIFEXITED(_status) && WEXITSTATUS(_status) == 0; }

std::string child_process_t::StatusText() const {
    if (WIFEXITED(_status)) {
        const int code = WEXITSTATUS(_status);
        // The shell reports a command killed by signal n as 128 + n: 137 - 128 is 9, SIGKILL. The
        // upper bound keeps a code such as 255 a plain exit status.
        if (code > 128 && code < 128 + NSIG)
            return "exit status " + std::to_string(code) + ": its command was killed by " + signal_name(code - 128);
        return "exit status " + std::to_string(code);
    }
    if (WIFSIGNALED(_status)) return "killed by " + signal_name(WTERMSIG(_status));
    return "status " + std::to_string(_status);
}

}  // namespace posix
