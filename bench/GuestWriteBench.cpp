// The guest side writing many small files: 20,000 files of 1 KiB in 20 folders, at
// depth 1 (target/dNN/fNNNN) or 8 (target/a/b/c/d/e/f/dNN/fNNNN) below the folder that
// holds the request's first item, in keep-existing mode into an empty target, with
// checksums on and no compression. One iteration is one connection over a socket pair,
// from the first command to the guest's Exit event, the final sync included; the
// commands are prepared before the clock starts. Reports files per second.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../tests/GuestCommandWriter.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/LinuxFlrWorker.h"
#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/Util.h"

using namespace filerestore::linuxflr;

namespace {

constexpr int kFolders = 20;
constexpr int kFilesPerFolder = 1000;
constexpr std::size_t kFileSize = 1024;

// A byte stream that keeps what is written, to be replayed into the connection.
class RecordStream final : public io::binary_stream_tt {
public:
    long write(const void* data, long count) override {
        bytes.append(static_cast<const char*>(data), static_cast<std::size_t>(count));
        return count;
    }
    long read(void*, long) override { return 0; }
    std::string bytes;
};

std::string Folder(const std::string& root, int depth, int folder) {
    std::string path = root;
    for (int i = 1; i < depth; ++i) path += {'/', static_cast<char>('a' + i - 1)};
    char name[16];
    std::snprintf(name, sizeof name, "/d%02d", folder);
    return path + name;
}

// The whole command stream of one restore into `root`, Exit included.
std::string Commands(const std::string& root, int depth) {
    RecordStream record;
    CLinuxFlrStream stream(record);
    guest_test::GuestCommandWriter w(stream);
    w.TaskSettings(false, L"20260101000000");
    const std::string data = guest_test::Bytes(kFileSize, 7);
    auto fileMeta = guest_test::FileMeta(0640);
    std::wstring top = util::str_utf82w(root + "/top");
    w.Folder(top);
    std::string base = root + "/top";
    for (int i = 1; i < depth; ++i) {
        base += {'/', static_cast<char>('a' + i - 1)};
        w.Folder(util::str_utf82w(base));
    }
    for (int f = 0; f < kFolders; ++f) {
        const std::string folder = Folder(root + "/top", depth, f);
        w.Folder(util::str_utf82w(folder));
        for (int i = 0; i < kFilesPerFolder; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/f%04d", i);
            w.FileWithData(util::str_utf82w(folder + name), data, fileMeta);
        }
        w.FolderAcl(util::str_utf82w(folder), guest_test::FolderMeta(0750));
    }
    w.FolderAcl(top, guest_test::FolderMeta(0755));
    w.Exit();
    return record.bytes;
}

void RemoveTree(const std::string& root) {
    ::nftw(root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 64,
           FTW_DEPTH | FTW_PHYS);
}

void BM_GuestSmallFiles(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    logging::cli_log.set_min_level(logging::level_t::err);
    char tmpl[] = "/tmp/linuxflr-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    const std::string commands = Commands(root, depth);
    for (auto _ : state) {
        auto pair = io::fd_stream_t::SocketPair();
        std::thread guest([&] {
            CLinuxFlrStream stream(*pair.second);
            CLinuxFlrWorker::ServerHandler(stream);
        });
        std::thread events([&] {
            CLinuxFlrStream stream(*pair.first);
            try {
                while (guest_test::ReadEvent(stream).code != EEvent::Exit) {
                }
            } catch (const std::exception&) {
            }
        });
        pair.first->write(commands.data(), static_cast<long>(commands.size()));
        events.join();
        guest.join();
        state.PauseTiming();
        RemoveTree(root + "/top");
        state.ResumeTiming();
    }
    state.counters["files/s"] =
        benchmark::Counter(static_cast<double>(kFolders * kFilesPerFolder), benchmark::Counter::kIsIterationInvariantRate);
    RemoveTree(root);
    logging::cli_log.set_min_level(logging::level_t::info);
}

}  // namespace

BENCHMARK(BM_GuestSmallFiles)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
