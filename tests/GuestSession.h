/*
 * Runs the guest's command handler on its own thread, so a test can send it commands, read back
 * its events and look at the disk and the log while it works. A GuestSession joins the two by an
 * in-memory stream pair: commands go in through its writer, events come back on the same
 * appliance-side stream, and Finish sends Exit and drains what is left. A second thread bounds how
 * long a stuck session can last. LogCapture and TempDir tie the log sink and the target folder to
 * a scope, and the free functions read disk state or sum and filter events.
 */
#pragma once
// Test harness for the guest side: a real ServerHandler on one end of an in-memory
// connection, the test's command writer and event reader on the other, a captured
// log and a temporary target folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "GuestCommandWriter.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/Util.h"

namespace guest_test {

// Collects every log line while it lives.
class LogCapture {
public:
    // The sink holds a pointer to this object, and lines can come from a session's server thread
    // while the test reads them, hence the lock.
    LogCapture() {
        logging::cli_log.set_sink([this](logging::level_t level, const std::string& line) {
            std::lock_guard<std::mutex> lock(_mutex);
            _lines.push_back({level, line});
        });
    }
    // Sets an empty sink rather than the previous one, so captures don't nest.
    ~LogCapture() { logging::cli_log.set_sink({}); }

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(_mutex);
        std::vector<std::string> out;
        for (const auto& l : _lines) out.push_back(l.second);
        return out;
    }
    // Counts matching lines, not occurrences, and the level must be equal, not merely at least as
    // severe.
    int Count(const std::string& part, logging::level_t level) const {
        std::lock_guard<std::mutex> lock(_mutex);
        int n = 0;
        for (const auto& l : _lines)
            if (l.first == level && l.second.find(part) != std::string::npos) ++n;
        return n;
    }
    int Count(const std::string& part) const {
        std::lock_guard<std::mutex> lock(_mutex);
        int n = 0;
        for (const auto& l : _lines)
            if (l.second.find(part) != std::string::npos) ++n;
        return n;
    }
    // Takes no lock itself: Count locks the mutex, which is not recursive.
    bool Has(const std::string& part) const { return Count(part) > 0; }
    // Index of the first line holding `part`, or -1.
    int IndexOf(const std::string& part) const {
        std::lock_guard<std::mutex> lock(_mutex);
        for (std::size_t i = 0; i < _lines.size(); ++i)
            if (_lines[i].second.find(part) != std::string::npos) return static_cast<int>(i);
        return -1;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<logging::level_t, std::string>> _lines;
};

class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the X's in place, so this must be a writable array; the result points
        // into it and is copied to _path before it goes out of scope.
        char pattern[] = "/tmp/linuxflr-guest-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        _path = made;
    }
    ~TempDir() {
        // With an error code remove_all doesn't throw on a file system error, which would end the
        // program in a destructor. Symbolic links are removed, not followed.
        std::error_code ec;
        std::filesystem::remove_all(_path, ec);
    }
    const std::string& Path() const { return _path; }
    // Plain text joining: an empty `rest` leaves a trailing slash, unlike W().
    std::string operator/(const std::string& rest) const { return _path + "/" + rest; }
    std::wstring W(const std::string& rest = "") const {
        return util::str_utf82w(rest.empty() ? _path : _path + "/" + rest);
    }

private:
    std::string _path;
};

// A file that can't be opened reads as "", just like an empty one.
inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
// Rewrites an existing file in place, so its inode and mode stay, and a link at `path` is
// followed.
inline void WriteAll(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}
// lstat looks at the name itself, so a dangling link counts as existing.
inline bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}
inline bool IsDir(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
inline bool IsLink(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
inline bool IsFile(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}
// Gives "" when nothing stands there or it is not a link.
inline std::string LinkText(const std::string& path) {
    std::error_code ec;
    return std::filesystem::read_symlink(path, ec).string();
}
// On failure all fields stay zero, so a missing path shows uid 0 and mode 0.
inline struct stat LStat(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st;
}

// One connection served by a real ServerHandler.
class GuestSession {
public:
    static constexpr int kWatchdogSeconds = 120;

    // One Stat event per item unless the settings say otherwise, so that a test can
    // follow the guest item by item.
    static filerestore::linuxflr::SGuestSettings PerItemStats(filerestore::linuxflr::SGuestSettings settings = {}) {
        settings.statIntervalMs = 0;
        return settings;
    }

    explicit GuestSession(filerestore::linuxflr::SGuestSettings settings = PerItemStats())
        : _pair(io::memory_stream_t::Pair()), _applianceStream(*_pair.first), _guestStream(*_pair.second),
          _writer(_applianceStream) {
        // Taken before the server thread starts, so WaitDone has a valid future from the outset.
        _done = _donePromise.get_future();
        _server = std::thread([this, settings] {
            try {
                filerestore::linuxflr::CLinuxFlrWorker::ServerHandler(_guestStream, settings);
            } catch (const std::exception& e) {
                _serverError = e.what();
            }
            // Reached after a caught exception too, so WaitDone reports that the handler ended,
            // not that it succeeded.
            _donePromise.set_value();
        });
        _watchdog = std::thread([this] {
            std::unique_lock<std::mutex> lock(_watchMutex);
            // False only if the time runs out with _stopWatch still unset; a wake-up by the
            // destructor skips the break-off.
            if (!_watchCv.wait_for(lock, std::chrono::seconds(kWatchdogSeconds), [this] { return _stopWatch; })) {
                _pair.first->BreakOff();
                _pair.second->BreakOff();
            }
        });
    }
    ~GuestSession() {
        // The stream is closed before the join so that the handler can see the end of its input.
        // The watchdog is stopped last, as it still has to guard that join.
        CloseAppliance();
        _server.join();
        {
            // Setting the flag under the lock keeps the watchdog from missing it between its check
            // and its sleep.
            std::lock_guard<std::mutex> lock(_watchMutex);
            _stopWatch = true;
        }
        _watchCv.notify_all();
        _watchdog.join();
    }

    GuestCommandWriter& Writer() { return _writer; }
    CLinuxFlrStream& Appliance() { return _applianceStream; }
    io::memory_stream_t& ApplianceEnd() { return *_pair.first; }
    io::memory_stream_t& GuestEnd() { return *_pair.second; }
    void CloseAppliance() { _pair.first->Close(); }

    // Events up to and including the first Exit, or up to a failure of the stream.
    std::vector<GuestEvent> EventsUntilExit() {
        // A stream failure doesn't throw: the events read so far are returned and the reason is
        // kept in ReadError().
        std::vector<GuestEvent> events;
        try {
            for (;;) {
                events.push_back(ReadEvent(_applianceStream));
                if (events.back().code == EEvent::Exit) break;
            }
        } catch (const std::exception& e) {
            _readError = e.what();
        }
        return events;
    }
    // Writes Exit and collects the events up to the guest's Exit.
    std::vector<GuestEvent> Finish() {
        _writer.Exit();
        return EventsUntilExit();
    }
    // True once ServerHandler has returned, within `seconds`.
    bool WaitDone(int seconds = 20) {
        // Only waits and never calls get(), so it can be asked again.
        return _done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready;
    }
    const std::string& ReadError() const { return _readError; }
    // Written by the server thread without a lock; read it only once WaitDone has returned true.
    const std::string& ServerError() const { return _serverError; }

private:
    // Must stay the first member: the streams below are built on its two ends, and the writer on
    // the appliance stream.
    std::pair<std::unique_ptr<io::memory_stream_t>, std::unique_ptr<io::memory_stream_t>> _pair;
    CLinuxFlrStream _applianceStream;
    CLinuxFlrStream _guestStream;
    GuestCommandWriter _writer;
    std::promise<void> _donePromise;
    std::future<void> _done;
    std::string _serverError, _readError;
    std::thread _server, _watchdog;
    std::mutex _watchMutex;
    std::condition_variable _watchCv;
    bool _stopWatch = false;
};

// Sums of the Stat events.
struct StatTotals {
    long folders = 0, files = 0, bytes = 0;
};
// Adds up counts, not events, so the sums don't depend on batching: Stats with 1 and 2 files give
// 3, as three Stats of 1 would.
inline StatTotals Totals(const std::vector<GuestEvent>& events) {
    StatTotals t;
    for (const auto& e : events)
        if (e.code == EEvent::Stat) {
            t.folders += e.folders;
            t.files += e.files;
            t.bytes += e.bytes;
        }
    return t;
}
// Copies the matching events in the order they arrived.
inline std::vector<GuestEvent> OfCode(const std::vector<GuestEvent>& events, int code) {
    std::vector<GuestEvent> out;
    for (const auto& e : events)
        if (e.code == code) out.push_back(e);
    return out;
}

}  // namespace guest_test
