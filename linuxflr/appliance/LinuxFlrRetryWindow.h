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
#include <cstddef>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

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
    // stream, in stream order.
    void Sent(const std::wstring& sourcePath, unsigned long offset, int size);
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
    // The oldest waiting request, or an empty pointer.
    std::shared_ptr<CLinuxFlrDataBlockDescriptor> Pop();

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
    };
    static std::size_t PathBytes(const CLinuxFlrDataBlockDescriptor& descriptor);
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
};

}  // namespace filerestore::linuxflr
