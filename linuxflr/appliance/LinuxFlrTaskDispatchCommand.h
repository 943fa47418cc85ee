#pragma once
// First thread of the sending pipeline: numbers every command it forwards, maps item
// paths to the target, cuts files into data blocks and serves the guest's retry
// requests before new commands. Its numbering fixes the order of the whole stream.
#include <array>
#include <deque>
#include <memory>
#include <set>
#include <string>

#include "linuxflr/appliance/LinuxFlrProbeWindow.h"
#include "platform/Synch.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace filesys {
class host_file_object_t;
struct file_stamp_t;
}

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrContext;

class CLinuxFlrTaskDispatchCommand : public synch::IThread {
public:
    using queue_t = synch::CSyncLimitedList<CLinuxFlrChainCommand>;
    using ordered_queue_t = synch::CSyncSerializedList<CLinuxFlrChainCommand>;
    // Blocks below this size are processed here when nothing is in flight.
    static constexpr int kSmallBlockBytes = 64 * 1024;

    // Starts nothing; the flow sender starts the thread.
    CLinuxFlrTaskDispatchCommand(std::shared_ptr<synch::CTrigger> trigger, std::shared_ptr<CLinuxFlrContext> context,
                                 std::shared_ptr<queue_t> inputQueue, std::shared_ptr<queue_t> outputQueue);
    ~CLinuxFlrTaskDispatchCommand() override;

    // The block processing tasks' output. When set, a small command (no data, a block
    // under kSmallBlockBytes, or any block when neither `compress` nor `checkSum` is
    // on) goes straight into it, processed here, whenever every
    // command numbered before it has been released there already: the stream order
    // stays the numbering order, and nothing waits in the ordered queue for it. Call
    // before the thread runs.
    void SetDirectOutput(std::shared_ptr<ordered_queue_t> orderedQueue, bool compress, bool checkSum);

    void Main() override;
    // Drops whatever arrives in the input queue within 1 ms of the previous item.
    void FlushInputQueue();

    // Handlers of one input command each; every forwarded command takes the next id.
    void TaskSettings(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreFolder(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreFolderAcl(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreSymlink(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Forwards the file command, then its blocks of at most 1 MiB with consecutive ids.
    // A file that changed while it was read is withdrawn and sent once more when the
    // extension allows it (abandon); if it changes again, or it cannot be withdrawn, it
    // is abandoned with "changed while it was read" (keep-going) or the task fails.
    // With `digests` (block-delta, the guest's digests of its copy of the file) the file
    // goes in whole aligned blocks without holes, each compared with the guest's digest
    // of the same block before it is sent; a file sent again goes without them.
    void RestoreFile(std::shared_ptr<CLinuxFlrChainCommand> command,
                     std::shared_ptr<CLinuxFlrGuestDigests> digests = nullptr);
    // Serves at most one retry request; true when a retried block was forwarded, or its
    // file abandoned because it changed since it was sent (checked after the read).
    // Only regular files whose canonical path lies inside a source root registered with
    // the context are read: a request for any other path, or a block size outside
    // 0..1 MiB, fails the task.
    bool RetryBlock();
    // Protocol extension: the choice of features goes out unchanged; a hard link has its
    // path and its first path mapped, a link with metadata its path.
    void ExtensionSelect(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreHardLink(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreSymlinkMeta(std::shared_ptr<CLinuxFlrChainCommand> command);
    void RestoreSpecial(std::shared_ptr<CLinuxFlrChainCommand> command);

    // Update: item commands wait here in their order while only the probes of their
    // files go ahead; a file is sent, or counted up to date, once its answer has come.
    static constexpr std::size_t kMaxAhead = 8192;

private:
    // One input command to its handler.
    void Dispatch(std::shared_ptr<CLinuxFlrChainCommand> command);
    // Update: one step of the queue of commands ahead: probes for what waits there (as
    // the probe window allows), then the front command when it may go, else more input
    // when there is room, else a short wait for the front file's answer.
    void StepAhead();
    // Sends the probes of the queued files not probed yet, in order, while the window
    // has room; never past a TaskSettings, which starts another request.
    void SendProbes();
    // Sends the probe of the file command `ahead` holds; false when the window is full.
    struct SAhead {
        std::shared_ptr<CLinuxFlrChainCommand> command;
        bool probed = false;
        unsigned long probe = 0;
    };
    bool Probe(SAhead& ahead);
    // --checksum: the MD5 of the whole source file of `size` bytes; false when it cannot
    // be read as that (or the dispatch stops meanwhile).
    bool WholeFileDigest(const std::wstring& sourcePath, long size, std::array<unsigned char, 16>& digest);
    // The file at the front has its answer: sent, or counted up to date.
    void FileAnswered(std::shared_ptr<CLinuxFlrChainCommand> command, const CLinuxFlrProbeWindow::SAnswer& answer);
    // A file the guest has already: off the totals, onto the up-to-date counters.
    void FileUpToDate(const CLinuxFlrChainCommand& command);

    // How one sending of a file ended.
    struct SFileSend {
        // Stale: found changed since the walk before anything of it went out.
        enum EOutcome { Sent, Stopped, LeftOut, Changed, Stale } outcome = Stopped;
        std::wstring targetPath;  // once its command went out
        long forwarded = 0;       // bytes of its blocks that went out
    };
    // One sending of a file: its command, blocks and holes; the piece that completes the
    // file only once the file is found unchanged since it was opened (size, modification
    // and change times) and of the size announced, else Changed with that piece held back. With keep-going the
    // file is opened before its command goes out, so that a file that vanished or cannot
    // be opened is left out, and one that fails while it is read is abandoned on the
    // guest (AbandonFile) when the extension allows it; a read that fails on a file that
    // changed meanwhile (one that shrank ends early) is a change, Changed.
    SFileSend SendFile(const std::shared_ptr<CLinuxFlrChainCommand>& command,
                       const std::shared_ptr<CLinuxFlrGuestDigests>& digests);
    // True when the open file's size, modification or change time moved since it was
    // opened, or its size is not `size`.
    static bool ChangedSinceOpen(const filesys::host_file_object_t& file, unsigned long size);
    // True when the open file's size is not the announced one or its modification time
    // is not the one in the command's metadata, which the walk read.
    static bool ChangedSinceWalk(const filesys::host_file_object_t& file, const CLinuxFlrChainCommand& command);
    // A file command that has not gone out, for a file found changed since the walk:
    // replaced by one with the file's size and metadata as they are now; empty, once the
    // file is listed and taken off the totals, when it cannot be read any more.
    std::shared_ptr<CLinuxFlrChainCommand> ReplacedUnsent(const std::shared_ptr<CLinuxFlrChainCommand>& command);
    // A file whose command went out, withdrawn quietly to be sent again: the guest drops
    // what it has of it.
    void Withdraw(const std::wstring& sourcePath, const SFileSend& sent, long announced, const std::string& reason);
    // A new file command for `sourcePath` with its size and metadata as they are now,
    // counted in the totals; its caller counted it as pushed beforehand. With keep-going
    // empty, once the file is listed and that count settled, when it cannot be read now.
    std::shared_ptr<CLinuxFlrChainCommand> ReannouncedFile(const std::wstring& sourcePath);
    // Names a source file as abandoned, with its reason; counts nothing.
    void ListAbandoned(const std::wstring& sourcePath, const std::string& reason);
    // A command of the worker that is not sent: listed as abandoned, counted off the
    // totals (`bytes` with one file) and settled as written.
    void AbandonUnsent(const std::wstring& sourcePath, long bytes, const std::string& reason);
    // A file whose command went out, `bytesSent` of it in blocks: the guest removes what
    // it has of it.
    void AbandonSent(const std::wstring& sourcePath, const std::wstring& targetPath, long bytesLeft, long bytesSent,
                     const std::string& reason);
    // One piece of a file read at `offset`: with the holes feature a hole of the source
    // (skipped, a DataHole command) or a block of at most 1 MiB of the data before the
    // next hole (`dataLeft` tracks those bytes; without the feature: the rest of the file).
    struct SPiece {
        std::shared_ptr<CLinuxFlrChainCommand> command;
        bool hole = false;
        unsigned long offset = 0;
        unsigned long length = 0;
    };
    SPiece ReadPiece(filesys::host_file_object_t& file, unsigned long offset, unsigned long size,
                     unsigned long& dataLeft, bool holes);
    // Block-delta: the block of `piece` is compared with the guest's digest of the same
    // block when that digest covers exactly its bytes.
    static void Refer(SPiece& piece, const std::shared_ptr<CLinuxFlrGuestDigests>& digests);
    // Counts the piece as forwarded (a block also in the retry window, with the file's
    // stamp at its opening) and forwards it.
    bool ForwardPiece(const std::wstring& sourcePath, const SPiece& piece, const filesys::file_stamp_t& stamp);
    // A block asked for again was read from a file that is no longer what it was when it
    // was sent (size, modification or change time): the file is abandoned on the guest
    // with "changed while it was read" (keep-going and the abandon feature), else the
    // task fails. `size` is what was sent of it: all of it.
    void RetryOfChangedFile(const std::wstring& sourcePath, unsigned long size);
    // Keep-going: the file opened before its command goes out; empty, once the file is
    // listed and taken off the totals, when it cannot be opened.
    std::unique_ptr<filesys::host_file_object_t> OpenBeforeSending(
        const std::shared_ptr<CLinuxFlrChainCommand>& command);
    // Sets the id, advances the counter and pushes; false once the stop trigger ended the wait.
    bool Forward(const std::shared_ptr<CLinuxFlrChainCommand>& command);
    // Maps the item path to the target and forwards.
    bool ForwardMapped(const std::shared_ptr<CLinuxFlrChainCommand>& command);

    std::shared_ptr<CLinuxFlrContext> _context;
    std::shared_ptr<queue_t> _inputQueue;
    std::shared_ptr<queue_t> _outputQueue;
    std::shared_ptr<ordered_queue_t> _directQueue;
    bool _compress = false;
    bool _checkSum = false;
    unsigned long _nextId = 0;
    // Source paths of the current request's abandoned files, so that their further hard
    // links are abandoned too; as many as failures.
    std::set<std::wstring> _abandonedPaths;
    std::deque<SAhead> _ahead;
    std::size_t _probeCursor = 0;  // commands of _ahead looked at for probes
};

}  // namespace filerestore::linuxflr
