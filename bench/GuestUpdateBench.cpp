// The guest's side of a second run: probes of 20,000 small files that are all up to date
// (a tree in 1,000 folders, each file looked at and compared, nothing written), and the
// block digests of one big changed file (its prepared copy made and every 1 MiB block
// digested), each timed from the first command byte to the guest's last answer or
// digest. LINUXFLR_BENCH_DIR chooses the file system (default /tmp); the big file's size
// in MiB is the benchmark's argument.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "BenchScratch.h"
#include "../tests/GuestCommandWriter.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "linuxflr/wire/LinuxFlrExtension.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/Util.h"

using filerestore::linuxflr::CLinuxFlrStream;
using filerestore::linuxflr::CLinuxFlrWorker;
namespace EExtension = filerestore::linuxflr::EExtension;

namespace {

const int kFolders = 1000;
const int kFilesPerFolder = 20;
// Also the block size in which the guest reports digests, so a file of N times this size yields N
// digests.
const long kMiB = 1 << 20;

// Records the commands in memory, so that one prepared stream can be replayed to a new guest in
// every iteration. It is only ever written to, hence the throwing read.
class BufferStream final : public io::binary_stream_tt {
public:
    long write(const void* data, long count) override {
        bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
        return count;
    }
    long read(void*, long) override { throw std::runtime_error("write only"); }
    std::string bytes;
};

std::wstring W(const std::string& p) { return util::str_utf82w(p); }

// Fills the probe from the file's own lstat result, so it describes exactly what is on disk until
// the caller alters a field. The file must already be complete when this is called.
guest_test::GuestCommandWriter::Probe ProbeOf(const std::string& path, int flags) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("no file " + path);
    guest_test::GuestCommandWriter::Probe p;
    p.size = st.st_size;
    p.mtimeSec = st.st_mtim.tv_sec;
    p.mtimeNsec = st.st_mtim.tv_nsec;
    p.mode = static_cast<int>(st.st_mode);
    p.uid = static_cast<int>(st.st_uid);
    p.gid = static_cast<int>(st.st_gid);
    p.flags = flags;
    return p;
}

// Serves `bytes` to one ServerHandler, reads events until `enough` says so, then ends
// the connection with Exit.
template <class Enough>
void Serve(const std::string& bytes, Enough enough) {
    auto pair = io::memory_stream_t::Pair();
    CLinuxFlrStream appliance(*pair.first), guest(*pair.second);
    std::thread server([&] { CLinuxFlrWorker::ServerHandler(guest); });
    // Commands are sent from their own thread, so that this one can read the guest's events while
    // the sending still goes on.
    std::thread writer([&] {
        const long chunk = 1 << 20;
        // The last piece is cut to what is left: 2.5 MiB go out as 1, 1 and 0.5 MiB.
        for (std::size_t at = 0; at < bytes.size(); at += chunk)
            pair.first->write(bytes.data() + at, static_cast<long>(std::min<std::size_t>(chunk, bytes.size() - at)));
    });
    bool failed = false;
    for (;;) {
        const auto event = guest_test::ReadEvent(appliance);
        if (event.code == guest_test::EEvent::Exception) failed = true;
        // A failure ends the loop before `enough` is asked, so the predicates never see an
        // Exception event.
        if (failed || enough(event)) break;
    }
    // The writer must be done before Exit is sent: both write to the same end, and Exit could
    // otherwise land in the middle of a recorded command.
    writer.join();
    guest_test::GuestCommandWriter(appliance).Exit();
    // Events still under way are read and dropped until the guest's Exit arrives.
    while (guest_test::ReadEvent(appliance).code != guest_test::EEvent::Exit) {
    }
    pair.first->Close();
    server.join();
    // Thrown only now, as destroying a std::thread that has not been joined would end the program.
    if (failed) throw std::runtime_error("the guest reported a failure");
}

// Has to be recorded ahead of the probes: offers the extension in the task settings, then selects
// its version and features.
void Agree(guest_test::GuestCommandWriter& w) {
    w.TaskSettingsFlags(1 | EExtension::OfferFlag, L"20240101000000");
    w.ExtensionSelect(EExtension::Version, EExtension::GuestFeatures);
}

void GuestProbesUpToDate(benchmark::State& state) {
    logging::cli_log.set_min_level(logging::level_t::err);
    ScratchDir scratch;
    const std::string root = scratch.path + "/tree";
    ::mkdir(root.c_str(), 0755);
    BufferStream buffer;
    CLinuxFlrStream stream(buffer);
    guest_test::GuestCommandWriter w(stream);
    Agree(w);
    w.Folder(W(root));
    unsigned seed = 1;
    for (int d = 0; d < kFolders; ++d) {
        const std::string folder = root + "/d" + std::to_string(d);
        ::mkdir(folder.c_str(), 0755);
        w.Folder(W(folder));
        for (int f = 0; f < kFilesPerFolder; ++f) {
            // Unsigned overflow wraps, so each run gets the same sizes, from 1024 to 16384 bytes.
            // The first step makes seed 1103527590; shifted by 8 that is 4310654, modulo 15361 it
            // is 9574, and the file gets 10598 bytes.
            seed = seed * 1103515245u + 12345u;
            const std::string path = folder + "/f" + std::to_string(f) + ".dat";
            // The temporary stream closes at the end of this statement, so the lstat in ProbeOf
            // sees the full size and the final mtime.
            std::ofstream(path, std::ios::binary) << guest_test::Bytes(1024 + (seed >> 8) % (15 * 1024 + 1), seed);
            w.ProbeFile(W(path), ProbeOf(path, 0));
        }
        w.FolderAcl(W(folder), guest_test::FolderMeta(0755));
    }
    w.FolderAcl(W(root), guest_test::FolderMeta(0755));
    const int probes = kFolders * kFilesPerFolder;
    for (auto _ : state) {
        int answered = 0;
        // Other events are passed over; the connection is finished at the 20,000th answer, and any
        // answer but 1 (up to date) aborts the run.
        Serve(buffer.bytes, [&](const guest_test::GuestEvent& e) {
            if (e.code != guest_test::EEvent::ProbeAnswer) return false;
            if (e.answer != 1) throw std::runtime_error("a file was not up to date");
            return ++answered == probes;
        });
    }
    state.counters["probes/s"] = benchmark::Counter(double(probes) * double(state.iterations()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(GuestProbesUpToDate)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime()->Iterations(3);

void GuestBlockDigests(benchmark::State& state) {
    logging::cli_log.set_min_level(logging::level_t::err);
    const long mib = state.range(0);
    ScratchDir scratch;
    const std::string path = scratch.path + "/big";
    {
        // The inner scope closes the file before ProbeOf reads its size and mtime.
        std::ofstream out(path, std::ios::binary);
        for (long i = 0; i < mib; ++i) out << guest_test::Bytes(static_cast<std::size_t>(kMiB), static_cast<unsigned>(i));
    }
    BufferStream buffer;
    CLinuxFlrStream stream(buffer);
    guest_test::GuestCommandWriter w(stream);
    Agree(w);
    auto probe = ProbeOf(path, 2);
    // One second off the mtime on disk is enough to make the file count as changed, though size
    // and content stay the same.
    probe.mtimeSec += 1;  // changed
    w.ProbeFile(W(path), probe);
    for (auto _ : state) {
        long digests = 0;
        Serve(buffer.bytes, [&](const guest_test::GuestEvent& e) {
            if (e.code == guest_test::EEvent::ProbeAnswer && e.answer != 2) throw std::runtime_error("no copy made");
            // A digest takes 16 bytes and one event may carry several: 160 bytes count as 10
            // blocks.
            if (e.code == guest_test::EEvent::BlockDigests) digests += static_cast<long>(e.digests.size() / 16);
            return digests == mib;
        });
    }
    state.counters["MiB/s"] = benchmark::Counter(double(mib) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(GuestBlockDigests)
    ->ArgName("MiB")
    ->Arg(1024)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Iterations(3);

}  // namespace
