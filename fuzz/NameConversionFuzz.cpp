// The lossless name conversions: any byte string (a Linux name) survives the trip to
// wide characters and back, every wide character fits the wire's 16-bit units, and the
// wire carries the wide form unchanged. Any string of 16-bit units from the wire is
// stable after one trip to UTF-8.
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "linuxflr/LinuxFlrStream.h"
#include "platform/Util.h"

using filerestore::linuxflr::CLinuxFlrStream;

namespace {

std::wstring OverTheWire(const std::wstring& text) {
    fuzz::buffer_stream_t out;
    CLinuxFlrStream writer(out);
    writer.WriteWString(text);
    fuzz::buffer_stream_t in(reinterpret_cast<const std::uint8_t*>(out.Written().data()), out.Written().size());
    CLinuxFlrStream reader(in);
    return reader.ReadWString();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::wstring wide = util::str_utf82w(bytes);
    for (wchar_t c : wide)
        if (static_cast<std::uint32_t>(c) > 0xFFFF) fuzz::Violated("a wide character does not fit 16 bits");
    if (util::str_w2utf8(wide) != bytes) fuzz::Violated("bytes -> wide -> bytes changed the name");
    if (wide.size() <= 65536 && OverTheWire(wide) != wide) fuzz::Violated("the wire changed a wide name");

    // The same bytes read as 16-bit units, as a peer may send them.
    std::wstring units;
    for (std::size_t i = 0; i + 1 < size; i += 2) units.push_back(static_cast<wchar_t>(data[i] | (data[i + 1] << 8)));
    const std::string once = util::str_w2utf8(units);
    if (util::str_w2utf8(util::str_utf82w(once)) != once) fuzz::Violated("a name from the wire is not stable");
    return 0;
}
