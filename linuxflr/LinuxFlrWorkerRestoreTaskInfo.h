#pragma once
// One restore request of the appliance side: the item to restore, the names to take
// from it, the overwrite choice, the restore point's time stamp and the scanned totals.
// Immutable once built.
#include <memory>
#include <string>

namespace zep {
class CZEPCommandArgs;
}

namespace filerestore::linuxflr {

class CLinuxFlrWorkerRestoreTaskInfo {
public:
    // Stores the values unchanged.
    CLinuxFlrWorkerRestoreTaskInfo(const std::wstring& rootObject, const std::wstring& fileFilter,
                                   bool overwriteExistingFiles, const std::wstring& timeStamp, long filesToRestore,
                                   long directoriesToRestore, long bytesToRestore);

    std::wstring RootObject() const { return _rootObject; }
    std::wstring FileFilter() const { return _fileFilter; }
    bool OverwriteExistingFiles() const { return _overwriteExistingFiles; }
    std::wstring TimeStamp() const { return _timeStamp; }
    long FilesToRestore() const { return _filesToRestore; }
    long DirectoriesToRestore() const { return _directoriesToRestore; }
    long BytesToRestore() const { return _bytesToRestore; }

    // A new record with the request fields of `task` and the given counts; `task` is
    // left as it is. Throws exc::CRuntimeExc when `task` is empty.
    static std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> CreateWithStat(
        std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task, long files, long directories, long bytes);

    // Writes all seven "TaskInfo.*" keys. Throws exc::CRuntimeExc for an empty pointer.
    static void ToZepArgs(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task,
                          std::shared_ptr<zep::CZEPCommandArgs> args);
    // Reads the four request keys (the bag throws for a missing one) and the three counts
    // when present (0 otherwise). Throws exc::CRuntimeExc for an empty pointer.
    static std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> FromZepArgs(std::shared_ptr<zep::CZEPCommandArgs> args);

private:
    std::wstring _rootObject;
    std::wstring _fileFilter;
    bool _overwriteExistingFiles;
    std::wstring _timeStamp;
    long _filesToRestore;
    long _directoriesToRestore;
    long _bytesToRestore;
};

}  // namespace filerestore::linuxflr
