#pragma once
// The data blocks that the guest may still ask for again, and its retry requests that
// wait to be served, both bounded.
//
// The guest confirms what it has written with Stat events that count bytes, not blocks.
// It handles commands strictly in stream order and asks for a damaged block again when it
// reaches it, before it counts any later block; it counts every block it writes once. So
// once the restored bytes reach the bytes of every block sent up to and including a
// block (its mark), the guest has passed that block and any request for it has already
// been read: the block leaves the window. A guest that confirms nothing still leaves only
// the most recent blocks here: at most `maxBlocks` of them, and the paths of their files
// within `maxPathBytes`; the oldest go first.
//
// A request is admitted only for a range inside a block in the window; requests for one
// block are merged (the later one wins), so the waiting list holds at most one request
// per block, never more than `maxBlocks`, and their paths within `maxPathBytes`.
//
// Each request carries what its file was when the send of it was opened (its stamp), so
// that the block read again can be checked against that; and the window keeps the ranges
// the guest is missing of each file (asked for, not sent again yet). A copy of a file
// withdrawn from the guest takes its waiting requests with it; until the guest confirms
// the withdrawal, requests for the file are for that copy and are never queued (the
// guest handles commands and sends events in order, so requests for a copy sent after
// come only after its confirmation). The confirmation says how many bytes of that copy
// the guest never counted.
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/FileObject.h"
#include "platform/Synch.h"
#include "platform/ThreadAnnotations.h"

namespace filerestore::linuxflr {

class CLinuxFlrDataBlockDescriptor;

class CLinuxFlrRetryWindow {
public:
    static constexpr std::size_t kMaxBlocks = 65536;
    static constexpr std::size_t kMaxPathBytes = 16u << 20;

    explicit CLinuxFlrRetryWindow(std::size_t maxBlocks = kMaxBlocks, std::size_t maxPathBytes = kMaxPathBytes);
    CLinuxFlrRetryWindow(const CLinuxFlrRetryWindow&) = delete;
    CLinuxFlrRetryWindow& operator=(const CLinuxFlrRetryWindow&) = delete;

    // A block of `sourcePath` (a first send or a retry) has been handed on towards the
    // stream, in stream order. `stamp`, when given, is the file as this send of it found
    // it at its opening; requests for the file carry the last one given.
    void Sent(const std::wstring& sourcePath, unsigned long offset, int size,
              const filesys::file_stamp_t* stamp = nullptr);
    // The block of `sourcePath` at `offset` went out again: the guest is no longer missing
    // it (should it arrive damaged, the guest's next request says so).
    void Served(const std::wstring& sourcePath, unsigned long offset);
    // The guest's copy of `sourcePath` is being withdrawn (AbandonFile): its waiting
    // requests are dropped, and later ones are noted but not queued until the guest
    // confirms the withdrawal.
    void Withdrawn(const std::wstring& sourcePath);
    // The guest confirmed the oldest withdrawal of `sourcePath`: the bytes of that copy it
    // was still missing, which it never counted as restored.
    long WithdrawConfirmed(const std::wstring& sourcePath);
    // Bytes of a file that the guest counts as restored without a block (a hole), handed
    // on in stream order: they count towards the marks of the blocks after them.
    void Passed(unsigned long bytes);
    // The guest has reported `restoredBytes` restored bytes in all.
    void Confirmed(long restoredBytes);

    // Queues the request, or merges it into the waiting one for the same block (the
    // later range and target path and the higher try number win). Empty when admitted, else the
    // reason for the refusal; nothing is kept for a refused request.
    std::string Request(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor);
    // Queues without asking the window (merged as by Request); for requests the caller
    // has vouched for.
    void Push(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor);
    // The oldest waiting request, or an empty pointer; `stamp`, when given, gets the stamp
    // of the file's send the request is for (empty when none was given).
    std::shared_ptr<CLinuxFlrDataBlockDescriptor> Pop(std::optional<filesys::file_stamp_t>* stamp = nullptr);

    // What the window holds now: blocks, distinct files, waiting requests.
    std::size_t Blocks() const;
    std::size_t Files() const;
    std::size_t Waiting() const;

private:
    using path_t = std::shared_ptr<const std::string>;
    struct SBlock {
        int size = 0;
        int copies = 0;  // sends of the block still in the window
    };
    struct SFile {
        path_t path;
        std::map<unsigned long, SBlock> blocks;
        std::optional<filesys::file_stamp_t> stamp;
    };
    struct SSent {
        path_t path;
        unsigned long offset = 0;
        unsigned long mark = 0;  // bytes sent up to and including this block
    };
    using key_t = std::pair<std::string, unsigned long>;

    void EvictOldest() REQUIRES(*_lock);
    // The block of `path` that holds `offset`, and where it starts.
    const SBlock* Find(const std::string& path, unsigned long offset, unsigned long& blockOffset) const REQUIRES(*_lock);
    struct SWaiting {
        key_t key;
        std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor;
        std::optional<filesys::file_stamp_t> stamp;
    };
    static std::size_t PathBytes(const CLinuxFlrDataBlockDescriptor& descriptor);
    // Notes the range as missing on the guest, then queues it unless its file is being
    // withdrawn.
    void AdmitLocked(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor, key_t key) REQUIRES(*_lock);
    void PushLocked(std::shared_ptr<CLinuxFlrDataBlockDescriptor> descriptor, key_t key) REQUIRES(*_lock);

    const std::size_t _maxBlocks;
    const std::size_t _maxPathBytes;
    std::shared_ptr<synch::IUnnamedSemaphore> _lock;
    // Keys view the path held by the entry itself.
    std::unordered_map<std::string_view, SFile> _files GUARDED_BY(*_lock);
    std::deque<SSent> _sent GUARDED_BY(*_lock);
    std::size_t _pathBytes GUARDED_BY(*_lock) = 0;
    unsigned long _sentBytes GUARDED_BY(*_lock) = 0;
    unsigned long _confirmedBytes GUARDED_BY(*_lock) = 0;
    path_t _lastPath GUARDED_BY(*_lock);  // the file of the previous send, shared by its next blocks
    std::list<SWaiting> _waiting GUARDED_BY(*_lock);
    std::map<key_t, std::list<SWaiting>::iterator> _waitingByBlock GUARDED_BY(*_lock);
    std::size_t _waitingPathBytes GUARDED_BY(*_lock) = 0;
    // Ranges the guest asked for and has not been sent again, by file and offset; only
    // ranges of blocks in the window are admitted, so at most as many as those.
    std::map<std::string, std::map<unsigned long, int>> _missing GUARDED_BY(*_lock);
    // Withdrawals of each file that the guest has not confirmed yet.
    std::map<std::string, int> _withdrawals GUARDED_BY(*_lock);
};

}  // namespace filerestore::linuxflr
