#pragma once
// First thread of the sending pipeline: numbers every command it forwards, maps item
// paths to the target, cuts files into data blocks and serves the guest's retry
// requests before new commands. Its numbering fixes the order of the whole stream.
#include <memory>
#include <set>
#include <string>

#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace filesys {
class host_file_object_t;
}

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrContext;

class CLinuxFlrTaskDispatchCommand : public synch::IThread {
public:
    using queue_t = synch::CSyncLimitedList<CLinuxFlrChainCommand>;
    using ordered_queue_t = synch::CSyncSerializedList<CLinuxFlrChainCommand>;
    // Blocks below this size are processed here when nothing is in flight.
    static constexpr int kSmallBlockBytes = 64 * 1024;

    // Starts nothing; the flow sender starts the thread.
    CLinuxFlrTaskDispatchCommand(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context,
                                 std::shared_ptr<queue_t> inputQueue, std::shared_ptr<queue_t> outputQueue);
    ~CLinuxFlrTaskDispatchCommand() override;

    // The block processing tasks' output. When set, a small command (no data, or a block
    // under kSmallBlockBytes) goes straight into it, processed here, whenever every
    // command numbered before it has been released there already: the stream order
    // stays the numbering order, and nothing waits in the ordered queue for it. Call
    // before the thread runs.
    void SetDirectOutput(std::shared_ptr<ordered_queue_t> orderedQueue, bool compress, bool checkSum);

    void Main() override;
    // Drops whatever arrives in the input queue within 1 ms of the previous item.
    void FlushInputQueue();

    // Handlers of one input command each; every forwarded command takes the next id.
    void TaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Forwards the file command, then its blocks of at most 1 MiB with consecutive ids.
    void RestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Serves at most one retry request; true when a retried block was forwarded.
    // Only regular files whose canonical path lies inside a source root registered with
    // the context are read: a request for any other path, or a block size outside
    // 0..1 MiB, fails the task.
    bool RetryBlock();
    // Protocol extension: the choice of features goes out unchanged; a hard link has its
    // path and its first path mapped, a link with metadata its path.
    void ExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command);

private:
    // Keep-going form of RestoreFile: the file is opened before its command goes out, so
    // a file that vanished or cannot be opened is left out; one that fails while it is
    // read is abandoned on the guest (AbandonFile) when the extension allows it.
    void RestoreFileKeepGoing(std::shared_ptr<CLinuxFlrChainCommand> command);
    // A command of the worker that is not sent: listed as abandoned, counted off the
    // totals (`bytes` with one file) and settled as written.
    void AbandonUnsent(const std::wstring& sourcePath, long bytes, const std::string& reason);
    // A file whose command went out: the guest removes what it has of it.
    void AbandonSent(const std::wstring& sourcePath, const std::wstring& targetPath, long bytesLeft,
                     const std::string& reason);
    // With the holes feature, a hole of the source that starts at `offset` goes out as one
    // DataHole (up to `size`) and its length is returned; 0 when data starts there, with
    // `dataLeft` set to the bytes of data before the next hole (without the feature: the
    // rest of the file); -1 once the stop trigger ended the wait.
    long ForwardHole(filesys::host_file_object_t& file, unsigned long offset, unsigned long size,
                     unsigned long& dataLeft);
    // Sets the id, advances the counter and pushes; false once the stop trigger ended the wait.
    bool Forward(const std::shared_ptr<CLinuxFlrChainCommand>& command);
    // Maps the item path to the target and forwards.
    bool ForwardMapped(const std::shared_ptr<CLinuxFlrChainCommand>& command);

    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<queue_t> _inputQueue;
    std::shared_ptr<queue_t> _outputQueue;
    std::shared_ptr<ordered_queue_t> _directQueue;
    bool _compress = false;
    bool _checkSum = false;
    unsigned long _nextId = 0;
    // Source paths of the current request's abandoned files, so that their further hard
    // links are abandoned too; as many as failures.
    std::set<std::wstring> _abandonedPaths;
};

}  // namespace filerestore::linuxflr
