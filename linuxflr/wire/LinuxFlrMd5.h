#pragma once
// MD5 digests (RFC 1321) of data blocks. One digest costs the same however it is taken;
// several taken together on a processor with AVX2 run side by side, one 32-bit lane of
// the vector registers each, so that eight digests take little more time than one.
#include <array>
#include <cstddef>
#include <memory>
#include <span>

struct evp_md_ctx_st;

namespace filerestore::linuxflr {

class CLinuxFlrMd5 {
public:
    // Digests computed side by side at most.
    static constexpr std::size_t kLanes = 8;

    struct SInput {
        const unsigned char* data;
        std::size_t size;
        unsigned char* digest;  // 16 bytes
    };

    // The digest of `size` bytes at `data` into the 16 bytes at `digest`. Throws
    // exc::CRuntimeExc when the system's MD5 fails.
    static void Digest(const unsigned char* data, std::size_t size, unsigned char* digest);
    // How DigestMany takes its digests: the best way this processor has, or one named.
    enum class EEngine { Best, OneByOne, Avx2, Avx512 };

    // The digest of every input, whatever their sizes; side by side where the processor
    // allows it, one after the other otherwise. An engine the processor lacks is
    // replaced by the best one it has.
    static void DigestMany(std::span<const SInput> inputs, EEngine engine = EEngine::Best);
    // True when this processor has `engine`.
    static bool Has(EEngine engine);

    // The digest of bytes given in pieces, such as a whole file read block by block.
    // Every call throws exc::CRuntimeExc when the system's MD5 fails.
    class CRunning {
    public:
        CRunning();
        void Update(const unsigned char* data, std::size_t size);
        // The digest of everything given; the digest is not to be updated after it.
        std::array<unsigned char, 16> Final();

    private:
        struct SCtxFree {
            void operator()(evp_md_ctx_st* ctx) const;
        };
        std::unique_ptr<evp_md_ctx_st, SCtxFree> _ctx;
    };
};

}  // namespace filerestore::linuxflr
