#pragma once
// The guest's only writer to the target file system, one per connection: folders,
// files, symbolic links, deletions, renames, metadata, ACLs and the final sync.
//
// Confinement. Each restore request has an anchor, the folder that holds its first
// item. It is resolved from "/" one component at a time, following a symbolic link only
// when no ordinary user could redirect it (platform/SafeWalk.h), and held: every later
// request of the connection into the same folder uses the same descriptor.
// Every other path is resolved below the anchor from held folder descriptors, one
// component at a time (openat with O_NOFOLLOW), never through a symbolic link, and
// every change is an *at call on the held parent or a call on the item's own
// descriptor.
//
// Identity. A folder the request makes (MakeFolder) or merges into (HoldFolder) stays
// held, by descriptor and by device and inode, until its metadata is applied, and that
// metadata goes onto the held folder itself. Before an item goes into a folder below
// the anchor, every folder on the way is checked to stand still at its name in its held
// parent; an item into a held folder that was moved or replaced meanwhile is refused. A path that leaves the anchor, has an
// empty, "." or ".." component, or meets a link or a non-folder where a folder must
// be is refused with a text that names it. When the first item is "/" itself or lies
// directly below "/", the anchor is "/".
//
// Whole files. A file is written under a temporary name in its folder (O_TMPFILE, else
// a hidden random name, ".linuxflr-<16 hex digits>.tmp") and takes its final name only once its bytes, metadata and ACL
// are in place: without replacing anything, or atomically over the old item; the old
// item stays intact until then. Temporary files that never take their name are removed
// when the writer is released.
//
// Durability. The writer notes the file systems it changed; SyncWritten makes them
// durable. Nothing is shared with other writers.
//
// Threads. Calls for different files (BeginFile to CommitFile or DiscardFile) may run on
// different threads at once, beside one thread's item calls (KindOf, MakeFolder, ...);
// the calls for one file run one at a time, and the anchor changes only while no other
// call runs. SyncWritten may run on any thread.
//
// Paths are UTF-8, absolute. Every operation raises exc::CRuntimeExc on failure.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

#include "platform/FsCommon.h"
#include "platform/Mutex.h"
#include "platform/RuntimeExc.h"

namespace util {
class CFileInfo;
class CPosixAclValue;
struct SMetaNotApplied;
}  // namespace util

namespace filesys {

class CPreparedCopy;
class CReadableFile;

struct SDiskWriterOptions {
    // Each finished file is fdatasync'ed before it takes its name, and its folder is
    // fsync'ed after.
    bool fdatasyncPerFile = false;
    // Temporary files with O_TMPFILE where the file system has it; false always uses
    // hidden names.
    bool useTmpFile = true;
    // How many files may wait, unfinished, for blocks asked for again, besides the one
    // being written.
    std::size_t maxWaitingFiles = 256;
    // How many blocks of the connection may be awaited at once.
    std::size_t maxAwaitedBlocks = 65536;
    // How many hard links may wait for such files, and the bytes of their paths.
    std::size_t maxWaitingLinks = 65536;
    std::size_t maxWaitingLinkBytes = 16u << 20;
    // How many committed files are remembered (device, inode, owner) for the hard links
    // made to them by name later; a link to a regular file that is not among them is
    // refused, since nothing shows that it is the file the restore wrote.
    std::size_t committedFilesKept = 1u << 16;
    // Hidden temporary files of this writer's own pattern, of this process's user, left
    // by an earlier run in a folder the restore writes into (the restore folder, a folder
    // merged into) are removed once their status has not changed for this long.
    long staleTemporarySeconds = 3600;
    // A prepared copy (block-delta) is made only when its file system keeps at least this
    // many bytes free beside it and the copies not used yet (and a twentieth of its size).
    std::int64_t copyMinFreeBytes = std::int64_t{1} << 30;
};

// What the writer could not carry over for want of privileges, counted over its items.
struct SNotRestored {
    long owners = 0;        // items left to the restoring user (or its group)
    long setIdCleared = 0;  // of them, items whose set-user-ID or set-group-ID bit went
    long xattrs = 0;        // trusted.* and security.* attributes not set
    long devices = 0;       // character and block devices not created
    bool Any() const { return owners > 0 || setIdCleared > 0 || xattrs > 0 || devices > 0; }
};

class CDiskWriter {
public:
    enum class EKind { None, Folder, File, Symlink, Other };
    using file_id = std::uint64_t;
    // Raised by MakeHardLink when the regular file at the first path cannot be told to be
    // the one this writer committed there (it wrote none, or no longer remembers it).
    // Nothing unsafe was met: the link is only not made.
    class CUnverifiedFile : public exc::CRuntimeExc {
    public:
        using exc::CRuntimeExc::CRuntimeExc;
    };

    // Where a finished file goes: `path`, replacing what stands there when `replace` is
    // set, else only when nothing does. When that fails because the name is taken (or a
    // folder stands there), fallback(1), fallback(2), ... are tried, without replacing,
    // until one is free; an empty result or no fallback ends the attempts with an error.
    // Every fallback lies in the folder of `path`.
    struct SPlacement {
        std::string path;
        bool replace = false;
        std::function<std::string(int)> fallback;
    };

    explicit CDiskWriter(SDiskWriterOptions options = {});
    // Removes every temporary file that has not taken its name.
    ~CDiskWriter();
    CDiskWriter(const CDiskWriter&) = delete;
    CDiskWriter& operator=(const CDiskWriter&) = delete;

    // --- The anchor of the current restore request ---
    void ClearAnchor();
    bool HasAnchor() const { return static_cast<bool>(_anchorFd); }
    const std::string& Anchor() const { return _anchor; }
    // Creates the missing parent folders of `firstItem` (mode 0777 less the umask, as
    // mkdir -p; `beforeCreate` is called with each one first, outermost first), then
    // holds the folder of `firstItem` as the anchor; a folder held for an earlier request
    // of the connection is used again. Refused when the way there passes a symbolic link
    // that an ordinary user could have used to redirect it.
    void SetAnchorFor(const std::string& firstItem, const std::function<void(const std::string&)>& beforeCreate);

    // --- Items, all resolved below the anchor ---
    // What stands at `path` (a link is not followed).
    EKind KindOf(const std::string& path);
    // True when `path` goes into a folder the request made and that is still sealed
    // (0700 and this process's, its metadata not applied): nothing can stand there but
    // what this writer itself put there. Costs no look-up of the name.
    bool InSealedFolder(const std::string& path);
    // Creates one folder, mode 0700 exactly until its metadata is applied, and holds it.
    void MakeFolder(const std::string& path);
    // Holds the folder that stands at `path` for the items that go into it, until its
    // metadata is applied; refused when anything else stands there.
    void HoldFolder(const std::string& path);
    // Deletes a file, a link or an empty folder; nothing there is fine.
    void RemoveItem(const std::string& path);
    // Applies the file information, then the ACL, to the folder at `path`: the held one
    // when the request made or merged it, wherever it went, else what stands there; then
    // no longer holds it. Refused when anything else stands there, and for the anchor
    // itself unless the request's first item is the anchor ("/").
    void ApplyFolderMeta(const std::string& path, const util::CFileInfo& info, const util::CPosixAclValue& acl);
    // A folder the request holds, for metadata applied later, when another request may
    // have begun; null when the folder at `path` is not held.
    using folder_ref = std::shared_ptr<const void>;
    folder_ref HeldFolderRef(const std::string& path);
    // Applies the metadata to that very folder and no longer holds it; `path` names it.
    void ApplyFolderMeta(const folder_ref& folder, const std::string& path, const util::CFileInfo& info,
                         const util::CPosixAclValue& acl);
    // Creates a symbolic link whose stored text is `target`. With `replace`, it is
    // created under a temporary name and renamed over a file or link at `path`.
    void MakeSymlink(const std::string& path, const std::string& target, bool replace);

    // Gives the item at `existing` (a file, or a symbolic link itself: never followed)
    // the further name `path`; both resolve below the anchor. With `replace`, a file or
    // link at `path` is replaced atomically.
    void MakeHardLink(const std::string& path, const std::string& existing, bool replace);
    // Owner and times of the symbolic link at `path` itself (an unprivileged process
    // keeps its own user, as for files); refused when anything else stands there.
    void ApplyLinkMeta(const std::string& path, const util::CFileInfo& info);

    // Extended attributes of the symbolic link at `path` itself (trusted.* and security.*:
    // the kernel keeps user.* off links); those a file system or an unprivileged process
    // cannot set are left out and counted, as for files. Refused when anything else
    // stands there.
    void ApplyLinkXattrs(const std::string& path, const util::CFileInfo& info);
    // Creates a FIFO, socket, character or block device (the type from `info.mode`, the
    // device number `rdev`) with the owner, mode, extended attributes, ACL (`acl`, when
    // given) and times of `info`, under a temporary name that then takes `path` (replacing
    // a file or link there with `replace`); the item is never opened. False when the
    // process may not create a device (no privileges of root, or root without
    // CAP_MKNOD): nothing is made, and it is counted.
    bool MakeSpecial(const std::string& path, const util::CFileInfo& info, std::uint64_t rdev, bool replace,
                     const util::CPosixAclValue* acl = nullptr);
    // A further name of a device that MakeSpecial could not create: nothing is made, and
    // it is counted with the devices not created.
    void CountDeviceNotMade();

    // --- Looks: what stands at a path, without creating or changing anything ---
    // What Look found: the item's status (a link not followed) and the folder that holds
    // it, held by descriptor with its device and inode.
    struct SLook {
        EKind kind = EKind::None;
        struct stat st {};
        std::shared_ptr<const util::fsdetail::unique_fd> folder;
        dev_t folderDev = 0;
        ino_t folderIno = 0;
        std::string name;
        std::string path;
    };
    // Looks at `path`: below the anchor through the held folders, never through a
    // symbolic link; before the request has an anchor, its folder is walked to from "/"
    // as the anchor would be (platform/SafeWalk.h). A missing folder on the way, a link
    // or a non-folder where a folder must be, or any failure gives kind None.
    SLook Look(const std::string& path);
    // The regular file Look found, opened for reading through its folder without
    // following a link (O_NONBLOCK) and checked to be that file; not open otherwise.
    CReadableFile OpenLooked(const SLook& look) const;
    // The regular file Look found is, for the hard links made to it by name later, what
    // a file this writer committed there is.
    void RememberLooked(const SLook& look);
    // The stored text of the symbolic link Look found; empty when it is no longer there.
    std::string LinkTextOf(const SLook& look) const;
    const SDiskWriterOptions& Options() const { return _options; }
    // Whether the process has the privileges of root (sets owners).
    bool Privileged() const { return _privileged; }

    // --- Files ---
    // Opens a temporary file of `size` bytes in the folder of `place.path`. Refused when
    // more files than the limit would wait.
    file_id BeginFile(const SPlacement& place, std::int64_t size);
    // The same in a prepared copy of which the first `copied` bytes hold an existing
    // file's: its ranges are kept (KeepRange) or written over, and its size is set when
    // it is committed. The copy must be in the folder the placement resolves to now (the
    // same device and inode), else the file is refused as its folder changed.
    file_id BeginFileInCopy(const SPlacement& place, std::int64_t size, CPreparedCopy& copy, std::int64_t copied);
    // The next `length` bytes of a file begun in a copy keep the copy's bytes; they must
    // follow the file's blocks, within its size and the bytes copied.
    void KeepRange(file_id file, std::int64_t offset, std::int64_t length);
    // Writes the next block: it must start where the file's blocks end and stay within
    // its size. The one place where block data reaches a file.
    void WriteBlock(file_id file, std::int64_t offset, const void* data, int size);
    // The next `length` bytes of the file, from `offset` on, hold only zeros: they stay a
    // hole. The same rules as WriteBlock.
    void WriteHole(file_id file, std::int64_t offset, std::int64_t length);
    // Takes the place of a block that arrived damaged and is asked for again; the same
    // rules as WriteBlock.
    void SkipBlock(file_id file, std::int64_t offset, int size);
    // True when exactly this block (offset and size) of the file is awaited.
    bool IsAwaited(file_id file, std::int64_t offset, int size) const;
    // Writes a block asked for again; refused unless IsAwaited.
    void RewriteBlock(file_id file, std::int64_t offset, const void* data, int size);
    // True when the file is open (neither committed nor discarded).
    bool IsOpen(file_id file) const;
    // True when every byte of the file has been written.
    bool IsComplete(file_id file) const;
    // True when every block has arrived, damaged ones included.
    bool AllBlocksArrived(file_id file) const;
    // Bytes not written yet.
    std::int64_t MissingBytes(file_id file) const;
    // Gives the open file the further name `path` once it is committed, from the file
    // itself: `path` is resolved now, below the current anchor, and with `replace` a
    // file or link there is replaced then. Refused past the limits of waiting links.
    void LinkOnCommit(file_id file, const std::string& path, bool replace);
    struct SLinkMade {
        std::string path;
        std::string error;  // empty: made
    };
    // The further names a committed file was given, in the order asked for; once.
    std::vector<SLinkMade> TakeLinks(file_id file);
    // Finishes a complete file (write-back or fdatasync), applies the metadata and ACL
    // when given, and gives it its name; returns the path it took.
    std::string CommitFile(file_id file, const util::CFileInfo* info, const util::CPosixAclValue* acl);
    // Removes a file that will not be finished.
    void DiscardFile(file_id file);
    // Removes every open file; never throws.
    void DiscardAll() noexcept;
    std::size_t OpenFileCount() const;

    // What the items' metadata could not carry over so far (as an unprivileged user).
    SNotRestored NotRestored() const;

    // --- Durability ---
    // Makes every file system changed since the last call durable (syncfs each);
    // throws when a sync fails. May run on another thread than the other calls.
    void SyncWritten();

private:
    // A folder descriptor (O_PATH) shared by the items resolved into that folder.
    struct held_fd {
        std::shared_ptr<const util::fsdetail::unique_fd> fd;
        int get() const { return fd ? fd->get() : -1; }
    };
    // A folder below the anchor, with the identity it had when it was opened, in its
    // parent (null: the anchor) under `name`.
    struct SFolder {
        held_fd fd;
        dev_t dev = 0;
        ino_t ino = 0;
        std::shared_ptr<const SFolder> parent;
        held_fd within;  // the parent's descriptor, the anchor's for a folder in it
        std::string name;
        std::string rel;                  // its path below the anchor
        mutable std::atomic<bool> pinned{false};  // made or merged by the request, metadata not applied
        // Made by this writer and, until its metadata is applied, mode 0700 and ours: no
        // one else can rename or replace what it holds, so a folder in it needs no check
        // that it still stands at its name.
        mutable std::atomic<bool> sealed{false};
    };
    using folder_ptr = std::shared_ptr<const SFolder>;
    struct SResolved {
        held_fd parent;
        folder_ptr folder;  // the parent's record; null for the anchor
        std::string name;   // empty: the anchor itself
        std::string path;
    };
    // Besides the held ones, the folders resolved last are kept for the items that
    // follow into them.
    static constexpr std::size_t kHeldFolders = 16;
    // Folders waiting for their metadata: past this, a peer is refused.
    static constexpr std::size_t kMaxPinnedFolders = 4096;
    // The restore folders of the connection's requests, held by their paths as written.
    static constexpr std::size_t kHeldAnchors = 64;
    // Folders Look walked to before the request's anchor, by path.
    static constexpr std::size_t kLookFolders = 16;
    struct SWaitingLink {
        SResolved at;
        bool replace = false;
    };
    struct SFile;

    SResolved Resolve(const std::string& path);
    // The record of the folder spelled by the first `count` components of `parts`
    // below the anchor (null for the anchor), opened one component at a time from the
    // nearest one known; each one on the way checked to stand at its name.
    folder_ptr FolderBelowAnchor(const std::string& path, const std::vector<std::string>& parts, std::size_t count);
    folder_ptr OpenFolderIn(const std::string& path, const folder_ptr& parent, const std::string& name,
                            const std::string& rel, const std::string& shown);
    // False when a folder on the way no longer stands at its name; refused for a held one.
    bool StandsAtItsName(const std::string& path, const folder_ptr& folder) const;
    void Keep(const folder_ptr& folder, bool pin);
    // Holds the folder just opened at `r` as one the request took (`made`: sealed).
    void Hold(const SResolved& r, util::fsdetail::unique_fd fd, const struct stat& st, const std::string& path,
              bool made);
    // The held folder at `rel`, or null.
    folder_ptr HeldFolder(const std::string& rel) const;
    // Forgets the folders at `rel` and below it; everything with an empty `rel`.
    void ForgetFolders(const std::string& rel);
    void ForgetHeldFolders() { ForgetFolders(""); }
    std::string RelOf(const std::string& path);
    SFile& FileOf(file_id file);
    const SFile& FileOf(file_id file) const;
    void CheckFits(const SFile& f, std::int64_t offset, int size) const;
    util::fsdetail::unique_fd CreateTemporary(const SResolved& where, std::string& hiddenName);
    std::string HiddenName();
    // Renames the hidden name `temporary` over `name` in `dir`; removes it on failure.
    void RenameOver(int dir, const std::string& temporary, const std::string& name, const std::string& path,
                    const char* action);
    // Links or renames the file into the first free name of its placement.
    std::string Place(SFile& f);
    bool TryPlace(SFile& f, const std::string& name, bool replace);
    // Keeps a read-only descriptor of the file system holding `dirFd` (through `itemFd`
    // when the folder cannot be opened), once per device, for SyncWritten.
    void RecordFileSystemForSync(int dirFd, int itemFd, const std::string& path);
    // The same for the folder `r` resolved into, whose device is known.
    void RecordFileSystemForSync(const SResolved& r, int itemFd);
    void RecordDeviceForSync(dev_t dev, int dirFd, int itemFd, const std::string& path);
    // Whether a close of a file on `dev` may report a write error that no write did
    // (NFS, FUSE: anything but the local file systems known not to); noted per device.
    bool CloseMayFail(dev_t dev, int fd);
    void Count(const util::SMetaNotApplied& left);
    // Removes the stale temporary files in the folder `dirFd` (at `path`); logs how many.
    void RemoveStaleTemporaries(int dirFd, const std::string& path);
    // Applies folder metadata to `name` in `at` ("." for `at` itself).
    void ApplyMetaAt(int at, const char* name, const std::string& path, const util::CFileInfo& info,
                     const util::CPosixAclValue& acl);
    // Links the item open at `itemFd` (its fstat `st`, at `from`) as `name` in `dir`;
    // false with errno on failure.
    bool LinkItem(int itemFd, const struct stat& st, const SResolved& from, int dir, const std::string& name);
    // Links the item open at `itemFd` as `r`, replacing what stands there with `replace`.
    void MakeLinkAt(int itemFd, const struct stat& st, const SResolved& from, const SResolved& r, bool replace);
    std::vector<SLinkMade> MakeWaitingLinks(SFile& f, const std::string& placed);
    void ForgetWaitingLinks(SFile& f);
    // Committed files by path, for the hard links made to them later.
    static std::size_t CommittedKey(const std::string& path);
    void RememberCommitted(const std::string& path, dev_t dev, ino_t ino, uid_t uid);
    // Whether `st` is the file this writer committed at `path`, as far as it knows.
    enum class ECommitted { Same, Other, Unknown };
    ECommitted CommittedAs(const std::string& path, const struct stat& st) const;
    // Gives the symbolic link at `r` the owner of `info`, through a descriptor of it.
    void ChownLink(const SResolved& r, const util::CFileInfo& info);
    // Owner, mode, extended attributes, ACL (when given) and times of the item `name` in
    // `dir` (never followed), for items that cannot be opened: special files.
    void ApplySpecialMetaAt(int dir, const std::string& name, const util::CFileInfo& info, const std::string& path,
                            const util::CPosixAclValue* acl);
    // Sets `info`'s extended attributes on `name` in `dir`, never following it; counts
    // those left out.
    void SetXattrsAt(int dir, const std::string& name, const util::CFileInfo& info, const std::string& path);

    SDiskWriterOptions _options;
    // The process's user, and whether a new file's mode 0600 survives the umask, as they
    // were when the writer was made.
    const uid_t _euid;
    const bool _privileged;
    const bool _umaskKeeps0600;
    std::string _anchor;
    dev_t _anchorDev = 0;
    ino_t _anchorIno = 0;
    std::vector<std::string> _anchorParts;  // its components as written
    bool _anchorIsItem = false;             // the first item is the anchor itself ("/")
    util::fsdetail::unique_fd _anchorFd;
    held_fd _anchorHeld;  // a copy of it, shared
    std::list<std::pair<std::string, held_fd>> _anchors;  // by path, latest first
    std::list<std::pair<std::string, held_fd>> _lookFolders;  // by path, latest first; cleared with the anchor
    mutable std::mutex _heldMutex;
    std::map<std::string, std::shared_ptr<SFolder>> _folders;  // by path below the anchor
    std::list<std::string> _recentFolders;                     // of them, the ones not held, latest first
    std::size_t _pinnedFolders = 0;

    // The open files and the counts over them; each SFile is used by one thread at a time.
    mutable std::mutex _filesMutex;
    std::mt19937_64 _random;
    file_id _nextFile = 1;
    std::map<file_id, std::unique_ptr<SFile>> _files;
    std::size_t _awaitedBlocks = 0;
    // Device and inode of the files committed last, by a hash of the path they took;
    // `seq` tells a path committed again from its earlier entry in the order.
    struct SIdentity {
        dev_t dev;
        ino_t ino;
        uid_t uid;
        std::uint64_t seq;
    };
    mutable std::mutex _committedMutex;  // for the three below
    std::unordered_map<std::size_t, SIdentity> _committed;
    std::deque<std::pair<std::size_t, std::uint64_t>> _committedOrder;
    std::uint64_t _commitSeq = 0;
    std::size_t _waitingLinks = 0, _waitingLinkBytes = 0;
    std::map<file_id, std::vector<SLinkMade>> _madeLinks;
    SNotRestored _notRestored;

    synch::CMutex _syncMutex;
    std::map<dev_t, util::fsdetail::unique_fd> _written GUARDED_BY(_syncMutex);  // by device
    std::map<dev_t, bool> _closeMayFail GUARDED_BY(_syncMutex);
};

}  // namespace filesys
