#pragma once
// One restore request of the appliance side: the item to restore, the names to take
// from it, the overwrite choice, the restore point's time stamp and the scanned totals.
// Immutable once built.
#include <memory>
#include <string>
#include <vector>

#include "platform/PathFilter.h"

namespace zep {
class CZEPCommandArgs;
}

namespace filerestore::linuxflr {

// What a folder request takes beyond its FileFilter: more include patterns, exclude
// patterns (fslib::lindir::path_filter_t), and whether only what the root folder holds is
// restored, not the folder itself. Optional in the argument bag; absent, a request takes
// what FileFilter alone selects, root folder included.
struct SWalkSelection {
    std::vector<std::wstring> fileFilters;     // "TaskInfo.FileFilters[]"
    std::vector<std::wstring> excludeFilters;  // "TaskInfo.ExcludeFilters[]"
    bool contentsOnly = false;                 // "TaskInfo.ContentsOnly"

    bool operator==(const SWalkSelection&) const = default;
};

class CLinuxFlrWorkerRestoreTaskInfo {
public:
    // Stores the values unchanged.
    CLinuxFlrWorkerRestoreTaskInfo(const std::wstring& rootObject, const std::wstring& fileFilter,
                                   bool overwriteExistingFiles, const std::wstring& timeStamp, long filesToRestore,
                                   long directoriesToRestore, long bytesToRestore, SWalkSelection selection = {});

    std::wstring RootObject() const { return _rootObject; }
    std::wstring FileFilter() const { return _fileFilter; }
    bool OverwriteExistingFiles() const { return _overwriteExistingFiles; }
    std::wstring TimeStamp() const { return _timeStamp; }
    long FilesToRestore() const { return _filesToRestore; }
    long DirectoriesToRestore() const { return _directoriesToRestore; }
    long BytesToRestore() const { return _bytesToRestore; }
    const SWalkSelection& Selection() const { return _selection; }
    // FileFilter and the selection's patterns as the walk's filter.
    fslib::lindir::path_filter_t WalkFilter() const;

    // A new record with the request fields of `task` and the given counts; `task` is
    // left as it is. Throws exc::CRuntimeExc when `task` is empty.
    static std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> CreateWithStat(
        std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task, long files, long directories, long bytes);

    // Writes the seven "TaskInfo.*" keys, and those of the selection that are not empty
    // or false. Throws exc::CRuntimeExc for an empty pointer.
    static void ToZepArgs(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task,
                          std::shared_ptr<zep::CZEPCommandArgs> args);
    // Reads the four request keys (the bag throws for a missing one), the three counts
    // when present (0 otherwise) and the selection's keys when present. Throws exc::CRuntimeExc for an empty pointer.
    static std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> FromZepArgs(std::shared_ptr<zep::CZEPCommandArgs> args);

private:
    std::wstring _rootObject;
    std::wstring _fileFilter;
    bool _overwriteExistingFiles;
    std::wstring _timeStamp;
    long _filesToRestore;
    long _directoriesToRestore;
    long _bytesToRestore;
    SWalkSelection _selection;
};

}  // namespace filerestore::linuxflr
