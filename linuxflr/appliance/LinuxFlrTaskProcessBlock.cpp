/*
 * Takes batches of commands from the block queue, checksums and compresses their blocks together,
 * and passes the commands to the ordered queue under their ids. Main drives the path: Take, then
 * ReplaceSameBlocks when a command refers to a guest digest, then ProcessOnWriteMany, then Push.
 * The replacement has to come before the processing, because the digests compare the data as it
 * stands before compression and a replaced block needs none. Threads of this stage may share both
 * queues and the batch share; the id is what keeps a command's place in the sequence.
 */
#include "linuxflr/appliance/LinuxFlrTaskProcessBlock.h"

#include <algorithm>
#include <string>
#include <vector>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrCommandBatch.h"
#include "linuxflr/wire/LinuxFlrMd5.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr {

namespace {

// An empty queue holds one Take for at most this long before Main tests the trigger again.
const int kQueueWaitMs = 618;
const int kDrainWaitMs = 1;

}  // namespace

CLinuxFlrTaskProcessBlock::CLinuxFlrTaskProcessBlock(std::shared_ptr<synch::CTrigger> trigger,
                                                     std::shared_ptr<CLinuxFlrContext> context,
                                                     std::shared_ptr<input_queue_t> inputQueue,
                                                     std::shared_ptr<output_queue_t> outputQueue,
                                                     std::shared_ptr<CLinuxFlrCommandBatch::CShare> batchShare)
    : synch::IThread(std::move(trigger)),
      _context(std::move(context)),
      _inputQueue(std::move(inputQueue)),
      _outputQueue(std::move(outputQueue)),
      _compress(_context->OptionCompress()),
      _checkSum(_context->OptionCheckSum()),
      _batchShare(std::move(batchShare)) {}

CLinuxFlrTaskProcessBlock::~CLinuxFlrTaskProcessBlock() = default;

void CLinuxFlrTaskProcessBlock::Main() {
    logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskProcessBlock} was started");
    try {
        CLinuxFlrCommandBatch batch(CLinuxFlrMd5::kLanes, _batchShare);
        for (;;) {
            if (Terminated()) {
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskProcessBlock} was terminated");
                return;
            }
            if (!batch.Take(*_inputQueue, kQueueWaitMs)) continue;
            const bool referred = std::any_of(batch.Commands().begin(), batch.Commands().end(),
                                              [](const auto& command) { return command->Reference() != nullptr; });
            // One referring command is enough to send the whole batch through the comparison;
            // without one, no digest is computed and the batch's own block list is used.
            if (referred) {
                const std::vector<CLinuxFlrDataBlock*> blocks = ReplaceSameBlocks(batch.Commands());
                CLinuxFlrDataBlock::ProcessOnWriteMany(blocks, _compress, _checkSum, true);
            } else {
                CLinuxFlrDataBlock::ProcessOnWriteMany(batch.Blocks(), _compress, _checkSum, true);
            }
            // The id is copied first because Push moves the command, and the order in which its
            // arguments are evaluated is not fixed.
            for (auto& command : batch.Commands()) {
                // Gives up once the pipeline stops, so a full ordered queue cannot hold us.
                const unsigned long id = command->Id();
                // The break leaves only this loop; the outer one then finds the stop and drains
                // the input.
                if (!_outputQueue->Push(id, std::move(command), *Terminator())) break;
            }
        }
    } catch (const std::exception& e) {
        _context->ThreadFailed({.thread = "CLinuxFlrTaskProcessBlock",
                                .what = e.what(),
                                .stopping = Terminated(),
                                .stop = Terminator().get(),
                                .afterStop = [this] { FlushInputQueue(); }});
    }
}

// Indexes tie the lists together: ours[k] is the digest of commands[referred[k]]. With references
// at commands 1 and 3, referred is {1, 3} and ours[1] belongs to command 3. Commands are exchanged
// in place, so their order stays.
std::vector<CLinuxFlrDataBlock*> CLinuxFlrTaskProcessBlock::ReplaceSameBlocks(
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>>& commands) {
    using digest_t = ILinuxFlrBlockReference::digest_t;
    // The referred blocks' digests, side by side.
    std::vector<std::size_t> referred;
    for (std::size_t i = 0; i < commands.size(); ++i)
        if (commands[i]->Reference() && commands[i]->Block()) referred.push_back(i);
    // Sized in full before the inputs take pointers into it; growing it before DigestMany has
    // written would leave them dangling.
    std::vector<digest_t> ours(referred.size());
    std::vector<CLinuxFlrMd5::SInput> inputs;
    inputs.reserve(referred.size());
    for (std::size_t k = 0; k < referred.size(); ++k) {
        const auto& block = commands[referred[k]]->Block();
        inputs.push_back({block->Data(), static_cast<std::size_t>(block->Size()), ours[k].data()});
    }
    CLinuxFlrMd5::DigestMany(inputs);
    const digest_t unknown{};
    for (std::size_t k = 0; k < referred.size(); ++k) {
        auto& command = commands[referred[k]];
        digest_t theirs{};
        // No digest once stopping or once the guest is gone: the block goes as it is.
        if (!command->Reference()->DigestOf(command->ReferenceIndex(), *Terminator(), theirs)) continue;
        // A digest still at its initial value counts as unknown, and the block is then sent in
        // full.
        if (theirs == unknown || theirs != ours[k]) continue;
        const auto& block = command->Block();
        // The old command is given up last, since `block` refers into it.
        auto same = CLinuxFlrChainCommand::CreateDataSame(block->Offset(), block->Size(), command->Id());
        same->SetBudgetBytes(command->BudgetBytes());
        command = std::move(same);
    }
    std::vector<CLinuxFlrDataBlock*> blocks;
    // Covers the whole batch, as blocks without a reference need processing too; a DataSame drops
    // out by its code.
    for (const auto& command : commands) {
        const int code = command->Command();
        if ((code == ECommand::DataBlock || code == ECommand::DataBlockRetry) && command->Block())
            blocks.push_back(command->Block().get());
    }
    return blocks;
}

void CLinuxFlrTaskProcessBlock::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainWaitMs) && command) command.reset();
}

}  // namespace filerestore::linuxflr
