#pragma once
// Shared state of one appliance-side restore operation: path mapping, the typed stream,
// the options, the progress statistics with the last failure text, the retry window (the
// blocks the guest may ask for again and its waiting requests) and the source roots of
// the requests, which bound what a retry may read. Every counter saturates at the ends
// of its range instead of overflowing.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorkerSettings.h"
#include "linuxflr/appliance/LinuxFlrStreamGate.h"
#include "platform/BinaryStream.h"
#include "platform/Mutex.h"
#include "platform/Synch.h"
#include "platform/ThreadAnnotations.h"
#include "linuxflr/appliance/LinuxFlrProbeWindow.h"
#include "linuxflr/appliance/LinuxFlrRetryWindow.h"

namespace filerestore::linuxflr {

class CLinuxFlrDataBlockDescriptor;
class CLinuxFlrExtensionState;
struct SLinuxFlrRestoreOptions;
class CLinuxFlrWorkerPathMapping;
class CLinuxFlrWorkerState;

// How an appliance thread that failed ends (CLinuxFlrContext::ThreadFailed).
struct SApplianceThreadFailure {
    const char* thread = "";  // its class name, for the log line
    std::string what;          // the exception's text
    bool stopping = false;     // its trigger was active already
    // Activated after the failure is recorded, when set: the pipeline's trigger.
    synch::CTrigger* stop = nullptr;
    // Runs after that, before the log line: a pipeline thread drops its input there, the
    // event monitor says it has stopped reading.
    std::function<void()> afterStop;
    // The peer broke the protocol: logged as an error even when it was not the first.
    bool refusal = false;
};

class CLinuxFlrContext {
public:
    // Throws exc::CRuntimeExc "Incorrect parameter <pathMapping: {null}>" for an empty
    // mapping. The byte stream is not owned: it must stay valid until DisconnectStream
    // has returned true (or the context is gone).
    static std::shared_ptr<CLinuxFlrContext> Create(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping,
                                                    io::binary_stream_tt& stream, bool compress, bool checkSum);
    CLinuxFlrContext(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping, io::binary_stream_tt& stream,
                     bool compress, bool checkSum);
    CLinuxFlrContext(const CLinuxFlrContext&) = delete;
    CLinuxFlrContext& operator=(const CLinuxFlrContext&) = delete;

    std::shared_ptr<CLinuxFlrWorkerPathMapping> PathMapping() const { return _pathMapping; }
    // One reader (event monitor) and one writer at a time; no lock is added here. It
    // reaches the host's stream through a gate (its RawStream()).
    CLinuxFlrStream& Stream() { return _stream; }
    // Cuts the operation off the host's stream for good (CLinuxFlrStreamGate::Disconnect):
    // true when no call is left in it, so that the host may release it.
    bool DisconnectStream(int graceMs) { return _gate.Disconnect(graceMs); }
    bool OptionCompress() const { return _optionCompress; }
    bool OptionCheckSum() const { return _optionCheckSum; }

    // Counter updates, each under the context's lock; always directories, files, bytes.
    void StatIncrementTotal(long directories, long files, long bytes);
    void StatIncrementTransmitted(long directories, long files, long bytes);
    // Also records `itemName` as the item most recently written to the stream.
    void StatIncrementTransmitted(long directories, long files, long bytes, const std::wstring& itemName);
    void StatIncrementRestored(long directories, long files, long bytes);
    // What the guest reports: refused, changing nothing, when a count is negative or
    // would take a restored counter past its bound, the larger of what the requests
    // announced and what the dispatch task has forwarded so far (a tree may grow after
    // its scan); else applied. Empty when applied, else the reason, e.g. "Guest reported
    // more restored bytes than announced (5000 of 4096)".
    std::string StatReportRestored(long directories, long files, long bytes);
    // The dispatch task forwarded folder and file (or link) commands; counted before
    // they can reach the stream.
    void StatIncrementForwarded(long directories, long files);
    // Folders, files and links the guest may know of so far: for each kind the larger of
    // what the requests announced and what the dispatch task has forwarded.
    long ItemsKnownToGuest() const;
    // The dispatch task forwarded a data block of `sourcePath`: a first send counts its
    // bytes as forwarded, and either kind may be asked for again (retry window).
    // `stamp`: the file as the send of it found it at its opening (CLinuxFlrRetryWindow::Sent).
    enum class EBlockSend { First, Retry };
    void BlockForwarded(const std::wstring& sourcePath, unsigned long offset, int size, EBlockSend send,
                        const filesys::file_stamp_t* stamp = nullptr);
    // The dispatch task forwarded a hole of `length` bytes: counted as forwarded, never
    // asked for again.
    void HoleForwarded(unsigned long length);
    // Update: `files` items found already on the target as the source has them, `bytes`
    // of them file data; off the totals and onto the up-to-date counters.
    void StatUpToDate(long files, long bytes);
    // Block-delta: bytes of a file the guest keeps from its prepared copy (DataSame),
    // restored but not sent.
    void StatIncrementMatched(long bytes);
    // Bytes of a data block sent again at the guest's request.
    void StatIncrementRetried(long bytes);
    // A file abandoned on the guest after `bytesSent` of its bytes went out in blocks,
    // which the guest counts as restored as it writes them, all but those it asked for
    // again and did not get. Once it says that its copy is gone (FileWithdrawConfirmed,
    // on ItemAbandoned), those bytes leave the totals and what it counted of them the
    // restored count: the snapshot counts only what is on the target. Requests for the
    // withdrawn copy are not served (CLinuxFlrRetryWindow::Withdrawn).
    void FileWithdrawn(const std::wstring& sourcePath, const std::wstring& targetPath, long bytesSent);
    void FileWithdrawConfirmed(const std::wstring& targetPath);
    // A file of `size` bytes that the guest could not restore after it had counted
    // `counted` of its bytes as restored: it leaves the totals (one file and its size)
    // and those bytes the restored count.
    void FileFailedOnGuest(long size, long counted);
    // Replaces the last failure text with the UTF-8 `message`. The first text is kept
    // apart as well, since the ones after it are mostly its consequences (threads that
    // stopped because of it); returns true when `message` is that first one.
    bool StatException(const std::string& message);
    // True once any failure has been reported.
    bool HasFailed() const;
    // The end of an appliance thread that failed: records "(Appliance) " and the text
    // (StatException), activates `stop`, runs `afterStop` and logs "Abnormal thread
    // {<thread>} termination: <text>", as an error for a root cause (the operation's
    // first failure, while the thread was not stopping and the stream not broken off)
    // or a refusal, else as a detail: a consequence of the stop or of an earlier failure.
    void ThreadFailed(const SApplianceThreadFailure& failure);
    // The event monitor has stopped reading: the guest said Exit, or the stream failed.
    void StatGuestEnded();
    // A special file (device, FIFO, socket) that the walk leaves out; the first few
    // paths are kept for the host's report.
    void StatSkipped(const std::wstring& path);

    // What is still queued or on its way, for the snapshot's Idle; each under the lock.
    // The worker counts a request when the host queues it and again when its walk has
    // ended, by a failure too, and says when its thread has ended: requests still queued
    // then are never carried out. It counts each item or settings command before pushing
    // it; the serialize task counts each one written whole (data blocks count in neither)
    // and says when it has ended: whatever is unwritten then has been dropped.
    void StatRequestQueued();
    void StatRequestFinished();
    void StatWorkerEnded();
    void StatCommandPushed();
    void StatCommandWritten();
    void StatWriterEnded();

    // A consistent copy of the statistics with the completion percentage. Idle when no
    // request is queued or running, every command pushed has been written and every
    // withdrawn copy has been confirmed gone by the guest (or the guest has ended), or
    // when the writer has ended (a stopped pipeline; the failure text tells why).
    std::shared_ptr<CLinuxFlrWorkerState> State() const;

    // Counts the changes of what tells whether the operation is settled: the failure
    // text, Idle, and whether everything counted to restore has been restored. A host
    // waits for the next change instead of polling the snapshot.
    unsigned long SettledChanges() const;
    // Waits at most `milliseconds` until SettledChanges() differs from `seen`; returns
    // whether it does.
    bool WaitSettledChange(unsigned long seen, int milliseconds) const;

    // A request from the guest: queued (or merged into the waiting request for the same
    // block) only when the block was forwarded and the guest has not passed it yet.
    // Empty when queued, else the reason for the refusal. Never waits.
    std::string RetryBlockRequest(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor);
    // Queues without that check (merged by file and offset); never waits.
    void RetryBlockPush(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor);
    // The oldest queued descriptor, or an empty pointer at once when there is none.
    std::shared_ptr<CLinuxFlrDataBlockDescriptor> RetryBlockPop();
    // The same, with the stamp of the file's send the request is for (empty when unknown).
    std::shared_ptr<CLinuxFlrDataBlockDescriptor> RetryBlockPop(std::optional<filesys::file_stamp_t>& stamp);
    const CLinuxFlrRetryWindow& RetryWindow() const { return _retryWindow; }
    // Update: the probes sent ahead and the guest's answers; closed when the guest ends.
    CLinuxFlrProbeWindow& Probes() { return _probeWindow; }

    // Registers the source path of one restore request, by its canonical path, under the
    // context's lock; the worker calls it before the request pushes anything. A path that
    // cannot be resolved is ignored (its request fails anyway), and so is a symbolic
    // link: its request sends the link alone, never data of the item it points to.
    void AddSourceRoot(const std::wstring& sourcePath);
    // True when `canonicalPath` (already resolved, as by util::fs_canonical_path) is a
    // registered root or lies below one.
    bool IsInsideSourceRoots(const std::string& canonicalPath) const;

    // The host's options and what the protocol extension agreed on this connection.
    // SetRestoreOptions replaces the state; call it before the worker is built.
    void SetRestoreOptions(const SLinuxFlrRestoreOptions& options);
    std::shared_ptr<CLinuxFlrExtensionState> Extension() const { return _extension; }

    // The test hook of the worker's settings; set before the pipeline runs.
    void SetSourceHook(std::function<void(ESourceMoment, const std::wstring&)> hook) { _sourceHook = std::move(hook); }
    void SourceMoment(ESourceMoment moment, const std::wstring& sourcePath) const {
        if (_sourceHook) _sourceHook(moment, sourcePath);
    }

private:
    std::function<void(ESourceMoment, const std::wstring&)> _sourceHook;
    std::shared_ptr<CLinuxFlrExtensionState> _extension;
    // Under _lock: counts a change of the settled state, if there is one.
    void NoteSettledLocked() REQUIRES(*_lock);
    bool IdleLocked() const REQUIRES(*_lock);

    std::shared_ptr<CLinuxFlrWorkerPathMapping> _pathMapping;
    CLinuxFlrStreamGate _gate;
    CLinuxFlrStream _stream;
    std::shared_ptr<synch::IUnnamedSemaphore> _lock;
    long _directoriesToRestore GUARDED_BY(*_lock) = 0;
    long _directoriesTransmitted GUARDED_BY(*_lock) = 0;
    long _directoriesRestored GUARDED_BY(*_lock) = 0;
    long _filesToRestore GUARDED_BY(*_lock) = 0;
    long _filesTransmitted GUARDED_BY(*_lock) = 0;
    long _filesRestored GUARDED_BY(*_lock) = 0;
    long _bytesToRestore GUARDED_BY(*_lock) = 0;
    long _bytesTransmitted GUARDED_BY(*_lock) = 0;
    long _bytesRestored GUARDED_BY(*_lock) = 0;
    long _directoriesForwarded GUARDED_BY(*_lock) = 0;
    long _filesForwarded GUARDED_BY(*_lock) = 0;
    long _bytesForwarded GUARDED_BY(*_lock) = 0;
    std::wstring _exception GUARDED_BY(*_lock);
    std::wstring _firstException GUARDED_BY(*_lock);
    std::wstring _itemName GUARDED_BY(*_lock);
    long _bytesRetried GUARDED_BY(*_lock) = 0;
    long _filesUpToDate GUARDED_BY(*_lock) = 0;
    long _bytesUpToDate GUARDED_BY(*_lock) = 0;
    long _bytesMatched GUARDED_BY(*_lock) = 0;
    // Bytes sent of each file withdrawn and not yet confirmed, oldest first per path (a
    // file sent again may be withdrawn again before the first confirmation); as many as
    // such files.
    struct SWithdrawn {
        std::wstring sourcePath;
        long bytes = 0;
    };
    std::map<std::wstring, std::deque<SWithdrawn>> _withdrawnBytes GUARDED_BY(*_lock);
    bool _guestEnded GUARDED_BY(*_lock) = false;
    long _specialFilesSkipped GUARDED_BY(*_lock) = 0;
    std::vector<std::wstring> _skippedPaths GUARDED_BY(*_lock);
    long _requestsQueued GUARDED_BY(*_lock) = 0;
    long _requestsFinished GUARDED_BY(*_lock) = 0;
    long _commandsPushed GUARDED_BY(*_lock) = 0;
    long _commandsWritten GUARDED_BY(*_lock) = 0;
    bool _workerEnded GUARDED_BY(*_lock) = false;
    bool _writerEnded GUARDED_BY(*_lock) = false;
    CLinuxFlrRetryWindow _retryWindow;
    CLinuxFlrProbeWindow _probeWindow;
    // One entry per distinct request root, never per file; under _lock.
    std::vector<std::string> _sourceRoots GUARDED_BY(*_lock);
    bool _optionCompress;
    bool _optionCheckSum;
    // Last settled state seen by NoteSettledLocked (failure, idle, all restored), under _lock.
    int _settled GUARDED_BY(*_lock) = 0;
    std::atomic<unsigned long> _settledChanges{0};
    mutable synch::CMutex _settledMutex;
    mutable std::condition_variable _settledChanged;
};

}  // namespace filerestore::linuxflr
