// Writes the seed corpora of the fuzz targets with the project's own writers: the
// appliance's command writers, the guest's event producer, the block and metadata
// writers. Usage: linuxflr_fuzz_corpus OUTPUT_FOLDER (creates OUTPUT_FOLDER/<target>/).
// Guest paths lie below /tmp/linuxflr-fuzz, the guest target's scratch folder.
#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/appliance/LinuxFlrTaskBlockSerialize.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "platform/FsCommon.h"
#include "platform/Synch.h"

using namespace filerestore::linuxflr;
using util::CPosixAclValue;

namespace {

// Must name the same folder as kScratch in GuestCommandsFuzz.cpp: the guest is confined to that
// folder, so a seed that pointed elsewhere would not exercise the writing side. The command
// methods put it before item paths but not before symlink targets.
const std::wstring kRoot = L"/tmp/linuxflr-fuzz";

// Set once in main before the first seed function runs; Save builds its paths on it.
std::filesystem::path gOut;

// Replaces a file of the same name, so a second run refreshes the corpus in place. Binary mode and
// the string's own length keep zero bytes and line ends exactly as the writers made them.
void Save(const std::string& target, const std::string& name, const std::string& bytes) {
    const auto folder = gOut / target;
    std::filesystem::create_directories(folder);
    std::ofstream(folder / name, std::ios::binary | std::ios::trunc) << bytes;
}

// ---- records

std::shared_ptr<CLinuxFlrItemMeta> Meta(std::uint32_t mode, CPosixAclValue acl = {},
                                        std::vector<util::CFileInfo::xattr_t> xattrs = {}) {
    // Owner and times are constants so that the same seed comes out on each run. 999999999 is the
    // largest nanosecond part that still belongs to its second.
    util::CFileInfo info;
    info.mode = mode;
    info.uid = 1000;
    info.gid = 1000;
    info.atimeSec = 1600000000;
    info.atimeNsec = 5;
    info.mtimeSec = 1600000001;
    info.mtimeNsec = 999999999;
    info.xattrs = std::move(xattrs);
    return std::make_shared<CLinuxFlrItemMeta>(info, std::move(acl));
}

CPosixAclValue FolderAcl() {
    CPosixAclValue acl;
    // The permissions are the usual bits: 7 is rwx, 5 is r-x, 4 is r--. An access ACL that names a
    // user or a group needs a Mask entry as well; the default ACL below names neither and does
    // without.
    acl.accessAcl = {{CPosixAclValue::UserObj, 0, 7}, {CPosixAclValue::User, 1001, 5}, {CPosixAclValue::GroupObj, 0, 5},
                     {CPosixAclValue::Group, 1002, 4}, {CPosixAclValue::Mask, 0, 5}, {CPosixAclValue::Other, 0, 0}};
    acl.defaultAcl = {{CPosixAclValue::UserObj, 0, 7}, {CPosixAclValue::GroupObj, 0, 5}, {CPosixAclValue::Other, 0, 5}};
    return acl;
}

// An ACL record of `entries` user entries, built with the record codec itself: the
// record writer of CPosixAclValue refuses more than it can hold.
std::string OversizedAclRecord(std::uint32_t entries) {
    util::fsdetail::record_writer w(1);
    // The count goes first and must equal the number of entries the loop writes, or the reader
    // would take what follows for something else.
    w.U32(entries);
    for (std::uint32_t i = 0; i < entries; ++i) {
        // The first entry is the owner and the others are named users with ids 1, 2, 3 and so on,
        // so no two entries are duplicates and the number of entries is what stands out.
        w.U8(i == 0 ? CPosixAclValue::UserObj : CPosixAclValue::User);
        w.U32(i);
        w.U8(6);
    }
    // A zero count for the second list, so that the entries are all in one list.
    w.U32(0);
    return w.Finish("ACL record");
}

// A small xorshift generator: the same size and seed give the same bytes on each run, which keeps
// the corpus reproducible. Callers pass different seeds where the contents should differ.
std::string Bytes(std::size_t size, unsigned seed) {
    std::string data(size, '\0');
    // The state must not start at zero, because shifts and XORs would keep it there and the data
    // would be all zeros. The + 1 lets seed 0 work: x starts at 1, the first round makes it 270369
    // (0x42021), and the first byte is 0x21.
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : data) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return data;
}

// The bytes are copied in first, since ProcessOnWrite works on what the block then holds. The size
// must fit an int.
std::shared_ptr<CLinuxFlrDataBlock> Block(long offset, const std::string& bytes, bool compress, bool checkSum,
                                          bool damage = false) {
    auto block = std::make_shared<CLinuxFlrDataBlock>(offset, static_cast<int>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), block->Data());
    block->ProcessOnWrite(compress, checkSum);
    // Flipped after ProcessOnWrite, so that a checksum made there still describes the intact
    // bytes. The block is asked which form it holds, and the flip goes into that one. XOR with 1
    // changes the byte whatever its value. There must be a first byte, so damage is asked for only
    // with non-empty data.
    if (damage) (block->Compressed() ? block->CompressedData() : block->Data())[0] ^= 0x01;
    return block;
}

// ---- writers

// A command stream as the appliance's serialize task writes it.
class Commands {
public:
    // The serialize task is used only for its Send methods, called directly on this thread; their
    // output collects in _out. The methods return *this, so a seed reads as a chain in wire order.
    Commands()
        : _context(CLinuxFlrContext::Create(std::make_shared<CLinuxFlrWorkerPathMapping>(
                                                CLinuxFlrWorkerPathMapping::LinuxPath, CLinuxFlrWorkerPathMapping::LinuxPath),
                                            _out, true, true)),
          _serialize(synch::CTrigger::Create(), _context, nullptr) {}

    Commands& Settings(bool overwrite, const std::wstring& timeStamp = L"20240101120000") {
        _serialize.SendTaskSettings(CLinuxFlrChainCommand::CreateTaskSettings(overwrite, timeStamp));
        return *this;
    }
    // The path needs its leading slash because it is simply appended: "/d" becomes
    // "/tmp/linuxflr-fuzz/d".
    Commands& Folder(const std::wstring& path) {
        _serialize.SendRestoreFolder(CLinuxFlrChainCommand::CreateRestoreFolder(kRoot + path));
        return *this;
    }
    Commands& FolderMeta(const std::wstring& path, std::shared_ptr<CLinuxFlrItemMeta> meta) {
        _serialize.SendRestoreFolderAcl(CLinuxFlrChainCommand::CreateRestoreFolderMeta(kRoot + path, std::move(meta)));
        return *this;
    }
    // The size is sent as given and is not compared with the blocks that follow, which lets seeds
    // announce a negative size or more data than they send.
    Commands& File(const std::wstring& path, long size, std::shared_ptr<CLinuxFlrItemMeta> meta) {
        _serialize.SendRestoreFile(CLinuxFlrChainCommand::CreateRestoreFile(kRoot + path, size, std::move(meta)));
        return *this;
    }
    // The target is written untouched, so a relative one stays relative to the link's folder and
    // an absolute one may point outside the scratch folder.
    Commands& Symlink(const std::wstring& path, const std::wstring& target) {
        _serialize.SendRestoreSymlink(CLinuxFlrChainCommand::CreateRestoreSymlink(kRoot + path, target));
        return *this;
    }
    Commands& Data(std::shared_ptr<CLinuxFlrDataBlock> block) {
        _serialize.SendDataBlock(CLinuxFlrChainCommand::CreateDataBlock(std::move(block), 0));
        return *this;
    }
    // The same path fills both path arguments, so a seed made with this method cannot name a copy
    // that was restored under another name.
    Commands& Retry(int tryNumber, const std::wstring& path, std::shared_ptr<CLinuxFlrDataBlock> block) {
        _serialize.SendDataBlockRetry(
            CLinuxFlrChainCommand::CreateDataBlockRetry(std::move(block), 0, kRoot + path, kRoot + path, tryNumber));
        return *this;
    }
    // Takes the whole flag word, which the bool of Settings cannot express. With the offer flag of
    // 4 and the overwrite bit of 1 the word is 5; the offer flag alone keeps existing files.
    Commands& SettingsFlags(long flags, const std::wstring& timeStamp = L"20240101120000") {
        _serialize.SendTaskSettings(CLinuxFlrChainCommand::CreateTaskSettings(flags, timeStamp));
        return *this;
    }
    // Does not look for an earlier offer, so that a seed can also make a choice nobody offered.
    Commands& Select(long features) {
        _serialize.SendExtensionSelect(CLinuxFlrChainCommand::CreateExtensionSelect(features));
        return *this;
    }
    Commands& HardLink(const std::wstring& path, const std::wstring& firstPath) {
        _serialize.SendRestoreHardLink(CLinuxFlrChainCommand::CreateRestoreHardLink(kRoot + path, kRoot + firstPath));
        return *this;
    }
    // Linux reports symbolic links with mode 0777, hence the fixed mode here.
    Commands& SymlinkMeta(const std::wstring& path, const std::wstring& target) {
        _serialize.SendRestoreSymlinkMeta(
            CLinuxFlrChainCommand::CreateRestoreSymlinkMeta(kRoot + path, target, Meta(S_IFLNK | 0777)));
        return *this;
    }
    Commands& Abandon(const std::wstring& path, const std::wstring& reason) {
        _serialize.SendAbandonFile(CLinuxFlrChainCommand::CreateAbandonFile(kRoot + path, reason));
        return *this;
    }
    // The kind of item comes from the type bits in the mode of `meta`; callers pass device 0 for
    // the kinds that have no device number.
    Commands& Special(const std::wstring& path, long device, std::shared_ptr<CLinuxFlrItemMeta> meta) {
        _serialize.SendRestoreSpecial(CLinuxFlrChainCommand::CreateRestoreSpecial(kRoot + path, device, std::move(meta)));
        return *this;
    }
    Commands& Hole(long offset, long length) {
        _serialize.SendDataHole(CLinuxFlrChainCommand::CreateDataHole(offset, length, 0));
        return *this;
    }
    Commands& Probe(const std::wstring& path, long size, int flags) {
        SLinuxFlrProbe probe;
        probe.size = size;
        // Differs from the modification time that Meta gives, so a probe does not describe a file
        // made from these seeds' own metadata.
        probe.mtimeSeconds = 1500000000;
        probe.mtimeNanoseconds = 250000000;
        probe.mode = S_IFREG | 0644;
        probe.flags = flags;
        _serialize.SendProbeFile(CLinuxFlrChainCommand::CreateProbeFile(kRoot + path, probe));
        return *this;
    }
    Commands& Same(long offset, long length) {
        _serialize.SendDataSame(CLinuxFlrChainCommand::CreateDataSame(offset, length, 0));
        return *this;
    }
    // Goes straight into _out, after whatever has been sent so far. Following Code, it supplies
    // the body of a command that the regular writers would not produce.
    Commands& Raw(const std::string& bytes) {
        _out.write(bytes.data(), static_cast<long>(bytes.size()));
        return *this;
    }
    // Writes a bare command code with no body, through the same stream as the Send methods, so
    // calls to the two can be mixed and keep their order.
    Commands& Code(int code) {
        _context->Stream().WriteInt32(code);
        return *this;
    }
    // The appliance's stop writes the Exit code alone.
    Commands& Exit() { return Code(ECommand::Exit); }
    // A reference into this object. With a temporary Commands it is valid only until the end of
    // the full expression, which is enough for an argument to Save; keep a copy for longer use.
    const std::string& Bytes() const { return _out.Written(); }

private:
    // The order of these members matters: they are constructed in the order of declaration,
    // _context is given _out, and _serialize is given _context.
    fuzz::buffer_stream_t _out;
    std::shared_ptr<CLinuxFlrContext> _context;
    CLinuxFlrTaskBlockSerialize _serialize;
};

void GuestCommandSeeds() {
    // Blocks are cut from this one string at the offset they announce, so the parts of a file fit
    // together and a retried block carries the same bytes as the first attempt.
    const std::string data = Bytes(3000, 1);
    Save("guest_commands", "exit-only", Commands().Exit().Bytes());
    // The two blocks meet at 2000 and end at 3000, the announced size.
    Save("guest_commands", "folder-file-checksummed",
         Commands().Settings(true).Folder(L"/d").File(L"/d/f", 3000, Meta(S_IFREG | 0640))
             .Data(Block(0, data.substr(0, 2000), false, true)).Data(Block(2000, data.substr(2000), false, true))
             .Exit().Bytes());
    // A run of one letter compresses well. The first link resolves to the file beside it, the
    // second has no target, and the empty file is followed by no data block.
    Save("guest_commands", "compressed-symlink-xattrs",
         Commands().Settings(true).Folder(L"/d")
             .File(L"/d/z", 4096, Meta(S_IFREG | 0600, {}, {{"user.note", "seed"}}))
             .Data(Block(0, std::string(4096, 'z'), true, true))
             .Symlink(L"/d/l", L"z").Symlink(L"/d/dangling", L"/nowhere")
             .File(L"/d/empty", 0, Meta(S_IFREG | 0644)).Exit().Bytes());
    // The child folder comes after the parent's ACL command, so the reader meets an item below a
    // folder for which a default ACL has already been sent.
    Save("guest_commands", "folder-acl",
         Commands().Settings(true).Folder(L"/a").FolderMeta(L"/a", Meta(S_IFDIR | 0750, FolderAcl()))
             .Folder(L"/a/b").Exit().Bytes());
    // Only the first block is damaged. The retry repeats its range, 0 to 1000, with intact bytes,
    // while the second block fills 1000 to 2000.
    Save("guest_commands", "damaged-block-retried",
         Commands().Settings(true).Folder(L"/r").File(L"/r/f", 2000, Meta(S_IFREG | 0644))
             .Data(Block(0, data.substr(0, 1000), false, true, true)).Data(Block(1000, data.substr(1000, 1000), true, true))
             .Retry(1, L"/r/f", Block(0, data.substr(0, 1000), false, true)).Exit().Bytes());
    // Both restores use the same path with overwriting off. The second settings command changes
    // the time stamp in mid-stream, and the contents differ in length, so the two copies can be
    // told apart.
    Save("guest_commands", "keep-existing-renames",
         Commands().Settings(false).Folder(L"/k").File(L"/k/f", 10, Meta(S_IFREG | 0644))
             .Data(Block(0, "0123456789", false, false)).Settings(false, L"20250202020202").Folder(L"/k")
             .File(L"/k/f", 3, Meta(S_IFREG | 0644)).Data(Block(0, "abc", false, false)).Exit().Bytes());
    // No Exit follows, since the reader is expected to stop at the code.
    Save("guest_commands", "unknown-command", Commands().Folder(L"/u").Code(8).Bytes());
    // 5000 bytes are announced, 100 are sent, and the stream ends there without an Exit: the end
    // of input arrives inside an unfinished file.
    Save("guest_commands", "truncated-file", Commands().Settings(true).Folder(L"/t").File(L"/t/f", 5000, Meta(S_IFREG | 0644))
                                                 .Data(Block(0, data.substr(0, 100), false, true)).Bytes());
    // Values the readers refuse.
    Save("guest_commands", "negative-values",
         Commands().Settings(true).Folder(L"/n").File(L"/n/f", -5, Meta(S_IFREG | 0644)).Data(Block(-4, "abcd", false, false))
             .Retry(-5, L"/n/f", Block(0, "abc", false, true)).Exit().Bytes());
    // The block starts inside the file but ends at 8 + 4 = 12, past the announced 10, so a check
    // of the offset alone would let it through.
    Save("guest_commands", "block-beyond-size",
         Commands().Settings(true).Folder(L"/o").File(L"/o/f", 10, Meta(S_IFREG | 0644)).Data(Block(8, "abcd", false, true))
             .Exit().Bytes());
    // The protocol extension: offered (flag 4), every feature chosen, then each of its
    // commands; a file withdrawn and sent again as the appliance does when it changed
    // while it was read.
    const long offer = 1 | EExtension::OfferFlag;
    // Block, hole and block cover 0 to 1000, 1000 to 2000 and 2000 to 3000, the whole file. The
    // hard link follows the file it names, and the folder's metadata comes last because creating
    // items inside a folder changes its modification time.
    Save("guest_commands", "extension-every-command",
         Commands().SettingsFlags(offer).Select(EExtension::GuestFeatures).Folder(L"/x")
             .File(L"/x/f", 3000, Meta(S_IFREG | 0640)).Data(Block(0, data.substr(0, 1000), true, true))
             .Hole(1000, 1000).Data(Block(2000, data.substr(2000, 1000), false, true))
             .HardLink(L"/x/h", L"/x/f").SymlinkMeta(L"/x/l", L"f")
             .File(L"/x/torn", 2000, Meta(S_IFREG | 0644)).Data(Block(0, data.substr(0, 1000), false, true))
             .Abandon(L"/x/torn", L"changed while it was read; sent again")
             .File(L"/x/torn", 1000, Meta(S_IFREG | 0644)).Data(Block(0, data.substr(0, 1000), false, true))
             .FolderMeta(L"/x", Meta(S_IFDIR | 0755)).Exit().Bytes());
    // Special files of every kind, a link with an attribute and a link with a second name,
    // a file that ends in a hole.
    Save("guest_commands", "fifo-device-socket-linked-link-trailing-hole",
         Commands().SettingsFlags(offer).Select(EExtension::GuestFeatures).Folder(L"/s")
             .Special(L"/s/p", 0, Meta(S_IFIFO | 0640)).Special(L"/s/sock", 0, Meta(S_IFSOCK | 0755))
             .Special(L"/s/null", 0x103, Meta(S_IFCHR | 0666)).Special(L"/s/loop", 0x700, Meta(S_IFBLK | 0660))
             .Special(L"/s/odd", 0, Meta(S_IFREG | 0644)).SymlinkMeta(L"/s/l", L"p").HardLink(L"/s/l2", L"/s/l")
             .File(L"/s/f", 5000, Meta(S_IFREG | 0600)).Data(Block(0, data.substr(0, 1000), false, true))
             .Hole(1000, 4000).Exit().Bytes());
    // The second /k/a arrives with overwriting off and a new time stamp, so the hard link's first
    // path names an item that this connection has sent twice.
    Save("guest_commands", "extension-keep-existing-hard-link",
         Commands().SettingsFlags(EExtension::OfferFlag).Select(EExtension::HardLink | EExtension::ItemReport)
             .Folder(L"/k").File(L"/k/a", 3, Meta(S_IFREG | 0644)).Data(Block(0, "abc", false, false))
             .SettingsFlags(EExtension::OfferFlag, L"20250202020202").Folder(L"/k")
             .File(L"/k/a", 3, Meta(S_IFREG | 0644)).Data(Block(0, "xyz", false, false)).HardLink(L"/k/b", L"/k/a")
             .Exit().Bytes());
    // Update: probes of every flag (the file is not there: "send"), the file then sent,
    // items that may be up to date; and a kept range for a file without a prepared copy,
    // which is refused.
    Save("guest_commands", "extension-update-probes",
         Commands().SettingsFlags(offer).Select(EExtension::GuestFeatures).Folder(L"/u")
             .Probe(L"/u/f", 3000, 0).Probe(L"/u/g", 3000, 1).Probe(L"/u/big", 3000, 3)
             .File(L"/u/f", 3000, Meta(S_IFREG | 0644)).Data(Block(0, data.substr(0, 3000), false, true))
             .SymlinkMeta(L"/u/l", L"f").HardLink(L"/u/h", L"/u/f").Special(L"/u/p", 0, Meta(S_IFIFO | 0640))
             .FolderMeta(L"/u", Meta(S_IFDIR | 0755)).Exit().Bytes());
    // The kept range and the block add up to 1000 + 2000 = 3000, so the sizes agree and the absent
    // copy is the only thing to refuse.
    Save("guest_commands", "extension-update-kept-range-without-copy",
         Commands().SettingsFlags(offer).Select(EExtension::GuestFeatures).Folder(L"/u")
             .Probe(L"/u/f", 3000, 2).File(L"/u/f", 3000, Meta(S_IFREG | 0644)).Same(0, 1000)
             .Data(Block(1000, data.substr(1000, 2000), false, true)).Exit().Bytes());
    // Refused: a choice without an answered offer, a feature never answered, a reason
    // beyond its bound.
    Save("guest_commands", "extension-select-unoffered", Commands().Settings(true).Select(1).Exit().Bytes());
    // Select takes no version, so the body is built by hand: four bytes holding 2, then eight
    // bytes of features, low byte first. The explicit lengths are needed because a string made
    // from the bare literal would stop at its first zero byte.
    Save("guest_commands", "extension-select-other-version",
         Commands().SettingsFlags(offer).Code(ECommand::ExtensionSelect).Raw(std::string("\x02\0\0\0", 4) +
                                                                           std::string("\x0f\0\0\0\0\0\0\0", 8))
             .Exit().Bytes());
    {
        // The body holds the path and a length one above the bound, with no text after it. The
        // refusal has to come from the length itself, before anything is read or allocated for the
        // text.
        fuzz::buffer_stream_t body;
        CLinuxFlrStream b(body);
        b.WriteWString(kRoot + L"/f");
        b.WriteInt32(EExtension::MaxReasonBytes + 1);
        Save("guest_commands", "extension-reason-too-long",
             Commands().SettingsFlags(offer).Select(EExtension::Abandon).Code(ECommand::AbandonFile)
                 .Raw(body.Written()).Bytes());
    }
    // The reader fails while the blocks of many files wait to be written: the guest's
    // events must still end with its one Exit.
    {
        // Twelve files of 65536 bytes each, 786432 in all, are followed at once by a code the
        // reader refuses, so that work is likely to be pending when it fails.
        Commands queued;
        queued.Settings(true).Folder(L"/q");
        // The index also seeds the contents, so each file has its own bytes.
        for (int i = 0; i < 12; ++i)
            queued.File(L"/q/f" + std::to_wstring(i), 65536, Meta(S_IFREG | 0644))
                .Data(Block(0, Bytes(65536, static_cast<unsigned>(i)), true, true));
        Save("guest_commands", "reader-fails-with-work-queued", queued.Code(8).Bytes());
    }
    // Reproducer: one ACL record of 170,000 entries, within the record limit.
    Commands acl;
    // FolderMeta cannot be used here because the regular ACL writer refuses this many entries, so
    // the command is put together from its code and a raw body.
    acl.Settings(true).Folder(L"/big").Code(ECommand::RestoreFolderAcl);
    {
        // The order is fixed by the reader: path, file-information record, ACL record. Only the
        // last is abnormal, so reading gets as far as the ACL.
        fuzz::buffer_stream_t path;
        CLinuxFlrStream s(path);
        s.WriteWString(kRoot + L"/big");
        Meta(S_IFDIR | 0755)->FileInfo().Serialize(path);
        acl.Raw(path.Written() + OversizedAclRecord(170000));
    }
    // The Exit lets a reader that gets past the record finish the stream normally.
    Save("guest_commands", "regress-acl-170000-entries", acl.Exit().Bytes());
}

// These seeds hold bare metadata records, with no command code or path in front, because the
// target passes its input directly to CLinuxFlrItemMeta::Read.
void MetaRecordSeeds() {
    auto save = [](const std::string& name, const std::shared_ptr<CLinuxFlrItemMeta>& meta) {
        fuzz::buffer_stream_t out;
        CLinuxFlrStream s(out);
        meta->Write(s);
        Save("meta_records", name, out.Written());
    };
    save("plain-file", Meta(S_IFREG | 0644));
    save("folder-acl", Meta(S_IFDIR | 02775, FolderAcl()));
    // Covers an empty value, a value of 300 bytes, whose length does not fit one byte, and three
    // attribute namespaces.
    save("xattrs", Meta(S_IFREG | 0600, {}, {{"user.a", ""}, {"trusted.b", std::string(300, 'b')}, {"security.c", "x"}}));
    // One valid file-information record serves as the front of both oversized seeds, so the reader
    // reaches the ACL that follows it.
    fuzz::buffer_stream_t info;
    Meta(S_IFDIR | 0755)->FileInfo().Serialize(info);
    Save("meta_records", "regress-acl-170000-entries", info.Written() + OversizedAclRecord(170000));
    Save("meta_records", "regress-acl-8192-entries", info.Written() + OversizedAclRecord(8192));
}

// Each callback runs against a producer of its own over a fresh buffer, so a seed is one
// connection's events from the start. The lambda returns its string by value; a reference would
// outlive the local buffer.
void EventSeeds() {
    auto events = [](const std::function<void(CLinuxFlrEventProducer&)>& write) {
        fuzz::buffer_stream_t out;
        CLinuxFlrStream s(out);
        CLinuxFlrEventProducer producer(s);
        write(producer);
        return out.Written();
    };
    // The first two events move different counters and the third moves none, so a mix-up between
    // the fields would show in the totals.
    Save("appliance_events", "stats-exit", events([](CLinuxFlrEventProducer& p) {
             p.EventStat(1, 0, 0);
             p.EventStat(0, 1, 4096);
             p.EventStat(0, 0, 0);
             p.EventExit();
         }));
    Save("appliance_events", "retry-exception", events([](CLinuxFlrEventProducer& p) {
             p.EventBlockRetry(kRoot + L"/f", kRoot + L"/f.RESTORED-20240101120000", 1048576, 1048576, 1);
             p.EventExceptionSafe("(Guest) Failed to restore item: seed");
             p.EventExceptionSafe("(Guest) failure");
             p.EventExit();
         }));
    // The extension: an answer from the guest itself (then nothing is chosen), and on a
    // connection that chose everything, item reports and abandoned files, and retry
    // requests for the blocks of `f`, each served from the appliance's source.
    Save("appliance_events", "extension-answer-first", events([](CLinuxFlrEventProducer& p) {
             // Comes before any other event, as the reply to an offer would; the ordinary events
             // after it show that the stream goes on.
             p.EventExtensionAnswer(EExtension::Version, EExtension::AllFeatures);
             p.EventItemRestored(kRoot + L"/a", kRoot + L"/a", EItemKind::File, EItemOutcome::New);
             p.EventStat(0, 1, 10);
             p.EventExit();
         }));
    // The retry offsets assume a source file `f` of 3145738 bytes, which is 3 * 1048576 + 10. The
    // last request, 10 bytes at 3145728, therefore ends exactly at the end of the file.
    Save("appliance_events", "extension-reports-and-retries", events([](CLinuxFlrEventProducer& p) {
             p.EventItemRestored(kRoot + L"/d", kRoot + L"/d", EItemKind::Folder, EItemOutcome::Replaced);
             p.EventItemRestored(kRoot + L"/f", kRoot + L"/f.RESTORED-20240101120000", EItemKind::File,
                                 EItemOutcome::Renamed);
             p.EventItemRestored(kRoot + L"/h", kRoot + L"/h", EItemKind::HardLink, EItemOutcome::New);
             p.EventItemAbandoned(kRoot + L"/gone", "changed while it was read");
             p.EventItemFailed(kRoot + L"/d", EItemKind::FolderMetadata, "No space left on device");
             p.EventItemFailed(kRoot + L"/l", EItemKind::Symlink, "File name too long");
             p.EventBlockRetry(kRoot + L"/f", kRoot + L"/f.RESTORED-20240101120000", 0, 1048576, 1);
             p.EventBlockRetry(kRoot + L"/f", kRoot + L"/f", 2097152, 1048576, 2);
             p.EventBlockRetry(kRoot + L"/f", kRoot + L"/f", 3145728, 10, 4);
             p.EventStat(1, 2, 4096);
             p.EventExit();
         }));
    // A file the guest could not make, with the bytes it had counted of it, then a retry
    // request for one of its blocks, which no longer has a copy to go to.
    Save("appliance_events", "extension-file-failed", events([](CLinuxFlrEventProducer& p) {
             // These 1048576 bytes are the same amount that the failure event then reports as
             // already counted for the file.
             p.EventStat(0, 0, 1048576);
             p.EventFileFailed(kRoot + L"/f", 3145738, 1048576, "No space left on device");
             p.EventBlockRetry(kRoot + L"/f", kRoot + L"/f", 1048576, 1048576, 1);
             p.EventStat(1, 4, 10);
             p.EventExit();
         }));
    // Refused: the monitor ends at the first.
    Save("appliance_events", "extension-retry-past-the-end", events([](CLinuxFlrEventProducer& p) {
             // One byte too many: 3145728 + 11 = 3145739, while the file ends at 3145738. The
             // offset alone is still within the file.
             p.EventBlockRetry(kRoot + L"/f", kRoot + L"/f", 3145728, 11, 1);
             p.EventExit();
         }));
    Save("appliance_events", "extension-retry-outside-the-source", events([](CLinuxFlrEventProducer& p) {
             // The path begins with the scratch folder's name but leaves it through "..", so
             // comparing prefixes without resolving the path would accept it.
             p.EventBlockRetry(kRoot + L"/../etc/passwd", kRoot + L"/f", 0, 10, 1);
             p.EventExit();
         }));
    // A plain running sum would pass LONG_MAX at the second event, which is undefined behaviour
    // for signed integers. The later events do the same to the lower limit.
    Save("appliance_events", "regress-stat-overflow", events([](CLinuxFlrEventProducer& p) {
             p.EventStat(LONG_MAX, LONG_MAX, LONG_MAX);
             p.EventStat(1, 1, 1);
             p.EventStat(LONG_MIN, LONG_MIN, LONG_MIN);
             p.EventStat(-1, -1, -1);
             p.EventExit();
         }));
}

// As with the metadata seeds, only the block's own bytes are saved, without the command code that
// precedes them on a connection.
void DataBlockSeeds() {
    auto save = [](const std::string& name, const std::shared_ptr<CLinuxFlrDataBlock>& block) {
        fuzz::buffer_stream_t out;
        CLinuxFlrStream s(out);
        block->Write(s);
        Save("data_block", name, out.Written());
    };
    save("plain", Block(0, Bytes(100, 2), false, false));
    save("checksummed", Block(4096, Bytes(300, 3), false, true));
    // 2000 equal bytes and 50 pseudo-random ones give the compressor both a long run and data it
    // can hardly shorten.
    save("compressed-checksummed", Block(1048576, std::string(2000, 'a') + Bytes(50, 4), true, true));
    // The second argument is a character, so this is 1000 zero bytes.
    save("compressed", Block(0, std::string(1000, 0), true, false));
    save("damaged", Block(0, std::string(1000, 'q'), true, true, true));
    // Zero bytes with both options on: the length is the edge case here, and the copy in Block has
    // nothing to do.
    save("empty", Block(0, std::string(), true, true));
}

// The literals become strings through their terminating zero, so a name added here must not
// contain a zero byte unless its length is given.
void NameSeeds() {
    Save("name_conversion", "ascii", "folder/file.txt");
    // Sequences of two, three and four bytes. The last character lies beyond 16 bits and needs two
    // units on the wire. A hex escape takes in every hex digit after it, so a letter from a to f
    // must not directly follow one.
    Save("name_conversion", "utf8", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
    // Not well-formed UTF-8, yet possible in a Linux name; the target requires the conversion to
    // wide characters and back to return the same bytes.
    Save("name_conversion", "invalid-bytes", "\x80\xFF\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80 ");
    Save("name_conversion", "escaped-lookalike", "\xED\xB2\x80\xEE\x80\x80");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    // Has to come before the seed functions, since Save would otherwise write relative to the
    // current folder.
    gOut = argv[1];
    GuestCommandSeeds();
    MetaRecordSeeds();
    EventSeeds();
    DataBlockSeeds();
    NameSeeds();
    return 0;
}
