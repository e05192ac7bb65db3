/*
 * Checks the package cipher library against models rebuilt inside the tests. The name hash, the
 * substitution permutation and the keystream's key schedule are each re-derived step by step and
 * compared with what the library returns. The vector cipher paths are checked byte for byte
 * against the portable path, at many lengths, offsets and keys. The mask-driven encrypt, decrypt
 * and copy entry points are checked for which masks and arguments succeed, and for whether they
 * change the buffer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <random>
#include <thread>
#include <vector>

#include "kest/codec/PkgCrypt.h"

using namespace kest;

namespace {

// The name hash over an explicit byte sequence, as the format defines it.
uint32_t hashBytes(std::initializer_list<uint8_t> bytes, uint32_t type) {
    // Row `type` of the table starts at 256 * type, so each byte picks its entry from that row. An
    // empty sequence returns the starting s1 seed unchanged.
    const uint32_t* crypt = cryptTable();
    uint32_t s1 = 0x7FED7FED, s2 = 0xEEEEEEEE;
    for (uint8_t b : bytes) {
        // Only ASCII capitals fold: 'A' (0x41) becomes 0x61, while 0xC4 stays 0xC4.
        const uint32_t ch = (b >= 'A' && b <= 'Z') ? b + 32 : b;
        // s1 mixes the table entry with the sum of both states; s2 then takes in the byte and both
        // states. Only s1 is returned.
        s1 = crypt[256 * type + ch] ^ (s1 + s2);
        s2 = ch + s1 + s2 + (s2 << 5) + 3;
    }
    return s1;
}

// The same seed always yields the same bytes, so a later call can rebuild the expected contents of
// a buffer.
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

} // namespace

// The four threads may race on the table's first build; every one must get the same pointer. The
// checked entries cover the start of row 0, row 1 (index 256) and row 4 (index 1024), which the
// keystream reads.
TEST(CryptTable, FirstEntriesAndThreadSafeBuild) {
    // Several threads asking at once all see the same complete table.
    std::vector<std::thread> threads;
    std::vector<const uint32_t*> seen(4);
    for (int i = 0; i < 4; ++i) threads.emplace_back([&seen, i] { seen[i] = cryptTable(); });
    for (auto& t : threads) t.join();
    for (const uint32_t* p : seen) EXPECT_EQ(seen[0], p);
    const uint32_t* c = cryptTable();
    EXPECT_EQ(0x55C636E2u, c[0]);
    EXPECT_EQ(0x02BE0170u, c[1]);
    EXPECT_EQ(0x584B71D4u, c[2]);
    EXPECT_EQ(0x76F8C1B1u, c[256]);
    EXPECT_EQ(0x193AA698u, c[1024]);
}

TEST(HashName, SpecialNames) {
    for (uint32_t type = 0; type <= 4; ++type) {
        // The empty name feeds no bytes, so the hash stays at the s1 seed.
        EXPECT_EQ(0x7FED7FEDu, hashName(u"", type)) << type;
        EXPECT_EQ(hashName(u"A", type), hashName(u"a", type)) << type;
        EXPECT_NE(hashName(u"/", type), hashName(u"\\", type)) << type;
        EXPECT_EQ(hashName(u"(LISTFILE)", type), hashName(u"(listfile)", type)) << type;
    }
    // A null name hashes like the empty one.
    EXPECT_EQ(0x7FED7FEDu, hashName(static_cast<const char16_t*>(nullptr), 0));
    // The types use different rows.
    EXPECT_NE(hashName(u"a", 0), hashName(u"a", 1));
    EXPECT_NE(hashName(u"a", 3), hashName(u"a", 4));
    // Types above 4 give the same hash as type 4.
    EXPECT_EQ(hashName(u"a", 4), hashName(u"a", 9)); // no row beyond 4
    // Only A-Z fold: bytes of 0x80 and above stay.
    EXPECT_NE(hashName(u"\u00C4", 0), hashName(u"\u00E4", 0));
    // The name ends at its first zero unit.
    EXPECT_EQ(hashName(u"ab", 0), hashName(WString(u"ab\0cd", 5), 0));
}

TEST(HashName, WideCharactersFeedLowThenNonZeroHighByte) {
    struct Case {
        const char16_t* name;
        std::initializer_list<uint8_t> bytes;
    };
    const Case cases[] = {
        {u"\u4E2D", {0x2D, 0x4E}}, {u"\u0100", {0x00, 0x01}},
        {u"\u00C4", {0xC4}},       {u"x\u4E2Dy", {'x', 0x2D, 0x4E, 'y'}},
        {u"\u4E41", {0x41, 0x4E}}, // 'A' folds inside a wide character too
    };
    for (uint32_t type = 0; type <= 4; ++type)
        for (const Case& c : cases) EXPECT_EQ(hashBytes(c.bytes, type), hashName(c.name, type)) << type;
    // The low byte 0x41 folds to 0x61, so these two units feed identical bytes.
    EXPECT_EQ(hashName(u"\u4E41", 0), hashName(u"\u4E61", 0));
    EXPECT_EQ(hashName(u"\u4E2D", 1), hashName(u"\x2D\x4E", 1));
}

// The permutation comes from a shuffle that walks from index 255 down to 1. At each step a linear
// congruential generator picks a swap partner from bits 16 and up of its state, taken modulo i +
// 1.
TEST(Substitution, PermutationIsTheDocumentedOne) {
    // Re-derive the table by its documented procedure.
    uint8_t p[256];
    for (int i = 0; i < 256; ++i) p[i] = uint8_t(i);
    uint32_t x = 0x4D504B31;
    for (uint32_t i = 255; i >= 1; --i) {
        x = x * 1664525u + 1013904223u;
        std::swap(p[i], p[(x >> 16) % (i + 1)]);
    }
    EXPECT_EQ(0, std::memcmp(p, substitutionTable(), 256));
    const uint8_t* q = substitutionInverseTable();
    // The inverse table must undo the forward one for all 256 bytes.
    for (int b = 0; b < 256; ++b) EXPECT_EQ(b, q[substitutionTable()[b]]);

    std::vector<uint8_t> buf(256);
    for (int i = 0; i < 256; ++i) buf[i] = uint8_t(i);
    // Substituting the identity sequence 0..255 yields the permutation table itself.
    ASSERT_TRUE(substituteEncrypt(buf.data(), 256, 0));
    EXPECT_EQ(0, std::memcmp(buf.data(), p, 256));
    ASSERT_TRUE(substituteDecrypt(buf.data(), 256, 12345)); // key not used
    for (int i = 0; i < 256; ++i) EXPECT_EQ(i, buf[i]);
}

// With fewer than 8 bytes, no keystream word is produced. Each byte takes one byte of the starting
// 64-bit key, from byte 4 down to byte 0. The buffer starts at zero, so the output is the key
// bytes themselves.
TEST(Keystream, FiveBytesUseTheInitialKeyReversed) {
    const uint32_t key = 0x12345678;
    const uint32_t low = ~(key ^ 0xEEEEEEEEu);
    uint8_t buf[5] = {0, 0, 0, 0, 0};
    ASSERT_TRUE(keystreamCipher(buf, 5, key));
    // The key's high half starts as all ones, so byte 4 is 0xFF.
    EXPECT_EQ(0xFF, buf[0]); // byte 4 of K: low byte of the high half
    EXPECT_EQ(uint8_t(low >> 24), buf[1]);
    EXPECT_EQ(uint8_t(low >> 16), buf[2]);
    EXPECT_EQ(uint8_t(low >> 8), buf[3]);
    EXPECT_EQ(uint8_t(low), buf[4]);
}

// The schedule is modelled for a 19-byte buffer: two 8-byte words followed by a 3-byte remainder.
TEST(Keystream, WordsAndRemainderFollowTheKeySchedule) {
    const uint32_t key = hashName(u"WORK_SPACING", 3);
    const uint32_t* c = cryptTable();
    // Row 4 of the table is read as 64-bit values built from adjacent pairs, low word first. Index
    // j selects the pair at 1024 + 2j.
    auto T = [c](uint64_t j) { return uint64_t(c[1024 + 2 * j]) | uint64_t(c[1025 + 2 * j]) << 32; };
    uint64_t K = 0xFFFFFFFF00000000ull | uint32_t(~(key ^ 0xEEEEEEEEu));
    uint64_t S = 0xEEEEEEEEEEEEEEEEull;
    uint64_t expectWords[2];
    for (uint64_t& w : expectWords) {
        // The low 7 bits of K choose one of 128 pairs to add into S. The word produced is K + S;
        // then K and S are both advanced.
        S += T(K & 0x7F);
        w = K + S;
        K = ((~K << 42) + 0x1111111111111111ull) | (K >> 22);
        S = S + (S << 10) + 3;
    }
    std::vector<uint8_t> buf(19, 0);
    ASSERT_TRUE(keystreamCipher(buf.data(), 19, key));
    uint64_t w[2];
    // The words are read back in host byte order and compared with the model.
    std::memcpy(w, buf.data(), 16);
    EXPECT_EQ(expectWords[0], w[0]);
    EXPECT_EQ(expectWords[1], w[1]);
    // The 3 remaining bytes take bytes 2, 1, 0 of the key left by the words.
    EXPECT_EQ(uint8_t(K >> 16), buf[16]);
    EXPECT_EQ(uint8_t(K >> 8), buf[17]);
    EXPECT_EQ(uint8_t(K), buf[18]);
}

// The keystream is combined into the data in a way that undoes itself, so a second pass with the
// same key restores the input. Lengths 0 to 80 cover every remainder from 0 to 7, both with and
// without whole words. The test requires a change only from 8 bytes on.
TEST(Keystream, IsItsOwnInverseAtEveryLength) {
    const auto data = randomBytes(80, 7);
    for (uint32_t n = 0; n <= 80; ++n) {
        const std::vector<uint8_t> orig(data.begin(), data.begin() + n);
        std::vector<uint8_t> buf = orig;
        ASSERT_TRUE(keystreamCipher(buf.data(), n, 0xCAFEF00D));
        if (n >= 8) {
            EXPECT_NE(orig, buf) << n;
        }
        ASSERT_TRUE(keystreamCipher(buf.data(), n, 0xCAFEF00D));
        EXPECT_EQ(orig, buf) << n;
    }
}

TEST(HashName, KeyOfOnePassEqualsTheThreeHashes) {
    for (const char16_t* name : {u"", u"(listfile)", u"Data\\Textures\\Hero_12\\Body.DDS", u"\u4E2D\u0100\u00C4x"}) {
        // The one-pass key must equal the three separate hashes of types 0, 1 and 2.
        const tagPkgHashKey k = hashNameKey(name);
        EXPECT_EQ(k.name0, hashName(name, 0));
        EXPECT_EQ(k.name1, hashName(name, 1));
        EXPECT_EQ(k.name2, hashName(name, 2));
    }
}

// Every vector path gives the portable path's bytes: random data, lengths
// around the vector widths and the keystream's thresholds, every start
// offset within a 64-byte line, and keys whose schedules differ.
TEST(CipherPaths, VectorPathsMatchThePortablePath) {
    // Each vector path is skipped when cipherPathAvailable reports it absent, so the test can pass
    // without running it.
    const std::vector<CipherPath> paths = {CipherPath::Avx2, CipherPath::Avx512};
    const auto data = randomBytes(70000, 11);
    const uint32_t lengths[] = {0, 1, 7, 8, 31, 32, 33, 63, 64, 65, 100, 4095, 4096, 4097, 4103, 4160, 4167, 65543};
    const uint32_t keys[] = {0, 0xFFFFFFFF, 0xEEEEEEEE, hashName(u"WORK_SPACING", 3), 0x12345678};
    const uint8_t* tables[] = {substitutionTable(), substitutionInverseTable()};
    for (CipherPath path : paths) {
        if (!cipherPathAvailable(path)) continue;
        for (uint32_t n : lengths) {
            for (uint32_t offset : {0u, 1u, 3u, 17u, 63u}) {
                const std::vector<uint8_t> in(data.begin() + offset, data.begin() + offset + n);
                for (const uint8_t* table : tables) {
                    // Both whole buffers are compared, so any write outside [offset, offset + n)
                    // would also show as a difference.
                    auto want = data, got = data;
                    substituteBytes(CipherPath::Portable, want.data() + offset, n, table);
                    substituteBytes(path, got.data() + offset, n, table);
                    ASSERT_EQ(want, got) << "substitution, path " << int(path) << " n " << n << " at " << offset;
                    // The copying form, into a destination of another alignment.
                    for (CipherPath copier : {CipherPath::Portable, path}) {
                        // Writing at +5 gives the destination a different alignment from the
                        // source. The 0xA5 byte at index 4 detects any write before the
                        // destination.
                        std::vector<uint8_t> copy(n + 5, 0xA5);
                        substituteBytes(copier, copy.data() + 5, data.data() + offset, n, table);
                        ASSERT_TRUE(std::equal(copy.begin() + 5, copy.end(), want.begin() + offset))
                            << "substituting copy, path " << int(copier) << " n " << n << " at " << offset;
                        ASSERT_EQ(copy[4], 0xA5);
                    }
                }
                for (uint32_t key : keys) {
                    auto want = data, got = data;
                    keystreamBytes(CipherPath::Portable, want.data() + offset, n, key);
                    keystreamBytes(path, got.data() + offset, n, key);
                    ASSERT_EQ(want, got) << "keystream, path " << int(path) << " n " << n << " at " << offset << " key "
                                         << key;
                }
            }
        }
    }
}

// A fixed seed makes the 2000 keys the same on every run. The 4096 + 13 byte length leaves a tail
// after whole blocks.
TEST(CipherPaths, KeystreamPathsAgreeForManyKeys) {
    // The interleaved keystream relies on a key schedule it checks per key;
    // any key, settled or not, must give the portable bytes.
    const auto data = randomBytes(4096 + 13, 5);
    std::mt19937 rng(17);
    for (CipherPath path : {CipherPath::Avx2, CipherPath::Avx512}) {
        if (!cipherPathAvailable(path)) continue;
        for (int i = 0; i < 2000; ++i) {
            const uint32_t key = rng();
            auto want = data, got = data;
            keystreamBytes(CipherPath::Portable, want.data(), uint32_t(want.size()), key);
            keystreamBytes(path, got.data(), uint32_t(got.size()), key);
            ASSERT_EQ(want, got) << "key " << key;
        }
    }
}

TEST(CipherDispatch, MaskAndLengthRules) {
    struct Case {
        uint32_t mask;
        uint32_t length;
        bool nullBuffer;
        bool result;
        bool changes;
    };
    // Bit 0x2 selects substitution and 0x4 the keystream. A zero mask succeeds without touching
    // the data, and length 0 fails for every mask. Masks with neither known bit (0x1, 0x8) fail,
    // while 0xA succeeds because it contains 0x2.
    const Case cases[] = {
        {0x0, 10, false, true, false},                                 // nothing to do
        {0x0, 0, false, false, false},                                 // length 0 fails whatever the mask
        {0x2, 0, false, false, false},  {0x2, 10, true, false, false}, // null buffer
        {0x8, 10, false, false, false},                                // no known cipher bit
        {0x1, 10, false, false, false}, {0x2, 10, false, true, true},
        {0x4, 10, false, true, true},   {0xA, 10, false, true, true}, // the known bit is enough
    };
    const auto data = randomBytes(10, 3);
    for (const Case& c : cases) {
        for (bool encrypt : {true, false}) {
            auto buf = data;
            void* p = c.nullBuffer ? nullptr : buf.data();
            // Encryption and decryption follow the same success and change rules.
            const bool r = encrypt ? encryptBuffer(p, c.length, 99, c.mask) : decryptBuffer(p, c.length, 99, c.mask);
            EXPECT_EQ(c.result, r) << "mask " << c.mask << " length " << c.length << " enc " << encrypt;
            EXPECT_EQ(c.changes, buf != data) << "mask " << c.mask << " enc " << encrypt;
        }
    }
}

// The deciphering copy gives decryptBuffer's result and bytes for every
// mask, known or not, and leaves its source alone.
TEST(CipherDispatch, DecipheringCopyEqualsDecipheringInPlace) {
    const auto data = randomBytes(70001, 9);
    for (uint32_t mask : {0x0u, 0x1u, 0x2u, 0x4u, 0x6u, 0x8u, 0xAu, 0xEu}) {
        for (uint32_t n : {1u, 63u, 64u, 70001u}) {
            auto want = data;
            // decryptBuffer's result sets the expectation for decryptCopy, including for masks
            // that fail.
            const bool result = decryptBuffer(want.data(), n, 0x5151, mask);
            std::vector<uint8_t> got(n);
            EXPECT_EQ(decryptCopy(got.data(), data.data(), n, 0x5151, mask), result) << mask << " " << n;
            if (result) {
                EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin())) << mask << " " << n;
            }
        }
    }
    // The source is rebuilt from its seed, which proves the copy left it unchanged.
    EXPECT_EQ(data, randomBytes(70001, 9));
    uint8_t out[4];
    // Length 0, a null destination or a null source each make the copy fail.
    EXPECT_FALSE(decryptCopy(out, data.data(), 0, 1, 0x2));
    EXPECT_FALSE(decryptCopy(nullptr, data.data(), 4, 1, 0x2));
    EXPECT_FALSE(decryptCopy(out, nullptr, 4, 1, 0x2));
}

TEST(CipherDispatch, EveryMaskRoundTrips) {
    const auto data = randomBytes(1001, 5);
    // 0x6 and 0xE apply both known ciphers, and must still round-trip.
    for (uint32_t mask : {0x2u, 0x4u, 0x6u, 0xEu}) {
        auto buf = data;
        ASSERT_TRUE(encryptBuffer(buf.data(), uint32_t(buf.size()), 0x1234, mask));
        EXPECT_NE(data, buf) << mask;
        ASSERT_TRUE(decryptBuffer(buf.data(), uint32_t(buf.size()), 0x1234, mask));
        EXPECT_EQ(data, buf) << mask;
    }
    // The table cipher does not depend on the key; the keystream does.
    auto a = data, b = data;
    // Substitution ignores the key, so keys 1 and 2 give equal output; the keystream gives
    // different output for them.
    encryptBuffer(a.data(), 1001, 1, 0x2);
    encryptBuffer(b.data(), 1001, 2, 0x2);
    EXPECT_EQ(a, b);
    a = data, b = data;
    encryptBuffer(a.data(), 1001, 1, 0x4);
    encryptBuffer(b.data(), 1001, 2, 0x4);
    EXPECT_NE(a, b);
}
