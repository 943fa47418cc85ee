#pragma once
// Guest side, last thread of a connection and the only one that changes the file
// system: carries out the commands in stream order (settings, folders, folder
// metadata, symbolic links, files and their blocks) and reports progress as Stat
// events. Existing items are overwritten or kept; a kept item's restored copy gets
// the suffix ".RESTORED-<time stamp>", and a folder restored under a new name
// redirects everything restored below it (the rename mapping).
#include <map>
#include <memory>
#include <string>

#include "platform/Synch.h"
#include "synch/SyncSerializedList.h"

namespace filesys {
class host_file_object_t;
}

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrEventProducer;
class CLinuxFlrItemMeta;

class CLinuxFlrTaskCompleteCommand : public synch::IThread {
public:
    // Keep-existing mode and the time stamp "00000000000000" until the first
    // TaskSettings. Starts nothing; the flow receiver runs the thread.
    CLinuxFlrTaskCompleteCommand(std::shared_ptr<synch::CTrigger> trigger,
                                 std::shared_ptr<CLinuxFlrEventProducer> eventProducer,
                                 std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> inputQueue);
    ~CLinuxFlrTaskCompleteCommand() override;

    void Main() override;

    // Activated when an Exit marker is taken: every command before it has been carried out.
    std::shared_ptr<synch::CTrigger> ExitReached() const { return _exitReached; }

    void CompleteTaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteRestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteDataBlock(std::shared_ptr<CLinuxFlrChainCommand> command);
    void CompleteDataBlockRetry(std::shared_ptr<CLinuxFlrChainCommand> command);

    // Creates the missing parent folders of the first item of a restore request.
    void EnsureFirstItemFolderIsExists(const std::wstring& path);
    void RenameMappingAdd(const std::wstring& oldPath, const std::wstring& newPath);
    // The path redirected by the outermost renamed folder that holds it.
    std::wstring RenameMappingApply(const std::wstring& path) const;
    void RenameMappingClear();
    static std::wstring AddTailSlash(const std::wstring& path);
    static std::wstring RemoveTailSlash(const std::wstring& path);

    // Deletes every file of the connection that is not finished; never throws a
    // standard exception.
    void RemoveUncompletedFileSafe();
    // Drops what is waiting in the ordered queue (1 ms per item).
    void FlushInputQueue();

private:
    // A file whose only missing bytes are blocks asked for again.
    struct SAwaitedFile {
        long fileSize = 0;
        long bytesWritten = 0;
        std::shared_ptr<CLinuxFlrItemMeta> fileMeta;
        std::map<long, int> awaitedBlocks;  // offset -> size
    };

    // Remembers the current file when only awaited blocks are missing (and it is not at
    // `nextPath`), then releases it.
    void SetAsideCurrentFile(const std::wstring& nextPath);
    // Finishes and releases a fully written file, applies its metadata and reports it
    // with its last block.
    void FinishFile(std::shared_ptr<filesys::host_file_object_t>& file, const std::wstring& path,
                    std::shared_ptr<CLinuxFlrItemMeta> meta, int lastBlockSize);
    // Picks the first free "<path>.RESTORED-<ts>[-n]/" for a kept folder.
    std::wstring NewFolderName(const std::wstring& path) const;

    std::shared_ptr<synch::CSyncSerializedList<CLinuxFlrChainCommand>> _inputQueue;
    bool _firstItemFolderEnsured = false;
    std::shared_ptr<filesys::host_file_object_t> _file;
    std::wstring _sourcePath;
    std::wstring _targetPath;
    long _fileSize = 0;
    long _bytesWritten = 0;
    std::shared_ptr<CLinuxFlrItemMeta> _fileMeta;
    std::map<long, int> _awaitedBlocks;  // damaged blocks of the current file, offset -> size
    bool _overwriteExistingFiles = false;
    std::wstring _pointTimeStamp;
    std::map<std::wstring, std::wstring> _renameMapping;
    std::map<std::wstring, SAwaitedFile> _awaitedFiles;  // by target path
    std::shared_ptr<CLinuxFlrEventProducer> _eventProducer;
    std::shared_ptr<synch::CTrigger> _exitReached;
};

}  // namespace filerestore::linuxflr
