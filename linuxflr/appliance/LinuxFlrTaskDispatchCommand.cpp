#include "linuxflr/appliance/LinuxFlrTaskDispatchCommand.h"

#include <algorithm>
#include <memory>
#include <string>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const int kQueueWaitMs = 618;
const int kDrainWaitMs = 1;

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
            if (RetryBlock()) continue;
            std::shared_ptr<CLinuxFlrChainCommand> command;
            if (!_inputQueue->Pop(command, kQueueWaitMs) || !command) continue;
            switch (command->Command()) {
                case ECommand::TaskSettings: TaskSettings(std::move(command)); break;
                case ECommand::RestoreFolder: RestoreFolder(std::move(command)); break;
                case ECommand::RestoreFolderAcl: RestoreFolderAcl(std::move(command)); break;
                case ECommand::RestoreFile: RestoreFile(std::move(command)); break;
                case ECommand::RestoreSymlink: RestoreSymlink(std::move(command)); break;
                case ECommand::ExtensionSelect: ExtensionSelect(std::move(command)); break;
                case ECommand::RestoreHardLink: RestoreHardLink(std::move(command)); break;
                case ECommand::RestoreSymlinkMeta: RestoreSymlinkMeta(std::move(command)); break;
                default: break;  // not an item command: dropped without an id
            }
        }
    } catch (const std::exception& e) {
        _context->ThreadFailed({.thread = "CLinuxFlrTaskDispatchCommand",
                                .what = e.what(),
                                .stopping = Terminated(),
                                .stop = Terminator().get(),
                                .afterStop = [this] { FlushInputQueue(); }});
    }
}

void CLinuxFlrTaskDispatchCommand::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainWaitMs) && command) command.reset();
}

void CLinuxFlrTaskDispatchCommand::SetDirectOutput(std::shared_ptr<ordered_queue_t> orderedQueue, bool compress,
                                                   bool checkSum) {
    _directQueue = std::move(orderedQueue);
    _compress = compress;
    _checkSum = checkSum;
}

bool CLinuxFlrTaskDispatchCommand::Forward(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    const unsigned long id = _nextId;
    command->SetId(id);
    ++_nextId;
    const auto block = command->Block();
    if (_directQueue && (!block || block->Size() < kSmallBlockBytes) && _directQueue->NextId() == id) {
        // Everything before it has been released: no other thread can release anything
        // before it, so the hand-off to a processing thread would only cost time.
        if (block) {
            block->ProcessOnWrite(_compress, _checkSum);
            block->KeepOnlyWireForm();
        }
        return _directQueue->Push(id, command, *Terminator());
    }
    return _outputQueue->Push(command, *Terminator());
}

bool CLinuxFlrTaskDispatchCommand::ForwardMapped(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    command->SetPath(_context->PathMapping()->ToTargetPath(command->Path()));
    return Forward(command);
}

void CLinuxFlrTaskDispatchCommand::TaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command) {
    _abandonedPaths.clear();  // hard links are followed within one request only
    Forward(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command) {
    _context->StatIncrementForwarded(1, 0);
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    _context->StatIncrementForwarded(0, 1);
    ForwardMapped(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    if (_context->Extension()->Options().keepGoing) {
        RestoreFileKeepGoing(std::move(command));
        return;
    }
    const std::wstring sourcePath = command->Path();
    _context->StatIncrementForwarded(0, 1);
    if (!ForwardMapped(command)) return;

    filesys::host_file_object_t file(sourcePath, true);
    const unsigned long size = file.GetSize();
    unsigned long offset = 0;
    unsigned long dataLeft = 0;  // bytes of data before the next hole
    while (offset < size) {
        if (Terminated()) break;
        if (dataLeft == 0) {
            const long hole = ForwardHole(file, offset, size, dataLeft);
            if (hole < 0) break;
            offset += static_cast<unsigned long>(hole);
            if (hole > 0) continue;
        }
        const int length = static_cast<int>(std::min<unsigned long>(dataLeft, kDataBlockSize));
        auto block = CLinuxFlrDataBlock::CreateToFill(static_cast<long>(offset), length);
        file.Read(block->Data(), static_cast<unsigned long>(length));
        _context->BlockForwarded(sourcePath, offset, length, false);
        if (!Forward(CLinuxFlrChainCommand::CreateDataBlock(std::move(block), _nextId))) break;
        dataLeft -= static_cast<unsigned long>(length);
        offset += static_cast<unsigned long>(length);
    }
}

long CLinuxFlrTaskDispatchCommand::ForwardHole(filesys::host_file_object_t& file, unsigned long offset,
                                               unsigned long size, unsigned long& dataLeft) {
    if (!_context->Extension()->Uses(EExtension::Holes)) {
        dataLeft = size - offset;
        return 0;
    }
    const auto extent = file.ExtentAt(offset, size);
    if (!extent.hole) {
        dataLeft = extent.length;
        return 0;
    }
    file.Skip(extent.length);
    _context->HoleForwarded(extent.length);
    if (!Forward(CLinuxFlrChainCommand::CreateDataHole(static_cast<long>(offset), static_cast<long>(extent.length),
                                                      _nextId)))
        return -1;
    return static_cast<long>(extent.length);
}

void CLinuxFlrTaskDispatchCommand::RestoreFileKeepGoing(std::shared_ptr<CLinuxFlrChainCommand> command) {
    const std::wstring sourcePath = command->Path();
    const long announced = command->Size();
    std::unique_ptr<filesys::host_file_object_t> file;
    try {
        file = std::make_unique<filesys::host_file_object_t>(sourcePath, true);
    } catch (const std::exception& e) {
        AbandonUnsent(sourcePath, announced, e.what());
        return;
    }
    // The guest takes exactly the announced bytes; a file that changed its size since
    // the walk would not fit them.
    const unsigned long size = file->GetSize();
    if (announced < 0 || size != static_cast<unsigned long>(announced)) {
        AbandonUnsent(sourcePath, announced,
                      "its size changed since the walk (" + util::str_from_int64(announced) + " bytes announced, " +
                          util::str_from_int64(static_cast<long>(size)) + " now)");
        return;
    }
    if (!ForwardMapped(command)) return;
    const std::wstring targetPath = command->Path();

    unsigned long offset = 0;
    unsigned long dataLeft = 0;  // bytes of data before the next hole
    while (offset < size) {
        if (Terminated()) break;
        const long at = static_cast<long>(offset);
        const int length = static_cast<int>(std::min<unsigned long>(dataLeft, kDataBlockSize));
        auto block = length > 0 ? std::make_shared<CLinuxFlrDataBlock>(at, length) : nullptr;
        try {
            if (dataLeft == 0) {
                const long hole = ForwardHole(*file, offset, size, dataLeft);
                if (hole < 0) break;
                offset += static_cast<unsigned long>(hole);
                continue;
            }
            file->Read(block->Data(), static_cast<unsigned long>(length));
        } catch (const std::exception& e) {
            if (!_context->Extension()->Uses(EExtension::Abandon)) throw;
            AbandonSent(sourcePath, targetPath, announced - at, e.what());
            return;
        }
        _context->BlockForwarded(sourcePath, offset, length, false);
        if (!Forward(CLinuxFlrChainCommand::CreateDataBlock(std::move(block), _nextId))) break;
        dataLeft -= static_cast<unsigned long>(length);
        offset += static_cast<unsigned long>(length);
    }
}

void CLinuxFlrTaskDispatchCommand::AbandonUnsent(const std::wstring& sourcePath, long bytes,
                                                 const std::string& reason) {
    logging::cli_log.warn("[LinuxFLR] Abandoning file '" + util::str_w2utf8(sourcePath) + "': " + reason);
    _abandonedPaths.insert(sourcePath);
    _context->StatIncrementTotal(0, -1, -std::max(0L, bytes));
    // The worker counted the command as pushed; it will never be written.
    _context->StatCommandWritten();
    SLinuxFlrItemReport report;
    report.itemPath = sourcePath;
    report.reason = reason;
    _context->Extension()->AddAbandoned(std::move(report));
}

void CLinuxFlrTaskDispatchCommand::AbandonSent(const std::wstring& sourcePath, const std::wstring& targetPath,
                                               long bytesLeft, const std::string& reason) {
    logging::cli_log.warn("[LinuxFLR] Abandoning file '" + util::str_w2utf8(sourcePath) + "': " + reason);
    _abandonedPaths.insert(sourcePath);
    _context->StatIncrementTotal(0, -1, -std::max(0L, bytesLeft));
    SLinuxFlrItemReport report;
    report.itemPath = sourcePath;
    report.reason = reason;
    _context->Extension()->AddAbandoned(std::move(report));
    Forward(CLinuxFlrChainCommand::CreateAbandonFile(targetPath, util::str_utf82w(reason)));
}

void CLinuxFlrTaskDispatchCommand::ExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command) {
    Forward(command);
}

void CLinuxFlrTaskDispatchCommand::RestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    const std::wstring firstPath = command->FirstPath();
    if (_abandonedPaths.count(firstPath) != 0) {
        // Its data was never restored; the bytes were taken off the totals with the link.
        AbandonUnsent(command->Path(), 0, "its first path '" + util::str_w2utf8(firstPath) + "' was abandoned");
        return;
    }
    const auto mapping = _context->PathMapping();
    Forward(CLinuxFlrChainCommand::CreateRestoreHardLink(mapping->ToTargetPath(command->Path()),
                                                         mapping->ToTargetPath(firstPath)));
}

void CLinuxFlrTaskDispatchCommand::RestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command) {
    ForwardMapped(command);
}

bool CLinuxFlrTaskDispatchCommand::RetryBlock() {
    auto descriptor = _context->RetryBlockPop();
    if (!descriptor) return false;

    const std::wstring sourcePath = descriptor->SourcePath();
    // The guest has removed what it had of an abandoned file.
    if (_abandonedPaths.count(sourcePath) != 0) return true;
    const int size = descriptor->Size();
    // The request comes from the peer: never allocate more than one block, and read only
    // regular files inside the sources of the restore requests. The path is checked in
    // its resolved form, so neither ".." nor a link on the way leads out of them, and
    // the resolved path is what gets opened.
    if (size < 0 || size > kDataBlockSize) RefuseRetry(sourcePath, "invalid block size " + util::str_from_int32(size));
    std::string canonical;
    int error = 0;
    if (!util::fs_canonical_path(sourcePath, canonical, error))
        RefuseRetry(sourcePath, "cannot be resolved: " + util::str_from_errno(error));
    if (!_context->IsInsideSourceRoots(canonical)) RefuseRetry(sourcePath, "not inside the restored sources");
    util::file_short_stat_t stat;
    if (!util::fs_short_stat(sourcePath, stat) || !stat.isFile) RefuseRetry(sourcePath, "not a regular file");

    filesys::host_file_object_t file(util::str_utf82w(canonical), true, false, true);
    auto block = CLinuxFlrDataBlock::CreateToFill(static_cast<long>(descriptor->Offset()), size);
    file.ReadAt(descriptor->Offset(), block->Data(), static_cast<unsigned long>(size));
    _context->BlockForwarded(sourcePath, descriptor->Offset(), size, true);
    Forward(CLinuxFlrChainCommand::CreateDataBlockRetry(std::move(block), _nextId,
                                                        _context->PathMapping()->ToTargetPath(sourcePath),
                                                        descriptor->TargetPath(), descriptor->TryNumber()));
    return true;
}

}  // namespace filerestore::linuxflr
