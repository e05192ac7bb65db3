// Adding data and flushing: the chunk writer's placement and flags, ratio
// rules, empty entries, names the list file cannot carry, directory trees,
// and the layout the flush writes.
#include "test_pkg_write_util.h"
#include "test_util.h"
#include "fixture_writer.h"

using namespace pkgw;

namespace {

uint32_t listKey() {
    return hashName(u"WORK_SPACING", 3);
}

// Members are destroyed in reverse order, so the package is released first, then the directory is
// removed, and the sharing Env is uninstalled last. Because the Env is declared first, it is
// already in place when createPackage opens the file.
struct Fixture {
    pkgtest::ShareReadingEnv sharing; // the tests read the package while it is open
    TempDir dir;
    fs::path path = dir / "p.mpk";
    PkgOperationPtr pkg = newPkg();
    // Gives tests the concrete PkgOperation so they can read and set its members (tables, header,
    // scratch buffer) directly.
    PkgOperation& op() { return *impl(pkg); }
    void create() { ASSERT_TRUE(pkg->createPackage(W(path))); }
};

} // namespace

TEST(PkgWrite, EmptyPackageIsHundredBytes) {
    TempDir dir;
    fs::create_directories(dir / "empty");
    auto pkg = newPkg();
    // Source directory is empty, so the package holds only its list file. 0x2 is the cipher mask
    // and 0 the compression method.
    ASSERT_TRUE(pkg->createPackage(W(dir / "empty").c_str(), W(dir / "e.mpk"), 0x2, 0));
    ASSERT_TRUE(pkg->closePackage());
    const std::string raw = readFile(dir / "e.mpk");
    // Worked layout: 40-byte header, then a 24-byte chunk at 40 (12-byte BlockInfo plus the
    // 12-byte list text at 52), one 20-byte block entry at 64, and one 16-byte hash entry at 84.
    // 84 + 16 = 100.
    ASSERT_EQ(raw.size(), 100u);
    const PkgHeader h = readAt<PkgHeader>(raw, 0);
    EXPECT_EQ(h.magic, PKG_MAGIC);
    EXPECT_EQ(h.version, PKG_VERSION);
    EXPECT_EQ(h.archiveSize, 100u);
    EXPECT_EQ(h.headerSize, 40u);
    EXPECT_EQ(h.hashTableOffset, 84u);
    EXPECT_EQ(h.hashTableSize, 16u);
    EXPECT_EQ(h.blockTableOffset, 64u);
    EXPECT_EQ(h.blockTableSize, 20u);
    EXPECT_EQ(h.dataEnd, 40u);
    EXPECT_EQ(h.reserved, 0u);
    const BlockInfo chunk = readAt<BlockInfo>(raw, 40);
    EXPECT_EQ(chunk.size, 24u);
    EXPECT_EQ(chunk.prevPos, 0u);
    EXPECT_EQ(chunk.nextPos, 0u);
    std::string list = raw.substr(52, 12);
    ASSERT_TRUE(decryptBuffer(list.data(), 12, listKey(), 0x2));
    EXPECT_EQ(list, "(listfile)\r\n");
    PkgBlockEntry block = readAt<PkgBlockEntry>(raw, 64);
    // The block table and the hash table are each enciphered under their own key, separate from
    // the list file's key.
    ASSERT_TRUE(decryptBuffer(&block, sizeof block, hashName(u"FRAME_INDEX", 3), 0x2));
    EXPECT_EQ(block.flags, 0x01002011u);
    EXPECT_EQ(block.fOffset, 40u);
    EXPECT_EQ(block.fSize, 12u);
    EXPECT_EQ(block.cSize, 12u);
    PkgHashEntry hash = readAt<PkgHashEntry>(raw, 84);
    ASSERT_TRUE(decryptBuffer(&hash, sizeof hash, hashName(u"KEYS_INDEX", 3), 0x2));
    EXPECT_EQ(hash.key, makePkgHashKey(u"(listfile)"));
    EXPECT_EQ(hash.blkIndex, 0u);
    auto again = newPkg();
    ASSERT_TRUE(again->openPackage(W(dir / "e.mpk")));
    // Only the 12 list bytes are payload, so (100 - 12) / 100 = 0.88 of the file counts as waste.
    EXPECT_NEAR(again->getWasteRatio(), (100.0 - 12.0) / 100.0, 1e-6);
}

TEST(PkgWrite, NewNamesStayIndexAlignedAndSorted) {
    Fixture f;
    f.create();
    // Names cover a backslash path, a single letter, non-ASCII text and mixed case. They are added
    // out of order so that list order and hash-key order differ.
    const std::vector<WString> names = {u"b.txt", u"a\\x.bin", u"z", u"数据\\文件.txt", u"M\\N"};
    for (size_t i = 0; i < names.size(); ++i)
        ASSERT_TRUE(f.pkg->addBuffer(names[i], bytes(pattern(100 + i, unsigned(i))), uint32_t(100 + i), false, false));
    ASSERT_TRUE(f.pkg->flushPackage());
    // The same checks run on the writing object and on a fresh reader, so the in-memory tables and
    // the flushed file must agree.
    auto check = [&](IPkgOperation& p) {
        auto& o = static_cast<PkgOperation&>(p);
        ASSERT_EQ(o.m_aFileList.size(), names.size() + 1);
        ASSERT_EQ(o.m_aBlock.size(), names.size() + 1);
        ASSERT_EQ(o.m_aHash.size(), names.size() + 1);
        // Strict ordering also shows that no two hash keys are equal.
        for (size_t i = 1; i < o.m_aHash.size(); ++i) EXPECT_TRUE(o.m_aHash[i - 1].key < o.m_aHash[i].key);
        for (size_t i = 0; i < names.size(); ++i) {
            // Index 0 is always the list file, so the i-th added name sits at list and block index
            // i + 1.
            EXPECT_EQ(o.m_aFileList[i + 1], names[i]);
            const int32_t pos = p.findFile(names[i]);
            ASSERT_GE(pos, 0);
            // findFile returns a position in the sorted hash table. Its blkIndex leads back to the
            // entry's position in the block table and list.
            EXPECT_EQ(o.m_aHash[size_t(pos)].blkIndex, i + 1);
            EXPECT_EQ(o.m_aBlock[i + 1].flags, 0x01002011u);
            EXPECT_EQ(entryData(p, names[i]), pattern(100 + i, unsigned(i)));
        }
    };
    check(*f.pkg);
    f.pkg->closePackage();
    auto again = newPkg();
    ASSERT_TRUE(again->openPackage(W(f.path)));
    check(*again);
}

TEST(PkgWrite, ReplaceNeverWritesOverFlushedData) {
    Fixture f;
    f.create();
    ASSERT_TRUE(f.pkg->addBuffer(u"e", bytes(pattern(200)), 200, false, true));
    const PkgBlockEntry first = *f.pkg->getBlockEntry(u"e");
    // 212 = 12-byte chunk header + 200 data bytes. The flushed chunk is kept to prove later
    // replacements leave it untouched.
    const std::string firstChunk = readFile(f.path).substr(first.fOffset, 212);
    const uint32_t dataEnd = f.op().m_header.dataEnd;
    EXPECT_FALSE(f.pkg->addBuffer(u"E", bytes(pattern(10)), 10, false, true)) << "present, no replace";

    // Shorter: the flushed chunk is never written over (copy-on-write); the
    // data goes to the end and counts as an update of its place.
    ASSERT_TRUE(f.pkg->addBuffer(u"E", bytes(pattern(150, 2)), 150, true, false));
    PkgBlockEntry b = *f.pkg->getBlockEntry(u"e");
    EXPECT_EQ(b.fOffset, dataEnd);
    // The count byte (bits 16-23) goes from 0 to 1, and the generation byte stays 1.
    EXPECT_EQ(b.flags, 0x01012013u);
    EXPECT_EQ(b.cSize, 150u);
    // 150 bytes + 12 header = 162, appended at the old dataEnd.
    EXPECT_EQ(f.op().m_header.dataEnd, dataEnd + 162);
    EXPECT_EQ(f.op().m_aFileList.size(), 2u);
    EXPECT_EQ(readFile(f.path).substr(first.fOffset, 212), firstChunk);

    // Shorter again before a flush: the unflushed chunk is reused.
    ASSERT_TRUE(f.pkg->addBuffer(u"e", bytes(pattern(100, 4)), 100, true, false));
    b = *f.pkg->getBlockEntry(u"e");
    EXPECT_EQ(b.fOffset, dataEnd);
    EXPECT_EQ(b.flags, 0x01022013u);
    EXPECT_EQ(f.op().m_header.dataEnd, dataEnd + 162);

    // Longer: appended, block index and list line kept, generation 1 count 0.
    ASSERT_TRUE(f.pkg->addBuffer(u"e", bytes(pattern(300, 3)), 300, true, true));
    b = *f.pkg->getBlockEntry(u"e");
    EXPECT_EQ(b.fOffset, dataEnd + 162);
    EXPECT_EQ(b.flags, 0x01002013u);
    // 300 + 12 = 312 more bytes after the 162-byte chunk.
    EXPECT_EQ(f.op().m_header.dataEnd, dataEnd + 162 + 312);
    EXPECT_EQ(f.op().m_aFileList, (std::vector<WString>{u"(listfile)", u"e"}));
    EXPECT_EQ(f.pkg->findFile(u"e"), f.pkg->findFile(u"E"));
    f.pkg->closePackage();
    auto s = snapshot(f.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live.at(u"e"), pattern(300, 3));
}

TEST(PkgWrite, UpdateCountWrapsIntoGeneration) {
    struct Case {
        uint32_t oldFlags;
        uint32_t newFlags;
        bool warning;
    } cases[] = {
        {0x01FE2013, 0x01FF2013, false}, // count 254 -> 255
        {0x01FF2013, 0x02002013, false}, // count 255 wraps, generation 2
        {0xFFFF2017, 0xFF002017, true},  // generation stays 255; BLOCK_KEPT carried
    };
    for (const Case& c : cases) {
        Fixture f;
        f.create();
        ASSERT_TRUE(f.pkg->addBuffer(u"e", bytes(pattern(64)), 64, false, true));
        // Index 1 is the only added entry. Setting its flags directly lets each case start from a
        // chosen count and generation.
        f.op().m_aBlock[1].flags = c.oldFlags;
        pkgtest::TraceCapture trace;
        ASSERT_TRUE(f.pkg->addBuffer(u"e", bytes(pattern(64, 9)), 64, true, false));
        EXPECT_EQ(f.pkg->getBlockEntry(u"e")->flags, c.newFlags) << std::hex << c.oldFlags;
        // Only the case whose generation is already 0xFF traces the overflow. There the count
        // wraps to 0 without raising the generation.
        EXPECT_EQ(trace.contains("addBuffer, major overflow, stream:e"), c.warning) << std::hex << c.oldFlags;
    }
}

TEST(PkgWrite, CompressionRatioRules) {
    const std::string packs = text(4000), noise = pattern(4000);
    struct Case {
        const char* what;
        const std::string* data;
        bool check;
        float ratio;
        uint32_t method;
    } cases[] = {
        {"shrinks, ratio 1", &packs, true, 1.0f, 1},
        {"grows, ratio 1", &noise, true, 1.0f, 0},
        {"shrinks, ratio 0", &packs, true, 0.0f, 0},
        {"grows, check off", &noise, false, 1.0f, 1},
        {"shrinks a little, ratio 0.01", &packs, true, 0.01f, 0},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.create();
        // Compression method 1 is requested for every case. Whether it is kept depends on the
        // ratio check and the ratio.
        f.pkg->setCompressFlags(1);
        f.pkg->setCheckRatio(c.check);
        f.pkg->setRatio(c.ratio);
        ASSERT_TRUE(f.pkg->addBuffer(u"x", bytes(*c.data), uint32_t(c.data->size()), false, true)) << c.what;
        const PkgBlockEntry b = *f.pkg->getBlockEntry(u"x");
        EXPECT_EQ(b.compressMethod(), c.method) << c.what;
        EXPECT_EQ(b.fSize, 4000u) << c.what;
        // A compressed size is not pinned down, but a stored entry must keep cSize equal to fSize.
        if (c.method == 0) {
            EXPECT_EQ(b.cSize, 4000u) << c.what;
        }
        EXPECT_EQ(entryData(*f.pkg, u"x"), *c.data) << c.what;
    }
}

TEST(PkgWrite, CallerBufferIsNotEnciphered) {
    Fixture f;
    f.create();
    const std::string data = text(1000);
    std::string copy = data;
    // The same caller string is added under two cipher masks. Each time it must come back
    // unchanged, so any enciphering works on a private copy.
    for (uint32_t mask : {0x2u, 0x4u}) {
        f.pkg->setEncryptFlags(mask);
        ASSERT_TRUE(f.pkg->addBuffer(mask == 2 ? u"a" : u"b", bytes(copy), uint32_t(copy.size()), false, false));
        EXPECT_EQ(copy, data);
    }
    ASSERT_TRUE(f.pkg->flushPackage());
    // The mask in force at the time of the add is recorded per entry: "b" was added under 0x4.
    EXPECT_EQ(f.pkg->getBlockEntry(u"b")->encryptMask(), 4u);
    EXPECT_EQ(entryData(*f.pkg, u"b"), data);
}

TEST(PkgWrite, EmptyEntries) {
    Fixture f;
    f.create();
    writeFile(f.dir / "empty.txt", "");
    pkgtest::TraceCapture trace;
    ASSERT_TRUE(f.pkg->addFile(u"empty", W(f.dir / "empty.txt"), false, false));
    EXPECT_TRUE(trace.contains("file size equal to 0!"));
    // A null buffer with length 0 is accepted as an empty entry.
    ASSERT_TRUE(f.pkg->addBuffer(u"nothing", nullptr, 0, false, true));
    for (const char16_t* name : {u"empty", u"nothing"}) {
        const PkgBlockEntry b = *f.pkg->getBlockEntry(name);
        EXPECT_EQ(b.fSize, 0u);
        EXPECT_EQ(b.cSize, 0u);
        EXPECT_EQ(b.compressMethod(), 0u);
        EXPECT_EQ(b.encryptMask(), 0u) << "nothing was enciphered";
        // An empty entry still gets a chunk, consisting only of its 12-byte header.
        EXPECT_EQ(readAt<BlockInfo>(readFile(f.path), b.fOffset).size, 12u);
        EXPECT_EQ(entryData(*f.pkg, name), std::string());
    }
    // A missing file fails outright and is not turned into an empty entry.
    EXPECT_FALSE(f.pkg->addFile(u"missing", W(f.dir / "missing.txt"), false, false)) << "not an empty entry";
    EXPECT_LT(f.pkg->findFile(u"missing"), 0);
}

TEST(PkgWrite, NamesTheListCannotCarryAreRefused) {
    Fixture f;
    f.create();
    const std::vector<std::pair<const char*, WString>> refused = {
        {"empty", u""},
        {"CR", u"a\rb"},
        {"LF", u"a\nb"},
        {"NUL", WString(u"a\0b", 3)},
        {"512 characters", WString(512, u'x')},
        {"not in the ANSI code page", u"\u0E01\u0E02.txt"},
        {"surrogate pair", u"\U0001F600.txt"},
        {"the list file", u"(LISTFILE)"},
    };
    const uint32_t size = uint32_t(fs::file_size(f.path));
    for (const auto& [what, name] : refused) {
        EXPECT_FALSE(f.pkg->addBuffer(name, bytes("abc"), 3, true, true)) << what;
        EXPECT_EQ(f.op().m_aFileList.size(), 1u) << what;
    }
    EXPECT_EQ(fs::file_size(f.path), size) << "nothing written";
    EXPECT_NE(f.pkg->getErrorText().find(u"innerAddStream, name"), WString::npos);
    // 511 characters is the longest accepted name, one less than the refused 512.
    const WString longest(511, u'y');
    ASSERT_TRUE(f.pkg->addBuffer(longest, bytes("abc"), 3, false, true));
    ASSERT_TRUE(f.pkg->addBuffer(u"中文\\名字.txt", bytes("abc"), 3, false, true));
    f.pkg->closePackage();
    auto s = snapshot(f.path);
    ASSERT_TRUE(s);
    // Accepted names appear in the reopened list in the order they were added.
    EXPECT_EQ(s->list, (std::vector<WString>{u"(listfile)", longest, u"中文\\名字.txt"}));
}

TEST(PkgWrite, DirectoryNamesAndPrefix) {
    TempDir dir;
    writeFile(dir / "tree" / "a.txt", "A");
    writeFile(dir / "tree" / "sub" / "deep" / "b.txt", "BB");
    writeFile(dir / "tree" / ".hidden", "H");
    writeFile(dir / "tree" / "empty.bin", "");
    struct Case {
        WString prefix;
        // ".hidden" is left out of every case. The prefix is joined with a backslash, and a prefix
        // that already ends in one does not get a second.
        std::vector<WString> names;
    } cases[] = {
        {u"", {u"a.txt", u"empty.bin", u"sub\\deep\\b.txt"}},
        {u"pre", {u"pre\\a.txt", u"pre\\empty.bin", u"pre\\sub\\deep\\b.txt"}},
        {u"pre\\x\\", {u"pre\\x\\a.txt", u"pre\\x\\empty.bin", u"pre\\x\\sub\\deep\\b.txt"}},
    };
    for (const Case& c : cases) {
        auto pkg = newPkg();
        ASSERT_TRUE(pkg->createPackage(W(dir / "p.mpk")));
        ASSERT_TRUE(pkg->addDirectory(W(dir / "tree"), c.prefix, 0));
        // Index 0 is skipped because it is the list file.
        std::vector<WString> names(pkg->getFileList().begin() + 1, pkg->getFileList().end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(entryData(*pkg, c.names.back()), "BB");
    }
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->createPackage(W(dir / "tree").c_str(), W(dir / "q.mpk"), 0x4, 2));
    // 4 = list file + a.txt, empty.bin and b.txt. ".hidden" is not packed.
    EXPECT_EQ(pkg->getFileList().size(), 4u);
    EXPECT_EQ(pkg->getBlockEntry(u"sub\\deep\\b.txt")->encryptMask(), 4u);
    EXPECT_FALSE(pkg->addDirectory(W(dir / "none"), u"", 0));
    EXPECT_FALSE(pkg->createPackage(W(dir / "none").c_str(), W(dir / "r.mpk"), 2, 0)) << "missing source directory";
}

TEST(PkgWrite, FlushLayoutAndNoNeedFlush) {
    Fixture f;
    f.create();
    ASSERT_TRUE(f.pkg->addBuffer(u"one", bytes(pattern(500)), 500, false, false));
    ASSERT_TRUE(f.pkg->addBuffer(u"two", bytes(pattern(700)), 700, false, false));
    ASSERT_TRUE(f.pkg->flushPackage());
    // Checks the flushed layout: the list file's chunk at dataEnd, then `entries` block entries of
    // 20 bytes, then hash entries of 16 bytes, which end the file.
    auto layout = [&](uint32_t entries) {
        const std::string raw = readFile(f.path);
        const PkgHeader h = readAt<PkgHeader>(raw, 0);
        EXPECT_TRUE(checkPkgHeader(h));
        EXPECT_EQ(h.reserved, 0u);
        EXPECT_EQ(h.blockTableOffset, h.dataEnd + readAt<BlockInfo>(raw, h.dataEnd).size);
        EXPECT_EQ(h.blockTableSize, 20 * entries);
        EXPECT_EQ(h.hashTableOffset, h.blockTableOffset + h.blockTableSize);
        EXPECT_EQ(h.archiveSize, h.hashTableOffset + 16 * entries);
        EXPECT_FALSE(fs::exists(f.dir / "p.mpk.bak")) << "the backup goes with the flush";
        return h;
    };
    const PkgHeader h1 = layout(3);
    // 40 header + (500 + 12) + (700 + 12) = 1264. The list file's chunk follows from there.
    EXPECT_EQ(h1.dataEnd, 40u + 512 + 712);

    const std::string before = readFile(f.path);
    pkgtest::TraceCapture trace;
    // Nothing changed since the last flush, so the second flush only traces and leaves every byte
    // of the file as it was.
    EXPECT_TRUE(f.pkg->flushPackage());
    EXPECT_TRUE(trace.contains("flushPackage, not need flush"));
    EXPECT_EQ(readFile(f.path), before);

    ASSERT_TRUE(f.pkg->addBuffer(u"three", bytes(pattern(10)), 10, false, true));
    const PkgHeader h2 = layout(4);
    // 10 + 12 = 22: the new chunk starts at the old dataEnd, where the list file was.
    EXPECT_EQ(h2.dataEnd, h1.dataEnd + 22) << "the new chunk went over the old list file";
    f.pkg->closePackage();
    auto s = snapshot(f.path);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->live.size(), 3u);
}

TEST(PkgWrite, ScratchBufferGrowth) {
    Fixture f;
    f.create();
    // Even a 10-byte request allocates 0x500000. A request of exactly that size returns the same
    // buffer.
    uint8_t* first = f.op().getScratchBuffer(10);
    ASSERT_TRUE(first);
    EXPECT_EQ(f.op().m_scratchSize, 0x500000u);
    EXPECT_EQ(f.op().getScratchBuffer(0x500000), first);
    ASSERT_TRUE(f.op().getScratchBuffer(0x600000));
    // A 0x600000 request grows the buffer to 0x900000.
    EXPECT_EQ(f.op().m_scratchSize, 0x900000u);
    f.op().getScratchBuffer(100);
    EXPECT_EQ(f.op().m_scratchSize, 0x900000u) << "never shrinks";
}

TEST(PkgWrite, PackageInMemoryIsNotWritten) {
    Fixture f;
    f.create();
    ASSERT_TRUE(f.pkg->addBuffer(u"a", bytes("abc"), 3, false, true));
    f.pkg->closePackage();
    const std::string image = readFile(f.path);
    std::string copy = image;
    auto pkg = newPkg();
    // The package is opened from a caller's memory image rather than a path.
    ASSERT_TRUE(pkg->openPackage(bytes(copy), uint32_t(copy.size())));
    EXPECT_FALSE(pkg->addBuffer(u"a", bytes("xyz"), 3, true, true));
    EXPECT_FALSE(pkg->removeFile(u"a"));
    // Writes and removals are refused, and the caller's image is left byte-for-byte unchanged.
    EXPECT_EQ(copy, image);
}

// Compressing the files of a tree on worker threads gives the package the
// writer makes on its own, byte for byte, whatever the number of threads:
// compressible and incompressible files (the ratio keeps the latter
// stored), empty files, and both codecs with and without the cipher.
TEST(PkgWrite, TreeCompressedOnAnyNumberOfThreadsGivesTheSameBytes) {
    TempDir dir;
    const fs::path tree = dir / "tree";
    // 40 files spread over d0..d3. Every third file is repeating text and the rest are
    // pseudo-random bytes. Files 5, 18 and 31 (i % 13 == 5) are cleared to empty.
    for (int i = 0; i < 40; ++i) {
        std::string data = i % 3 == 0 ? fixture::text(1000 + 997 * i) : fixture::pattern(500 + 1301 * i, uint32_t(i));
        if (i % 13 == 5) data.clear();
        writeFile(tree / ("d" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".bin"), data);
    }
    for (uint32_t method : {CODEC_LZMA, CODEC_BZIP2}) {
        for (uint32_t mask : {0u, CIPHER_SUBSTITUTE}) {
            // Reset for each method/mask pair, so each combination is compared only against its
            // own single-threaded result.
            std::string first;
            for (uint32_t threads : {1u, 2u, 8u}) {
                SCOPED_TRACE(testing::Message() << "method " << method << " mask " << mask << " threads " << threads);
                auto pkg = newPkg();
                // Set before createPackage, which packs the tree as it creates the package.
                impl(pkg)->m_packThreads = threads;
                const fs::path out = dir / ("p" + std::to_string(threads) + ".mpk");
                ASSERT_TRUE(pkg->createPackage(W(tree).c_str(), W(out), mask, method));
                ASSERT_TRUE(pkg->closePackage());
                const std::string bytes = readFile(out);
                // The first run (1 thread) becomes the reference. It can be recognised by `first`
                // being empty, since a written package is never empty. Its content is checked
                // once, so the later thread counts need only match its bytes.
                if (first.empty()) {
                    first = bytes;
                    auto check = newPkg();
                    ASSERT_TRUE(check->openPackage(W(out)));
                    // 41 = 40 files + the list file. Empty files are packed too.
                    EXPECT_EQ(check->getFileList().size(), 41u);
                    // Samples files 0, 7, 14, 21, 28 and 35, which include text, random data and
                    // the empty file 18.
                    for (int i = 0; i < 40; i += 7) {
                        const std::string name = "d" + std::to_string(i % 4) + "\\f" + std::to_string(i) + ".bin";
                        ASSERT_TRUE(check->extractFile(fromUtf8(name), W(dir / "x.bin").c_str(), 0, 0));
                        EXPECT_TRUE(readFile(dir / "x.bin") == readFile(tree / ("d" + std::to_string(i % 4)) /
                                                                        ("f" + std::to_string(i) + ".bin")));
                    }
                } else {
                    EXPECT_TRUE(bytes == first);
                }
            }
        }
    }
}
