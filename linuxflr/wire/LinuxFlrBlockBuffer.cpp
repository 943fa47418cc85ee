/*
 * Hands out block memory either from a mutex-guarded free list shared by the process or straight
 * from the heap. A buffer remembers its capacity, and that number alone decides on release whether
 * the memory goes back to the list. Growing takes new memory, copies the used bytes and then
 * releases the old memory; moving passes the ownership on.
 */
#include "linuxflr/wire/LinuxFlrBlockBuffer.h"

#include <lz4.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "platform/Mutex.h"

namespace filerestore::linuxflr {

const std::size_t CLinuxFlrBlockBuffer::kPooledBytes = 64 * 1024;
// Room for a whole block and for its compressed form.
const std::size_t CLinuxFlrBlockBuffer::kPoolBufferBytes = LZ4_COMPRESSBOUND(kDataBlockSize);

namespace {

struct SPool {
    synch::CMutex mutex;
    std::vector<std::unique_ptr<unsigned char[]>> free GUARDED_BY(mutex);
};

SPool& Pool() {
    static SPool pool;
    return pool;
}

bool Pooled(std::size_t capacity) { return capacity == CLinuxFlrBlockBuffer::kPoolBufferBytes; }

// The lock ends with the outer if, so a fresh allocation is made without holding it.
std::unique_ptr<unsigned char[]> Take(std::size_t capacity) {
    if (Pooled(capacity)) {
        SPool& pool = Pool();
        synch::CMutexLock lock(pool.mutex);
        if (!pool.free.empty()) {
            auto bytes = std::move(pool.free.back());
            pool.free.pop_back();
            return bytes;
        }
    }
    return std::make_unique_for_overwrite<unsigned char[]>(capacity);
}

// When the list already holds kPoolKeep buffers, the parameter still owns the memory and frees it
// on return.
void Give(std::unique_ptr<unsigned char[]> bytes, std::size_t capacity) {
    if (!bytes || !Pooled(capacity)) return;
    SPool& pool = Pool();
    synch::CMutexLock lock(pool.mutex);
    if (pool.free.size() < CLinuxFlrBlockBuffer::kPoolKeep) pool.free.push_back(std::move(bytes));
}

// A request for 65535 bytes stays 65535, while one for 65536 is raised to the pool size if that is
// at least as large.
std::size_t CapacityFor(std::size_t size) {
    return size >= CLinuxFlrBlockBuffer::kPooledBytes && size <= CLinuxFlrBlockBuffer::kPoolBufferBytes
               ? CLinuxFlrBlockBuffer::kPoolBufferBytes
               : size;
}

}  // namespace

CLinuxFlrBlockBuffer::CLinuxFlrBlockBuffer(std::size_t size) { resize(size); }

CLinuxFlrBlockBuffer::~CLinuxFlrBlockBuffer() { release(); }

CLinuxFlrBlockBuffer::CLinuxFlrBlockBuffer(CLinuxFlrBlockBuffer&& other) noexcept
    : _bytes(std::move(other._bytes)), _size(other._size), _capacity(other._capacity) {
    // Moving empties only the pointer; with the old capacity left in place, a later resize of the
    // source would succeed without memory behind it.
    other._size = other._capacity = 0;
}

CLinuxFlrBlockBuffer& CLinuxFlrBlockBuffer::operator=(CLinuxFlrBlockBuffer&& other) noexcept {
    if (this != &other) {
        release();
        _bytes = std::move(other._bytes);
        _size = other._size;
        _capacity = other._capacity;
        other._size = other._capacity = 0;
    }
    return *this;
}

void CLinuxFlrBlockBuffer::resize(std::size_t size) {
    if (size <= _capacity) {
        _size = size;
        return;
    }
    const std::size_t capacity = CapacityFor(size);
    // Taken before the old buffer is released: its bytes are still to be copied, and a failed
    // allocation leaves the object unchanged.
    auto bytes = Take(capacity);
    if (_size > 0) std::memcpy(bytes.get(), _bytes.get(), _size);
    // This zeroes size and capacity, so the new values must be set after it.
    release();
    _bytes = std::move(bytes);
    _capacity = capacity;
    _size = size;
}

void CLinuxFlrBlockBuffer::release() {
    Give(std::move(_bytes), _capacity);
    _bytes.reset();
    _size = _capacity = 0;
}

std::size_t CLinuxFlrBlockBuffer::PoolFree() {
    SPool& pool = Pool();
    synch::CMutexLock lock(pool.mutex);
    return pool.free.size();
}

}  // namespace filerestore::linuxflr
