#pragma once
// String and number helpers.
#include <initializer_list>
#include <string>

namespace util {

// Processors this process may run on (from its affinity mask); at least 1.
int GetCpuNum();

// Wide <-> UTF-8. Lossless for any byte string: bytes that are not valid UTF-8 become
// U+DC80..U+DCFF (one character per byte) and characters above U+FFFF become UTF-16
// surrogate pairs, so every wide character fits the wire's 16-bit units. The reverse
// conversion maps both back exactly. A wide string not made by str_utf82w may hold other
// lone surrogates: each is written in its 3-byte form (ED A0..BF xx), which str_utf82w
// then escapes byte by byte, so those bytes survive every later round trip.
std::string str_w2utf8(const std::wstring& text);
std::wstring str_utf82w(const std::string& text);

std::string str_from_bool(bool value);  // "true" / "false"
std::string str_from_int(int value);
std::string str_from_int32(int value);
std::string str_from_int64(long value);
std::wstring wstr_from_int32(int value);
// The system's text for the errno value `err` ("No such file or directory"); thread-safe.
std::string str_from_errno(int err);

// Replaces %1, %2, ... in `format` by the arguments in order.
std::string str_format(const std::string& format, std::initializer_list<std::string> arguments);

}  // namespace util
