#pragma once
// Guest side, parallel middle stage: decompresses and verifies the data blocks of the
// commands it takes and files every command into the ordered queue under its number.
// Damage only sets the block's need-to-retry flag; the completion thread acts on it.
#include <memory>

#include "linuxflr/wire/LinuxFlrCommandBatch.h"
#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrEventProducer;

class CLinuxFlrTaskUnpackAndCheckBlock : public synch::IThread {
public:
    // Starts nothing; the flow receiver runs the thread. The blocks it takes beyond one at
    // a time count against `batchShare`, shared by the threads of the stage (none: up to
    // CLinuxFlrMd5::kLanes at a time whatever the others hold).
    CLinuxFlrTaskUnpackAndCheckBlock(std::shared_ptr<synch::CTrigger> trigger,
                                     std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
                                     std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> inputQueue,
                                     std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> outputQueue,
                                     std::shared_ptr<CLinuxFlrCommandBatch::CShare> batchShare = nullptr);
    ~CLinuxFlrTaskUnpackAndCheckBlock() override;

    void Main() override;

    // Drops what is waiting in the command queue (1 ms per item), freeing its places.
    void FlushInputQueue();

private:
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> _inputQueue;
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> _outputQueue;
    std::shared_ptr<CLinuxFlrEventProducer> _eventProducer;
    std::shared_ptr<CLinuxFlrCommandBatch::CShare> _batchShare;
};

}  // namespace filerestore::linuxflr
