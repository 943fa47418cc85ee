/*
 * Turns restore requests into a stream of commands on the appliance and holds the guest's entry
 * point. AddRestoreTask queues a request; the thread takes one at a time, walks its source and
 * pushes a command for each item it restores to the flow sender, a folder before its contents and
 * the folder's metadata after them. The first request may negotiate protocol features, which
 * decide how links, special files and metadata are sent. The context collects totals, failures and
 * progress, and the totals are corrected as the walk departs from the earlier scan. Stop activates
 * the trigger and then runs the stop sequence.
 */
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/guest/LinuxFlrFlowReceiver.h"
#include "platform/Logging.h"

#include <cerrno>
#include <vector>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/appliance/LinuxFlrSourceFailure.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/appliance/LinuxFlrFlowSender.h"
#include "linuxflr/appliance/LinuxFlrStopSequence.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/appliance/LinuxFlrTaskEventMonitor.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

// ---------------------------------------------------------------------------------
// Appliance side
// ---------------------------------------------------------------------------------

namespace {

// An idle worker looks at the trigger again after about this long; Stop cuts the wait short with
// an empty entry.
const int kQueueWaitMs = 618;

// True when a walk made the entry and gave it the item's status.
bool HasStatus(const CLinuxFlrWorker::entry_t& entry) { return entry.status.st_mode != 0; }

}  // namespace

CLinuxFlrWorker::CLinuxFlrWorker(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context,
                                 SLinuxFlrWorkerSettings settings)
    : synch::IThread(std::move(trigger)), _context(std::move(context)), _settings(settings) {
    if (!_context) throw exc::CRuntimeExc("Incorrect parameter <context: {null}>");
    _context->SetSourceHook(_settings.sourceHook);
    // Built ahead of the try block because StopSequence dereferences it, also when called from the
    // catch. The monitor is passed there as a plain pointer, since it may not exist yet at that
    // point.
    _flowSender = std::make_shared<CLinuxFlrFlowSender>(Terminator(), _context);
    try {
        // The monitor gets a trigger of its own besides the worker's, so activating the worker's
        // trigger is not the same as ending the monitor's loop.
        _eventMonitor = std::make_shared<CLinuxFlrTaskEventMonitor>(synch::CTrigger::Create(), _context, Terminator());
        _restoreTasks = std::make_shared<synch::CSyncLimitedList<CLinuxFlrWorkerRestoreTaskInfo>>(
            std::shared_ptr<const synch::CTrigger>(Terminator()));
        // Runs before the opening byte is written, so whatever the guest sends in reply already
        // has a reader.
        synch::IThread::Run(_eventMonitor);
        _context->Stream().WriteUInt8(kOpeningByte);
    } catch (...) {
        // Nothing may keep running on the host's stream once the exception has left.
        Terminator()->Activate();
        StopSequence().Abandon();
        throw;
    }
}

CLinuxFlrWorker::~CLinuxFlrWorker() = default;

namespace {

// Two patterns "*.log" and "*.tmp" give "*.log, *.tmp"; an empty list gives "<empty>", so that the
// log line shows no gap.
std::string JoinPatterns(const std::vector<std::wstring>& patterns) {
    std::string text;
    for (const auto& p : patterns) text += (text.empty() ? "" : ", ") + util::str_w2utf8(p);
    return text.empty() ? "<empty>" : text;
}

// The part of a request beyond its FileFilter, when it has one.
void LogSelection(const SWalkSelection& selection) {
    if (selection == SWalkSelection{}) return;
    logging::cli_log.info("[LinuxFLR] Restore task selection (File filters: " + JoinPatterns(selection.fileFilters) +
                          "; Exclude filters: " + JoinPatterns(selection.excludeFilters) +
                          "; Contents only: " + util::str_from_bool(selection.contentsOnly) + ")");
}

}  // namespace

// Carries out one request after the other. An exception from Restore leaves the loop as well, so
// requests still queued behind the failed one are not started.
void CLinuxFlrWorker::Main() {
    logging::cli_log.info("[LinuxFLR] Linux file level restore worker has been started");
    logging::cli_log.info(util::str_format("           Options: Compress = %1, CheckSum = %2",
                                           {util::str_from_bool(_context->OptionCompress()),
                                            util::str_from_bool(_context->OptionCheckSum())}));
    // However the thread ends, nothing still queued will be carried out.
    struct SEnded {
        CLinuxFlrContext& context;
        // Runs when Main is left, therefore after the catch block has recorded a failure in the
        // context.
        ~SEnded() { context.StatWorkerEnded(); }
    } ended{*_context};
    try {
        while (!Terminated()) {
            std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task;
            // The empty entry pushed by Stop lands here too: it is skipped, and the loop condition
            // then finds the trigger active.
            if (!_restoreTasks->Pop(task, kQueueWaitMs) || !task) continue;
            const std::wstring filter = task->FileFilter();
            logging::cli_log.info("[LinuxFLR] Restore task received (Item path: " +
                                  util::str_w2utf8(task->RootObject()) +
                                  ", File filter: " + (filter.empty() ? std::string("<empty>") : util::str_w2utf8(filter)) +
                                  ", Overwrite existing files: " + util::str_from_bool(task->OverwriteExistingFiles()) +
                                  ")");
            LogSelection(task->Selection());
            struct SFinished {
                CLinuxFlrContext& context;
                // As a destructor it also runs when Restore throws, so a request counted by
                // StatRequestQueued is counted as finished on either way out.
                ~SFinished() { context.StatRequestFinished(); }
            } finished{*_context};
            Restore(task);
        }
    } catch (const std::exception& e) {
        // The host sees the failure in its next snapshot; the thread still ends by it, so
        // that the stop sequence reports it.
        _context->StatException(std::string("(Appliance) ") + e.what());
        throw;
    }
    logging::cli_log.info("[LinuxFLR] Linux file level restore worker has been terminated");
}

// Totals and the queued count are raised before the push, because the worker may take the request
// at once; otherwise it could be counted as finished before it was counted as queued. A null task
// is refused since a null entry is the wake-up sign of Stop.
void CLinuxFlrWorker::AddRestoreTask(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task) {
    if (!task) throw exc::CRuntimeExc("Incorrect parameter <task: {null}>");
    _context->StatIncrementTotal(task->DirectoriesToRestore(), task->FilesToRestore(), task->BytesToRestore());
    _context->StatRequestQueued();
    _restoreTasks->Push(std::move(task));
}

void CLinuxFlrWorker::Stop() {
    // Must come before the empty entry: a worker woken first would find the trigger still inactive
    // and go back to waiting.
    Terminator()->Activate();
    // An empty entry wakes a worker thread that waits for a request; it skips the entry
    // and finds the trigger active.
    _restoreTasks->Push(nullptr);
    StopSequence().Run();
}

// Creates a new object for each use. It refers to members of this worker, so it must not outlive
// it.
CLinuxFlrStopSequence CLinuxFlrWorker::StopSequence() {
    return CLinuxFlrStopSequence(*_context, *_flowSender, _eventMonitor.get(), *this, _settings);
}

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrWorker::WorkerState() { return _context->State(); }

std::shared_ptr<CLinuxFlrContext> CLinuxFlrWorker::Context() { return _context; }

void CLinuxFlrWorker::CheckForFailedState() { StopSequence().CheckForFailedState(); }

void CLinuxFlrWorker::Push(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Counted before it enters the pipeline, so that the written count never runs ahead.
    // A command that a stopping pipeline refuses or drops is settled by the writer's end.
    _context->StatCommandPushed();
    _flowSender->Push(std::move(command));
}

// ---- One restore request

void CLinuxFlrWorker::Restore(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task) {
    const std::wstring sourcePath = _context->PathMapping()->ToSourcePath(task->RootObject());
    // Retry requests may read below this path only; registered before any of its commands.
    _context->AddSourceRoot(sourcePath);
    logging::cli_log.info("[LinuxFLR] Processing restore task '" + util::str_w2utf8(sourcePath) + "'");
    // Counts start from zero for each request, since SettleTotals compares them with the scan of
    // that one request.
    _walked = SWalked{};
    // The settings carry the extension offer, so they have to leave before NegotiateExtension
    // waits for an answer. Both precede the first item, because the agreed features decide which
    // commands the items become.
    SendTaskSettings(task);
    NegotiateExtension();
    // Hard links reach back to earlier requests of the connection only when the guest
    // follows them there.
    if (!_context->Extension()->Uses(EExtension::CrossRequestLinks)) _firstLinkPaths.clear();
    // A file or link named directly needs no walk; false means a folder, which is walked below.
    if (SendSingleFileOrLink(sourcePath)) {
        SettleTotals(*task);
        return;
    }

    fslib::lindir::lin_dir_enum walk;
    // What the walk cannot read is handed to LeaveOut, which either reports it and lets the walk
    // go on or throws and so ends the request.
    walk.SetLeftOutHandler([this](const std::string& path, bool isFolder, int error) { LeaveOut(path, isFolder, error); });
    for (auto batch = walk.RBegin(sourcePath, task->WalkFilter(), !task->Selection().contentsOnly);
         batch && !batch->empty(); batch = walk.RNext()) {
        // Once stopping, the rest of the tree would produce nothing: leave the walk.
        if (Terminated()) break;
        for (const auto& item : *batch) {
            if (Terminated()) break;
            if (!item) continue;
            const entry_t& entry = *item;
            // Counted before it is known whether the item can be sent. An abandoned 100-byte file
            // stays in _walked while AbandonItem takes 1 file and 100 bytes off the total; were it
            // missing here, SettleTotals would take it off a second time.
            CountEntry(entry, &_walked.files, &_walked.directories, &_walked.bytes);
            // When the feature is agreed, the four special kinds are sent. Without it each reaches
            // its own branch below, which logs the item and counts it as skipped.
            if ((entry.isCharDevice || entry.isBlockDevice || entry.isFifo || entry.isSocket) &&
                _context->Extension()->Uses(EExtension::SpecialFiles)) {
                RestoreSpecial(entry);
            } else if (entry.isCharDevice) {
                logging::cli_log.info("[LinuxFLR] Skipping (S_IFCHR) character device '" +
                                      util::str_w2utf8(GetFullPath(entry)) + "'");
                _context->StatSkipped(GetFullPath(entry));
            } else if (entry.isBlockDevice) {
                logging::cli_log.info("[LinuxFLR] Skipping (S_IFBLK) block device '" +
                                      util::str_w2utf8(GetFullPath(entry)) + "'");
                _context->StatSkipped(GetFullPath(entry));
            } else if (entry.isFifo) {
                logging::cli_log.info("[LinuxFLR] Skipping (S_IFIFO) FIFO '" + util::str_w2utf8(GetFullPath(entry)) +
                                      "'");
                _context->StatSkipped(GetFullPath(entry));
            } else if (entry.isSocket) {
                logging::cli_log.info("[LinuxFLR] Skipping (S_IFSOCK) socket '" +
                                      util::str_w2utf8(GetFullPath(entry)) + "'");
                _context->StatSkipped(GetFullPath(entry));
            } else if (entry.isSymlink) {
                RestoreSymlink(entry);
            } else if (entry.isDirectory) {
                // The folder itself goes out now so that its contents have a place;
                // RestoreFolderAcl merely notes that its metadata is still owed.
                RestoreFolder(entry);
                RestoreFolderAcl(entry);
            } else {
                RestoreFile(entry);
            }
        }
    }
    RestoreFolderAclFinalize();
    // An interrupted walk has seen part of the tree only, so its counts must not replace those of
    // the scan.
    if (!Terminated()) SettleTotals(*task);
}

// A symbolic link counts as a file without bytes, and special files count as nothing. A folder
// holding a 10-byte file, a link and a FIFO gives 1 directory, 2 files and 10 bytes. The counters
// are added to, not reset.
void CLinuxFlrWorker::CountEntry(const entry_t& entry, long* filesToRestore, long* directoriesToRestore,
                                 long* bytesToRestore) {
    if (entry.isBlockDevice || entry.isCharDevice || entry.isFifo || entry.isSocket) return;
    if (entry.isSymlink) {
        ++*filesToRestore;
    } else if (!entry.isDirectory) {
        ++*filesToRestore;
        *bytesToRestore += static_cast<long>(entry.size);
    } else {
        ++*directoriesToRestore;
    }
}

// Adds the difference between walk and scan, which may be negative. With 5 files and 100 bytes
// scanned but 4 files and 80 bytes met, the total changes by -1 file and -20 bytes.
void CLinuxFlrWorker::SettleTotals(const CLinuxFlrWorkerRestoreTaskInfo& task) {
    const long directories = _walked.directories - task.DirectoriesToRestore();
    const long files = _walked.files - task.FilesToRestore();
    const long bytes = _walked.bytes - task.BytesToRestore();
    if (directories == 0 && files == 0 && bytes == 0) return;
    logging::cli_log.info("[LinuxFLR] The source changed after it was scanned; the totals follow what was sent (" +
                          util::str_from_int64(_walked.files) + " files, " +
                          util::str_from_int64(_walked.directories) + " directories, " +
                          util::str_from_int64(_walked.bytes) + " bytes)");
    _context->StatIncrementTotal(directories, files, bytes);
}

// Without keepGoing the exception ends the request and with it the worker thread. With it, the
// item is logged and reported as abandoned. The totals are not touched here: what the walk does
// not deliver is not counted in _walked, so SettleTotals takes it off at the end.
void CLinuxFlrWorker::LeaveOut(const std::string& path, bool isFolder, int error) {
    // ENOTDIR belongs here as well: a folder on the way to the item has been replaced by something
    // that is not a folder.
    const bool vanished = error == ENOENT || error == ENOTDIR;
    if (!_context->Extension()->Options().keepGoing) {
        if (vanished) throw exc::CRuntimeExc("Source item '" + path + "' vanished while the source was walked");
        throw exc::CRuntimeExc((isFolder ? "Failed to enumerate directory '" : "Failed to read the status of '") +
                               path + "': " + util::str_from_errno(error));
    }
    std::string reason = vanished ? "vanished while the source was walked"
                                  : "could not be read: " + util::str_from_errno(error);
    if (isFolder) reason += " (left out with everything below it)";
    logging::cli_log.warn("[LinuxFLR] Leaving out '" + path + "': " + reason);
    SLinuxFlrItemReport report;
    report.itemPath = util::str_utf82w(path);
    report.kind = isFolder ? EItemKind::Folder : EItemKind::File;
    report.outcome = EItemOutcome::Abandoned;
    report.reason = reason;
    _context->Extension()->AddAbandoned(std::move(report));
}

// Bit 0 of the flags stands for overwriting and the offer is or-ed in: a request that overwrites
// and offers the extension sends 1 | OfferFlag. The offer is repeated with the settings of each
// request while the option is on, though the answer is not awaited again once the features are
// chosen.
void CLinuxFlrWorker::SendTaskSettings(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task) {
    long flags = task->OverwriteExistingFiles() ? 1L : 0L;
    if (_context->Extension()->Options().offerExtension) flags |= EExtension::OfferFlag;
    Push(CLinuxFlrChainCommand::CreateTaskSettings(flags, task->TimeStamp()));
}

// Returns at once when nothing is offered or the choice has been made already. No answer, or an
// answer without a usable feature, is not an error: the restore goes on without the extension.
void CLinuxFlrWorker::NegotiateExtension() {
    const auto extension = _context->Extension();
    if (!extension->Options().offerExtension || extension->Chosen()) return;
    // The callback lets a stop end the wait before answerWaitMs has passed.
    extension->WaitAnswer(extension->Options().answerWaitMs, [this] { return Terminated(); });
    if (Terminated()) return;
    const long features = extension->Choose();
    if (!extension->Answered()) {
        logging::cli_log.info(
            "[LinuxFLR] The guest did not answer the protocol extension offer; the restore goes on in the plain "
            "protocol");
        return;
    }
    if (features == 0) {
        logging::cli_log.info("[LinuxFLR] The guest answered the protocol extension offer with version " +
                              util::str_from_int32(extension->AnswerVersion()) + " and features " +
                              util::str_from_int64(extension->AnswerFeatures()) +
                              "; none of them is used, the restore goes on in the plain protocol");
        return;
    }
    // Queued behind the settings and ahead of the first item, so the guest learns of the features
    // before a command that relies on them.
    Push(CLinuxFlrChainCommand::CreateExtensionSelect(features));
    logging::cli_log.info("[LinuxFLR] Protocol extension agreed (version " + util::str_from_int32(EExtension::Version) +
                          ", features: " + CLinuxFlrExtensionState::FeatureNames(features) + ")");
}

// Returns true when the item has been sent and false for a folder. A missing item throws, and so
// does a device, FIFO or socket named directly as the root of a request.
bool CLinuxFlrWorker::SendSingleFileOrLink(const std::wstring& sourcePath) {
    util::file_short_stat_t stat;
    stat.size = 0;
    stat.isFile = stat.isDirectory = stat.isSymlink = false;
    if (!util::fs_short_stat(sourcePath, stat))
        throw exc::CRuntimeExc("Source item '" + util::str_w2utf8(sourcePath) + "' does not exists");
    // Tested first, so a link named as the root is restored as a link and not as the file it
    // points to.
    if (stat.isSymlink) {
        entry_t entry;
        ItemInitDefault(entry);
        ItemSetPath(entry, sourcePath);
        entry.isSymlink = true;
        entry.linkTarget = posix::posix_file_t::GetSymbolicLinkTargetPath(util::str_w2utf8(sourcePath));
        _walked.files = 1;
        RestoreSymlink(entry);
        return true;
    }
    if (stat.isFile) {
        // The entry is made by hand and has no status from a walk, so RestoreFile reads the
        // metadata by path. _walked is set here because CountEntry is not called for a single
        // item.
        entry_t entry;
        ItemInitDefault(entry);
        ItemSetPath(entry, sourcePath);
        entry.size = stat.size;
        _walked.files = 1;
        _walked.bytes = static_cast<long>(stat.size);
        RestoreFile(entry);
        return true;
    }
    if (stat.isDirectory) return false;
    throw exc::CRuntimeExc("Unknown type of source item '" + util::str_w2utf8(sourcePath) + "'");
}

void CLinuxFlrWorker::Pushed(const std::wstring& sourcePath) {
    _context->SourceMoment(ESourceMoment::ItemPushed, sourcePath);
}

void CLinuxFlrWorker::RestoreFolder(const entry_t& entry) {
    const std::wstring fullPath = GetFullPath(entry);
    Push(CLinuxFlrChainCommand::CreateRestoreFolder(fullPath));
    Pushed(fullPath);
}

// A further name of a file already sent becomes a hard link command and needs no metadata.
// Otherwise the metadata is collected before the command is pushed, so a file whose metadata
// cannot be read is abandoned without the guest hearing of it.
void CLinuxFlrWorker::RestoreFile(const entry_t& entry) {
    const std::wstring fullPath = GetFullPath(entry);
    if (PushHardLinkOf(entry, fullPath)) return;
    std::shared_ptr<CLinuxFlrItemMeta> meta;
    try {
        // The walk's lstat of the entry, when a walk made it, is not taken again.
        const std::string path = util::str_w2utf8(fullPath);
        meta = HasStatus(entry) ? CLinuxFlrItemMeta::Collect(path, entry.status) : CLinuxFlrItemMeta::Collect(path);
    } catch (const std::exception& e) {
        if (!_context->Extension()->Options().keepGoing) throw;
        AbandonItem(fullPath, static_cast<long>(entry.size), SourceFailureReason(e));
        return;
    }
    // Reached only when the metadata could be read, so later names are never linked to an
    // abandoned file. emplace leaves a path already noted for the same inode in place.
    if (entry.linkCount > 1 && _context->Extension()->Uses(EExtension::HardLink))
        _firstLinkPaths.emplace(std::make_pair(entry.device, entry.inode), fullPath);
    Push(CLinuxFlrChainCommand::CreateRestoreFile(fullPath, static_cast<long>(entry.size), std::move(meta)));
    Pushed(fullPath);
}

// Returns true when a link was sent in place of the file. For names a and b of one 100-byte file,
// scan and walk both count 2 files and 200 bytes; a sends its 100 bytes, b takes 100 off the total
// and remains counted as a file.
bool CLinuxFlrWorker::PushHardLinkOf(const entry_t& entry, const std::wstring& fullPath) {
    if (entry.linkCount < 2 || !_context->Extension()->Uses(EExtension::HardLink)) return false;
    // Inode numbers are unique within one file system only, so the device belongs to the key.
    const auto first = _firstLinkPaths.find(std::make_pair(entry.device, entry.inode));
    if (first == _firstLinkPaths.end()) return false;
    // The data travels once, with the first path.
    _context->StatIncrementTotal(0, 0, -static_cast<long>(entry.size));
    Push(CLinuxFlrChainCommand::CreateRestoreHardLink(fullPath, first->second));
    return true;
}

// Takes one file and `size` bytes off the total, so the item must be part of it beforehand.
// Symbolic links pass 0, since no bytes were counted for them.
void CLinuxFlrWorker::AbandonItem(const std::wstring& sourcePath, long size, const std::string& reason) {
    logging::cli_log.warn("[LinuxFLR] Abandoning file '" + util::str_w2utf8(sourcePath) + "': " + reason);
    _context->StatIncrementTotal(0, -1, -size);
    SLinuxFlrItemReport report;
    report.itemPath = sourcePath;
    report.reason = reason;
    _context->Extension()->AddAbandoned(std::move(report));
}

// Each item sent raises the total by one file, as the scan left it out. An item that cannot be
// read is first added and then taken off by AbandonItem, +1 - 1 = 0, so the total stays as it was.
void CLinuxFlrWorker::RestoreSpecial(const entry_t& entry) {
    const std::wstring fullPath = GetFullPath(entry);
    // A further name of one sent before is linked to it; the scan counts none of them.
    const bool linked =
        _context->Extension()->Uses(EExtension::HardLink) && _context->Extension()->Uses(EExtension::LinkHardLinks);
    if (linked && PushLinkHardLinkOf(entry, fullPath)) {
        _context->StatIncrementTotal(0, 1, 0);
        return;
    }
    std::shared_ptr<CLinuxFlrItemMeta> meta;
    try {
        // Special files come from the walk only, with its lstat.
        meta = CLinuxFlrItemMeta::Collect(util::str_w2utf8(fullPath), entry.status);
    } catch (const std::exception& e) {
        if (!_context->Extension()->Options().keepGoing) throw;
        // The scan left it out of the totals, which AbandonItem takes it off.
        _context->StatIncrementTotal(0, 1, 0);
        AbandonItem(fullPath, 0, SourceFailureReason(e));
        return;
    }
    // The scan counts no special file; this one is restored.
    _context->StatIncrementTotal(0, 1, 0);
    // st_rdev holds the device number that a character or block device node is created with.
    Push(CLinuxFlrChainCommand::CreateRestoreSpecial(fullPath, static_cast<long>(entry.status.st_rdev),
                                                     std::move(meta)));
    if (linked && entry.linkCount > 1) _firstLinkPaths.emplace(std::make_pair(entry.device, entry.inode), fullPath);
}

// The counterpart of PushHardLinkOf for symbolic links and special files. It takes nothing off the
// total, because no bytes were counted for these kinds, and it needs both link features to be
// agreed.
bool CLinuxFlrWorker::PushLinkHardLinkOf(const entry_t& entry, const std::wstring& fullPath) {
    const auto extension = _context->Extension();
    if (entry.linkCount < 2 || !extension->Uses(EExtension::HardLink) || !extension->Uses(EExtension::LinkHardLinks))
        return false;
    const auto first = _firstLinkPaths.find(std::make_pair(entry.device, entry.inode));
    if (first == _firstLinkPaths.end()) return false;
    Push(CLinuxFlrChainCommand::CreateRestoreHardLink(fullPath, first->second));
    return true;
}

void CLinuxFlrWorker::RestoreSymlink(const entry_t& entry) {
    const std::wstring fullPath = GetFullPath(entry);
    if (PushLinkHardLinkOf(entry, fullPath)) return;
    // Its further names link to it once it has been sent, never to a link left out.
    auto remember = [&] {
        if (entry.linkCount > 1 && _context->Extension()->Uses(EExtension::LinkHardLinks))
            _firstLinkPaths.emplace(std::make_pair(entry.device, entry.inode), fullPath);
    };
    const std::wstring target = util::str_utf82w(entry.linkTarget);
    // Without this feature a link travels as path and target alone, and its owner and times are
    // not read at all.
    if (!_context->Extension()->Uses(EExtension::SymlinkMeta)) {
        Push(CLinuxFlrChainCommand::CreateRestoreSymlink(fullPath, target));
        remember();
        return;
    }
    // The link's own owner and times; a link has no ACL and no mode of its own.
    util::CFileInfo info;
    try {
        const std::string path = util::str_w2utf8(fullPath);
        if (HasStatus(entry))
            info.getInfoFromStat(path, entry.status);
        else
            info.getInfoForFile(path, false);
    } catch (const std::exception& e) {
        if (!_context->Extension()->Options().keepGoing) throw;
        AbandonItem(fullPath, 0, SourceFailureReason(e));
        return;
    }
    auto meta = std::make_shared<CLinuxFlrItemMeta>(info, util::CPosixAclValue());
    Push(CLinuxFlrChainCommand::CreateRestoreSymlinkMeta(fullPath, target, std::move(meta)));
    remember();
}

// Holds back a folder's metadata until the walk has left it, since creating entries inside would
// change its modification time again. For /a, /a/b and /c the stack grows to /a, /a/b; at /c
// neither is a prefix, so /a/b and then /a are sent and /c is stacked. The order relies on the
// walk finishing one subtree before it starts the next.
void CLinuxFlrWorker::RestoreFolderAcl(const entry_t& entry) {
    const std::wstring fullPath = GetFullPath(entry);
    while (!_folderAclStack.empty()) {
        // A copy, because the element is destroyed by pop_back before the path is used.
        const std::wstring top = _folderAclStack.back();
        if (fullPath.compare(0, top.size(), top) == 0) {
            _folderAclStack.push_back(fullPath);
            return;
        }
        _folderAclStack.pop_back();
        PushFolderMeta(top);
    }
    _folderAclStack.push_back(fullPath);
}

// The metadata is read now, when the folder is left, not when it was first met. If that fails with
// keepGoing set, the folder is reported but stays in the totals, since its own command has already
// been sent.
void CLinuxFlrWorker::PushFolderMeta(const std::wstring& path) {
    std::shared_ptr<CLinuxFlrItemMeta> meta;
    try {
        meta = CLinuxFlrItemMeta::Collect(util::str_w2utf8(path));
    } catch (const std::exception& e) {
        if (!_context->Extension()->Options().keepGoing) throw;
        // Its contents were listed one by one as they went missing; the folder is named
        // as well, since its metadata is not restored.
        const std::string reason = std::string("its metadata could not be read: ") + e.what();
        logging::cli_log.warn("[LinuxFLR] Leaving out the metadata of folder '" + util::str_w2utf8(path) +
                              "': " + reason);
        SLinuxFlrItemReport report;
        report.itemPath = path;
        report.kind = EItemKind::Folder;
        report.outcome = EItemOutcome::Abandoned;
        report.reason = reason;
        _context->Extension()->AddAbandoned(std::move(report));
        return;
    }
    Push(CLinuxFlrChainCommand::CreateRestoreFolderMeta(path, std::move(meta)));
}

void CLinuxFlrWorker::RestoreFolderAclFinalize() {
    // Every owed folder goes out, deepest first, a restored "/" included; the stack is
    // empty between requests, so nothing piles up over many of them.
    while (!_folderAclStack.empty()) {
        const std::wstring top = _folderAclStack.back();
        _folderAclStack.pop_back();
        PushFolderMeta(top);
    }
}

// Adds a slash only where the folder lacks one: "/" and "etc" give "/etc", "/srv" and "a" give
// "/srv/a". An empty folder counts as the root.
std::wstring CLinuxFlrWorker::GetFullPath(const entry_t& entry) {
    std::string path = entry.folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += entry.name;
    return util::str_utf82w(path);
}

void CLinuxFlrWorker::ItemInitDefault(entry_t& entry) { entry = entry_t{}; }

// Splits a path into the two UTF-8 parts that GetFullPath joins again, so entries made by hand
// pass through the same methods as those of a walk.
void CLinuxFlrWorker::ItemSetPath(entry_t& entry, const std::wstring& path) {
    std::wstring folder;
    std::wstring name;
    util::fs_split_path(path, folder, name);
    entry.folder = util::str_w2utf8(folder);
    entry.name = util::str_w2utf8(name);
}

// ---------------------------------------------------------------------------------
// Guest side entry
// ---------------------------------------------------------------------------------

bool CLinuxFlrWorker::ServerHandler(CLinuxFlrStream& stream) { return ServerHandler(stream, SGuestSettings()); }

// Blocks in Join until the receiver has ended, so the stream has to stay valid for the whole call.
// A failure is reported through the return value, false, and not by an exception of its own.
bool CLinuxFlrWorker::ServerHandler(CLinuxFlrStream& stream, const SGuestSettings& settings) {
    logging::cli_log.info("[LinuxFLR] Transmission protocol opened");
    auto receiver = std::make_shared<CLinuxFlrFlowReceiver>(stream, settings);
    receiver->Join();
    logging::cli_log.info("[LinuxFLR] Transmission protocol closed");
    return !receiver->Failed();
}

}  // namespace filerestore::linuxflr
