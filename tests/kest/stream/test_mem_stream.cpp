// MemoryStream: linear growth, the fixed view over a caller's block, seeks
// past the content, setLength, save and the allocator hooks.
#include <gtest/gtest.h>

#include <cstring>

#include "kest/stream/MemStream.h"
#include "stream_test_util.h"

namespace kest {
namespace {

using test::ScratchDir;

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 23);
    return s;
}

// Capacity grows by whole steps of 1024 added to the current capacity, the fewest that hold the
// new end. For example, 1500 bytes need two steps (2048); 600 more end at 2100, so one step gives
// 3072; 972 more end exactly at 3072, so there is no growth; 1 more needs 4096; 5000 more end at
// 8073, so four steps give 8192.
TEST(MemoryStream, GrowsLinearlyInStepsOfTheGrowthStep) {
    struct Step {
        uint32_t write;
        uint32_t capacity, size;
    };
    const Step steps[] = {
        {1500, 2048, 1500}, {600, 3072, 2100}, {972, 3072, 3072}, {1, 4096, 3073}, {5000, 8192, 8073}};
    // With only a growth step there is no block until the first write, so capacity is 0 and the
    // buffer is null.
    MemoryStream m(1024u);
    EXPECT_EQ(m.getCapacity(), 0u);
    EXPECT_EQ(m.getBuffer(), nullptr);
    std::string all;
    for (const Step& s : steps) {
        const std::string bytes = pattern(s.write);
        ASSERT_TRUE(m.write(bytes.data(), s.write));
        all += bytes;
        EXPECT_EQ(m.getCapacity(), s.capacity) << "after " << s.write;
        EXPECT_EQ(m.getLength(), s.size);
        EXPECT_EQ(m.getPosition(), s.size);
    }
    // Each growth moves the content into the larger block, so the whole written history must still
    // be there byte for byte.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.getData()), m.getLength()), all) << "growth keeps the content";
}

TEST(MemoryStream, FixedViewOverCallersBlock) {
    uint8_t block[100];
    for (int i = 0; i < 100; ++i) block[i] = uint8_t(i);
    // A growth step of 0 makes a fixed view: the caller's 100 bytes count as content, and the data
    // pointer is the block itself.
    MemoryStream m(block, sizeof block, 0);
    EXPECT_EQ(m.getLength(), 100u);
    EXPECT_EQ(m.getData(), block);

    uint8_t out[120];
    // A request longer than what remains still succeeds and delivers the remaining 100 bytes.
    ASSERT_TRUE(m.read(out, sizeof out)) << "delivers the 100 bytes there are";
    EXPECT_EQ(std::memcmp(out, block, 100), 0);
    EXPECT_TRUE(m.isEof());

    ASSERT_TRUE(m.seek(90, SeekBegin));
    const uint8_t ten[11] = {200, 201, 202, 203, 204, 205, 206, 207, 208, 209, 210};
    EXPECT_TRUE(m.write(ten, 10));
    EXPECT_EQ(block[90], 200) << "writes go to the caller's block";
    EXPECT_EQ(block[99], 209);
    ASSERT_TRUE(m.seek(90, SeekBegin));
    // Eleven bytes at 90 would end at 101, past the fixed block, so the write is refused whole and
    // the position stays at 90.
    EXPECT_FALSE(m.write(ten, 11));
    EXPECT_EQ(m.getPosition(), 90u);

    EXPECT_FALSE(m.seek(101, SeekBegin));
    EXPECT_FALSE(m.seek(1, SeekEnd));
    EXPECT_FALSE(m.setLength(101));
    // Shrinking to 50 pulls the position, which is 90, down to the new end.
    EXPECT_TRUE(m.setLength(50));
    EXPECT_EQ(m.getLength(), 50u);
    EXPECT_EQ(m.getPosition(), 50u);

    m.close(); // never frees the caller's block (a stack array here)
    EXPECT_EQ(m.getData(), nullptr);
    EXPECT_FALSE(m.write(ten, 1)) << "a fixed stream does not grow after close";
}

TEST(MemoryStream, CallersBlockWithGrowthStepIsRoomThatMovesWhenOutgrown) {
    uint8_t block[16];
    std::memset(block, 'q', sizeof block);
    // A caller's block with a nonzero step starts with length 0, and its 16 bytes serve only as
    // room.
    MemoryStream m(block, sizeof block, 1024);
    EXPECT_EQ(m.getLength(), 0u) << "taken as empty room";
    ASSERT_TRUE(m.write("abcd", 4));
    EXPECT_EQ(m.getData(), block);
    const std::string big = pattern(40);
    ASSERT_TRUE(m.write(big.data(), 40));
    EXPECT_NE(m.getData(), block);
    // 4 + 40 = 44 bytes overflow the 16-byte block, so one step is added to its capacity: 16 +
    // 1024 = 1040. The content moves to a new block.
    EXPECT_EQ(m.getCapacity(), 16u + 1024u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.getData()), 44), "abcd" + big);
    // The move copies out of the caller's block and does not clear it. Only the first 4 bytes were
    // written there, so byte 4 keeps its 'q'.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(block), 5), "abcdq")
        << "the caller's block keeps what was written into it";
}

TEST(MemoryStream, ReadsRefuseEmptyRequestsAndTheEnd) {
    MemoryStream m(1024u);
    char buf[8];
    EXPECT_FALSE(m.read(buf, 4)) << "no block";
    ASSERT_TRUE(m.write("abcdef", 6));
    ASSERT_TRUE(m.seekToBegin());
    EXPECT_FALSE(m.read(buf, 0));
    EXPECT_FALSE(m.read(nullptr, 3));
    EXPECT_EQ(m.getPosition(), 0u);
    ASSERT_TRUE(m.seek(4, SeekBegin));
    // At 4 of 6 bytes, an 8-byte request delivers the 2 that remain and still reports success.
    ASSERT_TRUE(m.read(buf, 8));
    EXPECT_EQ(std::string(buf, 2), "ef");
    EXPECT_FALSE(m.read(buf, 1));
    EXPECT_FALSE(m.write(nullptr, 3));
    EXPECT_FALSE(m.write(buf, 0));
}

TEST(MemoryStream, SeeksTable) {
    struct Case {
        uint32_t growBytes;
        uint32_t start;
        int32_t offset;
        int from;
        bool ok;
        uint32_t expected; // position afterwards
    };
    const Case cases[] = {
        {1024, 5, -1, SeekBegin, false, 5},
        {1024, 5, 3, SeekBegin, true, 3},
        {1024, 5, -6, SeekCurrent, false, 5},
        {1024, 5, -5, SeekCurrent, true, 0},
        {1024, 5, -10, SeekEnd, true, 0},
        {1024, 5, -11, SeekEnd, false, 5},
        {1024, 5, 50, SeekBegin, true, 50}, // past the content on a growable stream
        {1024, 5, 3000, SeekEnd, true, 3010},
        {1024, 5, INT32_MIN, SeekCurrent, false, 5},
        {1024, 5, 0, 3, false, 5},       // unknown origin
        {0, 5, 11, SeekBegin, false, 5}, // fixed: never past the content
        {0, 5, 10, SeekBegin, true, 10},
        {0, 5, 1, SeekEnd, false, 5},
    };
    for (const Case& c : cases) {
        uint8_t fixedBlock[10] = {};
        // A growth value of 0 selects the fixed view over ten zero bytes. The growable stream is
        // built with step 1 only so that both objects exist.
        MemoryStream grow(c.growBytes ? c.growBytes : 1u);
        MemoryStream fixed(fixedBlock, sizeof fixedBlock, 0);
        MemoryStream& m = c.growBytes ? grow : fixed;
        if (c.growBytes) {
            ASSERT_TRUE(m.write("0123456789", 10));
        }
        // Every case starts from position 5 on content that is 10 bytes long. For example, -10
        // from the end gives 0, while -11 would give -1 and is refused.
        ASSERT_TRUE(m.seek(int32_t(c.start), SeekBegin));
        EXPECT_EQ(m.seek(c.offset, c.from), c.ok) << c.offset << " from " << c.from << " grow " << c.growBytes;
        EXPECT_EQ(m.getPosition(), c.expected) << c.offset << " from " << c.from << " grow " << c.growBytes;
        EXPECT_EQ(m.getLength(), 10u) << "seeking never changes the content size";
    }
}

TEST(MemoryStream, WriteAfterSeekingPastTheContentCoversTheGap) {
    MemoryStream m(1024u);
    ASSERT_TRUE(m.write("0123456789", 10));
    ASSERT_TRUE(m.seek(50, SeekBegin));
    EXPECT_EQ(m.getLength(), 10u);
    // isEof is false while the position lies beyond the content.
    EXPECT_FALSE(m.isEof());
    char c;
    EXPECT_FALSE(m.read(&c, 1)) << "nothing to read past the content";
    ASSERT_TRUE(m.write("x", 1));
    // A write at 50 extends the length to 51, so the 40 bytes between the old end and the position
    // count as content.
    EXPECT_EQ(m.getLength(), 51u);
    EXPECT_TRUE(m.isEof());
    EXPECT_EQ(m.getData()[50], 'x');

    // Far beyond the capacity: grows to hold the position.
    ASSERT_TRUE(m.seek(5000, SeekBegin));
    EXPECT_GE(m.getCapacity(), 5000u);
    // The capacity stays a multiple of 1024 because it started at 0 and grows only by whole steps.
    EXPECT_EQ(m.getCapacity() % 1024, 0u);
}

TEST(MemoryStream, SetLengthMovesPositionAndGrows) {
    MemoryStream m(1024u);
    ASSERT_TRUE(m.write("0123456789", 10));
    ASSERT_TRUE(m.seek(8, SeekBegin));
    ASSERT_TRUE(m.setLength(4));
    EXPECT_EQ(m.getLength(), 4u);
    EXPECT_EQ(m.getPosition(), 4u);
    ASSERT_TRUE(m.setLength(3000));
    EXPECT_EQ(m.getLength(), 3000u);
    // Growing to 3000 from a 1024 capacity adds two steps, giving 3072. The position stays at 4
    // because it is inside the new length.
    EXPECT_EQ(m.getCapacity(), 3072u);
    EXPECT_EQ(m.getPosition(), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(m.getData()), 4), "0123");
}

TEST(MemoryStream, AlwaysOpenAndUsableAfterClose) {
    MemoryStream m(1024u);
    ASSERT_TRUE(m.write("abc", 3));
    EXPECT_TRUE(m.open(0));
    EXPECT_TRUE(m.rename(u"x"));
    EXPECT_FALSE(m.remove());
    EXPECT_FALSE(m.flush());
    // flush fails, but flushToDisk succeeds.
    EXPECT_TRUE(m.flushToDisk());
    EXPECT_TRUE(m.setPath(u"name"));
    EXPECT_EQ(m.getPath(), u"name");
    EXPECT_EQ(m.getLength(), 3u) << "setPath never closes";
    EXPECT_TRUE(m.close());
    // close frees the block, yet the stream still reports that it is open and exists. The next
    // write allocates a single 1024-byte step.
    EXPECT_TRUE(m.isOpen());
    EXPECT_TRUE(m.isExist());
    EXPECT_EQ(m.getLength(), 0u);
    EXPECT_EQ(m.getCapacity(), 0u);
    EXPECT_EQ(m.getData(), nullptr);
    ASSERT_TRUE(m.write("de", 2));
    EXPECT_EQ(m.getLength(), 2u);
    EXPECT_EQ(m.getCapacity(), 1024u);

    // The first argument preallocates a capacity of 100 with no content.
    MemoryStream sized(100, 1024);
    EXPECT_EQ(sized.getCapacity(), 100u);
    EXPECT_EQ(sized.getLength(), 0u);
}

TEST(MemoryStream, SaveWritesTheContentCreatingDirectoriesAndReplacing) {
    ScratchDir dir;
    const WString target = dir.wpath("a/b/out.bin");

    MemoryStream empty(1024u);
    EXPECT_FALSE(empty.save(target.c_str())) << "no block yet";
    EXPECT_FALSE(empty.write("x", 0));
    EXPECT_FALSE(empty.save(target.c_str())) << "a refused write allocates nothing";
    // The failed saves did not create the target's directories.
    EXPECT_FALSE(std::filesystem::exists(dir.path("a")));

    test::writeBytes(dir.path("old.bin"), std::string(5000, 'o'));
    MemoryStream m(1024u);
    const std::string content = pattern(1500);
    ASSERT_TRUE(m.write(content.data(), 1500));
    ASSERT_TRUE(m.seek(10, SeekBegin)); // the position does not matter
    ASSERT_TRUE(m.save(target.c_str()));
    EXPECT_EQ(test::readBytes(dir.path("a/b/out.bin")), content);
    const WString old = dir.wpath("old.bin");
    ASSERT_TRUE(m.save(old.c_str()));
    // The new 1500-byte content is shorter than the old 5000-byte file, so an in-place write would
    // leave stale bytes at the end.
    EXPECT_EQ(test::readBytes(dir.path("old.bin")), content) << "replaced, not overwritten in place";

    ASSERT_TRUE(m.setLength(0));
    // setLength(0) keeps the block, so the save succeeds and writes nothing.
    ASSERT_TRUE(m.save(old.c_str()));
    EXPECT_EQ(test::readBytes(dir.path("old.bin")), "") << "an empty content gives an empty file";

    // A directory where the file should go: the save fails.
    std::filesystem::create_directories(dir.path("isdir"));
    const WString isDir = dir.wpath("isdir");
    EXPECT_FALSE(m.save(isDir.c_str()));
}

// Counts the blocks handed out and freed; can be told to refuse.
class CountingStream : public MemoryStream {
public:
    using MemoryStream::MemoryStream;
    // The override is called from this destructor so that close frees through the freeBlock
    // override. Once the base destructor runs, virtual calls no longer reach this class.
    ~CountingStream() override { close(); }
    uint8_t* allocate(uint32_t size) override {
        // A refusal returns null before counting, so allocations counts only blocks that were
        // handed out.
        if (refuse) return nullptr;
        ++allocations;
        return MemoryStream::allocate(size);
    }
    void freeBlock(uint8_t* block) override {
        ++frees;
        MemoryStream::freeBlock(block);
    }
    bool refuse = false;
    int allocations = 0;
    int frees = 0;
};

TEST(MemoryStream, GrowthGoesThroughTheAllocatorHooksAndFailsCleanly) {
    CountingStream m(1024u);
    ASSERT_TRUE(m.write("abc", 3));
    ASSERT_TRUE(m.write(pattern(2000).data(), 2000));
    // The first write allocates 1024 bytes. 2003 bytes then need 3072, which comes from a new
    // allocation, and the old block is freed.
    EXPECT_EQ(m.allocations, 2);
    EXPECT_EQ(m.frees, 1);

    m.refuse = true;
    const uint32_t capacity = m.getCapacity();
    const uint8_t* data = m.getData();
    ASSERT_TRUE(m.seekToEnd());
    EXPECT_FALSE(m.write(pattern(5000).data(), 5000));
    EXPECT_FALSE(m.seek(100000, SeekBegin));
    EXPECT_FALSE(m.setLength(100000));
    // Each refused growth leaves the capacity, the block, the length and the position as they
    // were.
    EXPECT_EQ(m.getCapacity(), capacity);
    EXPECT_EQ(m.getData(), data);
    EXPECT_EQ(m.getLength(), 2003u);
    EXPECT_EQ(m.getPosition(), 2003u);

    m.close();
    EXPECT_EQ(m.frees, 2);

    // reallocate hands out a fresh block and frees the old one.
    m.refuse = false;
    uint8_t* a = m.allocate(10);
    uint8_t* b = m.reallocate(a, 20);
    EXPECT_NE(b, nullptr);
    // reallocate freed a, which was the third free. b is released by hand because the test owns
    // it.
    EXPECT_EQ(m.frees, 3);
    m.freeBlock(b);
}

TEST(MemoryStream, HugeRequestsFailInsteadOfWrapping) {
    MemoryStream m(1024u);
    ASSERT_TRUE(m.write("abc", 3));
    char c = 'x';
    ASSERT_TRUE(m.seek(1, SeekBegin));
    // Position + size beyond 32 bits must not wrap into the block.
    EXPECT_FALSE(m.write(&c, 0xFFFFFFFFu));
    EXPECT_EQ(m.getLength(), 3u);
    // 1 + 0xFFFFFFFF is 2^32, which is 0 in 32-bit arithmetic. The write is refused, and the
    // length and position do not move.
    EXPECT_EQ(m.getPosition(), 1u);
}

} // namespace
} // namespace kest
