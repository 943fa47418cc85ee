#include "linuxflr/guest/LinuxFlrFlowReceiver.h"

#include <exception>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/guest/LinuxFlrTaskBlockDeserialize.h"
#include "linuxflr/guest/LinuxFlrTaskCompleteCommand.h"
#include "linuxflr/guest/LinuxFlrTaskUnpackAndCheckBlock.h"
#include "platform/Logging.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const int kCommandQueueCapacity = 8;
const int kJoinPollMs = 100;
// Longest wait for the peer to read the Exit event before the connection is left.
const int kExitDeliverMs = 500;

// Each writer thread has a file of its own open besides those that wait for retried blocks.
filesys::SDiskWriterOptions WriterOptions(const SGuestSettings& settings) {
    filesys::SDiskWriterOptions options = settings.writer;
    if (settings.writerThreads > 1) options.maxWaitingFiles += static_cast<std::size_t>(settings.writerThreads - 1);
    return options;
}

}  // namespace

CLinuxFlrFlowReceiver::CLinuxFlrFlowReceiver(CLinuxFlrStream& stream)
    : CLinuxFlrFlowReceiver(stream, SGuestSettings()) {}

CLinuxFlrFlowReceiver::CLinuxFlrFlowReceiver(CLinuxFlrStream& stream, const SGuestSettings& settings)
    : _stream(stream),
      _trigger(synch::CTrigger::Create()),
      // The consumers' waits end as soon as the trigger is activated.
      _commandQueue(
          std::make_shared<synch::CSyncLimitedList<CLinuxFlrChainCommand>>(kCommandQueueCapacity, _trigger)),
      _orderedQueue(std::make_shared<synch::CSyncSerializedList<CLinuxFlrChainCommand>>(_trigger)),
      _eventProducer(std::make_shared<CLinuxFlrEventProducer>(stream, settings.statIntervalMs)),
      _writer(std::make_shared<filesys::CDiskWriter>(WriterOptions(settings))) {
    // Each queue holds a few blocks; and what enters the command queue keeps its bytes
    // until the completion thread has taken it, so that the blocks the unpack threads
    // hold are bounded too.
    const auto held = [](const CLinuxFlrChainCommand& command) { return command.HeldBytes(); };
    auto unpacking = std::make_shared<synch::CByteBudget>(kUnpackingBytes);
    _commandQueue->SetByteBudget(
        unpacking,
        [](CLinuxFlrChainCommand& command) {
            // What the block holds once unpacked.
            const auto block = command.Block();
            command.SetBudgetBytes(block && block->Size() > 0 ? static_cast<std::size_t>(block->Size()) : 0);
            return command.BudgetBytes();
        },
        false);
    _orderedQueue->SetByteBudget(kQueueBytes, held);
    _orderedQueue->SetPopRelease(unpacking, [](CLinuxFlrChainCommand& command) {
        const std::size_t bytes = command.BudgetBytes();
        command.SetBudgetBytes(0);
        return bytes;
    });
    std::function<void()> sync = settings.syncWritten;
    if (!sync) sync = [writer = _writer] { writer->SyncWritten(); };
    _taskBlockDeserialize = std::make_shared<CLinuxFlrTaskBlockDeserialize>(_trigger, _eventProducer, stream,
                                                                            _commandQueue, std::move(sync));
    // The queue holds the set through its hook: the set holds the queue weakly.
    _taskUnpackAndCheckBlock = std::make_shared<synch::CGrowingThreads>(
        ThreadCountFor(util::GetCpuNum()), _trigger,
        [trigger = _trigger, producer = _eventProducer, input = std::weak_ptr(_commandQueue), output = _orderedQueue,
         // The threads' batches hold kLanes blocks together, or one each when there are more.
         share = CLinuxFlrCommandBatch::CShare::ForThreads(ThreadCountFor(util::GetCpuNum()))]()
            -> std::shared_ptr<synch::IThread> {
            auto queue = input.lock();
            if (!queue) return nullptr;
            return std::make_shared<CLinuxFlrTaskUnpackAndCheckBlock>(trigger, producer, queue, output, share);
        });
    synch::CGrowingThreads::GrowOnBacklog(*_commandQueue, _taskUnpackAndCheckBlock);
    _taskCompleteCommand =
        std::make_shared<CLinuxFlrTaskCompleteCommand>(_trigger, _eventProducer, _orderedQueue, _writer,
                                                       settings.writerThreads);
    _taskBlockDeserialize->SetExitReached(_taskCompleteCommand->ExitReached());
    _taskBlockDeserialize->SetDirectOutput(_orderedQueue);
    // The completion thread sends the Stat counts it has summed whenever it runs out of
    // work, so that the last ones of a restore are never held back.
    _orderedQueue->SetIdleHook([producer = _eventProducer] { producer->FlushStat(); });

    try {
        synch::IThread::Run(_taskBlockDeserialize);
        _taskUnpackAndCheckBlock->Start();
        synch::IThread::Run(_taskCompleteCommand);
    } catch (...) {
        // Threads already running must not outlive the receiver.
        StopAndJoin();
        throw;
    }
}

CLinuxFlrFlowReceiver::~CLinuxFlrFlowReceiver() = default;

void CLinuxFlrFlowReceiver::StopAndJoin() {
    _trigger->Activate();
    Join();
}

void CLinuxFlrFlowReceiver::Join() {
    int stoppedForMs = 0;
    bool brokenOff = false;
    // A thread still blocked in the stream (a read of the next command, or a write the
    // peer no longer takes) after the connection has stopped is freed by breaking the
    // stream off.
    auto join = [&](synch::IThread& thread) {
        while (!thread.Join(kJoinPollMs)) {
            if (brokenOff || !_trigger->IsActive()) continue;
            stoppedForMs += kJoinPollMs;
            if (stoppedForMs >= kBreakOffGraceMs) {
                // After a failure the peer is expected to give up: only worth a detail line.
                logging::cli_log.write(
                    _eventProducer->FailureReported() ? logging::level_t::info : logging::level_t::warn,
                    "[LinuxFLR] Connection stopped but the peer does not go on, breaking the stream off");
                _stream.RawStream().BreakOff();
                brokenOff = true;
            }
        }
    };
    // The threads that carry out commands first: once they have ended nothing more is
    // created on the target, and the Exit event follows everything they reported, once,
    // however the connection ended (after a clean Exit the deserialize thread has sent it
    // already). The deserialize thread may still wait in a read of the next command
    // then; it reports nothing of the target. The completion thread ends only once the
    // connection has stopped, when no more unpack threads can start: the list of them
    // taken then is whole.
    join(*_taskCompleteCommand);
    // (It stops on the trigger or activates it as it fails; no other unpack thread may
    // start after this, whatever ended it.)
    _trigger->Activate();
    for (const auto& task : _taskUnpackAndCheckBlock->Threads()) join(*task);
    _eventProducer->EventExitSafe();
    _eventProducer->WaitDelivered(kExitDeliverMs);
    join(*_taskBlockDeserialize);
    ReportNotRestored();
}

bool CLinuxFlrFlowReceiver::Failed() const { return _eventProducer->FailureReported(); }

void CLinuxFlrFlowReceiver::ReportNotRestored() {
    const filesys::SNotRestored& left = _writer->NotRestored();
    if (!left.Any()) return;
    std::string text;
    auto add = [&text](long n, const std::string& what) {
        if (n == 0) return;
        text += (text.empty() ? "" : ", ") + std::to_string(n) + " " + what;
    };
    add(left.owners, left.owners == 1 ? "owner (the item is the restoring user's)" : "owners (the items are the restoring user's)");
    add(left.setIdCleared, left.setIdCleared == 1 ? "set-user-ID or set-group-ID bit (cleared, as cp -a does)"
                                                  : "set-user-ID or set-group-ID bits (cleared, as cp -a does)");
    add(left.xattrs, left.xattrs == 1 ? "trusted.* or security.* attribute" : "trusted.* or security.* attributes");
    add(left.devices, left.devices == 1 ? "device (not created)" : "devices (not created)");
    logging::cli_log.warn("[LinuxFLR] Not restored without the privileges of root: " + text);
}

}  // namespace filerestore::linuxflr
