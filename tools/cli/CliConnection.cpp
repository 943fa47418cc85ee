#include "CliConnection.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "CliConsole.h"
#include "CliOptions.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "platform/Descriptor.h"
#include "platform/PipeReader.h"
#include "platform/Process.h"
#include "platform/Signals.h"
#include "platform/UnixSocket.h"
#include "platform/Util.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr::cli {

namespace {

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
    // With a progress bar on the terminal the command's stderr comes through the
    // console, which clears the bar before it; otherwise it is ours as it is.
    explicit CRemoteCommand(const std::string& command)
        : _child(std::make_unique<posix::child_process_t>(command, CConsole::Instance().BarEnabled())) {
        const int in = _child->TakeStdin();
        const int out = _child->TakeStdout();
        posix::enlarge_pipe(in);
        posix::enlarge_pipe(out);
        _stream = std::make_unique<io::fd_stream_t>(out, in, true);
        if (const int err = _child->TakeStderr(); err >= 0) _relay = std::thread([this, err] { RelayStderr(err); });
    }

    ~CRemoteCommand() override {
        Close(true);
        EndRelay();
    }

    io::binary_stream_tt& Stream() override { return *_stream; }

    void BreakOff() override {
        if (_stream) _stream->BreakOff();
        std::lock_guard<std::mutex> lock(_mutex);
        if (_child && !_child->TryReap()) posix::signal_tree(_child->Pid(), SIGTERM);
    }

    std::string PeerGone() override {
        std::lock_guard<std::mutex> lock(_mutex);
        return _child && _child->TryReap() ? "the remote command ended (" + _child->StatusText() + ")" : std::string();
    }

    std::string Close(bool failed) override {
        _stream.reset();
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_child) return {};
        // The command sees the end of its input; give it time to finish, then insist:
        // whatever it started goes too, so that no ssh is left behind on the terminal.
        const bool ended = _child->WaitFor(failed ? std::chrono::milliseconds(1000) : std::chrono::milliseconds(10000));
        if (!ended || failed) _child->EndTree();
        std::string text = _child->Succeeded() ? std::string() : "the remote command failed (" + _child->StatusText() + ")";
        _child.reset();
        EndRelay();
        return text;
    }

private:
    // Passes what the command writes to its stderr on to ours, as it comes, until no
    // process holds the pipe any more or, once the command has ended, it stays silent.
    void RelayStderr(int fd) {
        io::fd_reader_t reader(fd);
        std::string text;
        while (reader.ReadSome(text, std::chrono::milliseconds(200), _relayStop)) CConsole::Instance().Relay(text);
    }

    void EndRelay() {
        _relayStop = true;
        if (_relay.joinable()) _relay.join();
    }

    std::unique_ptr<posix::child_process_t> _child;
    std::unique_ptr<io::fd_stream_t> _stream;
    std::thread _relay;
    std::atomic<bool> _relayStop{false};
    std::mutex _mutex;
};

// Only root and this process's own user may receive a restore: another local user who
// binds the path first (in a shared folder such as /tmp) is refused.
void CheckListener(int fd, const std::string& path) {
    posix::peer_credentials_t peer;
    try {
        peer = posix::peer_of(fd);
    } catch (const std::exception& e) {
        throw std::runtime_error("cannot tell who serves unix:" + path + ": " + e.what());
    }
    if (posix::is_root_or_self(peer.uid)) return;
    const uid_t self = posix::effective_uid();
    throw std::runtime_error("refusing unix:" + path + ": it is served by uid " + std::to_string(peer.uid) + " (pid " +
                             std::to_string(peer.pid) + "), not by root" +
                             (self == 0 ? std::string() : " or uid " + std::to_string(self)));
}

std::string SecondsText(std::chrono::milliseconds ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g s", double(ms.count()) / 1000);
    return text;
}

// A listener whose backlog is full is tried again every 50 ms until the limit, a stop
// signal ending the wait.
util::fsdetail::unique_fd ConnectWithin(const std::string& path, const SConnectLimits& limits) {
    const auto pause = [&limits] {
        if (!limits.signals) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else if (const int sig = WaitForSignal(*limits.signals, 50); sig == SIGINT || sig == SIGTERM) {
            throw CInterrupted(sig);
        }
    };
    try {
        auto fd = posix::connect_unix(path, limits.limit, pause);
        if (!fd)
            throw std::runtime_error("cannot connect to unix:" + path + ": the agent took no connection within " +
                                     SecondsText(limits.limit));
        return fd;
    } catch (const std::invalid_argument& e) {
        throw CCliInputError(e.what());
    }
}

class CUnixSocket final : public CConnection {
public:
    CUnixSocket(const std::string& path, const SConnectLimits& limits) {
        auto fd = ConnectWithin(path, limits);
        CheckListener(fd.get(), path);
        const int raw = fd.release();
        _stream = std::make_unique<io::fd_stream_t>(raw, raw, true);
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

int WaitForSignal(const sigset_t& signals, long ms) { return posix::wait_for_signal(signals, ms); }

bool ServeGuestConnection(io::binary_stream_tt& stream, const SGuestSettings& settings, int openingFd,
                          std::chrono::milliseconds openingLimit) {
    CLinuxFlrStream typed(stream);
    unsigned char opening = 0;
    if (openingFd >= 0 && openingLimit.count() > 0 && !posix::wait_readable(openingFd, openingLimit))
        throw std::runtime_error("no restore arrived: nothing came within " + SecondsText(openingLimit));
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
