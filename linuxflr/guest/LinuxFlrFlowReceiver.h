#pragma once
// Guest side, one connection's receiving pipeline: the deserialize thread, 1 to 4
// unpack-and-check threads (one at first, more while blocks wait for them) and the
// completion thread, joined by a bounded command queue and an ordered queue, with one
// event producer and one stop trigger.
#include <cstddef>
#include <memory>
#include <vector>

#include "linuxflr/LinuxFlrGuestSettings.h"
#include "platform/Synch.h"
#include "synch/GrowingThreads.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrEventProducer;
class CLinuxFlrStream;
class CLinuxFlrTaskBlockDeserialize;
class CLinuxFlrTaskCompleteCommand;
class CLinuxFlrTaskUnpackAndCheckBlock;

class CLinuxFlrFlowReceiver {
public:
    // Builds the pipeline and starts its threads. The stream must outlive the receiver.
    explicit CLinuxFlrFlowReceiver(CLinuxFlrStream& stream);
    CLinuxFlrFlowReceiver(CLinuxFlrStream& stream, const SGuestSettings& settings);
    // Releases the members; neither stops nor joins: Join() first.
    ~CLinuxFlrFlowReceiver();
    CLinuxFlrFlowReceiver(const CLinuxFlrFlowReceiver&) = delete;
    CLinuxFlrFlowReceiver& operator=(const CLinuxFlrFlowReceiver&) = delete;

    // Returns once every thread has ended. When the connection has stopped but a thread
    // still waits for the peer (in a read or a write), the stream is broken off after a
    // grace period so that the wait ends.
    void Join();

    // Unpack-and-check threads started so far: 1 up to ThreadCountFor(processors).
    int ThreadCount() const { return _taskUnpackAndCheckBlock->Started(); }
    // True once a thread of the connection has reported a failure.
    bool Failed() const;
    // Unpack-and-check threads for a machine with `processors` processors: one is left
    // to the other threads, at least 1 and at most 4 run.
    static int ThreadCountFor(int processors) { return Max(1, Min(processors - 1, 4)); }

    static int Min(int a, int b) { return a <= b ? a : b; }
    static int Max(int a, int b) { return a >= b ? a : b; }

    // The command queue and the released commands of the ordered queue hold at most this
    // many bytes of block data each (besides their count of places).
    static constexpr std::size_t kQueueBytes = 4u << 20;
    // Blocks that pass through the unpack threads hold at most this many bytes from the
    // command queue until the completion thread takes them.
    static constexpr std::size_t kUnpackingBytes = 16u << 20;

    // How long a stopped connection waits for the peer before it breaks the stream off.
    static const int kBreakOffGraceMs = 3000;

private:
    void StopAndJoin();
    // One line, at the end of the connection, of what the writer could not set without
    // privileges.
    void ReportNotRestored();

    CLinuxFlrStream& _stream;
    std::shared_ptr<synch::CTrigger> _trigger;
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> _commandQueue;
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> _orderedQueue;
    std::shared_ptr<CLinuxFlrTaskBlockDeserialize> _taskBlockDeserialize;
    std::shared_ptr<synch::CGrowingThreads> _taskUnpackAndCheckBlock;
    std::shared_ptr<CLinuxFlrTaskCompleteCommand> _taskCompleteCommand;
    std::shared_ptr<CLinuxFlrEventProducer> _eventProducer;
    // The connection's only writer to the target; the completion thread uses it, the
    // deserialize thread syncs it before the Exit event.
    std::shared_ptr<filesys::CDiskWriter> _writer;
};

}  // namespace filerestore::linuxflr
