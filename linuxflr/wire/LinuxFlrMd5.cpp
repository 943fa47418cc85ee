/*
 * Computes MD5 digests, either singly through OpenSSL or several at once with vector code of its
 * own. DigestMany picks an engine and cuts its inputs into groups; DigestGroup runs a group's
 * whole chunks through a lane kernel, then ends each input with CompressScalar and Finish. Small
 * groups, and builds for processors other than x86-64, go through Digest instead. Digest reuses
 * one OpenSSL context per thread, while each CRunning owns its context and must be fed with Update
 * before Final.
 */
#include "linuxflr/wire/LinuxFlrMd5.h"

#include <openssl/evp.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
// Guards the vector code and its use in Has and DigestMany. Where it is not defined, #if takes it
// as 0 and DigestMany is left with its plain loop.
#define LINUXFLR_MD5_AVX2 1
#endif

#include "platform/RuntimeExc.h"

// Message words, the bit length and the finished digest are copied with memcpy or vector loads and
// no byte swap. MD5 defines them as little-endian, so a big-endian build would give wrong digests.
static_assert(std::endian::native == std::endian::little, "MD5 words are read as they lie in memory");

namespace filerestore::linuxflr {

namespace {

struct MdDeleter {
    void operator()(EVP_MD* md) const { EVP_MD_free(md); }
};
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// MD5 is fetched from the provider once per process; each thread keeps one digest
// context and reinitialises it per digest, so a digest costs no allocation.
const EVP_MD* Md5Algorithm() {
    // Initialising a function-local static is thread-safe, so threads may race to the first call.
    // A failed fetch leaves the pointer null for the life of the process: it is not tried again,
    // and each later call throws too.
    static const std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "MD5", nullptr));
    if (!md) throw exc::CRuntimeExc("Failed to compute MD5 digest: MD5 is not available");
    return md.get();
}

// ---- the algorithm, for the lanes and for the last chunks of each input

constexpr std::size_t kChunk = 64;
// Fewer inputs than this take less time one after the other than side by side.
constexpr std::size_t kLanesPay = 3;

// The constant each step adds, indexed by step number from 0 to 63 like kS and kG. CompressScalar
// and the lane kernels share the three tables, so both give the same digest.
constexpr std::uint32_t kK[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
// The left rotation of each step; four amounts repeat through each round of sixteen, so step 17
// rotates by kS[17] = 9. The table must stay constexpr because the AVX-512 rotation takes its
// count as an immediate.
constexpr int kS[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                        5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                        4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                        6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
// The message word each step adds.
constexpr int kG[64] = {0, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                        1, 6,  11, 0,  5,  10, 15, 4,  9,  14, 3,  8,  13, 2,  7,  12,
                        5, 8,  11, 14, 1,  4,  7,  10, 13, 0,  3,  6,  9,  12, 15, 2,
                        0, 7,  14, 5,  12, 3,  10, 1,  8,  15, 6,  13, 4,  11, 2,  9};
// The state a digest starts from. The first word lies in memory as the bytes 01 23 45 67.
constexpr std::uint32_t kInit[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};

// `chunks` chunks of 64 bytes into `state`.
void CompressScalar(std::uint32_t* state, const unsigned char* data, std::size_t chunks) {
    // With `chunks` 0 the state stays as it is and `data` is not read; DigestGroup relies on this
    // for inputs whose whole chunks are used up.
    for (std::size_t n = 0; n < chunks; ++n, data += kChunk) {
        std::uint32_t m[16];
        // Copied rather than read through a cast pointer, since the input may start at any
        // address.
        std::memcpy(m, data, sizeof m);
        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        for (int i = 0; i < 64; ++i) {
            std::uint32_t f;
            // The first two functions are bit selects written without a NOT: d ^ (b & (c ^ d))
            // gives the bit of c where b is 1 and the bit of d where b is 0.
            if (i < 16)
                f = d ^ (b & (c ^ d));
            else if (i < 32)
                f = c ^ (d & (b ^ c));
            else if (i < 48)
                f = b ^ c ^ d;
            else
                f = c ^ (b | ~d);
            // The four words move one place per step and the new value lands in b. The old d is
            // saved first because the next line overwrites it, and c takes the old b before b
            // changes.
            const std::uint32_t t = d;
            d = c;
            c = b;
            b = b + std::rotl(a + f + kK[i] + m[kG[i]], kS[i]);
            a = t;
        }
        // The result of the 64 steps is added to the state the chunk began with, and the sum is
        // the start of the next chunk. Additions wrap modulo 2^32, as MD5 requires.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
    }
}

// The input's last partial chunk with the padding and the length, into `state`; the
// digest out of it.
void Finish(std::uint32_t* state, const CLinuxFlrMd5::SInput& input) {
    // Two chunks, because the padding may not fit behind the remaining bytes. The zero fill
    // already supplies the padding between the 0x80 byte and the length.
    unsigned char tail[2 * kChunk] = {};
    const std::size_t rest = input.size % kChunk;
    // Skipped when nothing remains, so an empty input with a null pointer never reaches memcpy.
    if (rest != 0) std::memcpy(tail, input.data + (input.size - rest), rest);
    tail[rest] = 0x80;
    // One byte for 0x80 and eight for the length must fit after the rest. With 55 bytes left, 55 +
    // 9 = 64 fills one chunk exactly; with 56 it takes two, and the length goes to offset 120.
    const std::size_t chunks = rest + 1 + 8 <= kChunk ? 1 : 2;
    // The length covers the whole input, not just the tail, and counts bits: 24 for an input of 3
    // bytes.
    const std::uint64_t bits = static_cast<std::uint64_t>(input.size) * 8;
    std::memcpy(tail + chunks * kChunk - 8, &bits, 8);
    CompressScalar(state, tail, chunks);
    std::memcpy(input.digest, state, 16);
}

#if LINUXFLR_MD5_AVX2

// Lets the compiler use AVX2 in the marked functions alone, so the rest of the program still runs
// on processors without it. Such a function may be called only after HasAvx2 has returned true.
#define LINUXFLR_AVX2 __attribute__((target("avx2")))

// The state of eight digests, one per lane: word w of lane l at [w][l].
struct SLanes {
    // The kernels use aligned 32-byte loads and stores on these rows, which fault on an address
    // that is not a multiple of 32.
    alignas(32) std::uint32_t word[4][CLinuxFlrMd5::kLanes];
};

// Rows r[0..7] of eight words become columns: out[w] holds word w of every row.
LINUXFLR_AVX2 inline void Transpose(const __m256i* r, __m256i* out) {
    // The unpack instructions work within each 128-bit half. After this stage t0 holds words 0 and
    // 1 of rows 0 and 1 in its low half, and words 4 and 5 in its high half.
    const __m256i t0 = _mm256_unpacklo_epi32(r[0], r[1]), t1 = _mm256_unpackhi_epi32(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi32(r[2], r[3]), t3 = _mm256_unpackhi_epi32(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi32(r[4], r[5]), t5 = _mm256_unpackhi_epi32(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi32(r[6], r[7]), t7 = _mm256_unpackhi_epi32(r[6], r[7]);
    // Now u0 holds word 0 of rows 0 to 3 in its low half and word 4 of the same rows in its high
    // half; u4 holds the same words of rows 4 to 7.
    const __m256i u0 = _mm256_unpacklo_epi64(t0, t2), u1 = _mm256_unpackhi_epi64(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi64(t1, t3), u3 = _mm256_unpackhi_epi64(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi64(t4, t6), u5 = _mm256_unpackhi_epi64(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi64(t5, t7), u7 = _mm256_unpackhi_epi64(t5, t7);
    // 0x20 joins the two low halves, giving words 0 to 3 of the eight rows; 0x31 below joins the
    // high halves for words 4 to 7.
    out[0] = _mm256_permute2x128_si256(u0, u4, 0x20);
    out[1] = _mm256_permute2x128_si256(u1, u5, 0x20);
    out[2] = _mm256_permute2x128_si256(u2, u6, 0x20);
    out[3] = _mm256_permute2x128_si256(u3, u7, 0x20);
    out[4] = _mm256_permute2x128_si256(u0, u4, 0x31);
    out[5] = _mm256_permute2x128_si256(u1, u5, 0x31);
    out[6] = _mm256_permute2x128_si256(u2, u6, 0x31);
    out[7] = _mm256_permute2x128_si256(u3, u7, 0x31);
}

// One step. The sum that does not wait for the step before is taken first and hidden
// from the compiler, which would otherwise add `a` after the round function and make the
// chain from one step to the next an addition longer.
#define MD5_STEP(FN, ROT, a, b, c, d, i)                                                                     \
    do {                                                                                                     \
        __m256i early = _mm256_add_epi32(a, _mm256_add_epi32(_mm256_set1_epi32(int(kK[i])), m[kG[i]]));       \
        __asm__("" : "+v"(early));                                                                           \
        const __m256i sum = _mm256_add_epi32(early, FN(b, c, d));                                            \
        a = _mm256_add_epi32(b, ROT(sum, kS[i]));                                                            \
    } while (0)
// Instead of moving values between registers as CompressScalar does, each step is given the names
// in rotated order. After four steps every name is back in its first role, so the group can be
// repeated unchanged.
#define MD5_FOUR(FN, ROT, i)                    \
    MD5_STEP(FN, ROT, a, b, c, d, i);           \
    MD5_STEP(FN, ROT, d, a, b, c, (i) + 1);     \
    MD5_STEP(FN, ROT, c, d, a, b, (i) + 2);     \
    MD5_STEP(FN, ROT, b, c, d, a, (i) + 3)
// Sixteen steps with one round function; `i` is the round's first step. It is passed as a literal,
// which keeps the table lookups constant.
#define MD5_ROUND(FN, ROT, i)      \
    MD5_FOUR(FN, ROT, i);          \
    MD5_FOUR(FN, ROT, (i) + 4);    \
    MD5_FOUR(FN, ROT, (i) + 8);    \
    MD5_FOUR(FN, ROT, (i) + 12)

// `chunks` chunks of every lane whose stride is not 0; a lane of stride 0 reads the
// same chunk over and over and keeps its state.
#define MD5_COMPRESS_LANES(NAME, ATTR, F, G, H, I, ROT)                                                    \
    ATTR void NAME(SLanes& lanes, const unsigned char* const* data, const std::size_t* stride,             \
                   std::size_t chunks) {                                                                   \
        [[maybe_unused]] const __m256i ones = _mm256_set1_epi32(-1);                                       \
        __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.word[0]));                    \
        __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.word[1]));                    \
        __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.word[2]));                    \
        __m256i d = _mm256_load_si256(reinterpret_cast<const __m256i*>(lanes.word[3]));                    \
        const unsigned char* p[CLinuxFlrMd5::kLanes];                                                      \
        std::copy(data, data + CLinuxFlrMd5::kLanes, p);                                                   \
        for (std::size_t n = 0; n < chunks; ++n) {                                                         \
            __m256i rows[CLinuxFlrMd5::kLanes], m[16];                                                     \
            for (std::size_t l = 0; l < CLinuxFlrMd5::kLanes; ++l)                                         \
                rows[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[l]));                      \
            Transpose(rows, m);                                                                            \
            for (std::size_t l = 0; l < CLinuxFlrMd5::kLanes; ++l)                                         \
                rows[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[l] + 32));                 \
            Transpose(rows, m + 8);                                                                        \
            const __m256i a0 = a, b0 = b, c0 = c, d0 = d;                                                  \
            MD5_ROUND(F, ROT, 0);                                                                          \
            MD5_ROUND(G, ROT, 16);                                                                         \
            MD5_ROUND(H, ROT, 32);                                                                         \
            MD5_ROUND(I, ROT, 48);                                                                         \
            a = _mm256_add_epi32(a, a0);                                                                   \
            b = _mm256_add_epi32(b, b0);                                                                   \
            c = _mm256_add_epi32(c, c0);                                                                   \
            d = _mm256_add_epi32(d, d0);                                                                   \
            for (std::size_t l = 0; l < CLinuxFlrMd5::kLanes; ++l) p[l] += stride[l];                      \
        }                                                                                                  \
        SLanes out;                                                                                        \
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.word[0]), a);                                    \
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.word[1]), b);                                    \
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.word[2]), c);                                    \
        _mm256_store_si256(reinterpret_cast<__m256i*>(out.word[3]), d);                                    \
        for (std::size_t l = 0; l < CLinuxFlrMd5::kLanes; ++l)                                             \
            if (stride[l] != 0)                                                                            \
                for (int w = 0; w < 4; ++w) lanes.word[w][l] = out.word[w][l];                             \
    }

// AVX2: each round function and rotation in two or three instructions.
#define AVX2_F(b, c, d) _mm256_xor_si256(d, _mm256_and_si256(b, _mm256_xor_si256(c, d)))
// Selects b where d is 1 and c where d is 0, the vector form of the second round in
// CompressScalar.
#define AVX2_G(b, c, d) _mm256_xor_si256(c, _mm256_and_si256(d, _mm256_xor_si256(b, c)))
#define AVX2_H(b, c, d) _mm256_xor_si256(_mm256_xor_si256(b, c), d)
// The XOR with `ones` stands in for NOT, which AVX2 lacks as an instruction. `ones` is a local of
// the function this macro expands in.
#define AVX2_I(b, c, d) _mm256_xor_si256(c, _mm256_or_si256(b, _mm256_xor_si256(d, ones)))
// AVX2 has no rotation, so two shifts are joined: for s = 7, left by 7 and right by 25. The
// amounts in kS run from 4 to 23, so neither shift reaches 32.
#define AVX2_ROT(x, s) _mm256_or_si256(_mm256_slli_epi32(x, s), _mm256_srli_epi32(x, 32 - (s)))
MD5_COMPRESS_LANES(CompressLanesAvx2, LINUXFLR_AVX2, AVX2_F, AVX2_G, AVX2_H, AVX2_I, AVX2_ROT)

// AVX-512VL on the same eight lanes: each round function is one ternary-logic
// instruction (its truth table as the immediate) and each rotation one instruction.
#define LINUXFLR_AVX512VL __attribute__((target("avx2,avx512f,avx512vl")))
#define VL_F(b, c, d) _mm256_ternarylogic_epi32(b, c, d, 0xCA)
#define VL_G(b, c, d) _mm256_ternarylogic_epi32(b, c, d, 0xE4)
#define VL_H(b, c, d) _mm256_ternarylogic_epi32(b, c, d, 0x96)
#define VL_I(b, c, d) _mm256_ternarylogic_epi32(b, c, d, 0x39)
#define VL_ROT(x, s) _mm256_rol_epi32(x, s)
MD5_COMPRESS_LANES(CompressLanesAvx512, LINUXFLR_AVX512VL, VL_F, VL_G, VL_H, VL_I, VL_ROT)

#undef MD5_STEP
#undef MD5_FOUR
#undef MD5_ROUND
#undef MD5_COMPRESS_LANES

bool HasAvx512() {
    // Both features are needed: the kernel's target names both, and the VL extension is what
    // offers ternary logic and rotation on 256-bit registers. The answer is kept after the first
    // call.
    static const bool has = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    return has;
}

using compress_lanes_t = void (*)(SLanes&, const unsigned char* const*, const std::size_t*, std::size_t);

// Up to kLanes inputs side by side: the lanes run together while two or more of them
// still have whole chunks; what is left of one runs alone, and each input's last chunk
// with its padding is taken alone too.
void DigestGroup(std::span<const CLinuxFlrMd5::SInput> group, compress_lanes_t compressLanes) {
    // The kernel loads 64 bytes for each of the eight lanes on every chunk, even for lanes with
    // nothing to do, so those need readable memory.
    static const unsigned char idle[kChunk] = {};
    // The group must not hold more than kLanes inputs, since the arrays below have one entry per
    // lane. DigestMany cuts its groups accordingly.
    const std::size_t n = group.size();
    SLanes lanes;
    const unsigned char* p[CLinuxFlrMd5::kLanes];
    std::size_t left[CLinuxFlrMd5::kLanes];
    for (std::size_t l = 0; l < CLinuxFlrMd5::kLanes; ++l) {
        for (int w = 0; w < 4; ++w) lanes.word[w][l] = kInit[w];
        // Lanes beyond the group get a null pointer together with a count of 0, so the pointer is
        // never read.
        p[l] = l < n ? group[l].data : nullptr;
        // Counts whole chunks only: an input of 200 bytes has 3 here, and its last 8 bytes are
        // left to Finish.
        left[l] = l < n ? group[l].size / kChunk : 0;
    }
    // Each pass advances the active lanes by the smallest remaining count, so at least one lane
    // runs out and the loop ends. With 10, 4 and 1 chunks, the passes take 1 and then 3; the first
    // input's last 6 chunks are left for the scalar code.
    for (;;) {
        std::size_t active = 0, chunks = 0;
        std::size_t stride[CLinuxFlrMd5::kLanes];
        const unsigned char* from[CLinuxFlrMd5::kLanes];
        for (std::size_t l = 0; l < CLinuxFlrMd5::kLanes; ++l) {
            // A lane without whole chunks left reads the idle chunk, never past its input.
            stride[l] = left[l] != 0 ? kChunk : 0;
            from[l] = left[l] != 0 ? p[l] : idle;
            if (left[l] == 0) continue;
            // The first active lane sets the count and later ones can only lower it. Idle lanes
            // have been skipped above, as their 0 would make the minimum 0.
            chunks = active++ == 0 ? left[l] : std::min(chunks, left[l]);
        }
        // Also covers no active lane at all, where `chunks` is still 0 and another pass would make
        // no progress.
        if (active < 2) break;
        compressLanes(lanes, from, stride, chunks);
        for (std::size_t l = 0; l < CLinuxFlrMd5::kLanes; ++l) {
            if (left[l] == 0) continue;
            // Cannot go below 0, because `chunks` is the minimum over these same lanes. The kernel
            // advances its own copy of the pointers, so the position is moved on here as well.
            left[l] -= chunks;
            p[l] += chunks * kChunk;
        }
    }
    for (std::size_t l = 0; l < n; ++l) {
        // The kernel keeps word w of all lanes together, so one digest's state is a column and has
        // to be gathered.
        std::uint32_t state[4] = {lanes.word[0][l], lanes.word[1][l], lanes.word[2][l], lanes.word[3][l]};
        CompressScalar(state, p[l], left[l]);
        // Takes the original input, not the advanced pointer, because Finish finds the tail and
        // the total length from the input's start and size.
        Finish(state, group[l]);
    }
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}

#endif  // LINUXFLR_MD5_AVX2

}  // namespace

void CLinuxFlrMd5::Digest(const unsigned char* data, std::size_t size, unsigned char* digest) {
    // One context per thread means that concurrent calls share no digest state. If it cannot be
    // created it stays null, and each call on that thread throws.
    thread_local const std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
    unsigned int length = 0;
    // The checks run in this order: a null context is caught before OpenSSL sees it. The
    // initialisation resets the context, so nothing of an earlier digest, even a failed one,
    // carries over.
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), Md5Algorithm(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), data, size) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 ||
        length != 16)
        throw exc::CRuntimeExc("Failed to compute MD5 digest: OpenSSL error");
}

// Defined here because the header only declares evp_md_ctx_st and does not include OpenSSL.
void CLinuxFlrMd5::CRunning::SCtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

// Has its own context rather than the per-thread one of Digest, so several running digests and
// calls to Digest can be interleaved on one thread.
CLinuxFlrMd5::CRunning::CRunning() : _ctx(EVP_MD_CTX_new()) {
    if (!_ctx || EVP_DigestInit_ex2(_ctx.get(), Md5Algorithm(), nullptr) != 1)
        throw exc::CRuntimeExc("Failed to compute MD5 digest: OpenSSL error");
}

// Pieces may be cut anywhere: the digest depends on the bytes and their order, not on how they
// were divided between calls.
void CLinuxFlrMd5::CRunning::Update(const unsigned char* data, std::size_t size) {
    if (EVP_DigestUpdate(_ctx.get(), data, size) != 1)
        throw exc::CRuntimeExc("Failed to compute MD5 digest: OpenSSL error");
}

// Closes the context without starting it again, so one object serves one digest.
std::array<unsigned char, 16> CLinuxFlrMd5::CRunning::Final() {
    std::array<unsigned char, 16> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(_ctx.get(), digest.data(), &length) != 1 || length != digest.size())
        throw exc::CRuntimeExc("Failed to compute MD5 digest: OpenSSL error");
    return digest;
}

bool CLinuxFlrMd5::Has(EEngine engine) {
    switch (engine) {
#if LINUXFLR_MD5_AVX2
        case EEngine::Avx2: return HasAvx2();
        // The AVX-512 kernel is compiled for AVX2 as well, so both must be present.
        case EEngine::Avx512: return HasAvx2() && HasAvx512();
#else
        // Without the x86-64 code there are no lane kernels to name, whatever the processor
        // offers.
        case EEngine::Avx2:
        case EEngine::Avx512: return false;
#endif
        // Neither depends on a processor feature: both can end in the plain loop over Digest.
        case EEngine::Best:
        case EEngine::OneByOne: return true;
    }
    // Reached only by a value that is not one of the enumerators.
    return false;
}

void CLinuxFlrMd5::DigestMany(std::span<const SInput> inputs, EEngine engine) {
#if LINUXFLR_MD5_AVX2
    // Avx2 may be chosen here even where the processor lacks it; the Has(engine) test below then
    // fails and the inputs go to the loop at the end. OneByOne is left alone, since Has is true
    // for it.
    if (engine == EEngine::Best || !Has(engine)) engine = Has(EEngine::Avx512) ? EEngine::Avx512 : EEngine::Avx2;
    if (inputs.size() >= 2 && engine != EEngine::OneByOne && Has(engine)) {
        const compress_lanes_t compressLanes = engine == EEngine::Avx512 ? CompressLanesAvx512 : CompressLanesAvx2;
        // For 18 inputs the groups are 8, 8 and 2; the last is below kLanesPay, so its two digests
        // are taken singly.
        for (std::size_t i = 0; i < inputs.size(); i += kLanes) {
            const auto group = inputs.subspan(i, std::min(kLanes, inputs.size() - i));
            if (group.size() >= kLanesPay)
                DigestGroup(group, compressLanes);
            else
                for (const SInput& input : group) Digest(input.data, input.size, input.digest);
        }
        // Every input has its digest by now; without the return the loop below would compute them
        // again.
        return;
    }
#endif
    // Serves a single input, OneByOne and machines without AVX2; an empty span simply does
    // nothing.
    for (const SInput& input : inputs) Digest(input.data, input.size, input.digest);
}

}  // namespace filerestore::linuxflr
