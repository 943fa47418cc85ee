#pragma once
// Parallel stage of the sending pipeline: checksums and compresses data blocks with the
// operation's options and hands every command, processed or not, to the ordered queue
// under its dispatch id. A block the guest may hold already (block-delta) is digested
// first and, when its digest equals the guest's, goes on as a DataSame in its place.
#include <memory>
#include <vector>

#include "linuxflr/wire/LinuxFlrCommandBatch.h"
#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrContext;
class CLinuxFlrDataBlock;

class CLinuxFlrTaskProcessBlock : public synch::IThread {
public:
    using input_queue_t = synch::CSyncLimitedList<CLinuxFlrChainCommand>;
    using output_queue_t = synch::CSyncSerializedList<CLinuxFlrChainCommand>;

    // Copies the compress and checksum options from the context; starts nothing. The
    // blocks it takes beyond one at a time count against `batchShare`, shared by the
    // threads of the stage (none: up to CLinuxFlrMd5::kLanes at a time whatever the others hold).
    CLinuxFlrTaskProcessBlock(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context,
                              std::shared_ptr<input_queue_t> inputQueue, std::shared_ptr<output_queue_t> outputQueue,
                              std::shared_ptr<CLinuxFlrCommandBatch::CShare> batchShare = nullptr);
    ~CLinuxFlrTaskProcessBlock() override;

    void Main() override;
    // Drops whatever arrives in the block queue within 1 ms of the previous item.
    void FlushInputQueue();

    // Replaces in `commands` each block whose digest equals the guest's digest of the
    // same block by a DataSame of its range (same id and budget); returns the blocks of
    // those left to process.
    std::vector<CLinuxFlrDataBlock*> ReplaceSameBlocks(std::vector<std::shared_ptr<CLinuxFlrChainCommand>>& commands);

private:
    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<input_queue_t> _inputQueue;
    std::shared_ptr<output_queue_t> _outputQueue;
    bool _compress;
    bool _checkSum;
    std::shared_ptr<CLinuxFlrCommandBatch::CShare> _batchShare;
};

}  // namespace filerestore::linuxflr
