#pragma once
// Guest side, first thread of a connection and the only reader of its stream: reads
// one command at a time, numbers it from 0 upward and queues it for the
// unpack-and-check threads. Answers the appliance's Exit by ending the connection.
#include <functional>
#include <memory>
#include <string>

#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrEventProducer;
class CLinuxFlrItemMeta;
class CLinuxFlrStream;

class CLinuxFlrTaskBlockDeserialize : public synch::IThread {
public:
    // Starts nothing; the flow receiver runs the thread. `syncWritten` makes what the
    // connection wrote durable before the Exit event (the connection's disk writer, or
    // a test's stand-in); empty, nothing is synced.
    CLinuxFlrTaskBlockDeserialize(std::shared_ptr<synch::CTrigger> trigger,
                                  std::shared_ptr<CLinuxFlrEventProducer> eventProducer, CLinuxFlrStream& stream,
                                  std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> outputQueue,
                                  std::function<void()> syncWritten = {});
    ~CLinuxFlrTaskBlockDeserialize() override;

    void Main() override;

    // Blocks below this size are checked here when nothing is in flight.
    static constexpr int kSmallBlockBytes = 64 * 1024;
    // The unpack-and-check tasks' output. When set, a small command (no data, a block
    // under kSmallBlockBytes, or a block neither compressed nor checksummed) goes
    // straight into it, checked here, whenever every command
    // numbered before it has been released there already, so that the completion thread
    // still sees the stream order. Call before the thread runs.
    void SetDirectOutput(std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> orderedQueue);

    // `exitReached` is activated by the completion thread once it has carried out every
    // command read before Exit. When set, ReceiveExit queues an Exit marker behind those
    // commands and waits for it (or for the connection's trigger) before it makes the
    // written data durable and answers. Call before the thread runs.
    void SetExitReached(std::shared_ptr<synch::CTrigger> exitReached);

    // Each reads one command body (the code has been read), rebuilds and queues it.
    void ReceiveTaskSettings();
    void ReceiveRestoreFolder();
    void ReceiveRestoreFolderAcl();
    void ReceiveRestoreFile();
    void ReceiveRestoreSymlink();
    void ReceiveDataBlock();
    void ReceiveDataBlockRetry();
    // Protocol extension: the codes a guest knows once it has answered the offer, the
    // item commands only once ExtensionSelect has chosen their feature. False, nothing
    // read, for a code that is not known at this point.
    bool ReceiveExtension(int code);
    void ReceiveExtensionSelect();
    void ReceiveRestoreHardLink();
    void ReceiveRestoreSymlinkMeta();
    void ReceiveAbandonFile();
    void ReceiveDataHole();
    void ReceiveRestoreSpecial();
    void ReceiveProbeFile();
    void ReceiveDataSame();
    // Syncs what the connection wrote, sends the Exit event and stops the connection.
    // While it waits for the completion thread and for the sync it sends a keep-alive,
    // Stat (0, 0, 0), each second, so that the appliance sees the guest at work.
    void ReceiveExit();

private:
    // Reads the metadata that follows the item at `path`; a refused record names it.
    std::shared_ptr<CLinuxFlrItemMeta> ReadMeta(const std::wstring& path);
    // Numbers the command and queues it; gives up (dropping it) once the trigger is active.
    void Queue(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Failure path: reports `what`, sends Exit when it can and always stops the connection.
    void Fail(const std::string& what);
    // Calls `wait` with a slice in milliseconds until it returns true, and sends a
    // keep-alive for each second spent; a failed send passes its exception on.
    void WaitSendingKeepAlive(const std::function<bool(int)>& wait);

    CLinuxFlrStream& _stream;
    unsigned long _nextId = 0;
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> _outputQueue;
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> _directQueue;
    std::shared_ptr<CLinuxFlrEventProducer> _eventProducer;
    std::shared_ptr<synch::CTrigger> _exitReached;
    bool _extensionAnswered = false;
    bool _extensionSelected = false;
    long _extensionFeatures = 0;
    std::function<void()> _syncWritten;
};

}  // namespace filerestore::linuxflr
