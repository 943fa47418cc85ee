#pragma once
// Progress snapshot of an appliance-side restore operation. A plain value holder: no
// lock, no computation. Travels to the host in its argument bag.
#include <memory>
#include <string>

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

    // Writes the thirteen "WorkerState.*" keys; the percentage as a 32-bit integer in
    // thousandths, truncated toward zero. Throws exc::CRuntimeExc for an empty pointer.
    static void ToZepArgs(std::shared_ptr<CLinuxFlrWorkerState> state, std::shared_ptr<zep::CZEPCommandArgs> args);
    // Reads the twelve keys that every snapshot has (the bag throws for a missing one)
    // and "WorkerState.Idle" when present, false otherwise, as bags of older peers lack
    // it. Throws exc::CRuntimeExc for an empty pointer.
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
};

}  // namespace filerestore::linuxflr
