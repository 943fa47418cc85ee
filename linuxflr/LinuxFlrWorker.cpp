#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrFlowReceiver.h"
#include "platform/Logging.h"

namespace filerestore::linuxflr {

// ---------------------------------------------------------------------------------
// Appliance side
// ---------------------------------------------------------------------------------

// (appliance members go here)

// ---------------------------------------------------------------------------------
// Guest side entry
// ---------------------------------------------------------------------------------

void CLinuxFlrWorker::ServerHandler(CLinuxFlrStream& stream) {
    logging::cli_log.info("[LinuxFLR] Transmission protocol opened");
    auto receiver = std::make_shared<CLinuxFlrFlowReceiver>(stream);
    receiver->Join();
    logging::cli_log.info("[LinuxFLR] Transmission protocol closed");
}

}  // namespace filerestore::linuxflr
