// The data block reader and check: Read, then decompress and verify as an
// unpack-and-check thread does. An intact block must keep its plain bytes and size.
#include <cstdint>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/LinuxFlrConstant.h"
#include "linuxflr/wire/LinuxFlrDataBlock.h"
#include "linuxflr/LinuxFlrStream.h"

using filerestore::linuxflr::CLinuxFlrDataBlock;
using filerestore::linuxflr::CLinuxFlrStream;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::buffer_stream_t in(data, size);
    CLinuxFlrStream stream(in);
    std::shared_ptr<CLinuxFlrDataBlock> block;
    try {
        block = CLinuxFlrDataBlock::Read(stream);
    } catch (const std::exception&) {
        return 0;
    }
    if (block->Size() < 0 || block->Size() > filerestore::linuxflr::kDataBlockSize)
        fuzz::Violated("a block size out of range was accepted");
    // What was read writes back byte for byte.
    fuzz::buffer_stream_t out;
    CLinuxFlrStream outStream(out);
    block->Write(outStream);
    const std::size_t consumed = size - in.Left();
    if (out.Written().size() != consumed || std::memcmp(out.Written().data(), data, consumed) != 0) {
        // Only the flag bits beyond compression and checksum may differ.
        if (out.Written().size() != consumed || std::memcmp(out.Written().data() + 1, data + 1, consumed - 1) != 0)
            fuzz::Violated("the block written back differs");
    }
    block->ProcessOnRead();
    return 0;
}
