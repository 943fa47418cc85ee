#pragma once
// The appliance side's worker thread: runs restore requests one after another and owns
// the sending pipeline and the event monitor. Also holds the guest side's entry,
// ServerHandler, which shares nothing with the appliance members.
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "linuxflr/LinuxFlrGuestSettings.h"
#include "platform/DirEnum.h"
#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrContext;
class CLinuxFlrFlowSender;
class CLinuxFlrStream;
class CLinuxFlrTaskEventMonitor;
class CLinuxFlrWorkerRestoreTaskInfo;
class CLinuxFlrWorkerState;

class CLinuxFlrWorker : public synch::IThread {
public:
    using entry_t = fslib::lindir::lin_dir_enum::SEntryInfo;

    CLinuxFlrWorker(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context);
    ~CLinuxFlrWorker() override;

    void Main() override;

    void AddRestoreTask(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    void Stop();
    std::shared_ptr<CLinuxFlrWorkerState> WorkerState();
    std::shared_ptr<CLinuxFlrContext> Context();
    void CheckForFailedState();
    // Overrides, for tests, how long Stop waits without any event from the guest: before
    // it gives the guest's Exit event up (`eventSilenceMs`, 10 s by default) and before
    // its watchdog breaks the stream off (`breakOffSilenceMs`, 14 s by default; keep it
    // above the first plus half a second). Call before Stop.
    void SetStopSilenceLimits(int eventSilenceMs, int breakOffSilenceMs);

    // One restore request and the walk behind it.
    void Restore(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    void SendTaskSettings(std::shared_ptr<CLinuxFlrWorkerRestoreTaskInfo> task);
    bool SendSingleFileOrLink(const std::wstring& sourcePath);
    void RestoreFolder(const entry_t& entry);
    void RestoreFile(const entry_t& entry);
    void RestoreSymlink(const entry_t& entry);
    void RestoreFolderAcl(const entry_t& entry);
    void RestoreFolderAclFinalize();
    static std::wstring GetFullPath(const entry_t& entry);
    static void ItemInitDefault(entry_t& entry);
    static void ItemSetPath(entry_t& entry, const std::wstring& path);

    // Guest side: serves one connection until the appliance's Exit (or a failure) and
    // returns once every thread of the connection has ended. The opening byte must
    // already have been consumed.
    static void ServerHandler(CLinuxFlrStream& stream);
    // The same with the guest's settings (durability, the writer's limits).
    static void ServerHandler(CLinuxFlrStream& stream, const SGuestSettings& settings);

private:
    // Appliance side: hands one command to the pipeline; gives up once stopping.
    void Push(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Waits up to `milliseconds` for the pipeline, then breaks the stream off and waits again.
    void JoinFlowSender(int milliseconds);
    // Activates the event monitor's trigger and waits `milliseconds`; if it still reads,
    // breaks the stream off (the only way to end a blocked read) and waits again.
    void EndEventMonitor(int milliseconds);

    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<CLinuxFlrFlowSender> _flowSender;
    std::shared_ptr<CLinuxFlrTaskEventMonitor> _eventMonitor;
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrWorkerRestoreTaskInfo>> _restoreTasks;
    std::list<std::wstring> _folderAclStack;
    // Set by SetStopSilenceLimits; unset means the defaults.
    std::optional<int> _stopEventSilenceMs;
    std::optional<int> _stopBreakOffSilenceMs;
};

}  // namespace filerestore::linuxflr
