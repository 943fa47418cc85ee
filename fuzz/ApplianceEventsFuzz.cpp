// The appliance's event reader: the event monitor's loop over what a guest sends, into a
// restore context that offered the protocol extension, then a progress snapshot and the
// dispatch task serving every retry request that got through, from a real source file.
// An input that begins with ExtensionAnswer brings the answer itself (the features are
// then never chosen); any other input meets a connection on which every feature was
// chosen, so that the extension's events are read.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/appliance/LinuxFlrTaskDispatchCommand.h"
#include "linuxflr/appliance/LinuxFlrTaskEventMonitor.h"
#include "linuxflr/wire/LinuxFlrChainCommand.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "platform/Synch.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

using namespace filerestore::linuxflr;

namespace {

// The guest names the seeds' items below this folder; the appliance reads them from a
// folder of its own with a 3 MiB and 10-byte file `f`.
const std::wstring kTarget = L"/tmp/linuxflr-fuzz";
std::string gSource;

void RemoveSource() {
    std::error_code ignored;
    std::filesystem::remove_all(gSource, ignored);
}

std::shared_ptr<CLinuxFlrWorkerPathMapping> Mapping() {
    auto bag = zep::CZEPCommandArgs::Create();
    bag->SetString("PathMapping.SourcePathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.SourcePath[]",
                         std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(gSource)));
    bag->SetString("PathMapping.TargetPathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.TargetPath[]", std::make_shared<std::vector<std::wstring>>(1, kTarget));
    return CLinuxFlrWorkerPathMapping::FromZepArgs(bag);
}

// Serves what the monitor queued, as the dispatch task does between commands; a refused
// request fails the task in a restore, here it is only counted out.
void ServeRetries(const std::shared_ptr<CLinuxFlrContext>& context) {
    auto trigger = synch::CTrigger::Create();
    auto input = std::make_shared<CLinuxFlrTaskDispatchCommand::queue_t>(8);
    auto output = std::make_shared<CLinuxFlrTaskDispatchCommand::queue_t>(8);
    CLinuxFlrTaskDispatchCommand dispatch(trigger, context, input, output);
    for (;;) {
        bool served = false;
        try {
            served = dispatch.RetryBlock();
        } catch (const std::exception&) {
            continue;  // that request was taken and refused; the next one may be served
        }
        if (!served) break;
        std::shared_ptr<CLinuxFlrChainCommand> command;
        while (output->Pop(command, 0) && command) {
            if (command->Command() != ECommand::DataBlockRetry || !command->Block())
                fuzz::Violated("a retry request gave something else than a retried block");
            command.reset();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    char pattern[] = "/tmp/linuxflr-fuzz-appliance-XXXXXX";
    if (!::mkdtemp(pattern)) {
        std::perror("mkdtemp");
        std::exit(1);
    }
    gSource = pattern;
    std::atexit(RemoveSource);
    std::ofstream(gSource + "/f", std::ios::binary) << std::string((3u << 20) + 10, 'f');
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::buffer_stream_t in(data, size);
    auto context = CLinuxFlrContext::Create(Mapping(), in, true, true);
    SLinuxFlrRestoreOptions options;
    options.offerExtension = true;
    options.keepGoing = true;
    options.collectItemReports = true;
    context->SetRestoreOptions(options);
    std::int32_t first = -1;
    if (size >= 4) std::memcpy(&first, data, 4);
    if (first != EEvent::ExtensionAnswer) {
        context->Extension()->RecordAnswer(EExtension::Version, EExtension::AllFeatures);
        context->Extension()->Choose();
    }
    // A restore under way: what was announced and forwarded, and the blocks of `f` that
    // the guest may ask for again.
    const std::wstring file = util::str_utf82w(gSource + "/f");
    context->AddSourceRoot(util::str_utf82w(gSource));
    context->StatIncrementTotal(3, 5, (3 << 20) + 10);
    context->StatIncrementForwarded(3, 5);
    for (unsigned long block = 0; block < 3; ++block)
        context->BlockForwarded(file, block << 20, 1 << 20, CLinuxFlrContext::EBlockSend::First);
    context->BlockForwarded(file, 3ul << 20, 10, CLinuxFlrContext::EBlockSend::First);
    CLinuxFlrTaskEventMonitor monitor(synch::CTrigger::Create(), context);
    monitor.Main();  // on this thread: ends at Exit or at the end of the input
    auto state = context->State();
    (void)state;
    (void)context->Extension()->TakeReports();
    ServeRetries(context);
    return 0;
}
