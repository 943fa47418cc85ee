#pragma once
// Typed reader and writer over the host's byte stream: little-endian integers,
// length-prefixed narrow strings and wide strings of 16-bit units.
#include <string>

#include "platform/BinaryStream.h"

namespace filerestore::linuxflr {

class CLinuxFlrStream {
public:
    explicit CLinuxFlrStream(io::binary_stream_tt& stream) : _stream(stream) {}

    void Write(const void* data, int count);
    void Read(void* data, int count);

    void WriteInt8(char value);
    void WriteUInt8(unsigned char value);
    void WriteInt32(int value);
    void WriteInt64(long value);
    void WriteUInt64(unsigned long value);
    char ReadInt8();
    int ReadInt32();
    long ReadInt64();
    unsigned long ReadUInt64();

    // Int32 byte count, then the bytes. Reading refuses a negative count or one above
    // kMaxAStringBytes before allocating; writing refuses a longer string before any byte.
    void WriteAString(const std::string& text);
    std::string ReadAString();
    // Int32 character count, then one little-endian 16-bit unit per character.
    // Reading refuses a negative count or one above kMaxWStringChars before allocating;
    // writing refuses a longer string before any byte.
    void WriteWString(const std::wstring& text);
    std::wstring ReadWString();

    io::binary_stream_tt& RawStream() { return _stream; }

private:
    io::binary_stream_tt& _stream;
};

}  // namespace filerestore::linuxflr
