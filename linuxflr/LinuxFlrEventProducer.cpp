#include "linuxflr/LinuxFlrEventProducer.h"

#include <algorithm>
#include <exception>
#include <string>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/RuntimeExc.h"

namespace filerestore::linuxflr {

CLinuxFlrEventProducer::CLinuxFlrEventProducer(CLinuxFlrStream& stream)
    : _stream(stream), _lock(synch::IUnnamedSemaphore::Create(1)) {}

void CLinuxFlrEventProducer::EventExit() {
    synch::Synchronize guard(_lock);
    _stream.WriteInt32(EEvent::Exit);
}

void CLinuxFlrEventProducer::EventStat(long folders, long files, long bytes) {
    synch::Synchronize guard(_lock);
    _stream.WriteInt32(EEvent::Stat);
    _stream.WriteInt64(folders);
    _stream.WriteInt64(files);
    _stream.WriteInt64(bytes);
}

void CLinuxFlrEventProducer::EventBlockRetry(const std::wstring& sourcePath, const std::wstring& targetPath,
                                             unsigned long offset, int size, int tryNumber) {
    // A path the peer would refuse is refused before the event code goes out, so that
    // the stream never carries half an event.
    if (sourcePath.size() > static_cast<std::size_t>(kMaxWStringChars) ||
        targetPath.size() > static_cast<std::size_t>(kMaxWStringChars))
        throw exc::CRuntimeExc("Failed to send block retry event: path longer than " +
                               std::to_string(kMaxWStringChars) + " characters");
    synch::Synchronize guard(_lock);
    _stream.WriteInt32(EEvent::BlockRetry);
    _stream.WriteWString(sourcePath);
    _stream.WriteWString(targetPath);
    _stream.WriteUInt64(offset);
    _stream.WriteInt32(size);
    _stream.WriteInt32(tryNumber);
}

void CLinuxFlrEventProducer::EventExceptionSafe(const std::string& message) {
    ++_failures;
    try {
        // The peer accepts texts up to kMaxAStringBytes; a longer one is cut there.
        const std::size_t length = std::min(message.size(), static_cast<std::size_t>(kMaxAStringBytes));
        synch::Synchronize guard(_lock);
        _stream.WriteInt32(EEvent::Exception);
        _stream.WriteAString(length == message.size() ? message : message.substr(0, length));
    } catch (const std::exception&) {
        // The caller's failure path goes on whether or not the text got out.
    }
}

void CLinuxFlrEventProducer::WaitDelivered(int milliseconds) { _stream.RawStream().WaitDrained(milliseconds); }

bool CLinuxFlrEventProducer::EventFailureSafe(const std::string& message) {
    const bool rootCause = _failures.load() == 0 && !_stream.RawStream().IsBrokenOff();
    EventExceptionSafe(message);
    try {
        EventExit();
    } catch (const std::exception&) {
        // The stream is gone; the caller stops the connection all the same.
    }
    return rootCause;
}

}  // namespace filerestore::linuxflr
