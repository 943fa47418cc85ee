#pragma once
// Settings of the guest side of one connection, given to CLinuxFlrWorker::ServerHandler.
#include <functional>

#include "platform/DiskWriter.h"

namespace filerestore::linuxflr {

struct SGuestSettings {
    // How the connection's writer works: fdatasync per file, temporary files, limits.
    filesys::SDiskWriterOptions writer;
    // Called instead of the writer's own sync before the Exit event, when set (tests
    // use it to watch or hold the sync).
    std::function<void()> syncWritten;
    // Stat events are summed over at most this many milliseconds (and 256 items); 0
    // sends one per item or block.
    int statIntervalMs = 50;
    // Plain files are written on this many threads beside the one that carries out the
    // commands in order; 0 writes everything on that one thread.
    int writerThreads = 4;
};

}  // namespace filerestore::linuxflr
