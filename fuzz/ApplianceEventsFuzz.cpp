// The appliance's event reader: the event monitor's loop over what a guest sends, into a
// restore context, then a progress snapshot and the retry list as the dispatch task
// takes it.
#include <cstdint>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/appliance/LinuxFlrTaskEventMonitor.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/Synch.h"

using namespace filerestore::linuxflr;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::buffer_stream_t in(data, size);
    auto mapping = std::make_shared<CLinuxFlrWorkerPathMapping>(CLinuxFlrWorkerPathMapping::LinuxPath,
                                                                CLinuxFlrWorkerPathMapping::LinuxPath);
    auto context = CLinuxFlrContext::Create(mapping, in, true, true);
    // A restore under way: what was announced and forwarded, and three blocks of one file
    // that the guest may ask for again (the seeds' paths).
    context->StatIncrementTotal(3, 5, 3 << 20);
    context->StatIncrementForwarded(3, 5);
    for (unsigned long block = 0; block < 3; ++block)
        context->BlockForwarded(L"/tmp/linuxflr-fuzz/f", block << 20, 1 << 20, false);
    CLinuxFlrTaskEventMonitor monitor(synch::CTrigger::Create(), context);
    monitor.Main();  // on this thread: ends at Exit or at the end of the input
    auto state = context->State();
    (void)state;
    while (context->RetryBlockPop()) {
    }
    return 0;
}
