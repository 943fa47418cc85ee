/*
 * Builds protocol commands from a small set of general slots: two texts, a number, an offset, a
 * block and metadata. Each factory picks the command code and fills the slots it needs, and the
 * accessors in the class read the same slots back under different names. Nothing checks that an
 * accessor fits the command code, so a factory and its accessors must agree on the slot. Commands
 * created with number 0 can be given another through SetId.
 */
#include "linuxflr/wire/LinuxFlrChainCommand.h"

#include <utility>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"

namespace filerestore::linuxflr {

// Public because make_shared constructs the object from outside the class. The offset, the probe
// and the block reference are not parameters; they keep their defaults until set afterwards.
CLinuxFlrChainCommand::CLinuxFlrChainCommand(int command, unsigned long id, std::wstring firstText,
                                             std::wstring secondText, long number,
                                             std::shared_ptr<CLinuxFlrDataBlock> block,
                                             std::shared_ptr<CLinuxFlrItemMeta> meta)
    : _command(command),
      _id(id),
      _firstText(std::move(firstText)),
      _secondText(std::move(secondText)),
      _number(number),
      _block(std::move(block)),
      _meta(std::move(meta)) {}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateRestoreFolder(const std::wstring& path) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::RestoreFolder, 0, path, std::wstring(), 0, nullptr,
                                                   nullptr);
}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateRestoreFolderMeta(
    const std::wstring& path, std::shared_ptr<CLinuxFlrItemMeta> meta) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::RestoreFolderAcl, 0, path, std::wstring(), 0, nullptr,
                                                   std::move(meta));
}

// The file size travels in the number slot and is read back through Size().
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateRestoreFile(
    const std::wstring& path, long size, std::shared_ptr<CLinuxFlrItemMeta> meta) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::RestoreFile, 0, path, std::wstring(), size, nullptr,
                                                   std::move(meta));
}

// The link's own path is the first text and its target the second; Path() and LinkTo() rely on
// this order.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateRestoreSymlink(const std::wstring& path,
                                                                                   const std::wstring& linkTo) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::RestoreSymlink, 0, path, linkTo, 0, nullptr, nullptr);
}

// The block is shared rather than copied, so a stage that changes it changes what the later
// holders of the command see.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateDataBlock(
    std::shared_ptr<CLinuxFlrDataBlock> block, unsigned long id) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::DataBlock, id, std::wstring(), std::wstring(), 0,
                                                   std::move(block), nullptr);
}

// Here the first text is the source path, so Path() returns the same as SourcePath(), and the
// target path is the second text. The try number is widened to long for the number slot and cast
// back to int by TryNumber().
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateDataBlockRetry(
    std::shared_ptr<CLinuxFlrDataBlock> block, unsigned long id, const std::wstring& sourcePath,
    const std::wstring& targetPath, int tryNumber) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::DataBlockRetry, id, sourcePath, targetPath, tryNumber,
                                                   std::move(block), nullptr);
}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateTaskSettings(bool overwriteExistingFiles,
                                                                                 const std::wstring& pointTimeStamp) {
    // The L suffixes select the overload taking long. A plain int converts equally well to bool
    // and to long, which would make the call ambiguous.
    return CreateTaskSettings(overwriteExistingFiles ? 1L : 0L, pointTimeStamp);
}

// Flags are kept as given, unknown bits included. With 3, both TaskOverwriteExistingFiles() (bit
// value 1) and SymlinkTargetObjectIsInBackup() (bit value 2) are true; with 2, only the latter is.
// The time stamp takes the first text, where PointTimeStamp() reads it.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateTaskSettings(long flags,
                                                                                 const std::wstring& pointTimeStamp) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::TaskSettings, 0, pointTimeStamp, std::wstring(), flags,
                                                   nullptr, nullptr);
}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateExtensionSelect(long features) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::ExtensionSelect, 0, std::wstring(), std::wstring(),
                                                   features, nullptr, nullptr);
}

// The new link's path goes first and the path it is linked to second, as Path() and FirstPath()
// expect.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateRestoreHardLink(const std::wstring& path,
                                                                                    const std::wstring& firstPath) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::RestoreHardLink, 0, path, firstPath, 0, nullptr,
                                                   nullptr);
}

// Uses the same text slots as CreateRestoreSymlink, so the path accessors work for both; the
// command code and the metadata set them apart.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateRestoreSymlinkMeta(
    const std::wstring& path, const std::wstring& linkTo, std::shared_ptr<CLinuxFlrItemMeta> meta) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::RestoreSymlinkMeta, 0, path, linkTo, 0, nullptr,
                                                   std::move(meta));
}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateRestoreSpecial(
    const std::wstring& path, long device, std::shared_ptr<CLinuxFlrItemMeta> meta) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::RestoreSpecial, 0, path, std::wstring(), device, nullptr,
                                                   std::move(meta));
}

// The length uses the number slot and the offset its own field, as both are needed at once. Offset
// 4096 with length 8192 covers bytes 4096 to 12287; neither value is checked here.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateDataHole(long offset, long length,
                                                                             unsigned long id) {
    auto command = std::make_shared<CLinuxFlrChainCommand>(ECommand::DataHole, id, std::wstring(), std::wstring(),
                                                           length, nullptr, nullptr);
    command->_offset = offset;
    return command;
}

std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateProbeFile(const std::wstring& path,
                                                                              const SLinuxFlrProbe& probe) {
    // The size is stored twice, in the number slot and inside the probe, so Size() and
    // Probe().size agree.
    auto command = std::make_shared<CLinuxFlrChainCommand>(ECommand::ProbeFile, 0, path, std::wstring(), probe.size,
                                                           nullptr, nullptr);
    command->_probe = probe;
    return command;
}

// Fills the same slots as CreateDataHole, so HoleOffset() and SameOffset() return the same field.
// Only the command code tells whether the range is zeros or unchanged data.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateDataSame(long offset, long length,
                                                                             unsigned long id) {
    auto command = std::make_shared<CLinuxFlrChainCommand>(ECommand::DataSame, id, std::wstring(), std::wstring(),
                                                           length, nullptr, nullptr);
    command->_offset = offset;
    return command;
}

// The reason goes into the second text, which LinkTo() and TargetPath() also read, so check the
// command code before using it.
std::shared_ptr<CLinuxFlrChainCommand> CLinuxFlrChainCommand::CreateAbandonFile(const std::wstring& path,
                                                                                const std::wstring& reason) {
    return std::make_shared<CLinuxFlrChainCommand>(ECommand::AbandonFile, 0, path, reason, 0, nullptr, nullptr);
}

// Computed afresh on every call, so the result can change once the block is compressed: a block of
// 1000 bytes packed into 300 counts as 1000 before and 300 after. Code that must later subtract
// what it added needs to remember the amount, for which the separate budget field can serve.
std::size_t CLinuxFlrChainCommand::HeldBytes() const {
    if (!_block) return 0;
    const int bytes = _block->Compressed() ? _block->CompressedSize() : _block->Size();
    // A negative size would become a huge number when cast to the unsigned type, so it counts as
    // 0.
    return bytes > 0 ? static_cast<std::size_t>(bytes) : 0;
}

}  // namespace filerestore::linuxflr
