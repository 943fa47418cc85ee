#include "linuxflr/wire/LinuxFlrCommandBatch.h"

#include <algorithm>
#include <utility>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"

namespace filerestore::linuxflr {

CLinuxFlrCommandBatch::CLinuxFlrCommandBatch(std::size_t limit) : _limit(std::max<std::size_t>(limit, 1)) {
    _commands.reserve(_limit);
    _blocks.reserve(_limit);
}

bool CLinuxFlrCommandBatch::Take(queue_t& queue, int timeoutMs) {
    _commands.clear();
    _blocks.clear();
    std::shared_ptr<CLinuxFlrChainCommand> command;
    if (!queue.Pop(command, timeoutMs) || !command) return false;
    Add(std::move(command));
    while (_commands.size() < _limit && queue.Count() > 0 && queue.Pop(command, 0) && command)
        Add(std::move(command));
    return true;
}

void CLinuxFlrCommandBatch::Add(std::shared_ptr<CLinuxFlrChainCommand> command) {
    const int code = command->Command();
    if (code == ECommand::DataBlock || code == ECommand::DataBlockRetry)
        if (CLinuxFlrDataBlock* block = command->Block().get()) _blocks.push_back(block);
    _commands.push_back(std::move(command));
}

}  // namespace filerestore::linuxflr
