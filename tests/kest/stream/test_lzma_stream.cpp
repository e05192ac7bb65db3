#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kest/codec/PkgCrypt.h"
#include "kest/stream/LzmaStream.h"
#include "kest/stream/MemStream.h"
#include "stream_test_util.h"

using namespace kest;

namespace {

using Bytes = std::vector<uint8_t>;

const char16_t kBackwardWarning[] = u"性能警告：Lzma压缩数据流无法逆向定位文件位置，只能采用重新解压！！！";

// Mixed content: runs and random stretches, so that the coded stream is
// neither trivial nor slow to make.
Bytes sampleBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(n);
    size_t i = 0;
    while (i < n) {
        const size_t len = std::min<size_t>(n - i, 1 + rng() % 700);
        if (rng() % 2) {
            std::fill(v.begin() + i, v.begin() + i + len, uint8_t(rng()));
        } else {
            for (size_t j = 0; j < len; ++j) v[i + j] = uint8_t(rng());
        }
        i += len;
    }
    return v;
}

Bytes lzma(const Bytes& src) {
    Bytes out(compressCapacity(uint32_t(src.size())));
    uint32_t len = uint32_t(out.size());
    EXPECT_TRUE(compressBuffer(out.data(), &len, src.data(), uint32_t(src.size()), CODEC_LZMA));
    out.resize(len);
    return out;
}

StreamRef memSource(const Bytes& b) {
    auto* m = new MemoryStream(uint32_t(b.size()) + 1, 4096);
    if (!b.empty()) m->write(b.data(), uint32_t(b.size()));
    m->seekToBegin();
    return StreamRef(m);
}

// An opened LZMA stream over the coded form of data.
std::unique_ptr<LzmaStream> openOver(const Bytes& data) {
    auto s = std::make_unique<LzmaStream>(memSource(lzma(data)), uint32_t(data.size()));
    EXPECT_TRUE(s->open(OpenRead));
    EXPECT_TRUE(s->isOpen());
    return s;
}

Bytes readN(Stream& s, uint32_t n, bool expectOk = true) {
    Bytes b(n);
    EXPECT_EQ(expectOk, s.read(b.data(), n));
    return b;
}

Bytes slice(const Bytes& b, size_t from, size_t n) {
    return Bytes(b.begin() + from, b.begin() + from + n);
}

} // namespace

TEST(LzmaStream, OpenChecksTheProperties) {
    // Fewer than 5 bytes: no properties.
    LzmaStream shortSrc(memSource(Bytes{0x5D, 0, 0, 1}), 10);
    EXPECT_FALSE(shortSrc.open(OpenRead));
    EXPECT_FALSE(shortSrc.isOpen());
    // An lc/lp/pb byte above 224 opens, but the stream cannot read.
    LzmaStream badProps(memSource(Bytes{225, 0, 0, 1, 0, 0, 0, 0}), 10);
    EXPECT_TRUE(badProps.open(OpenRead));
    EXPECT_FALSE(badProps.isOpen());
    uint8_t b[4];
    EXPECT_FALSE(badProps.read(b, 4));
    // No source at all.
    LzmaStream none(StreamRef(), 10);
    EXPECT_FALSE(none.open(OpenRead));
    // A never opened stream does not read.
    LzmaStream closed(memSource(lzma(Bytes(100, 1))), 100);
    EXPECT_FALSE(closed.read(b, 4));
    EXPECT_FALSE(closed.seek(10, SeekBegin));
}

TEST(LzmaStream, ReadsInPiecesOfAnySize) {
    const Bytes data = sampleBytes(150000, 1);
    auto s = openOver(data);
    EXPECT_EQ(data.size(), s->getLength());
    Bytes got;
    const uint32_t sizes[] = {1, 7, 16383, 16384, 16385, 0, 3, 65536};
    for (size_t i = 0; got.size() < data.size(); ++i) {
        const uint32_t n = std::min<uint32_t>(sizes[i % 8], uint32_t(data.size() - got.size()));
        const Bytes part = readN(*s, n);
        got.insert(got.end(), part.begin(), part.end());
        ASSERT_EQ(got.size(), s->getPosition());
    }
    EXPECT_EQ(data, got);
    EXPECT_TRUE(s->isEof());
}

TEST(LzmaStream, ReadPastTheEndDeliversTheRest) {
    const Bytes data = sampleBytes(5000, 2);
    auto s = openOver(data);
    readN(*s, 4960);
    Bytes buf(100, 0xEE);
    ASSERT_TRUE(s->read(buf.data(), 100));
    EXPECT_EQ(slice(data, 4960, 40), slice(buf, 0, 40));
    EXPECT_EQ(0xEE, buf[40]); // nothing beyond the data
    EXPECT_TRUE(s->isEof());
    Bytes more(10, 0xEE);
    EXPECT_TRUE(s->read(more.data(), 10));
    EXPECT_EQ(Bytes(10, 0xEE), more);
    EXPECT_EQ(5000u, s->getPosition());
}

TEST(LzmaStream, DamagedDataFailsInsteadOfOverrunning) {
    const Bytes data = sampleBytes(100000, 3);
    Bytes coded = lzma(data);
    // Cut short: the reads fail once the data runs out.
    Bytes cut(coded.begin(), coded.begin() + coded.size() / 2);
    LzmaStream s(memSource(cut), uint32_t(data.size()));
    ASSERT_TRUE(s.open(OpenRead));
    Bytes buf(data.size() + 64, 0xEE);
    EXPECT_FALSE(s.read(buf.data(), uint32_t(data.size())));
    EXPECT_EQ(0xEE, buf[data.size()]);
    EXPECT_LT(s.getPosition(), data.size());
    // Garbage after the properties: a decoder error or a short stream, but
    // never more than asked.
    Bytes junk = coded;
    std::mt19937 rng(4);
    for (size_t i = 5; i < junk.size(); ++i) junk[i] = uint8_t(rng());
    LzmaStream g(memSource(junk), uint32_t(data.size()));
    ASSERT_TRUE(g.open(OpenRead));
    Bytes out(data.size() + 64, 0xEE);
    const bool ok = g.read(out.data(), uint32_t(data.size()));
    if (ok) {
        EXPECT_NE(data, slice(out, 0, data.size()));
    }
    EXPECT_EQ(0xEE, out[data.size()]);
}

TEST(LzmaStream, ForwardSeekEqualsReading) {
    const Bytes data = sampleBytes(1100000, 5);
    const Bytes coded = lzma(data);
    LzmaStream a(memSource(coded), uint32_t(data.size()));
    LzmaStream b(memSource(coded), uint32_t(data.size()));
    ASSERT_TRUE(a.open(OpenRead));
    ASSERT_TRUE(b.open(OpenRead));
    ASSERT_TRUE(a.seek(1000000, SeekBegin));
    EXPECT_EQ(1000000u, a.getPosition());
    readN(b, 1000000);
    const Bytes fromSeek = readN(a, 50000);
    EXPECT_EQ(fromSeek, readN(b, 50000));
    EXPECT_EQ(slice(data, 1000000, 50000), fromSeek);
    // Relative and end-based seeks.
    ASSERT_TRUE(a.seek(100, SeekCurrent));
    EXPECT_EQ(slice(data, 1050100, 10), readN(a, 10));
    ASSERT_TRUE(a.seek(-10, SeekEnd));
    EXPECT_EQ(slice(data, data.size() - 10, 10), readN(a, 10));
    EXPECT_TRUE(a.isEof());
}

TEST(LzmaStream, BackwardSeeks) {
    test::TraceCapture trace;
    const Bytes data = sampleBytes(60000, 6);
    auto s = openOver(data);
    // A seek-driven fill keeps the bytes around the target.
    readN(*s, 20000);
    ASSERT_TRUE(s->seek(20000, SeekBegin));
    ASSERT_TRUE(s->seek(30000, SeekBegin));
    ASSERT_TRUE(s->seek(19990 + 10000, SeekBegin));
    ASSERT_TRUE(s->seek(29990, SeekBegin));
    EXPECT_EQ(slice(data, 29990, 20), readN(*s, 20));
    EXPECT_EQ(0u, trace.count(kBackwardWarning));
    // Back before the held bytes: decoded again from the start.
    ASSERT_TRUE(s->seek(0, SeekBegin));
    EXPECT_EQ(1u, trace.count(kBackwardWarning));
    EXPECT_EQ(0u, s->getPosition());
    EXPECT_EQ(slice(data, 0, 100), readN(*s, 100));
    // Back again, into the middle.
    readN(*s, 40000);
    ASSERT_TRUE(s->seek(-35000, SeekCurrent));
    EXPECT_EQ(slice(data, 5100, 100), readN(*s, 100));
    EXPECT_EQ(2u, trace.count(kBackwardWarning));
}

TEST(LzmaStream, SeekLimits) {
    const Bytes data = sampleBytes(3000, 7);
    auto s = openOver(data);
    EXPECT_FALSE(s->seek(3001, SeekBegin));
    EXPECT_FALSE(s->seek(1, SeekEnd));
    EXPECT_FALSE(s->seek(0, 3));
    ASSERT_TRUE(s->seekToEnd());
    EXPECT_TRUE(s->isEof());
    EXPECT_EQ(3000u, s->getPosition());
    ASSERT_TRUE(s->seekToBegin());
    EXPECT_EQ(slice(data, 0, 5), readN(*s, 5));
    // The fixed answers of a read-only decoder.
    EXPECT_FALSE(s->write("x", 1));
    EXPECT_FALSE(s->setLength(1));
    EXPECT_FALSE(s->flush());
    EXPECT_FALSE(s->save(u"x"));
    EXPECT_TRUE(s->isExist());
    // close, then open again starts over.
    ASSERT_TRUE(s->close());
    EXPECT_FALSE(s->isOpen());
    EXPECT_EQ(0u, s->getPosition());
    ASSERT_TRUE(s->open(OpenRead));
    EXPECT_EQ(slice(data, 0, 5), readN(*s, 5));
}

TEST(LzmaStream, EmptyData) {
    // An entry of no bytes behind valid properties.
    auto s = std::make_unique<LzmaStream>(memSource(lzma(Bytes{1})), 0);
    ASSERT_TRUE(s->open(OpenRead));
    uint8_t b[4];
    EXPECT_TRUE(s->isEof());
    EXPECT_TRUE(s->read(b, 4));
    EXPECT_TRUE(s->seek(0, SeekBegin));
    WChar line[8];
    uint32_t count = 8;
    EXPECT_FALSE(s->readLine(line, count));
}

namespace {

std::vector<WString> readLines(Stream& s, uint32_t capacity) {
    std::vector<WString> lines;
    std::vector<WChar> buf(capacity);
    for (;;) {
        uint32_t count = capacity;
        if (!s.readLine(buf.data(), count)) break;
        EXPECT_EQ(0, buf[count]);
        lines.emplace_back(buf.data(), count);
        if (lines.size() > 100000) break;
    }
    return lines;
}

Bytes bytesOf(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

} // namespace

TEST(LzmaStream, ReadLine) {
    struct Case {
        std::string text;
        uint32_t capacity;
        std::vector<WString> lines;
    };
    const std::string zh = "\xD6\xD0\xCE\xC4"; // two GBK characters
    const Case cases[] = {
        {"ab\r\ncd\r\n" + zh + "\r\nlast", 64, {u"ab", u"cd", u"\u4E2D\u6587", u"last"}},
        {"a\rb\r\n\r\nc", 64, {u"a", u"b", u"", u"c"}},
        // Without any CR in the decoded piece, LF ends the line.
        {"x\ny\n", 64, {u"x", u"y"}},
        // The first CR of the piece wins over an earlier LF.
        {"p\nq\rr", 64, {u"p\nq", u"r"}},
        // A line longer than the buffer comes in parts.
        {"abcdef\r\ngh\r\n", 3, {u"ab", u"cd", u"ef", u"gh"}},
        {zh + zh + "\r\n", 3, {u"\u4E2D\u6587", u"\u4E2D\u6587"}},
    };
    for (const Case& c : cases) {
        const Bytes data = bytesOf(c.text);
        auto s = openOver(data);
        EXPECT_EQ(c.lines, readLines(*s, c.capacity)) << c.text;
        EXPECT_EQ(data.size(), s->getPosition()) << c.text;
    }
}

TEST(LzmaStream, ReadLineAcrossDecodedPieces) {
    // The CR ends the first 16 KiB piece and its LF starts the next; a GBK
    // character straddles the following boundary.
    std::string text(16383, 'a');
    text += "\r\n";
    text += std::string(16384 - 2 - 1, 'b') + "\xD6\xD0" + "\r\n";
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + "\r\n";
    const Bytes data = bytesOf(text);
    auto s = openOver(data);
    const auto lines = readLines(*s, 20000);
    ASSERT_EQ(2002u, lines.size());
    EXPECT_EQ(WString(16383, u'a'), lines[0]);
    EXPECT_EQ(WString(16381, u'b') + u"\u4E2D", lines[1]);
    EXPECT_EQ(u"line 1999", lines.back());
    EXPECT_EQ(data.size(), s->getPosition());
    // Lines and reads share one position.
    auto t = openOver(data);
    readN(*t, 16383);
    uint32_t count = 8;
    WChar buf[8];
    ASSERT_TRUE(t->readLine(buf, count));
    EXPECT_EQ(0u, count);
    EXPECT_EQ(16385u, t->getPosition());
    EXPECT_EQ(bytesOf("bbb"), readN(*t, 3));
}
