#pragma once
// The bytes of one data block. Buffers of block size come from a bounded pool of
// process-wide, reused buffers and are never cleared: a block fills its bytes before it
// reads them. A full block of fresh memory costs a page fault per page and a zeroing
// of every page by the kernel; a reused buffer costs neither.
#include <cstddef>
#include <memory>

namespace filerestore::linuxflr {

class CLinuxFlrBlockBuffer {
public:
    // Sizes from kPooledBytes up to kPoolBufferBytes share pooled buffers of
    // kPoolBufferBytes; other sizes are allocated as they are.
    static const std::size_t kPooledBytes;
    static const std::size_t kPoolBufferBytes;
    // Free buffers the pool keeps; more are given back to the system.
    static constexpr std::size_t kPoolKeep = 32;

    CLinuxFlrBlockBuffer() = default;
    // `size` bytes of unspecified content.
    explicit CLinuxFlrBlockBuffer(std::size_t size);
    ~CLinuxFlrBlockBuffer();
    CLinuxFlrBlockBuffer(CLinuxFlrBlockBuffer&& other) noexcept;
    CLinuxFlrBlockBuffer& operator=(CLinuxFlrBlockBuffer&& other) noexcept;
    CLinuxFlrBlockBuffer(const CLinuxFlrBlockBuffer&) = delete;
    CLinuxFlrBlockBuffer& operator=(const CLinuxFlrBlockBuffer&) = delete;

    unsigned char* data() { return _bytes.get(); }
    const unsigned char* data() const { return _bytes.get(); }
    std::size_t size() const { return _size; }
    bool empty() const { return _size == 0; }
    // Up to the capacity the bytes stay where they are (new ones unspecified); beyond it
    // a larger buffer takes the first size() bytes.
    void resize(std::size_t size);
    // Gives the buffer back (to the pool when it came from there); size 0.
    void release();

    // Free buffers held by the pool now (for tests and benchmarks).
    static std::size_t PoolFree();

private:
    std::unique_ptr<unsigned char[]> _bytes;
    std::size_t _size = 0;
    std::size_t _capacity = 0;
};

}  // namespace filerestore::linuxflr
