#include "linuxflr/appliance/LinuxFlrTaskProcessBlock.h"

#include <string>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrCommandBatch.h"
#include "linuxflr/wire/LinuxFlrMd5.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr {

namespace {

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
            CLinuxFlrDataBlock::ProcessOnWriteMany(batch.Blocks(), _compress, _checkSum, true);
            for (auto& command : batch.Commands()) {
                // Gives up once the pipeline stops, so a full ordered queue cannot hold us.
                const unsigned long id = command->Id();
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

void CLinuxFlrTaskProcessBlock::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainWaitMs) && command) command.reset();
}

}  // namespace filerestore::linuxflr
