#pragma once
// One block of a file: plain bytes, optionally their LZ4 form and MD5 digest.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "linuxflr/wire/LinuxFlrBlockBuffer.h"

namespace filerestore::linuxflr {

class CLinuxFlrStream;

class CLinuxFlrDataBlock {
public:
    // `size` zero bytes at `offset`; no compressed form, zero checksum, all flags false.
    CLinuxFlrDataBlock(long offset, int size);
    // As above, but the `size` bytes are left as the buffer pool hands them out, for a
    // caller that fills every one of them (a read of the source or of the wire).
    static std::shared_ptr<CLinuxFlrDataBlock> CreateToFill(long offset, int size);

    unsigned char* Data() { return _data.data(); }
    const unsigned char* Data() const { return _data.data(); }
    int Size() const { return _size; }
    unsigned char* CompressedData() { return _compressedData.data(); }
    int CompressedSize() const { return static_cast<int>(_compressedData.size()); }
    long Offset() const { return _offset; }
    bool Compressed() const { return _compressed; }
    bool CheckSum() const { return _checkSum; }
    bool NeedToRetry() const { return _needToRetry; }

    // Appliance side: checksum the plain bytes and/or compress them (kept only when smaller;
    // otherwise the compressed form's buffer is given back at once).
    void ProcessOnWrite(bool compress, bool checkSum);
    // ProcessOnWrite for every block, their digests taken side by side; with
    // `keepOnlyWireForm`, KeepOnlyWireForm for each block as soon as it is compressed,
    // so that the batch holds both forms of one block at most.
    static void ProcessOnWriteMany(std::span<CLinuxFlrDataBlock* const> blocks, bool compress, bool checkSum,
                                   bool keepOnlyWireForm = false);
    // Appliance side, after ProcessOnWrite: a block that travels compressed gives its
    // plain bytes back (Data() is then empty), so that blocks waiting to be written hold
    // one form each.
    void KeepOnlyWireForm();
    // Guest side: decompress and verify; damage sets NeedToRetry() and logs a warning line.
    // A compressed block read from the wire gets room for its plain bytes only here; once
    // decompressed it holds its plain form only (Compressed() false).
    void ProcessOnRead();
    // ProcessOnRead for every block, their digests taken side by side.
    static void ProcessOnReadMany(std::span<CLinuxFlrDataBlock* const> blocks);

    void Write(CLinuxFlrStream& stream) const;
    // Refuses a negative offset (or one a block would run past the largest file offset
    // from), a size outside 0..kDataBlockSize or a compressed size outside
    // 0..LZ4_compressBound(kDataBlockSize) before allocating.
    static std::shared_ptr<CLinuxFlrDataBlock> Read(CLinuxFlrStream& stream);

private:
    struct SToFill {};
    CLinuxFlrDataBlock(long offset, int size, SToFill);
    // LZ4 form when `compress` and it is smaller; sets the compressed flag accordingly.
    void Compress(bool compress);
    // Plain bytes from the LZ4 form; false (damage logged, NeedToRetry()) when they
    // cannot be had.
    bool Decompress();
    // Damage logged and NeedToRetry() when `digest` is not the one that came along.
    void Verify(const unsigned char* digest);

    int _size;
    CLinuxFlrBlockBuffer _data;
    CLinuxFlrBlockBuffer _compressedData;
    long _offset;
    std::array<unsigned char, 16> _checksum{};
    bool _compressed = false;
    bool _checkSum = false;
    bool _needToRetry = false;
};

}  // namespace filerestore::linuxflr
