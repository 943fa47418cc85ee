/*
 * Collects what the threads of a restore report (totals, sent and restored counts, failures, queue
 * progress) and gives it out as one consistent snapshot. The counters are guarded by _lock;
 * functions ending in Locked expect the caller to hold it. A change that can affect whether the
 * restore has failed, gone idle or restored all it announced ends in NoteSettledLocked, which
 * wakes those in WaitSettledChange. The retry window is told of sent, confirmed and withdrawn data
 * in step with the counters, but outside _lock.
 */
#include "linuxflr/appliance/LinuxFlrContext.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/FsUtil.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

// Below this many announced items the completion follows the bytes alone.
const long kItemsForMixedPercentage = 100;
// a + b, held at the ends of the range instead of overflowing.
long SatAdd(long a, long b) {
    long sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b tells which end
    // was passed.
    return b > 0 ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
}

void SatAddTo(long& counter, long increment) { counter = SatAdd(counter, increment); }

// Empty when `restored` may grow by `increment` within `limit`, else the refusal.
std::string CheckRestored(const char* what, long restored, long increment, long limit) {
    // Zero and negative increments pass unchecked, so the caller has to refuse negative ones
    // itself.
    if (increment <= 0) return {};
    long room = 0;
    // The room is found by subtraction, so that a huge increment can't overflow a sum. With limit
    // 10 and 7 restored the room is 3: an increment of 3 passes, 4 is refused as "11 of 10". If
    // the subtraction itself overflows, the room is held at the end of the range that the true
    // difference lies beyond.
    if (__builtin_sub_overflow(limit, restored, &room))
        room = limit > restored ? std::numeric_limits<long>::max() : std::numeric_limits<long>::min();
    if (increment <= room) return {};
    return std::string("Guest reported more restored ") + what + " than announced (" +
           util::str_from_int64(SatAdd(restored, increment)) + " of " + util::str_from_int64(limit) + ")";
}
// Paths of skipped special files kept for the snapshot; the rest are only counted.
const size_t kSkippedPathsKept = 5;

}  // namespace

std::shared_ptr<CLinuxFlrContext> CLinuxFlrContext::Create(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping,
                                                           io::binary_stream_tt& stream, bool compress,
                                                           bool checkSum) {
    return std::make_shared<CLinuxFlrContext>(std::move(pathMapping), stream, compress, checkSum);
}

// The extension state starts with default options, so it exists even if SetRestoreOptions is never
// called. The semaphore has a count of 1 and serves as a mutex: a thread that holds it must not
// take it again.
CLinuxFlrContext::CLinuxFlrContext(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping,
                                   io::binary_stream_tt& stream, bool compress, bool checkSum)
    : _extension(std::make_shared<CLinuxFlrExtensionState>(SLinuxFlrRestoreOptions{})),
      _pathMapping(std::move(pathMapping)),
      _gate(stream),
      _stream(_gate),
      _lock(synch::IUnnamedSemaphore::Create(1)),
      _optionCompress(compress),
      _optionCheckSum(checkSum) {
    if (!_pathMapping) throw exc::CRuntimeExc("Incorrect parameter <pathMapping: {null}>");
}

// Replaces the whole state object without taking _lock, so call it before other threads use the
// context.
void CLinuxFlrContext::SetRestoreOptions(const SLinuxFlrRestoreOptions& options) {
    _extension = std::make_shared<CLinuxFlrExtensionState>(options);
}

void CLinuxFlrContext::StatIncrementTotal(long directories, long files, long bytes) {
    synch::Synchronize guard(_lock);
    SatAddTo(_directoriesToRestore, directories);
    SatAddTo(_filesToRestore, files);
    SatAddTo(_bytesToRestore, bytes);
    NoteSettledLocked();
}

// The transmitted counters play no part in the settled test, so no waiter needs waking here.
void CLinuxFlrContext::StatIncrementTransmitted(long directories, long files, long bytes) {
    synch::Synchronize guard(_lock);
    SatAddTo(_directoriesTransmitted, directories);
    SatAddTo(_filesTransmitted, files);
    SatAddTo(_bytesTransmitted, bytes);
}

void CLinuxFlrContext::StatIncrementTransmitted(long directories, long files, long bytes,
                                                const std::wstring& itemName) {
    synch::Synchronize guard(_lock);
    SatAddTo(_directoriesTransmitted, directories);
    SatAddTo(_filesTransmitted, files);
    SatAddTo(_bytesTransmitted, bytes);
    _itemName = itemName;
}

// Adds without comparing to the totals; StatReportRestored is the variant that checks counts
// coming from the guest.
void CLinuxFlrContext::StatIncrementRestored(long directories, long files, long bytes) {
    long restoredBytes = 0;
    {
        synch::Synchronize guard(_lock);
        SatAddTo(_directoriesRestored, directories);
        SatAddTo(_filesRestored, files);
        SatAddTo(_bytesRestored, bytes);
        NoteSettledLocked();
        restoredBytes = _bytesRestored;
    }
    _retryWindow.Confirmed(restoredBytes);
}

// Returns an empty text when the report is accepted. All three counts are checked before the first
// is added, so a refused report changes nothing. Each limit is the larger of announced and
// forwarded: with 5 files announced and 8 already forwarded, up to 8 may be reported.
std::string CLinuxFlrContext::StatReportRestored(long directories, long files, long bytes) {
    // Has to come first, because CheckRestored lets negative increments through.
    if (directories < 0 || files < 0 || bytes < 0)
        return "Guest reported a negative restored count (" + util::str_from_int64(directories) + ", " +
               util::str_from_int64(files) + ", " + util::str_from_int64(bytes) + ")";
    long restoredBytes = 0;
    {
        synch::Synchronize guard(_lock);
        std::string refusal = CheckRestored("directories", _directoriesRestored, directories,
                                            std::max(_directoriesToRestore, _directoriesForwarded));
        if (refusal.empty())
            refusal = CheckRestored("files", _filesRestored, files, std::max(_filesToRestore, _filesForwarded));
        if (refusal.empty())
            refusal = CheckRestored("bytes", _bytesRestored, bytes, std::max(_bytesToRestore, _bytesForwarded));
        if (!refusal.empty()) return refusal;
        SatAddTo(_directoriesRestored, directories);
        SatAddTo(_filesRestored, files);
        SatAddTo(_bytesRestored, bytes);
        NoteSettledLocked();
        restoredBytes = _bytesRestored;
    }
    _retryWindow.Confirmed(restoredBytes);
    return {};
}

// Uses the same limits as StatReportRestored: 3 directories announced and 5 forwarded, 10 files
// announced and 4 forwarded give 15.
long CLinuxFlrContext::ItemsKnownToGuest() const {
    synch::Synchronize guard(_lock);
    return std::max(_directoriesToRestore, _directoriesForwarded) + std::max(_filesToRestore, _filesForwarded);
}

void CLinuxFlrContext::StatIncrementForwarded(long directories, long files) {
    synch::Synchronize guard(_lock);
    SatAddTo(_directoriesForwarded, directories);
    SatAddTo(_filesForwarded, files);
}

void CLinuxFlrContext::BlockForwarded(const std::wstring& sourcePath, unsigned long offset, int size,
                                      EBlockSend send, const filesys::file_stamp_t* stamp) {
    // Only the first sending raises the forwarded bytes. Counting repeats too would lift the limit
    // in StatReportRestored with every retry, although the file has not grown.
    if (send == EBlockSend::First) {
        synch::Synchronize guard(_lock);
        SatAddTo(_bytesForwarded, size);
    } else {
        _retryWindow.Served(sourcePath, offset);
    }
    _retryWindow.Sent(sourcePath, offset, size, stamp);
}

// A hole's length counts as forwarded like data, so the guest may report it as restored.
void CLinuxFlrContext::HoleForwarded(unsigned long length) {
    {
        synch::Synchronize guard(_lock);
        SatAddTo(_bytesForwarded, static_cast<long>(length));
    }
    _retryWindow.Passed(length);
}

// Files the copy under its target path, where it keeps the context from going idle until
// FileWithdrawConfirmed removes it or the guest ends. Several copies for one target wait in the
// order of withdrawal. A negative byte count is stored as 0.
void CLinuxFlrContext::FileWithdrawn(const std::wstring& sourcePath, const std::wstring& targetPath, long bytesSent) {
    _retryWindow.Withdrawn(sourcePath);
    synch::Synchronize guard(_lock);
    _withdrawnBytes[targetPath].push_back(SWithdrawn{sourcePath, std::max(0L, bytesSent)});
    NoteSettledLocked();
}

// Takes the oldest withdrawal of that target; a confirmation with none pending is ignored. If 100
// bytes were sent and 30 of them were asked for again but never delivered, the guest counted 70:
// the restored bytes drop by 70, the bytes to restore by 100.
void CLinuxFlrContext::FileWithdrawConfirmed(const std::wstring& targetPath) {
    SWithdrawn withdrawn;
    {
        synch::Synchronize guard(_lock);
        const auto found = _withdrawnBytes.find(targetPath);
        if (found == _withdrawnBytes.end()) return;
        withdrawn = std::move(found->second.front());
        found->second.pop_front();
        // An emptied queue must go: IdleLocked tests the map itself for emptiness, and front()
        // above relies on every queue having an entry.
        if (found->second.empty()) _withdrawnBytes.erase(found);
    }
    // What the guest asked for again of that copy and never got, it never counted.
    const long missing = std::min(_retryWindow.WithdrawConfirmed(withdrawn.sourcePath), withdrawn.bytes);
    synch::Synchronize guard(_lock);
    // Each subtraction is held to what the counter has, so neither falls below zero.
    SatAddTo(_bytesRestored, -std::min(withdrawn.bytes - missing, _bytesRestored));
    SatAddTo(_bytesToRestore, -std::min(withdrawn.bytes, _bytesToRestore));
    NoteSettledLocked();
}

// Takes the failed file off the totals, so that the rest can still reach them. For a file of 1000
// bytes of which 400 were counted, the bytes to restore drop by 1000 and the restored bytes by
// 400.
void CLinuxFlrContext::FileFailedOnGuest(long size, long counted) {
    synch::Synchronize guard(_lock);
    SatAddTo(_filesToRestore, -1);
    SatAddTo(_bytesToRestore, -std::max(0L, size));
    SatAddTo(_bytesRestored, -std::min(std::max(0L, counted), _bytesRestored));
    NoteSettledLocked();
}

void CLinuxFlrContext::StatIncrementRetried(long bytes) {
    synch::Synchronize guard(_lock);
    SatAddTo(_bytesRetried, bytes);
}

// True for the failure that becomes the first one, which is kept, while the latest text is
// replaced each time. An empty message leaves the first text empty, so HasFailed stays false.
bool CLinuxFlrContext::StatException(const std::string& message) {
    std::wstring text = util::str_utf82w(message);
    synch::Synchronize guard(_lock);
    const bool first = _firstException.empty();
    if (first) _firstException = text;
    _exception.swap(text);
    NoteSettledLocked();
    return first;
}

bool CLinuxFlrContext::HasFailed() const {
    synch::Synchronize guard(_lock);
    return !_firstException.empty();
}

void CLinuxFlrContext::ThreadFailed(const SApplianceThreadFailure& failure) {
    const bool stopping = failure.stopping || _stream.RawStream().IsBrokenOff();
    // StatException stands on the left of the && so that the failure is recorded even while
    // stopping; only its rank as root cause is then denied.
    const bool rootCause = StatException(std::string("(Appliance) ") + failure.what) && !stopping;
    // Activated after the failure is recorded, so that a thread woken by the stop already finds
    // the reason.
    if (failure.stop) failure.stop->Activate();
    if (failure.afterStop) failure.afterStop();
    logging::cli_log.write(rootCause || failure.refusal ? logging::level_t::err : logging::level_t::info,
                           std::string("Abnormal thread {") + failure.thread + "} termination: " + failure.what);
}

// Once the guest has ended, withdrawals still unconfirmed no longer hold back the idle state, so
// waiters may have to be woken.
void CLinuxFlrContext::StatGuestEnded() {
    {
        synch::Synchronize guard(_lock);
        _guestEnded = true;
        NoteSettledLocked();
    }
    // No answer and no digest will come any more.
    _probeWindow.Close();
}

// Moves the items from the to-restore totals to their own counters. With 10 files announced and 9
// up to date, a single restored file completes the file count.
void CLinuxFlrContext::StatUpToDate(long files, long bytes) {
    synch::Synchronize guard(_lock);
    SatAddTo(_filesToRestore, -files);
    SatAddTo(_bytesToRestore, -bytes);
    SatAddTo(_filesUpToDate, files);
    SatAddTo(_bytesUpToDate, bytes);
    NoteSettledLocked();
}

// Kept apart from the restored bytes, so it changes neither the percentage nor the settled state.
void CLinuxFlrContext::StatIncrementMatched(long bytes) {
    synch::Synchronize guard(_lock);
    SatAddTo(_bytesMatched, bytes);
}

void CLinuxFlrContext::StatSkipped(const std::wstring& path) {
    synch::Synchronize guard(_lock);
    ++_specialFilesSkipped;
    if (_skippedPaths.size() < kSkippedPathsKept) _skippedPaths.push_back(path);
}

void CLinuxFlrContext::StatRequestQueued() {
    synch::Synchronize guard(_lock);
    ++_requestsQueued;
    NoteSettledLocked();
}

void CLinuxFlrContext::StatRequestFinished() {
    synch::Synchronize guard(_lock);
    ++_requestsFinished;
    NoteSettledLocked();
}

// Requests still queued will not be finished now, so IdleLocked stops waiting for them.
void CLinuxFlrContext::StatWorkerEnded() {
    synch::Synchronize guard(_lock);
    _workerEnded = true;
    NoteSettledLocked();
}

void CLinuxFlrContext::StatCommandPushed() {
    synch::Synchronize guard(_lock);
    ++_commandsPushed;
    NoteSettledLocked();
}

void CLinuxFlrContext::StatCommandWritten() {
    synch::Synchronize guard(_lock);
    ++_commandsWritten;
    NoteSettledLocked();
}

// Nothing more can reach the stream, so the context is idle from here on, whatever was still
// queued or pushed.
void CLinuxFlrContext::StatWriterEnded() {
    synch::Synchronize guard(_lock);
    _writerEnded = true;
    NoteSettledLocked();
}

// Needs _lock held. With 2 of 2 requests finished but 9 of 10 pushed commands written, the context
// is still busy.
bool CLinuxFlrContext::IdleLocked() const {
    if (_writerEnded) return true;
    const bool requestsDone = _workerEnded || _requestsFinished >= _requestsQueued;
    // A withdrawn copy stays counted until the guest says it is gone, unless the guest
    // has ended and never will.
    const bool withdrawalsSettled = _withdrawnBytes.empty() || _guestEnded;
    return requestsDone && _commandsWritten >= _commandsPushed && withdrawalsSettled;
}

// Call it with _lock held, after the counters have been changed. It wakes waiters only when the
// combination of failed, idle and restored differs from the last one, so ordinary progress costs
// no notification.
void CLinuxFlrContext::NoteSettledLocked() {
    const bool idle = IdleLocked();
    const bool restored = _directoriesRestored >= _directoriesToRestore && _filesRestored >= _filesToRestore &&
                          _bytesRestored >= _bytesToRestore;
    // One bit per condition: idle with everything restored gives 6, and a failure on top of that
    // gives 7. A second failure leaves the value as it is.
    const int settled = (_exception.empty() ? 0 : 1) | (idle ? 2 : 0) | (restored ? 4 : 0);
    if (settled == _settled) return;
    _settled = settled;
    _settledChanges.fetch_add(1);
    // Taking the mutex orders the notification after a waiter's test of the count.
    { synch::CMutexLock lock(_settledMutex); }
    _settledChanged.notify_all();
}

// Read this count before taking State() and pass it to WaitSettledChange: a change between the two
// then ends the wait at once instead of being missed.
unsigned long CLinuxFlrContext::SettledChanges() const { return _settledChanges.load(); }

// False means the time ran out without a change. A negative time counts as 0, which only tests.
// The wait holds _settledMutex, not _lock, so the counters can move on meanwhile.
bool CLinuxFlrContext::WaitSettledChange(unsigned long seen, int milliseconds) const {
    synch::CMutexLock lock(_settledMutex);
    return _settledChanged.wait_for(lock.Native(), std::chrono::milliseconds(std::max(milliseconds, 0)),
                                    [&] { return _settledChanges.load() != seen; });
}

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrContext::State() const {
    auto state = CLinuxFlrWorkerState::Create();
    // Held until the return, so that counters, texts and the idle flag all belong to the same
    // moment.
    synch::Synchronize guard(_lock);

    // The zero test avoids a division by zero. The result isn't clamped to 100.
    const double bytePercents =
        _bytesToRestore == 0 ? 0.0 : static_cast<double>(_bytesRestored) / static_cast<double>(_bytesToRestore) * 100.0;
    double completion = bytePercents;
    const long itemsToRestore = SatAdd(_directoriesToRestore, _filesToRestore);
    // From 100 items on, items and bytes weigh the same: 100 of 200 items (50 percent) and 25
    // percent of the bytes give 37.5.
    if (itemsToRestore >= kItemsForMixedPercentage) {
        const double itemPercents = static_cast<double>(SatAdd(_filesRestored, _directoriesRestored)) /
                                    static_cast<double>(itemsToRestore) * 100.0;
        completion = (itemPercents + bytePercents) * 0.5;
    }

    state->ItemName(_itemName);
    state->Exception(_exception);
    state->CompletionPercents(completion);
    state->BytesToRestore(_bytesToRestore);
    state->BytesTransmitted(_bytesTransmitted);
    state->BytesRestored(_bytesRestored);
    state->DirectoriesToRestore(_directoriesToRestore);
    state->DirectoriesTransmitted(_directoriesTransmitted);
    state->DirectoriesRestored(_directoriesRestored);
    state->FilesToRestore(_filesToRestore);
    state->FilesTransmitted(_filesTransmitted);
    state->FilesRestored(_filesRestored);
    state->FirstException(_firstException);
    state->BytesRetried(_bytesRetried);
    state->FilesUpToDate(_filesUpToDate);
    state->BytesUpToDate(_bytesUpToDate);
    state->BytesMatched(_bytesMatched);
    state->GuestEnded(_guestEnded);
    state->SpecialFilesSkipped(_specialFilesSkipped);
    state->SkippedPaths(_skippedPaths);
    state->Idle(IdleLocked());
    return state;
}

std::string CLinuxFlrContext::RetryBlockRequest(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor) {
    return _retryWindow.Request(std::move(descriptor));
}

void CLinuxFlrContext::RetryBlockPush(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor) {
    _retryWindow.Push(std::move(descriptor));
}

std::shared_ptr<CLinuxFlrDataBlockDescriptor> CLinuxFlrContext::RetryBlockPop() { return _retryWindow.Pop(); }

std::shared_ptr<CLinuxFlrDataBlockDescriptor> CLinuxFlrContext::RetryBlockPop(
    std::optional<filesys::file_stamp_t>& stamp) {
    return _retryWindow.Pop(&stamp);
}

// Registers the canonical form of a request's root for IsInsideSourceRoots. A path that is
// missing, unreadable, a symbolic link or without a canonical form is passed over silently. The
// file system is queried before _lock is taken, so a slow source doesn't block the counters.
void CLinuxFlrContext::AddSourceRoot(const std::wstring& sourcePath) {
    util::file_short_stat_t st;
    try {
        if (!util::fs_short_stat(sourcePath, st) || st.isSymlink) return;
    } catch (const exc::CRuntimeExc&) {
        return;  // its status cannot be read: the request fails by itself
    }
    std::string canonical;
    int error = 0;
    if (!util::fs_canonical_path(sourcePath, canonical, error)) return;
    synch::Synchronize guard(_lock);
    if (std::find(_sourceRoots.begin(), _sourceRoots.end(), canonical) == _sourceRoots.end())
        _sourceRoots.push_back(std::move(canonical));
}

// The path must already be canonical, as only text is compared: "/mnt/a/../b" would pass as being
// below "/mnt/a". Without any root the answer is false.
bool CLinuxFlrContext::IsInsideSourceRoots(const std::string& canonicalPath) const {
    synch::Synchronize guard(_lock);
    for (const auto& root : _sourceRoots) {
        // A path shorter than the root fails here too, which keeps the index below in range. The
        // separator test then accepts "/mnt/data/x" for the root "/mnt/data" but not
        // "/mnt/database".
        if (canonicalPath.compare(0, root.size(), root) != 0) continue;
        // Equal, or below it: the next character is a separator ("/" already ends in one).
        if (canonicalPath.size() == root.size() || root.back() == '/' || canonicalPath[root.size()] == '/') return true;
    }
    return false;
}

}  // namespace filerestore::linuxflr
