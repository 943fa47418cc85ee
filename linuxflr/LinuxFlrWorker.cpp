#include "linuxflr/LinuxFlrWorker.h"

namespace filerestore::linuxflr {

// ---------------------------------------------------------------------------------
// Appliance side
// ---------------------------------------------------------------------------------

// (appliance members go here)

// ---------------------------------------------------------------------------------
// Guest side entry
// ---------------------------------------------------------------------------------

void CLinuxFlrWorker::ServerHandler(CLinuxFlrStream& stream) {
    (void)stream;  // built with the receiving pipeline
}

}  // namespace filerestore::linuxflr
