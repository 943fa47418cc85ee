// Sends a real file's blocks through a connected socket pair with LZ4 compression and
// MD5 checksums, reads them back on the other end, checks that the bytes arrive equal
// and prints what it did and the throughput.
//
//   flr_demo [FILE]
//
// Without FILE it takes the largest regular file under /usr/lib or /usr/bin, or a
// generated temporary file when there is none. Exit status: 0 when every byte came
// back equal, 1 on a mismatch or damaged block, 2 on any other failure.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/BinaryStream.h"
#include "platform/Synch.h"
#include "platform/Util.h"
#include "synch/SyncLimitedList.h"
#include "synch/SyncSerializedList.h"

namespace fs = std::filesystem;
using filerestore::linuxflr::CLinuxFlrDataBlock;
using filerestore::linuxflr::CLinuxFlrStream;
using filerestore::linuxflr::kDataBlockSize;
namespace ECommand = filerestore::linuxflr::ECommand;

namespace {

// Every Pop in the worker and writer loops is given this limit, so a loop that gets no item comes
// back to look at the stop trigger and at readDone.
const int kQueueWaitMs = 100;

// Closes a descriptor when it goes out of scope.
class Fd {
public:
    explicit Fd(int fd) : _fd(fd) {}
    ~Fd() {
        // A negative value stands for a failed open, so callers can wrap the result first and test
        // get() afterwards.
        if (_fd >= 0) ::close(_fd);
    }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // reused.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return _fd; }

private:
    int _fd;
};

// Removes a generated file when it goes out of scope.
class TempFile {
public:
    TempFile() = default;
    ~TempFile() {
        // The path stays empty unless GenerateFile set it, so a file named by the user or found by
        // LargestFile is not removed.
        if (!_path.empty()) ::unlink(_path.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    void Set(std::string path) { _path = std::move(path); }

private:
    std::string _path;
};

// Digest built up piece by piece. HexDigest finalizes the context, so call it once, after the last
// Update.
class Md5 {
public:
    Md5() : _ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
        // _ctx is already constructed here, so a throw still frees the context.
        if (!_ctx || EVP_DigestInit_ex(_ctx.get(), EVP_md5(), nullptr) != 1) throw std::runtime_error("MD5 init failed");
    }
    void Update(const unsigned char* data, std::size_t size) {
        if (EVP_DigestUpdate(_ctx.get(), data, size) != 1) throw std::runtime_error("MD5 update failed");
    }
    std::string HexDigest() {
        unsigned char digest[16];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(_ctx.get(), digest, &length) != 1) throw std::runtime_error("MD5 final failed");
        std::string hex;
        // Two hex digits and the terminating null.
        char part[3];
        for (unsigned int i = 0; i < length; ++i) {
            std::snprintf(part, sizeof part, "%02x", digest[i]);
            hex += part;
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> _ctx;
};

// Returns an empty string when nothing qualifies. Empty files don't qualify, because a size must
// exceed the initial 0, and among files of equal size the first one met wins.
std::string LargestFile() {
    std::string best;
    std::uintmax_t bestSize = 0;
    for (const char* root : {"/usr/lib", "/usr/bin"}) {
        std::error_code ec;
        // With the error_code overloads a missing root or a failed step ends the walk of that root
        // only; the next root starts with a fresh ec.
        fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::error_code sec;
            // is_regular_file follows links, so links to files have to be excluded separately.
            if (!it->is_regular_file(sec) || it->is_symlink(sec)) continue;
            const auto size = it->file_size(sec);
            if (!sec && size > bestSize) {
                bestSize = size;
                best = it->path().string();
            }
        }
    }
    return best;
}

// 48 MiB of half text, half random bytes.
std::string GenerateFile(TempFile& holder) {
    // mkstemp writes the real name over the X characters, so this must be a writable array; it is
    // the path returned below.
    char path[] = "/tmp/flr_demo.XXXXXX";
    Fd fd(::mkstemp(path));
    if (fd.get() < 0) throw std::system_error(errno, std::generic_category(), "mkstemp");
    // Registered before the first write, so that a failed write still leaves no file behind.
    holder.Set(path);
    std::vector<unsigned char> chunk(kDataBlockSize);
    // The fixed seed gives the same content on every run.
    std::mt19937 rng(5);
    // Even chunks repeat the 13 characters of the text (k = 13 starts again at 'r'), odd chunks
    // are random. Chunks are as long as the blocks Run cuts, so each block is either wholly text
    // or wholly random.
    for (int i = 0; i < 48; ++i) {
        for (std::size_t k = 0; k < chunk.size(); ++k)
            chunk[k] = (i % 2) ? static_cast<unsigned char>(rng()) : static_cast<unsigned char>("restore data\n"[k % 13]);
        if (::write(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
            throw std::system_error(errno, std::generic_category(), "write");
    }
    return path;
}

// One block on its way through the threads. The id counts from 0 in file order and lets the order
// be restored after the parallel step.
struct Item {
    unsigned long id;
    std::shared_ptr<CLinuxFlrDataBlock> block;
};

// The first failure of any thread; activates the stop trigger and breaks the
// connection off so that every thread ends.
class Failure {
public:
    // The streams are not owned and must outlive this object; Run declares them first for that
    // reason.
    Failure(std::shared_ptr<synch::CTrigger> stop, std::vector<io::binary_stream_tt*> streams)
        : _stop(std::move(stop)), _streams(std::move(streams)) {}
    // May be called from several threads. Only the first text is kept, since later errors are
    // often just the result of the connection being broken off. The lock covers the text alone and
    // is released before the trigger and the streams are touched.
    void Set(const std::string& text) {
        {
            std::lock_guard<std::mutex> guard(_mutex);
            if (_text.empty()) _text = text;
        }
        _stop->Activate();
        for (auto* s : _streams) s->BreakOff();
    }
    std::string Text() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _text;
    }

private:
    std::shared_ptr<synch::CTrigger> _stop;
    std::vector<io::binary_stream_tt*> _streams;
    mutable std::mutex _mutex;
    std::string _text;
};

struct Totals {
    unsigned long blocks = 0;
    long bytes = 0;
    // Counts block payloads only, without command codes or block headers.
    long wireBytes = 0;
    unsigned long damaged = 0;
    std::string md5;
};

// Pipeline: the reader thread fills input, the workers move items to ordered, the writer sends
// them, and the calling thread receives and checks them. Returns the exit status; failures inside
// the pipeline are collected in failure, while those before it throw.
int Run(const std::string& path) {
    Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
    ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_SEQUENTIAL);

    auto [sendEnd, receiveEnd] = io::fd_stream_t::SocketPair();
    CLinuxFlrStream sender(*sendEnd);
    CLinuxFlrStream receiver(*receiveEnd);
    auto stop = synch::CTrigger::Create();
    Failure failure(stop, {sendEnd.get(), receiveEnd.get()});
    synch::CSyncLimitedList<Item> input(8);
    // Workers finish in any order. The writer relies on this list to hand items out by id, because
    // the receiver rejects a block that does not start at the next expected byte.
    synch::CSyncSerializedList<Item> ordered;
    std::atomic<bool> readDone{false};
    std::atomic<unsigned long> blockCount{0};
    // Not locked: the reader writes it, and it is read only after the join.
    std::string sourceMd5;
    // One CPU is left for the other threads, within 1 to 4 workers: 1 CPU gives 1, 4 give 3, 16
    // give 4.
    const int workers = std::max(1, std::min(util::GetCpuNum() - 1, 4));

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    // Cuts the file into blocks, read straight into each block's buffer.
    threads.emplace_back([&] {
        try {
            Md5 md5;
            unsigned long id = 0;
            long offset = 0;
            for (;;) {
                auto block = std::make_shared<CLinuxFlrDataBlock>(offset, kDataBlockSize);
                int filled = 0;
                // read may return less than asked for, so only a result of 0 counts as the end of
                // the file.
                while (filled < kDataBlockSize) {
                    const ssize_t n = ::read(file.get(), block->Data() + filled, kDataBlockSize - filled);
                    if (n < 0 && errno == EINTR) continue;
                    if (n < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
                    if (n == 0) break;
                    filled += static_cast<int>(n);
                }
                // Reached when the file is empty or its length is an exact multiple of the block
                // size; no empty block is sent.
                if (filled == 0) break;
                // A block gets its size when constructed, so the short tail moves to one of the
                // right size. A file of 2.5 blocks yields ids 0, 1 and 2, the last half as long,
                // and blockCount 3.
                if (filled < kDataBlockSize) {
                    auto last = std::make_shared<CLinuxFlrDataBlock>(offset, filled);
                    std::memcpy(last->Data(), block->Data(), static_cast<std::size_t>(filled));
                    block = last;
                }
                md5.Update(block->Data(), static_cast<std::size_t>(filled));
                // Leaving here skips readDone, so the writer cannot send Exit for a partly read
                // file.
                if (!input.Push(std::make_shared<Item>(Item{id++, block}), *stop)) return;
                offset += filled;
                if (filled < kDataBlockSize) break;
            }
            sourceMd5 = md5.HexDigest();
            // Must be stored before readDone: whoever sees readDone set then also sees the final
            // count.
            blockCount = id;
            readDone = true;
        } catch (const std::exception& e) {
            failure.Set(std::string("reader: ") + e.what());
        }
    });
    // Compress and checksum in parallel.
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&] {
            try {
                while (!stop->IsActive()) {
                    std::shared_ptr<Item> item;
                    if (!input.Pop(item, kQueueWaitMs)) {
                        // readDone is set after the last Push, so an empty list seen after it
                        // stays empty. An empty list alone may just mean that the reader is slow.
                        if (readDone && input.IsEmpty()) return;
                        continue;
                    }
                    item->block->ProcessOnWrite(true, true);
                    if (!ordered.Push(item->id, item, *stop)) return;
                }
            } catch (const std::exception& e) {
                failure.Set(std::string("processing: ") + e.what());
            }
        });
    }
    // The only writer of the sending end, in block order.
    threads.emplace_back([&] {
        try {
            unsigned long written = 0;
            while (!stop->IsActive()) {
                // Compares counts rather than looking for an empty list, because workers may still
                // hold blocks. An empty file gives 0 == 0 and sends Exit at once.
                if (readDone && written == blockCount) {
                    sender.WriteInt32(ECommand::Exit);
                    return;
                }
                std::shared_ptr<Item> item;
                if (!ordered.Pop(item, kQueueWaitMs)) continue;
                sender.WriteInt32(ECommand::DataBlock);
                item->block->Write(sender);
                ++written;
            }
        } catch (const std::exception& e) {
            failure.Set(std::string("writer: ") + e.what());
        }
    });

    // Receiving runs alongside the threads, since the socket buffers only a limited amount and the
    // writer would otherwise block.
    Totals totals;
    try {
        Md5 md5;
        for (;;) {
            const int code = receiver.ReadInt32();
            if (code == ECommand::Exit) break;
            if (code != ECommand::DataBlock) throw std::runtime_error("unexpected command " + std::to_string(code));
            auto block = CLinuxFlrDataBlock::Read(receiver);
            block->ProcessOnRead();
            // The offset must equal the bytes received so far, which catches a missing, repeated
            // or reordered block.
            if (block->Offset() != totals.bytes) throw std::runtime_error("block out of order");
            // A damaged block does not stop the run; it is counted and makes the exit status 1.
            if (block->NeedToRetry()) ++totals.damaged;
            md5.Update(block->Data(), static_cast<std::size_t>(block->Size()));
            ++totals.blocks;
            totals.bytes += block->Size();
            totals.wireBytes += block->Compressed() ? block->CompressedSize() : block->Size();
        }
        totals.md5 = md5.HexDigest();
    } catch (const std::exception& e) {
        // Has to happen before the join, or a writer blocked on the socket would never end.
        failure.Set(std::string("receiver: ") + e.what());
    }
    // The threads use Run's locals by reference, and sourceMd5 is complete only after this.
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // Checked before the digests, which may be unfinished after a failure.
    if (!failure.Text().empty()) {
        std::fprintf(stderr, "flr_demo: %s\n", failure.Text().c_str());
        return 2;
    }
    const bool equal = totals.md5 == sourceMd5 && totals.damaged == 0;
    std::printf("file:        %s\n", path.c_str());
    std::printf("blocks:      %lu of up to %d bytes, LZ4 + MD5 on %d threads, through a socket pair\n", totals.blocks,
                kDataBlockSize, workers);
    // A ratio below 1 means compression saved space; an empty file shows 1 instead of dividing by
    // zero.
    std::printf("bytes:       %ld plain, %ld on the wire (ratio %.3f)\n", totals.bytes, totals.wireBytes,
                totals.bytes ? static_cast<double>(totals.wireBytes) / static_cast<double>(totals.bytes) : 1.0);
    std::printf("damaged:     %lu blocks\n", totals.damaged);
    std::printf("md5:         sent %s, received %s: %s\n", sourceMd5.c_str(), totals.md5.c_str(),
                equal ? "equal" : "MISMATCH");
    std::printf("throughput:  %.1f MB/s (%.3f s)\n", seconds > 0 ? static_cast<double>(totals.bytes) / seconds / 1e6 : 0.0,
                seconds);
    return equal ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 || (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0))) {
        std::fprintf(stderr, "usage: %s [FILE]\n", argv[0]);
        return 2;
    }
    try {
        // Outlives the call to Run, and the generated file is removed on return as well as on an
        // exception.
        TempFile generated;
        std::string path = argc == 2 ? argv[1] : LargestFile();
        if (path.empty()) path = GenerateFile(generated);
        return Run(path);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "flr_demo: %s\n", e.what());
        return 2;
    }
}
