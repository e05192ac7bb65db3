#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "kest/codec/PkgCrypt.h"

using namespace kest;

namespace {

using Bytes = std::vector<uint8_t>;

// Text-like data: words from a small vocabulary, so that it compresses and
// the compressors run fast.
Bytes textBytes(size_t n, uint32_t seed) {
    static const char* words[] = {"alpha ", "beta ",  "gamma ", "delta\r\n", "epsilon ", "zeta ",
                                  "eta ",   "theta ", "iota\t", "kappa ",    "lambda ",  "mu "};
    std::mt19937 rng(seed);
    Bytes v;
    v.reserve(n + 16);
    while (v.size() < n) {
        const char* w = words[rng() % 12];
        v.insert(v.end(), w, w + std::strlen(w));
    }
    v.resize(n);
    return v;
}

Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

// Zeros with a random stamp every 64 KiB: big, yet quick to compress.
Bytes sparseBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n, 0);
    for (size_t i = 0; i < n; i += 65536)
        for (size_t j = i; j < std::min(n, i + 16); ++j) v[j] = uint8_t(rng());
    return v;
}

Bytes compress(const Bytes& src, uint32_t method) {
    Bytes out(compressCapacity(uint32_t(src.size())));
    uint32_t len = uint32_t(out.size());
    if (!compressBuffer(out.data(), &len, src.data(), uint32_t(src.size()), method)) return {};
    out.resize(len);
    return out;
}

constexpr uint8_t kCanary = 0xA5;
constexpr size_t kGuard = 64;

// Decompresses into a buffer of `capacity` bytes followed by a guard area
// that must stay untouched.
bool decompressGuarded(const Bytes& src, uint32_t capacity, uint32_t method, Bytes& out) {
    Bytes buf(capacity + kGuard, kCanary);
    uint32_t len = capacity;
    const bool ok = decompressBuffer(buf.data(), &len, src.data(), uint32_t(src.size()), method);
    for (size_t i = capacity; i < buf.size(); ++i) EXPECT_EQ(kCanary, buf[i]) << "written past the capacity at " << i;
    EXPECT_LE(len, capacity);
    out.assign(buf.begin(), buf.begin() + std::min(len, capacity));
    return ok;
}

} // namespace

TEST(Codec, ArgumentChecks) {
    uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint8_t dst[64];
    uint32_t len = sizeof dst;
    for (uint32_t method : {3u, 4u, 15u, 0xFFFFFFFFu}) {
        EXPECT_FALSE(compressBuffer(dst, &len, src, 8, method));
        EXPECT_FALSE(decompressBuffer(dst, &len, src, 8, method));
    }
    for (uint32_t method = 0; method < CODEC_COUNT; ++method) {
        EXPECT_FALSE(compressBuffer(nullptr, &len, src, 8, method));
        EXPECT_FALSE(compressBuffer(dst, nullptr, src, 8, method));
        EXPECT_FALSE(compressBuffer(dst, &len, nullptr, 8, method));
        EXPECT_FALSE(compressBuffer(dst, &len, src, 0, method));
        EXPECT_FALSE(decompressBuffer(dst, &len, src, 0, method));
    }
}

TEST(Codec, StoredCopiesAndKeepsTheLength) {
    const Bytes src = {1, 2, 3, 4, 5};
    for (bool compressing : {true, false}) {
        Bytes dst(8, 0);
        uint32_t len = 8;
        auto fn = compressing ? compressBuffer : decompressBuffer;
        ASSERT_TRUE(fn(dst.data(), &len, src.data(), 5, CODEC_STORED));
        EXPECT_EQ(8u, len);
        EXPECT_EQ((Bytes{1, 2, 3, 4, 5, 0, 0, 0}), dst);
        // A smaller destination takes what fits.
        Bytes small(3 + kGuard, kCanary);
        len = 3;
        ASSERT_TRUE(fn(small.data(), &len, src.data(), 5, CODEC_STORED));
        EXPECT_EQ(3u, len);
        EXPECT_EQ(3, small[2]);
        EXPECT_EQ(kCanary, small[3]);
    }
}

class CodecRoundTrip : public ::testing::TestWithParam<uint32_t> {};

TEST_P(CodecRoundTrip, Sizes) {
    const uint32_t method = GetParam();
    enum Kind { Text, Random };
    struct Case {
        size_t size;
        Kind kind;
    };
    const Case cases[] = {{1, Text}, {65535, Text}, {65536, Random}, {65537, Text}, {65536, Text}};
    for (const Case& c : cases) {
        const Bytes src = c.kind == Random ? randomBytes(c.size, 11) : textBytes(c.size, uint32_t(c.size));
        const Bytes packed = compress(src, method);
        ASSERT_FALSE(packed.empty()) << c.size;
        if (c.kind != Random && c.size > 1000) {
            EXPECT_LT(packed.size(), src.size() / 2);
        }
        Bytes out;
        ASSERT_TRUE(decompressGuarded(packed, uint32_t(src.size()), method, out)) << c.size;
        EXPECT_TRUE(out == src) << c.size;
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define KEST_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEST_TEST_SANITIZED 1
#endif
#endif

TEST_P(CodecRoundTrip, Big) {
#ifdef KEST_TEST_SANITIZED
    // Memory checking slows the level-5 encoder about tenfold; the plain
    // build runs the full size.
    const size_t size = 4u << 20;
#else
    const size_t size = 20u << 20;
#endif
    const uint32_t method = GetParam();
    const Bytes src = sparseBytes(size, 12);
    const Bytes packed = compress(src, method);
    ASSERT_FALSE(packed.empty());
    Bytes out;
    ASSERT_TRUE(decompressGuarded(packed, uint32_t(src.size()), method, out));
    EXPECT_TRUE(out == src);
}

std::string methodName(const ::testing::TestParamInfo<uint32_t>& p) {
    return p.param == CODEC_LZMA ? "Lzma" : "BZip2";
}

INSTANTIATE_TEST_SUITE_P(Methods, CodecRoundTrip, ::testing::Values(CODEC_LZMA, CODEC_BZIP2), methodName);

TEST(Codec, LzmaLayout) {
    const Bytes src = textBytes(1000, 1);
    const Bytes packed = compress(src, CODEC_LZMA);
    ASSERT_GE(packed.size(), 5u);
    // Properties: lc 3, lp 0, pb 2; the level-5 dictionary of 16 MiB.
    EXPECT_EQ(0x5D, packed[0]);
    uint32_t dict;
    std::memcpy(&dict, &packed[1], 4);
    EXPECT_EQ(1u << 24, dict);
}

TEST(Codec, DamagedInputFailsWithinBounds) {
    const Bytes src = textBytes(200000, 9);
    for (uint32_t method : {CODEC_LZMA, CODEC_BZIP2}) {
        const Bytes packed = compress(src, method);
        ASSERT_FALSE(packed.empty());
        Bytes out;
        // Truncated input.
        Bytes cut(packed.begin(), packed.begin() + packed.size() / 2);
        EXPECT_FALSE(decompressGuarded(cut, uint32_t(src.size()), method, out)) << method;
        // Garbage in the middle.
        Bytes bad = packed;
        for (size_t i = bad.size() / 3; i < bad.size() / 3 + 64; ++i) bad[i] ^= 0x5A;
        if (decompressGuarded(bad, uint32_t(src.size()), method, out)) {
            EXPECT_NE(src, out) << method; // may decode, but never overruns
        }
        // Plain garbage.
        EXPECT_FALSE(decompressGuarded(randomBytes(5000, 1), uint32_t(src.size()), method, out)) << method;
    }
    Bytes out;
    EXPECT_FALSE(decompressGuarded(Bytes{0x5D, 0, 0, 1}, 100, CODEC_LZMA, out));         // no properties
    EXPECT_FALSE(decompressGuarded(Bytes{225, 0, 0, 1, 0, 0, 0}, 100, CODEC_LZMA, out)); // lc/lp/pb
}

TEST(Codec, OutputLargerThanTheCapacity) {
    const Bytes src = textBytes(100000, 4);
    Bytes out;
    // bzip2 must reach the end of its stream: a short destination fails.
    EXPECT_FALSE(decompressGuarded(compress(src, CODEC_BZIP2), 50000, CODEC_BZIP2, out));
    // An LZMA stream has no length of its own: decoding stops at the capacity.
    ASSERT_TRUE(decompressGuarded(compress(src, CODEC_LZMA), 50000, CODEC_LZMA, out));
    EXPECT_TRUE(std::equal(out.begin(), out.end(), src.begin()));
    EXPECT_EQ(50000u, out.size());
}

TEST(Codec, CompressionIntoTooSmallADestinationFails) {
    const Bytes src = randomBytes(10000, 2);
    for (uint32_t method : {CODEC_LZMA, CODEC_BZIP2}) {
        for (uint32_t cap : {0u, 4u, 5u, 100u, 9000u}) {
            Bytes dst(cap + kGuard, kCanary);
            uint32_t len = cap;
            EXPECT_FALSE(compressBuffer(dst.data(), &len, src.data(), uint32_t(src.size()), method))
                << method << " " << cap;
            for (size_t i = cap; i < dst.size(); ++i) ASSERT_EQ(kCanary, dst[i]) << method << " " << cap;
        }
    }
}

TEST(Codec, DecompressionIsSerialisedButCompressionIsNot) {
    const Bytes src = textBytes(5000, 8);
    const Bytes packed = compress(src, CODEC_BZIP2);
    std::unique_lock<std::mutex> held(decompressLock());
    // Compression does not wait for the lock.
    EXPECT_FALSE(compress(src, CODEC_LZMA).empty());
    auto pending = std::async(std::launch::async, [&] {
        Bytes out(src.size());
        uint32_t len = uint32_t(out.size());
        return decompressBuffer(out.data(), &len, packed.data(), uint32_t(packed.size()), CODEC_BZIP2) && out == src;
    });
    EXPECT_EQ(std::future_status::timeout, pending.wait_for(std::chrono::milliseconds(50)));
    held.unlock();
    EXPECT_TRUE(pending.get());
}

namespace {

// decompressGrowing into a vector, recording the largest size asked for.
struct Growing {
    Bytes out;
    uint32_t largest = 0;
    bool run(const Bytes& packed, uint32_t size, uint32_t method) {
        return decompressGrowing(packed.data(), uint32_t(packed.size()), size, method, [this](uint32_t n) {
            EXPECT_GE(n, out.size()) << "the buffer never shrinks";
            largest = std::max(largest, n);
            out.resize(n);
            return out.data();
        });
    }
};

} // namespace

TEST(Codec, GrowingDecompressionMatchesTheOneCallForm) {
    // 3 MiB of sparse bytes pack far beyond the first guess, so the buffer
    // grows several times while the decoder runs.
    const Bytes src = sparseBytes(3u << 20, 5);
    for (uint32_t method : {CODEC_LZMA, CODEC_BZIP2}) {
        SCOPED_TRACE(method);
        const Bytes packed = compress(src, method);
        Growing g;
        ASSERT_TRUE(g.run(packed, uint32_t(src.size()), method));
        g.out.resize(src.size());
        EXPECT_TRUE(g.out == src);
        EXPECT_EQ(g.largest, src.size());
        // One byte short: LZMA stops at the size, bzip2 must end there.
        Growing shorter;
        EXPECT_EQ(shorter.run(packed, uint32_t(src.size() - 1), method), method == CODEC_LZMA);
        // Truncated data and unknown methods fail.
        Growing cut;
        EXPECT_FALSE(cut.run(Bytes(packed.begin(), packed.begin() + packed.size() / 2), uint32_t(src.size()), method));
    }
    Growing none;
    EXPECT_FALSE(none.run(compress(src, CODEC_LZMA), uint32_t(src.size()), 3));
}

TEST(Codec, ClaimedSizeBeyondTheDataIsNeverAllocated) {
    // A few hundred packed bytes that claim 3 GiB: the decoder fails when
    // the data ends, having asked for little more than it produced.
    const Bytes src = textBytes(5000, 8);
    for (uint32_t method : {CODEC_LZMA, CODEC_BZIP2}) {
        Growing g;
        EXPECT_FALSE(g.run(compress(src, method), 3u << 30, method)) << method;
        EXPECT_LE(g.largest, 2u << 20) << method;
    }
}
