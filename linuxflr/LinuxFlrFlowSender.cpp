/*
 * Builds and runs the sending pipeline of one connection. A pushed command goes through a bounded
 * queue to the dispatch thread, from there through a second one to several processing threads, and
 * through the ordered queue to the one thread that serialises. The constructor starts them all,
 * and they share one trigger, whose activation ends their waits.
 */
#include "linuxflr/LinuxFlrFlowSender.h"

#include <chrono>

#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrTaskBlockSerialize.h"
#include "linuxflr/LinuxFlrTaskDispatchCommand.h"
#include "linuxflr/LinuxFlrTaskProcessBlock.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

// The queues are given the member _trigger because the parameter has been moved from, so _trigger
// must stay declared before them in the class.
CLinuxFlrFlowSender::CLinuxFlrFlowSender(std::shared_ptr<synch::CTrigger> trigger,
                                         std::shared_ptr<CLinuxFlrContext> context)
    : _trigger(std::move(trigger)),
      // The consumers' waits end as soon as the trigger is activated.
      _commandQueue(std::make_shared<synch::CSyncLimitedList<CLinuxFlrChainCommand>>(kQueueCapacity, _trigger)),
      _blockQueue(std::make_shared<synch::CSyncLimitedList<CLinuxFlrChainCommand>>(kQueueCapacity, _trigger)),
      _orderedQueue(std::make_shared<synch::CSyncSerializedList<CLinuxFlrChainCommand>>(_trigger)),
      _threadCount(ProcessThreadCount(util::GetCpuNum())) {
    _taskDispatch = std::make_shared<CLinuxFlrTaskDispatchCommand>(_trigger, context, _commandQueue, _blockQueue);
    for (int i = 0; i < _threadCount; ++i)
        _taskProcessBlock.push_back(
            std::make_shared<CLinuxFlrTaskProcessBlock>(_trigger, context, _blockQueue, _orderedQueue));
    _taskBlockSerialize = std::make_shared<CLinuxFlrTaskBlockSerialize>(_trigger, context, _orderedQueue);

    const auto threads = Threads();
    try {
        for (const auto& thread : threads) synch::IThread::Run(thread);
    } catch (...) {
        // Activated before the joins: threads already started would otherwise go on waiting for
        // commands, and Join would not return.
        _trigger->Activate();
        for (const auto& thread : threads) thread->Join();  // returns at once for one never started
        throw;
    }
}

CLinuxFlrFlowSender::~CLinuxFlrFlowSender() = default;

// Starting, joining and back traces all go through this list, so a new stage has to be added here.
std::vector<std::shared_ptr<synch::IThread>> CLinuxFlrFlowSender::Threads() const {
    std::vector<std::shared_ptr<synch::IThread>> threads;
    threads.push_back(_taskDispatch);
    for (const auto& task : _taskProcessBlock) threads.push_back(task);
    threads.push_back(_taskBlockSerialize);
    return threads;
}

bool CLinuxFlrFlowSender::Push(std::shared_ptr<CLinuxFlrChainCommand> command) {
    return _commandQueue->Push(std::move(command), *_trigger);
}

void CLinuxFlrFlowSender::Join() {
    for (const auto& thread : Threads()) thread->Join();
}

// One deadline covers all threads: of 500 ms, if the first thread takes 200, the next gets at most
// 300. Once the time is used up the rest are asked with 0, not a negative wait. False leaves the
// threads running, and the call can be repeated.
bool CLinuxFlrFlowSender::Join(int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    for (const auto& thread : Threads()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!thread->Join(static_cast<int>(left.count() > 0 ? left.count() : 0))) return false;
    }
    return true;
}

void CLinuxFlrFlowSender::BackTrace() {
    for (const auto& thread : Threads()) thread->BackTrace();
}

}  // namespace filerestore::linuxflr
