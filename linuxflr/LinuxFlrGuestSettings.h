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
};

}  // namespace filerestore::linuxflr
