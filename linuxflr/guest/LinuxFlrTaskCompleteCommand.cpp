/*
 * Carries out the commands of a connection in stream order. Main pops a command and Dispatch
 * routes it; a file start opens a record, blocks and holes fill it, and the commit names and
 * reports the file and releases the links and folder metadata that waited for it. With writer
 * threads, files run on lanes, and commands that need a settled state first call
 * WaitForAllLaneFiles, which takes an open file back. So _file is the file written on this thread
 * and _laneFile the one on a lane. The chosen extension features decide whether a failed item ends
 * the connection or is reported and passed over.
 */
#include "linuxflr/guest/LinuxFlrTaskCompleteCommand.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <vector>

#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/guest/LinuxFlrEventProducer.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/guest/LinuxFlrFileLanes.h"
#include "linuxflr/guest/LinuxFlrProbes.h"
#include "linuxflr/wire/LinuxFlrItemMeta.h"
#include "platform/DiskWriter.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

// Pop gives up after this time, so that the loop looks at the trigger and at failed lanes even
// while no command arrives. It bounds how late a stop is noticed.
const int kPopTimeoutMs = 618;
// The drain takes what is already queued and hardly waits for more.
const int kDrainTimeoutMs = 1;
// Retries of one block: a damaged arrival of the retry with this try number fails.
const int kMaxTryNumber = 4;
// "<name>.RESTORED-<ts>-n" names tried for one kept item.
const int kMaxNewNames = 1000;
// What one writer thread may hold queued: works (a file's start, each of its blocks) and
// bytes of block data.
constexpr std::size_t kLaneWorks = 64;
// 4 MiB. With blocks of 1 MiB the byte limit is met after 4 works; with blocks of 4 KiB the limit
// of 64 works comes first, at 256 KiB.
constexpr std::size_t kLaneBytes = 4u << 20;
// Files that failed, remembered for the hard links to them and for their retried blocks.
constexpr std::size_t kFailedItemsKept = 65536;
// The two lists behave differently when full: a new failed item is no longer added, while a new
// failed target pushes out the oldest one.
constexpr std::size_t kFailedTargetsKept = 4096;

// The writer threads were stopped while this thread waited for them; the connection is
// stopping, and the loop ends it.
struct SLanesStopped {};

std::string U8(const std::wstring& text) { return util::str_w2utf8(text); }

// The per-item info lines are only made when they are logged.
bool InfoLogged() { return logging::cli_log.enabled(logging::level_t::info); }

// Item paths come from the peer. They must be absolute and must not climb out of a
// folder through "..", and a NUL would cut them short in the system calls.
void CheckTargetPath(const std::wstring& path) {
    bool safe = !path.empty() && path[0] == L'/' && path.find(L'\0') == std::wstring::npos;
    // One component per turn. In /a/../b the turns see an empty name, "a" and then "..", which
    // refuses the path. A name such as "..x" passes, because the whole component is compared.
    for (std::size_t start = 0; safe && start < path.size();) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos) end = path.size();
        if (path.compare(start, end - start, L"..") == 0) safe = false;
        start = end + 1;
    }
    if (!safe) throw exc::CRuntimeExc("Failed to restore item: Unsafe target path '" + U8(path) + "'");
    // One trailing "/" marks a folder; the rename mapping drops it, so a second one
    // (an empty last component) is refused here, before it could be lost.
    if (path.size() >= 2 && path.compare(path.size() - 2, 2, L"//") == 0)
        throw exc::CRuntimeExc("Failed to restore item: Path '" + U8(path) + "' has an empty component");
}

// The time stamp becomes part of a name; a '/' or a NUL in it would change the folder.
std::wstring NameSafeTimeStamp(std::wstring timeStamp) {
    for (auto& c : timeStamp)
        if (c == L'/' || c == L'\0') c = L'_';
    return timeStamp;
}

// Does not return null, so callers use the block without a test of their own; a command without
// one becomes an error with a text.
std::shared_ptr<CLinuxFlrDataBlock> BlockOf(const CLinuxFlrChainCommand& command) {
    auto block = command.Block();
    if (!block) throw exc::CRuntimeExc("Failed to restore data block: Command carries no block");
    return block;
}

// The same promise for metadata: what comes back is not null.
std::shared_ptr<CLinuxFlrItemMeta> MetaOf(const CLinuxFlrChainCommand& command) {
    auto meta = command.Meta();
    if (!meta) throw exc::CRuntimeExc("Failed to restore item metadata: Command carries no metadata");
    return meta;
}

}  // namespace

// A null writer is replaced by one of its own, and a negative number of writer threads counts as
// 0, which leaves the file work on this thread. _probes is built from _writer and _eventProducer,
// so the class must declare both before it.
CLinuxFlrTaskCompleteCommand::CLinuxFlrTaskCompleteCommand(
    std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> inputQueue,
    std::shared_ptr<filesys::CDiskWriter> writer, int writerThreads)
    : synch::IThread(std::move(trigger)),
      _inputQueue(std::move(inputQueue)),
      _writer(writer ? std::move(writer) : std::make_shared<filesys::CDiskWriter>()),
      _pointTimeStamp(L"00000000000000"),
      _eventProducer(std::move(eventProducer)),
      _exitReached(synch::CTrigger::Create()),
      _writerThreads(writerThreads > 0 ? writerThreads : 0),
      _probes(std::make_unique<CLinuxFlrProbes>(_writer, _eventProducer, Terminator())) {}

CLinuxFlrTaskCompleteCommand::~CLinuxFlrTaskCompleteCommand() = default;

// Ends either through the stop test at the top of the loop or through an exception. Both ways stop
// the lanes, drop the prepared copies, remove unfinished files and drain the queue.
void CLinuxFlrTaskCompleteCommand::Main() {
    try {
        logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskCompleteCommand} was started");
        // Without writer threads _lanes stays empty; the wait helpers then return at once and the
        // Post methods for blocks and holes return false.
        if (_writerThreads > 0)
            _lanes = std::make_unique<CLinuxFlrFileLanes>(
                _writerThreads, kLaneWorks, kLaneBytes, Terminator(),
                [this](const std::exception& e) { ReportFailure(e.what()); },
                [producer = _eventProducer] { producer->FlushStat(); });
        for (;;) {
            // A failed lane ends the loop even if the trigger is not active yet.
            if (Terminated() || (_lanes && _lanes->Failed())) {
                // The lanes come first, because the steps after this discard files that writer
                // threads may be working on.
                if (_lanes) _lanes->Stop();
                _probes->DropAll();
                RemoveUncompletedFileSafe();
                ApplyWaitingFolderMetasSafe();
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskCompleteCommand} was terminated");
                return;
            }
            // SLanesStopped is not derived from std::exception, so the handlers that pass over a
            // failed item let it through and it arrives here.
            try {
                // Done on each turn, so that folder metadata whose files have finished is applied
                // between commands and does not pile up until the next full wait.
                ReapFinishedLaneFiles();
                // Nothing else to do: the folder metadata that waits need not wait longer.
                if (!_deferredMetas.empty() && _inputQueue->Released() == 0) WaitForAllLaneFiles();
                std::shared_ptr<CLinuxFlrChainCommand> command;
                // A timeout and an empty pointer both lead back to the stop test.
                if (!_inputQueue->Pop(command, kPopTimeoutMs) || !command) continue;
                Dispatch(command);
            } catch (const SLanesStopped&) {
                // The loop's next turn ends the thread.
            }
        }
    } catch (const std::exception& e) {
        const std::string what = e.what();
        if (_lanes) _lanes->Stop();
        _probes->DropAll();
        RemoveUncompletedFileSafe();
        ReportFailure(what);
        FlushInputQueue();
    }
}

// The first switch holds the commands that can run beside busy lanes; where they must, they wait
// for one path or for all lanes themselves. The second switch runs with the lanes idle and their
// open file, if there is one, taken back by this thread.
void CLinuxFlrTaskCompleteCommand::Dispatch(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    switch (command->Command()) {
        case ECommand::RestoreFolder:
            GoOnPast(*command, EItemKind::Folder, [&] { CompleteRestoreFolder(command); });
            return;
        case ECommand::RestoreFolderAcl: CompleteRestoreFolderAcl(command); return;
        case ECommand::RestoreSymlink:
            GoOnPast(*command, EItemKind::Symlink, [&] { CompleteRestoreSymlink(command); });
            return;
        case ECommand::RestoreSymlinkMeta:
            GoOnPast(*command, EItemKind::Symlink, [&] { CompleteRestoreSymlinkMeta(command); });
            return;
        case ECommand::RestoreFile: RestoreFileOrName(command); return;
        case ECommand::DataBlock:
            // False means that the block is not on a lane: there are no lanes, no file is on one,
            // or the block is not the next whole part of it. It is then completed on this thread.
            if (!PostBlock(command)) CompleteDataBlock(command);
            return;
        case ECommand::DataHole:
            if (!PostHole(command)) CompleteDataHole(command);
            return;
        case ECommand::ProbeFile: CompleteProbeFile(command); return;
        default: break;
    }
    // Everything else sees the writer threads done.
    WaitForAllLaneFiles();
    switch (command->Command()) {
        case ECommand::TaskSettings: CompleteTaskSettings(command); break;
        case ECommand::DataBlockRetry: CompleteDataBlockRetry(command); break;
        case ECommand::ExtensionSelect: CompleteExtensionSelect(command); break;
        case ECommand::RestoreHardLink: CompleteRestoreHardLink(command); break;
        case ECommand::AbandonFile: CompleteAbandonFile(command); break;
        case ECommand::DataSame: CompleteDataSame(command); break;
        case ECommand::RestoreSpecial:
            GoOnPast(*command, EItemKind::Special, [&] { CompleteRestoreSpecial(command); });
            break;
        case ECommand::Exit:
            // The order matters. Files that still lack bytes are reported and removed first, after
            // which nothing holds back folder metadata and all of it is applied. The trigger comes
            // last: ReceiveExit starts its sync on it, and an earlier signal would let the sync
            // miss these changes.
            _probes->WaitForAnswers();
            ReportIncompleteFiles();
            ApplyWaitingMetas(true);
            _exitReached->Activate();
            break;
        default: break;
    }
}

// Serves both the exception handler in Main and the failure callback given to the lanes.
void CLinuxFlrTaskCompleteCommand::ReportFailure(const std::string& what) {
    // A thread that was already stopping failed because of the stop.
    _eventProducer->ThreadFailed("CLinuxFlrTaskCompleteCommand", what, Terminated(), *Terminator());
}

// Pops commands without carrying them out and lets go of each one's data at once. It ends at the
// first timeout.
void CLinuxFlrTaskCompleteCommand::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainTimeoutMs) && command) command.reset();
}

// ---------------------------------------------------------------------------------
// Settings and paths
// ---------------------------------------------------------------------------------

void CLinuxFlrTaskCompleteCommand::CompleteTaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // The text as received is kept for the log, while the stored stamp has each '/' and NUL
    // replaced: a/b becomes a_b. The comparison below uses the replaced form, since that is what
    // the names were made from.
    const std::wstring received = command->PointTimeStamp();
    const std::wstring timeStamp = NameSafeTimeStamp(received);
    // New folder names belong to the restore point that made them.
    if (timeStamp != _pointTimeStamp && !_renameMapping.empty()) RenameMappingClear();
    // Together with ClearAnchor below this makes the first item of the new request choose the
    // restore folder again.
    _firstItemFolderEnsured = false;
    // A prepared copy serves a file of the request it was probed in.
    _probes->DropAll();
    _writer->ClearAnchor();
    // With CrossRequestLinks these records stay, so that a hard link can name a first file from an
    // earlier request.
    if ((_extensionFeatures & EExtension::CrossRequestLinks) == 0) {
        synch::CMutexLock lock(_renamedMutex);
        _renamedFiles.clear();  // hard links reach back within one request only
        _devicesNotMade.clear();
        _failedItems.clear();
    }
    _overwriteExistingFiles = command->TaskOverwriteExistingFiles();
    _pointTimeStamp = timeStamp;
    logging::cli_log.info("[LinuxFLR] Task settings received (overwrite existing files: " +
                          util::str_from_bool(_overwriteExistingFiles) + ", point time stamp: " + U8(received) + ")");
}

// Leaves a path that already ends in '/' as it is; an empty path becomes "/".
std::wstring CLinuxFlrTaskCompleteCommand::AddTailSlash(const std::wstring& path) {
    if (!path.empty() && path.back() == L'/') return path;
    return path + L"/";
}

// Removes one '/', not a run of them. "/" becomes empty, which is how NewFolderName recognises the
// root.
std::wstring CLinuxFlrTaskCompleteCommand::RemoveTailSlash(const std::wstring& path) {
    if (!path.empty() && path.back() == L'/') return path.substr(0, path.size() - 1);
    return path;
}

// Both sides are stored with a tail '/', so that a prefix match ends at a whole component: the key
// /a/ does not match /ab/f. A second entry for the same folder replaces the first.
void CLinuxFlrTaskCompleteCommand::RenameMappingAdd(const std::wstring& oldPath, const std::wstring& newPath) {
    const std::wstring key = AddTailSlash(oldPath);
    const std::wstring value = AddTailSlash(newPath);
    logging::cli_log.info("[LinuxFLR] Local path mapping has been added for renamed directory '" + U8(key) +
                          "' --> '" + U8(value) + "'");
    _renameMapping[key] = value;
}

// The first matching entry is applied, once. With /a/ mapped to /b/, the path /a/x/f becomes
// /b/x/f; the folder /a matches too, thanks to the '/' added for the comparison, and becomes /b. A
// tail '/' in the input is dropped, with or without a match.
std::wstring CLinuxFlrTaskCompleteCommand::RenameMappingApply(const std::wstring& path) const {
    const std::wstring p = AddTailSlash(path);
    for (const auto& [key, value] : _renameMapping) {
        // The value keeps its separator so that /a/f under /a/ -> /b/ becomes /b/f.
        if (p.size() >= key.size() && p.compare(0, key.size(), key) == 0)
            return RemoveTailSlash(value + p.substr(key.size()));
    }
    return RemoveTailSlash(p);
}

void CLinuxFlrTaskCompleteCommand::RenameMappingClear() {
    logging::cli_log.info("[LinuxFLR] Local path mapping has been cleared");
    _renameMapping.clear();
}

// Does its work for the first item of a request and returns at once for the others. The flag is
// set last, so it stays false when the anchor cannot be set.
void CLinuxFlrTaskCompleteCommand::EnsureFirstItemFolderIsExists(const std::wstring& path) {
    if (_firstItemFolderEnsured) return;
    // The anchor changes only while no file is written.
    WaitForAllLaneFiles();
    const bool mustExist = (_extensionFeatures & EExtension::ExistingTarget) != 0;
    // With ExistingTarget the callback throws where a folder would otherwise be created, so a
    // missing restore folder becomes an error.
    _writer->SetAnchorFor(U8(path), [mustExist](const std::string& folder) {
        if (mustExist)
            throw exc::CRuntimeExc("Failed to open the restore folder '" + folder + "': No such file or directory");
        logging::cli_log.info("[LinuxFLR] Creating directory '" + folder + "'");
    });
    _firstItemFolderEnsured = true;
}

// ---------------------------------------------------------------------------------
// Folders and symbolic links
// ---------------------------------------------------------------------------------

std::wstring CLinuxFlrTaskCompleteCommand::NewItemName(const std::wstring& path, int n) const {
    // For /a/f and the stamp S the names are /a/f.RESTORED-S for n = 0, /a/f.RESTORED-S-1 for n =
    // 1, and so on. A tail '/' goes first, or the suffix would become a name inside the folder.
    std::wstring name = RemoveTailSlash(path) + L".RESTORED-" + _pointTimeStamp;
    if (n > 0) name += L"-" + util::wstr_from_int32(n);
    return name;
}

// Returns the free name with a tail '/'. The root is refused because nothing is left of it without
// its '/': the new name would not even be an absolute path.
std::wstring CLinuxFlrTaskCompleteCommand::NewFolderName(const std::wstring& path) {
    if (RemoveTailSlash(path).empty())
        throw exc::CRuntimeExc("Failed to restore folder '/': The root folder cannot be kept under a new name");
    for (int n = 0;; ++n) {
        const std::wstring candidate = NewItemName(path, n) + L"/";
        if (_writer->KindOf(U8(candidate)) == filesys::CDiskWriter::EKind::None) return candidate;
    }
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command) {
    using EKind = filesys::CDiskWriter::EKind;
    CheckTargetPath(command->Path());
    std::wstring path = RenameMappingApply(command->Path());
    EnsureFirstItemFolderIsExists(path);
    WaitForLaneFileAt(path);

    // A local copy, so that the switch to keeping below holds for this folder alone and leaves the
    // setting of the request unchanged.
    bool keepExisting = !_overwriteExistingFiles;
    EKind kind = _writer->KindOf(U8(path));
    // Decided before anything is removed, so a file or link that is cleared away still counts as
    // Replaced, as does a folder that is merged into.
    int outcome = kind == EKind::None ? EItemOutcome::New : EItemOutcome::Replaced;
    // Only a real folder is merged into; a link to one or a file in its place is cleared.
    if (!keepExisting && kind != EKind::None && kind != EKind::Folder) {
        try {
            _writer->RemoveItem(U8(path));
            kind = EKind::None;
        } catch (const std::exception&) {
            logging::cli_log.warn("[LinuxFLR] Failed to prepare restoration for folder '" + U8(path) +
                                  "' in overwrite mode, switching to keep existing mode");
            keepExisting = true;
        }
    }
    // With update a folder that is there is merged into in keep-existing mode too, so
    // that the items found up to date in it stay part of the tree.
    if (keepExisting && kind != EKind::None && !(kind == EKind::Folder && Updating())) {
        const std::wstring candidate = NewFolderName(path);
        // Items below the folder still arrive under its old path, and the mapping leads them into
        // the new one. Without it they would land in the folder that is to be kept.
        RenameMappingAdd(path, candidate);
        path = candidate;
        kind = EKind::None;
        outcome = EItemOutcome::Renamed;
    }

    if (InfoLogged())
        logging::cli_log.info("[LinuxFLR] Restoring folder " + U8(path));
    // The kind is None when nothing was there, when the old item was removed and when a new name
    // was taken. In the remaining case an existing folder is merged into and only held.
    if (kind == EKind::None)
        _writer->MakeFolder(U8(path));
    else
        _writer->HoldFolder(U8(path));
    _eventProducer->EventStat(1, 0, 0);
    // The path the peer sent goes beside the one on disk, so that the peer can match a renamed
    // folder to its item.
    ReportItem(command->Path(), RemoveTailSlash(path), EItemKind::Folder, outcome);
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    const std::wstring path = RenameMappingApply(command->Path());
    auto meta = MetaOf(*command);
    ReapFinishedLaneFiles();
    // _laneSeq is the number the next posted file will get. With files 3 and 4 on the lanes the
    // entry gets 5, and it is due once the oldest file left is number 5 or later, or none is left.
    if (!_laneFiles.empty()) {
        // Files posted before it may still be written below it.
        _deferredMetas.push_back(SDeferredMeta{_laneSeq, path, std::move(meta)});
        // The folder's path counts as busy too, so an item that comes for the same path waits
        // until the metadata has been applied.
        ++_lanePaths[path];
        return;
    }
    ApplyFolderMeta(path, meta);
}

void CLinuxFlrTaskCompleteCommand::ApplyFolderMeta(const std::wstring& path,
                                                   const std::shared_ptr<CLinuxFlrItemMeta>& meta) {
    // Each file that takes its name below the folder changes the folder's modification time, so
    // metadata applied before that would not last.
    if (WaitsForRetries(path, nullptr)) {
        // Applied once the files below it have their names, held by the writer meanwhile.
        _metasAfterRetries.push_back(SWaitingMeta{path, meta, _writer->HeldFolderRef(U8(path))});
        return;
    }
    if (InfoLogged())
        logging::cli_log.info("[LinuxFLR] Restoring folder acl '" + U8(path) + "'");
    ApplyFolderMetaOrName(path, [&] { _writer->ApplyFolderMeta(U8(path), meta->FileInfo(), meta->Acl()); });
}

// Metadata is held back by an open file below the folder, by a hard link planned below it for such
// a file, and by waiting metadata of a deeper folder. `self` is the entry being asked about, which
// must not wait for itself; a null pointer leaves none out.
bool CLinuxFlrTaskCompleteCommand::WaitsForRetries(const std::wstring& folder, const SWaitingMeta* self) const {
    // The tail '/' makes /a/f count as below /a, but not /ab/f.
    const std::wstring prefix = AddTailSlash(folder);
    auto below = [&prefix](const std::wstring& path) { return path.compare(0, prefix.size(), prefix) == 0; };
    for (const auto& [file, record] : _openFiles) {
        if (below(record->path) && (file != _file || _writer->IsOpen(file))) return true;
        for (const auto& link : record->links)
            if (below(link.path)) return true;
    }
    // Keeps the order from the bottom up: /a waits as long as metadata for /a/b is waiting.
    for (const auto& meta : _metasAfterRetries)
        if (&meta != self && below(meta.path) && meta.path.size() > prefix.size()) return true;
    return false;
}

void CLinuxFlrTaskCompleteCommand::ApplyWaitingMetas(bool all) {
    // Starts again from the front after each entry, because the list has changed and the entry may
    // have freed its parent. With /a and /a/b waiting and no file open, the first pass applies
    // /a/b and the second /a. A pass that applies nothing ends the loop.
    for (bool applied = true; applied && !_metasAfterRetries.empty();) {
        applied = false;
        for (auto it = _metasAfterRetries.begin(); it != _metasAfterRetries.end(); ++it) {
            // With `all` set nothing is tested and the entries go in list order.
            if (!all && WaitsForRetries(it->path, &*it)) continue;
            // Taken out of the list before it is applied, so that an exception leaves the list
            // shorter. ApplyWaitingFolderMetasSafe calls again after a failure and comes to an end
            // only because of this.
            const SWaitingMeta meta = std::move(*it);
            _metasAfterRetries.erase(it);
            logging::cli_log.info("[LinuxFLR] Restoring folder acl '" + U8(meta.path) + "'");
            ApplyFolderMetaOrName(meta.path, [&] {
                // The reference taken when the metadata was put aside is preferred to a new
                // look-up by path.
                if (meta.folder)
                    _writer->ApplyFolderMeta(meta.folder, U8(meta.path), meta.meta->FileInfo(), meta.meta->Acl());
                else
                    _writer->ApplyFolderMeta(U8(meta.path), meta.meta->FileInfo(), meta.meta->Acl());
            });
            applied = true;
            break;
        }
    }
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    if (SymlinkUpToDate(*command, command->Path())) return;
    int outcome = EItemOutcome::New;
    const std::wstring path = MakeSymlinkItem(*command, outcome);
    // Noted before the next command runs, so that a hard link to this symlink finds the name it
    // really got.
    LinkPlaced(command->Path(), path);
    _eventProducer->EventStat(0, 1, 0);
    ReportItem(command->Path(), path, EItemKind::Symlink, outcome);
}

// Chooses the place for a link or special file. The result says whether the maker has to replace
// what stands at `path`, which may have been changed to a free name. With a file there, overwrite
// mode keeps the path, sets Replaced and returns true; keep-existing mode takes a .RESTORED- name,
// sets Renamed and returns false. With nothing there the outcome is New and the result false.
bool CLinuxFlrTaskCompleteCommand::PlaceLink(std::wstring& path, const char* what, int& outcome) {
    using EKind = filesys::CDiskWriter::EKind;
    bool keepExisting = !_overwriteExistingFiles;
    EKind kind = _writer->KindOf(U8(path));
    // Set before a folder is removed below, so an empty folder cleared to make room still counts
    // as Replaced.
    outcome = kind == EKind::None ? EItemOutcome::New : EItemOutcome::Replaced;
    if (!keepExisting && kind == EKind::Folder) {
        // A file or link is replaced by the rename that makes the link; a folder only
        // when it is empty.
        try {
            _writer->RemoveItem(U8(path));
            kind = EKind::None;
        } catch (const std::exception&) {
            logging::cli_log.warn(std::string("[LinuxFLR] Failed to prepare restoration for ") + what + " '" +
                                  U8(path) + "' in overwrite mode, switching to keep existing mode");
            keepExisting = true;
        }
    }
    if (keepExisting && kind != EKind::None) {
        // Whatever stands at a new name is kept as well: the next free one is taken.
        const std::wstring kept = path;
        // The kind is not None at the start, so the plain suffix, n = 0, is tried first. The loop
        // ends at the first free name or throws at the limit.
        for (int n = 0; kind != EKind::None; ++n) {
            if (n >= kMaxNewNames)
                throw exc::CRuntimeExc(std::string("Failed to restore ") + what + " '" + U8(kept) +
                                       "': No free name for it");
            path = NewItemName(kept, n);
            kind = _writer->KindOf(U8(path));
        }
        outcome = EItemOutcome::Renamed;
    }
    return kind != EKind::None;
}

std::wstring CLinuxFlrTaskCompleteCommand::MakeSymlinkItem(const CLinuxFlrChainCommand& command, int& outcome) {
    CheckTargetPath(command.Path());
    std::wstring path = RenameMappingApply(command.Path());
    const std::wstring target = command.LinkTo();
    // The link text is kept as it came and may be relative. A NUL is refused because it would cut
    // the text short in the system call.
    if (target.find(L'\0') != std::wstring::npos)
        throw exc::CRuntimeExc("Failed to restore symlink '" + U8(path) + "': Link target holds a NUL character");
    EnsureFirstItemFolderIsExists(path);
    WaitForLaneFileAt(path);

    const bool replace = PlaceLink(path, "symlink", outcome);

    if (InfoLogged())
        logging::cli_log.info("[LinuxFLR] Restoring symlink '" + U8(path) + "' (target path: '" + U8(target) + "')");
    _writer->MakeSymlink(U8(path), U8(target), replace);
    return path;
}

// ---------------------------------------------------------------------------------
// Files and data blocks
// ---------------------------------------------------------------------------------

void CLinuxFlrTaskCompleteCommand::AbandonFile(file_id file, const std::wstring& path) {
    // The record is erased here, so `path` must not be a reference into it; callers that take the
    // path from the record pass a copy.
    ForgetFile(file);
    if (!_writer->IsOpen(file)) return;
    const std::string text = "Failed to restore file '" + U8(path) + "': " +
                             util::str_from_int64(_writer->MissingBytes(file)) + " bytes are missing";
    logging::cli_log.err("[LinuxFLR] " + text);
    _eventProducer->EventExceptionSafe("(Guest) " + text);
    RemoveUnfinishedFile(file, path);
}

// Unlike AbandonFile this sends no event. A discard that fails is only logged, so callers can go
// on with their own work. ForgetFile returns at once for a file already forgotten, so AbandonFile
// can come here after its own call.
void CLinuxFlrTaskCompleteCommand::RemoveUnfinishedFile(file_id file, const std::wstring& path) {
    ForgetFile(file);
    if (file == _file) _file = 0;
    if (!_writer->IsOpen(file)) return;
    try {
        logging::cli_log.info("[LinuxFLR] Removing uncompleted file (File: " + U8(path) + ")");
        _writer->DiscardFile(file);
    } catch (const std::exception& e) {
        logging::cli_log.warn("[LinuxFLR] Failed to remove uncompleted file (File: " + U8(path) + "): " + e.what());
    }
}

void CLinuxFlrTaskCompleteCommand::SetAsideCurrentFile(const std::wstring& nextPath) {
    const file_id file = _file;
    // Cleared before anything else, so that on no way out of here a further block can go to the
    // old file.
    _file = 0;
    if (!file) return;
    const SFileRecord* record = RecordOf(file);
    if (!record || !_writer->IsOpen(file)) {
        _openFiles.erase(file);
        return;
    }
    const std::wstring path = record->path;
    // True when blocks are outstanding only because they came damaged: the file then keeps its
    // record and waits for the retries. Otherwise the next item has come while bytes were still
    // missing, and the file is abandoned below.
    if (_writer->AllBlocksArrived(file)) {
        // It waits for its retried blocks, in the same record.
        if (path != nextPath) return;
        // Restored again under the same name: the new copy takes its place.
        RemoveUnfinishedFile(file, path);
        return;
    }
    AbandonFile(file, path);
}

void CLinuxFlrTaskCompleteCommand::FinishFile(file_id file, int lastBlockSize) {
    const auto found = _openFiles.find(file);
    if (found == _openFiles.end()) throw exc::CRuntimeExc("Failed to finish file: The file is not followed");
    // A shared copy, because the entry in _openFiles is erased while the record is still needed
    // for the report.
    const file_record record = found->second;
    const auto& meta = record->meta;
    std::string finalPath;
    // False means that the commit failed but the restore may go on; FileWork has reported it and
    // discarded the file by then.
    if (!FileWork(*record, EFileStage::Commit, [&] {
            finalPath = _writer->CommitFile(file, meta ? &meta->FileInfo() : nullptr, meta ? &meta->Acl() : nullptr);
        })) {
        FileGone(record);
        return;
    }
    if (file == _file) _file = 0;
    _openFiles.erase(file);
    _eventProducer->EventStat(0, 1, lastBlockSize);
    FileCommitted(*record, finalPath);
    // The file has its name now, so the metadata of the folders above it may have become due.
    ApplyWaitingMetas(false);
}

CLinuxFlrTaskCompleteCommand::SFileRecord* CLinuxFlrTaskCompleteCommand::RecordOf(file_id file) const {
    const auto found = _openFiles.find(file);
    return found == _openFiles.end() ? nullptr : found->second.get();
}

// Searches by the path on disk, whereas OpenFileOf searches by the path the peer sent. A file id
// of 0 stands for no file.
CLinuxFlrTaskCompleteCommand::file_id CLinuxFlrTaskCompleteCommand::OpenFileAt(const std::wstring& path) const {
    if (const SFileRecord* current = RecordOf(_file); current && current->path == path) return _file;
    for (const auto& [file, record] : _openFiles)
        if (record->path == path) return file;
    return 0;
}

// Leaves out the current file, which the callers treat first. The result is a list of its own, so
// callers can erase records while they walk through it, and the sort makes them go in path order.
std::vector<CLinuxFlrTaskCompleteCommand::file_id> CLinuxFlrTaskCompleteCommand::WaitingFilesByPath() const {
    std::vector<file_id> files;
    for (const auto& [file, record] : _openFiles)
        if (file != _file) files.push_back(file);
    std::stable_sort(files.begin(), files.end(),
                     [this](file_id a, file_id b) { return RecordOf(a)->path < RecordOf(b)->path; });
    return files;
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    using EKind = filesys::CDiskWriter::EKind;
    CheckTargetPath(command->Path());
    std::wstring path = RenameMappingApply(command->Path());
    const std::wstring sourcePath = command->Path();
    EnsureFirstItemFolderIsExists(path);
    WaitForLaneFileAt(path);
    // A file on a writer thread still waiting for blocks is set aside here.
    if (_laneFile && _laneFile->posted != _laneFile->record->size) WaitForAllLaneFiles();
    // A file built in its prepared copy is written on this thread.
    CLinuxFlrProbes::STaken taken = _probes->Take(sourcePath);
    if (taken.copy) WaitForAllLaneFiles();

    // The old item is never deleted first: the finished file replaces it in one rename
    // (overwrite mode), or takes a free name beside it.
    bool keepExisting = !_overwriteExistingFiles;
    // In a folder the request made only this restore can have put anything at the name,
    // and taking the name finds that out: no look-up of it beforehand.
    const EKind kind = _writer->InSealedFolder(U8(path)) ? EKind::None : _writer->KindOf(U8(path));
    filesys::CDiskWriter::SPlacement place;
    // Keeps the name wished for, from which the suffixed names are built, while `path` may already
    // carry a suffix.
    const std::wstring intended = path;
    if (!keepExisting && kind == EKind::Folder) {
        logging::cli_log.warn("[LinuxFLR] Failed to prepare restoration for file '" + U8(path) +
                              "' in overwrite mode, switching to keep existing mode");
        keepExisting = true;
    }
    // Tells the fallback below how many suffixed names the first choice has used up.
    int firstFallback = 0;
    if (keepExisting && kind != EKind::None) {
        // What stands at the new name is kept too: the next free one is taken.
        path = NewItemName(intended, 0);
        firstFallback = 1;
    }
    place.path = U8(path);
    place.replace = !keepExisting;
    // When the wished name is tried first, k = 1 gives the plain .RESTORED- name. When that one is
    // already the first choice, k = 1 gives the name ending in -1, so no name is tried twice.
    place.fallback = [this, intended, firstFallback](int k) { return U8(NewItemName(intended, k - 1 + firstFallback)); };

    if (InfoLogged())
        logging::cli_log.info("[LinuxFLR] Restoring file '" + U8(path) + "' (size: " +
                              util::str_from_int64(command->Size()) + " bytes)");
    // Has to come before the new file begins, since _file can name one file at a time.
    SetAsideCurrentFile(path);
    // From here on the blocks belong to the new file, not to one that failed before it.
    _dropBlocks = false;
    // Whatever waited there is replaced by this copy.
    if (const file_id superseded = OpenFileAt(path)) RemoveUnfinishedFile(superseded, path);
    // What is expected at this point. If the name is taken by the time of the commit,
    // FileTookItsName reports Renamed instead.
    const int outcome = kind == EKind::None ? EItemOutcome::New
                        : keepExisting      ? EItemOutcome::Renamed
                                            : EItemOutcome::Replaced;
    // With lanes the file is not begun here: PostFile holds its start back, to hand it over
    // together with the first block.
    if (_lanes && !taken.copy) {
        PostFile(sourcePath, path, place, outcome, command->Size(), command->Meta());
        return;
    }
    auto record = std::make_shared<SFileRecord>();
    record->itemPath = sourcePath;
    record->path = path;
    record->size = command->Size();
    record->meta = command->Meta();
    record->outcome = outcome;
    // The record enters _openFiles only after this has worked, because the writer gives out the
    // file id here.
    if (!FileWork(*record, EFileStage::Begin, [&] {
            record->file = taken.copy ? _writer->BeginFileInCopy(place, record->size, *taken.copy, taken.copied)
                                      : _writer->BeginFile(place, record->size);
        })) {
        FileGone(record);
        return;
    }
    _file = record->file;
    _openFiles[_file] = record;

    // No block follows a file of size 0.
    if (record->size == 0) FinishFile(_file, 0);
}

void CLinuxFlrTaskCompleteCommand::CompleteDataBlock(std::shared_ptr<CLinuxFlrChainCommand> command) {
    auto block = BlockOf(*command);
    if (!_file) {
        // A block of a file that failed; else a stray block: nothing it could be written to.
        if (_dropBlocks) return;
        logging::cli_log.err("Failed to write data block into a file: File has not been opened");
        return;
    }
    // A damaged block is entered at its place as outstanding and asked for again, and the blocks
    // behind it go on meanwhile. The retry comes back with the paths and the try number sent here.
    if (block->NeedToRetry()) {
        _writer->SkipBlock(_file, block->Offset(), block->Size());
        const SFileRecord* record = RecordOf(_file);
        if (!record) throw exc::CRuntimeExc("Failed to write data block: The file is not followed");
        _eventProducer->EventBlockRetry(record->itemPath, record->path, static_cast<unsigned long>(block->Offset()),
                                        block->Size(), command->TryNumber() + 1);
        return;
    }
    const auto found = _openFiles.find(_file);
    if (found == _openFiles.end()) throw exc::CRuntimeExc("Failed to write data block: The file is not followed");
    // A shared copy keeps the record alive when FileGone or FinishFile erases its entry.
    const file_record record = found->second;
    if (!FileWork(*record, EFileStage::Data,
                  [&] { _writer->WriteBlock(_file, block->Offset(), block->Data(), block->Size()); })) {
        FileGone(record);
        return;
    }
    // The block that completes the file is not counted here: FinishFile sends its size in one
    // event with the finished file, so no byte is counted twice.
    if (!_writer->IsComplete(_file)) {
        _eventProducer->EventStat(0, 0, block->Size());
        record->counted += block->Size();
        return;
    }
    FinishFile(_file, block->Size());
}

void CLinuxFlrTaskCompleteCommand::CompleteDataHole(std::shared_ptr<CLinuxFlrChainCommand> command) {
    if (!_file) {
        if (_dropBlocks) return;
        logging::cli_log.err("Failed to write hole into a file: File has not been opened");
        return;
    }
    _writer->WriteHole(_file, command->HoleOffset(), command->HoleLength());
    // The hole is counted at once, which is why FinishFile gets 0 below when it completes the
    // file.
    _eventProducer->EventStat(0, 0, command->HoleLength());
    if (SFileRecord* record = RecordOf(_file)) record->counted += command->HoleLength();
    if (_writer->IsComplete(_file)) FinishFile(_file, 0);
}

void CLinuxFlrTaskCompleteCommand::CompleteDataBlockRetry(std::shared_ptr<CLinuxFlrChainCommand> command) {
    auto block = BlockOf(*command);
    // Not mapped again: this is the path on disk that EventBlockRetry sent out, so folder renames
    // are already in it.
    const std::wstring targetPath = command->TargetPath();
    CheckTargetPath(targetPath);
    const file_id file = OpenFileAt(targetPath);
    // A retry can still be on its way when its file fails. Such a block is dropped, while one that
    // was not asked for and belongs to no failed file is an error.
    if ((!file || !_writer->IsAwaited(file, block->Offset(), block->Size())) && FailedTarget(targetPath)) {
        logging::cli_log.info("[LinuxFLR] Dropping retried block of failed file '" + U8(targetPath) + "'");
        return;
    }
    if (!file || !_writer->IsAwaited(file, block->Offset(), block->Size()))
        throw exc::CRuntimeExc("Failed to restore data block: No retry of the block of '" + U8(targetPath) +
                               "' at offset " + util::str_from_int64(block->Offset()) + " of " +
                               util::str_from_int32(block->Size()) + " bytes was asked for");
    if (block->NeedToRetry()) {
        if (command->TryNumber() > kMaxTryNumber)
            throw exc::CRuntimeExc(
                "Failed to restore data block (number of retries have been exceeded) [File: '" + U8(targetPath) +
                "', offset: " + util::str_from_int64(block->Offset()) +
                ", size: " + util::str_from_int32(block->Size()) + "]");
        _eventProducer->EventBlockRetry(command->SourcePath(), targetPath, static_cast<unsigned long>(block->Offset()),
                                        block->Size(), command->TryNumber() + 1);
        return;
    }

    logging::cli_log.info("[LinuxFLR] Rewrite retried block (File: '" + U8(targetPath) +
                          "', offset: " + util::str_from_int64(block->Offset()) +
                          ", size: " + util::str_from_int32(block->Size()) + ")");
    const auto found = _openFiles.find(file);
    if (found == _openFiles.end()) throw exc::CRuntimeExc("Failed to rewrite data block: The file is not followed");
    // The file need not be the current one: it may have been set aside while others were written,
    // so the record is found by its own id and not through _file.
    const file_record record = found->second;
    if (!FileWork(*record, EFileStage::Data,
                  [&] { _writer->RewriteBlock(file, block->Offset(), block->Data(), block->Size()); })) {
        FileGone(record);
        return;
    }
    // The same ending as for a block that came whole at first: either the bytes are counted or the
    // file is finished with them.
    if (!_writer->IsComplete(file)) {
        _eventProducer->EventStat(0, 0, block->Size());
        record->counted += block->Size();
        return;
    }
    FinishFile(file, block->Size());
}

void CLinuxFlrTaskCompleteCommand::RemoveUncompletedFileSafe() {
    try {
        // The path is copied because RemoveUnfinishedFile erases the record that holds it.
        if (const SFileRecord* current = RecordOf(_file)) RemoveUnfinishedFile(_file, std::wstring(current->path));
        for (const file_id file : WaitingFilesByPath()) RemoveUnfinishedFile(file, std::wstring(RecordOf(file)->path));
    } catch (const std::exception& e) {
        logging::cli_log.warn(std::string("[LinuxFLR] Failed to remove uncompleted files: ") + e.what());
    }
    _file = 0;
    _openFiles.clear();
    // Comes last, for files the writer still has open without a record in _openFiles, such as
    // those begun on writer threads.
    _writer->DiscardAll();
}

void CLinuxFlrTaskCompleteCommand::ApplyWaitingFolderMetasSafe() {
    auto failed = [](const std::exception& e) {
        logging::cli_log.warn(std::string("[LinuxFLR] Failed to restore folder metadata left waiting: ") + e.what());
    };
    // Nothing more comes for the folders whose metadata waits: the files they waited for
    // are gone, and the metadata goes onto the folders the writer still holds.
    std::deque<SDeferredMeta> metas;
    // Taken out as a whole, with the lane state cleared behind it, so that nothing below counts as
    // busy any more.
    metas.swap(_deferredMetas);
    _laneFile.reset();
    _laneFiles.clear();
    _lanePaths.clear();
    // Each entry has its own handler, so one folder that fails does not cost the others their
    // metadata.
    for (const auto& deferred : metas) {
        try {
            ApplyFolderMeta(deferred.path, deferred.meta);
        } catch (const std::exception& e) {
            failed(e);
        }
    }
    // Each one leaves the list before it is applied.
    while (!_metasAfterRetries.empty()) {
        try {
            // An exception ends this call with the rest still waiting, and the loop then goes on
            // with them.
            ApplyWaitingMetas(true);
        } catch (const std::exception& e) {
            failed(e);
        }
    }
}

// Called at Exit, when no further block can come: a file still open is reported with its missing
// bytes and removed.
void CLinuxFlrTaskCompleteCommand::ReportIncompleteFiles() {
    if (const SFileRecord* current = RecordOf(_file)) AbandonFile(_file, std::wstring(current->path));
    _file = 0;
    for (const file_id file : WaitingFilesByPath()) AbandonFile(file, std::wstring(RecordOf(file)->path));
    _openFiles.clear();
}

}  // namespace filerestore::linuxflr

namespace filerestore::linuxflr {

// ---------------------------------------------------------------------------------
// Protocol extension
// ---------------------------------------------------------------------------------

void CLinuxFlrTaskCompleteCommand::CompleteExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Applies to the commands behind this one in the stream. The lanes are idle here, so no writer
    // thread reads the features in EndsTheFileAlone while they change.
    _extensionFeatures = command->Features();
}

void CLinuxFlrTaskCompleteCommand::GoOnPast(const CLinuxFlrChainCommand& command, int kind,
                                            const std::function<void()>& make) {
    // Stands outside the handler below, so a refused path ends the connection whatever features
    // were chosen.
    CheckTargetPath(command.Path());
    // A restore folder that cannot be had fails every item of the request: it ends it.
    EnsureFirstItemFolderIsExists(RenameMappingApply(command.Path()));
    try {
        make();
    } catch (const std::exception& e) {
        // Without ItemFailure the exception goes on to Main and ends the connection; with it the
        // peer gets an event for this one item.
        if ((_extensionFeatures & EExtension::ItemFailure) == 0) throw;
        logging::cli_log.warn(std::string("[LinuxFLR] ") + e.what() + "; the restore goes on without it");
        _eventProducer->EventItemFailed(command.Path(), kind, e.what());
    }
}

// The same choice for folder metadata. The event carries the path on disk, as the waiting entries
// hold no other.
void CLinuxFlrTaskCompleteCommand::ApplyFolderMetaOrName(const std::wstring& path, const std::function<void()>& apply) {
    try {
        apply();
    } catch (const std::exception& e) {
        if ((_extensionFeatures & EExtension::ItemFailure) == 0) throw;
        logging::cli_log.warn(std::string("[LinuxFLR] ") + e.what() + "; the restore goes on without it");
        _eventProducer->EventItemFailed(path, EItemKind::FolderMetadata, e.what());
    }
}

void CLinuxFlrTaskCompleteCommand::ReportItem(const std::wstring& itemPath, const std::wstring& finalPath, int kind,
                                              int outcome) {
    if ((_extensionFeatures & EExtension::ItemReport) == 0) return;
    _eventProducer->EventItemRestored(itemPath, finalPath, kind, outcome);
}

void CLinuxFlrTaskCompleteCommand::FileCommitted(const SFileRecord& record, const std::string& finalPath) {
    FileTookItsName(record.itemPath, RenameMappingApply(record.itemPath), finalPath, record.path, record.outcome);

    const std::vector<SPendingLink>& links = record.links;
    if (links.empty()) return;
    // The writer made them from the file itself as it took its name.
    const auto made = _writer->TakeLinks(record.file);
    // The results are matched to the links by position, so both lists must have grown in the same
    // order. A link without a result counts as failed.
    for (std::size_t i = 0; i < links.size(); ++i) {
        if (i >= made.size() || !made[i].error.empty()) {
            const std::string why =
                i < made.size() ? made[i].error : "Failed to create hard link '" + U8(links[i].path) + "'";
            if ((_extensionFeatures & EExtension::ItemFailure) == 0) throw exc::CRuntimeExc(why);
            logging::cli_log.warn("[LinuxFLR] " + why + "; the restore goes on without it");
            _eventProducer->EventItemFailed(links[i].itemPath, EItemKind::HardLink, why);
            continue;
        }
        logging::cli_log.info("[LinuxFLR] Restored hard link '" + U8(links[i].path) + "' (to: '" + finalPath + "')");
        _eventProducer->EventStat(0, 1, 0);
        ReportItem(links[i].itemPath, links[i].path, EItemKind::HardLink, links[i].outcome);
    }
}

// Runs on this thread or on a writer thread, hence the lock. The mapped path comes as an argument,
// because a writer thread must not read _renameMapping while this thread may change it.
void CLinuxFlrTaskCompleteCommand::FileTookItsName(const std::wstring& itemPath, const std::wstring& mappedItem,
                                                   const std::string& finalPath, const std::wstring& intendedPath,
                                                   int outcome) {
    const std::wstring final = util::str_utf82w(finalPath);
    // A taken name made the placement fall back to the next free one.
    const int reported = final == intendedPath ? outcome : EItemOutcome::Renamed;
    // Only a name that differs from the mapped one is remembered; for the others FinalPathOf gets
    // the right answer from the mapping.
    if ((_extensionFeatures & EExtension::HardLink) != 0 && final != mappedItem) {
        synch::CMutexLock lock(_renamedMutex);
        _renamedFiles[itemPath] = final;
    }
    ReportItem(itemPath, final, EItemKind::File, reported);
}

// Links that waited for the file go with its record and are only logged here. A caller that wants
// to send events for them copies the links first, as CompleteAbandonFile does.
void CLinuxFlrTaskCompleteCommand::ForgetFile(file_id file) {
    auto found = _openFiles.find(file);
    if (found == _openFiles.end()) return;
    for (const auto& link : found->second->links)
        logging::cli_log.warn("[LinuxFLR] Hard link '" + U8(link.path) + "' not restored: the file it links to was not");
    _openFiles.erase(found);
}

// An item's own new name wins over the folder mapping, since it already includes it. The lock
// covers only the map that writer threads also fill.
std::wstring CLinuxFlrTaskCompleteCommand::FinalPathOf(const std::wstring& itemPath) {
    {
        synch::CMutexLock lock(_renamedMutex);
        const auto renamed = _renamedFiles.find(itemPath);
        if (renamed != _renamedFiles.end()) return renamed->second;
    }
    return RenameMappingApply(itemPath);
}

// Searches by the peer's path and skips records whose file the writer no longer has open, so the
// id returned can be used with the writer.
CLinuxFlrTaskCompleteCommand::file_id CLinuxFlrTaskCompleteCommand::OpenFileOf(const std::wstring& itemPath) const {
    if (const SFileRecord* current = RecordOf(_file); current && current->itemPath == itemPath && _writer->IsOpen(_file))
        return _file;
    for (const file_id file : WaitingFilesByPath())
        if (RecordOf(file)->itemPath == itemPath && _writer->IsOpen(file)) return file;
    return 0;
}

void CLinuxFlrTaskCompleteCommand::MakeHardLink(const std::wstring& existing, const SPendingLink& link) {
    logging::cli_log.info("[LinuxFLR] Restoring hard link '" + U8(link.path) + "' (to: '" + U8(existing) + "')");
    _writer->MakeHardLink(U8(link.path), U8(existing), link.replace);
    _eventProducer->EventStat(0, 1, 0);
    ReportItem(link.itemPath, link.path, EItemKind::HardLink, link.outcome);
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    CheckTargetPath(command->FirstPath());
    std::wstring path = RenameMappingApply(command->Path());
    EnsureFirstItemFolderIsExists(path);
    // Asked before PlaceLink, which in keep-existing mode would already have moved on to a new
    // name.
    if (HardLinkUpToDate(*command, path)) return;

    // The same choices as for a file: an existing item is replaced or kept.
    int outcome = EItemOutcome::New;
    const bool replace = PlaceLink(path, "hard link", outcome);

    const SPendingLink link{command->Path(), path, replace, outcome};
    // The state of the first item decides, in this order: a device that was not made, a file that
    // failed, a file still open, and otherwise an item on disk.
    if (_devicesNotMade.count(command->FirstPath()) != 0) {
        // A further name of a device that could not be made: not made either.
        logging::cli_log.warn("[LinuxFLR] Device '" + U8(path) + "' not created: creating devices needs the "
                              "privileges of root");
        _writer->CountDeviceNotMade();
        _eventProducer->EventStat(0, 1, 0);
        return;
    }
    if (FailedItem(command->FirstPath())) {
        const std::string why = "Failed to restore hard link '" + U8(path) + "': the file it links to, '" +
                                U8(command->FirstPath()) + "', could not be restored";
        logging::cli_log.warn("[LinuxFLR] " + why + "; the restore goes on without it");
        _eventProducer->EventItemFailed(command->Path(), EItemKind::HardLink, why);
        return;
    }
    if (const file_id first = OpenFileOf(command->FirstPath())) {
        // Its first path waits for a block asked for again: linked once it has its name.
        _writer->LinkOnCommit(first, U8(path), replace);
        RecordOf(first)->links.push_back(link);
        return;
    }
    try {
        MakeHardLink(FinalPathOf(command->FirstPath()), link);
    } catch (const filesys::CDiskWriter::CUnverifiedFile& e) {
        // A first file written too long before to be told apart is not linked; with item
        // failures the restore goes on without the link.
        if ((_extensionFeatures & EExtension::ItemFailure) == 0) throw;
        logging::cli_log.warn(std::string("[LinuxFLR] ") + e.what() + "; the restore goes on without it");
        _eventProducer->EventItemFailed(command->Path(), EItemKind::HardLink, e.what());
    }
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Demanded before anything on disk is changed, so a command without metadata leaves no
    // half-restored link.
    auto meta = MetaOf(*command);
    if (SymlinkUpToDate(*command, command->Path())) return;
    int outcome = EItemOutcome::New;
    const std::wstring path = MakeSymlinkItem(*command, outcome);
    LinkPlaced(command->Path(), path);
    if ((_extensionFeatures & EExtension::LinkXattrs) != 0) _writer->ApplyLinkXattrs(U8(path), meta->FileInfo());
    _writer->ApplyLinkMeta(U8(path), meta->FileInfo());
    _eventProducer->EventStat(0, 1, 0);
    ReportItem(command->Path(), path, EItemKind::Symlink, outcome);
}

// Remembers where a symlink or special file really went, for hard links to it that come later.
// Nothing is stored when the name is the one the mapping gives anyway.
void CLinuxFlrTaskCompleteCommand::LinkPlaced(const std::wstring& itemPath, const std::wstring& finalPath) {
    if ((_extensionFeatures & EExtension::LinkHardLinks) == 0 || finalPath == RenameMappingApply(itemPath)) return;
    synch::CMutexLock lock(_renamedMutex);
    _renamedFiles[itemPath] = finalPath;
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreSpecial(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    std::wstring path = RenameMappingApply(command->Path());
    auto meta = MetaOf(*command);
    EnsureFirstItemFolderIsExists(path);
    // As for hard links, this comes before PlaceLink can change the path.
    if (SpecialUpToDate(*command, path)) return;
    int outcome = EItemOutcome::New;
    const bool replace = PlaceLink(path, "special file", outcome);
    if (InfoLogged())
        logging::cli_log.info("[LinuxFLR] Restoring special file '" + U8(path) + "'");
    if (!_writer->MakeSpecial(U8(path), meta->FileInfo(), static_cast<std::uint64_t>(command->Device()), replace,
                              &meta->Acl())) {
        logging::cli_log.warn("[LinuxFLR] Device '" + U8(path) + "' not created: creating devices needs the "
                              "privileges of root");
        // Remembered by the path the peer sent, so that a hard link naming this device as its
        // first path is passed over in the same way.
        _devicesNotMade.insert(command->Path());
        _eventProducer->EventStat(0, 1, 0);
        return;
    }
    LinkPlaced(command->Path(), path);
    _eventProducer->EventStat(0, 1, 0);
    ReportItem(command->Path(), path, EItemKind::Special, outcome);
}

// ---------------------------------------------------------------------------------
// Update: probes, kept ranges and items already there
// ---------------------------------------------------------------------------------

void CLinuxFlrTaskCompleteCommand::CompleteProbeFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    // The path is mapped first, so that a probe below a renamed folder looks into the new folder.
    _probes->Answer(*command, U8(RenameMappingApply(command->Path())));
}

void CLinuxFlrTaskCompleteCommand::CompleteDataSame(std::shared_ptr<CLinuxFlrChainCommand> command) {
    if (!_file) {
        if (_dropBlocks) return;
        throw exc::CRuntimeExc("Failed to keep bytes of a file: No file built in a prepared copy is open");
    }
    // Nothing arrives for these bytes, but they count towards the file like written ones and can
    // complete it.
    _writer->KeepRange(_file, command->SameOffset(), command->SameLength());
    _eventProducer->EventStat(0, 0, command->SameLength());
    if (SFileRecord* record = RecordOf(_file)) record->counted += command->SameLength();
    if (_writer->IsComplete(_file)) FinishFile(_file, 0);
}

bool CLinuxFlrTaskCompleteCommand::Updating() const { return (_extensionFeatures & EExtension::Update) != 0; }

// True means that the item is dealt with and its event sent; false means nothing was changed and
// the caller restores the link.
bool CLinuxFlrTaskCompleteCommand::SymlinkUpToDate(const CLinuxFlrChainCommand& command, const std::wstring& itemPath) {
    if (!Updating()) return false;
    CheckTargetPath(itemPath);
    const std::wstring path = RenameMappingApply(itemPath);
    EnsureFirstItemFolderIsExists(path);
    WaitForLaneFileAt(path);
    const filesys::CDiskWriter::SLook look = _writer->Look(U8(path));
    if (look.kind != filesys::CDiskWriter::EKind::Symlink || _writer->LinkTextOf(look) != U8(command.LinkTo()))
        return false;
    // When kind and target match, a differing owner or time is set in place and the link still
    // counts as up to date. The owner is compared only with the privilege needed to change it.
    if (const auto meta = command.Meta()) {
        const util::CFileInfo& info = meta->FileInfo();
        const bool ownerDiffers =
            _writer->Privileged() && (look.st.st_uid != info.uid || look.st.st_gid != info.gid);
        if (ownerDiffers || look.st.st_mtim.tv_sec != info.mtimeSec || look.st.st_mtim.tv_nsec != info.mtimeNsec)
            _writer->ApplyLinkMeta(U8(path), info);
    }
    _eventProducer->EventItemUpToDate(itemPath, EItemKind::Symlink);
    return true;
}

bool CLinuxFlrTaskCompleteCommand::HardLinkUpToDate(const CLinuxFlrChainCommand& command, const std::wstring& path) {
    // A first file that is still open gets its name later, so what stands there now says nothing
    // about the link. One that failed is left to the caller, which reports it.
    if (!Updating() || OpenFileOf(command.FirstPath()) || FailedItem(command.FirstPath())) return false;
    WaitForLaneFileAt(path);
    const filesys::CDiskWriter::SLook link = _writer->Look(U8(path));
    if (link.kind == filesys::CDiskWriter::EKind::None || link.kind == filesys::CDiskWriter::EKind::Folder)
        return false;
    // Two names belong to one file when device and inode number both agree.
    const filesys::CDiskWriter::SLook first = _writer->Look(U8(FinalPathOf(command.FirstPath())));
    if (first.kind != link.kind || first.st.st_dev != link.st.st_dev || first.st.st_ino != link.st.st_ino)
        return false;
    _eventProducer->EventItemUpToDate(command.Path(), EItemKind::HardLink);
    return true;
}

// Unlike for a symlink, nothing is repaired in place: a difference in type, permissions, time,
// device number or checked owner returns false, and the item is made anew.
bool CLinuxFlrTaskCompleteCommand::SpecialUpToDate(const CLinuxFlrChainCommand& command, const std::wstring& path) {
    if (!Updating()) return false;
    WaitForLaneFileAt(path);
    const filesys::CDiskWriter::SLook look = _writer->Look(U8(path));
    const util::CFileInfo& info = MetaOf(command)->FileInfo();
    const struct stat& st = look.st;
    if (look.kind != filesys::CDiskWriter::EKind::Other || (st.st_mode & S_IFMT) != (info.mode & S_IFMT) ||
        (st.st_mode & 07777) != (info.mode & 07777) || st.st_mtim.tv_sec != info.mtimeSec ||
        st.st_mtim.tv_nsec != info.mtimeNsec)
        return false;
    // The device number has a meaning for character and block devices only, so it is not compared
    // for a FIFO or a socket.
    if ((S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) && st.st_rdev != static_cast<dev_t>(command.Device())) return false;
    if (_writer->Privileged() && (st.st_uid != info.uid || st.st_gid != info.gid)) return false;
    _eventProducer->EventItemUpToDate(command.Path(), EItemKind::Special);
    return true;
}

void CLinuxFlrTaskCompleteCommand::CompleteAbandonFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    const std::wstring itemPath = command->Path();
    const std::string reason = U8(command->Reason());
    logging::cli_log.info("[LinuxFLR] Abandoning file '" + U8(itemPath) + "': " + reason);
    std::vector<SPendingLink> links;
    if (const file_id file = OpenFileOf(itemPath)) {
        // Further names waiting for it to take its name (it waited for a retried block).
        if (const SFileRecord* record = RecordOf(file)) links = record->links;
        RemoveUnfinishedFile(file, itemPath);
    }
    // Sent whether or not a file was open under this path.
    _eventProducer->EventItemAbandoned(itemPath, reason);
    if ((_extensionFeatures & EExtension::ItemFailure) == 0) return;
    for (const auto& link : links)
        _eventProducer->EventItemFailed(link.itemPath, EItemKind::HardLink,
                                        "the file it links to was abandoned (" + reason + ")");
}

}  // namespace filerestore::linuxflr

namespace filerestore::linuxflr {

// ---------------------------------------------------------------------------------
// Writer threads
// ---------------------------------------------------------------------------------

void CLinuxFlrTaskCompleteCommand::WaitForAllLaneFiles() {
    if (!_lanes) return;
    // A start still held back for its first block has to go out now; otherwise the file would not
    // exist when this thread takes it over.
    PostFileStart();
    // False means that the lanes were stopped, so the state below cannot be relied on and the loop
    // in Main has to end.
    if (!_lanes->WaitForPostedWorks()) throw SLanesStopped{};
    // Every posted work is done: a file still open waits for blocks that did not come
    // whole, and this thread goes on with it.
    if (_laneFile && !_laneFile->done.load() && _laneFile->record->file && _writer->IsOpen(_laneFile->record->file)) {
        // Makes this thread the file's owner. PostBlock and PostHole see _file set and leave the
        // rest of the file here.
        _file = _laneFile->record->file;
        _openFiles[_file] = _laneFile->record;
    }
    // The blocks still coming for a file that failed on its writer thread are dropped here.
    if (_laneFile && _laneFile->failed.load()) _dropBlocks = true;
    _laneFile.reset();
    _laneFiles.clear();
    _lanePaths.clear();
    std::deque<SDeferredMeta> metas;
    // Taken out first, so that the member list is empty while the entries are applied in their
    // order of arrival.
    metas.swap(_deferredMetas);
    for (const auto& deferred : metas) ApplyFolderMeta(deferred.path, deferred.meta);
}

void CLinuxFlrTaskCompleteCommand::ReapFinishedLaneFiles() {
    auto forget = [this](const std::wstring& path) {
        // A path can be counted more than once, for a file and for folder metadata, and is free
        // only when the last count has gone.
        auto it = _lanePaths.find(path);
        if (it != _lanePaths.end() && --it->second <= 0) _lanePaths.erase(it);
    };
    // Files leave in the order they were posted, even if a later one is done sooner, so the number
    // at the front is that of the oldest unfinished file. The acquire pairs with the release in
    // LaneFinish and LaneFileFailed and makes the writer thread's changes visible here.
    while (!_laneFiles.empty() && _laneFiles.front()->done.load(std::memory_order_acquire)) {
        forget(_laneFiles.front()->record->path);
        _laneFiles.pop_front();
    }
    while (!_deferredMetas.empty() && (_laneFiles.empty() || _laneFiles.front()->seq >= _deferredMetas.front().after)) {
        // Removed before it is applied, so that an exception cannot leave it behind to be applied
        // a second time.
        const SDeferredMeta deferred = std::move(_deferredMetas.front());
        _deferredMetas.pop_front();
        forget(deferred.path);
        ApplyFolderMeta(deferred.path, deferred.meta);
    }
}

// A path that no lane is busy with costs no wait. For a busy one all lanes are waited for, not
// just the one that has the file.
void CLinuxFlrTaskCompleteCommand::WaitForLaneFileAt(const std::wstring& path) {
    if (!_lanes) return;
    ReapFinishedLaneFiles();
    if (_lanePaths.count(path) != 0) WaitForAllLaneFiles();
}

void CLinuxFlrTaskCompleteCommand::PostFile(const std::wstring& itemPath, const std::wstring& path,
                                            const filesys::CDiskWriter::SPlacement& place, int outcome,
                                            std::int64_t size, std::shared_ptr<CLinuxFlrItemMeta> meta) {
    auto job = std::make_shared<SLaneFile>();
    job->seq = _laneSeq++;
    // One lane for the whole file, so that its start, blocks and commit run one after another.
    job->lane = _lanes->NextLane();
    job->record = std::make_shared<SFileRecord>();
    job->record->itemPath = itemPath;
    job->record->path = path;
    // Worked out now, on the thread that owns the mapping, for use on the writer thread at the
    // commit.
    job->record->mappedItem = RenameMappingApply(itemPath);
    job->record->size = size;
    job->record->meta = std::move(meta);
    job->record->outcome = outcome;
    job->start = place;
    // Must come before _laneFile is replaced below, since it posts the start of the file that
    // _laneFile names.
    PostFileStart();  // the file before it
    _laneFiles.push_back(job);
    ++_lanePaths[path];
    _laneFile = job;
    // A file of size 0 has no block to go with.
    if (size == 0) PostFileStart();
}

void CLinuxFlrTaskCompleteCommand::PostFileStart() {
    // An empty start has already been posted, so repeated calls do nothing.
    if (!_laneFile || !_laneFile->start) return;
    auto job = _laneFile;
    // The shared pointer in the work keeps the file's state alive even after this thread has
    // forgotten it.
    auto work = [this, job, place = std::move(*job->start)] { LaneBegin(*job, place); };
    // Moving the value out does not empty its holder; the reset is what marks the start as handed
    // over.
    job->start.reset();
    if (!_lanes->Post(job->lane, std::move(work))) throw SLanesStopped{};
}

bool CLinuxFlrTaskCompleteCommand::PostBlock(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    // With _file set, this thread has taken the file over and later blocks must not go back to a
    // lane.
    if (!_lanes || !_laneFile || _file) return false;
    auto block = BlockOf(*command);
    const SLaneFile& job = *_laneFile;
    // Anything but the next whole block is left to this thread, with the writer threads done.
    const std::int64_t size = job.record->size;
    // With 4096 of 10000 bytes posted, the next block must begin at 4096 and hold at most 5904.
    // The size is compared with what is left, so no sum can overflow.
    if (job.posted >= size || block->NeedToRetry() || block->Offset() != job.posted || block->Size() < 0 ||
        block->Size() > size - job.posted) {
        WaitForAllLaneFiles();
        return false;
    }
    // Counts bytes handed over, not bytes written, so the place of the next block is known without
    // asking the lane.
    _laneFile->posted += block->Size();
    // The work captures the whole command, which keeps the block's data alive until it has been
    // written.
    std::function<void()> work;
    if (_laneFile->start) {
        // The file's start and its first block in one hand-off.
        work = [this, job = _laneFile, place = std::move(*_laneFile->start), command] {
            LaneBegin(*job, place);
            LaneWrite(*job, *command);
        };
        _laneFile->start.reset();
    } else {
        work = [this, job = _laneFile, command] { LaneWrite(*job, *command); };
    }
    // The block's size goes along because a lane limits the bytes it holds as well as its number
    // of works.
    if (!_lanes->Post(job.lane, std::move(work), static_cast<std::size_t>(block->Size()))) throw SLanesStopped{};
    return true;
}

bool CLinuxFlrTaskCompleteCommand::PostHole(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    if (!_lanes || !_laneFile || _file) return false;
    const long offset = command->HoleOffset();
    const long length = command->HoleLength();
    SLaneFile& current = *_laneFile;
    // Anything but the next part of the file is left to this thread, with the writer threads done.
    const std::int64_t size = current.record->size;
    if (current.posted >= size || offset != current.posted || length <= 0 || length > size - current.posted) {
        WaitForAllLaneFiles();
        return false;
    }
    current.posted += length;
    // The start has to be on the lane before the hole, which needs an open file.
    PostFileStart();
    // The file id is read when the work runs, not when it is posted, because LaneBegin sets it on
    // the writer thread.
    auto work = [this, job = _laneFile, offset, length] {
        if (job->failed.load()) return;
        _writer->WriteHole(job->record->file, offset, length);
        _eventProducer->EventStat(0, 0, length);
        job->record->counted += length;
        if (_writer->IsComplete(job->record->file)) LaneFinish(*job, 0);
    };
    if (!_lanes->Post(current.lane, std::move(work))) throw SLanesStopped{};
    return true;
}

void CLinuxFlrTaskCompleteCommand::LaneBegin(SLaneFile& job, const filesys::CDiskWriter::SPlacement& place) {
    SFileRecord& record = *job.record;
    // On this path the id is first set here, on the writer thread; WaitForAllLaneFiles reads it
    // after the posted works are done.
    if (!FileWork(record, EFileStage::Begin, [&] { record.file = _writer->BeginFile(place, record.size); })) {
        LaneFileFailed(job);
        return;
    }
    // No block follows a file of size 0.
    if (job.record->size == 0) LaneFinish(job, 0);
}

void CLinuxFlrTaskCompleteCommand::LaneWrite(SLaneFile& job, const CLinuxFlrChainCommand& command) {
    // Works queued behind a failed one still run, and return here without touching the file.
    if (job.failed.load()) return;
    const auto block = command.Block();
    SFileRecord& record = *job.record;
    if (!FileWork(record, EFileStage::Data,
                  [&] { _writer->WriteBlock(record.file, block->Offset(), block->Data(), block->Size()); })) {
        LaneFileFailed(job);
        return;
    }
    if (!_writer->IsComplete(record.file)) {
        _eventProducer->EventStat(0, 0, block->Size());
        record.counted += block->Size();
        return;
    }
    LaneFinish(job, block->Size());
}

void CLinuxFlrTaskCompleteCommand::LaneFinish(SLaneFile& job, int lastBlockSize) {
    SFileRecord& record = *job.record;
    const auto& meta = record.meta;
    std::string finalPath;
    if (!FileWork(record, EFileStage::Commit, [&] {
            finalPath =
                _writer->CommitFile(record.file, meta ? &meta->FileInfo() : nullptr, meta ? &meta->Acl() : nullptr);
        })) {
        LaneFileFailed(job);
        return;
    }
    _eventProducer->EventStat(0, 1, lastBlockSize);
    FileTookItsName(record.itemPath, record.mappedItem, finalPath, record.path, record.outcome);
    // Stored last: once the other thread sees it, the path is free and the metadata of the folders
    // above may be applied, so the name must be settled and recorded before.
    job.done.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------
// Files the target cannot hold
// ---------------------------------------------------------------------------------

bool CLinuxFlrTaskCompleteCommand::EndsTheFileAlone(const std::exception& failure, EFileStage stage) const {
    // Both features are needed: with one of the two bits the masked value differs from goOn, and
    // the failure ends the connection.
    const long goOn = EExtension::ItemFailure | EExtension::FileFailure;
    if ((_extensionFeatures & goOn) != goOn) return false;
    const auto* system = dynamic_cast<const exc::CSystemExc*>(&failure);
    if (system) {
        // A full, failing or read-only target would hit the next file as well, so at the start or
        // during the data these errors end the connection. Other system errors concern this file
        // alone.
        switch (system->Error()) {
            case ENOSPC:
            case EDQUOT:
            case EIO:
            case EROFS:
                // An attribute over the target's limit also says ENOSPC: that one is the
                // file's own.
                return stage == EFileStage::Commit;
            default: return true;
        }
    }
    // A failure without a system error ends only the file when it is begun or committed; while
    // data is written it ends the connection.
    return stage != EFileStage::Data;
}

// Runs one step of a file's work. False means that the failure has been logged and reported and
// the file discarded, so the caller has only its own state left to put in order.
bool CLinuxFlrTaskCompleteCommand::FileWork(SFileRecord& record, EFileStage stage, const std::function<void()>& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        if (!EndsTheFileAlone(e, stage)) throw;
        FileFailed(record, e.what());
        return false;
    }
}

void CLinuxFlrTaskCompleteCommand::FileFailed(SFileRecord& record, const std::string& reason) {
    logging::cli_log.warn("[LinuxFLR] " + reason + "; the restore goes on without file '" + U8(record.itemPath) + "'");
    if (record.file && _writer->IsOpen(record.file)) {
        try {
            logging::cli_log.info("[LinuxFLR] Removing uncompleted file (File: " + U8(record.path) + ")");
            _writer->DiscardFile(record.file);
        } catch (const std::exception& e) {
            logging::cli_log.warn("[LinuxFLR] Failed to remove uncompleted file (File: " + U8(record.path) +
                                  "): " + e.what());
        }
    }
    {
        // The lock is needed because this can run on a writer thread while the main one asks
        // FailedItem or FailedTarget.
        synch::CMutexLock lock(_renamedMutex);
        if (_failedItems.size() < kFailedItemsKept) _failedItems.insert(record.itemPath);
        _failedTargets.push_back(record.path);
        if (_failedTargets.size() > kFailedTargetsKept) _failedTargets.pop_front();
    }
    // `counted` holds the bytes already sent in EventStat, so the peer learns the file's full size
    // and how much of it is in the totals.
    _eventProducer->EventFileFailed(record.itemPath, record.size, record.counted, reason);
}

void CLinuxFlrTaskCompleteCommand::RestoreFileOrName(const std::shared_ptr<CLinuxFlrChainCommand>& command) {
    CheckTargetPath(command->Path());
    // A restore folder that cannot be had fails every item of the request: it ends it.
    EnsureFirstItemFolderIsExists(RenameMappingApply(command->Path()));
    try {
        CompleteRestoreFile(command);
    } catch (const std::exception& e) {
        // The file has written nothing yet, so the failure is judged as one at its start.
        if (!EndsTheFileAlone(e, EFileStage::Begin)) throw;
        // Failed before it was begun (its place could not be looked at): the file before
        // it goes on alone, and this one's blocks are dropped.
        WaitForAllLaneFiles();
        // An empty path equals no real one, so a file that waits for retried blocks is kept and
        // not taken as superseded.
        SetAsideCurrentFile(std::wstring());
        SFileRecord record;
        record.itemPath = command->Path();
        record.path = RenameMappingApply(command->Path());
        record.size = command->Size();
        FileFailed(record, e.what());
        // Set after the steps above, which deal with the file before it. It holds until the next
        // file begins.
        _dropBlocks = true;
    }
}

void CLinuxFlrTaskCompleteCommand::FileGone(const file_record& record) {
    const file_id file = record->file;
    // Also true when both are 0: the file failed before it got an id and none is current, so the
    // blocks that follow are its own and are dropped.
    if (file == _file) {
        _file = 0;
        _dropBlocks = true;
    }
    // Links can wait only for a file that was entered here, so one that failed at its start has
    // none to report.
    if (file != 0 && _openFiles.erase(file) != 0) {
        for (const auto& link : record->links) {
            const std::string why = "Failed to restore hard link '" + U8(link.path) + "': the file it links to, '" +
                                    U8(record->itemPath) + "', could not be restored";
            logging::cli_log.warn("[LinuxFLR] " + why + "; the restore goes on without it");
            _eventProducer->EventItemFailed(link.itemPath, EItemKind::HardLink, why);
        }
    }
    // The file no longer holds back the metadata of the folders above it.
    ApplyWaitingMetas(false);
}

// `failed` is stored before `done`, so a thread that sees the file done also sees that it failed.
void CLinuxFlrTaskCompleteCommand::LaneFileFailed(SLaneFile& job) {
    job.failed.store(true);
    job.done.store(true, std::memory_order_release);
}

// A plain search through the list, whose length kFailedTargetsKept limits.
bool CLinuxFlrTaskCompleteCommand::FailedTarget(const std::wstring& targetPath) {
    synch::CMutexLock lock(_renamedMutex);
    return std::find(_failedTargets.begin(), _failedTargets.end(), targetPath) != _failedTargets.end();
}

bool CLinuxFlrTaskCompleteCommand::FailedItem(const std::wstring& itemPath) {
    synch::CMutexLock lock(_renamedMutex);
    return _failedItems.count(itemPath) != 0;
}

}  // namespace filerestore::linuxflr
