#pragma once
// Helpers for the appliance-side tests: a temporary source tree, a bound on waits, and a
// small guest that reads what the appliance sends over an in-memory stream and answers
// with events written by hand.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

namespace appliancetest {

namespace ECommand = filerestore::linuxflr::ECommand;
namespace EEvent = filerestore::linuxflr::EEvent;
using filerestore::linuxflr::CLinuxFlrDataBlock;
using filerestore::linuxflr::CLinuxFlrItemMeta;
using filerestore::linuxflr::CLinuxFlrStream;

// Hang bounds are generous: sanitizer builds on a loaded two-core machine run many
// times slower than a normal build on an idle one.
constexpr int kHangScale = 4;

// Runs `fn`; a call that has not returned within `seconds` (times kHangScale) aborts the
// test binary, so a hang shows as a failure instead of blocking the run.
inline void RunWithin(int seconds, const std::function<void()>& fn, const char* what = "operation") {
    seconds *= kHangScale;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    std::thread watchdog([finished = std::move(finished), seconds, what]() mutable {
        if (finished.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
            std::fprintf(stderr, "%s did not return within %d s\n", what, seconds);
            std::abort();
        }
    });
    try {
        fn();
    } catch (...) {
        done->set_value();
        watchdog.join();
        throw;
    }
    done->set_value();
    watchdog.join();
}

// A temporary folder, removed with everything below it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/linuxflr-appl-XXXXXX";
        const char* made = mkdtemp(pattern);
        if (!made) throw std::runtime_error("mkdtemp failed");
        _path = made;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& Path() const { return _path; }
    std::string operator/(const std::string& relative) const { return _path + "/" + relative; }

private:
    std::string _path;
};

inline std::wstring W(const std::string& text) { return util::str_utf82w(text); }

// A mapping with one rule (both sides Linux paths), or none when `source` is empty.
inline std::shared_ptr<filerestore::linuxflr::CLinuxFlrWorkerPathMapping> MakeMapping(const std::string& source = "",
                                                                                       const std::string& target = "") {
    using filerestore::linuxflr::CLinuxFlrWorkerPathMapping;
    if (source.empty())
        return std::make_shared<CLinuxFlrWorkerPathMapping>(CLinuxFlrWorkerPathMapping::LinuxPath,
                                                            CLinuxFlrWorkerPathMapping::LinuxPath);
    auto bag = zep::CZEPCommandArgs::Create();
    bag->SetString("PathMapping.SourcePathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.SourcePath[]", std::make_shared<std::vector<std::wstring>>(1, W(source)));
    bag->SetString("PathMapping.TargetPathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.TargetPath[]", std::make_shared<std::vector<std::wstring>>(1, W(target)));
    return CLinuxFlrWorkerPathMapping::FromZepArgs(bag);
}

// Content byte i of a generated file: a pattern that differs per block.
inline unsigned char PatternByte(unsigned long i) { return static_cast<unsigned char>((i * 131u + (i >> 20) * 7u) & 0xFF); }

inline void WriteFile(const std::string& path, unsigned long size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<char> chunk(1 << 16);
    for (unsigned long done = 0; done < size;) {
        const unsigned long n = std::min<unsigned long>(chunk.size(), size - done);
        for (unsigned long i = 0; i < n; ++i) chunk[i] = static_cast<char>(PatternByte(done + i));
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        done += n;
    }
}

// A file of `size` bytes that takes no disk space and reads as zeros.
inline void WriteSparseFile(const std::string& path, unsigned long size) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).close();
    std::filesystem::resize_file(path, size);
}

// A bound Unix socket at `path`; the descriptor is closed, the socket file stays.
inline void MakeSocket(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        throw std::runtime_error("cannot bind socket " + path);
    ::close(fd);
}

// One command as the guest read it.
struct GuestCommand {
    int code = -1;
    std::wstring path;    // item path; source path of a retry; time stamp of settings
    std::wstring second;  // link target; target path of a retry
    long number = 0;      // flags, file size or try number
    long offset = 0;      // block offset
    int size = 0;         // block size
    bool damaged = false;
    bool hasMeta = false;
    std::vector<unsigned char> data;  // plain block bytes, when the guest keeps them
    filerestore::linuxflr::SLinuxFlrProbe probe;  // ProbeFile
};

// Reads the opening byte and then commands until Exit (answered with the Exit event),
// a read failure or Close(). By default it answers like a real guest with Stat events:
// (1,0,0) per folder, (0,1,0) per link or empty file, (0,0,n) per block or hole and
// (0,1,n) for the block or hole that completes a file. Events are written only by the guest's thread, so
// `onCommand` may write its own.
class TestGuest {
public:
    struct Options {
        bool answerExit = true;
        bool sendStats = true;
        bool keepData = false;
        bool silent = false;  // reads the opening byte, then never reads or writes again
        std::function<void(const GuestCommand&, TestGuest&)> onCommand = {};
        // When set and true for a command, no Stat answers it (onCommand answers instead).
        std::function<bool(const GuestCommand&)> noStat = {};
        // Called on the guest's thread when Exit has been read, before it is answered.
        std::function<void(TestGuest&)> onExit = {};
    };

    TestGuest(io::memory_stream_t& end, Options options)
        : TestGuest(end, [&end] { end.Close(); }, std::move(options)) {}
    // Any other connected stream: Close() and the destructor break it off.
    TestGuest(io::binary_stream_tt& end, Options options)
        : TestGuest(end, [&end] { end.BreakOff(); }, std::move(options)) {}
    ~TestGuest() {
        _close();
        if (_thread.joinable()) _thread.join();
    }
    TestGuest(const TestGuest&) = delete;
    TestGuest& operator=(const TestGuest&) = delete;

    // Event writers, for `onCommand` (the guest's thread).
    void SendStat(long folders, long files, long bytes) {
        _stream.WriteInt32(EEvent::Stat);
        _stream.WriteInt64(folders);
        _stream.WriteInt64(files);
        _stream.WriteInt64(bytes);
    }
    void SendBlockRetry(const std::wstring& source, const std::wstring& target, unsigned long offset, int size,
                        int tryNumber) {
        _stream.WriteInt32(EEvent::BlockRetry);
        _stream.WriteWString(source);
        _stream.WriteWString(target);
        _stream.WriteUInt64(offset);
        _stream.WriteInt32(size);
        _stream.WriteInt32(tryNumber);
    }
    void SendException(const std::string& text) {
        _stream.WriteInt32(EEvent::Exception);
        _stream.WriteAString(text);
    }
    void SendExit() { _stream.WriteInt32(EEvent::Exit); }
    // Protocol extension events.
    void SendExtensionAnswer(int version, long features) {
        _stream.WriteInt32(EEvent::ExtensionAnswer);
        _stream.WriteInt32(version);
        _stream.WriteInt64(features);
    }
    void SendItemRestored(const std::wstring& item, const std::wstring& final, int kind, int outcome) {
        _stream.WriteInt32(EEvent::ItemRestored);
        _stream.WriteWString(item);
        _stream.WriteWString(final);
        _stream.WriteInt32(kind);
        _stream.WriteInt32(outcome);
    }
    void SendProbeAnswer(const std::wstring& item, int answer, long digested = 0) {
        _stream.WriteInt32(EEvent::ProbeAnswer);
        _stream.WriteWString(item);
        _stream.WriteInt32(answer);
        if (answer == filerestore::linuxflr::EProbeAnswer::SendChangedBlocks) _stream.WriteInt64(digested);
    }
    void SendBlockDigests(const std::wstring& item, long first, const std::vector<std::array<unsigned char, 16>>& digests,
                          int count = -1) {
        _stream.WriteInt32(EEvent::BlockDigests);
        _stream.WriteWString(item);
        _stream.WriteInt64(first);
        _stream.WriteInt32(count < 0 ? static_cast<int>(digests.size()) : count);
        for (const auto& d : digests) _stream.Write(d.data(), 16);
    }
    void SendItemUpToDate(const std::wstring& item, int kind) {
        _stream.WriteInt32(EEvent::ItemUpToDate);
        _stream.WriteWString(item);
        _stream.WriteInt32(kind);
    }
    void SendItemAbandoned(const std::wstring& item, const std::string& reason) {
        _stream.WriteInt32(EEvent::ItemAbandoned);
        _stream.WriteWString(item);
        _stream.WriteAString(reason);
    }
    // Ends the guest: its end of the stream is closed, as when the guest dies.
    void Close() {
        _closed = true;
        _close();
    }

    std::vector<GuestCommand> Commands() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _commands;
    }
    int OpeningByte() const { return _openingByte.load(); }
    bool ExitReceived() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _exitReceived;
    }
    // Waits until `predicate` holds for the commands read so far (or the guest ended).
    bool WaitFor(const std::function<bool(const std::vector<GuestCommand>&)>& predicate, int milliseconds = 20000) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                 [&] { return predicate(_commands); });
    }
    bool WaitEnded(int milliseconds = 20000) {
        std::unique_lock<std::mutex> lock(_mutex);
        return _changed.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] { return _ended; });
    }
    std::string Error() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _error;
    }

private:
    TestGuest(io::binary_stream_tt& end, std::function<void()> close, Options options)
        : _close(std::move(close)), _stream(end), _options(std::move(options)) {
        _thread = std::thread([this] { Run(); });
    }

    void Run() {
        try {
            unsigned char first = 0;
            _stream.Read(&first, 1);
            _openingByte = first;
            if (!_options.silent) ReadCommands();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> guard(_mutex);
            _error = e.what();
        }
        std::lock_guard<std::mutex> guard(_mutex);
        _ended = true;
        _changed.notify_all();
    }

    void ReadCommands() {
        long fileLeft = 0;
        while (!_closed) {
            GuestCommand c;
            c.code = _stream.ReadInt32();
            std::shared_ptr<CLinuxFlrDataBlock> block;
            switch (c.code) {
                case ECommand::Exit: {
                    {
                        std::lock_guard<std::mutex> guard(_mutex);
                        _exitReceived = true;
                        _changed.notify_all();
                    }
                    if (_options.onExit) _options.onExit(*this);
                    if (_options.answerExit) SendExit();
                    return;
                }
                case ECommand::TaskSettings:
                    c.number = _stream.ReadInt64();
                    c.path = _stream.ReadWString();
                    break;
                case ECommand::RestoreFolder: c.path = _stream.ReadWString(); break;
                case ECommand::RestoreFolderAcl:
                    c.path = _stream.ReadWString();
                    c.hasMeta = CLinuxFlrItemMeta::Read(_stream) != nullptr;
                    break;
                case ECommand::RestoreFile:
                    c.path = _stream.ReadWString();
                    c.number = _stream.ReadInt64();
                    c.hasMeta = CLinuxFlrItemMeta::Read(_stream) != nullptr;
                    break;
                case ECommand::RestoreSymlink:
                    c.path = _stream.ReadWString();
                    c.second = _stream.ReadWString();
                    break;
                case ECommand::DataBlock: block = CLinuxFlrDataBlock::Read(_stream); break;
                // Protocol extension: version in `size`, features in `number`.
                case ECommand::ExtensionSelect:
                    c.size = _stream.ReadInt32();
                    c.number = _stream.ReadInt64();
                    break;
                case ECommand::RestoreHardLink:
                    c.path = _stream.ReadWString();
                    c.second = _stream.ReadWString();
                    break;
                case ECommand::RestoreSymlinkMeta:
                    c.path = _stream.ReadWString();
                    c.second = _stream.ReadWString();
                    c.hasMeta = CLinuxFlrItemMeta::Read(_stream) != nullptr;
                    break;
                case ECommand::AbandonFile:
                    c.path = _stream.ReadWString();
                    c.second = util::str_utf82w(_stream.ReadAString());
                    break;
                // A hole: offset in `offset`, length in `number`.
                case ECommand::DataHole:
                case ECommand::DataSame:
                    c.offset = _stream.ReadInt64();
                    c.number = _stream.ReadInt64();
                    break;
                case ECommand::ProbeFile:
                    c.path = _stream.ReadWString();
                    c.probe.size = _stream.ReadInt64();
                    c.probe.mtimeSeconds = _stream.ReadInt64();
                    c.probe.mtimeNanoseconds = _stream.ReadInt64();
                    c.probe.mode = _stream.ReadInt32();
                    c.probe.uid = _stream.ReadInt32();
                    c.probe.gid = _stream.ReadInt32();
                    c.probe.flags = _stream.ReadInt32();
                    if ((c.probe.flags & filerestore::linuxflr::EProbeFlag::ContentDigest) != 0)
                        _stream.Read(c.probe.digest.data(), 16);
                    c.number = c.probe.size;
                    break;
                case ECommand::DataBlockRetry:
                    c.number = _stream.ReadInt32();
                    c.path = _stream.ReadWString();
                    c.second = _stream.ReadWString();
                    block = CLinuxFlrDataBlock::Read(_stream);
                    break;
                default: throw std::runtime_error("unexpected command code " + std::to_string(c.code));
            }
            if (block) {
                block->ProcessOnRead();
                c.offset = block->Offset();
                c.size = block->Size();
                c.damaged = block->NeedToRetry();
                if (_options.keepData) c.data.assign(block->Data(), block->Data() + block->Size());
            }
            if (_options.sendStats && !(_options.noStat && _options.noStat(c))) fileLeft = AnswerStat(c, fileLeft);
            {
                std::lock_guard<std::mutex> guard(_mutex);
                _commands.push_back(c);
                _changed.notify_all();
            }
            if (_options.onCommand) _options.onCommand(c, *this);
        }
    }

    long AnswerStat(const GuestCommand& c, long fileLeft) {
        switch (c.code) {
            case ECommand::RestoreFolder: SendStat(1, 0, 0); break;
            case ECommand::RestoreSymlink:
            case ECommand::RestoreSymlinkMeta:
            case ECommand::RestoreHardLink: SendStat(0, 1, 0); break;
            case ECommand::AbandonFile:
                // As a guest does: its copy is gone, and it says so.
                SendItemAbandoned(c.path, util::str_w2utf8(c.second));
                fileLeft = 0;
                break;
            case ECommand::RestoreFile:
                if (c.number == 0) SendStat(0, 1, 0);
                return c.number;
            case ECommand::DataBlock:
                fileLeft -= c.size;
                SendStat(0, fileLeft <= 0 ? 1 : 0, c.size);
                break;
            case ECommand::DataHole:
            case ECommand::DataSame:
                fileLeft -= c.number;
                SendStat(0, fileLeft <= 0 ? 1 : 0, c.number);
                break;
            default: break;
        }
        return fileLeft;
    }

    std::function<void()> _close;
    CLinuxFlrStream _stream;
    Options _options;
    std::atomic<bool> _closed{false};
    std::atomic<int> _openingByte{-1};
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<GuestCommand> _commands;
    bool _exitReceived = false;
    bool _ended = false;
    std::string _error;
    std::thread _thread;
};

// A source tree in a temporary folder ("<dir>/src", mapped to "/t" by Mapping()), the
// two ends of an in-memory connection, and the test guest on one of them.
struct Session {
    Session() {
        std::filesystem::create_directory(dir / "src");
        auto [a, g] = io::memory_stream_t::Pair();
        appliance = std::move(a);
        guestEnd = std::move(g);
    }
    void StartGuest(TestGuest::Options options = {}) { guest = std::make_unique<TestGuest>(*guestEnd, std::move(options)); }
    std::string Src(const std::string& relative) const { return dir / ("src/" + relative); }
    std::shared_ptr<filerestore::linuxflr::CLinuxFlrWorkerPathMapping> Mapping() const {
        return MakeMapping(dir / "src", "/t");
    }

    TempDir dir;
    std::unique_ptr<io::memory_stream_t> appliance;
    std::unique_ptr<io::memory_stream_t> guestEnd;
    std::unique_ptr<TestGuest> guest;
};

// Collects log lines while alive; restores the default sink afterwards.
class LogLines {
public:
    LogLines() {
        logging::cli_log.set_sink([this](logging::level_t level, const std::string& line) {
            std::lock_guard<std::mutex> guard(_mutex);
            _lines.emplace_back(level, line);
        });
    }
    ~LogLines() { logging::cli_log.set_sink({}); }
    LogLines(const LogLines&) = delete;
    LogLines& operator=(const LogLines&) = delete;

    std::vector<std::pair<logging::level_t, std::string>> All() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _lines;
    }
    // Lines that contain `part`, at `level` when given.
    std::vector<std::string> Matching(const std::string& part, int level = -1) const {
        std::vector<std::string> out;
        for (const auto& [l, line] : All())
            if (line.find(part) != std::string::npos && (level < 0 || static_cast<int>(l) == level))
                out.push_back(line);
        return out;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<logging::level_t, std::string>> _lines;
};

}  // namespace appliancetest
