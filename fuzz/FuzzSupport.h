#pragma once
// Shared pieces of the fuzz targets: byte streams over memory, a quiet log, and the
// confinement that lets the guest's whole command reader run on untrusted input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/BinaryStream.h"

namespace fuzz {

// Reads the given bytes, then throws "Connection closed by peer" as a stream at its end
// does; keeps what is written to it.
class buffer_stream_t final : public io::binary_stream_tt {
public:
    buffer_stream_t() = default;
    buffer_stream_t(const std::uint8_t* data, std::size_t size) : _data(data), _size(size) {}
    long write(const void* data, long count) override;
    long read(void* data, long count) override;
    const std::string& Written() const { return _written; }
    // Bytes not read yet.
    std::size_t Left() const { return _size - _pos; }

private:
    const std::uint8_t* _data = nullptr;
    std::size_t _size = 0;
    std::size_t _pos = 0;
    std::string _written;
};

// Drops every log line (the readers log what they refuse, and the fuzzer runs millions),
// unless LINUXFLR_FUZZ_LOG is set in the environment.
void QuietLog();

// Stops the process when a property that must hold does not.
[[noreturn]] void Violated(const char* what);

// In a mount namespace of this process alone: every mount becomes read-only, except a
// fresh tmpfs mounted at `scratch` (created when missing) and the current folder, so
// that whatever path an input names, nothing outside those two can change, not even
// modes, owners or times. Runs as root, or else in a user namespace of its own. Must be
// called while the process has one thread. False, with the reason, when it cannot.
bool ConfineWrites(const std::string& scratch, std::string& why);

// Replaces the tmpfs at `scratch` by an empty one; only after ConfineWrites.
bool ResetScratch(const std::string& scratch, std::string& why);

}  // namespace fuzz
