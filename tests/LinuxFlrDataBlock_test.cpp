/*
 * Checks the wire format of data blocks byte for byte, and how blocks are prepared for sending and
 * restored after receipt. The usual path is MakeBlock, ProcessOnWrite to settle compression and
 * digest, Write, Read, then ProcessOnRead to get the plain bytes back. Out-of-range fields and
 * cut-off input make Read throw, while damaged content gets through Read and is reported by
 * ProcessOnRead through NeedToRetry and one log warning. The last tests cover the buffer pool that
 * full-size blocks draw on.
 */
#include "linuxflr/wire/LinuxFlrDataBlock.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <openssl/evp.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "WireTestUtil.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/appliance/LinuxFlrDataBlockDescriptor.h"
#include "linuxflr/LinuxFlrStream.h"

using filerestore::linuxflr::CLinuxFlrDataBlock;
using filerestore::linuxflr::CLinuxFlrDataBlockDescriptor;
using filerestore::linuxflr::CLinuxFlrStream;
using filerestore::linuxflr::kDataBlockSize;
using wiretest::ByteStream;
using wiretest::Bytes;
using wiretest::Concat;
using wiretest::LittleEndian;

namespace {

// Zeros and Text shrink well under LZ4, Random does not, so the choice decides whether a block
// asked to compress really travels compressed.
enum class Content { Zeros, Text, Random };

// The fixed seed makes two calls with the same size and content give identical bytes, and the
// batch test relies on that to build its expected data. Zeros writes nothing and depends on the
// constructor clearing the buffer. The text is 65 bytes long, so byte 65 is 'T' again.
std::shared_ptr<CLinuxFlrDataBlock> MakeBlock(long offset, int size, Content content) {
    auto block = std::make_shared<CLinuxFlrDataBlock>(offset, size);
    std::mt19937 rng(1234);
    const std::string text = "The quick brown fox jumps over the lazy dog; restore 0123456789.\n";
    for (int i = 0; i < size; ++i) {
        if (content == Content::Text) block->Data()[i] = static_cast<unsigned char>(text[i % text.size()]);
        if (content == Content::Random) block->Data()[i] = static_cast<unsigned char>(rng());
    }
    return block;
}

// Computes the digest with OpenSSL directly, so the expected value does not come from the class
// under test. An MD5 digest is 16 bytes, which is why the returned length is not looked at.
Bytes Md5Of(const unsigned char* data, std::size_t size) {
    Bytes digest(16);
    unsigned int length = 0;
    EVP_Digest(data, size, digest.data(), &length, EVP_md5(), nullptr);
    return digest;
}

Bytes Plain(const CLinuxFlrDataBlock& block) { return Bytes(block.Data(), block.Data() + block.Size()); }

Bytes Wire(const CLinuxFlrDataBlock& block) {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    block.Write(stream);
    return raw.written;
}

// Parses one block without calling ProcessOnRead, so callers can look at the received form first.
// When asked, it also reports how far the byte stream was read, which shows whether Read went past
// the end of the block.
std::shared_ptr<CLinuxFlrDataBlock> ReadWire(const Bytes& bytes, std::size_t* consumed = nullptr) {
    ByteStream raw(bytes);
    CLinuxFlrStream stream(raw);
    auto block = CLinuxFlrDataBlock::Read(stream);
    if (consumed) *consumed = raw.position;
    return block;
}

// Header of the wire layout: flags, offset, size.
Bytes Header(char flags, long offset, int size) {
    // The header is 1 + 8 + 4 = 13 bytes, so the size field starts at byte 9. In the flags, 1
    // marks compressed data and 2 a trailing digest; 3 is both.
    return Concat({{static_cast<std::uint8_t>(flags)}, LittleEndian(offset), LittleEndian(size)});
}

}  // namespace

TEST(LinuxFlrDataBlock, NewBlockIsZeroedAndPlain) {
    CLinuxFlrDataBlock block(77, 100);
    EXPECT_EQ(block.Offset(), 77);
    EXPECT_EQ(block.Size(), 100);
    EXPECT_EQ(Plain(block), Bytes(100, 0));
    EXPECT_EQ(block.CompressedSize(), 0);
    EXPECT_FALSE(block.Compressed());
    EXPECT_FALSE(block.CheckSum());
    EXPECT_FALSE(block.NeedToRetry());
}

TEST(LinuxFlrDataBlock, PlainLayouts) {
    auto block = MakeBlock(0x123456789L, 300, Content::Text);
    block->ProcessOnWrite(false, false);
    EXPECT_EQ(Wire(*block), Concat({Header(0, 0x123456789L, 300), Plain(*block)}));

    // Processing the same block again replaces the earlier choice: the flags go from 0 to 2 and
    // the digest is added after the data.
    block->ProcessOnWrite(false, true);
    EXPECT_TRUE(block->CheckSum());
    EXPECT_EQ(Wire(*block), Concat({Header(2, 0x123456789L, 300), Plain(*block), Md5Of(block->Data(), 300)}));
}

TEST(LinuxFlrDataBlock, ZeroBlockCompresses) {
    auto block = MakeBlock(kDataBlockSize, kDataBlockSize, Content::Zeros);
    block->ProcessOnWrite(true, false);
    ASSERT_TRUE(block->Compressed());
    EXPECT_GT(block->CompressedSize(), 0);
    // A block is 1 MiB, so the limit is 10485 bytes, which a run of zeros stays far below.
    EXPECT_LT(block->CompressedSize(), kDataBlockSize / 100);
    const Bytes compressed(block->CompressedData(), block->CompressedData() + block->CompressedSize());
    // Only a compressed block carries a compressed size; it sits between the 13-byte header and
    // the data, and the reader needs it to know where the data ends.
    EXPECT_EQ(Wire(*block),
              Concat({Header(1, kDataBlockSize, kDataBlockSize), LittleEndian(block->CompressedSize()), compressed}));
}

// Compression is requested here but random bytes do not shrink, so the block falls back to the
// plain form: flags are 2 rather than 3 and no compressed size is sent.
TEST(LinuxFlrDataBlock, RandomBlockTravelsPlain) {
    auto block = MakeBlock(0, 64 * 1024, Content::Random);
    block->ProcessOnWrite(true, true);
    EXPECT_FALSE(block->Compressed());
    EXPECT_TRUE(block->CheckSum());
    EXPECT_EQ(Wire(*block), Concat({Header(2, 0, 64 * 1024), Plain(*block), Md5Of(block->Data(), 64 * 1024)}));
}

TEST(LinuxFlrDataBlock, EmptyBlockCarriesDigestOfEmptyInput) {
    CLinuxFlrDataBlock block(4096, 0);
    block.ProcessOnWrite(true, true);
    EXPECT_FALSE(block.Compressed());
    const Bytes emptyMd5 = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                            0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    // With no data the digest follows the header directly, 13 + 16 = 29 bytes in all. The digest
    // is still sent, because its flag is set and the reader will expect it.
    EXPECT_EQ(Wire(block), Concat({Header(2, 4096, 0), emptyMd5}));

    auto back = ReadWire(Wire(block));
    back->ProcessOnRead();
    EXPECT_EQ(back->Size(), 0);
    EXPECT_FALSE(back->NeedToRetry());
}

// Every option combination on each kind of content: Read gives back what Write sent,
// and ProcessOnRead restores the plain bytes without a warning.
TEST(LinuxFlrDataBlock, RoundTrip) {
    wiretest::LogCapture log;
    for (Content content : {Content::Zeros, Content::Text, Content::Random}) {
        for (int options = 0; options < 4; ++options) {
            // Bit 0 of options is compression and bit 1 the checksum, so 0 to 3 cover neither,
            // compression alone, checksum alone and both.
            const bool compress = options & 1, checkSum = options & 2;
            SCOPED_TRACE("content " + std::to_string(static_cast<int>(content)) + " compress " +
                         std::to_string(compress) + " checksum " + std::to_string(checkSum));
            auto sent = MakeBlock(3L * kDataBlockSize, kDataBlockSize, content);
            sent->ProcessOnWrite(compress, checkSum);
            const Bytes wire = Wire(*sent);
            std::size_t consumed = 0;
            // The extra 0xAA stands for whatever follows the block on a shared stream. Read has to
            // stop right before it, or the next message would be parsed from the wrong place.
            auto got = ReadWire(Concat({wire, {0xAA}}), &consumed);
            EXPECT_EQ(consumed, wire.size());
            EXPECT_EQ(got->Offset(), sent->Offset());
            EXPECT_EQ(got->Size(), sent->Size());
            // Compared with the sender's state and not with the compress option, since random
            // content stays plain even when compression is requested.
            EXPECT_EQ(got->Compressed(), sent->Compressed());
            EXPECT_EQ(got->CheckSum(), checkSum);
            EXPECT_EQ(Wire(*got), wire);  // flags, compressed bytes and checksum included
            got->ProcessOnRead();
            EXPECT_FALSE(got->NeedToRetry());
            EXPECT_TRUE(Plain(*got) == Plain(*sent));
        }
    }
    EXPECT_TRUE(log.Lines().empty());
}

// Blocks are processed on several threads at once on both sides; each thread's digest
// and compression state must be its own.
TEST(LinuxFlrDataBlock, ParallelProcessingKeepsBlocksApart) {
    wiretest::LogCapture log;
    const int threads = 4, perThread = 8, size = 64 * 1024;
    std::vector<std::thread> workers;
    std::atomic<int> failures{0};
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) {
                // Odd blocks are random and travel plain, even ones are text and get compressed,
                // so both paths run at the same time on different threads.
                auto sent = MakeBlock(static_cast<long>(t) * perThread + i, size, (i % 2) ? Content::Random : Content::Text);
                // Blocks of one kind would otherwise be identical. The first byte runs from 0 to
                // 31 over the 4 * 8 blocks, so a digest or buffer taken from another thread's
                // block shows up as a mismatch.
                sent->Data()[0] = static_cast<unsigned char>(t * perThread + i);
                sent->ProcessOnWrite(true, true);
                const Bytes wire = Wire(*sent);
                auto got = ReadWire(wire);
                got->ProcessOnRead();
                const Bytes digest(wire.end() - 16, wire.end());
                // The digest is the last 16 bytes in both forms and covers the plain bytes, not
                // the compressed ones, so it is compared with the MD5 of Data() even for
                // compressed blocks.
                if (got->NeedToRetry() || Plain(*got) != Plain(*sent) || digest != Md5Of(sent->Data(), size))
                    ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(log.Lines().empty());
}

TEST(LinuxFlrDataBlock, FlippedByteFailsTheChecksum) {
    wiretest::LogCapture log;
    auto sent = MakeBlock(8192, 1000, Content::Text);
    sent->ProcessOnWrite(false, true);
    Bytes wire = Wire(*sent);
    wire[13 + 500] ^= 0x01;  // a plain byte after flags, offset and size
    auto got = ReadWire(wire);
    // Read has accepted the block because all its fields are in range; only recomputing the digest
    // here reveals the changed byte.
    got->ProcessOnRead();
    EXPECT_TRUE(got->NeedToRetry());
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].first, logging::level_t::info);
    EXPECT_EQ(log.Lines()[0].second, "[LinuxFLR] (Warning) Incorrect block check sum (offset: 8192)");
}

TEST(LinuxFlrDataBlock, DamagedCompressedDataIsOneDecompressWarning) {
    struct Case {
        const char* name;
        Bytes wire;
    };
    // LZ4 data whose literal run overruns the input.
    const Bytes rejected = Concat({Header(3, 1048576, 1024), LittleEndian(4), {0xFF, 0xFF, 0xFF, 0xFF}, Bytes(16, 0)});
    // Valid LZ4 data for 1000 bytes, announced as a 2000-byte block.
    auto small = MakeBlock(0, 1000, Content::Zeros);
    // No checksum is requested, so in the two cases built from this block the decompressed length
    // alone can give the damage away.
    small->ProcessOnWrite(true, false);
    ASSERT_TRUE(small->Compressed());
    Bytes shortOutput = Wire(*small);
    const Bytes size2000 = LittleEndian(2000);
    // Overwrites the size field, which follows the flag byte and the 8-byte offset. The LZ4 data
    // still yields 1000 bytes, half of what the header now promises.
    std::copy(size2000.begin(), size2000.end(), shortOutput.begin() + 9);
    // Announced as 500 bytes: LZ4 runs out of room.
    Bytes longOutput = Wire(*small);
    const Bytes size500 = LittleEndian(500);
    std::copy(size500.begin(), size500.end(), longOutput.begin() + 9);
    // Compressed flag with no compressed bytes at all.
    const Bytes empty = Concat({Header(1, 0, 10), LittleEndian(0)});
    const Case cases[] = {
        {"rejected by LZ4", rejected},
        {"shorter than the block", shortOutput},
        {"longer than the block", longOutput},
        {"empty compressed data", empty},
    };
    for (const auto& c : cases) {
        wiretest::LogCapture log;
        auto got = ReadWire(c.wire);
        got->ProcessOnRead();
        EXPECT_TRUE(got->NeedToRetry()) << c.name;
        // The rejected case also has its checksum flag set, with a digest of zeros. One line means
        // that a failed decompression ends the processing and no checksum warning is added.
        ASSERT_EQ(log.Lines().size(), 1u) << c.name;
        EXPECT_EQ(log.Lines()[0].first, logging::level_t::info);
        EXPECT_EQ(log.Lines()[0].second,
                  "[LinuxFLR] (Warning) Failed to decompress block (offset: " + std::to_string(got->Offset()) + ")")
            << c.name;
    }
}

// Blocks taken together go out exactly as each alone would, and a batch read back
// flags exactly its damaged blocks, whichever way they were damaged.
TEST(LinuxFlrDataBlock, BlocksTakenTogetherMatchBlocksTakenAlone) {
    // Mixes full, short, empty and odd-sized blocks, compressible or not, so that neighbours in a
    // batch differ in length and form. The 65-byte text is exactly one pass of the pattern,
    // without repetition.
    const struct {
        int size;
        Content content;
    } shapes[] = {{kDataBlockSize, Content::Text},   {kDataBlockSize, Content::Random}, {1000, Content::Text},
                  {0, Content::Zeros},               {70000, Content::Random},          {kDataBlockSize, Content::Zeros},
                  {kDataBlockSize - 7, Content::Text}, {4096, Content::Random},          {65, Content::Text}};
    for (const bool compress : {false, true}) {
        std::vector<std::shared_ptr<CLinuxFlrDataBlock>> together;
        std::vector<CLinuxFlrDataBlock*> batch;
        std::vector<Bytes> alone;
        long offset = 0;
        for (const auto& shape : shapes) {
            auto single = MakeBlock(offset, shape.size, shape.content);
            single->ProcessOnWrite(compress, true);
            alone.push_back(Wire(*single));
            // A second block with the same bytes as single, left unprocessed for the batch call.
            // The shared pointers own the blocks, and the raw pointers in batch stay valid when
            // the vector grows, because only the owners move.
            together.push_back(MakeBlock(offset, shape.size, shape.content));
            batch.push_back(together.back().get());
            offset += shape.size;
        }
        CLinuxFlrDataBlock::ProcessOnWriteMany(batch, compress, true);
        for (std::size_t i = 0; i < batch.size(); ++i) ASSERT_EQ(Wire(*batch[i]), alone[i]) << i << compress;

        // Read back: block 1 gets a flipped plain byte, block 2 (text) a flipped
        // compressed or plain byte; the others arrive intact.
        std::vector<std::shared_ptr<CLinuxFlrDataBlock>> got;
        std::vector<CLinuxFlrDataBlock*> received;
        for (std::size_t i = 0; i < alone.size(); ++i) {
            Bytes wire = alone[i];
            // Steps back over the 16-byte digest and 10 bytes into the data. Block 2 uncompressed
            // has 1000 bytes, so its byte 990 changes; the digest itself stays intact.
            if (i == 1 || i == 2) wire[wire.size() - 16 - 10] ^= 0x01;
            got.push_back(ReadWire(wire));
            received.push_back(got.back().get());
        }
        // Created anew for each pass, so the count below covers one batch: one warning for each of
        // the two damaged blocks.
        wiretest::LogCapture log;
        CLinuxFlrDataBlock::ProcessOnReadMany(received);
        for (std::size_t i = 0; i < received.size(); ++i) {
            EXPECT_EQ(received[i]->NeedToRetry(), i == 1 || i == 2) << i << compress;
            if (i != 1 && i != 2) {
                // The offset has no influence on the content, so 0 serves for every shape.
                auto expected = MakeBlock(0, shapes[i].size, shapes[i].content);
                EXPECT_EQ(Plain(*received[i]), Plain(*expected)) << i;
            }
        }
        EXPECT_EQ(log.Lines().size(), 2u);
    }
}

// Out-of-range sizes are refused right after their field, before anything is allocated.
TEST(LinuxFlrDataBlock, RefusesOutOfRangeSizes) {
    const int bound = LZ4_compressBound(kDataBlockSize);
    // The consumed count tells where Read gave up: 13 bytes when offset or size is refused, 17
    // once the compressed size has been read too. The offset LONG_MAX - kDataBlockSize + 1 is the
    // smallest at which adding a full block overflows a long.
    struct Case {
        Bytes wire;
        const char* field;
        long value;
        std::size_t consumed;
    } cases[] = {
        {Header(0, -1, 10), "offset", -1, 13},
        {Header(0, LONG_MIN, 10), "offset", LONG_MIN, 13},
        {Header(0, LONG_MAX - kDataBlockSize + 1, 10), "offset", LONG_MAX - kDataBlockSize + 1, 13},
        {Header(0, 0, -1), "size", -1, 13},
        {Header(0, 0, INT_MIN), "size", INT_MIN, 13},
        {Header(1, 0, kDataBlockSize + 1), "size", kDataBlockSize + 1, 13},
        {Concat({Header(1, 0, 100), LittleEndian(-1)}), "compressed size", -1, 17},
        {Concat({Header(1, 0, 100), LittleEndian(bound + 1)}), "compressed size", bound + 1, 17},
        {Concat({Header(3, 0, 100), LittleEndian(INT_MAX)}), "compressed size", INT_MAX, 17},
    };
    for (const auto& c : cases) {
        // The zeros behind each case keep the stream from running dry, so the exception comes from
        // the range check, and any reading beyond the refused field would move the position.
        ByteStream raw(Concat({c.wire, Bytes(32, 0)}));
        CLinuxFlrStream stream(raw);
        try {
            CLinuxFlrDataBlock::Read(stream);
            ADD_FAILURE() << c.field << " " << c.value << " accepted";
        } catch (const exc::CRuntimeExc& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(std::string(c.field) + " "), std::string::npos) << text;
            EXPECT_NE(text.find(std::to_string(c.value)), std::string::npos) << text;
        }
        EXPECT_EQ(raw.position, c.consumed) << c.field << " " << c.value;
    }
}

TEST(LinuxFlrDataBlock, TruncatedBlockFailsWithTheStreamError) {
    auto sent = MakeBlock(0, 100, Content::Text);
    sent->ProcessOnWrite(false, true);
    Bytes wire = Wire(*sent);
    // Drops the last digest byte, leaving 128 of 13 + 100 + 16 = 129 bytes. The data is complete,
    // yet Read itself throws instead of leaving a block without a full digest.
    wire.pop_back();
    EXPECT_THROW(ReadWire(wire), exc::CRuntimeExc);
}

TEST(LinuxFlrDataBlockDescriptor, KeepsItsFields) {
    CLinuxFlrDataBlockDescriptor d(L"/src/a", L"/dst/a.RESTORED-1", 5UL * kDataBlockSize, 4096, 2);
    EXPECT_EQ(d.SourcePath(), L"/src/a");
    EXPECT_EQ(d.TargetPath(), L"/dst/a.RESTORED-1");
    EXPECT_EQ(d.Offset(), 5UL * kDataBlockSize);
    EXPECT_EQ(d.Size(), 4096);
    EXPECT_EQ(d.TryNumber(), 2);
}

// Block-sized buffers are reused instead of being allocated (and faulted in) again, the
// pool keeps a bounded number, and small or odd sizes are plain allocations.
TEST(LinuxFlrBlockBuffer, PoolReusesBlockBuffersAndStaysBounded) {
    using filerestore::linuxflr::CLinuxFlrBlockBuffer;
    // Kept for comparing addresses only; it must not be read through once the buffer below is
    // gone.
    const unsigned char* first = nullptr;
    {
        CLinuxFlrBlockBuffer buffer(kDataBlockSize);
        first = buffer.data();
        buffer.data()[kDataBlockSize - 1] = 7;
        // Shrinking changes the size but not the storage, so the full-size buffer still goes back
        // to the pool when the scope ends.
        buffer.resize(100);  // within the capacity: the bytes stay
        EXPECT_EQ(buffer.data(), first);
        EXPECT_EQ(buffer.size(), 100u);
    }
    CLinuxFlrBlockBuffer again(CLinuxFlrBlockBuffer::kPooledBytes);
    EXPECT_EQ(again.data(), first) << "a freed block buffer is handed out again";
    again.release();
    EXPECT_TRUE(again.empty());

    std::vector<CLinuxFlrBlockBuffer> many;
    // All buffers are alive at once, 8 more than the pool keeps, so clearing the vector must
    // really free some of them.
    for (std::size_t i = 0; i < CLinuxFlrBlockBuffer::kPoolKeep + 8; ++i) many.emplace_back(kDataBlockSize);
    many.clear();
    EXPECT_EQ(CLinuxFlrBlockBuffer::PoolFree(), CLinuxFlrBlockBuffer::kPoolKeep);

    CLinuxFlrBlockBuffer small(10);
    std::memcpy(small.data(), "0123456789", 10);
    small.resize(kDataBlockSize);  // grows into a pooled buffer, keeping its bytes
    EXPECT_EQ(std::memcmp(small.data(), "0123456789", 10), 0);
    EXPECT_EQ(small.size(), static_cast<std::size_t>(kDataBlockSize));
}

// A block to be filled has its size and no compressed form; a plain one is all zeros
// even when its buffer was used before.
TEST(LinuxFlrDataBlock, BlockToFillAndZeroedBlockFromReusedBuffers) {
    {
        // The inner scope ends the block's life and returns its buffer, full of 0xEE, for reuse.
        // The next block of that size has to clear it, or old file data would show through.
        auto used = CLinuxFlrDataBlock::CreateToFill(0, kDataBlockSize);
        std::memset(used->Data(), 0xEE, kDataBlockSize);
        EXPECT_EQ(used->Size(), kDataBlockSize);
        EXPECT_EQ(used->CompressedSize(), 0);
    }
    CLinuxFlrDataBlock zeroed(5, kDataBlockSize);
    EXPECT_EQ(Plain(zeroed), Bytes(kDataBlockSize, 0));
    // A negative size given to the constructor is a length_error, unlike one from the wire, which
    // Read refuses with a CRuntimeExc.
    EXPECT_THROW(CLinuxFlrDataBlock(0, -1), std::length_error);
}
