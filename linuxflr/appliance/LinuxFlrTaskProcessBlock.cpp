#include "linuxflr/appliance/LinuxFlrTaskProcessBlock.h"

#include <string>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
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
                                                     std::shared_ptr<output_queue_t> outputQueue)
    : synch::IThread(std::move(trigger)),
      _context(std::move(context)),
      _inputQueue(std::move(inputQueue)),
      _outputQueue(std::move(outputQueue)),
      _compress(_context->OptionCompress()),
      _checkSum(_context->OptionCheckSum()) {}

CLinuxFlrTaskProcessBlock::~CLinuxFlrTaskProcessBlock() = default;

void CLinuxFlrTaskProcessBlock::Main() {
    logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskProcessBlock} was started");
    try {
        for (;;) {
            if (Terminated()) {
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskProcessBlock} was terminated");
                return;
            }
            std::shared_ptr<CLinuxFlrChainCommand> command;
            if (!_inputQueue->Pop(command, kQueueWaitMs) || !command) continue;
            const int code = command->Command();
            if (code == ECommand::DataBlock || code == ECommand::DataBlockRetry) {
                if (auto block = command->Block()) {
                    block->ProcessOnWrite(_compress, _checkSum);
                    block->KeepOnlyWireForm();
                }
            }
            // Gives up once the pipeline stops, so a full ordered queue cannot hold us.
            const unsigned long id = command->Id();
            _outputQueue->Push(id, std::move(command), *Terminator());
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
