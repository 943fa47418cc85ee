/*
 * Checks the byte layout that CLinuxFlrStream puts on and takes off a byte stream: little-endian
 * integers, and strings with a four-byte count ahead of their body. The single-threaded tests run
 * it over an in-memory ByteStream and compare the bytes written, the read position or the number
 * of read calls with expected values. Refused lengths are tested on reading and on writing,
 * together with how far the stream had got by then. The last test joins two streams through an
 * in-memory pair and drives them from two threads.
 */
#include "linuxflr/LinuxFlrStream.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <thread>

#include "WireTestUtil.h"
#include "linuxflr/LinuxFlrConstant.h"

using filerestore::linuxflr::CLinuxFlrStream;
using wiretest::ByteStream;
using wiretest::Bytes;

namespace {

// One write call and the exact bytes it must leave behind; the name is printed when the comparison
// fails.
struct WriteCase {
    const char* name;
    std::function<void(CLinuxFlrStream&)> write;
    Bytes bytes;
};

// Each call builds its own stream, so the result holds the bytes of this one write and nothing
// from an earlier case.
Bytes Written(const std::function<void(CLinuxFlrStream&)>& write) {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    write(stream);
    return raw.written;
}

}  // namespace

TEST(LinuxFlrStream, WritesExactBytes) {
    // The count is in bytes for narrow strings and in characters for wide ones: L"abc" has count 3
    // but a body of six bytes, two for each character. A character above 16 bits is cut, not split
    // into a surrogate pair: 0x1F600 goes out as 0xF600, bytes 00 F6, with count 1.
    const WriteCase cases[] = {
        {"empty AString", [](CLinuxFlrStream& s) { s.WriteAString(""); }, {0, 0, 0, 0}},
        {"empty WString", [](CLinuxFlrStream& s) { s.WriteWString(L""); }, {0, 0, 0, 0}},
        {"narrow abc", [](CLinuxFlrStream& s) { s.WriteAString("abc"); }, {3, 0, 0, 0, 0x61, 0x62, 0x63}},
        {"wide abc", [](CLinuxFlrStream& s) { s.WriteWString(L"abc"); },
         {3, 0, 0, 0, 0x61, 0, 0x62, 0, 0x63, 0}},
        {"wide keeps low 16 bits", [](CLinuxFlrStream& s) { s.WriteWString(std::wstring(1, wchar_t(0x1F600))); },
         {1, 0, 0, 0, 0x00, 0xF6}},
        {"Int64 -1", [](CLinuxFlrStream& s) { s.WriteInt64(-1); }, Bytes(8, 0xFF)},
        {"Int32 16", [](CLinuxFlrStream& s) { s.WriteInt32(16); }, {0x10, 0, 0, 0}},
        {"UInt64", [](CLinuxFlrStream& s) { s.WriteUInt64(0x0102030405060708UL); }, {8, 7, 6, 5, 4, 3, 2, 1}},
        {"Int8", [](CLinuxFlrStream& s) { s.WriteInt8(-2); }, {0xFE}},
        {"opening byte", [](CLinuxFlrStream& s) { s.WriteUInt8(filerestore::linuxflr::kOpeningByte); }, {0x10}},
    };
    for (const auto& c : cases) EXPECT_EQ(Written(c.write), c.bytes) << c.name;
}

TEST(LinuxFlrStream, ReadsFixedWidthValues) {
    ByteStream raw(wiretest::Concat({{0x10, 0, 0, 0}, Bytes(8, 0xFF), {8, 7, 6, 5, 4, 3, 2, 1}, {0x80}}));
    CLinuxFlrStream stream(raw);
    EXPECT_EQ(stream.ReadInt32(), 16);
    EXPECT_EQ(stream.ReadInt64(), -1L);
    EXPECT_EQ(stream.ReadUInt64(), 0x0102030405060708UL);
    // Where char is signed the byte 0x80 reads back as -128, so a comparison with plain 0x80,
    // which is 128, would fail without the cast.
    EXPECT_EQ(stream.ReadInt8(), static_cast<char>(0x80));
    // The four reads must use up 4 + 8 + 8 + 1 = 21 bytes; a read of the wrong width would leave a
    // different position.
    EXPECT_EQ(raw.position, raw.input.size());
}

TEST(LinuxFlrStream, EmptyStringsNeedOneRead) {
    ByteStream raw(Bytes{0, 0, 0, 0, 0, 0, 0, 0});
    CLinuxFlrStream stream(raw);
    EXPECT_EQ(stream.ReadAString(), "");
    // The count takes one read call. A second call would mean that a zero-length body was asked
    // for as well.
    EXPECT_EQ(raw.readCalls, 1);
    EXPECT_EQ(stream.ReadWString(), L"");
    EXPECT_EQ(raw.readCalls, 2);
}

TEST(LinuxFlrStream, StringsRoundTrip) {
    // The explicit lengths keep the embedded zeros; built from the literal alone, a string would
    // end at its first zero.
    const std::string narrow[] = {"abc", std::string("a\0b\0", 4), std::string(1, '\0'), "\xff\xfe invalid utf-8"};
    // 0xFFFF and the unpaired surrogate 0xDC80 fit in 16 bits, so they must come back unchanged
    // without any check for valid text. The last string has exactly the greatest permitted length.
    const std::wstring wide[] = {L"abc", std::wstring(L"a\0b", 3), std::wstring{wchar_t(0xFFFF), wchar_t(0xDC80)},
                                 L"/folder with space/\nname", std::wstring(filerestore::linuxflr::kMaxWStringChars, L'x')};
    ByteStream raw;
    CLinuxFlrStream writer(raw);
    for (const auto& s : narrow) writer.WriteAString(s);
    for (const auto& s : wide) writer.WriteWString(s);
    ByteStream in(raw.written);
    CLinuxFlrStream reader(in);
    for (const auto& s : narrow) EXPECT_EQ(reader.ReadAString(), s);
    for (const auto& s : wide) EXPECT_EQ(reader.ReadWString(), s);
    EXPECT_EQ(in.position, in.input.size());
}

// A bad length is refused after the four count bytes, before any byte of the body.
TEST(LinuxFlrStream, RefusesBadLengthsBeforeTheBody) {
    struct Case {
        bool wide;
        int length;
        const char* field;
    } cases[] = {
        {false, -1, "AString"},
        {true, -1, "WString"},
        {false, INT_MIN, "AString"},
        {true, filerestore::linuxflr::kMaxWStringChars + 1, "WString"},
        {false, filerestore::linuxflr::kMaxAStringBytes + 1, "AString"},
        {true, INT_MAX, "WString"},
    };
    for (const auto& c : cases) {
        // The 64 filler bytes give a reader that wrongly goes on something to consume, which would
        // show as a position beyond 4.
        ByteStream raw(wiretest::Concat({wiretest::LittleEndian(c.length), Bytes(64, 'x')}));
        CLinuxFlrStream stream(raw);
        try {
            if (c.wide)
                stream.ReadWString();
            else
                stream.ReadAString();
            // Reached when the read returns instead of throwing. It records a failure without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.field << " " << c.length << " accepted";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_NE(std::string(e.what()).find(c.field), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(std::to_string(c.length)), std::string::npos) << e.what();
        }
        EXPECT_EQ(raw.position, 4u) << c.field << " " << c.length;
    }
}

TEST(LinuxFlrStream, RefusesWritingTooLongStrings) {
    ByteStream raw;
    CLinuxFlrStream stream(raw);
    // Both strings are one element over their limit. The stream must still be empty afterwards, so
    // the length has to be checked before the count is written.
    EXPECT_THROW(stream.WriteWString(std::wstring(filerestore::linuxflr::kMaxWStringChars + 1, L'x')),
                 exc::CRuntimeExc);
    EXPECT_THROW(stream.WriteAString(std::string(filerestore::linuxflr::kMaxAStringBytes + 1, 'x')),
                 exc::CRuntimeExc);
    EXPECT_TRUE(raw.written.empty());
}

TEST(LinuxFlrStream, ErrorsOfTheByteStreamPassThrough) {
    // The count promises five bytes but two follow, so the read runs out in the body; the second
    // stream runs out inside the integer itself.
    ByteStream raw(Bytes{5, 0, 0, 0, 'a', 'b'});
    CLinuxFlrStream stream(raw);
    EXPECT_THROW(stream.ReadAString(), exc::CRuntimeExc);
    ByteStream shortInt(Bytes{1, 2});
    CLinuxFlrStream s2(shortInt);
    EXPECT_THROW(s2.ReadInt32(), exc::CRuntimeExc);
}

// Both directions of one connection at once over the runtime's in-memory pair.
TEST(LinuxFlrStream, CarriesBothDirectionsOfAConnection) {
    auto [a, b] = io::memory_stream_t::Pair();
    CLinuxFlrStream left(*a);
    CLinuxFlrStream right(*b);
    const int count = 200;
    // Each side writes all its messages before it reads any. If both writers had to wait for a
    // reader, the two threads would block each other, so the pair has to buffer.
    std::thread peer([&] {
        for (int i = 0; i < count; ++i) {
            right.WriteInt32(i);
            right.WriteWString(L"reply " + std::to_wstring(i));
        }
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(right.ReadInt64(), -static_cast<long>(i));
            EXPECT_EQ(right.ReadAString(), "request " + std::to_string(i));
        }
    });
    for (int i = 0; i < count; ++i) {
        left.WriteInt64(-static_cast<long>(i));
        left.WriteAString("request " + std::to_string(i));
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(left.ReadInt32(), i);
        EXPECT_EQ(left.ReadWString(), L"reply " + std::to_wstring(i));
    }
    // The thread uses the streams by reference, so it must end before they go out of scope;
    // destroying a std::thread that is still joinable also terminates the process.
    peer.join();
}
