/*
 * Carries a restore request through an argument bag and back, and turns its name patterns into the
 * filter of the walk. ToZepArgs and FromZepArgs use the same key constants, and what the writer
 * leaves out when empty or false the reader turns back into that same default. CreateWithStat
 * builds a second record with other counts instead of changing the first, so holders of a shared
 * record see it stay constant.
 */
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"

#include "platform/RuntimeExc.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

namespace filerestore::linuxflr {

namespace {

// A key renamed here changes for the writer and the reader together, but a bag filled under the
// former name then lacks it: a request key makes the read fail, an optional one silently reads as
// its default.
const char kRootObject[] = "TaskInfo.RootObject";
const char kFileFilter[] = "TaskInfo.FileFilter";
const char kOverwriteExistingFiles[] = "TaskInfo.OverwriteExistingFiles";
const char kTimeStamp[] = "TaskInfo.TimeStamp";
const char kFilesToRestore[] = "TaskInfo.FilesToRestore";
const char kDirectoriesToRestore[] = "TaskInfo.DirectoriesToRestore";
const char kBytesToRestore[] = "TaskInfo.BytesToRestore";
const char kFileFilters[] = "TaskInfo.FileFilters[]";
const char kExcludeFilters[] = "TaskInfo.ExcludeFilters[]";
const char kContentsOnly[] = "TaskInfo.ContentsOnly";

// Since a missing key gives 0, a zero count may mean "not counted" as well as "nothing to
// restore".
long GetOptionalInt64(const zep::CZEPCommandArgs& args, const char* key) {
    return args.IsExists(key) ? args.GetInt64(key) : 0;
}

// A missing key and a null array both give an empty list, so callers have no null case to handle.
std::vector<std::wstring> GetOptionalArray(const zep::CZEPCommandArgs& args, const char* key) {
    if (!args.IsExists(key)) return {};
    auto array = args.GetWStringArray(key);
    return array ? *array : std::vector<std::wstring>{};
}

// The key is left out for an empty list, which GetOptionalArray reads back as an empty list again.
void SetArrayUnlessEmpty(zep::CZEPCommandArgs& args, const char* key, const std::vector<std::wstring>& values) {
    if (!values.empty()) args.SetWStringArray(key, std::make_shared<std::vector<std::wstring>>(values));
}

std::vector<std::string> Utf8(const std::vector<std::wstring>& values) {
    std::vector<std::string> out;
    for (const auto& v : values) out.push_back(util::str_w2utf8(v));
    return out;
}

}  // namespace

CLinuxFlrWorkerRestoreTaskInfo::CLinuxFlrWorkerRestoreTaskInfo(const std::wstring& rootObject,
                                                               const std::wstring& fileFilter,
                                                               bool overwriteExistingFiles,
                                                               const std::wstring& timeStamp, long filesToRestore,
                                                               long directoriesToRestore, long bytesToRestore,
                                                               SWalkSelection selection)
    : _rootObject(rootObject),
      _fileFilter(fileFilter),
      _overwriteExistingFiles(overwriteExistingFiles),
      _timeStamp(timeStamp),
      _filesToRestore(filesToRestore),
      _directoriesToRestore(directoriesToRestore),
      _bytesToRestore(bytesToRestore),
      _selection(std::move(selection)) {}

// FileFilter "*.txt" with the selection's "*.log" gives the include list "*.txt", "*.log". An
// empty FileFilter adds no pattern at all, rather than an empty one.
fslib::lindir::path_filter_t CLinuxFlrWorkerRestoreTaskInfo::WalkFilter() const {
    std::vector<std::string> include;
    if (!_fileFilter.empty()) include.push_back(util::str_w2utf8(_fileFilter));
    // The loop runs over the temporary list that Utf8 returns, which lives until the loop ends, so
    // its strings can be moved out.
    for (auto& pattern : Utf8(_selection.fileFilters)) include.push_back(std::move(pattern));
    return fslib::lindir::path_filter_t(std::move(include), Utf8(_selection.excludeFilters));
}

std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(
    std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task, long files, long directories, long bytes) {
    if (!task) throw exc::CRuntimeExc("Incorrect parameter <task: {null}>");
    // Each request field is passed on by hand: a field added to the class has to be added here
    // too, or the new record loses it.
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(task->_rootObject, task->_fileFilter,
                                                            task->_overwriteExistingFiles, task->_timeStamp, files,
                                                            directories, bytes, task->_selection);
}

void CLinuxFlrWorkerRestoreTaskInfo::ToZepArgs(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task,
                                               std::shared_ptr<zep::CZEPCommandArgs> args) {
    if (!task) throw exc::CRuntimeExc("Incorrect parameter <task: {null}>");
    if (!args) throw exc::CRuntimeExc("Incorrect parameter <args: {null}>");
    // The four request keys are written even when empty or false, because FromZepArgs reads them
    // without testing for their presence.
    args->SetWString(kRootObject, task->_rootObject);
    args->SetWString(kFileFilter, task->_fileFilter);
    args->SetBoolean(kOverwriteExistingFiles, task->_overwriteExistingFiles);
    args->SetWString(kTimeStamp, task->_timeStamp);
    args->SetInt64(kFilesToRestore, task->_filesToRestore);
    args->SetInt64(kDirectoriesToRestore, task->_directoriesToRestore);
    args->SetInt64(kBytesToRestore, task->_bytesToRestore);
    SetArrayUnlessEmpty(*args, kFileFilters, task->_selection.fileFilters);
    SetArrayUnlessEmpty(*args, kExcludeFilters, task->_selection.excludeFilters);
    if (task->_selection.contentsOnly) args->SetBoolean(kContentsOnly, true);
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
    SWalkSelection selection;
    selection.fileFilters = GetOptionalArray(*args, kFileFilters);
    selection.excludeFilters = GetOptionalArray(*args, kExcludeFilters);
    // The presence test has to come first: it keeps GetBoolean from being called for a key that
    // the writer leaves out when the flag is false.
    selection.contentsOnly = args->IsExists(kContentsOnly) && args->GetBoolean(kContentsOnly);
    return std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(rootObject, fileFilter, overwrite, timeStamp, files,
                                                            directories, bytes, std::move(selection));
}

}  // namespace filerestore::linuxflr
