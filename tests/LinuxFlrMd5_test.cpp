/*
 * Compares the MD5 code with OpenSSL and with known digests in its three forms: one buffer, many
 * buffers in one call, and a running digest fed in pieces. The call for many buffers is repeated
 * for each engine the processor has, with mixes of sizes that make inputs end at different points.
 * Data comes from seeded generators, so a failure can be repeated, and digests are compared as hex
 * text to keep failure messages readable.
 */
#include "linuxflr/wire/LinuxFlrMd5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using filerestore::linuxflr::CLinuxFlrMd5;

namespace {

using Digest = std::array<unsigned char, 16>;

// The reference: OpenSSL's one-shot digest.
Digest Reference(const std::vector<unsigned char>& data) {
    Digest digest{};
    unsigned int length = 0;
    // EXPECT is used because the fatal form cannot stand in a function that returns a value.
    EXPECT_EQ(EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr), 1);
    return digest;
}

std::string Hex(const Digest& digest) {
    std::string hex;
    for (unsigned char byte : digest) {
        // Two digits and the closing zero; 0x0a gives "0a", so a digest has 32 characters
        // throughout.
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        hex += two;
    }
    return hex;
}

// The standard fixes the generator's sequence, so a seed gives the same bytes on each run. The low
// byte of each number is kept.
std::vector<unsigned char> RandomBytes(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) byte = static_cast<unsigned char>(rng());
    return bytes;
}

// DigestMany over buffers of `sizes`, each against the reference.
void ExpectManyMatch(const std::vector<std::size_t>& sizes, CLinuxFlrMd5::EEngine engine) {
    std::vector<std::vector<unsigned char>> data;
    // Each input has its own seed, so buffers of equal size still differ and a digest written to
    // the wrong place is noticed.
    for (std::size_t i = 0; i < sizes.size(); ++i) data.push_back(RandomBytes(sizes[i], unsigned(i + 1)));
    std::vector<Digest> digests(sizes.size());
    std::vector<CLinuxFlrMd5::SInput> inputs;
    // The inputs hold plain pointers into data and digests. Both have their final size by now;
    // growing them later could move the elements and leave the pointers dangling.
    for (std::size_t i = 0; i < sizes.size(); ++i) inputs.push_back({data[i].data(), data[i].size(), digests[i].data()});
    CLinuxFlrMd5::DigestMany(inputs, engine);
    for (std::size_t i = 0; i < sizes.size(); ++i)
        EXPECT_EQ(Hex(digests[i]), Hex(Reference(data[i])))
            << "engine " << int(engine) << ", input " << i << " of " << sizes.size() << ", " << sizes[i] << " bytes";
}

}  // namespace

TEST(LinuxFlrMd5, KnownDigestsOneAndMany) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
        {std::string(1000, 'a'), "cabe45dcc9ae5b66ba86600cca6b8ba8"},
    };
    // Sized up front, because the loop below stores the addresses of its elements.
    std::vector<Digest> many(cases.size());
    std::vector<CLinuxFlrMd5::SInput> inputs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(cases[i].first.data());
        Digest one{};
        CLinuxFlrMd5::Digest(bytes, cases[i].first.size(), one.data());
        EXPECT_EQ(Hex(one), cases[i].second);
        inputs.push_back({bytes, cases[i].first.size(), many[i].data()});
    }
    // No engine is named, so this covers the default choice, and the check below also proves that
    // each digest lands beside its own input.
    CLinuxFlrMd5::DigestMany(inputs);
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(Hex(many[i]), cases[i].second) << i;
}

// Every length around the padding's edges (55/56 bytes into the last chunk), lanes that
// end at different chunks, lanes left alone, and more inputs than lanes.
TEST(LinuxFlrMd5, ManyMatchesTheReferenceForAnyMixOfSizes) {
    // Padding needs at least 9 bytes, one marker and eight for the length: 55 + 9 = 64 fills one
    // chunk, while 56 needs a second, and 119 and 120 repeat this one chunk later. Groups of 9 and
    // 17 are one more than the 8 and 16 lanes of 32 bits in AVX2 and AVX-512 registers.
    const std::vector<std::vector<std::size_t>> groups = {
        {0, 0},
        {55, 56, 57, 63, 64, 65, 119, 120},
        {120, 127, 128, 129, 0, 1, 2, 3},
        {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20},
        {1 << 20, 100, 1 << 20, 65536, 4097, (1 << 20) - 1, 13, 300000},
        {1 << 20, 1},
        {5000, 70000, 3},
        {1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20, 1 << 20},
        {64, 128, 192, 256, 320, 384, 448, 512, 576, 640, 704, 768, 832, 896, 960, 1024, 1088},
    };
    using EEngine = CLinuxFlrMd5::EEngine;
    for (const EEngine engine : {EEngine::OneByOne, EEngine::Avx2, EEngine::Avx512}) {
        // Running instructions the processor lacks would kill the whole test program. The printed
        // line keeps the skipped engine visible.
        if (!CLinuxFlrMd5::Has(engine)) {
            std::printf("this processor has no engine %d: not tested\n", int(engine));
            continue;
        }
        for (const auto& sizes : groups) ExpectManyMatch(sizes, engine);
    }
}

// Passes if the call returns, as there is no output to compare.
TEST(LinuxFlrMd5, ManyOfNothingDoesNothing) { CLinuxFlrMd5::DigestMany({}); }

TEST(LinuxFlrMd5, ManyReadsTheSameBufferTwice) {
    const auto data = RandomBytes(200000, 9);
    Digest first{}, second{};
    // Both entries share one source but have separate outputs, so reading must leave the buffer
    // unchanged.
    const std::vector<CLinuxFlrMd5::SInput> inputs = {{data.data(), data.size(), first.data()},
                                                      {data.data(), data.size(), second.data()}};
    CLinuxFlrMd5::DigestMany(inputs);
    EXPECT_EQ(Hex(first), Hex(Reference(data)));
    EXPECT_EQ(Hex(second), Hex(Reference(data)));
}

// A digest given in pieces of any sizes, none among them, is the digest of the whole.
TEST(LinuxFlrMd5, RunningDigestOfPiecesIsThatOfTheWhole) {
    // The 77 extra bytes are one chunk of 64 and 13 more, so the data ends inside a chunk. Pieces
    // of 63 bytes make the chunk borders fall at a different place in each call.
    const auto data = RandomBytes(3 * 1048576 + 77, 9);
    for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{1048576}, data.size()}) {
        CLinuxFlrMd5::CRunning md5;
        // An empty piece before any data must leave the starting state as it is.
        md5.Update(data.data(), 0);
        // The last piece is cut to what remains: with 1048576 there are three full pieces and one
        // of 77 bytes.
        for (std::size_t at = 0; at < data.size(); at += piece)
            md5.Update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(Hex(md5.Final()), Hex(Reference(data))) << "pieces of " << piece;
    }
    // Without any Update the result is the digest of empty input, the same value as for "" in the
    // known cases.
    EXPECT_EQ(Hex(CLinuxFlrMd5::CRunning().Final()), "d41d8cd98f00b204e9800998ecf8427e");
}
