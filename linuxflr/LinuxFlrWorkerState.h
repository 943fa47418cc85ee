#pragma once
// Progress snapshot of an appliance-side restore operation. A plain value holder: no
// lock, no computation. Travels to the host in its argument bag.
#include <memory>
#include <string>
#include <vector>

namespace zep {
class CZEPCommandArgs;
}

namespace filerestore::linuxflr {

class CLinuxFlrWorkerState {
public:
    // Every field at its default: empty texts, zero percentage and counters.
    CLinuxFlrWorkerState() = default;
    static std::shared_ptr<CLinuxFlrWorkerState> Create();

    std::wstring ItemName() const { return _itemName; }
    void ItemName(const std::wstring& value) { _itemName = value; }
    std::wstring Exception() const { return _exception; }
    void Exception(const std::wstring& value) { _exception = value; }
    double CompletionPercents() const { return _completionPercents; }
    void CompletionPercents(double value) { _completionPercents = value; }

    long BytesToRestore() const { return _bytesToRestore; }
    void BytesToRestore(long value) { _bytesToRestore = value; }
    long BytesTransmitted() const { return _bytesTransmitted; }
    void BytesTransmitted(long value) { _bytesTransmitted = value; }
    long BytesRestored() const { return _bytesRestored; }
    void BytesRestored(long value) { _bytesRestored = value; }
    long DirectoriesToRestore() const { return _directoriesToRestore; }
    void DirectoriesToRestore(long value) { _directoriesToRestore = value; }
    long DirectoriesTransmitted() const { return _directoriesTransmitted; }
    void DirectoriesTransmitted(long value) { _directoriesTransmitted = value; }
    long DirectoriesRestored() const { return _directoriesRestored; }
    void DirectoriesRestored(long value) { _directoriesRestored = value; }
    long FilesToRestore() const { return _filesToRestore; }
    void FilesToRestore(long value) { _filesToRestore = value; }
    long FilesTransmitted() const { return _filesTransmitted; }
    void FilesTransmitted(long value) { _filesTransmitted = value; }
    long FilesRestored() const { return _filesRestored; }
    void FilesRestored(long value) { _filesRestored = value; }
    // True once nothing queued is left to write: no request queued or running, and every
    // command pushed for them written to the stream (or dropped by a stopped pipeline,
    // which the Exception text tells). The restore is complete when every restored
    // counter has reached its to-restore counter and the snapshot is idle.
    bool Idle() const { return _idle; }
    void Idle(bool value) { _idle = value; }
    // The first failure reported (the root cause); Exception is the latest, which is
    // often only a consequence of the first.
    std::wstring FirstException() const { return _firstException; }
    void FirstException(const std::wstring& value) { _firstException = value; }
    // Bytes of data blocks sent again because the guest asked for them.
    long BytesRetried() const { return _bytesRetried; }
    void BytesRetried(long value) { _bytesRetried = value; }
    // The guest side has ended its side of the connection (its Exit event, or the
    // stream failed): nothing more will be restored.
    bool GuestEnded() const { return _guestEnded; }
    void GuestEnded(bool value) { _guestEnded = value; }
    // Special files (devices, FIFOs, sockets) that were left out, and the first few of
    // their source paths.
    long SpecialFilesSkipped() const { return _specialFilesSkipped; }
    void SpecialFilesSkipped(long value) { _specialFilesSkipped = value; }
    std::vector<std::wstring> SkippedPaths() const { return _skippedPaths; }
    void SkippedPaths(const std::vector<std::wstring>& value) { _skippedPaths = value; }
    // Update: items found already on the target as the source has them, left alone and
    // not sent (files, links, hard links and special files), and the bytes of those
    // files. They are taken off the to-restore counters and never counted as restored.
    long FilesUpToDate() const { return _filesUpToDate; }
    void FilesUpToDate(long value) { _filesUpToDate = value; }
    long BytesUpToDate() const { return _bytesUpToDate; }
    void BytesUpToDate(long value) { _bytesUpToDate = value; }
    // Block-delta: bytes of changed files that the guest took from the existing file
    // instead of the stream. They count as restored (the file is whole) but were not sent.
    long BytesMatched() const { return _bytesMatched; }
    void BytesMatched(long value) { _bytesMatched = value; }

    // Writes the twenty-one "WorkerState.*" keys; the percentage as a 32-bit integer in
    // thousandths, truncated toward zero. Throws exc::CRuntimeExc for an empty pointer.
    static void ToZepArgs(std::shared_ptr<CLinuxFlrWorkerState> state, std::shared_ptr<zep::CZEPCommandArgs> args);
    // Reads the twelve keys that every snapshot has (the bag throws for a missing one)
    // and the later ones ("WorkerState.Idle" and after) when present, at their defaults
    // otherwise, as bags of older peers lack them. Throws exc::CRuntimeExc for an empty
    // pointer.
    static std::shared_ptr<CLinuxFlrWorkerState> FromZepArgs(std::shared_ptr<zep::CZEPCommandArgs> args);

private:
    std::wstring _itemName;
    std::wstring _exception;
    double _completionPercents = 0.0;
    long _bytesToRestore = 0;
    long _bytesTransmitted = 0;
    long _bytesRestored = 0;
    long _directoriesToRestore = 0;
    long _directoriesTransmitted = 0;
    long _directoriesRestored = 0;
    long _filesToRestore = 0;
    long _filesTransmitted = 0;
    long _filesRestored = 0;
    bool _idle = false;
    std::wstring _firstException;
    long _bytesRetried = 0;
    bool _guestEnded = false;
    long _specialFilesSkipped = 0;
    std::vector<std::wstring> _skippedPaths;
    long _filesUpToDate = 0;
    long _bytesUpToDate = 0;
    long _bytesMatched = 0;
};

}  // namespace filerestore::linuxflr
