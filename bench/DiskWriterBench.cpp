// What confined resolution costs: the probe of one item at depth 1 or 8 below the
// anchor through the disk writer (folders held, each checked to stand at its name),
// against a plain lstat of the path, and one small file created, written and committed through the writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/DiskWriter.h"
#include "platform/FileInfo.h"
#include "platform/PosixAcl.h"

namespace {

struct Tree {
    explicit Tree(int depth) {
        char tmpl[] = "/tmp/linuxflr-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        leafFolder = root;
        for (int i = 0; i < depth; ++i) {
            leafFolder += {'/', static_cast<char>('a' + i)};
            ::mkdir(leafFolder.c_str(), 0755);
        }
        item = leafFolder + "/item";
        ::close(::open(item.c_str(), O_CREAT | O_WRONLY, 0644));
    }
    ~Tree() {
        ::nftw(root.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); }, 64,
               FTW_DEPTH | FTW_PHYS);
    }
    std::string root, leafFolder, item;
};

void BM_PlainLstat(benchmark::State& state) {
    Tree tree(static_cast<int>(state.range(0)));
    struct stat st {};
    for (auto _ : state) benchmark::DoNotOptimize(::lstat(tree.item.c_str(), &st));
}

void BM_ConfinedProbe(benchmark::State& state) {
    Tree tree(static_cast<int>(state.range(0)));
    filesys::CDiskWriter writer;
    writer.SetAnchorFor(tree.root + "/first", nullptr);
    for (auto _ : state) benchmark::DoNotOptimize(writer.KindOf(tree.item));
}

void BM_ConfinedSmallFile(benchmark::State& state) {
    Tree tree(static_cast<int>(state.range(0)));
    filesys::SDiskWriterOptions options;
    options.useTmpFile = state.range(1) != 0;
    filesys::CDiskWriter writer(options);
    writer.SetAnchorFor(tree.root + "/first", nullptr);
    util::CFileInfo info;
    info.mode = S_IFREG | 0640;
    const util::CPosixAclValue acl;
    const std::string data(1024, 'x');
    long n = 0;
    for (auto _ : state) {
        const std::string path = tree.leafFolder + "/f" + std::to_string(n++);
        auto id = writer.BeginFile({path, false, nullptr}, static_cast<std::int64_t>(data.size()));
        writer.WriteBlock(id, 0, data.data(), static_cast<int>(data.size()));
        writer.CommitFile(id, &info, &acl);
    }
}

}  // namespace

BENCHMARK(BM_PlainLstat)->Arg(1)->Arg(8);
// depth
BENCHMARK(BM_ConfinedProbe)->Arg(1)->Arg(8);
// depth, O_TMPFILE
BENCHMARK(BM_ConfinedSmallFile)->Args({1, 1})->Args({8, 1})->Args({1, 0})->Args({8, 0})->Iterations(20000);
