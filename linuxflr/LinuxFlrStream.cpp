/*
 * Writes and reads the wire's basic values over the raw byte stream. The integer methods copy a
 * value's memory as it lies, and the two assertions below make sure that this gives 8-byte longs
 * and little-endian order. Strings go out as an Int32 count followed by their contents. Both
 * directions check the count against the same limit, so a string accepted for writing is also
 * accepted by the reader.
 */
#include "linuxflr/LinuxFlrStream.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "linuxflr/LinuxFlrConstant.h"
#include "platform/RuntimeExc.h"
#include "platform/Util.h"

static_assert(sizeof(long) == 8, "the wire's 64-bit integers are held in long");
static_assert(std::endian::native == std::endian::little, "integers are copied to the wire as they lie in memory");

namespace filerestore::linuxflr {

namespace {

// Both ends are inclusive: 0 and `limit` pass. Without the negative test, a count of -1 would
// become 18446744073709551615 when cast to std::size_t for the allocation.
void CheckLength(const char* field, int value, int limit) {
    if (value < 0 || value > limit)
        throw exc::CRuntimeExc(std::string("Invalid ") + field + " length on the wire: " + util::str_from_int32(value));
}

// A string the peer would refuse is refused here, before its count goes out, so that
// the stream never carries half a message or a count cut to 32 bits.
void CheckWriteLength(const char* field, std::size_t value, int limit) {
    // Compared as std::size_t, before the callers narrow the length to int.
    if (value > static_cast<std::size_t>(limit))
        throw exc::CRuntimeExc(std::string("Failed to write ") + field + ": length " + std::to_string(value) +
                               " exceeds " + std::to_string(limit));
}

}  // namespace

void CLinuxFlrStream::Write(const void* data, int count) { _stream.write(data, static_cast<long>(count)); }
void CLinuxFlrStream::Read(void* data, int count) { _stream.read(data, static_cast<long>(count)); }

void CLinuxFlrStream::WriteInt8(char value) { Write(&value, 1); }
void CLinuxFlrStream::WriteUInt8(unsigned char value) { Write(&value, 1); }
void CLinuxFlrStream::WriteInt32(int value) { Write(&value, 4); }
void CLinuxFlrStream::WriteInt64(long value) { Write(&value, 8); }
void CLinuxFlrStream::WriteUInt64(unsigned long value) { Write(&value, 8); }

char CLinuxFlrStream::ReadInt8() {
    char value;
    Read(&value, 1);
    return value;
}
int CLinuxFlrStream::ReadInt32() {
    int value;
    Read(&value, 4);
    return value;
}
long CLinuxFlrStream::ReadInt64() {
    long value;
    Read(&value, 8);
    return value;
}
unsigned long CLinuxFlrStream::ReadUInt64() {
    unsigned long value;
    Read(&value, 8);
    return value;
}

void CLinuxFlrStream::WriteAString(const std::string& text) {
    CheckWriteLength("AString", text.size(), kMaxAStringBytes);
    WriteInt32(static_cast<int>(text.size()));
    if (!text.empty()) Write(text.data(), static_cast<int>(text.size()));
}

std::string CLinuxFlrStream::ReadAString() {
    int n = ReadInt32();
    CheckLength("AString", n, kMaxAStringBytes);
    std::string text(static_cast<std::size_t>(n), '\0');
    // An empty string is its count alone, four zero bytes, so nothing more is read.
    if (n != 0) Read(text.data(), n);
    return text;
}

void CLinuxFlrStream::WriteWString(const std::wstring& text) {
    CheckWriteLength("WString", text.size(), kMaxWStringChars);
    const int n = static_cast<int>(text.size());
    std::vector<std::uint16_t> units(text.size());
    // One unit per wide character, taken from its low 16 bits, so the count written equals
    // text.size().
    for (std::size_t i = 0; i < text.size(); ++i) units[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(text[i]) & 0xFFFFu);
    WriteInt32(n);
    // The count is in units but Write takes bytes: three characters make 4 + 6 = 10 bytes on the
    // wire.
    if (n != 0) Write(units.data(), 2 * n);
}

std::wstring CLinuxFlrStream::ReadWString() {
    int n = ReadInt32();
    CheckLength("WString", n, kMaxWStringChars);
    if (n == 0) return std::wstring();
    std::vector<std::uint16_t> units(static_cast<std::size_t>(n));
    Read(units.data(), 2 * n);
    std::wstring text(units.size(), L'\0');
    for (std::size_t i = 0; i < units.size(); ++i) text[i] = static_cast<wchar_t>(units[i]);
    return text;
}

}  // namespace filerestore::linuxflr
