#pragma once
// One block of a file: plain bytes, optionally their LZ4 form and MD5 digest.
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace filerestore::linuxflr {

class CLinuxFlrStream;

class CLinuxFlrDataBlock {
public:
    // `size` zero bytes at `offset`; no compressed form, zero checksum, all flags false.
    CLinuxFlrDataBlock(long offset, int size);

    unsigned char* Data() { return _data.data(); }
    const unsigned char* Data() const { return _data.data(); }
    int Size() const { return static_cast<int>(_data.size()); }
    unsigned char* CompressedData() { return _compressedData.data(); }
    int CompressedSize() const { return static_cast<int>(_compressedData.size()); }
    long Offset() const { return _offset; }
    bool Compressed() const { return _compressed; }
    bool CheckSum() const { return _checkSum; }
    bool NeedToRetry() const { return _needToRetry; }

    // Appliance side: checksum the plain bytes and/or compress them (kept only when smaller).
    void ProcessOnWrite(bool compress, bool checkSum);
    // Guest side: decompress and verify; damage sets NeedToRetry() and logs a warning line.
    void ProcessOnRead();

    void Write(CLinuxFlrStream& stream) const;
    // Refuses a negative offset (or one a block would run past the largest file offset
    // from), a size outside 0..kDataBlockSize or a compressed size outside
    // 0..LZ4_compressBound(kDataBlockSize) before allocating.
    static std::shared_ptr<CLinuxFlrDataBlock> Read(CLinuxFlrStream& stream);

private:
    std::vector<unsigned char> _data;
    std::vector<unsigned char> _compressedData;
    long _offset;
    std::array<unsigned char, 16> _checksum{};
    bool _compressed = false;
    bool _checkSum = false;
    bool _needToRetry = false;
};

}  // namespace filerestore::linuxflr
