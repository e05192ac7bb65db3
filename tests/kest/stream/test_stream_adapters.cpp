/*
 * Tests the adapters that decipher and decompress a source stream held by a StreamRef. Each test
 * builds deterministic data with sampleBytes, optionally compresses it with pack and enciphers it
 * with encipher, loads it into a memory stream with memSource, then reads it back through an
 * adapter with readAll and compares. FailingStream makes the source's reads fail past a byte
 * limit. The cases cover every cipher mask, split reads, saving the rest of a stream, decoder
 * choice by method, and truncated or damaged bzip2 input.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kest/codec/PkgCrypt.h"
#include "kest/stream/LzmaStream.h"
#include "kest/stream/MemStream.h"
#include "kest/stream/StreamHelper.h"
#include "stream_test_util.h"

using namespace kest;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes sampleBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    // The same seed always gives the same bytes. About three in four follow the 23-letter cycle
    // and the rest are random, so the data compresses but is not trivial.
    for (size_t i = 0; i < n; ++i) v[i] = (rng() % 4) ? uint8_t('a' + i % 23) : uint8_t(rng());
    return v;
}

Bytes pack(const Bytes& src, uint32_t method) {
    Bytes out(compressCapacity(uint32_t(src.size())));
    // len goes in as the room in out and comes back as the packed size, and the resize trims the
    // vector to that size.
    uint32_t len = uint32_t(out.size());
    EXPECT_TRUE(compressBuffer(out.data(), &len, src.data(), uint32_t(src.size()), method));
    out.resize(len);
    return out;
}

// The bytes are taken by value and enciphered in place, so the caller's vector is left untouched.
Bytes encipher(Bytes b, uint32_t key, uint32_t mask) {
    EXPECT_TRUE(encryptBuffer(b.data(), uint32_t(b.size()), key, mask));
    return b;
}

StreamRef memSource(const Bytes& b) {
    // The +1 keeps the preallocated capacity nonzero even for empty input. The StreamRef takes the
    // raw pointer and destroys it on the last drop.
    auto* m = new MemoryStream(uint32_t(b.size()) + 1, 4096);
    if (!b.empty()) m->write(b.data(), uint32_t(b.size()));
    m->seekToBegin();
    return StreamRef(m);
}

Bytes readAll(Stream& s, uint32_t piece) {
    Bytes out;
    while (!s.isEof()) {
        // Each request is capped at what remains, so the last read fits exactly. A failed read
        // breaks the loop, which would otherwise never reach EOF.
        const uint32_t n = std::min(piece, s.getLength() - s.getPosition());
        Bytes b(n);
        if (!s.read(b.data(), n)) {
            ADD_FAILURE() << "read failed at " << s.getPosition();
            break;
        }
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// A source whose reads fail after `good` bytes.
class FailingStream : public MemoryStream {
public:
    FailingStream(const Bytes& b, uint32_t good) : MemoryStream(uint32_t(b.size()) + 1, 4096), m_good(good) {
        write(b.data(), uint32_t(b.size()));
        seekToBegin();
    }
    bool read(void* buffer, uint32_t size) override {
        // For example, with good = 70000, any read that would end past byte 70000 fails, even if
        // it starts before that byte.
        if (getPosition() + size > m_good) return false;
        return MemoryStream::read(buffer, size);
    }

private:
    uint32_t m_good;
};

// The same key enciphers and deciphers, so each pair of streams matches.
constexpr uint32_t kKey = 0x5EED1234;

} // namespace

TEST(DecryptStream, MasksAndReadSplits) {
    const Bytes data = sampleBytes(5000, 1);
    struct Case {
        uint32_t mask;
        uint32_t piece; // read size; the keystream needs one read per unit
    };
    // With mask 0 the data goes through unciphered. Splits of 1 and 777 bytes show that the
    // substitution cipher works at any read size.
    const Case cases[] = {{0, 333}, {CIPHER_SUBSTITUTE, 1}, {CIPHER_SUBSTITUTE, 777}, {CIPHER_KEYSTREAM, 5000}};
    for (const Case& c : cases) {
        DecryptStream s(memSource(encipher(data, kKey, c.mask == 0 ? 0 : c.mask)), kKey, c.mask);
        ASSERT_TRUE(s.open(OpenRead));
        // The adapter reports the source's length because enciphering keeps the size.
        EXPECT_EQ(data.size(), s.getLength());
        EXPECT_EQ(data, readAll(s, c.piece)) << c.mask << " " << c.piece;
        EXPECT_TRUE(s.isEof());
    }
}

TEST(DecryptStream, FailuresAndPositions) {
    const Bytes data = sampleBytes(100, 2);
    uint8_t b[16];
    // A mask no cipher serves fails every read.
    DecryptStream unknown(memSource(data), kKey, 0x8);
    EXPECT_FALSE(unknown.read(b, 16));
    // A read of 0 bytes fails.
    DecryptStream s(memSource(encipher(data, kKey, CIPHER_SUBSTITUTE)), kKey, CIPHER_SUBSTITUTE);
    EXPECT_FALSE(s.read(b, 0));
    // Positions are the source's.
    ASSERT_TRUE(s.seek(90, SeekBegin));
    EXPECT_EQ(90u, s.getPosition());
    // A read past the end deciphers only the bytes delivered.
    std::memset(b, 0xEE, sizeof b);
    ASSERT_TRUE(s.read(b, 16));
    EXPECT_EQ(0, std::memcmp(b, &data[90], 10));
    for (int i = 10; i < 16; ++i) EXPECT_EQ(0xEE, b[i]) << i;
    EXPECT_TRUE(s.isEof());
    ASSERT_TRUE(s.seekToBegin());
    EXPECT_EQ(0u, s.getPosition());
    // Without a source.
    DecryptStream none(StreamRef(), kKey, 0);
    EXPECT_FALSE(none.open(OpenRead));
    EXPECT_FALSE(none.read(b, 4));
    EXPECT_FALSE(none.seek(0, SeekBegin));
    EXPECT_EQ(0u, none.getLength());
    EXPECT_FALSE(none.isEof());
    EXPECT_TRUE(none.isOpen());
    uint32_t count = 4;
    WChar line[4];
    EXPECT_FALSE(none.readLine(line, count));
}

TEST(DecryptStream, ReadLineDeciphersTheText) {
    const std::string text = "first\r\nsecond\r\n\xD6\xD0";
    const Bytes plain(text.begin(), text.end());
    DecryptStream s(memSource(encipher(plain, kKey, CIPHER_SUBSTITUTE)), kKey, CIPHER_SUBSTITUTE);
    std::vector<WString> lines;
    WChar buf[64];
    // count is reset to 64 before each call because readLine replaces it with the length of the
    // line it read.
    for (uint32_t count = 64; s.readLine(buf, count); count = 64) lines.emplace_back(buf, count);
    // Lines are deciphered first and then split at CR LF. The trailing two-byte GBK character
    // comes back as one UTF-16 unit.
    EXPECT_EQ((std::vector<WString>{u"first", u"second", u"\u4E2D"}), lines);
}

TEST(StreamAdapters, SaveCopiesTheRest) {
    test::ScratchDir dir;
    test::TraceCapture trace;
    const Bytes data = sampleBytes(200000, 3);
    const auto asString = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    {
        DecryptStream s(memSource(encipher(data, kKey, CIPHER_SUBSTITUTE)), kKey, CIPHER_SUBSTITUTE);
        ASSERT_TRUE(s.seek(100000, SeekBegin));
        ASSERT_TRUE(s.save(dir.wpath("half.bin").c_str()));
        // save copies from the current position to the end, so a stream at 100000 writes the
        // second half.
        EXPECT_EQ(asString(Bytes(data.begin() + 100000, data.end())), test::readBytes(dir.path("half.bin")));
    }
    for (uint32_t method : {CODEC_LZMA, CODEC_BZIP2}) {
        DecompressStream s(memSource(pack(data, method)), uint32_t(data.size()), method);
        ASSERT_TRUE(s.open(OpenRead));
        Bytes head(70000);
        ASSERT_TRUE(s.read(head.data(), 70000));
        ASSERT_TRUE(s.save(dir.wpath("rest.bin").c_str())) << method;
        // After 70000 bytes have been read, the save holds the remaining 130000.
        EXPECT_EQ(asString(Bytes(data.begin() + 70000, data.end())), test::readBytes(dir.path("rest.bin")));
    }
    EXPECT_TRUE(trace.has(u"DecompressStream::save(\""));
    // A target in a missing folder.
    DecryptStream s(memSource(data), kKey, 0);
    const WString missing = dir.wpath("no/such/dir/x.bin");
    EXPECT_FALSE(s.save(missing.c_str()));
    EXPECT_TRUE(trace.has(u"提取文件，打开" + missing + u"失败"));
    // A failing read stops the copy.
    DecryptStream failing(StreamRef(new FailingStream(data, 70000)), kKey, 0);
    // The copy reads past 70000, so it fails and the failure is traced.
    EXPECT_FALSE(failing.save(dir.wpath("cut.bin").c_str()));
    EXPECT_TRUE(trace.has(u"DecryptStream::read()失败"));
}

TEST(DecompressStream, DecoderByMethodAndFullChain) {
    const Bytes data = sampleBytes(150000, 4);
    struct Case {
        uint32_t method; // as given to the adapter
        uint32_t codec;  // what the data is packed with
        bool lzma;
    };
    // Only the LZMA method selects an LzmaStream decoder. Method 7 gets a BZipStream, like
    // CODEC_BZIP2.
    const Case cases[] = {{CODEC_LZMA, CODEC_LZMA, true}, {CODEC_BZIP2, CODEC_BZIP2, false}, {7, CODEC_BZIP2, false}};
    for (const Case& c : cases) {
        // packed = encipher(compress(data)), read back through both adapters.
        StreamRef enc(new DecryptStream(memSource(encipher(pack(data, c.codec), kKey, CIPHER_SUBSTITUTE)), kKey,
                                        CIPHER_SUBSTITUTE));
        DecompressStream s(enc, uint32_t(data.size()), c.method);
        EXPECT_EQ(c.lzma, dynamic_cast<LzmaStream*>(s.decoder().get()) != nullptr) << c.method;
        EXPECT_EQ(!c.lzma, dynamic_cast<BZipStream*>(s.decoder().get()) != nullptr) << c.method;
        ASSERT_TRUE(s.open(OpenRead));
        EXPECT_TRUE(s.isOpen());
        EXPECT_EQ(data.size(), s.getLength());
        EXPECT_EQ(data, readAll(s, 4099)) << c.method;
        EXPECT_TRUE(s.isEof());
    }
}

TEST(BZipStream, ReadsForwardOnly) {
    const Bytes data = sampleBytes(1000000, 5); // two bzip2 blocks
    BZipStream s(memSource(pack(data, CODEC_BZIP2)), uint32_t(data.size()));
    uint8_t b[16];
    EXPECT_FALSE(s.read(b, 1)); // not opened
    ASSERT_TRUE(s.open(OpenRead));
    EXPECT_TRUE(s.isOpen());
    EXPECT_EQ(data.size(), s.getLength());
    Bytes got = readAll(s, 70001);
    EXPECT_TRUE(got == data);
    EXPECT_TRUE(s.isEof());
    // At the end, a zero-byte read succeeds and a one-byte read fails.
    EXPECT_TRUE(s.read(b, 0));
    EXPECT_FALSE(s.read(b, 1));
    // No seeking, no lines, no saving.
    EXPECT_FALSE(s.seek(0, SeekBegin));
    EXPECT_FALSE(s.seekToBegin());
    EXPECT_FALSE(s.seekToEnd());
    EXPECT_FALSE(s.setLength(0));
    uint32_t count = 4;
    WChar line[4];
    EXPECT_FALSE(s.readLine(line, count));
    test::ScratchDir dir;
    EXPECT_FALSE(s.save(dir.wpath("x").c_str()));
}

TEST(BZipStream, RefusesReadsPastTheEnd) {
    const Bytes data = sampleBytes(1000, 6);
    BZipStream s(memSource(pack(data, CODEC_BZIP2)), uint32_t(data.size()));
    ASSERT_TRUE(s.open(OpenRead));
    Bytes head(995);
    ASSERT_TRUE(s.read(head.data(), 995));
    Bytes b(10, 0xEE);
    // Unlike DecryptStream's short read, a request that runs past the end is refused whole. The
    // buffer is untouched and the position stays at 995.
    EXPECT_FALSE(s.read(b.data(), 10));
    EXPECT_EQ(Bytes(10, 0xEE), b);
    EXPECT_EQ(995u, s.getPosition());
    ASSERT_TRUE(s.read(b.data(), 5));
    EXPECT_EQ(Bytes(data.end() - 5, data.end()), Bytes(b.begin(), b.begin() + 5));
    EXPECT_TRUE(s.isEof());
}

TEST(BZipStream, DamagedOrShortSourcesFail) {
    test::TraceCapture trace;
    const Bytes data = sampleBytes(300000, 7);
    const Bytes packed = pack(data, CODEC_BZIP2);
    struct Case {
        const char* what;
        StreamRef source;
        uint32_t size;
    };
    Bytes junk = packed;
    // Every seventh byte from offset 100 onward is flipped, which spoils the compressed blocks but
    // keeps the length.
    for (size_t i = 100; i < junk.size(); i += 7) junk[i] ^= 0x41;
    const Case cases[] = {
        {"truncated", memSource(Bytes(packed.begin(), packed.begin() + packed.size() / 2)), uint32_t(data.size())},
        {"damaged", memSource(junk), uint32_t(data.size())},
        {"declared longer", memSource(packed), uint32_t(data.size() + 10)},
        {"source read fails", StreamRef(new FailingStream(packed, 40000)), uint32_t(data.size())},
    };
    for (const Case& c : cases) {
        BZipStream s(c.source, c.size);
        // Each broken source still opens, and the failure shows up only when reading the declared
        // size.
        ASSERT_TRUE(s.open(OpenRead));
        Bytes out(c.size);
        EXPECT_FALSE(s.read(out.data(), c.size)) << c.what;
    }
    EXPECT_TRUE(trace.has(u"读取文件失败,size="));
}
