// Opening packages (file, memory, stream), restoring from a backup,
// lookups, and the object's settings and error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <tuple>

#include "../../../kest/src/pkg/PkgOperation.h"
#include "fixture_writer.h"
#include "kest/pkg/IPkgOperation.h"
#include "kest/pkg/PkgStream.h"
#include "kest/stream/FileStream.h"
#include "kest/stream/MemStream.h"
#include "test_util.h"

using namespace kest;
using pkgtest::TempDir;
using pkgtest::W;

namespace {

// Owns a fresh object from createPkgOperation.
PkgOperationPtr newPkg() {
    return PkgOperationPtr(createPkgOperation());
}

// Five entries that together cover the ways an entry can be stored. One is plain. One uses method
// 1 with mask 2. One uses method 2. One uses mask 4 with an explicit key. One is given a list of
// chunks.
std::vector<fixture::Entry> sampleEntries() {
    std::vector<fixture::Entry> e(5);
    e[0].name = u"data\\a.txt";
    e[0].data = "hello package";
    e[1].name = u"data\\lzma.bin";
    e[1].data = fixture::text(5000);
    e[1].method = 1;
    e[1].mask = 2;
    e[2].name = u"bz\\b.txt";
    e[2].data = fixture::text(7000);
    e[2].method = 2;
    e[3].name = u"keyed.bin";
    e[3].data = fixture::pattern(333);
    e[3].mask = 4;
    e[3].key = 0x12345678;
    e[4].name = u"chained.bin";
    e[4].data = fixture::pattern(1000, 7);
    e[4].chunks = {100, 250, 1};
    return e;
}

// The two marker strings separate "could not be opened" from "read failed". An empty entry skips
// read and comes back as an empty string.
std::string readWhole(IPkgOperation& pkg, const WString& name) {
    std::unique_ptr<PkgStream> s(pkg.openFile(name));
    if (!s || !s->open(OpenRead)) return "<unreadable>";
    std::string out(s->getLength(), '\0');
    if (!out.empty() && !s->read(out.data(), uint32_t(out.size()))) return "<read failed>";
    return out;
}

} // namespace

// The same built image is opened three ways: as a file, as a buffer and as a MemoryStream. Each
// way must list (listfile) first, then the entries in order, and every entry must read back to its
// data.
TEST(PkgOpen, EveryKindOfEntryReadsBackFromFileMemoryAndStream) {
    TempDir dir;
    fixture::Options opt;
    opt.reverseChunks = true; // chunks out of order
    opt.listMethod = 2;
    auto entries = sampleEntries();
    auto built = fixture::build(entries, opt);
    fixture::writeFile(dir / "p.mpk", built.bytes);

    auto check = [&](IPkgOperation& pkg) {
        const auto& list = pkg.getFileList();
        ASSERT_EQ(list.size(), entries.size() + 1);
        EXPECT_EQ(list[0], u"(listfile)");
        for (size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(list[i + 1], entries[i].name);
            EXPECT_EQ(readWhole(pkg, entries[i].name), entries[i].data) << i;
        }
    };
    auto a = newPkg();
    ASSERT_TRUE(a->openPackage(W(dir / "p.mpk"))) << toUtf8(a->getErrorText());
    check(*a);
    auto b = newPkg();
    ASSERT_TRUE(b->openPackage(built.bytes.data(), uint32_t(built.bytes.size())));
    check(*b);
    auto c = newPkg();
    StreamRef ms(new MemoryStream(built.bytes.data(), uint32_t(built.bytes.size()), 0));
    ASSERT_TRUE(c->openPackage(ms));
    check(*c);
    // A second closePackage still returns true. After closing, every lookup reports nothing.
    EXPECT_TRUE(c->closePackage());
    EXPECT_TRUE(c->closePackage());
    EXPECT_EQ(c->findFile(u"data\\a.txt"), -1);
    EXPECT_EQ(c->getBlockEntry(u"data\\a.txt"), nullptr);
    EXPECT_EQ(c->openFile(u"data\\a.txt"), nullptr);
}

TEST(PkgOpen, LookupsFoldAsciiCaseAndFindRemovedEntries) {
    auto entries = sampleEntries();
    // Entry 2 is removed before building, so its hash entry remains while its block no longer
    // exists.
    entries[2].removed = true;
    auto built = fixture::build(entries);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(built.bytes.data(), uint32_t(built.bytes.size())));

    // The list file is found under any ASCII case, and its hash entry points at block 0.
    const int32_t list = pkg->findFile(u"(LISTFILE)");
    ASSERT_GE(list, 0);
    auto* impl = static_cast<PkgOperation*>(pkg.get());
    EXPECT_EQ(impl->m_aHash[size_t(list)].blkIndex, 0u);
    EXPECT_EQ(pkg->findFile(u"DATA\\A.TXT"), pkg->findFile(u"data\\a.txt"));
    // Folding covers ASCII letters only, so "/" does not match "\".
    EXPECT_EQ(pkg->findFile(u"data/a.txt"), -1);
    EXPECT_EQ(pkg->findFile(u"missing"), -1);

    // A removed entry is still found by findFile and getBlockEntry, but exists() is false. Neither
    // openFile nor getRawReader gives a reader for it.
    EXPECT_GE(pkg->findFile(u"bz\\b.txt"), 0);
    ASSERT_NE(pkg->getBlockEntry(u"bz\\b.txt"), nullptr);
    EXPECT_FALSE(pkg->getBlockEntry(u"bz\\b.txt")->exists());
    EXPECT_EQ(pkg->openFile(u"bz\\b.txt"), nullptr);
    EXPECT_FALSE(pkg->getRawReader(u"bz\\b.txt"));
    EXPECT_TRUE(pkg->getRawReader(u"data\\a.txt"));
}

TEST(PkgOpen, BisectionPositionsAndInsertion) {
    PkgOperation op;
    // The keys are sorted, and this sorted order is what findHashIndex bisects.
    op.m_aHash = {{{1, 1, 1}, 0}, {{1, 2, 0}, 1}, {{3, 0, 0}, 2}};
    EXPECT_EQ(op.findHashIndex({1, 2, 0}), 1);
    // {2,0,0} would go at index 2, so the result is -2 - 1 = -3. A key below all others gives -1.
    // A key above all gives -(3) - 1 = -4.
    EXPECT_EQ(op.findHashIndex({2, 0, 0}), -3);
    EXPECT_EQ(op.findHashIndex({0, 9, 9}), -1);
    EXPECT_EQ(op.findHashIndex({4, 0, 0}), -4);

    // insertHashKey inserts at the sorted place. When the key is already present, it only replaces
    // blkIndex, and the size stays 4.
    op.insertHashKey({2, 0, 0}, 7);
    ASSERT_EQ(op.m_aHash.size(), 4u);
    EXPECT_EQ(op.m_aHash[2].key, (tagPkgHashKey{2, 0, 0}));
    EXPECT_EQ(op.m_aHash[2].blkIndex, 7u);
    op.insertHashKey({1, 2, 0}, 7);
    ASSERT_EQ(op.m_aHash.size(), 4u);
    EXPECT_EQ(op.m_aHash[1].blkIndex, 7u);
    op.insertHashKey({9, 0, 0}, 8);
    EXPECT_EQ(op.m_aHash.back().blkIndex, 8u);
}

// The search guesses positions from the first key field; whatever the
// spread of the keys, it must give bisection's answer (the index of the key,
// or minus one minus its insertion point).
TEST(PkgOpen, GuidedSearchAgreesWithBisectionForAnySpread) {
    // A fixed seed makes every run probe the same keys.
    std::mt19937 rng(23);
    auto uniform = [&](uint32_t) { return tagPkgHashKey{uint32_t(rng()), uint32_t(rng()), 0}; };
    auto clustered = [&](uint32_t i) { // most keys in a narrow band, a few far out
        return tagPkgHashKey{i % 50 == 0 ? uint32_t(rng()) : uint32_t(1000 + rng() % 3000), uint32_t(rng() % 4), 0};
    };
    // Every key has name0 == 7, so the first field alone cannot place a key. The order comes from
    // name1 and name2.
    auto sameFirst = [&](uint32_t) { return tagPkgHashKey{7, uint32_t(rng() % 500), uint32_t(rng() % 3)}; };
    const std::function<tagPkgHashKey(uint32_t)> spreads[] = {uniform, clustered, sameFirst};
    auto less = [](const tagPkgHashKey& a, const tagPkgHashKey& b) {
        return std::tie(a.name0, a.name1, a.name2) < std::tie(b.name0, b.name1, b.name2);
    };
    for (const auto& make : spreads) {
        std::vector<tagPkgHashKey> keys;
        for (uint32_t i = 0; i < 2000; ++i) keys.push_back(make(i));
        std::sort(keys.begin(), keys.end(), less);
        // Duplicate keys are dropped, so keys is strictly increasing. Each key's index is then the
        // expected lookup result.
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        PkgOperation op;
        for (uint32_t i = 0; i < keys.size(); ++i) op.m_aHash.push_back({keys[i], i});
        std::vector<tagPkgHashKey> probes = keys;
        // The probes are all stored keys, 2000 more drawn from the same spread, and the two
        // extreme keys.
        for (int i = 0; i < 2000; ++i) probes.push_back(make(uint32_t(i)));
        probes.push_back({0, 0, 0});
        probes.push_back({0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF});
        for (const tagPkgHashKey& k : probes) {
            const auto at = std::lower_bound(keys.begin(), keys.end(), k, less);
            const int32_t pos = int32_t(at - keys.begin());
            const int32_t want = at != keys.end() && *at == k ? pos : -pos - 1;
            ASSERT_EQ(op.findHashIndex(k), want) << k.name0 << " " << k.name1 << " " << k.name2;
        }
    }
}

TEST(PkgOpen, SettingsAndWasteRatio) {
    auto pkg = newPkg();
    // The set functions return the previous value. The add and remove functions return the new
    // one. For example, set 4 returns the old 2, add 2 gives 6, and remove 4 gives 2.
    EXPECT_EQ(pkg->getEncryptFlags(), 2u);
    EXPECT_EQ(pkg->setEncryptFlags(4), 2u);
    EXPECT_EQ(pkg->addEncryptFlags(2), 6u);
    EXPECT_EQ(pkg->removeEncryptFlags(4), 2u);
    EXPECT_EQ(pkg->getCompressFlags(), 0u);
    EXPECT_EQ(pkg->setCompressFlags(1), 0u);
    EXPECT_EQ(pkg->addCompressFlags(2), 3u);
    EXPECT_EQ(pkg->removeCompressFlags(1), 2u);
    EXPECT_TRUE(pkg->getCheckRatio());
    pkg->setCheckRatio(false);
    EXPECT_FALSE(pkg->getCheckRatio());
    EXPECT_FLOAT_EQ(pkg->getRatio(), 1.0f);
    // setRatio clamps its input into 0 to 1.
    for (auto [in, out] : {std::pair{1.5f, 1.0f}, {-0.5f, 0.0f}, {0.25f, 0.25f}}) {
        pkg->setRatio(in);
        EXPECT_FLOAT_EQ(pkg->getRatio(), out);
    }
    EXPECT_TRUE(pkg->closePackage());

    // A package holding only the list file is 100 bytes, 12 of them data.
    auto built = fixture::build({}, fixture::Options{0, 0});
    ASSERT_EQ(built.bytes.size(), 100u);
    ASSERT_TRUE(pkg->openPackage(built.bytes.data(), 100));
    // Of the 100 bytes, 88 are not data, so the waste ratio is 88 / 100.
    EXPECT_FLOAT_EQ(pkg->getWasteRatio(), 88.0f / 100.0f);
    // Settings survive closing.
    EXPECT_EQ(pkg->getEncryptFlags(), 2u);
    EXPECT_EQ(pkg->getCompressFlags(), 2u);
}

// Damaged or inconsistent packages: every one fails to open with its
// message, and the object is closed afterwards.
TEST(PkgOpen, DamagedPackagesFailWithTheirMessage) {
    struct Case {
        const char* what;
        std::function<void(fixture::Built&)> damage;
        const char16_t* message;
    };
    // Wraps a change to the parsed header and writes the header back over offset 0 of the image,
    // so each case only names the field it breaks.
    auto header = [](auto fn) {
        return [fn](fixture::Built& b) {
            fn(b.header);
            fixture::put(b.bytes, 0, b.header);
        };
    };
    const Case cases[] = {
        {"version 2001", header([](PkgHeader& h) { h.version = 0x31303032; }), u"memory package, header error"},
        {"header size 44", header([](PkgHeader& h) { h.headerSize = 44; }), u"memory package, header error"},
        {"block table 30", header([](PkgHeader& h) { h.blockTableSize = 30; }), u"memory package, header error"},
        {"dataEnd at block table", header([](PkgHeader& h) { h.dataEnd = h.blockTableOffset; }),
         u"memory package, header error"},
        {"file shorter than the header", [](fixture::Built& b) { b.bytes.resize(39); },
         u"memory package, header error"},
        {"reserved set", header([](PkgHeader& h) { h.reserved = 0x100 | 1; }),
         u"memory package, 'reserved' field error"},
        {"tables beyond the end", [](fixture::Built& b) { b.bytes.resize(b.header.hashTableOffset + 8); },
         u"memory package, block or hash table error"},
        {"hash entry names a missing block",
         [](fixture::Built& b) {
             // Index 99 is past every block, and writeTables puts the changed table back into the
             // bytes.
             b.hashes[1].blkIndex = 99;
             fixture::writeTables(b);
         },
         u"memory package, block or hash table error"},
        {"list file too short",
         [](fixture::Built& b) {
             b = fixture::build(sampleEntries(), {0, 2, 0, 1});
         },
         u"memory package, read file list error"},
        {"list file chunk loops",
         [](fixture::Built& b) {
             // A chunk header at dataEnd whose next offset is dataEnd itself makes the list file's
             // chunk chain point back to itself.
             fixture::put(b.bytes, b.header.dataEnd, BlockInfo{12, 0, b.header.dataEnd});
         },
         u"memory package, read file list error"},
        {"list file missing from the hash table",
         [](fixture::Built& b) {
             // Flipping one bit of the list file's key makes its name unfindable while its block
             // stays.
             for (auto& h : b.hashes)
                 if (h.blkIndex == 0) h.key.name0 ^= 1;
             fixture::writeTables(b);
         },
         u"memory package, read file list error"},
        {"list file claims more than it decodes to",
         [](fixture::Built& b) {
             // The block claims one byte more than the list file decodes to.
             b.blocks[0].fSize += 1;
             fixture::writeTables(b);
         },
         u"memory package, read file list error"},
    };
    fixture::Options opt;
    opt.listMethod = 1;
    const auto base = fixture::build(sampleEntries(), opt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages its own copy of base.
        auto built = base;
        c.damage(built);
        auto pkg = newPkg();
        const uint8_t* data = built.bytes.data();
        EXPECT_FALSE(pkg->openPackage(data, uint32_t(built.bytes.size())));
        // A failed memory open leaves exactly one line of error text, ended by "\r\n". The object
        // also ends up closed: no list and no lookups.
        EXPECT_EQ(pkg->getErrorText(), WString(c.message) + u"\r\n");
        EXPECT_TRUE(pkg->getFileList().empty());
        EXPECT_EQ(pkg->findFile(u"data\\a.txt"), -1);
    }
}

TEST(PkgOpen, ErrorTextAccumulatesAcrossFailedOpens) {
    TempDir dir;
    auto pkg = newPkg();
    EXPECT_FALSE(pkg->openPackage(W(dir / "missing.mpk")));
    fixture::writeFile(dir / "bad.mpk", std::string(200, 'x'));
    EXPECT_FALSE(pkg->openPackage(W(dir / "bad.mpk")));
    // Each failed open appends its own line instead of replacing the text.
    EXPECT_EQ(pkg->getErrorText(), u"openPackage, open failed:\r\nopenPackage, header error:\r\n");

    auto built = fixture::build(sampleEntries(), {0, 2, 0, 1});
    fixture::writeFile(dir / "short.mpk", built.bytes);
    EXPECT_FALSE(pkg->openPackage(W(dir / "short.mpk")));
    EXPECT_TRUE(pkg->getErrorText().ends_with(u"header error:\r\nopenPackage, read file list error:\r\n"));
}

TEST(PkgOpen, StreamPositionedAfterTheStartFails) {
    auto built = fixture::build(sampleEntries());
    StreamRef ms(new MemoryStream(built.bytes.data(), uint32_t(built.bytes.size()), 0));
    // The stream starts 4 bytes in, so the header is read from the wrong place.
    ms->seek(4, SeekBegin);
    auto pkg = newPkg();
    EXPECT_FALSE(pkg->openPackage(ms));
    EXPECT_EQ(pkg->getErrorText(), u"memory package, header error\r\n");
    // The stream is still usable after the failed open. Its position is 44, which is the 40-byte
    // header read starting at offset 4.
    EXPECT_EQ(ms->getPosition(), 44u); // the caller's stream stays open and alive
}

TEST(PkgOpen, PackageHeldByAnotherObjectCannotBeOpened) {
    TempDir dir;
    auto built = fixture::build(sampleEntries());
    fixture::writeFile(dir / "p.mpk", built.bytes);
    auto a = newPkg();
    ASSERT_TRUE(a->openPackage(W(dir / "p.mpk")));
    auto b = newPkg();
    // Until a releases the package, a second writing open is refused.
    EXPECT_FALSE(b->openPackage(W(dir / "p.mpk")));
    EXPECT_EQ(b->getErrorText(), u"openPackage, open failed:\r\n");
    a->closePackage();
    EXPECT_TRUE(b->openPackage(W(dir / "p.mpk")));
}

// Opening for reading shares the file: other readers, and writers that
// share reading, may hold it at the same time; an opener that denies
// reading (openPackage) may not, in either order.
TEST(PkgOpen, ReadingOpenSharesWithOtherOpenersThatShare) {
    TempDir dir;
    auto built = fixture::build(sampleEntries());
    fixture::writeFile(dir / "p.mpk", built.bytes);
    const WString path = W(dir / "p.mpk");
    {
        // writer shares reading and writing, and so do the readers. An exclusive open is refused
        // while it is held.
        FileStream writer(path);
        ASSERT_TRUE(writer.open(OpenRead | OpenWrite | ShareRead | ShareWrite | OpenExisting));
        auto a = newPkg();
        auto b = newPkg();
        ASSERT_TRUE(a->openPackageForReading(path)) << toUtf8(a->getErrorText());
        ASSERT_TRUE(b->openPackageForReading(path)) << toUtf8(b->getErrorText());
        EXPECT_EQ(readWhole(*b, sampleEntries()[1].name), sampleEntries()[1].data);
        auto exclusive = newPkg();
        EXPECT_FALSE(exclusive->openPackage(path));
    }
    auto exclusive = newPkg();
    // Once the exclusive open holds the file, even a reading open is refused.
    ASSERT_TRUE(exclusive->openPackage(path));
    auto reader = newPkg();
    EXPECT_FALSE(reader->openPackageForReading(path));
    EXPECT_EQ(reader->getErrorText(), u"openPackageForReading, open failed:\r\n");
}

// Every changing operation on a package opened for reading fails with its
// own text and leaves the file, and the absence of a backup, as they were.
TEST(PkgOpen, ReadingOpenRefusesEveryChange) {
    TempDir dir;
    auto built = fixture::build(sampleEntries());
    fixture::writeFile(dir / "p.mpk", built.bytes);
    fixture::writeFile(dir / "src.mpk", built.bytes);
    std::filesystem::create_directories(dir / "tree");
    fixture::writeFile(dir / "tree" / "f.txt", fixture::Bytes{'x'});
    const WString path = W(dir / "p.mpk");
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackageForReading(path));
    auto* impl = static_cast<PkgOperation*>(pkg.get());
    const uint8_t data[] = {1, 2, 3};
    const WString first = sampleEntries()[0].name;
    struct Case {
        const char16_t* operation;
        std::function<bool()> attempt;
    };
    // Each case calls one changing operation. setUpdatingFlag returns nothing, so its case returns
    // false itself and only the error text is checked.
    const Case cases[] = {
        {u"addFile", [&] { return pkg->addFile(u"new.txt", W(dir / "tree" / "f.txt"), true, true); }},
        {u"addBuffer", [&] { return pkg->addBuffer(first, data, 3, true, true); }},
        {u"addBuffer", [&] { return pkg->addBuffer(u"new.bin", data, 3, false, false); }},
        {u"addDirectory", [&] { return pkg->addDirectory(W(dir / "tree"), u"", 0); }},
        {u"renameFile", [&] { return pkg->renameFile(first, u"renamed.txt"); }},
        {u"removeFile", [&] { return pkg->removeFile(first); }},
        {u"renameDirectory", [&] { return pkg->renameDirectory(u"data", u"other"); }},
        {u"removeDirectory", [&] { return pkg->removeDirectory(u"data"); }},
        {u"mergePackage", [&] { return pkg->mergePackage(W(dir / "src.mpk"), 0, nullptr); }},
        {u"mergePackage",
         [&] { return pkg->mergePackage(built.bytes.data(), uint32_t(built.bytes.size()), 0, nullptr); }},
        {u"flushPackage", [&] { return pkg->flushPackage(); }},
        {u"setUpdatingFlag",
         [&] {
             impl->setUpdatingFlag(true);
             return false;
         }},
        {u"writeBackup", [&] { return impl->writeBackup(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toUtf8(c.operation));
        EXPECT_FALSE(c.attempt());
        // Each refusal's text has the form "<operation>, package opened for reading:" followed by
        // the package path.
        const WString text = WString(c.operation) + u", package opened for reading:" + path;
        EXPECT_NE(pkg->getErrorText().find(text), WString::npos) << toUtf8(pkg->getErrorText());
    }
    auto entries = sampleEntries();
    ASSERT_EQ(pkg->getFileList().size(), entries.size() + 1);
    for (const auto& e : entries) EXPECT_EQ(readWhole(*pkg, e.name), e.data);
    pkg->closePackage();
    // All refused changes together leave the file byte-identical and create no backup.
    EXPECT_EQ(fixture::readFile(dir / "p.mpk"), std::string(built.bytes.begin(), built.bytes.end()));
    EXPECT_FALSE(std::filesystem::exists(dir / "p.mpk.bak"));
    // The restriction belongs to that opening only.
    ASSERT_TRUE(pkg->openPackage(path));
    EXPECT_TRUE(pkg->removeFile(first));
}

// An interrupted update: the header carries the updating bit and the
// package's tail may hold partial new data; the backup holds the old state.
class PkgRestore : public ::testing::Test {
protected:
    void SetUp() override {
        // The sample is built once, as a function-local static, and copied into every test.
        static const fixture::Built sample = fixture::build(sampleEntries());
        oldState = sample;
        backup = fixture::backupOf(oldState);
        // The interrupted package: old header with the bit set, then new
        // data written over the old list file and tables.
        interrupted = oldState.bytes;
        // The image is cut at dataEnd and followed by 300 junk bytes, so the old list file and
        // tables are gone.
        interrupted.resize(oldState.header.dataEnd);
        auto junk = fixture::pattern(300, 3);
        interrupted.insert(interrupted.end(), junk.begin(), junk.end());
        PkgHeader h = oldState.header;
        // This value has bit 0 set, which marks the update as interrupted.
        h.reserved = 0xABCDEF01;
        fixture::put(interrupted, 0, h);
        fixture::writeFile(pkgPath(), interrupted);
    }
    std::filesystem::path pkgPath() const { return dir / "game.mpk"; }
    std::filesystem::path bakPath() const { return dir / "game.mpk.bak"; }

    TempDir dir;
    fixture::Built oldState;
    fixture::Bytes backup;
    fixture::Bytes interrupted;
};

TEST_F(PkgRestore, CompleteBackupRestoresTheOldStateWithoutTouchingThePackage) {
    fixture::writeFile(bakPath(), backup);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackage(W(pkgPath()))) << toUtf8(pkg->getErrorText());
    auto* impl = static_cast<PkgOperation*>(pkg.get());
    // The restore takes the header and tables from the backup, so the old dataEnd comes back. The
    // chunks below dataEnd are intact, so every entry reads.
    EXPECT_TRUE(impl->m_restored);
    EXPECT_EQ(impl->m_header.dataEnd, oldState.header.dataEnd);
    auto entries = sampleEntries();
    ASSERT_EQ(pkg->getFileList().size(), entries.size() + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(pkg->getFileList()[i + 1], entries[i].name);
        EXPECT_EQ(readWhole(*pkg, entries[i].name), entries[i].data);
    }
    pkg->closePackage();
    // Closing clears m_restored. Reading alone writes nothing, so both the package and the backup
    // keep their bytes.
    EXPECT_FALSE(impl->m_restored);
    EXPECT_EQ(fixture::readFile(pkgPath()), std::string(interrupted.begin(), interrupted.end()));
    EXPECT_EQ(fixture::readFile(bakPath()), std::string(backup.begin(), backup.end()));
}

TEST_F(PkgRestore, MissingOrDamagedBackupsFail) {
    // Without a backup, the open fails with a fixed error text. The trace names the backup path it
    // could not open.
    pkgtest::TraceCapture trace;
    auto pkg = newPkg();
    EXPECT_FALSE(pkg->openPackage(W(pkgPath())));
    EXPECT_EQ(pkg->getErrorText(), u"openPackage, try to restore package failed:\r\n");
    EXPECT_TRUE(trace.contains("onRestore, open failed:" + bakPath().string()));

    struct Case {
        const char* what;
        std::function<void(fixture::Bytes&)> damage;
    };
    // A backup one byte off in length, with a broken header, or with a list file short by a line
    // fails the restore the same way.
    const Case cases[] = {
        {"truncated", [](fixture::Bytes& b) { b.resize(b.size() - 5); }},
        {"longer", [](fixture::Bytes& b) { b.push_back(0); }},
        {"bad header", [](fixture::Bytes& b) { b[0] ^= 0xFF; }},
        {"list file with a line too few",
         [this](fixture::Bytes& b) {
             b = fixture::backupOf(fixture::build(sampleEntries(), {0, 2, 0, 1}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fixture::Bytes bak = backup;
        c.damage(bak);
        fixture::writeFile(bakPath(), bak);
        auto p = newPkg();
        EXPECT_FALSE(p->openPackage(W(pkgPath())));
        EXPECT_EQ(p->getErrorText(), u"openPackage, try to restore package failed:\r\n");
    }
    // No failed restore writes to the package.
    EXPECT_EQ(fixture::readFile(pkgPath()), std::string(interrupted.begin(), interrupted.end()));
}

TEST_F(PkgRestore, MemoryImageWithTheBitIsRefused) {
    auto pkg = newPkg();
    // A memory image has no backup to restore from, so the set bit is rejected as a 'reserved'
    // field error.
    EXPECT_FALSE(pkg->openPackage(interrupted.data(), uint32_t(interrupted.size())));
    EXPECT_EQ(pkg->getErrorText(), u"memory package, 'reserved' field error\r\n");
}

TEST_F(PkgRestore, ReadingOpenTakesTheBackupsStateAndWritesNothing) {
    fixture::writeFile(bakPath(), backup);
    auto pkg = newPkg();
    ASSERT_TRUE(pkg->openPackageForReading(W(pkgPath()))) << toUtf8(pkg->getErrorText());
    EXPECT_TRUE(static_cast<PkgOperation*>(pkg.get())->m_restored);
    auto entries = sampleEntries();
    ASSERT_EQ(pkg->getFileList().size(), entries.size() + 1);
    for (const auto& e : entries) EXPECT_EQ(readWhole(*pkg, e.name), e.data);
    // A writer would finish the restore with these; a reader must not.
    EXPECT_FALSE(pkg->removeFile(entries[0].name));
    EXPECT_FALSE(pkg->flushPackage());
    pkg->closePackage();
    EXPECT_EQ(fixture::readFile(pkgPath()), std::string(interrupted.begin(), interrupted.end()));
    EXPECT_EQ(fixture::readFile(bakPath()), std::string(backup.begin(), backup.end()));
}
