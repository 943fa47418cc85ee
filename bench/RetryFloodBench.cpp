// Peak memory of the appliance under a flood of 1,000,000 BlockRetry events from a guest,
// all for the one block of a 4 KiB file that has been sent: the guest reads (and drops)
// whatever the appliance sends, never confirms anything, and ends the flood with one
// Stat event, so that the flood has been read whole once its count shows. Reports the
// peak resident set size before and after the flood (ru_maxrss, so run it alone:
// --benchmark_filter=RetryFlood).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrContext.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/Util.h"
#include "platform/ZepArgs.h"

using namespace filerestore::linuxflr;

namespace {

constexpr long kEvents = 1000000;

double PeakRssMiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

std::shared_ptr<CLinuxFlrWorkerPathMapping> Mapping(const std::string& source) {
    auto bag = zep::CZEPCommandArgs::Create();
    bag->SetString("PathMapping.SourcePathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.SourcePath[]",
                         std::make_shared<std::vector<std::wstring>>(1, util::str_utf82w(source)));
    bag->SetString("PathMapping.TargetPathType", "LinuxPath");
    bag->SetWStringArray("PathMapping.TargetPath[]", std::make_shared<std::vector<std::wstring>>(1, L"/t"));
    return CLinuxFlrWorkerPathMapping::FromZepArgs(bag);
}

void BM_RetryFlood(benchmark::State& state) {
    logging::cli_log.set_sink([](logging::level_t, const std::string&) {});
    char pattern[] = "/tmp/linuxflr-bench-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    std::ofstream(dir + "/f", std::ios::binary) << std::string(4096, 'x');

    for (auto _ : state) {
        auto [appliance, guest] = io::memory_stream_t::Pair();
        auto context = CLinuxFlrContext::Create(Mapping(dir), *appliance, false, true);
        auto worker = std::make_shared<CLinuxFlrWorker>(synch::CTrigger::Create(), context);
        synch::IThread::Run(worker);
        // The guest's reading side: drops everything until the stream closes.
        std::thread reader([&guest = *guest] {
            try {
                char sink[65536];
                for (;;) guest.read(sink, 1);
            } catch (const std::exception&) {
            }
        });
        auto task = std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(L"/t/f", L"", true, L"TS", 0, 0, 0);
        worker->AddRestoreTask(CLinuxFlrWorkerRestoreTaskInfo::CreateWithStat(task, 1, 0, 4096));
        while (context->State()->BytesTransmitted() < 4096) synch::IThread::Sleep(1);
        const double before = PeakRssMiB();

        CLinuxFlrStream events(*guest);
        for (long i = 0; i < kEvents; ++i) {
            events.WriteInt32(EEvent::BlockRetry);
            events.WriteWString(L"/t/f");
            events.WriteWString(L"/t/f");
            events.WriteUInt64(0);
            events.WriteInt32(4096);
            events.WriteInt32(1);
        }
        events.WriteInt32(EEvent::Stat);
        events.WriteInt64(0);
        events.WriteInt64(1);
        events.WriteInt64(4096);
        while (context->State()->FilesRestored() < 1 && context->State()->Exception().empty())
            synch::IThread::Sleep(1);
        const double after = PeakRssMiB();
        events.WriteInt32(EEvent::Exit);
        worker->Stop();
        guest->Close();
        reader.join();
        state.counters["peak_rss_before_MiB"] = before;
        state.counters["peak_rss_after_MiB"] = after;
    }
    std::filesystem::remove_all(dir);
    logging::cli_log.set_sink({});
}

BENCHMARK(BM_RetryFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
