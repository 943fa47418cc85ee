#pragma once
// A scratch folder for one benchmark, below $LINUXFLR_BENCH_DIR (default /tmp), removed
// with everything in it when the benchmark ends.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

class ScratchDir {
public:
    ScratchDir() {
        const char* base = std::getenv("LINUXFLR_BENCH_DIR");
        std::string pattern = std::string(base ? base : "/tmp") + "/linuxflr-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    std::string path;
};
