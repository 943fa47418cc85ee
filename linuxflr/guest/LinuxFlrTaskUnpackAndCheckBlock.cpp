/*
 * Runs one worker of the stage as a loop: take a batch of commands, process all their blocks in
 * one call, then push the commands on one by one under their own numbers. A stop is noticed at the
 * top of each round, and both the normal stop and a caught exception end by emptying the input
 * queue.
 */
#include "linuxflr/guest/LinuxFlrTaskUnpackAndCheckBlock.h"

#include <exception>
#include <string>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrCommandBatch.h"
#include "linuxflr/wire/LinuxFlrMd5.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr {

namespace {

const int kPopTimeoutMs = 618;
const int kDrainTimeoutMs = 1;
// Longest wait for the peer to read the failure report before the connection stops.

}  // namespace

CLinuxFlrTaskUnpackAndCheckBlock::CLinuxFlrTaskUnpackAndCheckBlock(
    std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
    std::shared_ptr<synch::CSyncLimitedList<CLinuxFlrChainCommand>> inputQueue,
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> outputQueue,
    std::shared_ptr<CLinuxFlrCommandBatch::CShare> batchShare)
    : synch::IThread(std::move(trigger)),
      _inputQueue(std::move(inputQueue)),
      _outputQueue(std::move(outputQueue)),
      _eventProducer(std::move(eventProducer)),
      _batchShare(std::move(batchShare)) {}

CLinuxFlrTaskUnpackAndCheckBlock::~CLinuxFlrTaskUnpackAndCheckBlock() = default;

void CLinuxFlrTaskUnpackAndCheckBlock::Main() {
    try {
        logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskUnpackAndCheckBlock} was started");
        CLinuxFlrCommandBatch batch(CLinuxFlrMd5::kLanes, _batchShare);
        for (;;) {
            if (Terminated()) {
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskUnpackAndCheckBlock} was terminated");
                return;
            }
            // A false result leads back to the stop check, so an idle thread still gets to see a
            // stop request.
            if (!batch.Take(*_inputQueue, kPopTimeoutMs)) continue;
            CLinuxFlrDataBlock::ProcessOnReadMany(batch.Blocks());
            for (auto& command : batch.Commands()) {
                // The number is read before the push because the same call moves the pointer away,
                // and the order in which arguments are evaluated is not fixed.
                const unsigned long id = command->Id();
                // Gives up once the connection stops; the command is then dropped.
                if (!_outputQueue->Push(id, std::move(command), *Terminator())) break;
            }
        }
    } catch (const std::exception& e) {
        // A thread that was already stopping failed because of the stop.
        _eventProducer->ThreadFailed("CLinuxFlrTaskUnpackAndCheckBlock", e.what(), Terminated(), *Terminator());
        // Done after the report, so that draining does not delay it.
        FlushInputQueue();
    }
}

void CLinuxFlrTaskUnpackAndCheckBlock::FlushInputQueue() {
    // Draining ends at the first pop that fails or yields null; each command is freed before the
    // next wait.
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainTimeoutMs) && command) command.reset();
}

}  // namespace filerestore::linuxflr
