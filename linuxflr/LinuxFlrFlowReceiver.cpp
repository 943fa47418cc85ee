#include "linuxflr/LinuxFlrFlowReceiver.h"

#include <exception>

#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrEventProducer.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrTaskBlockDeserialize.h"
#include "linuxflr/LinuxFlrTaskCompleteCommand.h"
#include "linuxflr/LinuxFlrTaskUnpackAndCheckBlock.h"
#include "platform/Logging.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const int kCommandQueueCapacity = 8;
const int kJoinPollMs = 100;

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
      _threadCount(ThreadCountFor(util::GetCpuNum())),
      _eventProducer(std::make_shared<CLinuxFlrEventProducer>(stream)),
      _writer(std::make_shared<filesys::CDiskWriter>(settings.writer)) {
    std::function<void()> sync = settings.syncWritten;
    if (!sync) sync = [writer = _writer] { writer->SyncWritten(); };
    _taskBlockDeserialize = std::make_shared<CLinuxFlrTaskBlockDeserialize>(_trigger, _eventProducer, stream,
                                                                            _commandQueue, std::move(sync));
    for (int i = 0; i < _threadCount; ++i)
        _taskUnpackAndCheckBlock.push_back(std::make_shared<CLinuxFlrTaskUnpackAndCheckBlock>(
            _trigger, _eventProducer, _commandQueue, _orderedQueue));
    _taskCompleteCommand =
        std::make_shared<CLinuxFlrTaskCompleteCommand>(_trigger, _eventProducer, _orderedQueue, _writer);
    _taskBlockDeserialize->SetExitReached(_taskCompleteCommand->ExitReached());

    try {
        synch::IThread::Run(_taskBlockDeserialize);
        for (const auto& task : _taskUnpackAndCheckBlock) synch::IThread::Run(task);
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
    join(*_taskBlockDeserialize);
    for (const auto& task : _taskUnpackAndCheckBlock) join(*task);
    join(*_taskCompleteCommand);
}

}  // namespace filerestore::linuxflr
