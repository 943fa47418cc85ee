#pragma once
// Guest side, last thread of a connection and the only one that changes the file
// system: carries out the commands in stream order (settings, folders, folder
// metadata, symbolic links, files and their blocks) and reports progress as Stat
// events. Existing items are overwritten or kept; a kept item's restored copy gets
// the suffix ".RESTORED-<time stamp>", and a folder restored under a new name
// redirects everything restored below it (the rename mapping). Every change goes
// through the connection's disk writer, confined to each request's anchor; a file
// takes its final name only once it is complete.
//
// With writer threads, plain files (created, written and named, their blocks arriving
// whole and in order) are written on those threads, each file on one of them, while
// this thread goes on with the next commands. A file is still created after its folder,
// a folder's metadata is applied once every file posted before it is finished, and
// every other command (a retry, a hard link, an abandoned file, new settings, Exit)
// first waits until the writer threads are done.
#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/DiskWriter.h"
#include "platform/Mutex.h"
#include "platform/Synch.h"
#include "synch/SyncSerializedList.h"


namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrEventProducer;
class CLinuxFlrFileLanes;
class CLinuxFlrItemMeta;
class CLinuxFlrProbes;

class CLinuxFlrTaskCompleteCommand : public synch::IThread {
public:
    // Keep-existing mode and the time stamp "00000000000000" until the first
    // TaskSettings. Starts nothing; the flow receiver runs the thread, which starts
    // `writerThreads` writer threads (0: every command on this thread). Without a
    // writer, the task makes one with the default options.
    CLinuxFlrTaskCompleteCommand(std::shared_ptr<synch::CTrigger> trigger,
                                 std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
                                 std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> inputQueue,
                                 std::shared_ptr<filesys::CDiskWriter> writer = nullptr, int writerThreads = 0);
    ~CLinuxFlrTaskCompleteCommand() override;

    void Main() override;

    // Activated when an Exit marker is taken: every command before it has been carried
    // out, and files still incomplete have been reported and removed.
    std::shared_ptr<synch::CTrigger> ExitReached() const { return _exitReached; }

    void CompleteTaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteDataBlock(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteDataBlockRetry(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Protocol extension: a hole of the current file, on this thread or its writer thread.
    void CompleteDataHole(std::shared_ptr<CLinuxFlrChainCommand> command);
    bool PostHole(const std::shared_ptr<CLinuxFlrChainCommand>& command);
    // Protocol extension: a FIFO, socket or device (what stands at its path is replaced
    // or kept as for a link); a device that an unprivileged guest cannot create counts as
    // restored and as not restored without root's privileges.
    void CompleteRestoreSpecial(std::shared_ptr<CLinuxFlrChainCommand> command);
    // A link (or special file) that went elsewhere than its item path: hard links to it
    // follow it there, when links are linked.
    void LinkPlaced(const std::wstring& itemPath, const std::wstring& finalPath);
    // Protocol extension (docs/protocol-extension.md): the features in use, hard links
    // to a file restored earlier in the request (made once that file has its name),
    // symbolic links with their owner and times, and files the appliance abandoned.
    void CompleteExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteAbandonFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Protocol extension, update: the answer to a probe (on this thread, without waiting
    // for the writer threads), and the kept bytes of a file built in its prepared copy.
    void CompleteProbeFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteDataSame(std::shared_ptr<CLinuxFlrChainCommand> command);

    // Creates the missing parent folders of the first item of a restore request and
    // makes the folder that holds it the request's anchor.
    void EnsureFirstItemFolderIsExists(const std::wstring& path);
    void RenameMappingAdd(const std::wstring& oldPath, const std::wstring& newPath);
    // The path redirected by the outermost renamed folder that holds it.
    std::wstring RenameMappingApply(const std::wstring& path) const;
    void RenameMappingClear();
    static std::wstring AddTailSlash(const std::wstring& path);
    static std::wstring RemoveTailSlash(const std::wstring& path);

    // Removes every file of the connection that is not finished (none of them has its
    // final name yet); never throws a standard exception.
    void RemoveUncompletedFileSafe();
    // When the connection ends before Exit: applies the folder metadata that still waits
    // (after the files it waited for were removed); never throws a standard exception.
    void ApplyWaitingFolderMetasSafe();
    // At Exit: reports each file that is still incomplete with an Exception event (its
    // path and the bytes missing) and removes it.
    void ReportIncompleteFiles();
    // Drops what is waiting in the ordered queue (1 ms per item).
    void FlushInputQueue();

private:
    using file_id = std::uint64_t;

    // A hard link made once its first path has its name.
    struct SPendingLink {
        std::wstring itemPath;
        std::wstring path;
        bool replace = false;
        int outcome = 0;
    };
    // What this task knows of one file that has not taken its name: naming and
    // reporting only (the writer keeps its bytes, blocks and descriptors). One record per
    // file, shared by the writer thread that begins it and by this thread.
    struct SFileRecord {
        file_id file = 0;         // the writer's file; set once it is begun
        std::wstring itemPath;    // as the appliance named it (the source path of its retries)
        std::wstring path;        // where it is restored (placement's first choice)
        std::wstring mappedItem;  // the item path under the rename mapping, when posted
        std::int64_t size = 0;
        std::shared_ptr<CLinuxFlrItemMeta> meta;
        int outcome = 0;
        std::vector<SPendingLink> links;  // hard links the writer makes as it takes its name
        std::int64_t counted = 0;         // bytes of it sent as restored in Stat events
    };
    using file_record = std::shared_ptr<SFileRecord>;
    // A file written on a writer thread. The fields are set before it is posted, `done`
    // (and the record's `file`) by its writer thread.
    struct SLaneFile {
        std::uint64_t seq = 0;  // in the order posted
        int lane = 0;
        file_record record;
        std::int64_t posted = 0;  // bytes of blocks posted (this thread only)
        // Where it goes, until its start is posted with its first block (one hand-off).
        std::optional<filesys::CDiskWriter::SPlacement> start;
        std::atomic<bool> done{false};  // named, or given up
        std::atomic<bool> failed{false};  // given up: the works still posted for it do nothing
    };
    // A folder's metadata waiting for the files posted before it.
    struct SDeferredMeta {
        std::uint64_t after = 0;  // every file with a lower seq must be done
        std::wstring path;
        std::shared_ptr<CLinuxFlrItemMeta> meta;
    };

    void Dispatch(const std::shared_ptr<CLinuxFlrChainCommand>& command);
    // Reports a failure of this thread or of a writer thread, once, and stops the connection.
    void ReportFailure(const std::string& what);
    // --- Writer threads (all no-ops without them) ---
    // Waits until the writer threads are done, applies the folder metadata that waited,
    // and takes an unfinished file back to this thread. Throws SLanesStopped when they
    // were stopped.
    void WaitForAllLaneFiles();
    // Forgets the files that are done; applies the folder metadata whose files are done.
    void ReapFinishedLaneFiles();
    // Waits for the writer threads when one of their unfinished files is at `path`.
    void WaitForLaneFileAt(const std::wstring& path);
    void PostFile(const std::wstring& itemPath, const std::wstring& path, const filesys::CDiskWriter::SPlacement& place,
                  int outcome, std::int64_t size, std::shared_ptr<CLinuxFlrItemMeta> meta);
    // True when the block went to the current file's writer thread.
    bool PostBlock(const std::shared_ptr<CLinuxFlrChainCommand>& command);
    void LaneBegin(SLaneFile& job, const filesys::CDiskWriter::SPlacement& place);
    // Posts the start of the current file when it has not gone with a block.
    void PostFileStart();
    void LaneWrite(SLaneFile& job, const CLinuxFlrChainCommand& command);
    void LaneFinish(SLaneFile& job, int lastBlockSize);
    // Applies a folder's metadata, or keeps it waiting while a file below it (or a hard
    // link to be made below it) waits for blocks asked for again.
    void ApplyFolderMeta(const std::wstring& path, const std::shared_ptr<CLinuxFlrItemMeta>& meta);
    // With the item-failure feature chosen, an item the target cannot hold is named to the
    // appliance (ItemFailed, with `kind`) and the connection goes on; otherwise `make`
    // fails it. A path the peer must not send fails it always.
    void GoOnPast(const CLinuxFlrChainCommand& command, int kind, const std::function<void()>& make);
    // The same for the writer's application of a folder's metadata at `path` (mapped).
    void ApplyFolderMetaOrName(const std::wstring& path, const std::function<void()>& apply);
    // --- A file the target cannot hold (file-failure chosen) ---
    // What a file's work was doing when it failed: creating the file, writing its data,
    // or finishing it (metadata, ACL, name).
    enum class EFileStage { Begin, Data, Commit };
    // Whether the failure ends the file alone: with item-failure and file-failure chosen,
    // any failure of its creation or its finishing, and a failed system call while its
    // data is written, except those that no later file would escape (no room, no quota,
    // an I/O error, a read-only target). A block that does not fit the file ends the
    // connection, as it is the peer's fault.
    bool EndsTheFileAlone(const std::exception& failure, EFileStage stage) const;
    // Runs `work` for the file of `record`; when it fails the file alone, removes the
    // unfinished file, names it (FileFailed) and returns false. Any thread that works on it.
    bool FileWork(SFileRecord& record, EFileStage stage, const std::function<void()>& work);
    // Removes the unfinished file of `record`, if any, remembers it and names it.
    void FileFailed(SFileRecord& record, const std::string& reason);
    // CompleteRestoreFile, or the file named as failed when its place cannot be had.
    void RestoreFileOrName(const std::shared_ptr<CLinuxFlrChainCommand>& command);
    // On this thread, after the file of `record` failed: the hard links that waited for it
    // are named, this task no longer follows it, and when it was the current file the
    // blocks still coming for it are dropped.
    void FileGone(const file_record& record);
    // A lane's file that failed: its later works do nothing.
    static void LaneFileFailed(SLaneFile& job);
    // A retried block for a file that failed, which is dropped.
    bool FailedTarget(const std::wstring& targetPath);
    // A hard link whose first path is a file that failed in this request.
    bool FailedItem(const std::wstring& itemPath);

    // A folder's metadata waiting for retried blocks, with the folder the writer holds.
    struct SWaitingMeta {
        std::wstring path;
        std::shared_ptr<CLinuxFlrItemMeta> meta;
        filesys::CDiskWriter::folder_ref folder;
    };
    // True while a file, a hard link or another folder's metadata below `folder` waits.
    bool WaitsForRetries(const std::wstring& folder, const SWaitingMeta* self) const;
    // Applies the waiting folder metadata that waits no longer (`all`: every one), in
    // the order it came, deepest first.
    void ApplyWaitingMetas(bool all);

    // Keeps the current file for its retried blocks when all its other blocks have
    // arrived (and it is not at `nextPath`); any other unfinished file is reported and
    // removed.
    void SetAsideCurrentFile(const std::wstring& nextPath);
    // Commits a fully written file with its metadata and reports it with its last block.
    void FinishFile(file_id file, int lastBlockSize);
    // Reports an unfinished file as failed and removes it.
    void AbandonFile(file_id file, const std::wstring& path);
    // The one way an unfinished file goes: what waited for it is forgotten, this task
    // no longer follows it, and the writer removes it (a failure is only logged).
    void RemoveUnfinishedFile(file_id file, const std::wstring& path);
    // The one way a file that took `finalPath` is told: where a renamed one went, for its
    // hard links, and its report. `mappedItem` is its item path under the rename mapping.
    void FileTookItsName(const std::wstring& itemPath, const std::wstring& mappedItem, const std::string& finalPath,
                         const std::wstring& intendedPath, int outcome);
    // Creates the symbolic link of a RestoreSymlink or RestoreSymlinkMeta command in
    // either mode; returns where it went and sets `outcome`.
    std::wstring MakeSymlinkItem(const CLinuxFlrChainCommand& command, int& outcome);
    // An ItemRestored event, when the appliance chose item reports.
    void ReportItem(const std::wstring& itemPath, const std::wstring& finalPath, int kind, int outcome);
    // After a file took `finalPath`: reports it, remembers where a renamed one went for
    // its hard links, and makes the links that waited for it.
    void FileCommitted(const SFileRecord& record, const std::string& finalPath);
    // Forgets what waited for a file that will not take its name.
    void ForgetFile(file_id file);
    // Where the file restored for `itemPath` in this request is.
    std::wstring FinalPathOf(const std::wstring& itemPath);
    // The unfinished file of this connection restored for `itemPath`, or 0.
    file_id OpenFileOf(const std::wstring& itemPath) const;
    // The record of an unfinished file this thread follows; null when there is none.
    SFileRecord* RecordOf(file_id file) const;
    // The unfinished file whose target path is `path` (the current one first), or 0.
    file_id OpenFileAt(const std::wstring& path) const;
    // The unfinished files other than the current one, by target path.
    std::vector<file_id> WaitingFilesByPath() const;
    void MakeHardLink(const std::wstring& existing, const SPendingLink& link);
    // Picks the first free "<path>.RESTORED-<ts>[-n]/" for a kept folder.
    std::wstring NewFolderName(const std::wstring& path);
    // "<path>.RESTORED-<ts>", with "-n" for n greater than 0.
    std::wstring NewItemName(const std::wstring& path, int n) const;
    // Where a symbolic or hard link goes at `path`: an existing item is replaced, or kept
    // and the link placed under a new name (`path` changes); a folder in the way is
    // removed when empty. True when an item still stands at the link's place, which the
    // link then replaces.
    bool PlaceLink(std::wstring& path, const char* what, int& outcome);
    // With update chosen: whether the item at `path` already is what the command would
    // make (a link's owner and times are set when only they differ); when it is, it is
    // reported up to date (ItemUpToDate, `kind`) and left alone.
    bool Updating() const;
    bool SymlinkUpToDate(const CLinuxFlrChainCommand& command, const std::wstring& path);
    bool HardLinkUpToDate(const CLinuxFlrChainCommand& command, const std::wstring& path);
    bool SpecialUpToDate(const CLinuxFlrChainCommand& command, const std::wstring& path);

    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> _inputQueue;
    std::shared_ptr<filesys::CDiskWriter> _writer;
    bool _firstItemFolderEnsured = false;
    file_id _file = 0;  // the file being written on this thread; 0 when none
    // Every unfinished file this thread follows: the current one and those that wait
    // for retried blocks.
    std::map<file_id, file_record> _openFiles;
    bool _overwriteExistingFiles = false;
    std::wstring _pointTimeStamp;
    std::map<std::wstring, std::wstring> _renameMapping;
    std::shared_ptr<CLinuxFlrEventProducer> _eventProducer;
    std::shared_ptr<synch::CTrigger> _exitReached;
    long _extensionFeatures = 0;
    synch::CMutex _renamedMutex;
    std::map<std::wstring, std::wstring> _renamedFiles GUARDED_BY(_renamedMutex);  // item path -> final path, this request
    // Item paths of the devices this guest may not create, for their further names; as
    // many as such devices, for the request (the connection with cross-request links).
    std::set<std::wstring> _devicesNotMade;
    // Files that failed: item paths (this request, for hard links to them) and target
    // paths (the latest ones, for the retried blocks asked for before), both bounded.
    std::set<std::wstring> _failedItems GUARDED_BY(_renamedMutex);
    std::deque<std::wstring> _failedTargets GUARDED_BY(_renamedMutex);
    bool _dropBlocks = false;  // the current file failed: its blocks and holes are dropped

    int _writerThreads = 0;
    std::unique_ptr<CLinuxFlrFileLanes> _lanes;          // while Main runs, with writer threads
    std::shared_ptr<SLaneFile> _laneFile;                // the file whose blocks go to a writer thread
    std::deque<std::shared_ptr<SLaneFile>> _laneFiles;   // posted and not yet seen done, in order
    std::unordered_map<std::wstring, int> _lanePaths;    // their paths
    std::deque<SDeferredMeta> _deferredMetas;
    std::list<SWaitingMeta> _metasAfterRetries;
    std::uint64_t _laneSeq = 0;
    std::unique_ptr<CLinuxFlrProbes> _probes;
};

}  // namespace filerestore::linuxflr
