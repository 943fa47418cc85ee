// The guest's cost for many small files: 20,000 files of 1 to 16 KiB in 1,000 folders
// restored through ServerHandler over an in-memory connection, as a new tree (keep
// mode, empty target) and over an existing copy of it (overwrite mode). The stream is
// built once; each iteration times from the first command byte to the guest's Exit
// event, so folder creation, every file's open, write, metadata and name, and the
// final sync are all in. LINUXFLR_BENCH_DIR chooses the file system (default /tmp).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchScratch.h"
#include "../tests/GuestCommandWriter.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/Util.h"

using filerestore::linuxflr::CLinuxFlrStream;
using filerestore::linuxflr::CLinuxFlrWorker;

namespace {

const int kFolders = 1000;
const int kFilesPerFolder = 20;

class BufferStream final : public io::binary_stream_tt {
public:
    long write(const void* data, long count) override {
        bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
        return count;
    }
    long read(void*, long) override { throw std::runtime_error("write only"); }
    std::string bytes;
};

// The whole restore of `root` (a folder that the guest creates in `parent`).
std::string BuildStream(const std::string& root, bool overwrite) {
    BufferStream buffer;
    CLinuxFlrStream stream(buffer);
    guest_test::GuestCommandWriter w(stream);
    const auto W = [](const std::string& p) { return util::str_utf82w(p); };
    w.TaskSettings(overwrite, L"20240101000000");
    w.Folder(W(root));
    unsigned seed = 1;
    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = root + "/d" + std::to_string(d);
        w.Folder(W(folder));
        for (int f = 0; f < kFilesPerFolder; ++f) {
            seed = seed * 1103515245u + 12345u;
            const std::size_t size = 1024 + (seed >> 8) % (15 * 1024 + 1);  // 1 to 16 KiB
            w.FileWithData(W(folder + "/f" + std::to_string(f) + ".dat"), guest_test::Bytes(size, seed),
                           guest_test::FileMeta(0640), {true, false, false});
        }
        w.FolderAcl(W(folder), guest_test::FolderMeta(0750));
    }
    w.FolderAcl(W(root), guest_test::FolderMeta(0755));
    w.Exit();
    return std::move(buffer.bytes);
}

// Serves `bytes` to one ServerHandler; returns once its Exit event has arrived.
void Serve(const std::string& bytes) {
    auto pair = io::memory_stream_t::Pair();
    CLinuxFlrStream appliance(*pair.first), guest(*pair.second);
    std::thread server([&] { CLinuxFlrWorker::ServerHandler(guest); });
    std::thread writer([&] {
        const long chunk = 1 << 20;
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            pair.first->write(bytes.data() + at, static_cast<long>(std::min<std::size_t>(chunk, bytes.size() - at)));
    });
    bool failed = false;
    for (;;) {
        const auto event = guest_test::ReadEvent(appliance);
        if (event.code == guest_test::EEvent::Exception) failed = true;
        if (event.code == guest_test::EEvent::Exit) break;
    }
    writer.join();
    pair.first->Close();
    server.join();
    if (failed) throw std::runtime_error("the guest reported a failure");
}

void GuestSmallFiles(benchmark::State& state) {
    const bool overwrite = state.range(0) != 0;
    logging::cli_log.set_min_level(logging::level_t::err);
    ScratchDir scratch;
    const std::string root = scratch.path + "/tree";
    const std::string stream = BuildStream(root, overwrite);
    const std::string first = overwrite ? BuildStream(root, false) : std::string();
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
        if (overwrite) Serve(first);  // the tree that is overwritten
        ::sync();
        state.ResumeTiming();
        Serve(stream);
    }
    state.counters["files/s"] = benchmark::Counter(double(kFolders * kFilesPerFolder) * double(state.iterations()),
                                                   benchmark::Counter::kIsRate);
    state.SetLabel(overwrite ? "overwrite an existing tree" : "new tree");
}
// Wall time depends much on what else the machine writes; the CPU time of the whole
// process (all guest threads) is the steadier figure for comparing two builds.
BENCHMARK(GuestSmallFiles)
    ->ArgName("overwrite")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace
