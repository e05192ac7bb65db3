// Line reading over GBK text, the same on file and memory streams: CR LF and
// a lone CR end a line, LF alone is an ordinary character.
#include <gtest/gtest.h>

#include <memory>

#include "kest/stream/FileStream.h"
#include "kest/stream/MemStream.h"
#include "stream_test_util.h"

namespace kest {
namespace {

using test::ScratchDir;

enum class Kind { File, Memory };

struct LineCase {
    const char* name;
    std::string bytes;
    uint32_t capacity;                 // characters, terminator included
    std::vector<std::u16string> lines; // then readLine reports false
};

const LineCase kLineCases[] = {
    {"CrLfAndLoneCrEndLinesLfDoesNot", "ab\r\ncd\re\nf", 64, {u"ab", u"cd", u"e\nf"}},
    {"CrThenGbkCharacterStartsNextLine", "x\r\xC4\xE3y", 64, {u"x", u"你y"}},
    {"CapacityThreeSplitsLine", "abcdef", 3, {u"ab", u"cd", u"ef"}},
    {"CapacityCutJustBeforeCrLf", "ab\r\ncd", 3, {u"ab", u"", u"cd"}},
    {"EmptyLines", "\r\n\r\n\rz", 64, {u"", u"", u"", u"z"}},
    {"CrAtEnd", "ab\r", 64, {u"ab"}},
    {"MixedGbkAndAscii",
     "\xD6\xD0"
     "a\xC4\xE3\r\nb",
     64,
     {u"中a你", u"b"}},
    // Bytes that start no GBK character come back as U+FFFD one at a time,
    // so a caller looping until false always gets through.
    {"InvalidLeadByte",
     "a\xFF"
     "b",
     64,
     {u"a\uFFFDb"}},
    {"InvalidTrailByte", "a\x81\r\nb", 64, {u"a\uFFFD", u"b"}},
    {"LeadByteAtEnd", "ab\xC4", 64, {u"ab\uFFFD"}},
};

// A file or memory stream holding bytes, positioned at the start.
class StreamMaker {
protected:
    std::unique_ptr<Stream> makeStream(Kind kind, const std::string& bytes) {
        if (kind == Kind::Memory) {
            auto m = std::make_unique<MemoryStream>(1024u);
            if (!bytes.empty()) {
                EXPECT_TRUE(m->write(bytes.data(), uint32_t(bytes.size())));
            }
            m->seekToBegin();
            return m;
        }
        // A file per stream: an open stream keeps writers out of its file.
        const std::string name = "lines" + std::to_string(m_files++) + ".txt";
        test::writeBytes(m_dir.path(name), bytes);
        auto f = std::make_unique<FileStream>(m_dir.wpath(name));
        EXPECT_TRUE(f->open(OpenRead | ShareRead | OpenExisting));
        return f;
    }
    ScratchDir m_dir;
    int m_files = 0;
};

class ReadLineTest : public StreamMaker, public ::testing::TestWithParam<std::tuple<Kind, LineCase>> {};

TEST_P(ReadLineTest, YieldsLinesThenFalse) {
    const LineCase& c = std::get<1>(GetParam());
    auto s = makeStream(std::get<0>(GetParam()), c.bytes);
    std::vector<WChar> buffer(c.capacity + 1, u'#');
    for (const auto& expected : c.lines) {
        uint32_t count = c.capacity;
        ASSERT_TRUE(s->readLine(buffer.data(), count)) << "before line " << expected.size();
        EXPECT_EQ(WString(buffer.data(), count), expected);
        EXPECT_EQ(buffer[count], 0) << "terminated";
        EXPECT_EQ(buffer[c.capacity], u'#') << "never writes past the capacity";
    }
    uint32_t count = c.capacity;
    EXPECT_FALSE(s->readLine(buffer.data(), count));
    EXPECT_EQ(s->getPosition(), uint32_t(c.bytes.size()));
}

class ReadCharTest : public StreamMaker, public ::testing::TestWithParam<Kind> {
protected:
    std::unique_ptr<Stream> makeStream(const std::string& bytes) { return StreamMaker::makeStream(GetParam(), bytes); }
};

TEST_P(ReadCharTest, NullBufferAndTinyCapacityTouchNothing) {
    auto s = makeStream("abc");
    uint32_t count = 5;
    EXPECT_TRUE(s->readLine(nullptr, count));
    EXPECT_EQ(count, 5u);
    WChar one[1] = {u'#'};
    count = 0;
    EXPECT_TRUE(s->readLine(one, count));
    EXPECT_EQ(one[0], u'#');
    count = 1; // room for the terminator only
    EXPECT_TRUE(s->readLine(one, count));
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(s->getPosition(), 0u);
}

TEST_P(ReadCharTest, ReportsBytesOfGbkCharacters) {
    auto s = makeStream("a\xC4\xE3");
    WChar ch = 0;
    EXPECT_EQ(s->readChar(ch), 1u);
    EXPECT_EQ(ch, u'a');
    EXPECT_EQ(s->readChar(ch), 2u);
    EXPECT_EQ(ch, u'你');
    EXPECT_EQ(s->readChar(ch), 0u);

    // A lone lead byte: nothing read, the position is back where it was.
    auto t = makeStream("\xC4");
    EXPECT_EQ(t->readChar(ch), 0u);
    EXPECT_EQ(t->getPosition(), 0u);
    auto u = makeStream("\x81\x7F");
    EXPECT_EQ(u->readChar(ch), 0u);
    EXPECT_EQ(u->getPosition(), 0u);
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<Kind, LineCase>>& info) {
    return std::string(std::get<0>(info.param) == Kind::File ? "File_" : "Memory_") + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Streams, ReadLineTest,
                         ::testing::Combine(::testing::Values(Kind::File, Kind::Memory),
                                            ::testing::ValuesIn(kLineCases)),
                         caseName);
INSTANTIATE_TEST_SUITE_P(Streams, ReadCharTest, ::testing::Values(Kind::File, Kind::Memory),
                         [](const auto& p) { return std::string(p.param == Kind::File ? "File" : "Memory"); });

} // namespace
} // namespace kest
