#include "linuxflr/wire/LinuxFlrDataBlock.h"

#include <lz4.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>

#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

namespace filerestore::linuxflr {

namespace {

const char kFlagCompressed = 1;
const char kFlagCheckSum = 2;
const int kMaxCompressedSize = LZ4_COMPRESSBOUND(kDataBlockSize);

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// MD5 is fetched from the provider once per process; each thread keeps one digest
// context and reinitialises it per block, so a block costs no allocation here.
const EVP_MD* Md5Algorithm() {
    static const std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
    if (!md) throw exc::CRuntimeExc("Failed to compute MD5 digest: MD5 is not available");
    return md.get();
}

void Md5(const unsigned char* data, std::size_t size, unsigned char* digest) {
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), Md5Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, size) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 ||
        length != 16)
        throw exc::CRuntimeExc("Failed to compute MD5 digest: OpenSSL error");
}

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
    _compressed = compress;
    _checkSum = checkSum;
    if (checkSum) Md5(_data.data(), _data.size(), _checksum.data());
    if (compress) {
        const int size = Size();
        _compressedData.resize(static_cast<std::size_t>(LZ4_compressBound(size)));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(_data.data()),
                                           reinterpret_cast<char*>(_compressedData.data()), size,
                                           static_cast<int>(_compressedData.size()));
        if (n <= 0 || n >= size) {
            _compressed = false;
            _compressedData.release();
        } else {
            _compressedData.resize(static_cast<std::size_t>(n));
        }
    }
}

void CLinuxFlrDataBlock::KeepOnlyWireForm() {
    if (_compressed) _data.release();
}

void CLinuxFlrDataBlock::ProcessOnRead() {
    if (_compressed) {
        _data.resize(static_cast<std::size_t>(_size));
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(_compressedData.data()),
                                          reinterpret_cast<char*>(_data.data()), CompressedSize(), Size());
        if (n < 0 || n != Size()) {
            logging::cli_log.info("[LinuxFLR] (Warning) Failed to decompress block (offset: " +
                                  util::str_from_int64(_offset) + ")");
            _needToRetry = true;
            return;
        }
        _compressed = false;
        _compressedData.release();
    }
    if (_checkSum) {
        unsigned char digest[16];
        Md5(_data.data(), _data.size(), digest);
        if (std::memcmp(digest, _checksum.data(), sizeof digest) != 0) {
            logging::cli_log.info("[LinuxFLR] (Warning) Incorrect block check sum (offset: " +
                                  util::str_from_int64(_offset) + ")");
            _needToRetry = true;
        }
    }
}

void CLinuxFlrDataBlock::Write(CLinuxFlrStream& stream) const {
    stream.WriteInt8(static_cast<char>((_compressed ? kFlagCompressed : 0) | (_checkSum ? kFlagCheckSum : 0)));
    stream.WriteInt64(_offset);
    stream.WriteInt32(Size());
    if (_compressed) {
        stream.WriteInt32(CompressedSize());
        if (!_compressedData.empty()) stream.Write(_compressedData.data(), CompressedSize());
    } else if (!_data.empty()) {
        stream.Write(_data.data(), Size());
    }
    if (_checkSum) stream.Write(_checksum.data(), static_cast<int>(_checksum.size()));
}

std::shared_ptr<CLinuxFlrDataBlock> CLinuxFlrDataBlock::Read(CLinuxFlrStream& stream) {
    const char flags = stream.ReadInt8();
    const long offset = stream.ReadInt64();
    const int size = stream.ReadInt32();
    // The block lies within a file: from 0 to the largest offset a file can have.
    if (offset < 0 || offset > std::numeric_limits<long>::max() - kDataBlockSize)
        throw exc::CRuntimeExc("Invalid data block offset on the wire: " + util::str_from_int64(offset));
    CheckRange("size", size, kDataBlockSize);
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
    if (block->_checkSum) stream.Read(block->_checksum.data(), static_cast<int>(block->_checksum.size()));
    return block;
}

}  // namespace filerestore::linuxflr
