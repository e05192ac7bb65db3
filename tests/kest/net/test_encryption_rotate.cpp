/*
 * Tests the two rotate ciphers through their IEncryption interface: round trips at every length,
 * key records and their removal, the exact transform of each cipher, the stream cipher's per-key
 * phases, and sizing of the work buffer. Each test adds a key to get a handle and passes that
 * handle to encrypt or decrypt. The result lies in the cipher's work buffer, which run copies out
 * before another call can reuse it. The parameterized tests run once per cipher, chosen by the
 * bool parameter.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "kest/net/encryption_rotate.h"

using namespace kest;

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is the low 8 bits of one mt19937 draw, so a given seed always gives the same input.
Bytes randomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    for (auto& b : v) b = uint8_t(rng());
    return v;
}

struct Deleter {
    // Ciphers are freed through release() rather than delete, which is why unique_ptr needs this
    // deleter.
    void operator()(IEncryption* e) const { e->release(); }
};
using CipherPtr = std::unique_ptr<IEncryption, Deleter>;

// Runs one call and copies its result out of the work buffer.
Bytes run(IEncryption& c, bool enc, const Bytes& in, void* handle) {
    const uint8_t* out = nullptr;
    // 12345 matches no input length used here, so the check below fails if the call leaves outLen
    // unset.
    uint32_t outLen = 12345;
    const bool ok = enc ? c.encrypt(in.data(), uint32_t(in.size()), out, outLen, handle)
                        : c.decrypt(in.data(), uint32_t(in.size()), out, outLen, handle);
    EXPECT_TRUE(ok);
    EXPECT_EQ(in.size(), outLen);
    return Bytes(out, out + outLen);
}

const uint8_t kKey[4] = {0x13, 0x8C, 0x25, 0xF0};

} // namespace

class RotateCiphers : public ::testing::TestWithParam<bool> {
protected:
    CipherPtr make() const {
        // true selects the stream cipher and false the block cipher, matching the "Stream" and
        // "Block" suite names.
        return GetParam() ? CipherPtr(new encryption_rotate_stream) : CipherPtr(new encryption_rotate);
    }
};

TEST_P(RotateCiphers, RoundTripAtEveryLength) {
    CipherPtr c = make();
    void* h = nullptr;
    uint32_t recSize = 0;
    ASSERT_TRUE(c->addKey(kKey, 4, h, recSize));
    // A stream record is 16 bytes: an id, key bytes and two phase counters, as the KeyRecord built
    // in Keys shows. A block record is 8 bytes.
    EXPECT_EQ(GetParam() ? 16u : 8u, recSize);
    const Bytes data = randomBytes(300, 1);
    for (size_t n = 0; n <= 300; ++n) {
        const Bytes in(data.begin(), data.begin() + n);
        const Bytes enc = run(*c, true, in, h);
        // Below 4 bytes there is no whole word, and the block cipher copies a partial word
        // unchanged, so the output may equal the input.
        if (n >= 4) {
            EXPECT_NE(in, enc) << n;
        }
        EXPECT_EQ(in, run(*c, false, enc, h)) << n;
    }
}

TEST_P(RotateCiphers, Keys) {
    CipherPtr c = make();
    void* h1 = nullptr;
    void* h2 = nullptr;
    void* h3 = nullptr;
    uint32_t recSize = 0;
    // A key shorter than 4 bytes is refused, and h1 stays unset for the next call.
    EXPECT_FALSE(c->addKey(kKey, 3, h1, recSize));
    ASSERT_TRUE(c->addKey(kKey, 4, h1, recSize));
    ASSERT_TRUE(c->addKey(kKey, 8, h2, recSize)); // only the first 4 bytes count
    // A record starts with a uint32 id, followed by the key bytes at offset 4. Each add takes the
    // next id.
    const uint32_t id1 = *static_cast<uint32_t*>(h1);
    const uint32_t id2 = *static_cast<uint32_t*>(h2);
    EXPECT_EQ(id1 + 1, id2);
    EXPECT_EQ(0, std::memcmp(static_cast<uint8_t*>(h2) + 4, kKey, 4));
    const Bytes msg = randomBytes(37, 2);
    EXPECT_EQ(run(*c, true, msg, h1), run(*c, true, msg, h2));
    ASSERT_TRUE(c->removeKey(h1));
    // h1 is gone; a record with its id cannot be removed twice.
    encryption_rotate_stream::KeyRecord ghost{id1, {}, 0, 0};
    EXPECT_FALSE(c->removeKey(&ghost));
    ASSERT_TRUE(c->addKey(kKey, 4, h3, recSize));
    // Removed ids are not handed out again: h3 gets an id above h2's.
    EXPECT_GT(*static_cast<uint32_t*>(h3), id2);
    EXPECT_TRUE(c->removeKey(h2));
    EXPECT_FALSE(c->removeKey(nullptr));
}

INSTANTIATE_TEST_SUITE_P(Both, RotateCiphers, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Stream" : "Block"; });

TEST(EncryptionRotate, WordsRotateByKeyBytesAndTheTailStays) {
    encryption_rotate c;
    void* h = nullptr;
    uint32_t recSize = 0;
    ASSERT_TRUE(c.addKey(kKey, 4, h, recSize));
    const Bytes in = randomBytes(23, 3);
    const Bytes out = run(c, true, in, h);
    uint32_t k32;
    std::memcpy(&k32, kKey, 4);
    for (size_t i = 0; i < 5; ++i) {
        uint32_t w, o;
        std::memcpy(&w, &in[4 * i], 4);
        std::memcpy(&o, &out[4 * i], 4);
        // Word i is rotated right by key byte i mod 4, taken mod 32, then xored with the whole key
        // read as a word. For example, word 0 rotates by 0x13 % 32 = 19 and word 3 by 0xF0 % 32 =
        // 16.
        EXPECT_EQ(std::rotr(w, kKey[i % 4] % 32) ^ k32, o) << i;
    }
    // 23 bytes are five words and a 3-byte tail, and the tail passes through unchanged.
    EXPECT_TRUE(std::equal(in.begin() + 20, in.end(), out.begin() + 20));
    // No state between calls.
    EXPECT_EQ(out, run(c, true, in, h));
}

TEST(EncryptionRotateStream, PiecesGiveTheSameBytesAsOneCall) {
    const Bytes msg = randomBytes(103, 4);
    encryption_rotate_stream whole, pieces;
    void* hw = nullptr;
    void* hp = nullptr;
    uint32_t recSize = 0;
    ASSERT_TRUE(whole.addKey(kKey, 4, hw, recSize));
    ASSERT_TRUE(pieces.addKey(kKey, 4, hp, recSize));
    const Bytes one = run(whole, true, msg, hw);
    // Byte i uses key byte i mod 4.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(uint8_t(std::rotl(msg[i], kKey[i % 4] % 8) ^ kKey[i % 4]), one[i]) << i;
    Bytes joined;
    size_t at = 0;
    // The pieces are 1, 3 and 99 bytes, 103 in all. Splitting inside the 4-byte key cycle checks
    // that the phase carries over from one call to the next.
    for (size_t piece : {size_t(1), size_t(3), msg.size() - 4}) {
        const Bytes part(msg.begin() + at, msg.begin() + at + piece);
        const Bytes enc = run(pieces, true, part, hp);
        joined.insert(joined.end(), enc.begin(), enc.end());
        at += piece;
    }
    EXPECT_EQ(one, joined);
    auto* rec = static_cast<encryption_rotate_stream::KeyRecord*>(hp);
    // 103 % 4 = 3, and the encrypt calls leave the decrypt phase untouched.
    EXPECT_EQ(msg.size() % 4, rec->encryptPhase);
    EXPECT_EQ(0u, rec->decryptPhase);
    // Decrypting in other pieces restores the message.
    Bytes back;
    at = 0;
    // The pieces are 2, 5, 0 and 96 bytes, 103 in all, so this includes a zero-length call in
    // mid-stream.
    for (size_t piece : {size_t(2), size_t(5), size_t(0), msg.size() - 7}) {
        const Bytes part(one.begin() + at, one.begin() + at + piece);
        const Bytes dec = run(pieces, false, part, hp);
        back.insert(back.end(), dec.begin(), dec.end());
        at += piece;
    }
    EXPECT_EQ(msg, back);
}

TEST(EncryptionRotateStream, PhasesAreIndependent) {
    encryption_rotate_stream c;
    void* h = nullptr;
    uint32_t recSize = 0;
    ASSERT_TRUE(c.addKey(kKey, 4, h, recSize));
    const Bytes msg = randomBytes(9, 5);
    encryption_rotate_stream fresh;
    void* hf = nullptr;
    ASSERT_TRUE(fresh.addKey(kKey, 4, hf, recSize));
    const Bytes enc = run(fresh, true, msg, hf);
    // Three bytes take the encrypt phase to 3. Decrypting 9 bytes from phase 0 then ends at 9 % 4
    // = 1.
    run(c, true, Bytes{1, 2, 3}, h); // moves only the encrypt phase
    EXPECT_EQ(msg, run(c, false, enc, h));
    auto* rec = static_cast<encryption_rotate_stream::KeyRecord*>(h);
    EXPECT_EQ(3u, rec->encryptPhase);
    EXPECT_EQ(1u, rec->decryptPhase);
    // A zero-length call leaves the phase.
    EXPECT_EQ(Bytes{}, run(c, true, Bytes{}, h));
    EXPECT_EQ(3u, rec->encryptPhase);
    // A key added again starts at phase 0.
    ASSERT_TRUE(c.removeKey(h));
    ASSERT_TRUE(c.addKey(kKey, 4, h, recSize));
    rec = static_cast<encryption_rotate_stream::KeyRecord*>(h);
    EXPECT_EQ(0u, rec->encryptPhase);
    EXPECT_EQ(0u, rec->decryptPhase);
}

TEST(EncryptionWork, BufferSizing) {
    struct Case {
        uint32_t len;
        uint32_t size;
    };
    // The boundaries are 251 bytes fitting in 256, 252 needing 512, and 508 needing 768.
    const Case cases[] = {{0, 256}, {251, 256}, {252, 512}, {508, 768}, {1000, 1024}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.size, encryptionWorkSize(c.len)) << c.len;
        encryption_rotate r;
        void* h = nullptr;
        uint32_t recSize = 0;
        ASSERT_TRUE(r.addKey(kKey, 4, h, recSize));
        // A fresh cipher for each case makes the buffer size depend on this length alone.
        run(r, true, Bytes(c.len, 7), h);
        EXPECT_EQ(c.size, r.workBufferSize()) << c.len;
    }
    // The buffer only grows.
    encryption_rotate_stream s;
    void* h = nullptr;
    uint32_t recSize = 0;
    ASSERT_TRUE(s.addKey(kKey, 4, h, recSize));
    run(s, true, Bytes(252, 1), h);
    // After a 252-byte call, a 10-byte call keeps the 512-byte buffer.
    run(s, true, Bytes(10, 1), h);
    EXPECT_EQ(512u, s.workBufferSize());
}
