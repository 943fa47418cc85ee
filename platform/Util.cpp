#include "platform/Util.h"

#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <thread>
#include <vector>

namespace util {

namespace {

constexpr char32_t kEscapeBase = 0xDC00;  // an escaped byte b becomes U+DC00 + b (b >= 0x80)
constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Decodes one well-formed UTF-8 sequence at text[i]. Returns its length (1..4) and the
// code point, or 0 when the bytes at i do not start a well-formed sequence: overlong
// forms, encoded surrogates, code points above U+10FFFF, stray continuation bytes,
// truncated sequences and the bytes C0, C1, F5..FF are all refused here.
size_t DecodeOne(const std::string& text, size_t i, char32_t& cp) {
    const auto at = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const size_t left = text.size() - i;
    const unsigned char b0 = at(i);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (left < 2 || !IsContinuation(at(i + 1))) return 0;
        cp = (char32_t(b0 & 0x1F) << 6) | (at(i + 1) & 0x3F);
        return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3) return 0;
        const unsigned char b1 = at(i + 1), b2 = at(i + 2);
        const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;  // E0 80..9F: overlong
        const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;  // ED A0..BF: surrogates
        if (b1 < lo || b1 > hi || !IsContinuation(b2)) return 0;
        cp = (char32_t(b0 & 0x0F) << 12) | (char32_t(b1 & 0x3F) << 6) | (b2 & 0x3F);
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4) return 0;
        const unsigned char b1 = at(i + 1), b2 = at(i + 2), b3 = at(i + 3);
        const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;  // F0 80..8F: overlong
        const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;  // F4 90..: above U+10FFFF
        if (b1 < lo || b1 > hi || !IsContinuation(b2) || !IsContinuation(b3)) return 0;
        cp = (char32_t(b0 & 0x07) << 18) | (char32_t(b1 & 0x3F) << 12) | (char32_t(b2 & 0x3F) << 6) |
             (b3 & 0x3F);
        return 4;
    }
    return 0;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

int GetCpuNum() {
    // Grow the set for machines with more processors than the default cpu_set_t holds.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (!set) break;
        const size_t size = CPU_ALLOC_SIZE(cpus);
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            const int count = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return count > 0 ? count : 1;
        }
        const int error = errno;
        CPU_FREE(set);
        if (error != EINVAL) break;
    }
    const unsigned hw = std::thread::hardware_concurrency();
    return hw > 0 ? static_cast<int>(hw) : 1;
}

// Inverse of str_utf82w for every string that function produces:
//  - a high surrogate followed by a low surrogate becomes the 4-byte form of the pair;
//  - a lone U+DC80..U+DCFF becomes the raw byte it escapes;
//  - any other lone surrogate (U+D800..U+DFFF) is written in the 3-byte form of its
//    value (ED A0..BF xx), as WTF-8 does. Those bytes are not valid UTF-8, so
//    str_utf82w escapes them byte by byte and they survive every later round trip;
//  - characters above U+FFFF held directly (32-bit wchar_t) become their 4-byte form;
//  - values above U+10FFFF cannot be written in UTF-8 and become U+FFFD.
std::string str_w2utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char32_t c = static_cast<char32_t>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            const char32_t next = static_cast<char32_t>(text[i + 1]);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00));
                ++i;
                continue;
            }
        }
        if (c >= kEscapeBase + 0x80 && c <= kEscapeBase + 0xFF) {
            out.push_back(static_cast<char>(c - kEscapeBase));
        } else if (c > 0x10FFFF) {
            AppendUtf8(out, kReplacement);
        } else {
            AppendUtf8(out, c);
        }
    }
    return out;
}

std::wstring str_utf82w(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const size_t n = DecodeOne(text, i, cp);
        if (n == 0) {
            out.push_back(static_cast<wchar_t>(kEscapeBase + static_cast<unsigned char>(text[i])));
            ++i;
            continue;
        }
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<wchar_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<wchar_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<wchar_t>(cp));
        }
        i += n;
    }
    return out;
}

std::string str_from_bool(bool value) { return value ? "true" : "false"; }
std::string str_from_int(int value) { return std::to_string(value); }
std::string str_from_int32(int value) { return std::to_string(value); }
std::string str_from_int64(long value) { return std::to_string(value); }
std::wstring wstr_from_int32(int value) { return std::to_wstring(value); }

// One pass over the format: "%N" with N from 1 to the number of arguments is replaced
// by argument N (two digits are taken when they name an argument, so "%10" is the tenth
// argument if there are ten, otherwise the first followed by "0"). Everything else,
// including the arguments' own text, is copied as it stands.
std::string str_from_errno(int err) {
    char buf[256];
    // GNU strerror_r: returns a pointer to the text, which may or may not be `buf`.
    const char* text = strerror_r(err, buf, sizeof buf);
    return text ? std::string(text) : "error " + std::to_string(err);
}

std::string str_format(const std::string& format, std::initializer_list<std::string> arguments) {
    const std::vector<const std::string*> args = [&] {
        std::vector<const std::string*> v;
        for (const auto& a : arguments) v.push_back(&a);
        return v;
    }();
    const auto digit = [&](size_t k) { return k < format.size() && format[k] >= '0' && format[k] <= '9'; };
    std::string out;
    out.reserve(format.size());
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && digit(i + 1)) {
            const size_t one = static_cast<size_t>(format[i + 1] - '0');
            if (digit(i + 2)) {
                const size_t two = one * 10 + static_cast<size_t>(format[i + 2] - '0');
                if (two >= 1 && two <= args.size()) {
                    out += *args[two - 1];
                    i += 2;
                    continue;
                }
            }
            if (one >= 1 && one <= args.size()) {
                out += *args[one - 1];
                i += 1;
                continue;
            }
        }
        out.push_back(format[i]);
    }
    return out;
}

}  // namespace util
