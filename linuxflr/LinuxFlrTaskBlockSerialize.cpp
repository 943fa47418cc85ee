/*
 * Takes commands from the input queue and writes them to the stream as a command code followed by
 * the fields, in the order the guest's Receive methods read them. Main pops a command, Send
 * chooses the method for it, and the counts of what was written go to the shared context. The
 * thread ends when the trigger is active or a write throws; either way the rest of the queue is
 * released unwritten and the context is told that the writer has ended.
 */
#include "linuxflr/LinuxFlrTaskBlockSerialize.h"

#include <string>

#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrDataBlock.h"
#include "linuxflr/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"

namespace filerestore::linuxflr {

namespace {

const int kQueueWaitMs = 618;
const int kDrainWaitMs = 1;

// Item metadata and blocks are mandatory parts of their messages.
template <typename T>
const T& Require(const std::shared_ptr<T>& part, const char* what) {
    // Returns a reference into the shared object, so the caller keeps its own shared_ptr for as
    // long as it uses the result.
    if (!part) throw exc::CRuntimeExc(std::string("Incorrect parameter <") + what + ": {null}>");
    return *part;
}

}  // namespace

CLinuxFlrTaskBlockSerialize::CLinuxFlrTaskBlockSerialize(std::shared_ptr<synch::CTrigger> trigger,
                                                         std::shared_ptr<CLinuxFlrContext> context,
                                                         std::shared_ptr<queue_t> inputQueue)
    : synch::IThread(std::move(trigger)), _context(std::move(context)), _inputQueue(std::move(inputQueue)) {}

CLinuxFlrTaskBlockSerialize::~CLinuxFlrTaskBlockSerialize() = default;

void CLinuxFlrTaskBlockSerialize::Main() {
    logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was started");
    // However the thread ends, nothing it has not written will be written any more.
    struct SEnded {
        CLinuxFlrContext& context;
        ~SEnded() { context.StatWriterEnded(); }
    } ended{*_context};
    // `ended` stands outside this try block, so the context learns of the writer's end after the
    // handler below has recorded the exception.
    try {
        for (;;) {
            if (Terminated()) {
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskBlockSerialize} was terminated");
                return;
            }
            std::shared_ptr<CLinuxFlrChainCommand> command;
            // The wait is bounded so that the trigger is tested again about every 618 ms while the
            // queue is empty.
            if (!_inputQueue->Pop(command, kQueueWaitMs) || !command) continue;
            Send(std::move(command));
        }
    } catch (const std::exception& e) {
        // Failing once stopping (the trigger active, the stream broken off) is a
        // consequence of the stop or of an earlier failure, not a cause of its own.
        const bool stopping = Terminated() || _context->Stream().RawStream().IsBrokenOff();
        // `stopping` was read first because Activate below would change the answer. StatException
        // stands on the left of && so that it runs even while stopping; the result just picks the
        // log level.
        const bool rootCause = _context->StatException(std::string("(Appliance) ") + e.what()) && !stopping;
        Terminator()->Activate();
        FlushInputQueue();
        logging::cli_log.write(rootCause ? logging::level_t::err : logging::level_t::info,
                               std::string("Abnormal thread {CLinuxFlrTaskBlockSerialize} termination: ") + e.what());
    }
}

void CLinuxFlrTaskBlockSerialize::FlushInputQueue() {
    // Commands are popped and released one by one; the loop ends once nothing arrives within 1 ms.
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainWaitMs) && command) command.reset();
}

// Commands that break out of the switch are counted at the end by StatCommandWritten; data blocks
// and retries return before it, as their own methods count them in bytes. A method that throws
// skips the count too, so a half-written command is not counted.
void CLinuxFlrTaskBlockSerialize::Send(std::shared_ptr<CLinuxFlrChainCommand> command) {
    switch (command->Command()) {
        case ECommand::TaskSettings: SendTaskSettings(std::move(command)); break;
        case ECommand::RestoreFolder: SendRestoreFolder(std::move(command)); break;
        case ECommand::RestoreFolderAcl: SendRestoreFolderAcl(std::move(command)); break;
        case ECommand::RestoreFile: SendRestoreFile(std::move(command)); break;
        case ECommand::RestoreSymlink: SendRestoreSymlink(std::move(command)); break;
        case ECommand::DataBlock: SendDataBlock(std::move(command)); return;
        case ECommand::DataBlockRetry: SendDataBlockRetry(std::move(command)); return;
        default: return;  // Exit and unknown codes are never written by this thread
    }
    // One of the commands that the worker pushes, now written whole.
    _context->StatCommandWritten();
}

void CLinuxFlrTaskBlockSerialize::SendTaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = _context->Stream();
    stream.WriteInt32(command->Command());
    stream.WriteInt64(command->Flags());
    stream.WriteWString(command->PointTimeStamp());
}

void CLinuxFlrTaskBlockSerialize::SendRestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = _context->Stream();
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    _context->StatIncrementTransmitted(1, 0, 0, path);
}

void CLinuxFlrTaskBlockSerialize::SendRestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = _context->Stream();
    const auto meta = command->Meta();
    // Checked before the first write, so that a missing part throws without leaving half a message
    // on the stream.
    const CLinuxFlrItemMeta& itemMeta = Require(meta, "meta");
    stream.WriteInt32(command->Command());
    stream.WriteWString(command->Path());
    // Nothing is added to the transmitted counts here: the folder is counted when
    // SendRestoreFolder writes it.
    itemMeta.Write(stream);
}

void CLinuxFlrTaskBlockSerialize::SendRestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = _context->Stream();
    const auto meta = command->Meta();
    const CLinuxFlrItemMeta& itemMeta = Require(meta, "meta");
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    stream.WriteInt64(command->Size());
    itemMeta.Write(stream);
    // The bytes stay 0 because SendDataBlock adds them block by block: a 250-byte file in blocks
    // of 100, 100 and 50 adds one file here and 250 bytes there.
    _context->StatIncrementTransmitted(0, 1, 0, path);
}

void CLinuxFlrTaskBlockSerialize::SendRestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = _context->Stream();
    const std::wstring path = command->Path();
    stream.WriteInt32(command->Command());
    stream.WriteWString(path);
    stream.WriteWString(command->LinkTo());
    // A symbolic link counts as one file, as in the scan's totals.
    _context->StatIncrementTransmitted(0, 1, 0, path);
}

void CLinuxFlrTaskBlockSerialize::SendDataBlock(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = _context->Stream();
    const auto block = command->Block();
    const CLinuxFlrDataBlock& data = Require(block, "block");
    stream.WriteInt32(command->Command());
    data.Write(stream);
    _context->StatIncrementTransmitted(0, 0, data.Size());
}

void CLinuxFlrTaskBlockSerialize::SendDataBlockRetry(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CLinuxFlrStream& stream = _context->Stream();
    const auto block = command->Block();
    const CLinuxFlrDataBlock& data = Require(block, "block");
    stream.WriteInt32(command->Command());
    stream.WriteInt32(command->TryNumber());
    stream.WriteWString(command->SourcePath());
    stream.WriteWString(command->TargetPath());
    data.Write(stream);
    // Kept apart from the transmitted bytes, which took this block in when SendDataBlock first
    // wrote it; adding it there again would count more than the file holds.
    _context->StatIncrementRetried(data.Size());
}

}  // namespace filerestore::linuxflr
