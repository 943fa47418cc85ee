#pragma once
// A run of commands taken from a queue together: the first waited for, the others those
// already waiting behind it, so that the data blocks among them are processed together
// (their MD5 digests side by side, CLinuxFlrMd5).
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

    // At most `limit` commands (at least one) per Take.
    explicit CLinuxFlrCommandBatch(std::size_t limit);

    // Drops what the batch holds, waits at most `timeoutMs` for a command, then takes
    // those waiting without a wait, up to the limit. False when no command came.
    bool Take(queue_t& queue, int timeoutMs);

    // The commands in the order taken; the caller may move them out.
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>>& Commands() { return _commands; }
    // The blocks of the DataBlock and DataBlockRetry commands, in the same order; valid
    // while the commands are held.
    std::span<CLinuxFlrDataBlock* const> Blocks() const { return _blocks; }

private:
    void Add(std::shared_ptr<CLinuxFlrChainCommand> command);

    std::size_t _limit;
    std::vector<std::shared_ptr<CLinuxFlrChainCommand>> _commands;
    std::vector<CLinuxFlrDataBlock*> _blocks;
};

}  // namespace filerestore::linuxflr
