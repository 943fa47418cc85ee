#pragma once
// A gate on the opens and reads of a source tree, for end-to-end tests that change the
// source at an exact moment of a restore that another process runs: with fanotify's
// permission events, every open and every read (a folder's listing included) of a marked
// folder and of what it directly holds waits until a handler of the test has seen it and
// done what it does at that moment. What the test's own process does there passes at
// once, so a handler may change the tree freely. Needs CAP_SYS_ADMIN.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gatetest {

struct SSourceEvent {
    bool open = false;           // an open; otherwise a read or a folder's listing
    std::string path;            // as the kernel names the item (" (deleted)" once removed)
    bool mainThread = false;     // made by the main thread of its process, not by another of its threads
};

// What a handler does with the open or read it saw.
enum class EGate {
    Pass,     // let it go on
    Hold,     // keep it waiting while later ones come, until a handler answers Release
              // (at most kHoldLimit, after which it goes on and Failure() says so)
    Release,  // let it go on, and every one held so far
};

class CSourceGate {
public:
    using handler_t = std::function<EGate(const SSourceEvent&)>;

    // Gates `folders` (each one and what it directly holds) until destroyed, which lets
    // everything through; `handler` runs once per event of another process, in the order
    // they come, while that process waits.
    CSourceGate(const std::vector<std::string>& folders, handler_t handler) : _handler(std::move(handler)) {
        _fd = ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_REPORT_TID, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (_fd < 0) throw std::runtime_error("fanotify_init failed");
        for (const auto& folder : folders)
            if (::fanotify_mark(_fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ACCESS_PERM | FAN_ONDIR | FAN_EVENT_ON_CHILD,
                                AT_FDCWD, folder.c_str()) != 0)
                throw std::runtime_error("fanotify_mark failed on " + folder);
        _reader = std::thread([this] { Read(); });
        _actor = std::thread([this] { Act(); });
    }
    ~CSourceGate() {
        _stop = true;
        _reader.join();
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _stopActor = true;
        }
        _wake.notify_all();
        _actor.join();
        for (const auto& e : _pending) Answer(e.fd);
        for (const int fd : _held) Answer(fd);
        // Closing the group lets through whatever still waits.
        ::close(_fd);
    }
    CSourceGate(const CSourceGate&) = delete;
    CSourceGate& operator=(const CSourceGate&) = delete;

    // What the first handler that threw said, "" while none did.
    std::string Failure() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _failure;
    }

    static constexpr std::chrono::seconds kHoldLimit{10};

    static bool Available() {
        const int fd = ::fanotify_init(FAN_CLOEXEC | FAN_CLASS_CONTENT | FAN_REPORT_TID, O_RDONLY);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

private:
    struct SPending {
        int fd;
        SSourceEvent event;
    };

    void Answer(int fd) {
        const fanotify_response response{fd, FAN_ALLOW};
        (void)!::write(_fd, &response, sizeof response);
        ::close(fd);
    }

    static std::string Tgid(pid_t tid) {
        std::ifstream status("/proc/" + std::to_string(tid) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("Tgid:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 5));
        return "";
    }

    // Lets the test's own opens and reads through at once and hands the others on.
    void Read() {
        const std::string self = std::to_string(::getpid());
        alignas(fanotify_event_metadata) char buffer[8192];
        while (!_stop) {
            pollfd p{_fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::read(_fd, buffer, sizeof buffer);
            if (n <= 0) continue;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buffer);
            for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                if (m->fd < 0) continue;
                const std::string tgid = Tgid(m->pid);
                if (tgid == self) {
                    Answer(m->fd);
                    continue;
                }
                SPending pending{m->fd, {}};
                pending.event.open = (m->mask & FAN_OPEN_PERM) != 0;
                pending.event.mainThread = tgid == std::to_string(m->pid);
                char path[4096] = {};
                const std::string link = "/proc/self/fd/" + std::to_string(m->fd);
                if (::readlink(link.c_str(), path, sizeof path - 1) > 0) pending.event.path = path;
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    _pending.push_back(std::move(pending));
                }
                _wake.notify_all();
            }
        }
    }

    void ReleaseHeld() {
        for (const int fd : _held) Answer(fd);
        _held.clear();
    }

    // Runs the handler on each event in turn, off the reader, which meanwhile lets the
    // handler's own opens and reads through.
    void Act() {
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            _wake.wait_for(lock, std::chrono::milliseconds(100), [this] { return _stopActor || !_pending.empty(); });
            if (!_held.empty() && std::chrono::steady_clock::now() - _heldSince > kHoldLimit) {
                if (_failure.empty()) _failure = "an open or read was held longer than the limit";
                ReleaseHeld();
            }
            if (_pending.empty()) {
                if (_stopActor) return;
                continue;
            }
            const SPending pending = _pending.front();
            _pending.pop_front();
            lock.unlock();
            EGate gate = EGate::Pass;
            try {
                gate = _handler(pending.event);
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> failed(_mutex);
                if (_failure.empty()) _failure = e.what();
            }
            lock.lock();
            if (gate == EGate::Hold) {
                if (_held.empty()) _heldSince = std::chrono::steady_clock::now();
                _held.push_back(pending.fd);
            } else {
                Answer(pending.fd);
            }
            if (gate == EGate::Release) ReleaseHeld();
        }
    }

    handler_t _handler;
    int _fd = -1;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<SPending> _pending;
    std::vector<int> _held;  // events kept waiting, and since when
    std::chrono::steady_clock::time_point _heldSince;
    bool _stopActor = false;
    std::string _failure;
    std::thread _reader, _actor;
};

}  // namespace gatetest
