/*
 * Keeps a log of sent blocks with running byte marks, indexed by file and offset, and a list of
 * waiting retry requests, all under one lock. Sent and Passed advance the mark, Confirmed and the
 * limits evict from the front of the log, and Request checks a range against what is left.
 * AdmitLocked notes the range as missing and, unless a withdrawal is pending, PushLocked queues or
 * merges it. Pop hands requests out oldest first; Served and WithdrawConfirmed clear the notes of
 * missing ranges.
 */
#include "linuxflr/appliance/LinuxFlrRetryWindow.h"

#include <algorithm>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

// At least one block is allowed, since with 0 Sent would evict the block it has just logged. The
// semaphore starts at 1 and serves as a lock that its holder must not take again, so methods
// holding it call only helpers that do not lock.
CLinuxFlrRetryWindow::CLinuxFlrRetryWindow(std::size_t maxBlocks, std::size_t maxPathBytes)
    : _maxBlocks(std::max<std::size_t>(maxBlocks, 1)),
      _maxPathBytes(maxPathBytes),
      _lock(synch::IUnnamedSemaphore::Create(1)) {}

void CLinuxFlrRetryWindow::Sent(const std::wstring& sourcePath, unsigned long offset, int size,
                                const filesys::file_stamp_t* stamp) {
    std::string path = util::str_w2utf8(sourcePath);
    synch::Synchronize guard(_lock);
    if (!_lastPath || *_lastPath != path) _lastPath = std::make_shared<const std::string>(std::move(path));
    auto found = _files.find(*_lastPath);
    if (found == _files.end()) {
        // The key views the string that the entry itself shares, so it stays valid as long as the
        // entry. The path's bytes are counted once per file, however many blocks it has.
        found = _files.emplace(std::string_view(*_lastPath), SFile{_lastPath, {}, {}}).first;
        _pathBytes += _lastPath->size();
    }
    if (stamp) found->second.stamp = *stamp;
    SBlock& block = found->second.blocks[offset];
    block.size = size;
    // A block sent twice stays findable until both sends have left the log.
    ++block.copies;
    const unsigned long bytes = static_cast<unsigned long>(std::max(size, 0));
    // Sticks at the largest value instead of wrapping, because Confirmed relies on marks that
    // never fall along the log.
    _sentBytes = _sentBytes > ~0UL - bytes ? ~0UL : _sentBytes + bytes;
    // Blocks of 100 and 50 bytes get the marks 100 and 150; a hole of 1000 bytes passed between
    // them makes the second 1150. The path limit below spares the newest block, however long its
    // path.
    _sent.push_back(SSent{found->second.path, offset, _sentBytes});
    while (_sent.size() > _maxBlocks || (_pathBytes > _maxPathBytes && _sent.size() > 1)) EvictOldest();
}

void CLinuxFlrRetryWindow::Served(const std::wstring& sourcePath, unsigned long offset) {
    const std::string path = util::str_w2utf8(sourcePath);
    synch::Synchronize guard(_lock);
    auto file = _missing.find(path);
    if (file == _missing.end()) return;
    // Matches the offset the request was noted under, which may lie inside a block rather than at
    // its start.
    file->second.erase(offset);
    if (file->second.empty()) _missing.erase(file);
}

void CLinuxFlrRetryWindow::Withdrawn(const std::wstring& sourcePath) {
    std::string path = util::str_w2utf8(sourcePath);
    synch::Synchronize guard(_lock);
    for (auto it = _waiting.begin(); it != _waiting.end();) {
        if (it->key.first != path) {
            ++it;
            continue;
        }
        // The byte count and the index entry are both taken from the node, so they are settled
        // before it is erased.
        _waitingPathBytes -= PathBytes(*it->descriptor);
        _waitingByBlock.erase(it->key);
        it = _waiting.erase(it);
    }
    // Counted, not flagged: after two withdrawals of a file, its requests are queued again only
    // after two confirmations.
    ++_withdrawals[std::move(path)];
}

long CLinuxFlrRetryWindow::WithdrawConfirmed(const std::wstring& sourcePath) {
    const std::string path = util::str_w2utf8(sourcePath);
    synch::Synchronize guard(_lock);
    auto withdrawal = _withdrawals.find(path);
    if (withdrawal == _withdrawals.end()) return 0;
    if (--withdrawal->second <= 0) _withdrawals.erase(withdrawal);
    // Everything the guest asked for of this path so far was of the copy now gone.
    long missing = 0;
    auto file = _missing.find(path);
    if (file == _missing.end()) return 0;
    // Missing ranges of 1000 and 24 bytes give 1024.
    for (const auto& [offset, size] : file->second) missing += std::max(size, 0);
    _missing.erase(file);
    return missing;
}

void CLinuxFlrRetryWindow::Passed(unsigned long bytes) {
    synch::Synchronize guard(_lock);
    _sentBytes = _sentBytes > ~0UL - bytes ? ~0UL : _sentBytes + bytes;
}

void CLinuxFlrRetryWindow::Confirmed(long restoredBytes) {
    if (restoredBytes <= 0) return;
    synch::Synchronize guard(_lock);
    // A lower figure than before changes nothing. With marks 100, 150 and 400, a confirmed 160
    // evicts the first two blocks; the third stays until all 400 bytes are confirmed.
    _confirmedBytes = std::max(_confirmedBytes, static_cast<unsigned long>(restoredBytes));
    while (!_sent.empty() && _sent.front().mark <= _confirmedBytes) EvictOldest();
}

void CLinuxFlrRetryWindow::EvictOldest() {
    const SSent oldest = std::move(_sent.front());
    _sent.pop_front();
    auto file = _files.find(*oldest.path);
    if (file == _files.end()) return;
    auto block = file->second.blocks.find(oldest.offset);
    if (block != file->second.blocks.end() && --block->second.copies <= 0) file->second.blocks.erase(block);
    if (!file->second.blocks.empty()) return;
    // The file's last block is gone. Its stamp goes with the entry, so a request pushed afterwards
    // carries none until a new send supplies one.
    _pathBytes -= file->second.path->size();
    _files.erase(file);
}

const CLinuxFlrRetryWindow::SBlock* CLinuxFlrRetryWindow::Find(const std::string& path, unsigned long offset,
                                                               unsigned long& blockOffset) const {
    auto file = _files.find(path);
    if (file == _files.end()) return nullptr;
    // The block before the first one that starts past `offset` is the only candidate. With blocks
    // of 1000 bytes at 0 and 1000, offset 1500 gives the second; with the first block at 1000,
    // offset 500 gives none.
    auto after = file->second.blocks.upper_bound(offset);
    if (after == file->second.blocks.begin()) return nullptr;
    const auto& [start, block] = *std::prev(after);
    if (offset - start >= static_cast<unsigned long>(block.size)) return nullptr;
    blockOffset = start;
    return &block;
}

std::string CLinuxFlrRetryWindow::Request(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor) {
    if (!descriptor) return "Refused block retry request: no request given";
    const unsigned long offset = descriptor->Offset();
    const int size = descriptor->Size();
    std::string path = util::str_w2utf8(descriptor->SourcePath());
    const std::string what = "Refused block retry request for '" + path + "' at offset " +
                             util::str_from_int64(static_cast<long>(offset)) + ": ";
    if (size <= 0 || size > kDataBlockSize) return what + "invalid block size " + util::str_from_int32(size);

    synch::Synchronize guard(_lock);
    unsigned long start = 0;
    const SBlock* block = Find(path, offset, start);
    if (!block) return what + "no such block waits for the guest's confirmation";
    // In a block of 1000 bytes at 0, 400 bytes from offset 600 just fit and 401 are refused.
    if (offset - start + static_cast<unsigned long>(size) > static_cast<unsigned long>(block->size))
        return what + util::str_from_int32(size) + " bytes reach past the block of " +
               util::str_from_int32(block->size) + " bytes sent at offset " +
               util::str_from_int64(static_cast<long>(start));
    // Keyed by the start of the block, not the requested offset, so requests for different parts
    // of one block merge.
    key_t key{std::move(path), start};
    // A request that merges takes no new place, so the limits are asked only for a block not yet
    // waiting.
    if (_waitingByBlock.count(key) == 0 &&
        (_waiting.size() >= _maxBlocks || _waitingPathBytes + PathBytes(*descriptor) > _maxPathBytes))
        return what + "too many block retry requests are waiting";
    AdmitLocked(std::move(descriptor), std::move(key));
    return {};
}

void CLinuxFlrRetryWindow::Push(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor) {
    if (!descriptor) return;
    // No block is looked up here, so the request's own offset is the key, and it merges only with
    // a request waiting under that same offset.
    key_t key{util::str_w2utf8(descriptor->SourcePath()), descriptor->Offset()};
    synch::Synchronize guard(_lock);
    AdmitLocked(std::move(descriptor), std::move(key));
}

void CLinuxFlrRetryWindow::AdmitLocked(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor, key_t key) {
    // Noted even during a withdrawal, because WithdrawConfirmed adds up these ranges.
    _missing[key.first][descriptor->Offset()] = descriptor->Size();
    if (_withdrawals.count(key.first) != 0) return;  // for the copy being withdrawn
    PushLocked(std::move(descriptor), std::move(key));
}

std::size_t CLinuxFlrRetryWindow::PathBytes(const CLinuxFlrDataBlockDescriptor& descriptor) {
    return (descriptor.SourcePath().size() + descriptor.TargetPath().size()) * sizeof(wchar_t);
}

void CLinuxFlrRetryWindow::PushLocked(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor, key_t key) {
    const auto file = _files.find(key.first);
    std::optional<filesys::file_stamp_t> stamp;
    // Copied into the request now, as the file's entry may be evicted before the request is
    // popped.
    if (file != _files.end()) stamp = file->second.stamp;
    auto waiting = _waitingByBlock.find(key);
    if (waiting == _waitingByBlock.end()) {
        _waitingPathBytes += PathBytes(*descriptor);
        _waiting.push_back(SWaiting{key, std::move(descriptor), stamp});
        // List iterators stay valid while other nodes are added or removed, so the index can point
        // into the list.
        _waitingByBlock.emplace(std::move(key), std::prev(_waiting.end()));
        return;
    }
    if (stamp) waiting->second->stamp = stamp;
    // One request per block, in the place of the first: the later one says what the
    // guest is missing and where it writes now.
    auto& queued = waiting->second->descriptor;
    const int tryNumber = std::max(queued->TryNumber(), descriptor->TryNumber());
    _waitingPathBytes -= PathBytes(*queued);
    // A new descriptor replaces the queued one, so other holders of either see no change. A
    // request at try 3 merged with one at try 1 stays at 3.
    queued = std::make_shared<CLinuxFlrDataBlockDescriptor>(queued->SourcePath(), descriptor->TargetPath(),
                                                            descriptor->Offset(), descriptor->Size(), tryNumber);
    _waitingPathBytes += PathBytes(*queued);
}

std::shared_ptr<CLinuxFlrDataBlockDescriptor> CLinuxFlrRetryWindow::Pop(std::optional<filesys::file_stamp_t>* stamp) {
    synch::Synchronize guard(_lock);
    if (_waiting.empty()) return nullptr;
    SWaiting first = std::move(_waiting.front());
    _waiting.pop_front();
    // The range stays noted as missing after the pop, until Served or a confirmed withdrawal
    // clears it.
    _waitingByBlock.erase(first.key);
    _waitingPathBytes -= PathBytes(*first.descriptor);
    if (stamp) *stamp = first.stamp;
    return first.descriptor;
}

// Counts sends, so a block sent twice counts twice while both are in the log.
std::size_t CLinuxFlrRetryWindow::Blocks() const {
    synch::Synchronize guard(_lock);
    return _sent.size();
}

std::size_t CLinuxFlrRetryWindow::Files() const {
    synch::Synchronize guard(_lock);
    return _files.size();
}

std::size_t CLinuxFlrRetryWindow::Waiting() const {
    synch::Synchronize guard(_lock);
    return _waiting.size();
}

}  // namespace filerestore::linuxflr
