/*
 * Checks the package's on-disk records and the rules applied to them. A small valid header for a
 * package holding only the list file serves as the base. The tests compare header bytes and field
 * offsets, then change one field at a time to see which layouts checkPkgHeader accepts. They also
 * cover the backup layout built from a header, the bit fields of block flags, case-insensitive
 * name keys, and key ordering, where comparing equal keys emits a trace warning.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "kest/base/Trace.h"
#include "kest/codec/PkgCrypt.h"
#include "kest/pkg/PkgStruct.h"

using namespace kest;

namespace {

// Header of a package holding only the list file (100 bytes).
PkgHeader listOnlyHeader() {
    // The header is 40 bytes and data ends at 40. A 24-byte gap follows, then the block table at
    // 64 to 84 and the hash table at 84 to 100, which is where the archive ends. Each table holds
    // one 20-byte or 16-byte entry.
    PkgHeader h{};
    h.magic = PKG_MAGIC;
    h.version = PKG_VERSION;
    h.archiveSize = 100;
    h.headerSize = 40;
    h.hashTableOffset = 84;
    h.hashTableSize = 16;
    h.blockTableOffset = 64;
    h.blockTableSize = 20;
    h.dataEnd = 40;
    h.reserved = 0;
    return h;
}

} // namespace

TEST(PkgStruct, RecordBytesAreLittleEndianAndUnpadded) {
    PkgHeader h = listOnlyHeader();
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&h);
    // The first 8 bytes are the magic and the version as text. Further fields sit at fixed offsets
    // with their low byte first.
    EXPECT_EQ(0, std::memcmp(b,
                             "MPK\x1A"
                             "2000",
                             8));
    EXPECT_EQ(100, b[8]);
    EXPECT_EQ(84, b[16]);
    EXPECT_EQ(40, b[32]);
    EfshHeader e{EFSH_MAGIC, EFSH_VERSION, blockCodecFlags(CODEC_BZIP2, CIPHER_SUBSTITUTE), 7};
    // The flags word is stored as bytes 00 22 00 00, so the codec method and cipher mask both land
    // in bits 8 to 15.
    EXPECT_EQ(0, std::memcmp(&e, "EFSH\x01\0\0\0\0\x22\0\0\x07\0\0\0", 16));
}

TEST(PkgStruct, HeaderCheck) {
    struct Case {
        const char* what;
        std::function<void(PkgHeader&)> change;
        bool ok;
    };
    const Case cases[] = {
        {"list-only package", [](PkgHeader&) {}, true},
        {"reserved 1 is not looked at", [](PkgHeader& h) { h.reserved = 1; }, true},
        {"magic", [](PkgHeader& h) { h.magic = 0x1A4B504E; }, false},
        {"version 2001", [](PkgHeader& h) { h.version = 0x31303032; }, false},
        {"headerSize 44", [](PkgHeader& h) { h.headerSize = 44; }, false},
        {"archiveSize 40", [](PkgHeader& h) { h.archiveSize = 40; }, false},
        {"dataEnd below header", [](PkgHeader& h) { h.dataEnd = 39; }, false},
        {"dataEnd at block table", [](PkgHeader& h) { h.dataEnd = 64; }, false},
        {"block table after hash table",
         [](PkgHeader& h) {
             // The block table must come before the hash table.
             h.blockTableOffset = 84;
             h.hashTableOffset = 64;
         },
         false},
        {"blockTableSize 30",
         [](PkgHeader& h) {
             // The offsets still end at 100, but sizes of 30 and 6 are not whole entries.
             h.blockTableSize = 30;
             h.hashTableOffset = 94;
             h.hashTableSize = 6;
         },
         false},
        {"blockTableSize not the gap", [](PkgHeader& h) { h.blockTableSize = 40; }, false},
        {"blockTableSize 0",
         [](PkgHeader& h) {
             // An empty block table is rejected.
             h.blockTableSize = 0;
             h.blockTableOffset = 84;
         },
         false},
        {"hash table at the end", [](PkgHeader& h) { h.archiveSize = 84; }, false},
        {"hashTableSize not the rest", [](PkgHeader& h) { h.archiveSize = 116; }, false},
        {"hashTableSize 20",
         [](PkgHeader& h) {
             // The end matches at 104, but 20 is not a whole number of 16-byte hash entries.
             h.archiveSize = 104;
             h.hashTableSize = 20;
         },
         false},
        {"two entries",
         [](PkgHeader& h) {
             // Two entries mean 40 bytes of block table and 32 bytes of hash table. They chain as
             // 1030 + 40 = 1070 and 1070 + 32 = 1102.
             h.dataEnd = 1000;
             h.blockTableOffset = 1030;
             h.blockTableSize = 40;
             h.hashTableOffset = 1070;
             h.hashTableSize = 32;
             h.archiveSize = 1102;
         },
         true},
        {"offsets wrapping around",
         [](PkgHeader& h) {
             // 0xFFFFFFF0 + 16 wraps to 0 in 32 bits and so matches archiveSize 0, yet the header
             // must still fail.
             h.hashTableOffset = 0xFFFFFFF0;
             h.hashTableSize = 16;
             h.archiveSize = 0;
         },
         false},
    };
    for (const Case& c : cases) {
        PkgHeader h = listOnlyHeader();
        c.change(h);
        EXPECT_EQ(c.ok, checkPkgHeader(h)) << c.what;
    }
}

TEST(PkgStruct, BackupLayout) {
    PkgHeader h = listOnlyHeader();
    h.dataEnd = 5000; // data lies before the list-file chunk
    h.blockTableOffset = 5024;
    h.blockTableSize = 40;
    h.hashTableOffset = 5064;
    h.hashTableSize = 32;
    h.archiveSize = 5096;
    ASSERT_TRUE(checkPkgHeader(h));
    // The backup holds the 40-byte header plus the 24-byte chunk and both tables: 24 + 40 + 32 =
    // 96 bytes.
    const uint32_t len = pkgBackupLength(h);
    EXPECT_EQ(40u + 96u, len);
    PkgHeader b{};
    // In the backup, the tables follow the chunk directly after the header: the block table starts
    // at 40 + 24 = 64 and the hash table at 64 + 40 = 104. The original archiveSize is kept.
    ASSERT_TRUE(pkgBackupLayout(h, len, b));
    EXPECT_EQ(40u, b.dataEnd);
    EXPECT_EQ(64u, b.blockTableOffset);
    EXPECT_EQ(104u, b.hashTableOffset);
    EXPECT_EQ(len, b.hashTableOffset + b.hashTableSize);
    EXPECT_EQ(h.archiveSize, b.archiveSize);
    // A backup cut short cannot hold the tables behind a chunk header.
    EXPECT_FALSE(pkgBackupLayout(h, 40 + 72 + 11, b));
    EXPECT_FALSE(pkgBackupLayout(h, 10, b));
}

TEST(PkgStruct, FlagFields) {
    // Generation is the top byte and the update count is bits 16 to 23. The method and mask bits 8
    // to 15 are clear here, so both read 0.
    const uint32_t f = 0x01000011;
    PkgBlockEntry e{f, 40, 5, 5, 0};
    EXPECT_TRUE(e.exists());
    EXPECT_EQ(0u, e.compressMethod());
    EXPECT_EQ(0u, e.encryptMask());
    EXPECT_EQ(1u, blockGeneration(f));
    EXPECT_EQ(0u, blockUpdateCount(f));
    const uint32_t g = 0x02FF0011 | blockCodecFlags(CODEC_LZMA, CIPHER_KEYSTREAM);
    EXPECT_EQ(CODEC_LZMA, blockCompressMethod(g));
    EXPECT_EQ(CIPHER_KEYSTREAM, blockEncryptMask(g));
    EXPECT_EQ(0xFFu, blockUpdateCount(g));
    EXPECT_EQ(2u, blockGeneration(g));
    // Only the low 4 bits of each argument are used. Method 0x11 gives 0x100 and mask 0x1F gives
    // 0xF000.
    EXPECT_EQ(0x0000F100u, blockCodecFlags(0x11, 0x1F)); // 4 bits each
}

TEST(PkgStruct, HashKeysOfNames) {
    EXPECT_EQ(makePkgHashKey(u"Data\\A.txt"), makePkgHashKey(u"data\\a.TXT"));
    EXPECT_NE(makePkgHashKey(u"data\\a.txt"), makePkgHashKey(u"data/a.txt"));
    const tagPkgHashKey list = makePkgHashKey(PKG_LISTFILE_NAME);
    EXPECT_EQ(list, makePkgHashKey(u"(LISTFILE)"));
    EXPECT_EQ(list, makePkgHashKey(u"(ListFile)"));
    EXPECT_EQ(hashName(u"(listfile)", 0), list.name0);
    EXPECT_EQ(hashName(u"(listfile)", 2), list.name2);
}

// Fields compare as unsigned values, so 0xFFFFFFFF in name0 sorts last.
TEST(PkgStruct, KeyOrder) {
    // Each field decides only when the ones before it are equal.
    std::vector<tagPkgHashKey> keys = {
        {2, 0, 0}, {1, 9, 9}, {1, 2, 3}, {1, 2, 2}, {0, 0xFFFFFFFF, 0}, {0xFFFFFFFF, 0, 0}, {1, 3, 0},
    };
    std::sort(keys.begin(), keys.end());
    const std::vector<tagPkgHashKey> sorted = {
        {0, 0xFFFFFFFF, 0}, {1, 2, 2}, {1, 2, 3}, {1, 3, 0}, {1, 9, 9}, {2, 0, 0}, {0xFFFFFFFF, 0, 0},
    };
    EXPECT_EQ(sorted, keys);
    // Equal keys: neither is smaller; the comparison complains and goes on.
    struct Capture : TraceListener {
        std::mutex mutex;
        std::vector<WString> lines;
        void output(WStringView line, const WString*, uint32_t) override {
            std::lock_guard<std::mutex> g(mutex);
            lines.emplace_back(line);
        }
    };
    auto* capture = new Capture;
    addTraceListener(capture);
    const tagPkgHashKey k{5, 6, 7};
    // The four comparisons of equal keys each emit one warning, which accounts for the count of 4
    // below.
    EXPECT_FALSE(k < k);
    const tagPkgHashKey same{5, 6, 7};
    EXPECT_FALSE(k < same);
    EXPECT_FALSE(same < k);
    EXPECT_FALSE(keys[0] < keys[0]);
    // The flush lets the warnings reach the listener before they are counted.
    traceFlush();
    {
        std::lock_guard<std::mutex> g(capture->mutex);
        size_t warnings = 0;
        for (const WString& line : capture->lines)
            if (line.find(u"WARNING: tagPkgHashKey::operator < () error, name2==hash.name2") != WString::npos)
                ++warnings;
        EXPECT_EQ(4u, warnings);
    }
    removeTraceListener(capture);
}
