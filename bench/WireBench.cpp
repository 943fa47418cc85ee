// Cost of preparing and verifying 1 MiB data blocks beside the raw LZ4 and MD5 calls
// they are built on, and the cost of handing an item through each queue.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/wire/LinuxFlrMd5.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/BinaryStream.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

using filerestore::linuxflr::CLinuxFlrDataBlock;
using filerestore::linuxflr::CLinuxFlrStream;
using filerestore::linuxflr::kDataBlockSize;

namespace {

// 0: compressible text, 1: random bytes.
const std::vector<unsigned char>& Content(int kind) {
    // Both vectors are built on the first call and only handed out by reference later, so fetching
    // content before a timed loop keeps the filling out of the figures. The fixed seeds make the
    // same bytes on every run, which keeps runs comparable.
    static const std::vector<unsigned char> text = [] {
        std::vector<unsigned char> v(kDataBlockSize);
        std::mt19937 rng(7);
        const char* words[] = {"restore ", "block ", "folder ", "file ", "metadata ", "checksum ", "appliance ",
                               "guest ", "0123 ", "\n"};
        std::size_t i = 0;
        while (i < v.size()) {
            // The 10 must equal the number of entries in words: a larger value would index past
            // the array, a smaller one would leave words unused.
            const char* w = words[rng() % 10];
            // The second condition cuts the last word short, so the text ends exactly at the block
            // size.
            for (std::size_t k = 0; w[k] && i < v.size(); ++k) v[i++] = static_cast<unsigned char>(w[k]);
        }
        return v;
    }();
    static const std::vector<unsigned char> random = [] {
        std::vector<unsigned char> v(kDataBlockSize);
        std::mt19937 rng(11);
        // Only the low 8 bits of each 32-bit number are kept, which leaves LZ4 practically no
        // repeats to find.
        for (auto& b : v) b = static_cast<unsigned char>(rng());
        return v;
    }();
    return kind == 0 ? text : random;
}

// The content is copied in, so work on the block leaves the shared vectors as they were.
std::shared_ptr<CLinuxFlrDataBlock> FilledBlock(int kind) {
    auto block = std::make_shared<CLinuxFlrDataBlock>(0, kDataBlockSize);
    std::memcpy(block->Data(), Content(kind).data(), kDataBlockSize);
    return block;
}

// Captures what a block writes, and plays it back to Read.
class BufferStream final : public io::binary_stream_tt {
public:
    ~BufferStream() = default;
    long write(const void* data, long count) override {
        const auto* p = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), p, p + count);
        return count;
    }
    // The caller must ask for no more than has been written and not yet read, since position
    // simply moves forward by count.
    long read(void* data, long count) override {
        std::memcpy(data, bytes.data() + position, static_cast<std::size_t>(count));
        position += static_cast<std::size_t>(count);
        return count;
    }
    std::vector<unsigned char> bytes;
    std::size_t position = 0;
};

const EVP_MD* Md5() {
    // Fetching searches the OpenSSL providers, so the result is kept for the life of the process
    // and the search is paid once, not per digest.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return md;
}

// The init call restarts the context, so one context serves any number of digests in turn. The
// digest buffer needs room for MD5's 16 bytes.
void RawMd5(EVP_MD_CTX* ctx, const unsigned char* data, std::size_t size, unsigned char* digest) {
    unsigned int length = 0;
    EVP_DigestInit_ex2(ctx, Md5(), nullptr);
    EVP_DigestUpdate(ctx, data, size);
    EVP_DigestFinal_ex(ctx, digest, &length);
}

void ContentArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"random", "compress", "checksum"});
    // Registers every combination, 2 x 2 x 2 = 8 runs. The order in Args is what the benchmarks
    // read back as range(0), range(1) and range(2), and must match ArgNames.
    for (int kind : {0, 1})
        for (int compress : {0, 1})
            for (int checkSum : {0, 1}) b->Args({kind, compress, checkSum});
}

void BM_ProcessOnWrite(benchmark::State& state) {
    auto block = FilledBlock(static_cast<int>(state.range(0)));
    const bool compress = state.range(1) != 0, checkSum = state.range(2) != 0;
    for (auto _ : state) {
        // The same block is prepared again in each iteration, so creating and filling it is not
        // timed.
        block->ProcessOnWrite(compress, checkSum);
        benchmark::DoNotOptimize(block->CompressedData());
        benchmark::ClobberMemory();
    }
    // Counts plain bytes, not compressed ones, so the throughput can be set beside that of the raw
    // calls.
    state.SetBytesProcessed(state.iterations() * kDataBlockSize);
    // A ratio of 0.25 would mean that 1 MiB went down to 256 KiB. A block that does not report
    // itself compressed counts as 1.0.
    state.counters["ratio"] = block->Compressed() ? static_cast<double>(block->CompressedSize()) / kDataBlockSize : 1.0;
}
BENCHMARK(BM_ProcessOnWrite)->Apply(ContentArgs);

void BM_ProcessOnRead(benchmark::State& state) {
    auto sent = FilledBlock(static_cast<int>(state.range(0)));
    sent->ProcessOnWrite(state.range(1) != 0, state.range(2) != 0);
    BufferStream buffer;
    CLinuxFlrStream stream(buffer);
    // Passing the block through the stream gives the loop one built by Read, as a receiver would
    // hold it, and not the sender's own object.
    sent->Write(stream);
    auto block = CLinuxFlrDataBlock::Read(stream);
    for (auto _ : state) {
        block->ProcessOnRead();
        benchmark::DoNotOptimize(block->Data());
        benchmark::ClobberMemory();
    }
    // Checked once after the loop so that the test itself is not timed. A damaged block turns the
    // run into an error instead of a misleading speed.
    if (block->NeedToRetry()) state.SkipWithError("block damaged");
    state.SetBytesProcessed(state.iterations() * kDataBlockSize);
}
BENCHMARK(BM_ProcessOnRead)->Apply(ContentArgs);

void BM_RawLz4Compress(benchmark::State& state) {
    const auto& in = Content(static_cast<int>(state.range(0)));
    // Sized for LZ4's worst case, because random bytes come out slightly larger than they went in;
    // a buffer of just one block could make the compression fail.
    std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(kDataBlockSize)));
    for (auto _ : state) {
        int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.data(), kDataBlockSize,
                                     static_cast<int>(out.size()));
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * kDataBlockSize);
}
BENCHMARK(BM_RawLz4Compress)->ArgName("random")->Arg(0)->Arg(1);

void BM_RawLz4Decompress(benchmark::State& state) {
    const auto& in = Content(static_cast<int>(state.range(0)));
    std::vector<char> compressed(static_cast<std::size_t>(LZ4_compressBound(kDataBlockSize)));
    // Compressed once, outside the timing. The exact length n has to be kept, as the decompressor
    // must be given the compressed size and not the larger capacity of the buffer.
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), compressed.data(), kDataBlockSize,
                                       static_cast<int>(compressed.size()));
    std::vector<char> out(kDataBlockSize);
    for (auto _ : state) {
        int m = LZ4_decompress_safe(compressed.data(), out.data(), n, kDataBlockSize);
        benchmark::DoNotOptimize(m);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kDataBlockSize);
}
BENCHMARK(BM_RawLz4Decompress)->ArgName("random")->Arg(0)->Arg(1);

void BM_RawMd5(benchmark::State& state) {
    const auto& in = Content(static_cast<int>(state.range(0)));
    // One context is reused by all iterations, so its allocation is not timed; the deleter frees
    // it when the function ends.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[16];
    for (auto _ : state) {
        RawMd5(ctx.get(), in.data(), in.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(state.iterations() * kDataBlockSize);
}
BENCHMARK(BM_RawMd5)->ArgName("random")->Arg(0)->Arg(1);

// The digests of N blocks of 1 MiB taken together (side by side where the processor
// allows it), per byte digested.
void BM_Md5Many(benchmark::State& state) {
    using filerestore::linuxflr::CLinuxFlrMd5;
    // All n inputs point at this same block, so memory use does not grow with n as it would with
    // separate blocks.
    const auto& in = Content(1);
    const auto n = static_cast<std::size_t>(state.range(0));
    std::vector<unsigned char> digests(16 * n);
    std::vector<CLinuxFlrMd5::SInput> inputs;
    // Each input gets its own 16-byte slot: input 2 writes bytes 32 to 47. The digests vector must
    // not be resized after this, since the inputs hold pointers into it.
    for (std::size_t i = 0; i < n; ++i) inputs.push_back({in.data(), in.size(), digests.data() + 16 * i});
    for (auto _ : state) {
        CLinuxFlrMd5::DigestMany(inputs, static_cast<CLinuxFlrMd5::EEngine>(state.range(1)));
        benchmark::DoNotOptimize(digests.data());
    }
    // With n = 8, one iteration counts as 8 MiB, so the rates for different n compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<long>(n) * kDataBlockSize);
}
// engine: 2 AVX2, 3 AVX-512VL (CLinuxFlrMd5::EEngine).
BENCHMARK(BM_Md5Many)->ArgNames({"blocks", "engine"})->ArgsProduct({{2, 4, 8}, {2, 3}});

// The floor for ProcessOnWrite(true, true): the same two library calls back to back.
void BM_RawLz4PlusMd5(benchmark::State& state) {
    const auto& in = Content(static_cast<int>(state.range(0)));
    std::vector<char> out(static_cast<std::size_t>(LZ4_compressBound(kDataBlockSize)));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    unsigned char digest[16];
    for (auto _ : state) {
        // The digest is taken over the plain bytes, not over the compressed output, so both calls
        // work on a full block.
        RawMd5(ctx.get(), in.data(), in.size(), digest);
        int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), out.data(), kDataBlockSize,
                                     static_cast<int>(out.size()));
        benchmark::DoNotOptimize(digest);
        benchmark::DoNotOptimize(n);
    }
    state.SetBytesProcessed(state.iterations() * kDataBlockSize);
}
BENCHMARK(BM_RawLz4PlusMd5)->ArgName("random")->Arg(0)->Arg(1);

// Write then Read of one block through the typed stream over a memory buffer.
void BM_WriteRead(benchmark::State& state) {
    auto sent = FilledBlock(0);
    sent->ProcessOnWrite(state.range(0) != 0, true);
    BufferStream buffer;
    // Room for two blocks is set aside up front, and clear() keeps it, so the appends in the loop
    // need not reallocate while a block with its header stays below that size.
    buffer.bytes.reserve(2 * kDataBlockSize);
    CLinuxFlrStream stream(buffer);
    for (auto _ : state) {
        // Both resets belong together: with the old position kept, Read would start behind the
        // bytes just written.
        buffer.bytes.clear();
        buffer.position = 0;
        sent->Write(stream);
        auto got = CLinuxFlrDataBlock::Read(stream);
        benchmark::DoNotOptimize(got->Data());
    }
    state.SetBytesProcessed(state.iterations() * kDataBlockSize);
}
BENCHMARK(BM_WriteRead)->ArgName("compress")->Arg(0)->Arg(1);

// One push and one pop per iteration, on one thread.
void BM_LimitedListPushPop(benchmark::State& state) {
    synch::CSyncLimitedList<int> queue(8);
    // One item is made beforehand and pushed again and again, so the loop times the queue and not
    // the allocation of items.
    auto item = std::make_shared<int>(1);
    std::shared_ptr<int> out;
    for (auto _ : state) {
        // Each push is followed by its pop, so the queue holds at most one item here. That matters
        // on a single thread, where nobody else could make room or deliver an item.
        queue.Push(item);
        queue.Pop(out, 618);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimitedListPushPop);

void BM_LimitedListPushPopWithStop(benchmark::State& state) {
    synch::CSyncLimitedList<int> queue(8);
    auto stop = synch::CTrigger::Create();
    auto item = std::make_shared<int>(1);
    std::shared_ptr<int> out;
    for (auto _ : state) {
        // Same loop as BM_LimitedListPushPop except for the trigger, which nothing here sets, so
        // the difference between the two is the price of a push that can be stopped.
        queue.Push(item, *stop);
        queue.Pop(out, 618);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LimitedListPushPopWithStop);

void BM_SerializedListPushPop(benchmark::State& state) {
    synch::CSyncSerializedList<int> queue;
    auto item = std::make_shared<int>(1);
    std::shared_ptr<int> out;
    unsigned long id = 0;
    for (auto _ : state) {
        // The ids run 0, 1, 2 without a gap, so each item is next in turn when it arrives.
        queue.Push(id++, item);
        queue.Pop(out, 618);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SerializedListPushPop);

// Items pushed two at a time in reverse order, so that one waits in the pending map.
void BM_SerializedListOutOfOrder(benchmark::State& state) {
    synch::CSyncSerializedList<int> queue;
    auto item = std::make_shared<int>(1);
    std::shared_ptr<int> out;
    unsigned long id = 0;
    for (auto _ : state) {
        // The first round pushes 1 then 0, the next 3 then 2. Both pushes must come before the
        // pops, because the higher id cannot be handed out until the lower one is there.
        queue.Push(id + 1, item);
        queue.Push(id, item);
        id += 2;
        queue.Pop(out, 618);
        queue.Pop(out, 618);
        benchmark::DoNotOptimize(out);
    }
    // Two items pass per iteration; counting both keeps the rate per item comparable with
    // BM_SerializedListPushPop.
    state.SetItemsProcessed(2 * state.iterations());
}
BENCHMARK(BM_SerializedListOutOfOrder);

}  // namespace

BENCHMARK_MAIN();
