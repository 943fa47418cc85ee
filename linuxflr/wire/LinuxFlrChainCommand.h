#pragma once
// The record that flows through every queue of both pipelines: one protocol command.
#include <array>
#include <cstddef>
#include <memory>
#include <string>

namespace synch {
class CTrigger;
}

namespace filerestore::linuxflr {

class CLinuxFlrDataBlock;
class CLinuxFlrItemMeta;

// Flag bits of a ProbeFile.
namespace EProbeFlag {
const int ContentDigest = 1;  // the MD5 of the whole file follows and must match too
const int BlockDigests = 2;   // block digests are wanted when the file differs
const int Known = ContentDigest | BlockDigests;
}  // namespace EProbeFlag

// What a ProbeFile tells of the file it announces, besides its target path.
struct SLinuxFlrProbe {
    long size = 0;
    long mtimeSeconds = 0;
    long mtimeNanoseconds = 0;
    int mode = 0;  // st_mode
    int uid = 0;
    int gid = 0;
    int flags = 0;  // EProbeFlag bits
    std::array<unsigned char, 16> digest{};  // with EProbeFlag::ContentDigest only
    bool operator==(const SLinuxFlrProbe&) const = default;
};

// What a data block may be found equal to before it is sent: the digests the guest
// holds of the blocks of the file's earlier version.
class ILinuxFlrBlockReference {
public:
    using digest_t = std::array<unsigned char, 16>;
    virtual ~ILinuxFlrBlockReference() = default;
    // The digest of block `index`, waited for until it comes or `stop` is active; false
    // when it will not come (then the block is sent).
    virtual bool DigestOf(long index, const synch::CTrigger& stop, digest_t& digest) = 0;
};

class CLinuxFlrChainCommand {
public:
    static std::shared_ptr<CLinuxFlrChainCommand> CreateRestoreFolder(const std::wstring& path);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateRestoreFolderMeta(const std::wstring& path,
                                                                          std::shared_ptr<CLinuxFlrItemMeta> meta);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateRestoreFile(const std::wstring& path, long size,
                                                                    std::shared_ptr<CLinuxFlrItemMeta> meta);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateRestoreSymlink(const std::wstring& path,
                                                                       const std::wstring& linkTo);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateDataBlock(std::shared_ptr<CLinuxFlrDataBlock> block,
                                                                  unsigned long id);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateDataBlockRetry(std::shared_ptr<CLinuxFlrDataBlock> block,
                                                                       unsigned long id,
                                                                       const std::wstring& sourcePath,
                                                                       const std::wstring& targetPath, int tryNumber);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateTaskSettings(bool overwriteExistingFiles,
                                                                     const std::wstring& pointTimeStamp);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateTaskSettings(long flags, const std::wstring& pointTimeStamp);
    // Protocol extension (docs/protocol-extension.md).
    static std::shared_ptr<CLinuxFlrChainCommand> CreateExtensionSelect(long features);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateRestoreHardLink(const std::wstring& path,
                                                                        const std::wstring& firstPath);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateRestoreSymlinkMeta(const std::wstring& path,
                                                                           const std::wstring& linkTo,
                                                                           std::shared_ptr<CLinuxFlrItemMeta> meta);
    static std::shared_ptr<CLinuxFlrChainCommand> CreateAbandonFile(const std::wstring& path,
                                                                    const std::wstring& reason);
    // A FIFO, socket or device (its type in the metadata's mode), `device` its st_rdev.
    static std::shared_ptr<CLinuxFlrChainCommand> CreateRestoreSpecial(const std::wstring& path, long device,
                                                                       std::shared_ptr<CLinuxFlrItemMeta> meta);
    // `length` bytes of the current file from `offset` on hold only zeros (a hole).
    static std::shared_ptr<CLinuxFlrChainCommand> CreateDataHole(long offset, long length, unsigned long id);
    // Announces a file ahead of its data, so that the guest can tell whether what stands
    // at `path` already is that file.
    static std::shared_ptr<CLinuxFlrChainCommand> CreateProbeFile(const std::wstring& path,
                                                                  const SLinuxFlrProbe& probe);
    // `length` bytes of the current file from `offset` on are those of the guest's
    // prepared copy (not sent).
    static std::shared_ptr<CLinuxFlrChainCommand> CreateDataSame(long offset, long length, unsigned long id);

    CLinuxFlrChainCommand(int command, unsigned long id, std::wstring firstText, std::wstring secondText, long number,
                          std::shared_ptr<CLinuxFlrDataBlock> block, std::shared_ptr<CLinuxFlrItemMeta> meta);

    int Command() const { return _command; }
    unsigned long Id() const { return _id; }
    std::wstring Path() const { return _firstText; }
    std::wstring SourcePath() const { return _firstText; }
    std::wstring PointTimeStamp() const { return _firstText; }
    std::wstring TargetPath() const { return _secondText; }
    std::wstring LinkTo() const { return _secondText; }
    long Size() const { return _number; }
    long Flags() const { return _number; }
    long Features() const { return _number; }             // ExtensionSelect
    std::wstring FirstPath() const { return _secondText; }  // RestoreHardLink
    std::wstring Reason() const { return _secondText; }     // AbandonFile
    long Device() const { return _number; }                // RestoreSpecial
    long HoleOffset() const { return _offset; }            // DataHole
    long HoleLength() const { return _number; }            // DataHole
    long SameOffset() const { return _offset; }            // DataSame
    long SameLength() const { return _number; }            // DataSame
    const SLinuxFlrProbe& Probe() const { return _probe; }  // ProbeFile
    int TryNumber() const { return static_cast<int>(_number); }
    bool TaskOverwriteExistingFiles() const { return (_number & 1) != 0; }
    bool SymlinkTargetObjectIsInBackup() const { return (_number & 2) != 0; }
    std::shared_ptr<CLinuxFlrDataBlock> Block() const { return _block; }
    // Bytes of block data the command holds: the block's wire form once it is
    // compressed, its plain bytes otherwise; 0 without a block. What a queue that is
    // bounded by bytes counts.
    std::size_t HeldBytes() const;
    // Bytes of a pipeline's budget that the command holds while it passes through it.
    std::size_t BudgetBytes() const { return _budgetBytes; }
    void SetBudgetBytes(std::size_t bytes) { _budgetBytes = bytes; }
    std::shared_ptr<CLinuxFlrItemMeta> Meta() const { return _meta; }
    // DataBlock: what the block is compared with before it is sent, and its index there.
    void SetReference(std::shared_ptr<ILinuxFlrBlockReference> reference, long index) {
        _reference = std::move(reference);
        _referenceIndex = index;
    }
    const std::shared_ptr<ILinuxFlrBlockReference>& Reference() const { return _reference; }
    long ReferenceIndex() const { return _referenceIndex; }

    void SetId(unsigned long id) { _id = id; }
    void SetPath(const std::wstring& path) { _firstText = path; }

private:
    std::size_t _budgetBytes = 0;
    int _command;
    unsigned long _id;
    std::wstring _firstText;
    std::wstring _secondText;
    long _number;
    long _offset = 0;
    SLinuxFlrProbe _probe;
    std::shared_ptr<CLinuxFlrDataBlock> _block;
    std::shared_ptr<CLinuxFlrItemMeta> _meta;
    std::shared_ptr<ILinuxFlrBlockReference> _reference;
    long _referenceIndex = 0;
};

}  // namespace filerestore::linuxflr
