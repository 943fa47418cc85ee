/*
 * Carries out the received commands on the guest's file system. Task settings fix the overwrite
 * mode and the time stamp for the items after them, so they have to come first. One file at a time
 * is current in _file and takes the ordinary blocks. A damaged block is asked for again and noted
 * as awaited; when the next file starts, a file that lacks nothing but awaited blocks moves to
 * _awaitedFiles, where retries complete it. Folders restored under a new name are kept in
 * _renameMapping, which redirects later item paths. An exception removes the uncompleted files,
 * reports the failure and stops the connection.
 */
#include "linuxflr/LinuxFlrTaskCompleteCommand.h"

#include <exception>
#include <vector>

#include "linuxflr/LinuxFlrChainCommand.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrDataBlock.h"
#include "linuxflr/LinuxFlrEventProducer.h"
#include "linuxflr/LinuxFlrItemMeta.h"
#include "platform/FileObject.h"
#include "platform/FsUtil.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const int kPopTimeoutMs = 618;
const int kDrainTimeoutMs = 1;
const int kStopDelayMs = 500;
// Retries of one block: a damaged arrival of the retry with this try number fails.
const int kMaxTryNumber = 4;

std::string U8(const std::wstring& text) { return util::str_w2utf8(text); }

// Item paths come from the peer. They must be absolute and must not climb out of a
// folder through "..", and a NUL would cut them short in the system calls.
void CheckTargetPath(const std::wstring& path) {
    // The path is tested component by component, and a component must equal ".." to be refused:
    // "/a/../b" fails at its third component, while "/a/..b" passes. The leading slash makes the
    // first component empty, which is harmless to the test.
    bool safe = !path.empty() && path[0] == L'/' && path.find(L'\0') == std::wstring::npos;
    for (std::size_t start = 0; safe && start < path.size();) {
        std::size_t end = path.find(L'/', start);
        if (end == std::wstring::npos) end = path.size();
        if (path.compare(start, end - start, L"..") == 0) safe = false;
        start = end + 1;
    }
    if (!safe) throw exc::CRuntimeExc("Failed to restore item: Unsafe target path '" + U8(path) + "'");
}

// The time stamp becomes part of a name; a '/' or a NUL in it would change the folder.
std::wstring NameSafeTimeStamp(std::wstring timeStamp) {
    for (auto& c : timeStamp)
        if (c == L'/' || c == L'\0') c = L'_';
    return timeStamp;
}

std::shared_ptr<CLinuxFlrDataBlock> BlockOf(const CLinuxFlrChainCommand& command) {
    auto block = command.Block();
    if (!block) throw exc::CRuntimeExc("Failed to restore data block: Command carries no block");
    return block;
}

std::shared_ptr<CLinuxFlrItemMeta> MetaOf(const CLinuxFlrChainCommand& command) {
    auto meta = command.Meta();
    if (!meta) throw exc::CRuntimeExc("Failed to restore item metadata: Command carries no metadata");
    return meta;
}

}  // namespace

// Until task settings arrive, items restored under a new name carry this stamp of fourteen zeros.
CLinuxFlrTaskCompleteCommand::CLinuxFlrTaskCompleteCommand(
    std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> inputQueue)
    : synch::IThread(std::move(trigger)),
      _inputQueue(std::move(inputQueue)),
      _pointTimeStamp(L"00000000000000"),
      _eventProducer(std::move(eventProducer)),
      _exitReached(synch::CTrigger::Create()) {}

CLinuxFlrTaskCompleteCommand::~CLinuxFlrTaskCompleteCommand() = default;

void CLinuxFlrTaskCompleteCommand::Main() {
    try {
        logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskCompleteCommand} was started");
        for (;;) {
            if (Terminated()) {
                FlushInputQueue();
                logging::cli_log.info("[LinuxFLR] Thread {CLinuxFlrTaskCompleteCommand} was terminated");
                return;
            }
            std::shared_ptr<CLinuxFlrChainCommand> command;
            // A pop that times out or yields no command goes back to the trigger test, so an idle
            // thread still notices a stop.
            if (!_inputQueue->Pop(command, kPopTimeoutMs) || !command) continue;
            switch (command->Command()) {
                case ECommand::TaskSettings: CompleteTaskSettings(command); break;
                case ECommand::RestoreFolder: CompleteRestoreFolder(command); break;
                case ECommand::RestoreFolderAcl: CompleteRestoreFolderAcl(command); break;
                case ECommand::RestoreSymlink: CompleteRestoreSymlink(command); break;
                case ECommand::RestoreFile: CompleteRestoreFile(command); break;
                case ECommand::DataBlock: CompleteDataBlock(command); break;
                case ECommand::DataBlockRetry: CompleteDataBlockRetry(command); break;
                // ReceiveExit waits on this trigger before it syncs. Commands are handled one
                // after another on this thread, so those popped before the marker have been
                // carried out by now.
                case ECommand::Exit: _exitReached->Activate(); break;
                default: break;
            }
        }
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // Files are removed before the failure is reported, and the trigger comes after a wait of
        // at most 500 ms for delivery: activating it earlier could stop the connection before the
        // failure text has left.
        RemoveUncompletedFileSafe();
        _eventProducer->EventFailureSafe("(Guest) " + what);
        _eventProducer->WaitDelivered(kStopDelayMs);
        Terminator()->Activate();
        FlushInputQueue();
        logging::cli_log.err("Abnormal thread {CLinuxFlrTaskCompleteCommand} termination: " + what);
    }
}

void CLinuxFlrTaskCompleteCommand::FlushInputQueue() {
    std::shared_ptr<CLinuxFlrChainCommand> command;
    while (_inputQueue->Pop(command, kDrainTimeoutMs) && command) command.reset();
}

// ---------------------------------------------------------------------------------
// Settings and paths
// ---------------------------------------------------------------------------------

void CLinuxFlrTaskCompleteCommand::CompleteTaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command) {
    // Settings that repeat the current stamp keep the rename mappings, so further items of the
    // same restore point still land in the folders already renamed for it.
    const std::wstring received = command->PointTimeStamp();
    const std::wstring timeStamp = NameSafeTimeStamp(received);
    // New folder names belong to the restore point that made them.
    if (timeStamp != _pointTimeStamp && !_renameMapping.empty()) RenameMappingClear();
    // The next item may lie under another root, so its parent folders are looked at afresh.
    _firstItemFolderEnsured = false;
    _overwriteExistingFiles = command->TaskOverwriteExistingFiles();
    _pointTimeStamp = timeStamp;
    logging::cli_log.info("[LinuxFLR] Task settings received (overwrite existing files: " +
                          util::str_from_bool(_overwriteExistingFiles) + ", point time stamp: " + U8(received) + ")");
}

// Adds a slash unless one is there, so applying it twice changes nothing. An empty path becomes
// "/".
std::wstring CLinuxFlrTaskCompleteCommand::AddTailSlash(const std::wstring& path) {
    if (!path.empty() && path.back() == L'/') return path;
    return path + L"/";
}

// Strips one slash at most; a lone "/" becomes an empty string.
std::wstring CLinuxFlrTaskCompleteCommand::RemoveTailSlash(const std::wstring& path) {
    if (!path.empty() && path.back() == L'/') return path.substr(0, path.size() - 1);
    return path;
}

// Both sides are stored with a closing slash, so that a key matches whole folder names: "/a/" is a
// prefix of "/a/f" but not of "/ab". Adding the same old path again replaces its new name.
void CLinuxFlrTaskCompleteCommand::RenameMappingAdd(const std::wstring& oldPath, const std::wstring& newPath) {
    const std::wstring key = AddTailSlash(oldPath);
    const std::wstring value = AddTailSlash(newPath);
    logging::cli_log.info("[LinuxFLR] Local path mapping has been added for renamed directory '" + U8(key) +
                          "' --> '" + U8(value) + "'");
    _renameMapping[key] = value;
}

std::wstring CLinuxFlrTaskCompleteCommand::RenameMappingApply(const std::wstring& path) const {
    // With the slash added, the renamed folder itself matches too: "/a" becomes "/a/", which under
    // "/a/" -> "/b/" gives "/b". The first matching entry decides, and its result is not mapped a
    // second time.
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

void CLinuxFlrTaskCompleteCommand::EnsureFirstItemFolderIsExists(const std::wstring& path) {
    // Does its work once after each receipt of task settings, for the first item;
    // CompleteTaskSettings clears the flag. Later items rely on their folders having been restored
    // before them.
    if (_firstItemFolderEnsured) return;
    std::vector<std::wstring> missing;  // innermost first
    std::wstring current = path;
    for (;;) {
        std::wstring parent, name;
        util::fs_split_path(current, parent, name);
        // The climb ends at the first parent that exists, or at the top, where splitting yields no
        // further parent.
        if (parent.empty() || parent == current || util::fs_is_exists(parent)) break;
        missing.push_back(parent);
        current = parent;
    }
    // Walked backwards so that outer folders come first. For "/r/x/y/f" with "/r" present, the
    // list holds "/r/x/y" and "/r/x"; "/r/x" is made first, then "/r/x/y". The item "f" itself is
    // left to the caller.
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        logging::cli_log.info("[LinuxFLR] Creating directory '" + U8(*it) + "'");
        util::fs_make_parent_directory(AddTailSlash(*it));
    }
    _firstItemFolderEnsured = true;
}

// ---------------------------------------------------------------------------------
// Folders and symbolic links
// ---------------------------------------------------------------------------------

std::wstring CLinuxFlrTaskCompleteCommand::NewFolderName(const std::wstring& path) const {
    // Tries names until one is free: for "/a" and stamp T these are "/a.RESTORED-T/",
    // "/a.RESTORED-T-1/", "/a.RESTORED-T-2/" and so on. An existing folder is thus not reused,
    // unlike the renamed copies of files and links, which replace one of the same name.
    const std::wstring base = RemoveTailSlash(path) + L".RESTORED-" + _pointTimeStamp;
    for (int n = 0;; ++n) {
        std::wstring candidate = base;
        if (n > 0) candidate += L"-" + util::wstr_from_int32(n);
        candidate += L"/";
        if (!util::fs_is_exists(candidate)) return candidate;
    }
}

// In overwrite mode an existing folder stays and the restored items are merged into it. In
// keep-existing mode whatever holds the name stays untouched and the folder is made under a new
// one. A failed removal in overwrite mode falls back to the second way instead of failing the
// restore.
void CLinuxFlrTaskCompleteCommand::CompleteRestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    std::wstring path = RenameMappingApply(command->Path());
    EnsureFirstItemFolderIsExists(path);

    bool keepExisting = !_overwriteExistingFiles;
    // Only a real folder is merged into; a link to one or a file in its place is cleared.
    if (!keepExisting && util::fs_is_exists(path) && !util::fs_is_directory(path)) {
        try {
            util::fs_remove_item(path);
        } catch (const std::exception&) {
            logging::cli_log.warn("[LinuxFLR] Failed to prepare restoration for folder '" + U8(path) +
                                  "' in overwrite mode, switching to keep existing mode");
            keepExisting = true;
        }
    }
    if (keepExisting && util::fs_is_exists(path)) {
        const std::wstring candidate = NewFolderName(path);
        // Recorded before `path` changes, since the key must be the old name. From here on the
        // folder's contents and its metadata follow to the new name through RenameMappingApply.
        RenameMappingAdd(path, candidate);
        path = candidate;
    }

    logging::cli_log.info("[LinuxFLR] Restoring folder " + U8(path));
    // When merging, the folder is already there and is just counted.
    if (!util::fs_is_exists(path)) util::fs_make_directory(AddTailSlash(path));
    _eventProducer->EventStat(1, 0, 0);
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    // The same mapping as for the folder, so the metadata reaches the renamed folder and not the
    // existing one that was kept. The folder was counted by CompleteRestoreFolder, so no
    // statistics are sent here.
    const std::wstring path = RenameMappingApply(command->Path());
    logging::cli_log.info("[LinuxFLR] Restoring folder acl '" + U8(path) + "'");
    MetaOf(*command)->Apply(U8(path));
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    std::wstring path = RenameMappingApply(command->Path());
    const std::wstring target = command->LinkTo();
    // A NUL would cut the target short in the system call and the link would point elsewhere.
    if (target.find(L'\0') != std::wstring::npos)
        throw exc::CRuntimeExc("Failed to restore symlink '" + U8(path) + "': Link target holds a NUL character");
    EnsureFirstItemFolderIsExists(path);

    bool keepExisting = !_overwriteExistingFiles;
    if (!keepExisting) {
        try {
            if (util::fs_is_exists(path)) util::fs_remove_item(path);
        } catch (const std::exception&) {
            logging::cli_log.warn("[LinuxFLR] Failed to prepare restoration for symlink '" + U8(path) +
                                  "' in overwrite mode, switching to keep existing mode");
            keepExisting = true;
        }
    }
    if (keepExisting && util::fs_is_exists(path)) {
        // The new name takes no number, so a link left there by an earlier run with the same stamp
        // is replaced. A link has nothing below it, hence no rename mapping.
        path = path + L".RESTORED-" + _pointTimeStamp;
        if (util::fs_is_exists(path)) util::fs_remove_item(path);
    }

    logging::cli_log.info("[LinuxFLR] Restoring symlink '" + U8(path) + "' (target path: '" + U8(target) + "')");
    util::fs_create_symlink(U8(path), U8(target));
    _eventProducer->EventStat(0, 1, 0);
}

// ---------------------------------------------------------------------------------
// Files and data blocks
// ---------------------------------------------------------------------------------

void CLinuxFlrTaskCompleteCommand::SetAsideCurrentFile(const std::wstring& nextPath) {
    if (!_file) return;
    // A file is worth remembering if written and awaited bytes add up to its size: with 300 bytes
    // in all, 200 written and one block of 100 awaited, 200 + 100 = 300 and the retry can complete
    // it. If the next file has the same path, the old one has just been replaced and is not
    // remembered.
    long awaited = 0;
    for (const auto& [offset, size] : _awaitedBlocks) awaited += size;
    if (!_awaitedBlocks.empty() && _bytesWritten + awaited == _fileSize && _targetPath != nextPath) {
        SAwaitedFile& entry = _awaitedFiles[_targetPath];
        entry.fileSize = _fileSize;
        entry.bytesWritten = _bytesWritten;
        entry.fileMeta = _fileMeta;
        entry.awaitedBlocks = std::move(_awaitedBlocks);
    }
    // Needed after the move as well, since a moved-from map has no specified contents; leftovers
    // would be taken for blocks of the next file.
    _awaitedBlocks.clear();
    _file.reset();
}

void CLinuxFlrTaskCompleteCommand::FinishFile(std::shared_ptr<filesys::host_file_object_t>& file,
                                              const std::wstring& path, std::shared_ptr<CLinuxFlrItemMeta> meta,
                                              int lastBlockSize) {
    // `file` is a reference, so the caller's pointer, _file for the current file, becomes empty
    // here and the failure cleanup no longer removes the finished file. `meta` is a copy because
    // the erase below may destroy the entry it came from. Metadata is applied after the last write
    // and the close, as writing would change the modification time again.
    file->Finish();
    file->Close();
    file.reset();
    _awaitedFiles.erase(path);
    if (meta) meta->Apply(U8(path));
    // File and last block are reported in one event, so callers send no separate one for that
    // block.
    _eventProducer->EventStat(0, 1, lastBlockSize);
}

void CLinuxFlrTaskCompleteCommand::CompleteRestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command) {
    CheckTargetPath(command->Path());
    std::wstring path = RenameMappingApply(command->Path());
    // The path as received, before any renaming. A retry request carries it beside the local
    // target path.
    const std::wstring sourcePath = command->Path();
    EnsureFirstItemFolderIsExists(path);

    bool keepExisting = !_overwriteExistingFiles;
    if (!keepExisting) {
        try {
            if (util::fs_is_exists(path)) util::fs_file_delete(path);
        } catch (const std::exception&) {
            logging::cli_log.warn("[LinuxFLR] Failed to prepare restoration for file '" + U8(path) +
                                  "' in overwrite mode, switching to keep existing mode");
            keepExisting = true;
        }
    }
    if (keepExisting && util::fs_is_exists(path)) {
        path = RemoveTailSlash(path) + L".RESTORED-" + _pointTimeStamp;
        if (util::fs_is_exists(path)) util::fs_file_delete(path);
    }

    logging::cli_log.info("[LinuxFLR] Restoring file '" + U8(path) + "' (size: " +
                          util::str_from_int64(command->Size()) + " bytes)");
    // Opened before the state below changes: if this throws, _file and _targetPath still describe
    // the previous file, and the cleanup in Main can remove it if it is uncompleted.
    auto posixFile = posix::posix_file_t::OpenOrCreate4Write(path, false, 0);
    auto file = std::make_shared<filesys::host_file_object_t>(path, posixFile, true);
    SetAsideCurrentFile(path);
    _awaitedFiles.erase(path);  // whatever was remembered there has just been replaced
    _file = std::move(file);
    _sourcePath = sourcePath;
    _targetPath = path;
    _fileSize = command->Size();
    _bytesWritten = 0;
    _fileMeta = command->Meta();

    // Completion is otherwise tested when a block is written, so an empty file has to be finished
    // here. Its file system is noted before Close, while the descriptor is still valid.
    if (_fileSize == 0) {
        // No block follows; note the file system so that the final sync covers the file.
        util::fs_note_written(posixFile->Fd());
        _file->Close();
        _file.reset();
        if (_fileMeta) _fileMeta->Apply(U8(_targetPath));
        _eventProducer->EventStat(0, 1, 0);
    }
}

// An ordinary block belongs to the current file. Take 250 bytes in blocks of 100, 100 and 50 with
// the second one damaged: _bytesWritten ends at 150 with 100 awaited, and the retry brings it to
// 250 and finishes the file.
void CLinuxFlrTaskCompleteCommand::CompleteDataBlock(std::shared_ptr<CLinuxFlrChainCommand> command) {
    auto block = BlockOf(*command);
    if (block->NeedToRetry()) {
        _eventProducer->EventBlockRetry(_sourcePath, _targetPath, static_cast<unsigned long>(block->Offset()),
                                        block->Size(), command->TryNumber() + 1);
        // Remembered by offset and size, so that the retry can be matched and counted once.
        if (_file) _awaitedBlocks[block->Offset()] = block->Size();
        return;
    }
    if (!_file) {
        logging::cli_log.err("Failed to write data block into a file: File has not been opened");
        return;
    }
    _file->WriteAt(static_cast<unsigned long>(block->Offset()), block->Data(), block->Size());
    _bytesWritten += block->Size();
    // Blocks are counted by size and not by position, so the file is complete whichever block
    // comes last.
    if (_bytesWritten != _fileSize) {
        _eventProducer->EventStat(0, 0, block->Size());
        return;
    }
    FinishFile(_file, _targetPath, _fileMeta, block->Size());
}

void CLinuxFlrTaskCompleteCommand::CompleteDataBlockRetry(std::shared_ptr<CLinuxFlrChainCommand> command) {
    auto block = BlockOf(*command);
    // Not mapped again: this is the local path that EventBlockRetry sent out, with any new name
    // already in it.
    const std::wstring targetPath = command->TargetPath();
    CheckTargetPath(targetPath);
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
    const auto offset = static_cast<unsigned long>(block->Offset());

    // The file being written: its own file object takes the block.
    if (_file && targetPath == _targetPath) {
        _file->WriteAt(offset, block->Data(), block->Size());
        auto awaited = _awaitedBlocks.find(block->Offset());
        // A retry that is not awaited, such as a second copy of the same block, has its bytes
        // written again but is not counted; otherwise _bytesWritten could reach the file size
        // while another block is still lacking.
        if (awaited == _awaitedBlocks.end() || awaited->second != block->Size()) return;
        _awaitedBlocks.erase(awaited);
        _bytesWritten += block->Size();
        if (_bytesWritten != _fileSize) {
            _eventProducer->EventStat(0, 0, block->Size());
            return;
        }
        FinishFile(_file, _targetPath, _fileMeta, block->Size());
        return;
    }

    // The file is no longer the current one, so it is opened again by its path for this one block.
    auto file = std::make_shared<filesys::host_file_object_t>(targetPath, false, false, true);
    file->WriteAt(offset, block->Data(), block->Size());
    auto remembered = _awaitedFiles.find(targetPath);
    // With no entry for the file there is nothing to complete: the block is written and no
    // statistics are sent.
    if (remembered == _awaitedFiles.end()) return;
    SAwaitedFile& entry = remembered->second;
    auto awaited = entry.awaitedBlocks.find(block->Offset());
    if (awaited == entry.awaitedBlocks.end() || awaited->second != block->Size()) return;
    entry.awaitedBlocks.erase(awaited);
    entry.bytesWritten += block->Size();
    // The same count as for the current file, kept in the entry. The last awaited block finishes
    // the file, and FinishFile then erases the entry, so `entry` must not be used after that call.
    if (entry.bytesWritten != entry.fileSize) {
        _eventProducer->EventStat(0, 0, block->Size());
        return;
    }
    FinishFile(file, targetPath, entry.fileMeta, block->Size());
}

void CLinuxFlrTaskCompleteCommand::RemoveUncompletedFileSafe() {
    // Errors are caught for each file, so that one that cannot be removed does not keep the others
    // from being tried, nor the failure from being reported.
    auto remove = [](const std::wstring& path) {
        try {
            logging::cli_log.info("[LinuxFLR] Removing uncompleted file (File: " + U8(path) + ")");
            util::fs_file_delete(path);
        } catch (const std::exception& e) {
            logging::cli_log.warn("[LinuxFLR] Failed to remove uncompleted file (File: " + U8(path) + "): " + e.what());
        }
    };
    // A set _file means an unfinished file, since finishing resets it. Remembered files still lack
    // blocks, so they go as well.
    if (_file) remove(_targetPath);
    for (const auto& [path, entry] : _awaitedFiles) {
        if (!(_file && path == _targetPath)) remove(path);
    }
    _awaitedFiles.clear();
}

}  // namespace filerestore::linuxflr
