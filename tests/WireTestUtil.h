#pragma once
// Byte-capture stream and log capture shared by the wire tests.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/BinaryStream.h"
#include "platform/Logging.h"
#include "platform/RuntimeExc.h"

namespace wiretest {

using Bytes = std::vector<std::uint8_t>;

// Writes append to `written`; reads consume `input` from the front and throw once it is
// used up. Each write is one locked append, so bytes of two writers interleave only at
// write boundaries. `onWrite` (if set) runs before each write and may throw.
class ByteStream final : public io::binary_stream_tt {
public:
    ByteStream() = default;
    explicit ByteStream(Bytes in) : input(std::move(in)) {}
    ~ByteStream() = default;

    long write(const void* data, long count) override {
        if (onWrite) onWrite(count);
        std::lock_guard<std::mutex> guard(_mutex);
        ++writeCalls;
        const auto* p = static_cast<const std::uint8_t*>(data);
        written.insert(written.end(), p, p + count);
        return count;
    }
    long read(void* data, long count) override {
        ++readCalls;
        if (count < 0 || static_cast<std::size_t>(count) > input.size() - position)
            throw exc::CRuntimeExc("Connection closed by peer");
        if (count > 0) std::memcpy(data, input.data() + position, static_cast<std::size_t>(count));
        position += static_cast<std::size_t>(count);
        return count;
    }

    Bytes written;
    Bytes input;
    std::size_t position = 0;
    int writeCalls = 0;
    int readCalls = 0;
    std::function<void(long)> onWrite;

private:
    std::mutex _mutex;
};

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

template <typename T>
Bytes LittleEndian(T value) {
    Bytes b(sizeof(T));
    std::memcpy(b.data(), &value, sizeof(T));
    return b;
}

// Collects every log line while alive; restores the default sink afterwards.
class LogCapture {
public:
    LogCapture() {
        logging::cli_log.set_sink([this](logging::level_t level, const std::string& line) {
            std::lock_guard<std::mutex> guard(_mutex);
            _lines.emplace_back(level, line);
        });
    }
    ~LogCapture() { logging::cli_log.set_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::pair<logging::level_t, std::string>> Lines() const {
        std::lock_guard<std::mutex> guard(_mutex);
        return _lines;
    }
    // Lines that contain `part`.
    std::vector<std::string> Matching(const std::string& part) const {
        std::vector<std::string> out;
        for (const auto& [level, line] : Lines())
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<logging::level_t, std::string>> _lines;
};

}  // namespace wiretest
