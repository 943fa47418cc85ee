/*
 * Gathers queued commands into one batch so that the digests of their data blocks can be computed
 * together. Take empties the previous batch, waits for one command, then adds others while the
 * limit, the queue and the shared allowance permit. Each command beyond the first costs one unit
 * of that allowance, which Clear returns on the next Take or on destruction.
 */
#include "linuxflr/wire/LinuxFlrCommandBatch.h"

#include <algorithm>
#include <utility>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrMd5.h"

namespace filerestore::linuxflr {

std::shared_ptr<CLinuxFlrCommandBatch::CShare> CLinuxFlrCommandBatch::CShare::ForThreads(int threads) {
    return std::make_shared<CShare>(std::max<long>(0, static_cast<long>(CLinuxFlrMd5::kLanes) - threads));
}

bool CLinuxFlrCommandBatch::CShare::TryTake() {
    // fetch_add yields the count before this call: with _extra 3, earlier counts 0 to 2 succeed,
    // while 3 fails and is undone.
    if (_held.fetch_add(1) < _extra) return true;
    _held.fetch_sub(1);
    return false;
}

CLinuxFlrCommandBatch::CLinuxFlrCommandBatch(std::size_t limit, std::shared_ptr<CShare> share)
    : _limit(std::max<std::size_t>(limit, 1)), _share(std::move(share)) {
    _commands.reserve(_limit);
    _blocks.reserve(_limit);
}

CLinuxFlrCommandBatch::~CLinuxFlrCommandBatch() { Clear(); }

void CLinuxFlrCommandBatch::Clear() {
    _commands.clear();
    _blocks.clear();
    if (_share && _shared != 0) _share->Give(_shared);
    _shared = 0;
}

bool CLinuxFlrCommandBatch::Take(queue_t& queue, int timeoutMs) {
    Clear();
    std::shared_ptr<CLinuxFlrChainCommand> command;
    if (!queue.Pop(command, timeoutMs) || !command) return false;
    Add(std::move(command));
    while (_commands.size() < _limit && queue.Count() > 0) {
        if (_share && !_share->TryTake()) break;
        // Counted before the Pop, so the unit is still returned by Clear when another thread has
        // emptied the queue meanwhile.
        if (_share) ++_shared;
        if (!queue.Pop(command, 0) || !command) break;
        Add(std::move(command));
    }
    return true;
}

void CLinuxFlrCommandBatch::Add(std::shared_ptr<CLinuxFlrChainCommand> command) {
    const int code = command->Command();
    if (code == ECommand::DataBlock || code == ECommand::DataBlockRetry)
        if (CLinuxFlrDataBlock* block = command->Block().get()) _blocks.push_back(block);
    _commands.push_back(std::move(command));
}

}  // namespace filerestore::linuxflr
