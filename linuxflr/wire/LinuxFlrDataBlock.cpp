/*
 * Prepares file blocks for sending and restores them on arrival. On the sending side the digest is
 * taken over the plain bytes, LZ4 is tried, and Write emits whichever form was kept. On the
 * receiving side Read checks the header fields and loads the bytes as they travelled;
 * ProcessOnRead or ProcessOnReadMany then decompresses and compares digests. Malformed header
 * values throw, whereas damaged content only marks the block for retry.
 */
#include "linuxflr/wire/LinuxFlrDataBlock.h"

#include <lz4.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"
#include "linuxflr/wire/LinuxFlrMd5.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const char kFlagCompressed = 1;
const char kFlagCheckSum = 2;
const int kMaxCompressedSize = LZ4_COMPRESSBOUND(kDataBlockSize);

// Both ends are accepted: 0 and `limit` itself pass, -1 and limit + 1 throw.
void CheckRange(const char* field, int value, int limit) {
    if (value < 0 || value > limit)
        throw exc::CRuntimeExc(std::string("Invalid data block ") + field + " on the wire: " +
                               util::str_from_int32(value));
}

}  // namespace

CLinuxFlrDataBlock::CLinuxFlrDataBlock(long offset, int size, SToFill)
    : _size(size >= 0 ? size : throw std::length_error("negative data block size")),
      _data(static_cast<std::size_t>(size)),
      _offset(offset) {}

CLinuxFlrDataBlock::CLinuxFlrDataBlock(long offset, int size) : CLinuxFlrDataBlock(offset, size, SToFill{}) {
    if (!_data.empty()) std::memset(_data.data(), 0, _data.size());
}

std::shared_ptr<CLinuxFlrDataBlock> CLinuxFlrDataBlock::CreateToFill(long offset, int size) {
    return std::shared_ptr<CLinuxFlrDataBlock>(new CLinuxFlrDataBlock(offset, size, SToFill{}));
}

void CLinuxFlrDataBlock::ProcessOnWrite(bool compress, bool checkSum) {
    _checkSum = checkSum;
    // Taken over the plain bytes, before compression, because the reader compares it after
    // decompressing.
    if (checkSum) CLinuxFlrMd5::Digest(_data.data(), _data.size(), _checksum.data());
    Compress(compress);
}

void CLinuxFlrDataBlock::ProcessOnWriteMany(std::span<CLinuxFlrDataBlock* const> blocks, bool compress,
                                            bool checkSum, bool keepOnlyWireForm) {
    if (checkSum) {
        std::vector<CLinuxFlrMd5::SInput> inputs;
        inputs.reserve(blocks.size());
        for (CLinuxFlrDataBlock* block : blocks) {
            block->_checkSum = true;
            inputs.push_back({block->_data.data(), block->_data.size(), block->_checksum.data()});
        }
        // Has to finish before the loop below: the inputs point into the plain buffers, which
        // KeepOnlyWireForm may release.
        CLinuxFlrMd5::DigestMany(inputs);
    }
    for (CLinuxFlrDataBlock* block : blocks) {
        block->_checkSum = checkSum;
        block->Compress(compress);
        if (keepOnlyWireForm) block->KeepOnlyWireForm();
    }
}

void CLinuxFlrDataBlock::Compress(bool compress) {
    _compressed = compress;
    if (!compress) return;
    const int size = Size();
    // Room for LZ4's worst case, which can exceed the input, so that incompressible data does not
    // fail for lack of space.
    _compressedData.resize(static_cast<std::size_t>(LZ4_compressBound(size)));
    const int n = LZ4_compress_default(reinterpret_cast<const char*>(_data.data()),
                                       reinterpret_cast<char*>(_compressedData.data()), size,
                                       static_cast<int>(_compressedData.size()));
    // The compressed form has to be strictly smaller: for 1000 bytes a result of 999 is kept, one
    // of 1000 is dropped and the block travels plain. An empty block therefore always stays plain.
    if (n <= 0 || n >= size) {
        _compressed = false;
        _compressedData.release();
    } else {
        _compressedData.resize(static_cast<std::size_t>(n));
    }
}

void CLinuxFlrDataBlock::KeepOnlyWireForm() {
    // A plain block keeps its bytes, as they are its wire form. _size is untouched, so Write can
    // still send the plain length after the release.
    if (_compressed) _data.release();
}

void CLinuxFlrDataBlock::ProcessOnRead() {
    // A block that failed to decompress is already marked for retry and has no complete plain
    // bytes to verify.
    if (!Decompress() || !_checkSum) return;
    unsigned char digest[16];
    CLinuxFlrMd5::Digest(_data.data(), _data.size(), digest);
    Verify(digest);
}

void CLinuxFlrDataBlock::ProcessOnReadMany(std::span<CLinuxFlrDataBlock* const> blocks) {
    std::vector<CLinuxFlrDataBlock*> checked;
    checked.reserve(blocks.size());
    for (CLinuxFlrDataBlock* block : blocks)
        if (block->Decompress() && block->_checkSum) checked.push_back(block);
    // Sized in full before the inputs take pointers into it, so the digests never move; entry i
    // belongs to checked[i].
    std::vector<std::array<unsigned char, 16>> digests(checked.size());
    std::vector<CLinuxFlrMd5::SInput> inputs;
    inputs.reserve(checked.size());
    for (std::size_t i = 0; i < checked.size(); ++i)
        inputs.push_back({checked[i]->_data.data(), checked[i]->_data.size(), digests[i].data()});
    CLinuxFlrMd5::DigestMany(inputs);
    for (std::size_t i = 0; i < checked.size(); ++i) checked[i]->Verify(digests[i].data());
}

bool CLinuxFlrDataBlock::Decompress() {
    if (!_compressed) return true;
    // Read leaves the plain buffer of a compressed block empty, so it gets its full length here.
    _data.resize(static_cast<std::size_t>(_size));
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(_compressedData.data()),
                                      reinterpret_cast<char*>(_data.data()), CompressedSize(), Size());
    // The decoded length must equal the announced one: 900 bytes from a block declared as 1000
    // count as damage, even if LZ4 reports no error.
    if (n < 0 || n != Size()) {
        logging::cli_log.info("[LinuxFLR] (Warning) Failed to decompress block (offset: " +
                              util::str_from_int64(_offset) + ")");
        _needToRetry = true;
        return false;
    }
    // With the flag cleared, another call returns true at once and Write would send the plain
    // form.
    _compressed = false;
    _compressedData.release();
    return true;
}

void CLinuxFlrDataBlock::Verify(const unsigned char* digest) {
    if (std::memcmp(digest, _checksum.data(), _checksum.size()) == 0) return;
    logging::cli_log.info("[LinuxFLR] (Warning) Incorrect block check sum (offset: " +
                          util::str_from_int64(_offset) + ")");
    // Only the flag is set; the mismatching bytes stay in the block, so callers have to check
    // NeedToRetry() before using them.
    _needToRetry = true;
}

void CLinuxFlrDataBlock::Write(CLinuxFlrStream& stream) const {
    // The flags tell the reader which optional parts follow; a compressed block with a digest
    // sends 1 | 2 = 3. The order of fields from here on must match Read.
    stream.WriteInt8(static_cast<char>((_compressed ? kFlagCompressed : 0) | (_checkSum ? kFlagCheckSum : 0)));
    stream.WriteInt64(_offset);
    // Always the plain length, even when compressed bytes follow, since the reader needs it to
    // size its output.
    stream.WriteInt32(Size());
    if (_compressed) {
        stream.WriteInt32(CompressedSize());
        if (!_compressedData.empty()) stream.Write(_compressedData.data(), CompressedSize());
    } else if (!_data.empty()) {
        stream.Write(_data.data(), Size());
    }
    if (_checkSum) stream.Write(_checksum.data(), static_cast<int>(_checksum.size()));
}

// Reads the fields in the order Write sends them, checking each length before allocating for it. A
// throw leaves the remainder of the block unread in the stream.
std::shared_ptr<CLinuxFlrDataBlock> CLinuxFlrDataBlock::Read(CLinuxFlrStream& stream) {
    const char flags = stream.ReadInt8();
    const long offset = stream.ReadInt64();
    const int size = stream.ReadInt32();
    // The block lies within a file: from 0 to the largest offset a file can have.
    if (offset < 0 || offset > std::numeric_limits<long>::max() - kDataBlockSize)
        throw exc::CRuntimeExc("Invalid data block offset on the wire: " + util::str_from_int64(offset));
    CheckRange("size", size, kDataBlockSize);
    // Created with length 0 so that a compressed block takes no plain buffer yet. _size is then
    // set separately, and Size() differs from the buffer's length until Decompress runs.
    auto block = CreateToFill(offset, 0);
    block->_size = size;
    block->_compressed = (flags & kFlagCompressed) != 0;
    block->_checkSum = (flags & kFlagCheckSum) != 0;
    if (block->_compressed) {
        const int n = stream.ReadInt32();
        CheckRange("compressed size", n, kMaxCompressedSize);
        block->_compressedData.resize(static_cast<std::size_t>(n));
        if (n != 0) stream.Read(block->_compressedData.data(), n);
    } else if (size != 0) {
        block->_data.resize(static_cast<std::size_t>(size));
        stream.Read(block->_data.data(), size);
    }
    // The digest comes last and is only stored here; comparing it waits for ProcessOnRead or
    // ProcessOnReadMany.
    if (block->_checkSum) stream.Read(block->_checksum.data(), static_cast<int>(block->_checksum.size()));
    return block;
}

}  // namespace filerestore::linuxflr
