/*
 * Encodes the guest's events into one buffer and writes them to the stream, summing Stats and
 * letting some other events wait so that many small reports take few writes. An event method
 * checks its arguments, takes the lock, puts the summed Stat ahead of its own fields, and then
 * flushes or leaves the bytes waiting. The sums, the buffer and the setting of the exit flag share
 * that one lock, so events of different threads cannot interleave. A separate failure counter lets
 * ThreadFailed tell the first failure from those that follow it.
 */
#include "linuxflr/guest/LinuxFlrEventProducer.h"

#include "platform/Logging.h"

#include <algorithm>
#include <exception>
#include <string>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/RuntimeExc.h"

namespace filerestore::linuxflr {

namespace {

// Larger events (a retry request's two paths) go out in more than one write.
const std::size_t kEventBufferBytes = 4096;

}  // namespace

// A negative interval becomes 0, which no elapsed time falls below, so nothing is held back. _out
// writes into _buffer rather than the stream, and therefore _buffer has to be constructed first.
CLinuxFlrEventProducer::CLinuxFlrEventProducer(CLinuxFlrStream& stream, int statIntervalMs)
    : _stream(stream),
      _statInterval(std::max(statIntervalMs, 0)),
      _lock(synch::IUnnamedSemaphore::Create(1)),
      _buffer(stream.RawStream(), kEventBufferBytes),
      _out(_buffer) {}

// Only moves the sum into the buffer; the caller decides when it is written. The number of calls,
// not the sums, tells whether a Stat is pending, so a report of zeros still goes out.
void CLinuxFlrEventProducer::PutPendingStatLocked() {
    if (_statCalls == 0) return;
    _out.WriteInt32(EEvent::Stat);
    _out.WriteInt64(_statFolders);
    _out.WriteInt64(_statFiles);
    _out.WriteInt64(_statBytes);
    _statFolders = _statFiles = _statBytes = 0;
    _statCalls = 0;
    _statSent = clock_t_::now();
}

// The flush comes first: if it throws, the deferred events still count as waiting and _sent keeps
// its old time.
void CLinuxFlrEventProducer::SendLocked() {
    _buffer.Flush();
    _deferred = 0;
    _sent = clock_t_::now();
}

void CLinuxFlrEventProducer::EventExit() {
    synch::Synchronize guard(_lock);
    if (_exitSent.load()) return;
    PutPendingStatLocked();
    _out.WriteInt32(EEvent::Exit);
    SendLocked();
    // Set only after the write returned; set earlier, a failed write would make a later call
    // return as if Exit had gone out.
    _exitSent.store(true);
}

void CLinuxFlrEventProducer::EventExitSafe() {
    try {
        EventExit();
    } catch (const std::exception&) {
        // The stream is gone; nothing more can reach the peer.
    }
}

void CLinuxFlrEventProducer::EventStat(long folders, long files, long bytes) {
    synch::Synchronize guard(_lock);
    if (_exitSent.load()) return;
    _statFolders += folders;
    _statFiles += files;
    _statBytes += bytes;
    ++_statCalls;
    // With an interval of 50 ms and the last Stat at 100 ms, calls at 110 and 130 are summed and
    // one at 150 sends all three as one event. The 256th summed call sends without waiting for the
    // interval.
    if (_statCalls < kStatItems && clock_t_::now() - _statSent < _statInterval) return;
    PutPendingStatLocked();
    SendLocked();
}

void CLinuxFlrEventProducer::FlushStat() {
    synch::Synchronize guard(_lock);
    // Either kind of waiting data is reason enough to write; the next call adds nothing when only
    // deferred events wait.
    if ((_statCalls == 0 && _deferred == 0) || _exitSent.load()) return;
    PutPendingStatLocked();
    SendLocked();
}

void CLinuxFlrEventProducer::EventBlockRetry(const std::wstring& sourcePath, const std::wstring& targetPath,
                                             unsigned long offset, int size, int tryNumber) {
    // A path the peer would refuse is refused before the event code goes out, so that
    // the stream never carries half an event.
    if (sourcePath.size() > static_cast<std::size_t>(kMaxWStringChars) ||
        targetPath.size() > static_cast<std::size_t>(kMaxWStringChars))
        throw exc::CRuntimeExc("Failed to send block retry event: path longer than " +
                               std::to_string(kMaxWStringChars) + " characters");
    // Flushes the whole buffer, so deferred events already in it reach the peer before the retry,
    // in the order they were made.
    SendEvent([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::BlockRetry);
        out.WriteWString(sourcePath);
        out.WriteWString(targetPath);
        out.WriteUInt64(offset);
        out.WriteInt32(size);
        out.WriteInt32(tryNumber);
    });
}

namespace {

// Counts wide characters, not encoded bytes; a path of exactly kMaxWStringChars passes.
void CheckEventPath(const std::wstring& path, const char* event) {
    if (path.size() > static_cast<std::size_t>(kMaxWStringChars))
        throw exc::CRuntimeExc(std::string("Failed to send ") + event + " event: path longer than " +
                               std::to_string(kMaxWStringChars) + " characters");
}

}  // namespace

void CLinuxFlrEventProducer::EventExtensionAnswer(int version, long features) {
    SendEvent([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::ExtensionAnswer);
        out.WriteInt32(version);
        out.WriteInt64(features);
    });
}

// Both paths are checked before SendEvent, since a throw inside its callback would leave an event
// code in the buffer with the next event right behind it.
void CLinuxFlrEventProducer::EventItemRestored(const std::wstring& itemPath, const std::wstring& finalPath, int kind,
                                               int outcome) {
    CheckEventPath(itemPath, "item restored");
    CheckEventPath(finalPath, "item restored");
    SendEvent([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::ItemRestored);
        out.WriteWString(itemPath);
        out.WriteWString(finalPath);
        out.WriteInt32(kind);
        out.WriteInt32(outcome);
    });
}

void CLinuxFlrEventProducer::EventItemAbandoned(const std::wstring& itemPath, const std::string& reason) {
    CheckEventPath(itemPath, "item abandoned");
    SendEvent([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::ItemAbandoned);
        out.WriteWString(itemPath);
        WriteReasonText(out, reason);
    });
}

void CLinuxFlrEventProducer::EventItemFailed(const std::wstring& itemPath, int kind, const std::string& reason) {
    CheckEventPath(itemPath, "item failed");
    SendEvent([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::ItemFailed);
        out.WriteWString(itemPath);
        out.WriteInt32(kind);
        WriteReasonText(out, reason);
    });
}

// As the summed Stat is put first, the bytes named by `counted` are on the stream before the event
// that refers to them.
void CLinuxFlrEventProducer::EventFileFailed(const std::wstring& itemPath, long size, long counted,
                                             const std::string& reason) {
    CheckEventPath(itemPath, "file failed");
    SendEvent([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::FileFailed);
        out.WriteWString(itemPath);
        out.WriteInt64(size);
        out.WriteInt64(counted);
        WriteReasonText(out, reason);
    });
}

// The body's length depends on the answer: the last number exists for SendChangedBlocks alone, so
// a reader must look at the answer first. No timer sends a deferred event; a thread that is about
// to wait has to call FlushStat.
void CLinuxFlrEventProducer::EventProbeAnswer(const std::wstring& itemPath, int answer, long bytesDigested) {
    CheckEventPath(itemPath, "probe answer");
    SendEventDeferred([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::ProbeAnswer);
        out.WriteWString(itemPath);
        out.WriteInt32(answer);
        if (answer == EProbeAnswer::SendChangedBlocks) out.WriteInt64(bytesDigested);
    });
}

void CLinuxFlrEventProducer::EventBlockDigests(const std::wstring& itemPath, long firstBlock, int count,
                                               const unsigned char* digests) {
    CheckEventPath(itemPath, "block digests");
    // The bounds also guard the byte length below. With firstBlock 10 and count 3, 48 bytes go out
    // for blocks 10, 11 and 12, and `digests` must hold them all.
    if (count < 1 || count > MaxDigestsPerEvent)
        throw exc::CRuntimeExc("Failed to send block digests event: " + std::to_string(count) + " digests");
    SendEvent([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::BlockDigests);
        out.WriteWString(itemPath);
        out.WriteInt64(firstBlock);
        out.WriteInt32(count);
        out.Write(digests, count * 16);
    });
}

void CLinuxFlrEventProducer::EventItemUpToDate(const std::wstring& itemPath, int kind) {
    CheckEventPath(itemPath, "item up to date");
    SendEventDeferred([&](CLinuxFlrStream& out) {
        out.WriteInt32(EEvent::ItemUpToDate);
        out.WriteWString(itemPath);
        out.WriteInt32(kind);
    });
}

void CLinuxFlrEventProducer::EventExceptionSafe(const std::string& message) {
    // Counted before anything can fail or return, so FailureReported is true even when the text
    // could not be sent or Exit had already gone out.
    ++_failures;
    try {
        // The peer accepts texts up to kMaxAStringBytes; a longer one is cut there.
        const std::size_t length = std::min(message.size(), static_cast<std::size_t>(kMaxAStringBytes));
        synch::Synchronize guard(_lock);
        if (_exitSent.load()) return;
        PutPendingStatLocked();
        _out.WriteInt32(EEvent::Exception);
        _out.WriteAString(length == message.size() ? message : message.substr(0, length));
        SendLocked();
    } catch (const std::exception&) {
        // The caller's failure path goes on whether or not the text got out.
    }
}

void CLinuxFlrEventProducer::ThreadFailed(const std::string& thread, const std::string& what, bool stopping,
                                          synch::CTrigger& stop) {
    // Worked out before EventExceptionSafe raises the counter; afterwards this thread's own
    // failure would keep it from ever being the root cause.
    const bool rootCause = _failures.load() == 0 && !_stream.RawStream().IsBrokenOff() && !stopping;
    EventExceptionSafe("(Guest) " + what);
    stop.Activate();
    logging::cli_log.write(rootCause ? logging::level_t::err : logging::level_t::info,
                           "Abnormal thread {" + thread + "} termination: " + what);
}

void CLinuxFlrEventProducer::WaitDelivered(int milliseconds) {
    try {
        FlushStat();
    } catch (const std::exception&) {
        // Nothing more can be delivered.
        return;
    }
    // The lock is free again here, so other threads can write during the wait. The time limit
    // covers only this wait, not the flush before it.
    _stream.RawStream().WaitDrained(milliseconds);
}

}  // namespace filerestore::linuxflr
