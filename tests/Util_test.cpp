/*
 * Checks the conversion between byte strings and wide strings, the numbered-argument formatter and
 * the rendering of numbers. Valid UTF-8 becomes UTF-16 units held in wchar_t, and each byte that
 * is not part of a valid sequence becomes the unit 0xDC00 plus the byte. Decoding and encoding
 * again must therefore give back the original bytes, whatever they were. A table fixes exact
 * results, a loop covers all byte pairs, and a separate test feeds the encoder wide strings that
 * no decoding produces.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "platform/Util.h"

namespace {

struct NameCase {
    const char* what;
    std::string bytes;
    std::wstring wide;  // expected result of str_utf82w
};

const std::vector<NameCase>& NameCases() {
    // Worked examples: the lone byte E9 becomes 0xDC00 + 0xE9 = 0xDCE9. F0 9F 98 80 is U+1F600;
    // less 0x10000 that leaves 0xF600, whose upper bits give 0xD83D and lower ten bits 0xDE00.
    // U+10080 gives 0xD800 0xDC80, so the encoder has to recognise a pair before it takes 0xDC80
    // for an escaped byte. Strings with an embedded nul need an explicit length, or they would end
    // at the nul.
    static const std::vector<NameCase> cases = {
        {"empty", "", L""},
        {"ascii", "report.txt", L"report.txt"},
        {"embedded nul", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
        {"two-byte", "caf\xc3\xa9", L"caf\u00e9"},
        {"three-byte", "\xe6\x97\xa5\xe6\x9c\xac", L"\u65e5\u672c"},
        {"highest BMP", "\xef\xbf\xbf", L"\uffff"},
        {"four-byte becomes a pair", "\xf0\x9f\x98\x80", {wchar_t(0xD83D), wchar_t(0xDE00)}},
        {"highest code point", "\xf4\x8f\xbf\xbf", {wchar_t(0xDBFF), wchar_t(0xDFFF)}},
        {"pair whose low half looks like an escape", "\xf0\x90\x82\x80", {wchar_t(0xD800), wchar_t(0xDC80)}},
        {"latin-1 byte", "caf\xe9", {L'c', L'a', L'f', wchar_t(0xDCE9)}},
        {"stray continuation", "\x80x\xbf", {wchar_t(0xDC80), L'x', wchar_t(0xDCBF)}},
        {"overlong slash", "\xc0\xaf", {wchar_t(0xDCC0), wchar_t(0xDCAF)}},
        {"overlong three-byte", "\xe0\x80\xaf", {wchar_t(0xDCE0), wchar_t(0xDC80), wchar_t(0xDCAF)}},
        {"overlong four-byte", "\xf0\x80\x80\xaf",
         {wchar_t(0xDCF0), wchar_t(0xDC80), wchar_t(0xDC80), wchar_t(0xDCAF)}},
        {"encoded high surrogate", "\xed\xa0\x80", {wchar_t(0xDCED), wchar_t(0xDCA0), wchar_t(0xDC80)}},
        {"encoded escape", "\xed\xb2\x80", {wchar_t(0xDCED), wchar_t(0xDCB2), wchar_t(0xDC80)}},
        {"above U+10FFFF", "\xf4\x90\x80\x80",
         {wchar_t(0xDCF4), wchar_t(0xDC90), wchar_t(0xDC80), wchar_t(0xDC80)}},
        {"truncated at end", "ab\xe6\x97", {L'a', L'b', wchar_t(0xDCE6), wchar_t(0xDC97)}},
        {"truncated before ascii", "\xf0\x9f\x98z", {wchar_t(0xDCF0), wchar_t(0xDC9F), wchar_t(0xDC98), L'z'}},
        {"bytes F5 to FF", "\xf5\xfe\xff", {wchar_t(0xDCF5), wchar_t(0xDCFE), wchar_t(0xDCFF)}},
        {"valid after invalid", "\xff\xc3\xa9", {wchar_t(0xDCFF), L'\u00e9'}},
    };
    return cases;
}

TEST(UtilConversion, DecodesAndRoundTripsNames) {
    for (const auto& c : NameCases()) {
        SCOPED_TRACE(c.what);
        const std::wstring wide = util::str_utf82w(c.bytes);
        EXPECT_EQ(wide, c.wide);
        // Where wchar_t has 32 bits, a code point above U+FFFF would fit in one element; it must
        // still be split into a pair.
        for (wchar_t ch : wide) EXPECT_LE(static_cast<unsigned>(ch), 0xFFFFu);
        EXPECT_EQ(util::str_w2utf8(wide), c.bytes);
    }
}

TEST(UtilConversion, EveryByteAndEveryPairOfBytesRoundTrips) {
    for (int a = 0; a < 256; ++a) {
        for (int b = 0; b < 256; ++b) {
            // The pair stands before an ASCII letter and its second byte again at the very end, so
            // a sequence can be cut short by either. For C3 A9 the first two bytes decode as one
            // character and the last A9 is escaped.
            const std::string bytes{char(a), char(b), 'x', char(b)};
            ASSERT_EQ(util::str_w2utf8(util::str_utf82w(bytes)), bytes) << a << " " << b;
        }
    }
}

TEST(UtilConversion, WideStringsNotMadeFromBytes) {
    // A character held directly above U+FFFF is written as its 4-byte form.
    EXPECT_EQ(util::str_w2utf8(std::wstring(1, wchar_t(0x1F600))), "\xf0\x9f\x98\x80");
    // A value no UTF-8 can hold becomes U+FFFD.
    EXPECT_EQ(util::str_w2utf8(std::wstring(1, wchar_t(0x110000))), "\xef\xbf\xbd");
    // Where wchar_t is signed this value is negative, and it must not slip through a check of the
    // upper limit alone.
    EXPECT_EQ(util::str_w2utf8(std::wstring(1, wchar_t(-1))), "\xef\xbf\xbd");

    // Lone surrogates other than escapes take their 3-byte form; those bytes survive
    // every later round trip.
    const std::vector<std::pair<std::wstring, std::string>> lone = {
        {{wchar_t(0xD800)}, "\xed\xa0\x80"},
        {{wchar_t(0xDBFF), L'a'}, "\xed\xaf\xbf" "a"},
        {{wchar_t(0xDC7F)}, "\xed\xb1\xbf"},
        {{wchar_t(0xDD00)}, "\xed\xb4\x80"},
        {{wchar_t(0xDE00), wchar_t(0xD83D)}, "\xed\xb8\x80\xed\xa0\xbd"},
    };
    for (const auto& [wide, bytes] : lone) {
        const std::string utf8 = util::str_w2utf8(wide);
        EXPECT_EQ(utf8, bytes);
        // The wide form is not restored, only the bytes: 0xD800 is written as ED A0 80, which
        // decodes to three escapes and encodes to the same three bytes.
        EXPECT_EQ(util::str_w2utf8(util::str_utf82w(utf8)), utf8);
    }
}

TEST(UtilFormat, ReplacesNumberedArguments) {
    using util::str_format;
    EXPECT_EQ(str_format("no arguments", {}), "no arguments");
    EXPECT_EQ(str_format("%1 and %2", {"a", "b"}), "a and b");
    EXPECT_EQ(str_format("%2 before %1, %1 again", {"a", "b"}), "b before a, a again");
    EXPECT_EQ(str_format("missing %3 stays", {"a"}), "missing %3 stays");
    EXPECT_EQ(str_format("%0 and %", {"a"}), "%0 and %");
    // There is no tenth argument, so the number is read as 1 and the 0 stays as text. With ten
    // arguments, as in the next check, the same text names the tenth.
    EXPECT_EQ(str_format("%10", {"a"}), "a0");
    EXPECT_EQ(str_format("%10|%1", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "ten"}), "ten|1");
    // Inserted text is not searched for further placeholders.
    EXPECT_EQ(str_format("not rescanned: %1", {"%2"}), "not rescanned: %2");
    EXPECT_EQ(str_format("100%1", {"%"}), "100%");
}

TEST(UtilNumbers, RenderValues) {
    EXPECT_EQ(util::str_from_bool(true), "true");
    EXPECT_EQ(util::str_from_bool(false), "false");
    EXPECT_EQ(util::str_from_int(-7), "-7");
    // The magnitude of INT_MIN does not fit in an int, so rendering by negating the value first
    // would overflow.
    EXPECT_EQ(util::str_from_int32(INT_MIN), "-2147483648");
    EXPECT_EQ(util::str_from_int64(LONG_MAX), "9223372036854775807");
    EXPECT_EQ(util::wstr_from_int32(42), L"42");
    // The count depends on the machine, so only its lower bound can be checked.
    EXPECT_GE(util::GetCpuNum(), 1);
}

}  // namespace
