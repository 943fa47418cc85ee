#pragma once
// A run of commands taken from a queue together: the first waited for, the others those
// already waiting behind it, so that the data blocks among them are processed together
// (their MD5 digests side by side, CLinuxFlrMd5).
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "synch/SyncLimitedList.h"

namespace filerestore::linuxflr {

class CLinuxFlrChainCommand;
class CLinuxFlrDataBlock;

class CLinuxFlrCommandBatch {
public:
    using queue_t = synch::CSyncLimitedList<CLinuxFlrChainCommand>;

    // The commands beyond its first that every batch sharing it may hold together, so
    // that the threads of one stage hold at most that many more than one each, however
    // many of them there are.
    class CShare {
    public:
        explicit CShare(long extra) : _extra(extra) {}
        // For a stage of at most `threads` threads: together they hold
        // CLinuxFlrMd5::kLanes commands, or one each when there are more threads.
        static std::shared_ptr<CShare> ForThreads(int threads);
        bool TryTake();
        void Give(long count) { _held.fetch_sub(count); }
        long Held() const { return _held.load(); }

    private:
        const long _extra;
        std::atomic<long> _held{0};
    };

    // At most `limit` commands (at least one) per Take; the ones beyond the first also
    // within `share` when one is given.
    explicit CLinuxFlrCommandBatch(std::size_t limit, std::shared_ptr<CShare> share = nullptr);
    ~CLinuxFlrCommandBatch();
    CLinuxFlrCommandBatch(const CLinuxFlrCommandBatch&) = delete;
    CLinuxFlrCommandBatch& operator=(const CLinuxFlrCommandBatch&) = delete;

    // Drops what the batch holds (and gives its share back), waits at most `timeoutMs`
    // for a command, then takes those waiting without a wait, up to the limits. False
    // when no command came.
    bool Take(queue_t& queue, int timeoutMs);

    // The commands in the order taken; the caller may move them out.
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>>& Commands() { return _commands; }
    // The blocks of the DataBlock and DataBlockRetry commands, in the same order; valid
    // while the commands are held.
    std::span<CLinuxFlrDataBlock* const> Blocks() const { return _blocks; }

private:
    void Clear();
    void Add(std::shared_ptr<CLinuxFlrChainCommand> command);

    std::size_t _limit;
    std::shared_ptr<CShare> _share;
    long _shared = 0;
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>> _commands;
    std::vector<CLinuxFlrDataBlock*> _blocks;
};

}  // namespace filerestore::linuxflr
