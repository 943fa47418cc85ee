/*
 * Plays the appliance's side of the guest protocol in tests: commands go out over a
 * CLinuxFlrStream, and ReadEvent turns what the guest sends back into a GuestEvent. A command is a
 * 32-bit code followed by its fields in a fixed order, with no length in front, so a field left
 * out or swapped makes the reader misread everything after it. A restored file is announced first,
 * and its contents follow as blocks, holes or ranges marked as the same. Block options and raw
 * codes let a test send damaged or unexpected input too.
 */
#pragma once
// Test helpers for the guest side: writes commands in the wire layout (the same bytes
// as the appliance's writers) and reads the guest's events back.
#include <sys/stat.h>

#include <cstdint>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"

namespace guest_test {

using filerestore::linuxflr::CLinuxFlrDataBlock;
using filerestore::linuxflr::CLinuxFlrItemMeta;
using filerestore::linuxflr::CLinuxFlrStream;
namespace ECommand = filerestore::linuxflr::ECommand;
namespace EEvent = filerestore::linuxflr::EEvent;

// Metadata with the given type and permission bits, root's ids, and times in seconds.
inline std::shared_ptr<CLinuxFlrItemMeta> Meta(std::uint32_t mode, std::int64_t mtimeSec = 1600000000,
                                               std::int64_t mtimeNsec = 123456789,
                                               util::CPosixAclValue acl = util::CPosixAclValue()) {
    // The access time repeats the modification time; fields not set here keep the defaults of
    // CFileInfo.
    util::CFileInfo info;
    info.mode = mode;
    info.atimeSec = mtimeSec;
    info.atimeNsec = mtimeNsec;
    info.mtimeSec = mtimeSec;
    info.mtimeNsec = mtimeNsec;
    return std::make_shared<CLinuxFlrItemMeta>(info, std::move(acl));
}
// Adds the file type to the permission bits, so 0640 is sent as 0100640; callers pass permissions
// only.
inline std::shared_ptr<CLinuxFlrItemMeta> FileMeta(std::uint32_t perms = 0640) { return Meta(S_IFREG | perms); }
inline std::shared_ptr<CLinuxFlrItemMeta> FolderMeta(std::uint32_t perms = 0750) { return Meta(S_IFDIR | perms); }

// Deterministic, poorly compressible bytes.
inline std::string Bytes(std::size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    // State of a 32-bit xorshift generator, of which each step keeps the low byte. The same seed
    // gives the same bytes, so a test can rebuild the expected content instead of storing it. The
    // + 1 keeps seed 0 away from a zero state, which would yield nothing but zeros.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

struct BlockOptions {
    bool checkSum = true;
    bool compress = false;
    bool damage = false;  // flip one plain byte after checksumming
};

class GuestCommandWriter {
public:
    // Keeps a reference only, so the stream must outlive the writer.
    explicit GuestCommandWriter(CLinuxFlrStream& stream) : _s(stream) {}

    void TaskSettings(bool overwrite, const std::wstring& timeStamp) {
        TaskSettingsFlags(overwrite ? 1 : 0, timeStamp);
    }
    // Sends the flags as they are, so a test can set bits other than the overwrite flag, which is
    // bit 1.
    void TaskSettingsFlags(long flags, const std::wstring& timeStamp) {
        _s.WriteInt32(ECommand::TaskSettings);
        _s.WriteInt64(flags);
        _s.WriteWString(timeStamp);
    }
    void Folder(const std::wstring& path) {
        _s.WriteInt32(ECommand::RestoreFolder);
        _s.WriteWString(path);
    }
    void FolderAcl(const std::wstring& path, const std::shared_ptr<CLinuxFlrItemMeta>& meta) {
        _s.WriteInt32(ECommand::RestoreFolderAcl);
        _s.WriteWString(path);
        meta->Write(_s);
    }
    // Announces the size without sending data, so a test can follow it with fewer, more or no
    // bytes than promised.
    void File(const std::wstring& path, long size, const std::shared_ptr<CLinuxFlrItemMeta>& meta) {
        _s.WriteInt32(ECommand::RestoreFile);
        _s.WriteWString(path);
        _s.WriteInt64(size);
        meta->Write(_s);
    }
    void Symlink(const std::wstring& path, const std::wstring& target) {
        _s.WriteInt32(ECommand::RestoreSymlink);
        _s.WriteWString(path);
        _s.WriteWString(target);
    }
    // Carries no path, unlike BlockRetry, so the offset has a meaning only after the RestoreFile
    // it belongs to.
    void Block(long offset, const std::string& bytes, BlockOptions options = {}) {
        _s.WriteInt32(ECommand::DataBlock);
        MakeBlock(offset, bytes, options)->Write(_s);
    }
    // Names both paths itself, so it can be sent after other files have been announced. The try
    // number comes before them, whereas the BlockRetry event has it last.
    void BlockRetry(int tryNumber, const std::wstring& sourcePath, const std::wstring& targetPath, long offset,
                    const std::string& bytes, BlockOptions options = {}) {
        _s.WriteInt32(ECommand::DataBlockRetry);
        _s.WriteInt32(tryNumber);
        _s.WriteWString(sourcePath);
        _s.WriteWString(targetPath);
        MakeBlock(offset, bytes, options)->Write(_s);
    }
    // RestoreFile followed by its data in blocks of at most 1 MiB.
    void FileWithData(const std::wstring& path, const std::string& data,
                      const std::shared_ptr<CLinuxFlrItemMeta>& meta, BlockOptions options = {}) {
        File(path, static_cast<long>(data.size()), meta);
        // Data of 2.5 MiB goes out as blocks at 0, 1 and 2 MiB, the last one cut to half a MiB by
        // substr. Empty data sends the announcement and no block.
        for (std::size_t off = 0; off < data.size(); off += filerestore::linuxflr::kDataBlockSize)
            Block(static_cast<long>(off), data.substr(off, filerestore::linuxflr::kDataBlockSize), options);
    }
    // Protocol extension commands.
    void ExtensionSelect(int version, long features) {
        // The ExtensionAnswer event returns the same two fields in the same order and widths.
        _s.WriteInt32(ECommand::ExtensionSelect);
        _s.WriteInt32(version);
        _s.WriteInt64(features);
    }
    void HardLink(const std::wstring& path, const std::wstring& firstPath) {
        _s.WriteInt32(ECommand::RestoreHardLink);
        _s.WriteWString(path);
        _s.WriteWString(firstPath);
    }
    void SymlinkMeta(const std::wstring& path, const std::wstring& target,
                     const std::shared_ptr<CLinuxFlrItemMeta>& meta) {
        _s.WriteInt32(ECommand::RestoreSymlinkMeta);
        _s.WriteWString(path);
        _s.WriteWString(target);
        meta->Write(_s);
    }
    // The reason goes out as a narrow string and the path as a wide one, as in the events that
    // ReadEvent reads.
    void AbandonFile(const std::wstring& path, const std::string& reason) {
        _s.WriteInt32(ECommand::AbandonFile);
        _s.WriteWString(path);
        _s.WriteAString(reason);
    }
    void Special(const std::wstring& path, long device, const std::shared_ptr<CLinuxFlrItemMeta>& meta) {
        _s.WriteInt32(ECommand::RestoreSpecial);
        _s.WriteWString(path);
        _s.WriteInt64(device);
        meta->Write(_s);
    }
    // Sends just the range; no zero bytes cross the stream.
    void Hole(long offset, long length) {
        _s.WriteInt32(ECommand::DataHole);
        _s.WriteInt64(offset);
        _s.WriteInt64(length);
    }
    // ProbeFile: size, modification time, st_mode, owner, flags and, with flag 1, the
    // 16 bytes of the content digest.
    struct Probe {
        // The defaults agree with FileMeta(): same time, type, permissions and root's ids. A
        // default probe therefore needs only the size set to describe such a file.
        long size = 0;
        long mtimeSec = 1600000000, mtimeNsec = 123456789;
        int mode = S_IFREG | 0640;
        int uid = 0, gid = 0;
        int flags = 0;
        // Must hold at least 16 bytes when flag 1 is set, because ProbeFile reads exactly 16 from
        // it without looking at its length.
        std::string digest = std::string(16, '\0');
    };
    void ProbeFile(const std::wstring& path, const Probe& p) {
        _s.WriteInt32(ECommand::ProbeFile);
        _s.WriteWString(path);
        _s.WriteInt64(p.size);
        _s.WriteInt64(p.mtimeSec);
        _s.WriteInt64(p.mtimeNsec);
        _s.WriteInt32(p.mode);
        _s.WriteInt32(p.uid);
        _s.WriteInt32(p.gid);
        _s.WriteInt32(p.flags);
        // The digest is on the wire only with bit 1 set, so the reader has to look at the flags
        // before it knows where the command ends.
        if ((p.flags & 1) != 0) _s.Write(p.digest.data(), 16);
    }
    void DataSame(long offset, long length) {
        _s.WriteInt32(ECommand::DataSame);
        _s.WriteInt64(offset);
        _s.WriteInt64(length);
    }
    void Exit() { _s.WriteInt32(ECommand::Exit); }
    // Writes a bare code with no fields, for unknown commands or ones that break off early.
    void Code(int code) { _s.WriteInt32(code); }

    // Static, so a block can be built and inspected without a stream. The bytes must be in place
    // before ProcessOnWrite, which compresses and checksums them as the options ask.
    static std::shared_ptr<CLinuxFlrDataBlock> MakeBlock(long offset, const std::string& bytes, BlockOptions options) {
        auto block = std::make_shared<CLinuxFlrDataBlock>(offset, static_cast<int>(bytes.size()));
        if (!bytes.empty()) std::copy(bytes.begin(), bytes.end(), block->Data());
        block->ProcessOnWrite(options.compress, options.checkSum);
        // Comes after ProcessOnWrite, or the checksum would already cover the damaged byte. The
        // block itself is asked whether it is compressed, to pick the buffer to alter. Without
        // compression a first byte of 0x61 becomes 0x60. It needs a block that isn't empty, since
        // it changes the first byte.
        if (options.damage) {
            if (block->Compressed())
                block->CompressedData()[0] ^= 0xFF;
            else
                block->Data()[0] ^= 0x01;
        }
        return block;
    }

private:
    CLinuxFlrStream& _s;
};

// One flat record for all events: code tells which fields were read, and the others keep their
// defaults. Kinds, outcomes and answers start at -1 so that a 0 from the guest can be told from a
// field that never came.
struct GuestEvent {
    int code = -1;
    long folders = 0, files = 0, bytes = 0;
    std::wstring sourcePath, targetPath;
    unsigned long offset = 0;
    int size = 0, tryNumber = 0;
    std::string text;
    // Protocol extension: version and features of ExtensionAnswer; the item path (in
    // sourcePath), final path (in targetPath), kind and outcome of ItemRestored; the item
    // path and reason (in text) of ItemAbandoned; the item path, kind and reason of
    // ItemFailed; the item path, size, bytes counted and reason of FileFailed.
    int version = 0;
    long features = 0;
    int kind = -1, outcome = -1;
    long announced = 0, counted = 0;
    // ProbeAnswer: the item path (in sourcePath), answer and bytes digested; BlockDigests:
    // the item path, first block and the digests (16 bytes each); ItemUpToDate: the item
    // path and kind.
    int answer = -1;
    long digested = 0, firstBlock = 0;
    std::string digests;
};

// Reads one event as the appliance's event monitor does.
inline GuestEvent ReadEvent(CLinuxFlrStream& s) {
    // The fields are read in the order the guest writes them, and every field of a known event is
    // consumed, so the next call starts at the next code.
    GuestEvent e;
    e.code = s.ReadInt32();
    switch (e.code) {
        case EEvent::Stat:
            e.folders = s.ReadInt64();
            e.files = s.ReadInt64();
            e.bytes = s.ReadInt64();
            break;
        case EEvent::BlockRetry:
            e.sourcePath = s.ReadWString();
            e.targetPath = s.ReadWString();
            e.offset = s.ReadUInt64();
            e.size = s.ReadInt32();
            e.tryNumber = s.ReadInt32();
            break;
        case EEvent::Exception: e.text = s.ReadAString(); break;
        case EEvent::ExtensionAnswer:
            e.version = s.ReadInt32();
            e.features = s.ReadInt64();
            break;
        case EEvent::ItemRestored:
            e.sourcePath = s.ReadWString();
            e.targetPath = s.ReadWString();
            e.kind = s.ReadInt32();
            e.outcome = s.ReadInt32();
            break;
        case EEvent::ItemAbandoned:
            e.sourcePath = s.ReadWString();
            e.text = s.ReadAString();
            break;
        case EEvent::ItemFailed:
            e.sourcePath = s.ReadWString();
            e.kind = s.ReadInt32();
            e.text = s.ReadAString();
            break;
        case EEvent::FileFailed:
            e.sourcePath = s.ReadWString();
            e.announced = s.ReadInt64();
            e.counted = s.ReadInt64();
            e.text = s.ReadAString();
            break;
        case EEvent::ProbeAnswer:
            e.sourcePath = s.ReadWString();
            e.answer = s.ReadInt32();
            // The byte count follows answer 2 only; reading it after another answer would swallow
            // part of the next event.
            if (e.answer == 2) e.digested = s.ReadInt64();
            break;
        case EEvent::BlockDigests: {
            e.sourcePath = s.ReadWString();
            e.firstBlock = s.ReadInt64();
            const int count = s.ReadInt32();
            // Checked before the resize, since a stream out of step could give a negative or huge
            // count. The limit of 1024 keeps the digests within 16384 bytes; a count of 3 reads
            // 48.
            if (count < 1 || count > 1024) throw std::runtime_error("bad digest count");
            e.digests.resize(static_cast<std::size_t>(count) * 16);
            s.Read(e.digests.data(), count * 16);
            break;
        }
        case EEvent::ItemUpToDate:
            e.sourcePath = s.ReadWString();
            e.kind = s.ReadInt32();
            break;
        // An event without fields, or one not known here, comes back with its code alone. Any
        // fields it had stay in the stream and would be taken for the next event.
        default: break;
    }
    return e;
}

}  // namespace guest_test
