#pragma once
// What the host may set for the appliance side of a restore operation: the bounds of the
// stop sequence. The defaults suit a live restore.

namespace filerestore::linuxflr {

struct SLinuxFlrWorkerSettings {
    // Stop gives up waiting on anything once it has seen no progress for this long:
    // progress is its own start, the Exit command written and every event from the
    // guest. A thread of the restore that has not ended by then (a read of a hung source,
    // a host call that never returns) is left to end by itself, cut off from the stream.
    int stopSilenceMs = 15000;
    // However many events the guest keeps sending after Exit (keep-alives while it makes
    // its writes durable), Stop waits no longer than this after Exit.
    int stopAfterExitMs = 600000;
};

}  // namespace filerestore::linuxflr
