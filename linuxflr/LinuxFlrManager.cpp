/*
 * Runs at most one restore worker for the whole process, held in static members that _accessLock
 * guards. Start creates the trigger, context and worker; Restore then scans a source to learn its
 * totals and hands the counted task to the worker; State and WaitStateChange watch it, and Stop
 * ends it. Without a worker these calls throw, but the extension's results can still be read after
 * a stop.
 */
#include "linuxflr/LinuxFlrManager.h"

#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/DirEnum.h"
#include "platform/FsUtil.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

std::shared_ptr<CLinuxFlrWorker> CLinuxFlrManager::_worker;
bool CLinuxFlrManager::_stopping = false;
std::shared_ptr<synch::IUnnamedSemaphore> CLinuxFlrManager::_accessLock = synch::IUnnamedSemaphore::Create(1);
std::shared_ptr<CLinuxFlrExtensionState> CLinuxFlrManager::_lastExtension;
// The settled count as it was just before the latest State snapshot; WaitStateChange measures
// against it.
unsigned long CLinuxFlrManager::_stateChangesSeen = 0;

void CLinuxFlrManager::Start(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, io::binary_stream_tt& stream,
                             bool compress, bool checkSum, const SLinuxFlrWorkerSettings& settings) {
    Start(std::move(pathMapping), stream, compress, checkSum, SLinuxFlrRestoreOptions{}, settings);
}

void CLinuxFlrManager::Start(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, io::binary_stream_tt& stream,
                             bool compress, bool checkSum, const SLinuxFlrRestoreOptions& options,
                             const SLinuxFlrWorkerSettings& settings) {
    synch::Synchronize guard(_accessLock);
    if (_worker) throw exc::CRuntimeExc("Failed to start linux file level restore worker: Worker is already started");
    auto trigger = synch::CTrigger::Create();
    auto context = CLinuxFlrContext::Create(std::move(pathMapping), stream, compress, checkSum);
    context->SetRestoreOptions(options);
    // The previous restore's reports end here, even if the worker below cannot be created or run.
    // A context that fails to construct throws earlier and leaves them readable.
    _lastExtension.reset();
    auto worker = std::make_shared<CLinuxFlrWorker>(trigger, context, settings);
    // Set only once the worker is fully constructed, so a throwing constructor leaves the manager
    // without a worker and Start can be called again.
    _worker = worker;
    try {
        synch::IThread::Run(_worker);
    } catch (...) {
        // The pipeline already runs: end it before reporting that nothing started.
        _worker->Stop();
        _worker.reset();
        throw;
    }
}

std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> CLinuxFlrManager::Restore(
    std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task) {
    // Held through the whole scan, so the worker cannot be stopped or released before the task is
    // added. State and Stop wait for that long.
    synch::Synchronize guard(_accessLock);
    if (!_worker) throw exc::CRuntimeExc("Failed to start restore task: Worker isn't started");
    if (_stopping) throw exc::CRuntimeExc("Failed to start restore task: Worker is stopping");
    if (!task) throw exc::CRuntimeExc("Incorrect parameter <task: {null}>");
    auto pathMapping = _worker->Context()->PathMapping();
    long files = 0;
    long directories = 0;
    long bytes = 0;
    // Counts go in the order files, directories, bytes, while the context's Stat methods take
    // directories first. All are long, so the compiler would not notice a swap.
    ScanSourceFolder(task, pathMapping, &files, &directories, &bytes,
                     _worker->Context()->Extension()->Options().keepGoing);
    auto result = CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(task, files, directories, bytes);
    _worker->AddRestoreTask(result);
    return result;
}

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrManager::State() {
    synch::Synchronize guard(_accessLock);
    if (!_worker) throw exc::CRuntimeExc("Failed to get worker state: Worker isn't started");
    // Taken before the snapshot: a change while it is made counts as not seen.
    _stateChangesSeen = _worker->Context()->SettledChanges();
    return _worker->WorkerState();
}

// Callers must hold _accessLock. A current worker comes first, then what the last stop left
// behind; `action` only completes the error text.
std::shared_ptr<CLinuxFlrExtensionState> CLinuxFlrManager::ExtensionState(const char* action) {
    if (_worker) return _worker->Context()->Extension();
    if (_lastExtension) return _lastExtension;
    throw exc::CRuntimeExc(std::string("Failed to get ") + action + ": Worker isn't started");
}

std::vector<SLinuxFlrItemReport> CLinuxFlrManager::TakeItemReports() {
    synch::Synchronize guard(_accessLock);
    return ExtensionState("item reports")->TakeReports();
}

std::vector<SLinuxFlrItemReport> CLinuxFlrManager::AbandonedItems() {
    synch::Synchronize guard(_accessLock);
    return ExtensionState("abandoned items")->Abandoned();
}

long CLinuxFlrManager::ExtensionFeatures() {
    synch::Synchronize guard(_accessLock);
    const auto extension = ExtensionState("extension features");
    // -1 means that no choice has been made yet, which a caller can tell apart from a choice of no
    // features, 0.
    return extension->Chosen() ? extension->Features() : -1;
}

// Waits for a change since the latest State call, not since this call: if State saw count 4 and it
// is 5 by now, the result is true at once. The shared pointer keeps the context alive if Stop
// releases the worker meanwhile.
bool CLinuxFlrManager::WaitStateChange(int milliseconds) {
    std::shared_ptr<CLinuxFlrContext> context;
    unsigned long seen = 0;
    {
        synch::Synchronize guard(_accessLock);
        if (!_worker) throw exc::CRuntimeExc("Failed to wait for worker state: Worker isn't started");
        context = _worker->Context();
        seen = _stateChangesSeen;
    }
    // Without the lock, so that the other calls go on meanwhile.
    return context->WaitSettledChange(seen, milliseconds);
}

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrManager::Stop() {
    std::shared_ptr<CLinuxFlrWorker> worker;
    {
        synch::Synchronize guard(_accessLock);
        if (!_worker) throw exc::CRuntimeExc("Failed to stop worker: Worker isn't started");
        if (_stopping) throw exc::CRuntimeExc("Failed to stop worker: Worker is stopping");
        // The flag makes a second Stop and new Restore calls throw, while _worker stays set so
        // that State still answers during the stop and Start is still refused.
        _stopping = true;
        worker = _worker;
    }
    // However the stop ends, the operation is over afterwards.
    struct SRelease {
        ~SRelease() {
            synch::Synchronize guard(_accessLock);
            // The item reports and abandoned items stay readable until the next Start.
            if (_worker) _lastExtension = _worker->Context()->Extension();
            _worker.reset();
            _stopping = false;
        }
    } release;
    // Runs without _accessLock, which the release needs afterwards. The final state is taken
    // before `release` is destroyed, and as `worker` outlives `release`, dropping _worker under
    // the lock does not destroy the worker there.
    worker->Stop();
    return worker->WorkerState();
}

// Fills the three counts for one task, replacing what they held. `goOn` only sets a handler for
// entries the walk leaves out.
void CLinuxFlrManager::ScanSourceFolder(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task,
                                        std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, long* filesToRestore,
                                        long* directoriesToRestore, long* bytesToRestore, bool goOn) {
    if (!filesToRestore)
        throw exc::CRuntimeExc("CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <filesToRestore: {null}>");
    if (!directoriesToRestore)
        throw exc::CRuntimeExc(
            "CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <directoriesToRestore: {null}>");
    if (!bytesToRestore)
        throw exc::CRuntimeExc("CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <bytesToRestore: {null}>");
    if (!task) throw exc::CRuntimeExc("CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <task: {null}>");
    if (!pathMapping)
        throw exc::CRuntimeExc("CLinuxFlrManager::ScanSourceFolder(): Incorrect parameter <pathMapping: {null}>");

    const std::wstring sourcePath = pathMapping->ToSourcePath(task->RootObject());
    logging::cli_log.info("[LinuxFLR] Preparing restore operation. Scanning source path '" +
                          util::str_w2utf8(sourcePath) + "'");
    *filesToRestore = 0;
    *directoriesToRestore = 0;
    *bytesToRestore = 0;
    // A folder comes back as false with the counts still zero, and the walk then adds to them
    // entry by entry.
    if (!IsSingleFileOrLink(sourcePath, filesToRestore, directoriesToRestore, bytesToRestore)) {
        fslib::lindir::lin_dir_enum walk;
        // The restore's walk names what it leaves out.
        if (goOn) walk.SetLeftOutHandler([](const std::string&, bool, int) {});
        // The walk ends at a null batch as well as at an empty one, and single entries may be null
        // too.
        for (auto batch = walk.RBegin(sourcePath, task->WalkFilter(), !task->Selection().contentsOnly);
             batch && !batch->empty(); batch = walk.RNext()) {
            for (const auto& entry : *batch)
                if (entry) CLinuxFlrWorker::CountEntry(*entry, filesToRestore, directoriesToRestore, bytesToRestore);
        }
    }
    logging::cli_log.info("[LinuxFLR] Stat: " + util::str_from_int64(*filesToRestore) + " files, " +
                          util::str_from_int64(*directoriesToRestore) + " directories, " +
                          util::str_from_int64(*bytesToRestore) + " bytes to restore");
}

// Returns true when the source needs no walk. A file of 4096 bytes gives 1 file and 4096 bytes, a
// link 1 file and no bytes. The directory count is left alone, so the caller must have zeroed it.
bool CLinuxFlrManager::IsSingleFileOrLink(const std::wstring& sourcePath, long* filesToRestore,
                                          long* directoriesToRestore, long* bytesToRestore) {
    (void)directoriesToRestore;  // a single item is never a folder
    util::file_short_stat_t stat;
    stat.size = 0;
    stat.isFile = stat.isDirectory = stat.isSymlink = false;
    if (!util::fs_short_stat(sourcePath, stat))
        throw exc::CRuntimeExc("Source item '" + util::str_w2utf8(sourcePath) + "' does not exists");
    // Tested before the other kinds, so an item flagged as a link is counted as one whatever else
    // is set.
    if (stat.isSymlink) {
        *filesToRestore = 1;
        return true;
    }
    if (stat.isFile) {
        *filesToRestore = 1;
        *bytesToRestore = static_cast<long>(stat.size);
        return true;
    }
    if (stat.isDirectory) return false;
    // Reached by an item that is neither link, file nor folder, so such an item cannot be the root
    // of a task.
    throw exc::CRuntimeExc("Unknown type of source item '" + util::str_w2utf8(sourcePath) + "'");
}

}  // namespace filerestore::linuxflr
