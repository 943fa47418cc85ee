#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"

#include "platform/RuntimeExc.h"
#include "platform/ZepArgs.h"

namespace filerestore::linuxflr {

namespace {

const char kRootObject[] = "TaskInfo.RootObject";
const char kFileFilter[] = "TaskInfo.FileFilter";
const char kOverwriteExistingFiles[] = "TaskInfo.OverwriteExistingFiles";
const char kTimeStamp[] = "TaskInfo.TimeStamp";
const char kFilesToRestore[] = "TaskInfo.FilesToRestore";
const char kDirectoriesToRestore[] = "TaskInfo.DirectoriesToRestore";
const char kBytesToRestore[] = "TaskInfo.BytesToRestore";

long GetOptionalInt64(const zep::CZEPCommandArgs& args, const char* key) {
    return args.IsExists(key) ? args.GetInt64(key) : 0;
}

}  // namespace

CLinuxFlrWorkerRestoreTaskInfo::CLinuxFlrWorkerRestoreTaskInfo(const std::wstring& rootObject,
                                                               const std::wstring& fileFilter,
                                                               bool overwriteExistingFiles,
                                                               const std::wstring& timeStamp, long filesToRestore,
                                                               long directoriesToRestore, long bytesToRestore)
    : _rootObject(rootObject),
      _fileFilter(fileFilter),
      _overwriteExistingFiles(overwriteExistingFiles),
      _timeStamp(timeStamp),
      _filesToRestore(filesToRestore),
      _directoriesToRestore(directoriesToRestore),
      _bytesToRestore(bytesToRestore) {}

std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(
    std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task, long files, long directories, long bytes) {
    if (!task) throw exc::CRuntimeExc("Incorrect parameter <task: {null}>");
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(task->_rootObject, task->_fileFilter,
                                                            task->_overwriteExistingFiles, task->_timeStamp, files,
                                                            directories, bytes);
}

void CLinuxFlrWorkerRestoreTaskInfo::ToZepArgs(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task,
                                               std::shared_ptr<zep::CZEPCommandArgs> args) {
    if (!task) throw exc::CRuntimeExc("Incorrect parameter <task: {null}>");
    if (!args) throw exc::CRuntimeExc("Incorrect parameter <args: {null}>");
    args->SetWString(kRootObject, task->_rootObject);
    args->SetWString(kFileFilter, task->_fileFilter);
    args->SetBoolean(kOverwriteExistingFiles, task->_overwriteExistingFiles);
    args->SetWString(kTimeStamp, task->_timeStamp);
    args->SetInt64(kFilesToRestore, task->_filesToRestore);
    args->SetInt64(kDirectoriesToRestore, task->_directoriesToRestore);
    args->SetInt64(kBytesToRestore, task->_bytesToRestore);
}

std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> CLinuxFlrWorkerRestoreTaskInfo::FromZepArgs(
    std::shared_ptr<zep::CZEPCommandArgs> args) {
    if (!args) throw exc::CRuntimeExc("Incorrect parameter <args: {null}>");
    const std::wstring rootObject = args->GetWString(kRootObject);
    const std::wstring fileFilter = args->GetWString(kFileFilter);
    const bool overwrite = args->GetBoolean(kOverwriteExistingFiles);
    const std::wstring timeStamp = args->GetWString(kTimeStamp);
    const long files = GetOptionalInt64(*args, kFilesToRestore);
    const long directories = GetOptionalInt64(*args, kDirectoriesToRestore);
    const long bytes = GetOptionalInt64(*args, kBytesToRestore);
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(rootObject, fileFilter, overwrite, timeStamp, files,
                                                            directories, bytes);
}

}  // namespace filerestore::linuxflr
