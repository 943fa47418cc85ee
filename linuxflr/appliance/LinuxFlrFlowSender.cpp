/*
 * Runs the pipeline that carries commands to the stream. Push feeds the command queue; the
 * dispatch task reads it and has two outputs, the block queue for the processing threads and the
 * ordered queue directly. The processing threads also deliver into the ordered queue, which the
 * serialize task empties. One trigger is shared by the queues and threads, and activating it is
 * what stops them: the constructor starts the threads, while both Join methods only wait.
 */
#include "linuxflr/appliance/LinuxFlrFlowSender.h"

#include <chrono>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/appliance/LinuxFlrTaskBlockSerialize.h"
#include "linuxflr/appliance/LinuxFlrTaskDispatchCommand.h"
#include "linuxflr/appliance/LinuxFlrTaskProcessBlock.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

CLinuxFlrFlowSender::CLinuxFlrFlowSender(std::shared_ptr<synch::CTrigger> trigger,
                                         std::shared_ptr<CLinuxFlrContext> context)
    : _trigger(std::move(trigger)),
      // The consumers' waits end as soon as the trigger is activated.
      _commandQueue(std::make_shared<synch::CSyncLimitedList<CLinuxFlrChainCommand>>(kQueueCapacity, _trigger)),
      _blockQueue(std::make_shared<synch::CSyncLimitedList<CLinuxFlrChainCommand>>(kQueueCapacity, _trigger)),
      _orderedQueue(std::make_shared<synch::CSyncSerializedList<CLinuxFlrChainCommand>>(_trigger)) {
    // Each queue holds a few blocks; and what enters the block queue keeps its bytes
    // until the writer has taken it, so that the blocks the processing threads hold are
    // bounded too.
    const auto held = [](const CLinuxFlrChainCommand& command) { return command.HeldBytes(); };
    // One budget spans two queues: a block is charged on entering the block queue and given back
    // when the ordered queue hands it out.
    auto processing = std::make_shared<synch::CByteBudget>(kProcessingBytes);
    _blockQueue->SetByteBudget(
        processing,
        [](CLinuxFlrChainCommand& command) {
            // The charge is noted in the command because its held bytes may differ by the time of
            // release: charged 1000 and holding 400 later, it still gives back 1000.
            command.SetBudgetBytes(command.HeldBytes());
            return command.BudgetBytes();
        },
        false);
    _orderedQueue->SetByteBudget(kQueueBytes, held);
    _orderedQueue->SetPopRelease(processing, [](CLinuxFlrChainCommand& command) {
        const std::size_t bytes = command.BudgetBytes();
        // Cleared so that the same charge cannot be given back twice.
        command.SetBudgetBytes(0);
        return bytes;
    });
    _taskDispatch = std::make_shared<CLinuxFlrTaskDispatchCommand>(_trigger, context, _commandQueue, _blockQueue);
    _taskDispatch->SetDirectOutput(_orderedQueue, context->OptionCompress(), context->OptionCheckSum());
    // The queue holds the set through its hook: the set holds the queue weakly.
    _taskProcessBlock = std::make_shared<synch::CGrowingThreads>(
        ProcessThreadCount(util::GetCpuNum()), _trigger,
        [trigger = _trigger, context, input = std::weak_ptr(_blockQueue), output = _orderedQueue,
         // The threads' batches hold kLanes blocks together, or one each when there are more.
         share = CLinuxFlrCommandBatch::CShare::ForThreads(ProcessThreadCount(util::GetCpuNum()))]()
            -> std::shared_ptr<synch::IThread> {
            // Empty once the block queue is gone; then there is no input to read and no thread is
            // made.
            auto queue = input.lock();
            if (!queue) return nullptr;
            return std::make_shared<CLinuxFlrTaskProcessBlock>(trigger, context, queue, output, share);
        });
    // Attached before the dispatch task runs, so that no block is queued ahead of the hook.
    synch::CGrowingThreads::GrowOnBacklog(*_blockQueue, _taskProcessBlock);
    _taskBlockSerialize = std::make_shared<CLinuxFlrTaskBlockSerialize>(_trigger, context, _orderedQueue);

    try {
        synch::IThread::Run(_taskDispatch);
        _taskProcessBlock->Start();
        synch::IThread::Run(_taskBlockSerialize);
    } catch (...) {
        // When a later start fails, the earlier threads already run. They are told to stop and
        // joined here, since the destructor does not run for a constructor that throws.
        _trigger->Activate();
        for (const auto& thread : Threads()) thread->Join();  // returns at once for one never started
        throw;
    }
}

CLinuxFlrFlowSender::~CLinuxFlrFlowSender() = default;

// In pipeline order, and a snapshot: the processing set can grow, so each caller asks anew.
std::vector<std::shared_ptr<synch::IThread>> CLinuxFlrFlowSender::Threads() const {
    std::vector<std::shared_ptr<synch::IThread>> threads;
    threads.push_back(_taskDispatch);
    for (const auto& task : _taskProcessBlock->Threads()) threads.push_back(task);
    threads.push_back(_taskBlockSerialize);
    return threads;
}

bool CLinuxFlrFlowSender::Push(std::shared_ptr<CLinuxFlrChainCommand> command) {
    return _commandQueue->Push(std::move(command), *_trigger);
}

void CLinuxFlrFlowSender::Join() {
    for (const auto& thread : Threads()) thread->Join();
}

// The threads share one deadline: of 1000 ms, if the first takes 700, 300 are left for the rest.
// Once it has passed, the others are still asked with a wait of 0, so threads that have already
// ended do not cause a false.
bool CLinuxFlrFlowSender::Join(int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (const auto& thread : Threads()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!thread->Join(static_cast<int>(left.count() > 0 ? left.count() : 0))) return false;
    }
    return true;
}

// One entry per running thread, so a name repeats when several processing threads run; empty when
// none does.
std::vector<std::string> CLinuxFlrFlowSender::Running() const {
    std::vector<std::string> running;
    if (_taskDispatch->IsRunning()) running.emplace_back("CLinuxFlrTaskDispatchCommand");
    for (const auto& task : _taskProcessBlock->Threads())
        if (task->IsRunning()) running.emplace_back("CLinuxFlrTaskProcessBlock");
    if (WriterRunning()) running.emplace_back("CLinuxFlrTaskBlockSerialize");
    return running;
}

bool CLinuxFlrFlowSender::WriterRunning() const { return _taskBlockSerialize->IsRunning(); }

void CLinuxFlrFlowSender::BackTrace() {
    for (const auto& thread : Threads()) thread->BackTrace();
}

}  // namespace filerestore::linuxflr
