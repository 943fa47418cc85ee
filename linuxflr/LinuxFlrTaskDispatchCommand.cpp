/*
 * Numbers the commands of a restore, turns their source paths into target paths and passes them
 * from the input queue to the output queue. A file command is followed there by the file's data,
 * read here from the source in blocks. Requests to send a block again, which the event monitor
 * leaves in the context, are served on the same thread between two commands, so a single counter
 * gives out the ids in output order. The trigger ends the loop; a failure is recorded in the
 * context and activates that trigger.
 */
#include "linuxflr/LinuxFlrTaskDispatchCommand.h"

#include <algorithm>
#include <string>

#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrDataBlock.h"
#include "linuxflr/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/FileObject.h"
#include "platform/FsCommon.h"
#include "platform/FsUtil.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

// An idle loop comes back after about this long to look at the trigger and at new retry requests.
const int kQueueWaitMs = 618;
const int kDrainWaitMs = 1;

// The exception passes through RetryBlock into the catch of Main, so a refused request is not
// skipped: it ends the thread and activates the trigger.
[[noreturn]] void RefuseRetry(const std::wstring& sourcePath, const std::string& reason) {
    throw exc::CRuntimeExc("Refused block retry request for '" + util::str_w2utf8(sourcePath) + "': " + reason);
}

}  // namespace

CLinuxFlrTaskDispatchCommand::CLinuxFlrTaskDispatchCommand(std::shared_ptr<synch::CTrigger> trigger,
                                                           std::shared_ptr<CLinuxFlrContext> context,
                                                           std::shared_ptr<queue_t> inputQueue,
                                                           std::shared_ptr<queue_t> outputQueue)
    : synch::IThread(std::move(trigger)),
      _context(std::move(context)),
      _inputQueue(std::move(inputQueue)),
      _outputQueue(std::move(outputQueue)) {}

CLinuxFlrTaskDispatchCommand::~CLinuxFlrTaskDispatchCommand() = default;

void CLinuxFlrTaskDispatchCommand::Main() {
    logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskDispatchCommand} was started");
    try {
        for (;;) {
            if (Terminated()) {
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskDispatchCommand} was terminated");
                return;
            }
            // Retry requests are served until none waits, because `continue` leads back here
            // before the next Pop. One that arrives while RestoreFile is sending blocks waits for
            // the end of that file.
            if (RetryBlock()) continue;
            std::shared_ptr<CLinuxFlrChainCommand> command;
            if (!_inputQueue->Pop(command, kQueueWaitMs) || !command) continue;
            switch (command->Command()) {
                case ECommand::TaskSettings: TaskSettings(std::move(command)); break;
                case ECommand::RestoreFolder: RestoreFolder(std::move(command)); break;
                case ECommand::RestoreFolderAcl: RestoreFolderAcl(std::move(command)); break;
                case ECommand::RestoreFile: RestoreFile(std::move(command)); break;
                case ECommand::RestoreSymlink: RestoreSymlink(std::move(command)); break;
                default: break;  // not an item command: dropped without an id
            }
        }
    } catch (const std::exception& e) {
        // Failing once stopping (the trigger active, the stream broken off) is a
        // consequence of the stop or of an earlier failure, not a cause of its own.
        const bool stopping = Terminated() || _context->Stream().RawStream().IsBrokenOff();
        // StatException must stay on the left of &&: behind !stopping it would be skipped during a
        // stop and the failure would not reach the context. The result decides only the log level.
        const bool rootCause = _context->StatException(std::string("(Appliance) ") + e.what()) && !stopping;
        // Comes after `stopping` was read; activated earlier, the trigger would make this failure
        // look like the result of a stop.
        Terminator()->Activate();
        FlushInputQueue();
        logging::cli_log.write(rootCause ? logging::level_t::err : logging::level_t::info,
                               std::string("Abnormal thread {CLinuxFlrTaskDispatchCommand} termination: ") + e.what());
    }
}

// Drops commands until none comes within kDrainWaitMs or an empty entry turns up, which ends the
// drain as well.
void CLinuxFlrTaskDispatchCommand::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainWaitMs) && command) command.reset();
}

// Gives the id at the moment of the push, so ids rise in output order; the counter moves on even
// when the push fails. False tells RestoreFile to send no further blocks.
bool CLinuxFlrTaskDispatchCommand::Forward(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    command->SetId(_nextId);
    ++_nextId;
    return _outputQueue->Push(command, *Terminator());
}

// Overwrites the path inside the command, so a caller that still needs the source path has to copy
// it first.
bool CLinuxFlrTaskDispatchCommand::ForwardMapped(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    command->SetPath(_context->PathMapping()->ToTargetPath(command->Path()));
    return Forward(command);
}

void CLinuxFlrTaskDispatchCommand::TaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command) { Forward(command); }

void CLinuxFlrTaskDispatchCommand::RestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ForwardMapped(command);
}

// Sends the file command, then its data in order. With a size of 2 * kDataBlockSize + 10 the loop
// sends blocks at offsets 0, kDataBlockSize and 2 * kDataBlockSize, the last one 10 bytes long; an
// empty file sends its command alone.
void CLinuxFlrTaskDispatchCommand::RestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    const std::wstring sourcePath = command->Path();
    if (!ForwardMapped(command)) return;

    filesys::host_file_object_t file(sourcePath, true);
    unsigned long remaining = file.GetSize();
    long offset = 0;
    while (remaining != 0) {
        if (Terminated()) break;
        const int length = static_cast<int>(std::min<unsigned long>(remaining, kDataBlockSize));
        auto block = std::make_shared<CLinuxFlrDataBlock>(offset, length);
        file.Read(block->Data(), static_cast<unsigned long>(length));
        if (!Forward(CLinuxFlrChainCommand::CreateDataBlock(std::move(block), _nextId))) break;
        remaining -= static_cast<unsigned long>(length);
        offset += length;
    }
}

// Serves one request and returns true, or returns false when none waits, which lets Main go on to
// the input queue.
bool CLinuxFlrTaskDispatchCommand::RetryBlock() {
    auto descriptor = _context->RetryBlockPop();
    if (!descriptor) return false;

    const std::wstring sourcePath = descriptor->SourcePath();
    // Kept signed so that a negative size is still recognised below; cast to unsigned for ReadAt
    // it would become a huge length.
    const int size = descriptor->Size();
    // The request comes from the peer: never allocate more than one block, and read only
    // regular files inside the sources of the restore requests. The path is checked in
    // its resolved form, so neither ".." nor a link on the way leads out of them, and
    // the resolved path is what gets opened.
    if (size < 0 || size > kDataBlockSize) RefuseRetry(sourcePath, "invalid block size " + util::str_from_int32(size));
    std::string canonical;
    int error = 0;
    if (!util::fs_canonical_path(sourcePath, canonical, error))
        RefuseRetry(sourcePath, "cannot be resolved: " + util::fsdetail::ErrorText(error));
    if (!_context->IsInsideSourceRoots(canonical)) RefuseRetry(sourcePath, "not inside the restored sources");
    util::file_short_stat_t stat;
    if (!util::fs_short_stat(sourcePath, stat) || !stat.isFile) RefuseRetry(sourcePath, "not a regular file");

    filesys::host_file_object_t file(util::str_utf82w(canonical), true, false, true);
    auto block = std::make_shared<CLinuxFlrDataBlock>(static_cast<long>(descriptor->Offset()), size);
    file.ReadAt(descriptor->Offset(), block->Data(), static_cast<unsigned long>(size));
    // The block is labelled with the target path mapped from the source, and also with the target
    // path and try number exactly as the request gave them.
    Forward(CLinuxFlrChainCommand::CreateDataBlockRetry(std::move(block), _nextId,
                                                        _context->PathMapping()->ToTargetPath(sourcePath),
                                                        descriptor->TargetPath(), descriptor->TryNumber()));
    return true;
}

}  // namespace filerestore::linuxflr
