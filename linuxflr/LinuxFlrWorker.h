#pragma once
// The appliance side's worker thread: runs restore requests one after another and owns
// the sending pipeline and the event monitor. Also holds the guest side's entry,
// ServerHandler, which shares nothing with the appliance members.
#include <list>
#include <map>
#include <memory>
#include <string>

#include "linuxflr/LinuxFlrGuestSettings.h"
#include "linuxflr/LinuxFlrWorkerSettings.h"
#include "platform/DirEnum.h"
#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrContext;
class CLinuxFlrFlowSender;
class CLinuxFlrStopSequence;
class CLinuxFlrStream;
class CLinuxFlrTaskEventMonitor;
class CLinuxFlrWorkerRestoreTaskInfo;
class CLinuxFlrWorkerState;

class CLinuxFlrWorker : public synch::IThread {
public:
    using entry_t = fslib::lindir::lin_dir_enum::SEntryInfo;

    CLinuxFlrWorker(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context,
                    SLinuxFlrWorkerSettings settings = {});
    ~CLinuxFlrWorker() override;

    void Main() override;

    void AddRestoreTask(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    // Ends the pipeline, sends Exit, waits for the guest's Exit and ends the threads, all
    // within the settings' bounds whatever the guest or the source does; threads still
    // running then are named in a warn line and left to end by themselves. On return the
    // operation is cut off from the host's stream. Never throws for a failed thread.
    void Stop();
    std::shared_ptr<CLinuxFlrWorkerState> WorkerState();
    std::shared_ptr<CLinuxFlrContext> Context();
    void CheckForFailedState();

    // One restore request and the walk behind it.
    void Restore(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    void SendTaskSettings(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    bool SendSingleFileOrLink(const std::wstring& sourcePath);
    void RestoreFolder(const entry_t& entry);
    void RestoreFile(const entry_t& entry);
    void RestoreSymlink(const entry_t& entry);
    // Protocol extension: a FIFO, socket or device with its metadata.
    void RestoreSpecial(const entry_t& entry);
    void RestoreFolderAcl(const entry_t& entry);
    void RestoreFolderAclFinalize();
    // Protocol extension: once per connection, before its first item, waits for the
    // guest's answer to the offer and sends the choice of features.
    void NegotiateExtension();
    static std::wstring GetFullPath(const entry_t& entry);
    // What one entry of a walk adds to a request's totals. The scan that announces them
    // and the walk that sends the items count alike, so that the totals can follow what
    // was actually sent when the source changed in between.
    static void CountEntry(const entry_t& entry, long* filesToRestore, long* directoriesToRestore,
                           long* bytesToRestore);
    static void ItemInitDefault(entry_t& entry);
    static void ItemSetPath(entry_t& entry, const std::wstring& path);

    // Guest side: serves one connection until the appliance's Exit (or a failure) and
    // returns once every thread of the connection has ended: true when no failure was
    // reported on it (a connection that ends without Exit is one). The opening byte
    // must already have been consumed.
    static bool ServerHandler(CLinuxFlrStream& stream);
    // The same with the guest's settings (durability, the writer's limits).
    static bool ServerHandler(CLinuxFlrStream& stream, const SGuestSettings& settings);

private:
    // Appliance side: hands one command to the pipeline; gives up once stopping.
    void Push(std::shared_ptr<CLinuxFlrChainCommand> command);
    // A further path of a hard-linked file already sent in this request: pushes the link
    // and returns true; otherwise remembers the file when it has more than one link.
    bool PushHardLinkOf(const entry_t& entry, const std::wstring& fullPath);
    // The same for a symbolic link, once the guest links links.
    bool PushLinkHardLinkOf(const entry_t& entry, const std::wstring& fullPath);
    // With keep-going: a file left out, counted off the totals and listed with `reason`.
    void AbandonItem(const std::wstring& sourcePath, long size, const std::string& reason);
    // The stop sequence over this worker's parts.
    CLinuxFlrStopSequence StopSequence();
    // An item the walk could not read (lin_dir_enum::left_out_t): listed with keep-going,
    // else the end of the request.
    void LeaveOut(const std::string& path, bool isFolder, int error);
    // The totals of `task` follow what its walk found (_walked), not what the scan did.
    void SettleTotals(const CLinuxFlrWorkerRestoreTaskInfo& task);
    // Pushes the metadata command of an owed folder; with keep-going, a folder whose
    // metadata cannot be read any more (it vanished meanwhile) is listed instead.
    void PushFolderMeta(const std::wstring& path);
    // Tells the settings' test hook that an item's command was pushed.
    void Pushed(const std::wstring& sourcePath);

    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<CLinuxFlrFlowSender> _flowSender;
    std::shared_ptr<CLinuxFlrTaskEventMonitor> _eventMonitor;
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrWorkerRestoreTaskInfo>> _restoreTasks;
    std::list<std::wstring> _folderAclStack;
    // First source path of each file (or link) with more than one link sent in the
    // current request (or connection, when the guest follows links across requests), by
    // (device, inode).
    std::map<std::pair<unsigned long, unsigned long>, std::wstring> _firstLinkPaths;
    SLinuxFlrWorkerSettings _settings;
    // What the current request's walk found, counted as its scan counts.
    struct SWalked {
        long files = 0;
        long directories = 0;
        long bytes = 0;
    } _walked;
};

}  // namespace filerestore::linuxflr
