#pragma once
// Builds, starts and owns the sending pipeline: command queue -> dispatch task -> block
// queue -> block processing tasks -> ordered queue -> serialize task -> stream. It stops
// nothing itself: the shared stop trigger does, and the owner joins afterwards.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/Synch.h"
#include "synch/GrowingThreads.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrContext;
class CLinuxFlrTaskBlockSerialize;
class CLinuxFlrTaskDispatchCommand;
class CLinuxFlrTaskProcessBlock;

class CLinuxFlrFlowSender {
public:
    static constexpr int kQueueCapacity = 8;
    static constexpr int kMaxProcessThreads = 4;
    // The block queue and the released commands of the ordered queue hold at most this
    // many bytes of block data each (besides their count of places): enough 1 MiB blocks
    // to keep every processing thread and the writer busy (with 4 MiB a remote restore of
    // big files ran a fifth slower).
    static constexpr std::size_t kQueueBytes = 8u << 20;
    // Blocks that pass through the processing threads hold at most this many bytes from
    // the block queue until the writer takes them, however many a processing thread
    // takes at once (a remote restore of big files ran as fast as without the bound with
    // 20 MiB or more, a sixth slower with 16).
    static constexpr std::size_t kProcessingBytes = 20u << 20;

    // Builds the queues and threads, then starts dispatch, one processing and the
    // serialize thread in that order. Further processing threads, up to the width the
    // processors allow, start while blocks wait for them. If a thread cannot be started,
    // the trigger is activated and the threads already running are joined before the
    // exception leaves.
    CLinuxFlrFlowSender(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context);
    ~CLinuxFlrFlowSender();
    CLinuxFlrFlowSender(const CLinuxFlrFlowSender&) = delete;
    CLinuxFlrFlowSender& operator=(const CLinuxFlrFlowSender&) = delete;

    // Appends a command for the dispatch task, waiting while 8 are queued. Returns false,
    // dropping the command, once the stop trigger is active and no place came free.
    bool Push(std::shared_ptr<CLinuxFlrChainCommand> command);

    // Joins dispatch, each processing thread in creation order, then serialize.
    void Join();
    // The same within `milliseconds` overall; true when every thread has ended.
    bool Join(int milliseconds);
    // Raises a failure that ended one of the threads unhandled, in the order of Join.
    void BackTrace();
    // Class names of the threads whose Main() still runs, in the order of Join.
    std::vector<std::string> Running() const;
    // True while the serialize thread, the stream's writer, still runs.
    bool WriterRunning() const;

    // Block processing threads started so far: 1 up to MaxThreadCount().
    int ThreadCount() const { return _taskProcessBlock->Started(); }
    int MaxThreadCount() const { return _taskProcessBlock->Width(); }

    static int Min(int a, int b) { return a <= b ? a : b; }
    static int Max(int a, int b) { return a >= b ? a : b; }
    // Block processing threads for a machine with `processors` processors: 1..4.
    static int ProcessThreadCount(int processors) { return Max(1, Min(processors - 1, kMaxProcessThreads)); }

private:
    std::vector<std::shared_ptr<synch::IThread>> Threads() const;

    std::shared_ptr<synch::CTrigger> _trigger;
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> _commandQueue;
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> _blockQueue;
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> _orderedQueue;
    std::shared_ptr<CLinuxFlrTaskDispatchCommand> _taskDispatch;
    std::shared_ptr<synch::CGrowingThreads> _taskProcessBlock;
    std::shared_ptr<CLinuxFlrTaskBlockSerialize> _taskBlockSerialize;
};

}  // namespace filerestore::linuxflr
