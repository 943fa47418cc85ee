#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrFlowReceiver.h"
#include "platform/Logging.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrFlowSender.h"
#include "linuxflr/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrTaskEventMonitor.h"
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

const int kQueueWaitMs = 618;
// After Exit the guest applies what it still holds and makes it durable, sending events
// (at least a keep-alive each second) meanwhile; the event monitor is stopped once the
// guest has sent nothing for this long.
const int kEventMonitorJoinMs = 10000;
// The pipeline drops what it holds and ends within a loop pass; longer means a write
// is stuck on a peer that reads nothing.
const int kPipelineJoinMs = 3000;
// Grace for a monitor whose trigger was just activated, before the stream is broken off.
const int kEventMonitorGraceMs = 500;
// Last resort of a stop sequence that is still not done: break the stream off once the
// guest has sent nothing for this long.
const int kStopBreakOffMs = 14000;

// Milliseconds left of `limitMs` of silence, counted from the monitor's last event or
// from `since`, whichever is later; 0 or less once the guest has been silent that long.
long SilenceLeftMs(const CLinuxFlrTaskEventMonitor& monitor, std::chrono::steady_clock::time_point since,
                   int limitMs) {
    const auto last = std::max(since, monitor.LastEventTime());
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - last);
    return limitMs - static_cast<long>(silent.count());
}

// Waits for the monitor to end as long as the guest keeps sending events; false after
// `limitMs` without any, counted from `since` at the earliest.
bool JoinWhileEventsArrive(CLinuxFlrTaskEventMonitor& monitor, std::chrono::steady_clock::time_point since,
                           int limitMs) {
    for (;;) {
        const long left = SilenceLeftMs(monitor, since, limitMs);
        if (left <= 0) return false;
        if (monitor.Join(static_cast<int>(left))) return true;
    }
}

}  // namespace

CLinuxFlrWorker::CLinuxFlrWorker(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context)
    : synch::IThread(std::move(trigger)), _context(std::move(context)) {
    if (!_context) throw exc::CRuntimeExc("Incorrect parameter <context: {null}>");
    _flowSender = std::make_shared<CLinuxFlrFlowSender>(Terminator(), _context);
    try {
        _eventMonitor = std::make_shared<CLinuxFlrTaskEventMonitor>(synch::CTrigger::Create(), _context);
        _restoreTasks = std::make_shared<synch::CSyncLimitedList<CLinuxFlrWorkerRestoreTaskInfo>>(
            std::shared_ptr<const synch::CTrigger>(Terminator()));
        synch::IThread::Run(_eventMonitor);
        _context->Stream().WriteUInt8(kOpeningByte);
    } catch (...) {
        // Nothing may keep running on the host's stream once the exception has left.
        Terminator()->Activate();
        JoinFlowSender(kPipelineJoinMs);
        if (_eventMonitor) EndEventMonitor(kEventMonitorGraceMs);
        throw;
    }
}

CLinuxFlrWorker::~CLinuxFlrWorker() = default;

void CLinuxFlrWorker::Main() {
    logging::cli_log.info("[LinuxFLR] Linux file level restore worker has been started");
    logging::cli_log.info(util::str_format("           Options: Compress = %1, CheckSum = %2",
                                           {util::str_from_bool(_context->OptionCompress()),
                                            util::str_from_bool(_context->OptionCheckSum())}));
    // However the thread ends, nothing still queued will be carried out.
    struct SEnded {
        CLinuxFlrContext& context;
        ~SEnded() { context.StatWorkerEnded(); }
    } ended{*_context};
    try {
        while (!Terminated()) {
            std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task;
            if (!_restoreTasks->Pop(task, kQueueWaitMs) || !task) continue;
            const std::wstring filter = task->FileFilter();
            logging::cli_log.info("[LinuxFLR] Restore task received (Item path: " +
                                  util::str_w2utf8(task->RootObject()) +
                                  ", File filter: " + (filter.empty() ? std::string("<empty>") : util::str_w2utf8(filter)) +
                                  ", Overwrite existing files: " + util::str_from_bool(task->OverwriteExistingFiles()) +
                                  ")");
            struct SFinished {
                CLinuxFlrContext& context;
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

void CLinuxFlrWorker::AddRestoreTask(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task) {
    if (!task) throw exc::CRuntimeExc("Incorrect parameter <task: {null}>");
    _context->StatIncrementTotal(task->DirectoriesToRestore(), task->FilesToRestore(), task->BytesToRestore());
    _context->StatRequestQueued();
    _restoreTasks->Push(std::move(task));
}

void CLinuxFlrWorker::Stop() {
    Terminator()->Activate();
    // An empty entry wakes a worker thread that waits for a request; it skips the entry
    // and finds the trigger active.
    _restoreTasks->Push(nullptr);

    const int eventSilenceMs = _stopEventSilenceMs.value_or(kEventMonitorJoinMs);
    const int breakOffSilenceMs = _stopBreakOffSilenceMs.value_or(kStopBreakOffMs);
    const auto started = std::chrono::steady_clock::now();

    // Whatever the peer does, the sequence below ends: the watchdog breaks the stream
    // off if it is still running after the guest has sent nothing for the time given,
    // which fails every blocked transfer. A guest that keeps sending events is working
    // on its side of the stop and is left to finish.
    const auto done = synch::CTrigger::Create();
    std::thread watchdog([this, done, started, breakOffSilenceMs] {
        for (;;) {
            const long left = SilenceLeftMs(*_eventMonitor, started, breakOffSilenceMs);
            if (left <= 0) break;
            if (done->WaitActive(static_cast<int>(left))) return;
        }
        _context->Stream().RawStream().BreakOff();
    });
    struct Finish {
        std::shared_ptr<synch::CTrigger> done;
        std::thread& watchdog;
        ~Finish() {
            done->Activate();
            watchdog.join();
        }
    } finish{done, watchdog};

    try {
        CheckForFailedState();
        JoinFlowSender(kPipelineJoinMs);
        _context->Stream().WriteInt32(ECommand::Exit);
        if (!JoinWhileEventsArrive(*_eventMonitor, std::chrono::steady_clock::now(), eventSilenceMs))
            EndEventMonitor(kEventMonitorGraceMs);
        Join();
        // A worker that failed while it wound down is reported like an earlier failure.
        synch::IThread::BackTrace();
    } catch (const std::exception& e) {
        // The failure has been reported already when the snapshot carries one: these
        // lines then only tell how the stop went.
        const auto level = _context->HasFailed() ? logging::level_t::info : logging::level_t::warn;
        logging::cli_log.write(level,
                               "[LinuxFLR] Failed to stop restore operation correctly, some worker's thread is in failed state");
        logging::cli_log.write(level, e.what());
        // No thread may outlive the stop: they all use the host's stream.
        try {
            JoinFlowSender(kPipelineJoinMs);
            EndEventMonitor(kEventMonitorGraceMs);
            Join();
        } catch (const std::exception& again) {
            logging::cli_log.warn(again.what());
        }
    }
}

void CLinuxFlrWorker::SetStopSilenceLimits(int eventSilenceMs, int breakOffSilenceMs) {
    _stopEventSilenceMs = eventSilenceMs;
    _stopBreakOffSilenceMs = breakOffSilenceMs;
}

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrWorker::WorkerState() { return _context->State(); }

std::shared_ptr<CLinuxFlrContext> CLinuxFlrWorker::Context() { return _context; }

void CLinuxFlrWorker::CheckForFailedState() {
    _flowSender->BackTrace();
    _eventMonitor->BackTrace();
    synch::IThread::BackTrace();
}

void CLinuxFlrWorker::Push(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Counted before it enters the pipeline, so that the written count never runs ahead.
    // A command that a stopping pipeline refuses or drops is settled by the writer's end.
    _context->StatCommandPushed();
    _flowSender->Push(std::move(command));
}

void CLinuxFlrWorker::JoinFlowSender(int milliseconds) {
    if (_flowSender->Join(milliseconds)) return;
    _context->Stream().RawStream().BreakOff();
    _flowSender->Join();
}

void CLinuxFlrWorker::EndEventMonitor(int milliseconds) {
    _eventMonitor->Terminator()->Activate();
    if (_eventMonitor->Join(milliseconds)) return;
    _context->Stream().RawStream().BreakOff();
    _eventMonitor->Join();
}

// ---- One restore request

void CLinuxFlrWorker::Restore(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task) {
    const std::wstring sourcePath = _context->PathMapping()->ToSourcePath(task->RootObject());
    // Retry requests may read below this path only; registered before any of its commands.
    _context->AddSourceRoot(sourcePath);
    logging::cli_log.info("[LinuxFLR] Processing restore task '" + util::str_w2utf8(sourcePath) + "'");
    SendTaskSettings(task);
    if (SendSingleFileOrLink(sourcePath)) return;

    fslib::lindir::lin_dir_enum walk;
    for (auto batch = walk.RBegin(sourcePath, task->FileFilter()); batch && !batch->empty(); batch = walk.RNext()) {
        // Once stopping, the rest of the tree would produce nothing: leave the walk.
        if (Terminated()) break;
        for (const auto& item : *batch) {
            if (Terminated()) break;
            if (!item) continue;
            const entry_t& entry = *item;
            if (entry.isCharDevice) {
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
                RestoreFolder(entry);
                RestoreFolderAcl(entry);
            } else {
                RestoreFile(entry);
            }
        }
    }
    RestoreFolderAclFinalize();
}

void CLinuxFlrWorker::SendTaskSettings(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task) {
    Push(CLinuxFlrChainCommand::CreateTaskSettings(task->OverwriteExistingFiles(), task->TimeStamp()));
}

bool CLinuxFlrWorker::SendSingleFileOrLink(const std::wstring& sourcePath) {
    util::file_short_stat_t stat;
    stat.size = 0;
    stat.isFile = stat.isDirectory = stat.isSymlink = false;
    if (!util::fs_short_stat(sourcePath, stat))
        throw exc::CRuntimeExc("Source item '" + util::str_w2utf8(sourcePath) + "' does not exists");
    if (stat.isSymlink) {
        entry_t entry;
        ItemInitDefault(entry);
        ItemSetPath(entry, sourcePath);
        entry.isSymlink = true;
        entry.linkTarget = posix::posix_file_t::GetSymbolicLinkTargetPath(util::str_w2utf8(sourcePath));
        RestoreSymlink(entry);
        return true;
    }
    if (stat.isFile) {
        entry_t entry;
        ItemInitDefault(entry);
        ItemSetPath(entry, sourcePath);
        entry.size = stat.size;
        RestoreFile(entry);
        return true;
    }
    if (stat.isDirectory) return false;
    throw exc::CRuntimeExc("Unknown type of source item '" + util::str_w2utf8(sourcePath) + "'");
}

void CLinuxFlrWorker::RestoreFolder(const entry_t& entry) {
    Push(CLinuxFlrChainCommand::CreateRestoreFolder(GetFullPath(entry)));
}

void CLinuxFlrWorker::RestoreFile(const entry_t& entry) {
    const std::wstring fullPath = GetFullPath(entry);
    auto meta = CLinuxFlrItemMeta::Collect(util::str_w2utf8(fullPath));
    Push(CLinuxFlrChainCommand::CreateRestoreFile(fullPath, static_cast<long>(entry.size), std::move(meta)));
}

void CLinuxFlrWorker::RestoreSymlink(const entry_t& entry) {
    Push(CLinuxFlrChainCommand::CreateRestoreSymlink(GetFullPath(entry), util::str_utf82w(entry.linkTarget)));
}

void CLinuxFlrWorker::RestoreFolderAcl(const entry_t& entry) {
    const std::wstring fullPath = GetFullPath(entry);
    while (!_folderAclStack.empty()) {
        const std::wstring top = _folderAclStack.back();
        if (fullPath.compare(0, top.size(), top) == 0) {
            _folderAclStack.push_back(fullPath);
            return;
        }
        _folderAclStack.pop_back();
        auto meta = CLinuxFlrItemMeta::Collect(util::str_w2utf8(top));
        Push(CLinuxFlrChainCommand::CreateRestoreFolderMeta(top, std::move(meta)));
    }
    _folderAclStack.push_back(fullPath);
}

void CLinuxFlrWorker::RestoreFolderAclFinalize() {
    // Every owed folder goes out, deepest first, a restored "/" included; the stack is
    // empty between requests, so nothing piles up over many of them.
    while (!_folderAclStack.empty()) {
        const std::wstring top = _folderAclStack.back();
        _folderAclStack.pop_back();
        auto meta = CLinuxFlrItemMeta::Collect(util::str_w2utf8(top));
        Push(CLinuxFlrChainCommand::CreateRestoreFolderMeta(top, std::move(meta)));
    }
}

std::wstring CLinuxFlrWorker::GetFullPath(const entry_t& entry) {
    std::string path = entry.folder;
    if (path.empty() || path.back() != '/') path += '/';
    path += entry.name;
    return util::str_utf82w(path);
}

void CLinuxFlrWorker::ItemInitDefault(entry_t& entry) { entry = entry_t{}; }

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

void CLinuxFlrWorker::ServerHandler(CLinuxFlrStream& stream) { ServerHandler(stream, SGuestSettings()); }

void CLinuxFlrWorker::ServerHandler(CLinuxFlrStream& stream, const SGuestSettings& settings) {
    logging::cli_log.info("[LinuxFLR] Transmission protocol opened");
    auto receiver = std::make_shared<CLinuxFlrFlowReceiver>(stream, settings);
    receiver->Join();
    logging::cli_log.info("[LinuxFLR] Transmission protocol closed");
}

}  // namespace filerestore::linuxflr
