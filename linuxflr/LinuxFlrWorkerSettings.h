#pragma once
// What the host may set for the appliance side of a restore operation: the bounds of the
// stop sequence. The defaults suit a live restore.

#include <functional>
#include <string>

namespace filerestore::linuxflr {

// Moments of a restore at which a test may change the source (SLinuxFlrWorkerSettings).
enum class ESourceMoment {
    ItemPushed,      // the walk handed an item's command to the pipeline (its folder or file)
    FileReadToEnd,   // the last block of a file has been read, before the file is checked
    BlockReadAgain,  // a block the guest asked for again is about to be read from the file
};

struct SLinuxFlrWorkerSettings {
    // Stop gives up waiting on anything once it has seen no progress for this long:
    // progress is its own start, the Exit command written and every event from the
    // guest. A thread of the restore that has not ended by then (a read of a hung source,
    // a host call that never returns) is left to end by itself, cut off from the stream.
    int stopSilenceMs = 15000;
    // However many events the guest keeps sending after Exit (keep-alives while it makes
    // its writes durable), Stop waits no longer than this after Exit.
    int stopAfterExitMs = 600000;
    // For tests: called on the appliance's threads at each of those moments with the
    // item's source path, so that the source changes exactly then. Empty otherwise.
    std::function<void(ESourceMoment, const std::wstring& sourcePath)> sourceHook;
};

}  // namespace filerestore::linuxflr
