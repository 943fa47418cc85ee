// Throughput of the appliance's sending pipeline alone (walk, dispatch, block
// processing, serialize) over 1 GiB of mixed data, with compression and checksums on,
// into a stream that discards what it is given. Reports the share of one core that the
// serialize thread and each block processing thread use, and compares the pipeline with
// ProcessOnWrite of one block on one thread times the number of processing threads.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/appliance/LinuxFlrFlowSender.h"
#include "linuxflr/LinuxFlrManager.h"
#include "linuxflr/LinuxFlrWorkerPathMapping.h"
#include "linuxflr/LinuxFlrWorkerRestoreTaskInfo.h"
#include "linuxflr/LinuxFlrWorkerState.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

using namespace filerestore::linuxflr;

namespace {

// Drops every byte written. A read waits until Exit is to be answered (then yields the
// Exit event, zeros) or the stream is broken off.
class DiscardStream final : public io::binary_stream_tt {
public:
    DiscardStream() {
        SetBreakOff([this] {
            std::lock_guard<std::mutex> guard(_mutex);
            _broken = true;
            _cv.notify_all();
        });
    }
    ~DiscardStream() { SetBreakOff({}); }

    long write(const void*, long count) override {
        _written.fetch_add(count, std::memory_order_relaxed);
        return count;
    }
    long read(void* data, long count) override {
        std::unique_lock<std::mutex> lock(_mutex);
        _cv.wait(lock, [&] { return _answerExit || _broken; });
        if (_broken) throw exc::CRuntimeExc("Connection was broken off");
        std::memset(data, 0, static_cast<std::size_t>(count));
        return count;
    }
    void AnswerExit() {
        std::lock_guard<std::mutex> guard(_mutex);
        _answerExit = true;
        _cv.notify_all();
    }
    long Written() const { return _written.load(std::memory_order_relaxed); }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    bool _answerExit = false;
    bool _broken = false;
    std::atomic<long> _written{0};
};

// The source: 96 files of 8 MiB of word text (compressible), 32 of 8 MiB of random
// bytes and 1024 files of 4 KiB text, 1 GiB and 4 MiB in all, in 4 folders. Made once.
struct Source {
    std::string root;
    long files = 0;
    long bytes = 0;

    Source() {
        char pattern[] = "/tmp/linuxflr-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        root = pattern;
        std::mt19937 rng(5);
        const char* words[] = {"restore ", "block ",     "folder ",    "file ",  "metadata ", "checksum ",
                               "appliance ", "guest ", "2024-01-01 ", "\n",     "permission ", "owner "};
        std::vector<char> text(8 << 20), noise(8 << 20);
        for (std::size_t i = 0; i < text.size();) {
            const char* w = words[rng() % 12];
            for (std::size_t k = 0; w[k] && i < text.size(); ++k) text[i++] = w[k];
        }
        for (int f = 0; f < 128; ++f) {
            const std::string folder = root + "/d" + std::to_string(f % 4);
            std::filesystem::create_directories(folder);
            const bool random = f % 4 == 3;
            if (random)
                for (auto& b : noise) b = static_cast<char>(rng());
            Write(folder + "/big" + std::to_string(f), random ? noise : text, text.size());
        }
        for (int f = 0; f < 1024; ++f) Write(root + "/d" + std::to_string(f % 4) + "/small" + std::to_string(f),
                                             text, 4096);
    }
    ~Source() {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }
    void Write(const std::string& path, const std::vector<char>& data, std::size_t size) {
        std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
        ++files;
        bytes += static_cast<long>(size);
    }
};

const Source& TheSource() {
    static Source source;
    return source;
}

// CPU clocks of the pipeline threads, caught from the line each thread logs as it starts.
struct ThreadClocks {
    std::mutex mutex;
    clockid_t serialize{};
    std::vector<clockid_t> processing;

    static long Now(clockid_t clock) {
        timespec t{};
        clock_gettime(clock, &t);
        return t.tv_sec * 1000000000L + t.tv_nsec;
    }
};

void SendPipeline(benchmark::State& state) {
    const Source& source = TheSource();
    double serializeShare = 0, processingShare = 0, seconds = 0;
    int threads = 0;
    for (auto _ : state) {
        ThreadClocks clocks;
        logging::cli_log.set_sink([&clocks](logging::level_t, const std::string& line) {
            const bool serialize = line.find("{CLinuxFlrTaskBlockSerialize} was started") != std::string::npos;
            const bool processing = line.find("{CLinuxFlrTaskProcessBlock} was started") != std::string::npos;
            if (!serialize && !processing) return;
            clockid_t clock{};
            pthread_getcpuclockid(pthread_self(), &clock);
            std::lock_guard<std::mutex> guard(clocks.mutex);
            if (serialize)
                clocks.serialize = clock;
            else
                clocks.processing.push_back(clock);
        });
        DiscardStream stream;
        auto mapping = std::make_shared<CLinuxFlrWorkerPathMapping>(CLinuxFlrWorkerPathMapping::LinuxPath,
                                                                    CLinuxFlrWorkerPathMapping::LinuxPath);
        CLinuxFlrManager::Start(mapping, stream, true, true);
        const auto task = std::make_shared<CLinuxFlrWorkerRestoreTaskInfo>(util::str_utf82w(source.root), L"", true,
                                                                           L"bench", 0, 0, 0);
        CLinuxFlrManager::Restore(task);  // the scan is not timed; the walk starts here

        long serializeStart = 0;
        std::vector<long> processingStart;
        {
            std::lock_guard<std::mutex> guard(clocks.mutex);
            serializeStart = ThreadClocks::Now(clocks.serialize);
            for (auto c : clocks.processing) processingStart.push_back(ThreadClocks::Now(c));
        }
        const auto begin = std::chrono::steady_clock::now();
        for (;;) {
            const auto s = CLinuxFlrManager::State();
            if (!s->Exception().empty()) {
                state.SkipWithError(util::str_w2utf8(s->Exception()).c_str());
                break;
            }
            if (s->FilesTransmitted() == source.files && s->BytesTransmitted() == source.bytes) break;
            synch::IThread::Sleep(1);
        }
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        {
            std::lock_guard<std::mutex> guard(clocks.mutex);
            serializeShare += (ThreadClocks::Now(clocks.serialize) - serializeStart) / 1e9 / elapsed;
            double busy = 0;
            for (std::size_t i = 0; i < clocks.processing.size(); ++i)
                busy += (ThreadClocks::Now(clocks.processing[i]) - processingStart[i]) / 1e9 / elapsed;
            threads = static_cast<int>(clocks.processing.size());
            processingShare += threads ? busy / threads : 0;
        }
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        stream.AnswerExit();
        CLinuxFlrManager::Stop();
        logging::cli_log.set_sink({});
    }
    const double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * source.bytes);
    state.counters["MB/s"] = source.bytes / 1e6 * n / seconds;
    state.counters["serialize_core_share"] = serializeShare / n;
    state.counters["processing_core_share"] = processingShare / n;
    state.counters["processing_threads"] = threads;
}
BENCHMARK(SendPipeline)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ProcessOnWrite (LZ4 + MD5) of one 1 MiB block on one thread, with the pipeline's mix:
// three text blocks to one random block. Times the processing thread count of this
// machine, it is the ceiling of the pipeline's throughput.
void SendPipelineSingleBlockCeiling(benchmark::State& state) {
    std::vector<unsigned char> text(kDataBlockSize), noise(kDataBlockSize);
    std::mt19937 rng(9);
    const char* words[] = {"restore ", "block ", "folder ", "file ", "metadata ", "checksum ", "\n"};
    for (std::size_t i = 0; i < text.size();) {
        const char* w = words[rng() % 7];
        for (std::size_t k = 0; w[k] && i < text.size(); ++k) text[i++] = static_cast<unsigned char>(w[k]);
    }
    for (auto& b : noise) b = static_cast<unsigned char>(rng());
    long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto block = std::make_unique<CLinuxFlrDataBlock>(0, kDataBlockSize);
        std::memcpy(block->Data(), (round++ % 4 == 3 ? noise : text).data(), kDataBlockSize);
        state.ResumeTiming();
        block->ProcessOnWrite(true, true);
        benchmark::DoNotOptimize(block->CompressedSize());
    }
    const int threads = CLinuxFlrFlowSender::ProcessThreadCount(util::GetCpuNum());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataBlockSize);
    state.counters["processing_threads"] = threads;
    state.counters["ceiling_MB/s"] = benchmark::Counter(static_cast<double>(kDataBlockSize) * threads / 1e6,
                                                        benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(SendPipelineSingleBlockCeiling)->Unit(benchmark::kMillisecond);

}  // namespace
