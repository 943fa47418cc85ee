/*
 * Keeps the progress record of one restore, shared between the threads that carry it out and those
 * that watch it. The Stat methods change counters and flags under _lock, and those that can affect
 * completion, idleness or failure go on to NoteSettledLocked, which wakes waiters only when that
 * combination changes. A watcher reads SettledChanges first, then State, and passes the number to
 * WaitSettledChange, so that a change in between is not lost. Retry blocks travel in a list of
 * their own, outside _lock.
 */
#include "linuxflr/LinuxFlrContext.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "linuxflr/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/FsUtil.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

// Below this many announced items the completion follows the bytes alone.
const long kItemsForMixedPercentage = 100;
// How long RetryBlockPop waits once the list looked non-empty.
const int kRetryPopTimeoutMs = 1;
// Paths of skipped special files kept for the snapshot; the rest are only counted.
const size_t kSkippedPathsKept = 5;

}  // namespace

std::shared_ptr<CLinuxFlrContext> CLinuxFlrContext::Create(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping,
                                                           io::binary_stream_tt& stream, bool compress,
                                                           bool checkSum) {
    return std::make_shared<CLinuxFlrContext>(std::move(pathMapping), stream, compress, checkSum);
}

CLinuxFlrContext::CLinuxFlrContext(std::shared_ptr<CLinuxFlrWorkerPathMapping> pathMapping,
                                   io::binary_stream_tt& stream, bool compress, bool checkSum)
    : _pathMapping(std::move(pathMapping)),
      _stream(stream),
      _lock(synch::IUnnamedSemaphore::Create(1)),
      _retryBlocks(std::make_shared<synch::CSyncLimitedList<CLinuxFlrDataBlockDescriptor>>()),
      _optionCompress(compress),
      _optionCheckSum(checkSum) {
    // Tests the member, since the parameter has been moved from by now and would be null even for
    // a valid argument.
    if (!_pathMapping) throw exc::CRuntimeExc("Incorrect parameter <pathMapping: {null}>");
}

// Raising the totals can take back the restored state, for example when 10 of 10 files become 10
// of 15, and that counts as a settled change too.
void CLinuxFlrContext::StatIncrementTotal(long directories, long files, long bytes) {
    synch::Synchronize guard(_lock);
    _directoriesToRestore += directories;
    _filesToRestore += files;
    _bytesToRestore += bytes;
    NoteSettledLocked();
}

// The transmitted counters feed the snapshot only. They play no part in the settled state, so
// waiters are not notified.
void CLinuxFlrContext::StatIncrementTransmitted(long directories, long files, long bytes) {
    synch::Synchronize guard(_lock);
    _directoriesTransmitted += directories;
    _filesTransmitted += files;
    _bytesTransmitted += bytes;
}

void CLinuxFlrContext::StatIncrementTransmitted(long directories, long files, long bytes,
                                                const std::wstring& itemName) {
    synch::Synchronize guard(_lock);
    _directoriesTransmitted += directories;
    _filesTransmitted += files;
    _bytesTransmitted += bytes;
    _itemName = itemName;
}

void CLinuxFlrContext::StatIncrementRestored(long directories, long files, long bytes) {
    synch::Synchronize guard(_lock);
    _directoriesRestored += directories;
    _filesRestored += files;
    _bytesRestored += bytes;
    NoteSettledLocked();
}

void CLinuxFlrContext::StatIncrementRetried(long bytes) {
    synch::Synchronize guard(_lock);
    _bytesRetried += bytes;
}

// Keeps the first and the latest message apart: after "a" and then "b", _firstException holds "a"
// and _exception holds "b", and the calls return true and then false.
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

void CLinuxFlrContext::StatGuestEnded() {
    synch::Synchronize guard(_lock);
    _guestEnded = true;
    NoteSettledLocked();
}

void CLinuxFlrContext::StatSkipped(const std::wstring& path) {
    synch::Synchronize guard(_lock);
    ++_specialFilesSkipped;
    if (_skippedPaths.size() < kSkippedPathsKept) _skippedPaths.push_back(path);
}

// Idleness is the finished count catching up with the queued one, for requests as for commands.
// The queued half must be counted first, and a request's commands before that request is counted
// finished, or the idle bit can show while work is outstanding.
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

void CLinuxFlrContext::StatWriterEnded() {
    synch::Synchronize guard(_lock);
    _writerEnded = true;
    NoteSettledLocked();
}

// Callers must hold _lock. Three facts are packed into bits: 1 for an error, 2 for idle, 4 for
// everything announced being restored. A finished restore without an error gives 2 + 4 = 6, and
// announcing one more file drops it to 2.
void CLinuxFlrContext::NoteSettledLocked() {
    const bool requestsDone = _workerEnded || _requestsFinished >= _requestsQueued;
    const bool idle = _writerEnded || (requestsDone && _commandsWritten >= _commandsPushed);
    const bool restored = _directoriesRestored >= _directoriesToRestore && _filesRestored >= _filesToRestore &&
                          _bytesRestored >= _bytesToRestore;
    const int settled = (_exception.empty() ? 0 : 1) | (idle ? 2 : 0) | (restored ? 4 : 0);
    if (settled == _settled) return;
    _settled = settled;
    _settledChanges.fetch_add(1);
    // Taking the mutex orders the notification after a waiter's test of the count.
    { std::lock_guard<std::mutex> lock(_settledMutex); }
    _settledChanged.notify_all();
}

unsigned long CLinuxFlrContext::SettledChanges() const { return _settledChanges.load(); }

// Returns true at once if the count already differs from `seen`, and false when the time runs out.
// The test reads only the atomic count: taking _lock here could deadlock, because
// NoteSettledLocked takes the mutex while _lock is held.
bool CLinuxFlrContext::WaitSettledChange(unsigned long seen, int milliseconds) const {
    std::unique_lock<std::mutex> lock(_settledMutex);
    return _settledChanged.wait_for(lock, std::chrono::milliseconds(std::max(milliseconds, 0)),
                                    [&] { return _settledChanges.load() != seen; });
}

std::shared_ptr<CLinuxFlrWorkerState> CLinuxFlrContext::State() const {
    auto state = CLinuxFlrWorkerState::Create();
    synch::Synchronize guard(_lock);

    const double bytePercents =
        _bytesToRestore == 0 ? 0.0 : static_cast<double>(_bytesRestored) / static_cast<double>(_bytesToRestore) * 100.0;
    double completion = bytePercents;
    const long itemsToRestore = _directoriesToRestore + _filesToRestore;
    // From 100 items on, items and bytes weigh half each. With 50 of 200 items and 900 of 1000
    // bytes done, the shares are 25 and 90 and the result is 57.5; with 99 items in total the 90
    // would stand alone.
    if (itemsToRestore >= kItemsForMixedPercentage) {
        const double itemPercents = static_cast<double>(_filesRestored + _directoriesRestored) /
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
    state->GuestEnded(_guestEnded);
    state->SpecialFilesSkipped(_specialFilesSkipped);
    state->SkippedPaths(_skippedPaths);
    // The same test as in NoteSettledLocked. If the two drift apart, a waiter can be woken for an
    // idle state that its snapshot does not show.
    const bool requestsDone = _workerEnded || _requestsFinished >= _requestsQueued;
    state->Idle(_writerEnded || (requestsDone && _commandsWritten >= _commandsPushed));
    return state;
}

void CLinuxFlrContext::RetryBlockPush(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor) {
    _retryBlocks->Push(std::move(descriptor));
}

// Returns null when there is nothing to retry. Another consumer may take the last block between
// the emptiness test and Pop, which then gives up after the short timeout.
std::shared_ptr<CLinuxFlrDataBlockDescriptor> CLinuxFlrContext::RetryBlockPop() {
    std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor;
    if (_retryBlocks->IsEmpty()) return descriptor;
    if (!_retryBlocks->Pop(descriptor, kRetryPopTimeoutMs)) descriptor.reset();
    return descriptor;
}

// A source that is missing, is itself a link or cannot be resolved is dropped without an error.
// The file system is consulted before _lock is taken, so slow storage does not hold up the
// counters.
void CLinuxFlrContext::AddSourceRoot(const std::wstring& sourcePath) {
    struct stat st {};
    if (::lstat(util::str_w2utf8(sourcePath).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    std::string canonical;
    int error = 0;
    if (!util::fs_canonical_path(sourcePath, canonical, error)) return;
    synch::Synchronize guard(_lock);
    if (std::find(_sourceRoots.begin(), _sourceRoots.end(), canonical) == _sourceRoots.end())
        _sourceRoots.push_back(std::move(canonical));
}

// Compares text only, so the path must be in the canonical form that AddSourceRoot stores. For the
// root /data/a, the path /data/a/x passes, while /data/ab shares the prefix but goes on with "b"
// and fails. Without a root the answer is false.
bool CLinuxFlrContext::IsInsideSourceRoots(const std::string& canonicalPath) const {
    synch::Synchronize guard(_lock);
    for (const auto& root : _sourceRoots) {
        if (canonicalPath.compare(0, root.size(), root) != 0) continue;
        // Equal, or below it: the next character is a separator ("/" already ends in one).
        if (canonicalPath.size() == root.size() || root.back() == '/' || canonicalPath[root.size()] == '/') return true;
    }
    return false;
}

}  // namespace filerestore::linuxflr
