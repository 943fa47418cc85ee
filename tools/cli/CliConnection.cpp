#include "CliConnection.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "CliConsole.h"
#include "CliOptions.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "platform/Util.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr::cli {

namespace {

std::runtime_error SystemError(const std::string& what) {
    return std::runtime_error(what + ": " + util::str_from_errno(errno));
}

}  // namespace

void EnlargePipe(int fd) {
    // A 64 KiB pipe costs a wake-up of each side per 64 KiB; where the system allows
    // less than this, the pipe keeps what it has.
    const int kPipeBytes = 1 << 20;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

namespace {

// The processes below `root`, from the parent links in /proc; children before their
// own children.
std::vector<pid_t> DescendantsOf(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            const pid_t pid = pid_t(std::atol(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream in(std::string("/proc/") + entry->d_name + "/stat");
            std::string stat;
            std::getline(in, stat);
            // "pid (comm) state ppid ...": the name may hold blanks and parentheses.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            long ppid = 0;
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

// "signal 9 (SIGKILL)".
std::string SignalName(int sig) {
    const char* abbrev = ::sigabbrev_np(sig);
    return "signal " + std::to_string(sig) + (abbrev ? std::string(" (SIG") + abbrev + ")" : std::string());
}

// `sig` to `pid` and to every process below it, the tree taken first so that children
// are found before they are orphaned.
void SignalTree(pid_t pid, int sig) {
    const std::vector<pid_t> below = DescendantsOf(pid);
    ::kill(pid, sig);
    for (pid_t p : below) ::kill(p, sig);
}

class CInProcessGuest final : public CConnection {
public:
    CInProcessGuest() {
        // Both ends in this process meet in memory: no system call per transfer, one
        // copy each way instead of two through the kernel.
        auto pair = io::memory_stream_t::Pair(kStreamBytes);
        _appliance = std::move(pair.first);
        _guest = std::move(pair.second);
        _thread = std::thread([this] {
            try {
                ServeGuestConnection(*_guest);
            } catch (const std::exception& e) {
                logging::cli_log.warn(std::string("Guest side: ") + e.what());
            }
            // As a remote agent's exit closes its pipes: the appliance side's writes fail
            // at once instead of waiting for room that a guest that has ended never frees,
            // and its reads end after what the guest has sent.
            _guest->Close();
            std::lock_guard<std::mutex> lock(_mutex);
            _done = true;
            _ended.notify_all();
        });
    }

    ~CInProcessGuest() override { Close(true); }

    io::binary_stream_tt& Stream() override { return *_appliance; }
    bool InProcess() const override { return true; }

    void BreakOff() override {
        if (_appliance) _appliance->BreakOff();
        _guest->BreakOff();
    }

    std::string Close(bool) override {
        if (!_thread.joinable()) return {};
        // Closing our end makes a guest that still reads see the end of the stream.
        _appliance.reset();
        std::unique_lock<std::mutex> lock(_mutex);
        if (!_ended.wait_for(lock, std::chrono::seconds(15), [this] { return _done; })) {
            lock.unlock();
            _guest->BreakOff();
        } else {
            lock.unlock();
        }
        _thread.join();
        return {};
    }

private:
    // Room for two whole blocks with their headers in each direction.
    static constexpr long kStreamBytes = 2l << 20;

    std::unique_ptr<io::memory_stream_t> _appliance;
    std::unique_ptr<io::memory_stream_t> _guest;
    std::mutex _mutex;
    std::condition_variable _ended;
    bool _done = false;
    std::thread _thread;
};

class CRemoteCommand final : public CConnection {
public:
    explicit CRemoteCommand(const std::string& command) {
        int toChild[2], fromChild[2];
        if (::pipe2(toChild, O_CLOEXEC) != 0) throw SystemError("pipe");
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            throw SystemError("pipe");
        }
        // With a progress bar on the terminal the command's stderr comes through the
        // console, which clears the bar before it; otherwise it is ours as it is.
        int errPipe[2] = {-1, -1};
        if (CConsole::Instance().BarEnabled() && ::pipe2(errPipe, O_CLOEXEC) != 0) errPipe[0] = errPipe[1] = -1;
        // Whatever the command starts stays ours when the command ends before it, so
        // that it can be ended and reaped too (ssh, an agent that outlives its shell).
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
        const pid_t pid = ::fork();
        if (pid < 0) {
            for (int fd : {toChild[0], toChild[1], fromChild[0], fromChild[1], errPipe[0], errPipe[1]})
                if (fd >= 0) ::close(fd);
            throw SystemError("fork");
        }
        if (pid == 0) {
            // Only async-signal-safe calls between fork and exec.
            ::signal(SIGINT, SIG_IGN);
            ::signal(SIGPIPE, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::dup2(toChild[0], STDIN_FILENO) < 0 || ::dup2(fromChild[1], STDOUT_FILENO) < 0) ::_exit(127);
            if (errPipe[1] >= 0 && ::dup2(errPipe[1], STDERR_FILENO) < 0) ::_exit(127);
            const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
            ::execv("/bin/sh", const_cast<char* const*>(argv));
            ::_exit(127);
        }
        _pid = pid;
        ::close(toChild[0]);
        ::close(fromChild[1]);
        EnlargePipe(toChild[1]);
        EnlargePipe(fromChild[0]);
        _stream = std::make_unique<io::fd_stream_t>(fromChild[0], toChild[1], true);
        if (errPipe[1] >= 0) {
            ::close(errPipe[1]);
            _relay = std::thread([this, fd = errPipe[0]] { RelayStderr(fd); });
        }
    }

    ~CRemoteCommand() override {
        Close(true);
        EndRelay();
    }

    io::binary_stream_tt& Stream() override { return *_stream; }

    void BreakOff() override {
        if (_stream) _stream->BreakOff();
        std::lock_guard<std::mutex> lock(_mutex);
        if (_pid > 0 && !_reaped) SignalTree(_pid, SIGTERM);
    }

    std::string PeerGone() override {
        std::lock_guard<std::mutex> lock(_mutex);
        Reap(WNOHANG);
        return _reaped ? "the remote command ended (" + StatusText() + ")" : std::string();
    }

    std::string Close(bool failed) override {
        _stream.reset();
        std::lock_guard<std::mutex> lock(_mutex);
        if (_pid <= 0) return {};
        // The command sees the end of its input; give it time to finish, then insist:
        // whatever it started goes too, so that no ssh is left behind on the terminal.
        const bool ended = WaitFor(failed ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(10000));
        if (!ended || failed) EndTree();
        const bool ok = WIFEXITED(_status) && WEXITSTATUS(_status) == 0;
        std::string text = ok ? std::string() : "the remote command failed (" + StatusText() + ")";
        _pid = 0;
        EndRelay();
        return text;
    }

private:
    // Passes what the command writes to its stderr on to ours, as it comes, until no
    // process holds the pipe any more or, once the command has ended, it stays silent.
    void RelayStderr(int fd) {
        char buffer[4096];
        for (;;) {
            pollfd ready{fd, POLLIN, 0};
            const int n = ::poll(&ready, 1, 200);
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) {
                if (_relayStop) break;
                continue;
            }
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) break;
            CConsole::Instance().Relay(std::string(buffer, size_t(got)));
        }
        ::close(fd);
    }

    void EndRelay() {
        _relayStop = true;
        if (_relay.joinable()) _relay.join();
    }

    void Reap(int flags) {
        if (_reaped || _pid <= 0) return;
        int status = 0;
        pid_t r;
        do r = ::waitpid(_pid, &status, flags);
        while (r < 0 && errno == EINTR);
        if (r == _pid) {
            _reaped = true;
            _status = status;
        }
    }

    // Ends the command and every process below it, orphans handed to this process
    // included: SIGTERM (with SIGCONT for a stopped one), SIGKILL to what is left after a
    // short grace; every one reaped.
    void EndTree() {
        for (const int sig : {SIGTERM, SIGKILL}) {
            const std::vector<pid_t> tree = Tree();
            if (tree.empty()) return;
            for (pid_t p : tree) {
                ::kill(p, sig);
                if (sig == SIGTERM) ::kill(p, SIGCONT);
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(sig == SIGTERM ? 2000 : 5000);
            while (!ReapTree() && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    // The command, while not reaped, and every process below this one.
    std::vector<pid_t> Tree() {
        std::vector<pid_t> tree = DescendantsOf(::getpid());
        if (!_reaped && std::find(tree.begin(), tree.end(), _pid) == tree.end()) tree.push_back(_pid);
        return tree;
    }

    // Reaps every child that has ended, the command's status kept; true once no process
    // is left below this one.
    bool ReapTree() {
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(-1, &status, WNOHANG);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (r == _pid) {
                _reaped = true;
                _status = status;
            }
        }
        return DescendantsOf(::getpid()).empty();
    }

    // Waits for the command to end, woken by its end itself (a pidfd) where the kernel
    // has them, in short naps otherwise.
    bool WaitFor(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        const int pidfd = _reaped ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
        struct SClose {
            int fd;
            ~SClose() {
                if (fd >= 0) ::close(fd);
            }
        } closing{pidfd};
        for (;;) {
            Reap(WNOHANG);
            if (_reaped) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
            if (left <= 0) return false;
            if (pidfd >= 0) {
                pollfd ended{pidfd, POLLIN, 0};
                (void)::poll(&ended, 1, int(std::min<long>(left, 1000)));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long>(left, 2)));
            }
        }
    }

    std::string StatusText() const {
        if (WIFEXITED(_status)) {
            const int code = WEXITSTATUS(_status);
            // The shell's way of saying that the command it ran was killed.
            if (code > 128 && code < 128 + NSIG)
                return "exit status " + std::to_string(code) + ": its command was killed by " + SignalName(code - 128);
            return "exit status " + std::to_string(code);
        }
        if (WIFSIGNALED(_status)) return "killed by " + SignalName(WTERMSIG(_status));
        return "status " + std::to_string(_status);
    }

    std::unique_ptr<io::fd_stream_t> _stream;
    std::thread _relay;
    std::atomic<bool> _relayStop{false};
    std::mutex _mutex;
    pid_t _pid = 0;
    bool _reaped = false;
    int _status = 0;
};

// Only root and this process's own user may receive a restore: another local user who
// binds the path first (in a shared folder such as /tmp) is refused.
void CheckListener(int fd, const std::string& path) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0)
        throw SystemError("cannot tell who serves unix:" + path);
    const uid_t self = ::geteuid();
    if (peer.uid != 0 && peer.uid != self)
        throw std::runtime_error("refusing unix:" + path + ": it is served by uid " + std::to_string(peer.uid) +
                                 " (pid " + std::to_string(peer.pid) + "), not by root" +
                                 (self == 0 ? std::string() : " or uid " + std::to_string(self)));
}

std::string SecondsText(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(ms.count()) / 1000);
    return text;
}

class CUnixSocket final : public CConnection {
public:
    CUnixSocket(const std::string& path, const SConnectLimits& limits) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path.size() >= sizeof address.sun_path)
            throw CCliInputError("socket path '" + path + "' is too long");
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) throw SystemError("socket");
        try {
            Connect(fd, address, path, limits);
            CheckListener(fd, path);
            const int flags = ::fcntl(fd, F_GETFL);
            if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) throw SystemError("fcntl");
        } catch (...) {
            ::close(fd);
            throw;
        }
        _stream = std::make_unique<io::fd_stream_t>(fd, fd, true);
    }

    io::binary_stream_tt& Stream() override { return *_stream; }
    void BreakOff() override {
        if (_stream) _stream->BreakOff();
    }
    std::string Close(bool) override {
        _stream.reset();
        return {};
    }

private:
    // A Unix listener whose backlog is full refuses a connection that does not wait
    // (EAGAIN): tried again every 50 ms until the limit, a stop signal ending the wait.
    static void Connect(int fd, const sockaddr_un& address, const std::string& path, const SConnectLimits& limits) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
            if (errno == EINTR) continue;
            if (errno != EAGAIN) throw SystemError("cannot connect to unix:" + path);
            if (limits.limit.count() > 0 && std::chrono::steady_clock::now() - start >= limits.limit)
                throw std::runtime_error("cannot connect to unix:" + path +
                                         ": the agent took no connection within " + SecondsText(limits.limit));
            if (!limits.signals) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } else if (const int sig = WaitForSignal(*limits.signals, 50); sig == SIGINT || sig == SIGTERM) {
                throw CInterrupted(sig);
            }
        }
    }

    std::unique_ptr<io::fd_stream_t> _stream;
};

}  // namespace

CAnswerWatch::CAnswerWatch(io::binary_stream_tt& inner) : _inner(inner) {
    SetBreakOff([this] { _inner.BreakOff(); });
}

long CAnswerWatch::read(void* data, long count) {
    const long got = _inner.read(data, count);
    _answered = true;
    return got;
}

CInterrupted::CInterrupted(int signal)
    : std::runtime_error(std::string("interrupted by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM")),
      _signal(signal) {}

int WaitForSignal(const sigset_t& signals, long ms) {
    timespec limit{ms / 1000, (ms % 1000) * 1000000};
    siginfo_t info{};
    const int sig = ::sigtimedwait(&signals, &info, &limit);
    return sig > 0 ? sig : 0;
}

bool ServeGuestConnection(io::binary_stream_tt& stream, const SGuestSettings& settings, int openingFd,
                          std::chrono::milliseconds openingLimit) {
    CLinuxFlrStream typed(stream);
    unsigned char opening = 0;
    if (openingFd >= 0 && openingLimit.count() > 0) {
        pollfd ready{openingFd, POLLIN, 0};
        int n;
        do n = ::poll(&ready, 1, int(openingLimit.count()));
        while (n < 0 && errno == EINTR);
        if (n == 0)
            throw std::runtime_error("no restore arrived: nothing came within " + SecondsText(openingLimit));
    }
    try {
        typed.Read(&opening, 1);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("no restore arrived: ") + e.what());
    }
    if (opening != kOpeningByte) {
        char text[96];
        std::snprintf(text, sizeof text, "not a linuxflr restore: the first byte is 0x%02x instead of 0x%02x",
                      unsigned(opening), unsigned(kOpeningByte));
        throw std::runtime_error(text);
    }
    return CLinuxFlrWorker::ServerHandler(typed, settings);
}

std::unique_ptr<CConnection> OpenInProcessGuest() { return std::make_unique<CInProcessGuest>(); }
std::unique_ptr<CConnection> OpenRemoteCommand(const std::string& command) {
    return std::make_unique<CRemoteCommand>(command);
}
std::unique_ptr<CConnection> OpenUnixSocket(const std::string& path, const SConnectLimits& limits) {
    return std::make_unique<CUnixSocket>(path, limits);
}

}  // namespace filerestore::linuxflr::cli
